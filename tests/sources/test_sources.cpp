// The GeoTIFF layouts, the NPY series and source selection, checked against
// direct GDAL reads of small files written here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/gtiff.hpp"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Three dated uint16 frames of 2 bands, 7 x 9, nodata 0; the value encodes
// (file, band, row, column) so that any mix-up shows.
fs::path make_folder(const TempDir& tmp, const std::string& name = "series") {
  const fs::path dir = tmp / name;
  GeoTiffSpec spec{.width = 9, .height = 7, .bands = 2, .type = PixelType::UInt16, .nodata = 0.0};
  const char* names[] = {"scene_2021-03-05.tif", "scene_2021-01-02.tif", "scene_2021-02-10.tif"};
  for (int f = 0; f < 3; ++f) {
    write_geotiff(dir / names[f], spec,
                  [f](int b, int r, int c) { return (r + c) % 5 == 0 ? 0 : 1000 * f + 100 * b + 10 * r + c; });
  }
  return dir;
}

}  // namespace

TEST(FolderSeries, WindowsEqualDirectReadsInDateOrder) {
  TempDir tmp;
  const fs::path dir = make_folder(tmp);
  auto src = open_source(dir);
  ASSERT_EQ(src->class_name(), "FolderSeriesSource");
  EXPECT_EQ(src->name, "folder");
  EXPECT_EQ(src->repr(), "FolderSeriesSource(T=3, H=7, W=9, C=2, dtype=uint16)");
  EXPECT_EQ(src->nodata, 0.0);
  EXPECT_EQ(src->crs, "EPSG:32633");
  EXPECT_EQ(*src->transform, (AffineCoefficients{30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0}));
  ASSERT_TRUE(src->dates);
  EXPECT_EQ((*src->dates)[0], DateTime(2021, 1, 2, 10, 30));
  EXPECT_EQ((*src->dates)[2], DateTime(2021, 3, 5, 10, 30));
  const auto& files = *src->files();
  EXPECT_EQ(files[0].filename(), "scene_2021-01-02.tif");
  // The values as stored, each file's own nodata value read as NaN.
  const auto direct = [&](int t, int b, int r0, int r1, int c0, int c1) {
    std::vector<float> v = gdal_window(files[static_cast<std::size_t>(t)], b, r0, r1, c0, c1);
    for (float& x : v) x = x == 0.0f ? std::nanf("") : x;
    return v;
  };
  for (int t = 0; t < 3; ++t) {
    const NDArray<float> win = src->read_window(t, 2, 6, 1, 8);
    ASSERT_EQ(win.shape(), (Shape{4, 7, 2}));
    for (int b = 0; b < 2; ++b) {
      EXPECT_TRUE(same_values(channel(win, static_cast<std::size_t>(b)), direct(t, b + 1, 2, 6, 1, 8)))
          << "frame " << t << " band " << b;
    }
  }
  // Negative frames count from the end; the whole frame equals read_full.
  EXPECT_TRUE(same_values(channel(src->read_window(-1, 0, 7, 0, 9), 1), channel(src->read_full(2), 1)));
  EXPECT_THROW(src->read_window(3, 0, 1, 0, 1), IndexError);
  const ProbeResult p = source_to_probe(*src, dir);
  EXPECT_EQ(p.input_files, files);
  EXPECT_EQ(p.input_folder, dir);
  EXPECT_EQ(p.dates, *src->dates);
  EXPECT_FALSE(p.has_nodata);  // whatever the source declares
}

TEST(FolderSeries, BlockStacksFramesAndMasksNodata) {
  TempDir tmp;
  auto src = open_source(make_folder(tmp));
  const SourceBlock blk = src->read_block(1, 3, 0, 3, 0, 4);
  ASSERT_EQ(blk.values.shape(), (Shape{2, 3, 4, 2}));
  ASSERT_EQ(blk.nodata.shape(), (Shape{2, 3, 4}));
  const NDArray<float> f2 = src->read_window(2, 0, 3, 0, 4);
  for (std::size_t i = 0; i < f2.size(); ++i) {
    const float v = blk.values.data()[24 + i];
    EXPECT_TRUE(v == f2.data()[i] || (std::isnan(v) && std::isnan(f2.data()[i]))) << i;
  }
  // (r + c) % 5 == 0 holds nodata 0 in every band.
  EXPECT_TRUE(blk.nodata.data()[0]);               // (0, 0)
  EXPECT_FALSE(blk.nodata.data()[1]);              // (0, 1)
  EXPECT_TRUE(blk.nodata.data()[12 + 2 * 4 + 3]);  // second frame, (2, 3)
  EXPECT_FALSE(blk.nodata.data()[12 + 2 * 4 + 2]);
  EXPECT_THROW(src->read_block(2, 4, 0, 1, 0, 1), IndexError);
}

