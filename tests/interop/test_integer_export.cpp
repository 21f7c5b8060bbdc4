// Integer GeoTIFF exports of a container write the container's stored
// integers: the band scale undone and rounded, and the declared fill value (or
// an end of the type's range) where there is no data; a type that cannot hold
// the stored integers is refused.

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <regex>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/interop/interop.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;

struct Gdal {
  Gdal() { GDALAllRegister(); }
} gdal_once;

struct Band {
  std::vector<double> values;
  GDALDataType type;
  std::optional<double> nodata;
};

Band read_band(const fs::path& path, int b) {
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::FromHandle(GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
  if (!ds) throw std::runtime_error("GDAL cannot open " + path.string());
  const int W = ds->GetRasterXSize(), H = ds->GetRasterYSize();
  Band out{std::vector<double>(static_cast<std::size_t>(W * H)), ds->GetRasterBand(b)->GetRasterDataType(), {}};
  if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, W, H, out.values.data(), W, H, GDT_Float64, 0, 0) != CE_None)
    throw std::runtime_error("read failed");
  int has = 0;
  const double nd = ds->GetRasterBand(b)->GetNoDataValue(&has);
  if (has) out.nodata = nd;
  return out;
}

// The fixture's cube (values around 0.1 .. 0.6, a dynamic mask) declared as
// stored integers times `scale` plus `offset`, with an optional fill value.
fs::path scaled_container(const fs::path& path, double scale, std::optional<double> fill, double offset = 0.0) {
  dataset_test::Grid g = dataset_test::grid({.masks = true});
  for (BandInfo& b : g.meta.bands) {
    b.scale_factor = scale;
    b.add_offset = offset;
    b.fill_value = fill;
  }
  return dataset_test::write_grid(path, g);
}

