// The sample generator: repeatable from a seed, files the folder loader can
// read (dated names, georeferencing, fill value), and content with the
// features the sample exists for (seasonal signal, clouds as no data).

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The generator is header-only so that this test compiles the same code as
// the program.
#include "../../apps/make_sample/sample_cube.hpp"
#include "../../apps/make_sample/sample_writer.hpp"
#include "support/temp_dir.hpp"

namespace vs = vesk::sample;

namespace {

// Binary mode keeps the bytes unchanged for the identity check. A file that cannot be opened gives
// an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const vs::SampleOptions kSmall{.seed = 5, .width = 40, .height = 32, .dates = 8, .bands = 4};

// GDAL finds no format driver until they are registered, so this runs once before the first test
// that writes or opens a GeoTIFF.
class SampleFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GDALAllRegister(); }
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month is checked before it indexes the table. February gains a day in leap years, so 29
// February 2024 passes and 29 February 2023 does not.
bool valid_date(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  return d <= days[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
}

}  // namespace

TEST_F(SampleFiles, SameSeedGivesIdenticalFilesAnotherSeedDiffers) {
  vesk::test::TempDir dir;
  // Each call builds its own cube, so folders "a" and "b" have nothing in common but the options.
  auto write = [&](const vs::SampleOptions& o, const std::string& name) {
    return vs::write_sample_folder(vs::SampleCube(o), dir / name).files;
  };
  const auto a = write(kSmall, "a");
  const auto b = write(kSmall, "b");
  auto other = kSmall;
  other.seed = 6;
  const auto c = write(other, "c");
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), a.size());
  int differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].filename(), b[i].filename());
    EXPECT_EQ(slurp(a[i]), slurp(b[i])) << a[i].filename();
    differing += slurp(a[i]) != slurp(c[i]);
  }
  // Each date has to change with the seed, not just some of them. This also rules out a pair of
  // reads that both came back empty.
  EXPECT_EQ(differing, static_cast<int>(a.size()));
  // Only the GeoTIFFs: no temporaries or side-car files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a"), std::filesystem::directory_iterator()), 8);
}