// A CRS GDAL reports it could not build is an error naming the file and
// GDAL's reason, never "no CRS": taken for none, a frame read again after the
// folder was opened (the projection library failing only then, under a tight
// memory limit) "differed" from itself.
TEST(FolderSeries, ACrsGdalCouldNotBuildIsAnErrorNamingTheFile) {
  struct Case {
    const char* what;
    const char* file;
    bool when_opened;  // broken before the folder is opened, else before frame `frame` is read
    std::int64_t frame;
  };
  const std::vector<Case> cases = {
      {"the first frame, read again after the folder was opened", "scene_2021-01-02.tif", false, 0},
      {"a later frame", "scene_2021-03-05.tif", false, 2},
      {"the first frame, when the folder is opened", "scene_2021-01-02.tif", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = make_folder(tmp);
    const fs::path broken = dir / c.file;
    std::string message;
    try {
      if (c.when_opened) write_unbuildable_crs_sidecar(broken);
      auto src = open_source(dir);
      write_unbuildable_crs_sidecar(broken);
      (void)src->read_window(c.frame, 0, 1, 0, 1);
      ADD_FAILURE() << "read";
    } catch (const RuntimeError& e) {
      message = e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a RuntimeError: " << e.what();
    }
    EXPECT_THAT(message, HasSubstr(broken.string() + ": GDAL could not build its CRS: "));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("no reason given")));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("differs")));
  }
}

// A folder of more entries than GDAL keeps a listing of is read as any
// other: its files are opened without GDAL listing it, and still find the
// files beside them, and a CRS GDAL could not build is still an error.
TEST(FolderSeries, AFolderTooLargeForGdalsListingIsReadAsAnyOther) {
  const test::ScopedEnv limit{"GDAL_READDIR_LIMIT_ON_OPEN", "1"};  // every folder of two entries or more
  TempDir tmp;
  const fs::path dir = make_folder(tmp);
  test::add_mask(dir / "scene_2021-01-02.tif", test::MaskPlace::beside, [](int r, int) { return r == 0; });
  auto src = open_source(dir);
  const NDArray<float> w = src->read_window(0, 0, 2, 1, 4);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(std::isnan(w.data()[i])) << "masked row, value " << i;
  for (std::size_t i = 6; i < 12; ++i) EXPECT_FALSE(std::isnan(w.data()[i])) << "second row, value " << i;
  const fs::path broken = dir / "scene_2021-03-05.tif";
  write_unbuildable_crs_sidecar(broken);
  expect_error<RuntimeError>([&] { (void)src->read_window(2, 0, 1, 0, 1); },
                             broken.string() + ": GDAL could not build its CRS: ");
}