TEST(IntegerExport, WritesTheStoredIntegersWithTheDeclaredNoData) {
  struct Case {
    std::string name, out_dtype;
    double scale;
    std::optional<double> fill;
    GDALDataType type;
    double nodata;
  };
  const std::vector<Case> cases = {
      // Reflectance stored as int16 x 10000 with -9999 for no data.
      {"int16 reflectance", "int16", 1e-4, -9999.0, GDT_Int16, -9999.0},
      // An 8-bit scene stored as DN / 255.
      {"uint8 scene", "uint8", 1.0 / 255.0, 0.0, GDT_Byte, 0.0},
      // A fill value the type cannot hold: no data is the end of the range
      // away from zero, which leaves zeros to the data.
      {"uint16 without a usable fill", "uint16", 1e-4, -9999.0, GDT_UInt16, 65535.0},
      {"int16 without a fill", "int16", 1e-4, std::nullopt, GDT_Int16, -32768.0},
      // Values that round to a fill value at the end of the range stay data.
      {"uint8 scene, zeros kept apart", "uint8", 1.0 / 8.0, 0.0, GDT_Byte, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto ds = vesk::open(scaled_container(dir / "c.vesk", c.scale, c.fill));
    const auto written = save_all_tifs(*ds, dir / "out", {.out_dtype = c.out_dtype, .progress = false});
    ASSERT_EQ(written.size(), static_cast<std::size_t>(ds->n_timestamps()));
    double hi = c.out_dtype == "int16" ? 32767.0 : c.out_dtype == "uint16" ? 65535.0 : 255.0;
    double lo = c.out_dtype == "int16" ? -32768.0 : 0.0;
    if (c.nodata == lo) lo += 1;
    if (c.nodata == hi) hi -= 1;
    std::size_t valid = 0, nodata = 0;
    for (std::size_t t = 0; t < written.size(); ++t) {
      const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
      const std::size_t C = frame.shape()[2];
      for (std::size_t b = 0; b < C; ++b) {
        const Band got = read_band(written[t], static_cast<int>(b + 1));
        EXPECT_EQ(got.type, c.type);
        ASSERT_TRUE(got.nodata);
        EXPECT_EQ(*got.nodata, c.nodata);
        for (std::size_t p = 0; p < got.values.size(); ++p) {
          const double v = frame[p * C + b];
          if (std::isnan(v)) {
            ASSERT_EQ(got.values[p], c.nodata) << t << " " << p;
            ++nodata;
            continue;
          }
          const double want = std::clamp(std::nearbyint(v / c.scale), lo, hi);
          ASSERT_EQ(got.values[p], want) << t << " " << p << ": " << v;
          valid += got.values[p] != c.nodata;
        }
      }
    }
    EXPECT_GT(nodata, 0u);
    EXPECT_GT(valid, 100u);  // not a frame of no data, not a frame of zeros and ones
  }
}

// What GDAL makes of an exported band: its values unscaled by the band's
// own scale and offset.
std::vector<double> unscaled(const fs::path& path, int b) {
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::FromHandle(GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
  if (!ds) throw std::runtime_error("GDAL cannot open " + path.string());
  GDALRasterBand* band = ds->GetRasterBand(b);
  const double scale = band->GetScale(), offset = band->GetOffset();
  std::vector<double> values = read_band(path, b).values;
  for (double& v : values) v = v * scale + offset;
  return values;
}

TEST(IntegerExport, GdalUnscalesToTheValuesTheContainerReads) {
  struct Case {
    std::string name, out_dtype;
    double scale, offset;
  };
  const std::vector<Case> cases = {
      {"int16 reflectance", "int16", 1e-4, 0.0},
      {"uint8 scene", "uint8", 1.0 / 255.0, 0.0},
      {"int16 with an offset", "int16", 1e-4, -1.0},
      {"uint16 with an offset", "uint16", 1e-3, -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto ds = vesk::open(scaled_container(dir / "c.vesk", c.scale, std::nullopt, c.offset));
    const auto written = save_all_tifs(*ds, dir / "out", {.out_dtype = c.out_dtype, .progress = false});
    std::size_t compared = 0;
    for (std::size_t t = 0; t < written.size(); ++t) {
      const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
      const std::size_t C = frame.shape()[2];
      for (std::size_t b = 0; b < C; ++b) {
        const std::vector<double> got = unscaled(written[t], static_cast<int>(b + 1));
        for (std::size_t p = 0; p < got.size(); ++p) {
          const double v = frame[p * C + b];
          if (std::isnan(v)) continue;
          // Rounding to the stored integer moves a value by half a step at most.
          ASSERT_NEAR(got[p], v, c.scale * 0.5 + 1e-6) << t << " " << p;
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 100u);
  }
}

// The smallest and largest value of every frame, all bands together.
std::vector<std::pair<float, float>> frame_ranges(VESKDataset& ds) {
  std::vector<std::pair<float, float>> out;
  for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
    const NDArray<float> frame = ds.read(t);
    std::pair<float, float> r{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (std::isnan(frame[i])) continue;
      r = {std::min(r.first, frame[i]), std::max(r.second, frame[i])};
    }
    out.push_back(r);
  }
  return out;
}

// A type that cannot hold a band's stored integers would clip them, and the
// band scale would then turn 18.03 into 2.54: the export is refused before a
// file is written, naming the band, a stored integer the type cannot hold and
// a type that holds them. Stored integers up to the type's end still export.
TEST(IntegerExport, RefusesATypeThatCannotHoldTheStoredIntegers) {
  test::TempDir dir;
  // The fixture's values lie between about 0.37 and 0.78.
  std::vector<std::pair<float, float>> ranges;
  {
    auto plain = vesk::open(scaled_container(dir / "plain.vesk", 1.0, std::nullopt));
    ranges = frame_ranges(*plain);
  }
  float top = 0.0f;
  for (const auto& r : ranges) top = std::max(top, r.second);
  struct Case {
    std::string name, out_dtype;
    double scale, offset;
    std::string holds;  // the type the refusal offers; empty: the export goes ahead
    double lo, hi;      // the range of out_dtype
  };
  const std::vector<Case> cases = {
      // Stored integers of about 3,700 to 7,800, as degC x 100 or reflectance x 10000.
      {"hundredths as uint8", "uint8", 1e-4, 0.0, "int16", 0, 255},
      {"below the offset as uint8", "uint8", 1e-3, 0.5, "int16", 0, 255},
      {"below the offset as uint16", "uint16", 1e-4, 0.6, "int16", 0, 65535},
      {"above 32767 as int16", "int16", 2e-5, 0.0, "uint16", -32768, 32767},
      {"above 65535 as uint16", "uint16", 1e-6, 0.0, "int32", 0, 65535},
      {"beyond every integer type", "int32", 1e-10, 0.0, "no integer type holds them", -2147483648.0, 2147483647.0},
      // The largest stored integer (of frame 0) one past the end of the
      // type, then (of all frames) on it.
      {"256 as uint8", "uint8", ranges[0].second / 256.0, 0.0, "int16", 0, 255},
      {"255 as uint8", "uint8", top / 255.0, 0.0, "", 0, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / ("out " + c.name);
    auto ds = vesk::open(scaled_container(dir / "c.vesk", c.scale, std::nullopt, c.offset));
    if (c.holds.empty()) {
      const auto written = save_all_tifs(*ds, out, {.out_dtype = c.out_dtype, .progress = false});
      // 255 is the no-data value: a stored 255 is written one step inward.
      double most = 0.0;
      for (std::size_t t = 0; t < written.size(); ++t) {
        const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
        const std::size_t C = frame.shape()[2];
        for (std::size_t b = 0; b < C; ++b) {
          const Band got = read_band(written[t], static_cast<int>(b + 1));
          for (std::size_t p = 0; p < got.values.size(); ++p) {
            if (std::isnan(frame[p * C + b])) continue;
            ASSERT_LE(got.values[p], 254.0) << t << " " << p;
            most = std::max(most, got.values[p]);
          }
        }
      }
      EXPECT_EQ(most, 254.0);
      continue;
    }
    try {
      save_all_tifs(*ds, out, {.out_dtype = c.out_dtype, .progress = false});
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("c.vesk' as " + c.out_dtype + ": band b"), std::string::npos) << what;
      EXPECT_NE(what.find("; " + c.holds), std::string::npos) << what;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(what, m, std::regex("the stored integer (-?[0-9]+) "))) << what;
      const double stored = std::stod(m[1]);
      EXPECT_TRUE(stored < c.lo || stored > c.hi) << what;
    }
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// A later frame that the type cannot hold is refused before its file: the
// files of the frames before it are written and fit, none from it on.
TEST(IntegerExport, RefusesAtTheFirstFrameTheTypeCannotHold) {
  test::TempDir dir;
  std::vector<std::pair<float, float>> ranges;
  {
    auto plain = vesk::open(scaled_container(dir / "plain.vesk", 1.0, std::nullopt));
    ranges = frame_ranges(*plain);
  }
  // Frame 0's largest value is stored as 255; the first frame above it by
  // more than a step is refused.
  const double scale = ranges[0].second / 255.0;
  std::size_t refused = 0;
  while (refused < ranges.size() && std::nearbyint(ranges[refused].second / scale) <= 255.0) ++refused;
  ASSERT_GT(refused, 0u);
  ASSERT_LT(refused, ranges.size()) << "the fixture's frames need a larger value after frame 0";
  auto ds = vesk::open(scaled_container(dir / "c.vesk", scale, std::nullopt));
  const std::vector<std::string> names = tif_names(ds->timestamps(), ds->n_timestamps(), "Frame");
  try {
    save_all_tifs(*ds, dir / "out", {.out_dtype = "uint8", .progress = false});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(fmt::format(") in frame {}, which uint8 cannot hold (0 to 255)", refused)),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(fmt::format("; the files of the {} frames before it are written", refused)),
              std::string::npos)
        << e.what();
  }
  for (std::size_t t = 0; t < names.size(); ++t) EXPECT_EQ(fs::exists(dir / "out" / names[t]), t < refused) << t;
}

TEST(IntegerExport, AScaleThatCannotBeUndoneIsRefusedBeforeAnyFile) {
  test::TempDir dir;
  for (const double scale : {0.0, std::numeric_limits<double>::infinity()}) {
    std::unique_ptr<VESKDataset> ds;
    try {
      ds = vesk::open(scaled_container(dir / "c.vesk", scale, std::nullopt));
      save_all_tifs(*ds, dir / "out", {.out_dtype = "int16", .progress = false});
      ADD_FAILURE() << "no error for scale " << scale;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("c.vesk"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("scale_factor"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    // An infinite scale is refused when the container is opened, as validate
    // refuses it; a float export of a zero scale does not need the scale.
    EXPECT_EQ(ds == nullptr, std::isinf(scale));
    if (ds) {
      EXPECT_NO_THROW(save_all_tifs(*ds, dir / "float", {.progress = false}));
    }
  }
}

}  // namespace
}  // namespace vesk