TEST_F(SampleFiles, FilesCarryGeoreferencingFillValueAndScale) {
  vesk::test::TempDir dir;
  const vs::SampleCube cube(kSmall);
  const auto summary = vs::write_sample_folder(cube, dir.path());
  EXPECT_GT(summary.nodata_fraction, 0.0);
  EXPECT_LT(summary.nodata_fraction, 0.9);

  std::size_t nodata = 0;
  for (std::size_t t = 0; t < summary.files.size(); ++t) {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(summary.files[t].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(ds);
    EXPECT_EQ(ds->GetRasterXSize(), kSmall.width);
    EXPECT_EQ(ds->GetRasterYSize(), kSmall.height);
    // Fatal on a mismatch, because the loop below dereferences each band it asks for.
    ASSERT_EQ(ds->GetRasterCount(), kSmall.bands);
    double gt[6];
    ASSERT_EQ(ds->GetGeoTransform(gt), CE_None);
    // GDAL's order is origin x, pixel width, row rotation, origin y, column rotation, pixel
    // height. The negative height means that rows run from north to south.
    EXPECT_EQ(std::vector<double>(gt, gt + 6),
              (std::vector<double>{vs::kOriginX, 30.0, 0.0, vs::kOriginY, 0.0, -30.0}));
    const OGRSpatialReference* srs = ds->GetSpatialRef();
    ASSERT_NE(srs, nullptr);
    EXPECT_STREQ(srs->GetAuthorityCode(nullptr), "32633");
    // GDAL numbers bands from 1, while the name table starts at 0.
    for (int b = 1; b <= kSmall.bands; ++b) {
      GDALRasterBand* band = ds->GetRasterBand(b);
      EXPECT_EQ(band->GetRasterDataType(), GDT_Int16);
      int has = 0;
      // The returned number alone does not tell whether a fill value is set, so the flag is
      // checked as well.
      EXPECT_EQ(band->GetNoDataValue(&has), -9999.0);
      EXPECT_TRUE(has);
      EXPECT_DOUBLE_EQ(band->GetScale(), 1e-4);
      EXPECT_STREQ(band->GetDescription(), vs::kBandNames[static_cast<std::size_t>(b - 1)]);
    }
    // The file holds exactly the frame the cube makes, band by band.
    const auto expect = cube.frame(static_cast<int>(t));
    std::vector<std::int16_t> got(expect.size());
    const auto C = static_cast<GSpacing>(kSmall.bands);
    // The spacings make GDAL deliver pixels with their bands side by side, the layout of a cube
    // frame. With 4 bands of 2 bytes, the next pixel is 8 bytes on, the next row 8 * 40 = 320 and
    // the next band 2.
    ASSERT_EQ(ds->RasterIO(GF_Read, 0, 0, kSmall.width, kSmall.height, got.data(), kSmall.width, kSmall.height,
                           GDT_Int16, kSmall.bands, nullptr, C * 2, C * 2 * kSmall.width, 2, nullptr),
              CE_None);
    EXPECT_EQ(got, expect);
    for (auto v : got) nodata += v == vs::kNodata;
  }
  EXPECT_GT(nodata, 0u);
}

TEST(SampleDates, NamesCarryValidAscendingDatesWithin2024) {
  // The loader tries "_DYYYYMMDDTHHMMSS_" first, then "_DYYYYMMDD_".
  const std::regex with_time("_D(\\d{8})T(\\d{6})_"), date_only("_D(\\d{8})_");
  // The counts run from a single date to 366, one for each day of the leap year 2024.
  for (int n : {1, 24, 36, 48, 366}) {
    const auto dates = vs::sample_dates(n);
    ASSERT_EQ(dates.size(), static_cast<std::size_t>(n));
    int prev = 0;
    for (const auto& d : dates) {
      const std::string name = vs::sample_file_name(d);
      std::smatch m;
      EXPECT_FALSE(std::regex_search(name, with_time)) << name;
      ASSERT_TRUE(std::regex_search(name, m, date_only)) << name;
      const std::string digits = m[1];
      const int y = std::stoi(digits.substr(0, 4)), mo = std::stoi(digits.substr(4, 2)),
                dd = std::stoi(digits.substr(6, 2));
      EXPECT_EQ(y, 2024) << name;
      EXPECT_TRUE(valid_date(y, mo, dd)) << name;
      // Starting from 0 and demanding a strict increase keeps the day of year at 1 or more and
      // excludes two files with the same date.
      EXPECT_GT(d.doy, prev) << name;
      EXPECT_LE(d.doy, 366) << name;
      prev = d.doy;
    }
  }
  // With 36 dates the series runs from day 8 to day 358, that is 350 days over 35 steps.
  const auto d36 = vs::sample_dates(36);
  EXPECT_EQ(vs::sample_file_name(d36.front()), "sample_D20240108_sr.tif");
  EXPECT_EQ(vs::sample_file_name(d36.back()), "sample_D20241223_sr.tif");
  EXPECT_EQ(vs::sample_file_name(vs::sample_dates(366).back()), "sample_D20241231_sr.tif");
}

TEST(SampleCube, SeasonalSignalCloudsAndValueRange) {
  const vs::SampleCube cube({.seed = 14, .width = 64, .height = 64, .dates = 36, .bands = 6});
  const std::size_t P = 64 * 64, C = 6;
  std::vector<std::vector<std::int16_t>> frames;
  for (int t = 0; t < 36; ++t) frames.push_back(cube.frame(t));

  // Mean over pixels clear on both a winter date and a summer date: green-up
  // raises NIR and lowers red.
  auto seasonal_change = [&](std::size_t band) {
    double sum = 0;
    int n = 0;
    // Indices at both ends of the series fall in winter and those around the middle in summer,
    // giving 5 * 4 = 20 date pairs.
    for (int winter : {0, 1, 2, 34, 35}) {
      for (int summer : {17, 18, 19, 20}) {
        const auto& w = frames[static_cast<std::size_t>(winter)];
        const auto& s = frames[static_cast<std::size_t>(summer)];
        for (std::size_t p = 0; p < P; ++p) {
          // Testing band 0 is enough because a pixel is no data in all bands or none, which the
          // loop further down asserts.
          if (w[p * C] == vs::kNodata || s[p * C] == vs::kNodata) continue;
          sum += (s[p * C + band] - w[p * C + band]) * vs::kScale;
          ++n;
        }
      }
    }
    // If no pixel were clear on both dates of any pair, 0.0 / 0 would be NaN and both comparisons
    // below would fail instead of passing by accident.
    return sum / n;
  };
  EXPECT_GT(seasonal_change(3), 0.03);   // NIR
  EXPECT_LT(seasonal_change(2), -0.01);  // red

  int clear_dates = 0, cloudy_dates = 0;
  for (const auto& f : frames) {
    std::size_t nodata = 0;
    for (std::size_t p = 0; p < P; ++p) {
      const std::int16_t* px = &f[p * C];
      bool all_zero = true;
      for (std::size_t b = 0; b < C; ++b) {
        // A pixel is no data in every band or in none.
        ASSERT_EQ(px[b] == vs::kNodata, px[0] == vs::kNodata);
        if (px[b] != vs::kNodata) {
          ASSERT_GE(px[b], vs::kMinValue);
          ASSERT_LE(px[b], vs::kMaxValue);
        }
        all_zero = all_zero && px[b] == 0;
      }
      // The loader counts an all-zero pixel as no data.
      ASSERT_FALSE(all_zero);
      nodata += px[0] == vs::kNodata;
    }
    // A date with a few masked pixels counts as neither clear nor cloudy: clear needs none, cloudy
    // needs more than 4096 / 10 = 409.
    clear_dates += nodata == 0;
    cloudy_dates += nodata > P / 10;
    EXPECT_LT(nodata, P) << "a date with no valid pixel";
  }
  EXPECT_GE(clear_dates, 2);
  EXPECT_GE(cloudy_dates, 5);
}

TEST_F(SampleFiles, RefusesFolderWithOtherGeoTiffsAndReplacesItsOwn) {
  vesk::test::TempDir dir;
  const vs::SampleCube cube(kSmall);
  std::filesystem::create_directories(dir / ".hidden");
  std::ofstream(dir / ".hidden" / "old_D20200101_x.tif") << "x";  // the loader skips dot folders
  std::ofstream(dir / "notes.txt") << "x";
  vs::write_sample_folder(cube, dir.path());
  vs::write_sample_folder(cube, dir.path());  // a second run replaces its own files
  // The eight GeoTIFFs plus notes.txt and the dot folder. Leftovers from the first run would raise
  // the count.
  EXPECT_EQ(dir.listing().size(), 8u + 2u);

  vesk::test::TempDir other;
  std::ofstream(other / "scene_D20200101_b04.tif") << "x";
  try {
    vs::write_sample_folder(cube, other.path());
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("scene_D20200101_b04.tif"), std::string::npos) << e.what();
  }
  // The folder must be as it was, so the refusal has to come before the first file is written.
  EXPECT_EQ(other.listing(), std::vector<std::string>{"scene_D20200101_b04.tif"});
}

TEST(SampleOptions, RejectsSizesOutOfRangeNamingTheOption) {
  struct Case {
    vs::SampleOptions options;
    const char* option;
  };
  // Each case changes one option and leaves the rest at their defaults, which the last check shows
  // to be acceptable. 367 dates is one more than 2024 has days.
  const Case cases[] = {
      {{.width = 7}, "--width"},   {{.height = 9000}, "--height"}, {{.dates = 0}, "--dates"},
      {{.dates = 367}, "--dates"}, {{.bands = 0}, "--bands"},      {{.bands = 7}, "--bands"},
  };
  for (const auto& c : cases) {
    try {
      vs::check_options(c.options);
      ADD_FAILURE() << "accepted " << c.option;
    } catch (const std::invalid_argument& e) {
      // Searching backwards from position 0 can match only at the start, so the message has to
      // begin with the option's name.
      EXPECT_EQ(std::string(e.what()).rfind(c.option, 0), 0u) << e.what();
    }
  }
  EXPECT_NO_THROW(vs::check_options({}));
}