// GDAL may also give a file no CRS without reporting a failure (the
// projection library unable to start under a tight memory limit, once the
// folder is open). A frame whose georeferencing keys name a CRS, or the first
// frame read again, then has a CRS that could not be read: it does not differ
// from the first frame, least of all from itself. A frame that names no CRS,
// or another CRS, still differs.
TEST(FolderSeries, ACrsGdalGaveNoneForIsNotReadRatherThanDifferent) {
  const char* first = "scene_2021-01-02.tif";
  const char* later = "scene_2021-03-05.tif";
  auto without_crs = [](const fs::path& f) {
    write_geotiff(f, {.width = 9, .height = 7, .bands = 2, .type = PixelType::UInt16, .epsg = 0},
                  [](int, int, int) { return 1.0; });
  };
  struct Case {
    const char* what;
    const char* file;
    std::int64_t frame;
    std::function<void(const fs::path&)> before_open, after_open;  // done to `file`
    std::string message;                                           // after "<file>: "
    bool not_read;                                                 // a RuntimeError, else a ValueError
  };
  const auto nothing = [](const fs::path&) {};
  const auto gdal_gives_none = [](const fs::path& f) { write_crs_sidecar(f, ""); };
  const std::vector<Case> cases = {
      {"the first frame read again, its keys naming the CRS", first, 0, nothing, gdal_gives_none,
       "its CRS could not be read now (GDAL gave none where its georeferencing keys name EPSG:32633)", true},
      {"a later frame, its keys naming the CRS", later, 2, nothing, gdal_gives_none,
       "its CRS could not be read now (GDAL gave none where its georeferencing keys name EPSG:32633)", true},
      {"the first frame read again, its CRS from a sidecar", first, 0,
       [&](const fs::path& f) {
         without_crs(f);
         write_crs_sidecar(f, "EPSG:32633");
       },
       gdal_gives_none, "its CRS could not be read now (GDAL gave none where it gave EPSG:32633 before)", true},
      {"the first frame, read without its CRS when the folder was opened", first, 0, gdal_gives_none,
       [](const fs::path& f) { fs::remove(fs::path(f) += ".aux.xml"); },
       "its CRS could not be read before (GDAL gave none where it gives EPSG:32633 now)", true},
      {"a later frame that names no CRS", later, 2, nothing, without_crs,
       "differs from scene_2021-01-02.tif: crs none != EPSG:32633", false},
      // One file has one CRS: read as another (a WKT without its code, say),
      // it was not read right, and differs from nothing.
      {"the first frame read again as another CRS", first, 0, nothing,
       [](const fs::path& f) { write_crs_sidecar(f, "EPSG:32634"); },
       "its CRS could not be read as before (GDAL gives EPSG:32634 where it gave EPSG:32633 before)", true},
      {"a later frame of another CRS", later, 2, nothing, [](const fs::path& f) { write_crs_sidecar(f, "EPSG:32634"); },
       "differs from scene_2021-01-02.tif: crs EPSG:32634 != EPSG:32633", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path dir = make_folder(tmp);
    const fs::path file = dir / c.file;
    std::string message, kind;
    try {
      c.before_open(file);
      auto src = open_source(dir);
      c.after_open(file);
      (void)src->read_window(c.frame, 0, 1, 0, 1);
      ADD_FAILURE() << "read";
    } catch (const ValueError& e) {
      kind = "ValueError";
      message = e.what();
    } catch (const RuntimeError& e) {
      kind = "RuntimeError";
      message = e.what();
    }
    EXPECT_EQ(message, file.string() + ": " + c.message);
    EXPECT_EQ(kind, c.not_read ? "RuntimeError" : "ValueError");
  }
}

TEST(SingleAndMultiband, WindowsEqualDirectReads) {
  TempDir tmp;
  const fs::path f = tmp / "stack.tif";
  GeoTiffSpec spec{.width = 6, .height = 5, .bands = 4, .type = PixelType::Int16, .nodata = -9999.0};
  write_geotiff(f, spec, [](int b, int r, int c) { return c == 2 ? -9999 : -50 + 7 * b + 3 * r + c; });

  auto single = open_source(f);
  ASSERT_EQ(single->class_name(), "SingleImageSource");
  EXPECT_EQ(single->T, 1);
  EXPECT_EQ(single->C, 4);
  EXPECT_EQ(single->dtype, "int16");
  const NDArray<float> w = single->read_window(7, 1, 4, 2, 6);  // any t reads the one frame
  for (int b = 0; b < 4; ++b) {
    EXPECT_TRUE(same_values(channel(w, static_cast<std::size_t>(b)), gdal_window(f, b + 1, 1, 4, 2, 6)));
  }
  EXPECT_EQ(w.data()[0], -9999.0f);  // stored nodata kept, declared in `nodata`

  const std::vector<DateTime> dates{DateTime(2020, 1, 1), DateTime(2020, 2, 1)};
  auto mb = open_source(f, {.bands_as_time = true, .dates = dates});
  ASSERT_EQ(mb->class_name(), "MultibandTimeSource");
  EXPECT_EQ(mb->T, 4);
  EXPECT_EQ(mb->C, 1);
  EXPECT_EQ(mb->dates, dates);  // stored as given
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(same_values(channel(mb->read_window(t, 0, 5, 1, 3), 0), gdal_window(f, t + 1, 0, 5, 1, 3)));
  }
  EXPECT_EQ(mb->open_file_count(), 1u);  // one open for every frame
  EXPECT_THROW(mb->read_window(4, 0, 1, 0, 1), IndexError);
  EXPECT_THROW(mb->read_window(-1, 0, 1, 0, 1), IndexError);
  mb->close();
  EXPECT_EQ(mb->open_file_count(), 0u);
  EXPECT_EQ(mb->read_window(0, 0, 1, 0, 1).data()[0], -50.0f);
  EXPECT_EQ(open_source(f, {.dataset_mode = "multiband_time"})->class_name(), "MultibandTimeSource");
}

TEST(DataSourceBase, DefaultsAndErrors) {
  DataSource base;
  EXPECT_EQ(base.repr(), "DataSource(T=0, H=0, W=0, C=0, dtype=float32)");
  EXPECT_THROW(base.read_window(0, 0, 1, 0, 1), NotImplementedError);
  base.close();
  base.close();
  // Without dates a summary gets placeholders, at least one.
  const ProbeResult p = source_to_probe(base, "in");
  EXPECT_EQ(p.T, 0);
  EXPECT_EQ(p.dates, std::vector<DateTime>{DateTime(2025, 1, 1)});
  EXPECT_EQ(p.input_files, std::vector<fs::path>{"in"});
  EXPECT_TRUE(p.notes.empty());
}

// Links that stay inside the root are followed, and so is a root reached
// through a link; links out of it are refused (the hostile-layout table).
TEST(DualVarMultiband, LinksInsideTheRootAreFollowed) {
  TempDir tmp;
  const GeoTiffSpec spec{.width = 3, .height = 2, .bands = 1, .type = PixelType::Int16};
  write_geotiff(tmp / "real/data/v/x_2020.tif", spec, [](int, int, int) { return 5.0; });
  write_geotiff(tmp / "real/data/x_2021.tif", spec, [](int, int, int) { return 6.0; });
  fs::create_directory_symlink("data/v", tmp / "real/v");
  fs::create_symlink("../x_2021.tif", tmp / "real/data/v/x_2021.tif");
  fs::create_directory_symlink(tmp / "real", tmp / "root");
  const DualVarMultibandSource src(tmp / "root", json_loads(R"({"variables": [{"subdir": "v"}]})"));
  EXPECT_EQ(src.years, (std::vector<int>{2020, 2021}));
}

TEST(DualVarMultiband, YearsDatesScalesAndNodata) {
  TempDir tmp;
  GeoTiffSpec spec{.width = 5, .height = 4, .bands = 3, .type = PixelType::Int16, .nodata = -9999.0};
  auto value = [](int var, int year) {
    return [=](int b, int r, int c) -> double {
      return (r == 1 && c == 1 && var == 0) ? -9999 : year % 100 * 100 + 10 * b + r + c + var;
    };
  };
  // The extension in any letter case; every file left out is named.
  const std::map<int, std::string> lai_ext = {{2003, ".tif"}, {2004, ".TIF"}, {2005, ".tif"}};
  const std::map<int, std::string> fpar_ext = {{2004, ".tiff"}, {2005, ".TIFF"}, {2006, ".tif"}};
  for (const auto& [y, ext] : lai_ext)
    write_geotiff(tmp / ("LAI/t1/LAI_" + std::to_string(y) + ext), spec, value(0, y));
  for (const auto& [y, ext] : fpar_ext)
    write_geotiff(tmp / ("FPAR/t1/FPAR." + std::to_string(y) + ext), spec, value(1, y));
  write_geotiff(tmp / "FPAR/t1/readme_noyear.tif", spec, value(1, 0));
  const Json layout = json_loads(R"({"variables": [{"name": "LAI", "subdir": "LAI/t1", "scale": 0.1},
      {"name": "FPAR", "subdir": "FPAR/t1", "scale": "0.004"}], "bands_per_file": 3, "step_days": 5})");
  testing::internal::CaptureStdout();
  auto src = open_source(tmp.path(), {.dataset_mode = "Kelvra", .layout = layout});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(
      out,
      HasSubstr("Skipping 1 file(s) with no year in the name: " + (tmp / "FPAR/t1/readme_noyear.tif").string() + "\n"));
  EXPECT_THAT(
      out, HasSubstr("Skipping 2 file(s) of a year not every variable has: " + (tmp / "LAI/t1/LAI_2003.tif").string() +
                     ", " + (tmp / "FPAR/t1/FPAR.2006.tif").string() + "\n"));
  auto& dv = dynamic_cast<DualVarMultibandSource&>(*src);
  EXPECT_EQ(dv.years, (std::vector<int>{2004, 2005}));
  EXPECT_EQ(src->C, 2);
  EXPECT_EQ(src->T, 6);
  EXPECT_FALSE(src->band_names);
  EXPECT_EQ((*src->dates)[1], DateTime(2004, 1, 6));
  EXPECT_EQ((*src->dates)[3], DateTime(2005, 1, 1));
  EXPECT_EQ(*src->scales, (std::vector<double>{0.1, 0.004}));
  // Frame 4 is band 2 of the 2005 files.
  const NDArray<float> w = src->read_window(4, 0, 4, 0, 5);
  const auto lai = gdal_window(tmp / "LAI/t1/LAI_2005.tif", 2, 0, 4, 0, 5);
  const auto fpar = gdal_window(tmp / "FPAR/t1/FPAR.2005.TIFF", 2, 0, 4, 0, 5);
  for (std::size_t i = 0; i < lai.size(); ++i) {
    if (i == 6) {
      EXPECT_TRUE(std::isnan(w.data()[2 * i])) << "nodata in LAI only";
      EXPECT_FALSE(std::isnan(w.data()[2 * i + 1]));
    } else {
      EXPECT_EQ(w.data()[2 * i], lai[i] * 0.1f);
    }
    EXPECT_EQ(w.data()[2 * i + 1], fpar[i] * static_cast<float>(0.004));
  }
  EXPECT_TRUE(same_values(channel(src->read_window(-1, 0, 4, 0, 5), 0), channel(src->read_full(5), 0)));
  EXPECT_EQ(src->open_file_count(), 2u);  // the 2005 file of each variable, kept open
  EXPECT_THROW(src->read_window(6, 0, 1, 0, 1), IndexError);

  const ProbeResult p = source_to_probe(*src, tmp.path());
  EXPECT_EQ(p.input_files, std::vector<fs::path>{tmp.path()});
  EXPECT_EQ(p.n_bands, 2);
  EXPECT_EQ(p.T, 6);
  EXPECT_EQ(p.dtype, "int16");
  EXPECT_FALSE(p.has_nodata);
  EXPECT_EQ(p.dates, *src->dates);
}

TEST(DatesAndYears, HelperTables) {
  const std::vector<std::pair<std::string, std::optional<int>>> years = {
      {"LAI_2003.tif", 2003},        {"data.2015.tif", 2015},        {"x_1999_2001.tif", 1999},
      {"LAI_A2004001.tif", 2004},    {"LAI_1899.tif", std::nullopt}, {"LAI_20040101.tif", std::nullopt},
      {"2004/LAI.tif", std::nullopt}};
  for (const auto& [name, want] : years) EXPECT_EQ(year_from_name(name), want) << name;

  const std::vector<std::pair<std::string, DateTime>> texts = {
      {"2024-06-01", DateTime(2024, 6, 1)},
      {"  2024-06-01 12:30:00 ", DateTime(2024, 6, 1, 12, 30)},
      {"2024-06-01T12:30:00Z", DateTime(2024, 6, 1, 12, 30)},
      {"2024-06-01T12:30:00+02:00", DateTime(2024, 6, 1, 10, 30)},  // converted to UTC
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(parse_layout_datetime(Json(text)), want) << text;
  EXPECT_FALSE(parse_layout_datetime(Json()));
  EXPECT_THROW(parse_layout_datetime(Json("2024-6-1")), ValueError);
  EXPECT_EQ(inclusive_end(DateTime(2024, 6, 30)), DateTime(2024, 6, 30, 23, 59, 59));
  EXPECT_EQ(inclusive_end(DateTime(2024, 6, 30, 0, 0, 1)), DateTime(2024, 6, 30, 0, 0, 1));
}

TEST(OpenSource, ModeSelectionAndErrors) {
  TempDir tmp;
  const fs::path dir = make_folder(tmp);
  const fs::path file = dir / "scene_2021-01-02.tif";
  for (const char* mode : {"", "AUTO", "standard", "single", "multiband_time"}) {
    EXPECT_EQ(open_source(dir, {.dataset_mode = mode, .bands_as_time = true})->class_name(), "FolderSeriesSource")
        << mode;
  }
  auto one = open_source(file, {.dataset_mode = "folder"});
  EXPECT_EQ(one->class_name(), "FolderSeriesSource");
  EXPECT_EQ(one->T, 1);
  expect_error<ValueError>([&] { open_source(file, {.dataset_mode = "NPY"}); },
                           "dataset_mode='npy' requires an NPY dataset directory");
  expect_error<ValueError>([&] { open_source(dir, {.dataset_mode = "Kelvra_LAI_FPAR"}); },
                           "dataset_mode='Kelvra_LAI_FPAR' requires a 'layout' dict");
  expect_error<ValueError>([&] { open_source(dir, {.dataset_mode = "foo"}); }, "unknown dataset_mode: 'foo'");
  expect_error<ValueError>([&] { open_source(dir, {.dataset_mode = " hls"}); }, "unknown dataset_mode: ' hls'");
  expect_error<KeyError>([&] { open_source(dir, {.dataset_mode = "kelvra", .layout = Json::object()}); }, "variables");
  EXPECT_THROW(open_source(dir, {.layout = Json::array()}), TypeError);
  EXPECT_EQ(quoted_text("it's"), "\"it's\"");
}

TEST(Probe, OrderNotesAndHeader) {
  TempDir tmp;
  GeoTiffSpec spec{.width = 4, .height = 3, .bands = 2, .type = PixelType::Float32};
  const auto v = [](int, int, int) { return 1.0; };
  // Name order: a (later date), b (no date), c (earlier date).
  write_geotiff(tmp / "a_2021-05-01.tif", spec, v);
  write_geotiff(tmp / "b_nodate.TIF", spec, v);
  write_geotiff(tmp / "c_2021-01-01.tif", GeoTiffSpec{.width = 8, .height = 3, .bands = 1, .epsg = 0}, v);
  std::ofstream(tmp / "notes.tif.aux.xml") << "<x/>";
  fs::create_directory(tmp / "sub.tif");
  const ProbeResult p = probe(tmp.path());
  ASSERT_EQ(p.T, 3);
  EXPECT_EQ(p.input_files[0].filename(), "c_2021-01-01.tif");
  EXPECT_EQ(p.input_files[1].filename(), "a_2021-05-01.tif");
  EXPECT_EQ(p.input_files[2].filename(), "b_nodate.TIF");
  EXPECT_EQ(p.dates[2], p.dates[1]);
  EXPECT_EQ(p.notes, std::vector<std::string>{
                         "Only 2/3 files had parseable dates; missing ones reuse the previous file's date."});
  // The header comes from the first file in name order, not the first frame.
  EXPECT_EQ(p.W, 4);
  EXPECT_EQ(p.n_bands, 2);
  EXPECT_EQ(p.dtype, "float32");
  EXPECT_EQ(p.crs, "EPSG:32633");
  EXPECT_FALSE(p.has_nodata);
  EXPECT_EQ(p.bounds, (std::array<double, 4>{500000.0, 4200000.0 - 90.0, 500000.0 + 120.0, 4200000.0}));
  EXPECT_GT(p.file_size_total, 0);

  const ProbeResult undated = probe(tmp / "b_nodate.TIF");
  EXPECT_EQ(undated.dates, std::vector<DateTime>{DateTime(2025, 1, 1)});
  EXPECT_EQ(undated.notes.size(), 1u);
  expect_error<ValueError>([&] { probe(tmp / "notes.tif.aux.xml"); }, ": expected .tif/.tiff");
  expect_error<FileNotFoundError>([&] { probe(tmp / "missing"); }, " not found");
  // Named as given, not as made absolute.
  try {
    (void)probe("missing/cube");
    ADD_FAILURE() << "a path where nothing is was probed";
  } catch (const FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "missing/cube not found");
  }
  fs::create_directory(tmp / "empty");
  expect_error<FileNotFoundError>([&] { probe(tmp / "empty"); }, "No .tif/.tiff files found in ");

  // Eight digits that are no calendar date (a counter) leave that file
  // undated instead of failing the folder.
  write_geotiff(tmp / "counted" / "a_2021-05-01.tif", spec, v);
  write_geotiff(tmp / "counted" / "b_00001342.tif", spec, v);
  const ProbeResult counted = probe(tmp / "counted");
  ASSERT_EQ(counted.T, 2);
  EXPECT_EQ(counted.dates[1], counted.dates[0]);
  ASSERT_EQ(counted.notes.size(), 2u);
  EXPECT_THAT(counted.notes[0], HasSubstr("1 file name(s) hold date-like digits that are no calendar date"));
}

TEST(NpySeries, ConversionRoundTripsAndSourceReadsWindows) {
  TempDir tmp;
  const fs::path in = make_folder(tmp);
  // A float32 series too, with NaN nodata and values that do not round nicely.
  const fs::path inf = tmp / "float";
  GeoTiffSpec fs32{.width = 5,
                   .height = 4,
                   .bands = 3,
                   .type = PixelType::Float32,
                   .nodata = std::nan(""),
                   .band_descriptions = {"", "nir", ""}};
  for (int d = 1; d <= 2; ++d) {
    write_geotiff(inf / ("f_2022-0" + std::to_string(d) + "-01.tif"), fs32, [d](int b, int r, int c) {
      return r == 0 && c == 0 ? std::nan("") : 1.0 / (d + b + r * 7 + c * 3 + 0.37);
    });
  }
  for (const fs::path& src_dir : {in, inf}) {
    const fs::path out = tmp / (src_dir.filename().string() + "_npy");
    testing::internal::CaptureStdout();
    const fs::path meta = convert_tif_folder_to_npy(src_dir, out);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("[tif2npy] 1/"));
    EXPECT_EQ(meta, out / "metadata.json");
    const ProbeResult p = probe(src_dir);
    NpySeriesSource npy(out);
    ASSERT_EQ(npy.T, p.T);
    EXPECT_EQ(npy.dates, p.dates);
    EXPECT_EQ(npy.dtype, p.dtype);
    const int H = static_cast<int>(p.H), W = static_cast<int>(p.W);
    const auto nb = static_cast<std::size_t>(p.n_bands);
    for (std::int64_t t = 0; t < p.T; ++t) {
      const fs::path& tif = p.input_files[static_cast<std::size_t>(t)];
      const NpyBuffer frame = read_npy_buffer((*npy.files())[static_cast<std::size_t>(t)]);
      ASSERT_EQ(frame.shape, (Shape{static_cast<std::size_t>(H), static_cast<std::size_t>(W), nb}));
      const NDArray<float> win = npy.read_window(t, 1, H, 1, W - 1);
      for (std::size_t b = 0; b < nb; ++b) {
        EXPECT_TRUE(same_values(channel(win, b), gdal_window(tif, static_cast<int>(b) + 1, 1, H, 1, W - 1)));
        // Bit for bit: the NPY frame holds the GeoTIFF's stored values.
        const auto whole = gdal_window(tif, static_cast<int>(b) + 1, 0, H, 0, W);
        const std::size_t item = npy_itemsize(frame.dtype);
        for (std::size_t i = 0; i < whole.size(); ++i) {
          const std::uint8_t* e = frame.bytes.data() + (i * nb + b) * item;
          const float stored = item == 4 ? *reinterpret_cast<const float*>(e)
                                         : static_cast<float>(*reinterpret_cast<const std::uint16_t*>(e));
          EXPECT_EQ(std::memcmp(&stored, &whole[i], 4), 0) << i;
        }
      }
    }
    EXPECT_THROW(npy.read_window(-1, 0, 1, 0, 1), IndexError);
    // A second run keeps the frames.
    testing::internal::CaptureStdout();
    convert_tif_folder_to_npy(src_dir, out);
    EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("skipped"));
  }
  NpySeriesSource f(tmp / "float_npy");
  EXPECT_TRUE(f.nodata && std::isnan(*f.nodata));
  EXPECT_EQ(*f.band_names, (std::vector<std::string>{"B1", "nir", "B3"}));
  std::ifstream s(tmp / "float_npy" / "metadata.json");
  const Json meta = json_loads(std::string(std::istreambuf_iterator<char>(s), {}));
  EXPECT_EQ(meta["nodata"], "NaN");
  EXPECT_EQ(meta["frames"][0]["date"], "2022-01-01T10:30:00");
  EXPECT_EQ(meta["transform"][0].get<double>(), 30.0);
  EXPECT_EQ(open_source(tmp / "float_npy", {.dataset_mode = "npy"})->class_name(), "NpySeriesSource");
  // Without a mode (or with the folder modes) the folder is recognised by its
  // metadata, and the header probe describes it through the same source.
  for (const char* mode : {"", "standard"}) {
    EXPECT_EQ(open_source(tmp / "float_npy", {.dataset_mode = mode})->class_name(), "NpySeriesSource") << mode;
  }
  const ProbeResult described = probe(tmp / "float_npy");
  EXPECT_EQ(described, source_to_probe(f, tmp / "float_npy"));
  EXPECT_EQ(described.T, 2);
  EXPECT_EQ(described.n_bands, 3);
}

TEST(NpySeries, MetadataAndFrameChecks) {
  TempDir tmp;
  const fs::path out = tmp / "npy";
  testing::internal::CaptureStdout();
  convert_tif_folder_to_npy(make_folder(tmp), out);
  testing::internal::GetCapturedStdout();
  std::ifstream in(out / "metadata.json");
  const Json good = json_loads(std::string(std::istreambuf_iterator<char>(in), {}));
  struct Case {
    std::function<void(Json&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Json& m) { m["format"] = "other"; }, ": unsupported NPY dataset format"},
      {[](Json& m) { m.erase("format_version"); }, ": unsupported format_version"},
      {[](Json& m) { m["layout"] = "CHW"; }, ": layout must be HWC"},
      {[](Json& m) {
         m["shape"] = Json::array({3, 7, 9});
       },
       ": shape must be [T, H, W, C]"},
      {[](Json& m) { m["frames"].erase(0); }, ": frame count does not match shape[0]"},
      {[](Json& m) { m["frames"][0]["file"] = "../other.npy"; }, "invalid or missing NPY frame: "},
      {[](Json& m) { m["frames"][0]["file"] = "sub/f.npy"; }, "invalid or missing NPY frame: "},
      {[](Json& m) { m["shape"][3] = 3; }, ": array shape or dtype does not match metadata"},
      {[](Json& m) { m["dtype"] = "int16"; }, ": array shape or dtype does not match metadata"},
      {[](Json& m) { m["dates_only"] = "yes"; }, "metadata.json: \"dates_only\" must be true or false, not \"yes\""},
      {[](Json& m) { m["source_dtype"] = "float32"; },
       "metadata.json: \"source_dtype\" \"float32\" is no integer type whose values \"dtype\" \"uint16\" holds"},
      {[](Json& m) { m["source_dtype"] = "int32"; }, "\"source_dtype\" \"int32\" is no integer type whose values"},
      {[](Json& m) {
         m["source_dtype"] = "uint8";
         m["nodata"] = 70000;
       },
       "metadata.json: nodata 70000.0 is no value of the frames' type uint16"},
      {[](Json& m) { m["band_scales"] = Json::array({0.01}); },
       "metadata.json: \"band_scales\" must list one number (or null) for each of the 2 bands, not [0.01]"},
      {[](Json& m) { m["band_offsets"] = Json::array({"inf", 1}); }, "\"band_offsets\" must be a finite number"},
  };
  for (const Case& c : cases) {
    Json m = good;
    c.edit(m);
    atomic_write(out / "metadata.json", json_dumps(m, 2));
    try {
      NpySeriesSource s(out);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  Json m = good;
  m["format_version"] = "1";
  m["frames"][1]["date"] = "2021-02-10T12:00:00+02:00";
  atomic_write(out / "metadata.json", json_dumps(m, 2));
  NpySeriesSource s(out);
  EXPECT_EQ((*s.dates)[1], DateTime(2021, 2, 10, 10, 0));
  {
    // Frames stored wider than their files: the nodata value is a mark read
    // as no data, and a value their files' type does not hold is refused.
    Json wider = good;
    wider["source_dtype"] = "uint8";
    atomic_write(out / "metadata.json", json_dumps(wider, 2));
    NpySeriesSource w(out);
    EXPECT_EQ(w.dtype, "uint8");
    EXPECT_FALSE(w.nodata);
    const NDArray<float> corner = w.read_window(0, 0, 1, 0, 1);
    EXPECT_TRUE(std::isnan(corner.data()[0]) && std::isnan(corner.data()[1]));
    expect_error<ValueError>([&] { w.read_window(0, 0, 1, 0, 2); },
                             ": holds 1001, which is no uint8 value of the files the series was converted from");
    atomic_write(out / "metadata.json", json_dumps(m, 2));
  }
  // A frame replaced by one of another type fails on its next read.
  write_npy(out / m["frames"][2]["file"].get<std::string>(), NDArray<float>(Shape{7, 9, 2}));
  expect_error<ValueError>([&] { s.read_window(2, 0, 1, 0, 1); }, ": array shape or dtype does not match metadata");
}

// Whether the frames are known by day only is the same fact on both roads:
// the GeoTIFF folder read directly and its NPY conversion.
TEST(NpySeries, DayOnlyDatesAreCarriedThroughTheConversion) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool dates_only;
  };
  const std::vector<Case> cases = {
      {"days", {"scene_2021-01-02.tif", "scene_20210210.tif"}, true},
      {"times", {"scene_D20210102T093000_.tif", "scene_D20210210T120000_.tif"}, false},
      {"one_time", {"scene_2021-01-02.tif", "scene_D20210210T120000_.tif"}, false},
      {"undated", {"a.tif", "b.tif"}, false},
  };
  TempDir tmp;
  const GeoTiffSpec spec{.width = 4, .height = 3, .bands = 1, .type = PixelType::UInt16};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.files) {
      write_geotiff(tmp / c.name / f, spec, [](int, int r, int c2) { return r + c2; });
    }
    const fs::path out = tmp / (c.name + "_npy");
    testing::internal::CaptureStdout();
    convert_tif_folder_to_npy(tmp / c.name, out);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(open_source(tmp / c.name)->dates_only, c.dates_only);
    const auto npy = open_source(out);
    ASSERT_EQ(npy->class_name(), "NpySeriesSource");
    EXPECT_EQ(npy->dates_only, c.dates_only);
    EXPECT_EQ(npy->dates, open_source(tmp / c.name)->dates);
    std::ifstream in(out / "metadata.json");
    const Json meta = json_loads(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(meta.contains("dates_only"), c.dates_only);
  }
  // A folder written before the flag was recorded reads as it did.
  std::ifstream in(tmp / "days_npy" / "metadata.json");
  Json old = json_loads(std::string(std::istreambuf_iterator<char>(in), {}));
  old.erase("dates_only");
  atomic_write(tmp / "days_npy" / "metadata.json", json_dumps(old, 2));
  const NpySeriesSource before(tmp / "days_npy");
  EXPECT_FALSE(before.dates_only);
  EXPECT_EQ(before.T, 2);
}

// A source cut short since its frame was written (a copy that stopped, a
// disk that filled) still opens, its header whole; a rerun onto the earlier
// series must not take the old frame for it, nor lose any of that series.
TEST(NpySeries, ASourceThatCannotBeReadIsAnErrorWhateverFrameExists) {
  const auto contents = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  };
  struct Case {
    const char* what;
    bool overwrite;
    const char* cut;  // the source cut short
  };
  const std::vector<Case> cases = {
      {"kept frames, the last date cut", false, "scene_2021-03-05.tif"},
      {"kept frames, the first date cut", false, "scene_2021-01-02.tif"},
      {"rewritten frames, the last date cut", true, "scene_2021-03-05.tif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path in = make_folder(tmp);
    const fs::path out = tmp / "npy";
    testing::internal::CaptureStdout();
    convert_tif_folder_to_npy(in, out);
    testing::internal::GetCapturedStdout();
    const auto before = contents(out);
    ASSERT_EQ(before.size(), 4u);

    // Cut inside the pixel values, past the header and its directory.
    const fs::path cut = in / c.cut;
    std::uintmax_t data_at = 0;
    {
      GdalDatasetPtr ds = open_geotiff(cut);
      const char* offset = ds->GetRasterBand(1)->GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF");
      ASSERT_NE(offset, nullptr);
      data_at = std::stoull(offset);
    }
    ASSERT_LT(data_at + 8, fs::file_size(cut));
    fs::resize_file(cut, data_at + 8);
    ASSERT_NO_THROW(open_geotiff(cut));  // still opens: only reading finds it out

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::string err;
    try {
      convert_tif_folder_to_npy(in, out, {.overwrite = c.overwrite});
    } catch (const RuntimeError& e) {
      err = e.what();
    }
    const std::string said = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(cut.string() + ": cannot read the pixel values")) << said;
    EXPECT_THAT(said, Not(HasSubstr("dataset ready")));
    // The earlier series is left whole: its description and every frame.
    EXPECT_EQ(contents(out), before);
  }
}

TEST(NpySeries, ConversionRefusals) {
  TempDir tmp;
  const fs::path in = make_folder(tmp);
  expect_error<ValueError>([&] { convert_tif_folder_to_npy(in, in / "."); },
                           "input and output folders must be different");
  // A frame of another shape in the way stops the run; no description is left.
  fs::create_directories(tmp / "out");
  write_npy(tmp / "out" / "scene_2021-02-10.npy", NDArray<float>(Shape{1, 1, 1}));
  testing::internal::CaptureStdout();
  expect_error<FileExistsError>([&] { convert_tif_folder_to_npy(in, tmp / "out"); },
                                "exists but does not match the source; ConvertNpyOptions::overwrite rewrites it");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(tmp / "out" / "metadata.json"));
  // A file that differs from the first names the fields.
  GeoTiffSpec other{.width = 9, .height = 7, .bands = 2, .type = PixelType::UInt16, .epsg = 4326, .nodata = -1.0};
  write_geotiff(in / "scene_2021-04-01.tif", other, [](int, int, int) { return 1.0; });
  testing::internal::CaptureStdout();
  expect_error<ValueError>([&] { convert_tif_folder_to_npy(in, tmp / "out2"); },
                           "scene_2021-04-01.tif: metadata differs from the first TIFF: crs");
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(tmp / "out2" / "metadata.json"));
  EXPECT_TRUE(same_nodata(std::nan(""), std::nan("")));
  EXPECT_FALSE(same_nodata(std::nullopt, 0.0));
  EXPECT_FALSE(same_nodata(std::nan(""), 0.0));
  EXPECT_TRUE(same_nodata(-9999.0, -9999.0));
  EXPECT_EQ(json_dumps(json_nodata(-9999.0)), "-9999.0");
  EXPECT_TRUE(json_nodata(std::nullopt).is_null());
}
