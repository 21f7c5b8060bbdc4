// The viewer's exports on a private X display: files read back through GDAL
// and the imaging library (size, georeference, values), the names they get,
// what a failure leaves behind, and the window's state during long exports.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <fstream>

#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/viewer/exports.hpp"
#include "vesk/viewer/frame_colouring.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "viewer/viewer_fixture.hpp"

namespace vesk::viewer_test {
namespace {

using namespace vesk::viewer;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Covers the two name builders by input and output pairs. An unwanted character becomes an
// underscore, then leading dots go, so "../x" turns into ".._x" and ends as "_x". Replacement
// works byte by byte, which is why each two-byte UTF-8 letter gives two underscores. When nothing
// is left, as with "" or "...", the name is "export".
TEST(ExportNames, SafeComponentsAndSeriesNames) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"RGB", "RGB"},
                                                                                {"2024-03-01", "2024-03-01"},
                                                                                {"../x", "_x"},
                                                                                {"a b/c", "a_b_c"},
                                                                                {"", "export"},
                                                                                {"...", "export"},
                                                                                {"..\\..\\evil", "_.._evil"},
                                                                                {"\xc3\xa9t\xc3\xa9", "__t__"}}) {
    EXPECT_EQ(safe_file_component(in), out) << in;
    EXPECT_EQ(safe_file_component(in).find('/'), std::string::npos);
  }
  // One date for each naming case. March 1 has a single observation, so the day is enough. March 2
  // has two, so both names carry the time. The two on March 3 share even the time, so their
  // zero-based positions in the list, 3 and 4, are added to keep one file from overwriting the
  // other.
  const std::vector<DateTime> dates = {DateTime(2024, 3, 1, 10), DateTime(2024, 3, 2), DateTime(2024, 3, 2, 12),
                                       DateTime(2024, 3, 3, 8), DateTime(2024, 3, 3, 8)};
  EXPECT_EQ(series_file_names(dates, "Full"),
            (std::vector<std::string>{"VESK_Raw_20240301_Full.tif", "VESK_Raw_20240302T000000_Full.tif",
                                      "VESK_Raw_20240302T120000_Full.tif", "VESK_Raw_20240303T080000_3_Full.tif",
                                      "VESK_Raw_20240303T080000_4_Full.tif"}));
  EXPECT_EQ(series_file_names({DateTime(2021, 3, 15)}, "Crop"), std::vector<std::string>{"VESK_Raw_20210315_Crop.tif"});
}

TEST(ExportNames, GifEntries) {
  // Surrounding blanks and a plus sign are accepted. Zero, negative numbers, fractions and text
  // are not, and the last entry is a whole number too large for a 32-bit int, which must give
  // nullopt instead of a wrapped value.
  for (const auto& [text, want] :
       std::vector<std::pair<std::string, std::optional<int>>>{{"500", 500},
                                                               {" 500 ", 500},
                                                               {"+7", 7},
                                                               {"0", std::nullopt},
                                                               {"-5", std::nullopt},
                                                               {"1.5", std::nullopt},
                                                               {"abc", std::nullopt},
                                                               {"", std::nullopt},
                                                               {"99999999999", std::nullopt}}) {
    EXPECT_EQ(parse_gif_interval(text), want) << text;
  }
  // The range is closed at both ends: 0.1 and 1.0 pass, while 0.05 and 1.01 do not. "nan" needs
  // its own case because it parses as a double yet compares false with both limits.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<double>>>{{"1", 1.0},
                                                                                             {"1.0", 1.0},
                                                                                             {"1.00", 1.0},
                                                                                             {"0.1", 0.1},
                                                                                             {" 1e-1 ", 0.1},
                                                                                             {"0.05", std::nullopt},
                                                                                             {"1.01", std::nullopt},
                                                                                             {"abc", std::nullopt},
                                                                                             {"nan", std::nullopt},
                                                                                             {"", std::nullopt}}) {
    EXPECT_EQ(parse_gif_scale(text), want) << text;
  }
  // GIF stores delays in hundredths of a second. 15 ms is 1.5 of them and rounds up to 2, and 1 ms
  // would come to 0 but is held at 1.
  for (const auto& [ms, cs] : std::vector<std::pair<int, int>>{{500, 50}, {200, 20}, {15, 2}, {5, 1}, {1, 1}}) {
    EXPECT_EQ(gif_delay_cs(ms), cs) << ms;
  }
}

// Everything the tests compare, copied out of the dataset so that it outlives GDALClose. The
// fields type and nodata_nan are overwritten for each band, so they describe the last one.
struct Tiff {
  int w = 0, h = 0, bands = 0;
  std::array<double, 6> gt{};
  std::string crs_auth;
  GDALDataType type = GDT_Unknown;
  // Indexed [band][y * w + x] with bands from zero, although GDAL counts them from one.
  std::vector<std::vector<double>> values;  // per band
  std::vector<std::string> descriptions;
  bool nodata_nan = false;
  std::string compression;
};

// Reads a whole raster into a Tiff. Failures are thrown, which ends the calling test at once, so
// no check runs on half-filled values.
Tiff read_tiff(const fs::path& p) {
  // GDAL can open nothing before its drivers are registered. Repeated calls are harmless, so each
  // read may do it.
  GDALAllRegister();
  GDALDataset* ds = static_cast<GDALDataset*>(GDALOpen(p.c_str(), GA_ReadOnly));
  if (!ds) throw std::runtime_error("cannot open " + p.string());
  Tiff t;
  t.w = ds->GetRasterXSize(), t.h = ds->GetRasterYSize(), t.bands = ds->GetRasterCount();
  // GDAL's order is origin x, pixel width, row skew, origin y, column skew, pixel height. The
  // origin therefore sits at 0 and 3 here, but at 2 and 5 in the container's own transform.
  ds->GetGeoTransform(t.gt.data());
  // Both the reference system and its authority code may be null, and a std::string must not be
  // built from a null pointer. Either case leaves crs_auth empty.
  if (const OGRSpatialReference* s = ds->GetSpatialRef())
    t.crs_auth = s->GetAuthorityCode(nullptr) ? s->GetAuthorityCode(nullptr) : "";
  if (const char* c = ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE")) t.compression = c;
  for (int b = 1; b <= t.bands; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    t.type = band->GetRasterDataType();
    std::vector<double> v(std::size_t(t.w) * t.h);
    // GDAL converts to double while reading, so byte and float rasters share this one path. The
    // stored type is kept separately in t.type.
    if (band->RasterIO(GF_Read, 0, 0, t.w, t.h, v.data(), t.w, t.h, GDT_Float64, 0, 0) != CE_None)
      throw std::runtime_error("read");
    t.values.push_back(std::move(v));
    t.descriptions.push_back(band->GetDescription());
    int has = 0;
    // The returned number means something only when GDAL sets the flag. NaN is unequal even to
    // itself, hence isnan.
    const double nd = band->GetNoDataValue(&has);
    t.nodata_nan = has && std::isnan(nd);
  }
  GDALClose(ds);
  return t;
}

// Fixture that stands in for the user: the viewer's dialogs are replaced by callbacks that record
// what was asked or shown and reply with the answer field. A test sets answer before the export
// and reads the records afterwards. The errors list and the opener come from ViewerTest.
class ExportTest : public ViewerTest {
 protected:
  // T observations of H rows, W columns and C bands. The transform puts the raster's top left
  // corner at (500000, 4000000) with pixels of 10 units and y falling as rows go down, so column l
  // starts at 500000 + 10 * l.
  std::shared_ptr<ArrayContainer> georeferenced(int T, int H, int W, int C) {
    auto c = std::make_shared<ArrayContainer>(smooth_container(T, H, W, C));
    c->transform = std::array<double, 6>{10, 0, 500000, 0, -10, 4000000};
    c->crs = "EPSG:32633";
    return c;
  }
  // Registers the container first, because load_model has to find it, then swaps the dialogs for
  // recorders. The returned reference is to the viewer that make_viewer hands out, and the
  // callbacks use this fixture's members.
  VESKInteractiveViewer& open(std::shared_ptr<ArrayContainer> c) {
    opener.containers["g.vesk"] = c;
    auto& v = make_viewer();
    v.show_info = [this](const std::string& t, const std::string& m) { infos.emplace_back(t, m); };
    v.show_warning = [this](const std::string& t, const std::string& m) { warnings.emplace_back(t, m); };
    // Records the extension and the proposed name, then returns answer. An empty answer acts as a
    // cancelled dialog.
    v.ask_save_path = [this](const std::string& ext, const std::string& initial, const std::string&,
                             const std::string&) {
      asked.push_back(ext + " " + initial);
      return answer;
    };
    v.ask_directory = [this](const std::string& title) {
      asked.push_back(title);
      return answer;
    };
    // Keeps the loading messages out of the test log. GoogleTest allows one stdout capture at a
    // time, so this one has to end before a test starts its own.
    testing::internal::CaptureStdout();
    v.load_model("/data/g.vesk");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(v.is_loaded());
    return v;
  }
  // Makes a crop through the real mouse handlers instead of setting the region. Tests read
  // cropped_region() back afterwards, since the exact bounds depend on the view's scale and on
  // rounding to whole canvas points.
  void crop(VESKInteractiveViewer& v, int c0, int r0, int c1, int r1) {
    // Canvas points at pixel edges of an undecimated view.
    auto X = [&](double col) { return int(std::lround(v.img_offset_x() + col * v.img_scale())); };
    auto Y = [&](double row) { return int(std::lround(v.img_offset_y() + row * v.img_scale())); };
    // This is a toggle, so the helper expects crop mode to be off on entry. The second call at the
    // end switches it off again and leaves the region in place.
    v.toggle_crop_mode();
    // The added half aims at the middle of a raster pixel. With an offset of 10 and a scale of 4,
    // column 4 maps to 10 + 4.5 * 4 = 28, so rounding cannot slip into the neighbouring column.
    v.on_canvas_press(X(c0 + 0.5), Y(r0 + 0.5));
    v.on_canvas_drag(X(c1 + 0.5), Y(r1 + 0.5));
    v.on_canvas_release(X(c1 + 0.5), Y(r1 + 0.5));
    v.toggle_crop_mode();
  }
  test::TempDir dir;
  // The path or folder the next dialog returns. It starts empty, which means cancel.
  std::string answer;
  // One entry per dialog: "extension name" for a save dialog, the title for a folder dialog.
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, std::string>> infos, warnings;
};

TEST_F(ExportTest, CurrentViewIsGeoreferencedAsThePictureItHolds) {
  // 1700 columns are sampled 1600 times: the picture's pixels are wider than the raster's.
  auto c = georeferenced(2, 40, 1700, 3);
  auto& v = open(c);
  answer = (dir / "view.tif").string();
  testing::internal::CaptureStdout();
  v.save_current_view_as_tif();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saved view to " + answer + "\n");
  EXPECT_EQ(asked, std::vector<std::string>{".tif VESK_RGB_20240301.tif"});
  Tiff t = read_tiff(answer);
  EXPECT_EQ(t.w, 1600);
  EXPECT_EQ(t.h, 40);
  EXPECT_EQ(t.bands, 3);
  EXPECT_EQ(t.type, GDT_Byte);
  EXPECT_EQ(t.crs_auth, "32633");
  EXPECT_EQ(t.compression, "LZW");
  EXPECT_DOUBLE_EQ(t.gt[0], 500000);
  // 1700 columns of 10 units spread over 1600 picture pixels make each 10.625 wide. The 40 rows
  // are all shown, so the pixel height stays at -10.
  EXPECT_DOUBLE_EQ(t.gt[1], 10.0 * 1700 / 1600);
  EXPECT_DOUBLE_EQ(t.gt[3], 4000000);
  EXPECT_DOUBLE_EQ(t.gt[5], -10);
  const Image& pic = *v.cached_pil_img();
  // A sparse grid of 4 rows by 5 columns in all three bands. Row 39, the last one, is included, so
  // a shift or a lost row would show.
  for (int y = 0; y < 40; y += 13)
    for (int x = 0; x < 1600; x += 333)
      for (int b = 0; b < 3; ++b) EXPECT_EQ(t.values[b][std::size_t(y) * 1600 + x], pic.at(x, y)[b]);

  // A crop shown at full resolution lies over the crop; an NDVI picture with
  // its colorbar keeps the panel out of the georeferenced raster.
  crop(v, 100, 2, 300, 38);
  // An ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(v.cropped_region());
  // Left, top, right, bottom, with right and bottom exclusive: the width is r - l.
  const auto [l, top, r, b] = *v.cropped_region();
  v.set_display_mode("NDVI");
  // Precondition for the size checks below. Without a panel widening the cached picture, they
  // would pass even if the export never cut it off.
  ASSERT_GT(v.cached_pil_img()->width, r - l);  // the colorbar panel is there
  answer = (dir / "crop.tif").string();
  testing::internal::CaptureStdout();
  v.save_current_view_as_tif();
  testing::internal::GetCapturedStdout();
  t = read_tiff(answer);
  EXPECT_EQ(t.w, r - l);
  EXPECT_EQ(t.h, b - top);
  EXPECT_EQ(t.bands, v.cached_pil_img()->channels);
  // The origin moves with the crop. If l is 100 and top is 2, it lies at 501000 and 3999980.
  EXPECT_DOUBLE_EQ(t.gt[0], 500000 + 10.0 * l);
  EXPECT_DOUBLE_EQ(t.gt[1], 10.0);
  EXPECT_DOUBLE_EQ(t.gt[3], 4000000 - 10.0 * top);
  // The complete listing is compared, so a leftover temporary file would fail the test as well.
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"crop.tif", "view.tif"}));

  // A folder that does not exist: the error box, and nothing left behind.
  answer = (dir / "missing" / "x.tif").string();
  v.save_current_view_as_tif();
  // Exactly one error in total also proves that the two earlier exports raised none.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Error");
  EXPECT_THAT(errors[0].second, HasSubstr("Failed to save TIF:\n"));
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"crop.tif", "view.tif"}));
}

// Uses make_viewer directly because open() would load a model.
TEST_F(ExportTest, NothingRenderedWarnsWithoutADialog) {
  auto& v = make_viewer();
  std::vector<std::string> w;
  v.show_warning = [&](const std::string& t, const std::string& m) { w.push_back(t + ": " + m); };
  bool asked_path = false;
  // Takes whatever arguments the dialog is given. It only has to show that the checks come before
  // the user is asked for a path.
  v.ask_save_path = [&](auto&&...) {
    asked_path = true;
    return std::string();
  };
  v.save_current_view_as_tif();
  v.save_current_frame_raw();
  v.export_gif_animation();
  // Three calls but two warnings: one of the exports returns silently in this state. The exact
  // comparison pins that down too.
  EXPECT_EQ(w, (std::vector<std::string>{"Warning: No image rendered yet.", "Warning: No model loaded."}));
  EXPECT_FALSE(asked_path);
}

// Exports a crop of the second observation under a small memory limit, then checks both the reads
// made from the container and the file that results.
TEST_F(ExportTest, RawFrameWrittenInStripsWithTheCropGeotransform) {
  auto c = georeferenced(3, 20, 30, 4);
  auto& v = open(c);
  crop(v, 4, 3, 24, 17);
  ASSERT_TRUE(v.cropped_region());
  const auto [l, top, r, b] = *v.cropped_region();
  // One cropped row takes (r - l) columns * 4 bands * 4 bytes per float. For 20 columns that is
  // 320 bytes, so the limit would be 960 and a strip cannot exceed three rows.
  v.raw_window_bytes = (r - l) * 4 * 4 * 3;  // three rows at a time
  // Leaves the first observation, so an export that ignored the current time would be caught by
  // the file name, the window records and the values.
  v.step_time(1);
  tk::process_ready_events();
  answer = (dir / "frame.tif").string();
  // Drops the reads made while rendering, so that only the export's own windows are counted below.
  opener.record->windows.clear();
  testing::internal::CaptureStdout();
  v.save_current_frame_raw();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Generating Raw Data...\nSaved Raw Frame to " + answer + "\n");
  EXPECT_EQ(asked.back(), ".tif Raw_20240302_Crop.tif");
  EXPECT_EQ(infos.back(), std::make_pair(std::string("Success"), "Saved:\n" + answer));
  const auto& windows = opener.record->windows;
  // The number of rows divided by three, rounded up. With 14 rows, (14 + 2) / 3 gives 5: four full
  // strips and one of two rows.
  ASSERT_EQ(windows.size(), std::size_t((b - top + 2) / 3));
  // By these checks a record holds the observation at 0, the first column at 2, the row count at 3
  // and the column count at 4. Every strip must read just the cropped columns of observation 1.
  for (const auto& w : windows) {
    EXPECT_EQ(w[0], 1);
    EXPECT_LE(w[3], 3);
    EXPECT_EQ(w[2], l);
    EXPECT_EQ(w[4], r - l);
  }
  const Tiff t = read_tiff(answer);
  EXPECT_EQ(t.w, r - l);
  EXPECT_EQ(t.h, b - top);
  EXPECT_EQ(t.bands, 4);
  EXPECT_EQ(t.type, GDT_Float32);
  EXPECT_TRUE(t.nodata_nan);
  EXPECT_EQ(t.compression, "LZW");
  EXPECT_EQ(t.descriptions, (std::vector<std::string>{"Band_1", "Band_2", "Band_3", "Band_4"}));
  EXPECT_DOUBLE_EQ(t.gt[0], 500000 + 10.0 * l);
  EXPECT_DOUBLE_EQ(t.gt[3], 4000000 - 10.0 * top);
  // The cube is laid out as time, row, column, band, so the expected value sits at ((1 * 20 + row)
  // * 30 + column) * 4 + band, with the crop's offsets added to row and column. ASSERT stops at
  // the first mismatch instead of printing one message per value.
  for (int y = 0; y < t.h; ++y)
    for (int x = 0; x < t.w; ++x)
      for (int k = 0; k < 4; ++k)
        ASSERT_FLOAT_EQ(float(t.values[k][std::size_t(y) * t.w + x]),
                        c->cube.data()[((1 * 20 + std::size_t(top + y)) * 30 + std::size_t(l + x)) * 4 + k]);
  // The generator gives the same frame in one piece.
  const auto [frame, gt] = v.generate_raw_data_for_t(1);
  EXPECT_EQ(frame.shape(), (Shape{std::size_t(b - top), std::size_t(r - l), 4}));
  // This transform is in the container's order, so the origin is at 2 and 5, not at 0 and 3 as in
  // the file read above.
  EXPECT_DOUBLE_EQ(gt[2], 500000 + 10.0 * l);
  EXPECT_DOUBLE_EQ(gt[5], 4000000 - 10.0 * top);
}

// The container is built without the georeferenced() helper and so gets no transform. The export
// must fail with an error box and leave the folder empty.
TEST_F(ExportTest, RawExportWithoutGeotransformFailsAndLeavesNoFile) {
  auto c = std::make_shared<ArrayContainer>(smooth_container(2, 8, 8, 3));
  auto& v = open(c);
  answer = (dir / "frame.tif").string();
  testing::internal::CaptureStdout();
  v.save_current_frame_raw();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Export Error");
  EXPECT_THAT(errors[0].second, HasSubstr("no geotransform"));
  EXPECT_TRUE(dir.listing().empty());
  answer.clear();  // cancelled: nothing at all
  v.save_current_frame_raw();
  // Still the one error from before: a cancelled dialog ends the export before the lack of a
  // geotransform is noticed.
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(ExportTest, RawSeriesOneFilePerObservationWithTheWindowLocked) {
  auto c = georeferenced(4, 10, 12, 3);
  // Two observations share March 1, so their file names need the time, while the other two are
  // named by the day alone.
  c->timestamps = {"2024-03-01T10:00:00", "2024-03-01T16:00:00", "2024-03-02T10:00:00", "2024-03-05T10:00:00"};
  auto& v = open(c);
  Tcl_Interp* I = v.interp();
  std::vector<std::string> states;
  // The hook runs inside each decode, in the middle of the export, and so sees the window as a
  // user would at that moment. It samples the toolbar and the first entry of two menus.
  opener.record->on_decode = [&] {
    states.push_back(std::string(v.busy() ? "busy " : "idle ") + tk::call(I, {".toolbar.open", "cget", "-state"}) +
                     " " + tk::call(I, {".menubar.file", "entrycget", "0", "-state"}) + " " +
                     tk::call(I, {".menubar.option.mode", "entrycget", "0", "-state"}));
  };
  answer = dir.path().string();
  testing::internal::CaptureStdout();
  v.save_time_series_raw();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Starting Batch Export of 4 frames...\n"));
  EXPECT_THAT(out, HasSubstr("Batch Export Done.\n"));
  EXPECT_EQ(asked.back(), "Select Output Directory for Time Series");
  // One decode per observation. The count also keeps the loop below from passing on an empty list.
  ASSERT_EQ(states.size(), 4u);
  for (const auto& s : states) EXPECT_EQ(s, "busy disabled disabled disabled");
  EXPECT_FALSE(v.busy());
  EXPECT_EQ(tk::call(I, {".toolbar.open", "cget", "-state"}), "normal");
  EXPECT_EQ(tk::call(I, {".menubar.file", "entrycget", "0", "-state"}), "normal");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].second, "Exported 4 files to:\n" + answer);
  // The same naming function applied to the loaded dates gives the names in time order, so
  // names[t] belongs to observation t.
  const auto names = series_file_names(v.obs_datetimes(), "Full");
  EXPECT_EQ(dir.listing(),
            (std::vector<std::string>{"VESK_Raw_20240301T100000_Full.tif", "VESK_Raw_20240301T160000_Full.tif",
                                      "VESK_Raw_20240302_Full.tif", "VESK_Raw_20240305_Full.tif"}));
  for (std::size_t t = 0; t < 4; ++t) {
    const Tiff f = read_tiff(dir / names[t]);
    EXPECT_EQ(f.w, 12);
    EXPECT_EQ(f.h, 10);
    // Files of a series carry no band description, unlike the single frame export with its
    // "Band_1" and so on.
    EXPECT_EQ(f.descriptions[0], "");
    // Row 5, column 7, band 2 of observation t. For t = 1 the index is ((10 + 5) * 12 + 7) * 3 + 2
    // = 563.
    EXPECT_FLOAT_EQ(float(f.values[2][5 * 12 + 7]), c->cube.data()[((t * 10 + 5) * 12 + 7) * 3 + 2]);
  }

  // A failure at the third observation: two files, no partial third, the
  // count in the message, the window unlocked.
  test::TempDir second;
  answer = second.path().string();
  opener.record->on_decode = nullptr;
  // Counted from zero, so observations 0 and 1 are written first and the third fails.
  opener.record->fail_window_at = 2;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  v.save_time_series_raw();
  EXPECT_THAT(testing::internal::GetCapturedStdout(), Not(HasSubstr("Batch Export Done.")));
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Export Error");
  EXPECT_THAT(errors[0].second, HasSubstr("decode failed at frame 2"));
  EXPECT_THAT(errors[0].second, HasSubstr("2 files were written"));
  // Files finished before the failure are kept, which is why the message has to state their
  // number.
  EXPECT_EQ(second.listing(), (std::vector<std::string>{names[0], names[1]}));
  EXPECT_FALSE(v.busy());
  EXPECT_EQ(tk::call(I, {".toolbar.open", "cget", "-state"}), "normal");
}

// Tries to disturb a running export from inside its decodes, through widgets, handlers and
// variables, then compares the view and the controls with what was recorded beforehand.
TEST_F(ExportTest, EveryCommandThatCouldMoveTheViewIsOffDuringASeriesExport) {
  auto c = georeferenced(4, 10, 12, 3);
  auto& v = open(c);
  Tcl_Interp* I = v.interp();
  std::vector<std::string> asked_integers;
  // Would answer 3 if a dialog asked for a number. The recorded titles must stay empty, which
  // shows that the handlers refuse before asking.
  v.ask_integer = [&](const std::string& title, const std::string&, std::int64_t, std::int64_t, std::int64_t) {
    asked_integers.push_back(title);
    return std::optional<std::int64_t>(3);
  };
  opener.record->cache_info = Json::object();
  v.toggle_ts_mode();  // a pick mode left on from before the export
  const auto dt = v.current_dt();
  const double slider = v.slider_value();
  // A copy, because the viewer's cached picture may be replaced while the export runs.
  const Image picture = *v.cached_pil_img();
  const std::string windows = tk::call(I, {"winfo", "children", "."});
  // Widgets (path) and menu entries (menu, label) that must be off.
  const std::vector<std::vector<std::string>> controls = {
      {".control.slider.scale"},
      {".control.slider.step.prev"},
      {".control.slider.step.next"},
      {".toolbar.ts"},
      {".toolbar.crop"},
      {".menubar.tools", "WGPU Adapter..."},
      {".menubar.tools", "CUDA Device..."},
      {".menubar.tools", "Chunk Cache..."},
      {".menubar.tools", "Model Info..."},
      {".menubar.option.ts", "TimeSeries Settings..."},
      {".menubar.option.ts", "Show Current Time Line"},
      {".menubar.option.display", "Show Colorbar"},
      {".menubar.option.display", "Apply Mask"}};
  // A single element is a widget path. With two, the label is first turned into the entry's index,
  // so the list does not depend on the order of the menu.
  auto state = [&](const std::vector<std::string>& w) {
    return w.size() == 1 ? tk::call(I, {w[0], "cget", "-state"})
                         : tk::call(I, {w[0], "entrycget", tk::call(I, {w[0], "index", w[1]}), "-state"});
  };
  std::vector<std::string> before;
  for (const auto& w : controls) before.push_back(state(w));
  EXPECT_EQ(before[4], "disabled");  // the pick mode keeps the crop button off

  // The handlers are called during the first busy decode only, while the control states are
  // checked at all of them.
  bool tried = false;
  int busy_decodes = 0;
  opener.record->on_decode = [&] {
    if (!v.busy()) return;  // the view rendered again once the export is over
    ++busy_decodes;
    for (const auto& w : controls) EXPECT_EQ(state(w), "disabled") << w.back();
    if (tried) return;
    tried = true;
    // Every handler refuses, whatever reaches it.
    v.on_slider_change(slider + 3 * 86400.0);
    v.step_time(1);
    v.jump_to_click_slider(1000);
    // Five canvas points inside the picture's corner. Pick mode is on, so an accepted click would
    // report a pixel and leave a trend, both of which are ruled out below.
    v.on_canvas_press(v.img_offset_x() + 5, v.img_offset_y() + 5);
    v.on_click_canvas(v.img_offset_x() + 5, v.img_offset_y() + 5);
    v.toggle_ts_mode();
    v.show_chunk_cache_dialog();
    v.show_model_info_dialog();
    v.show_timeseries_settings_dialog();
    v.show_wgpu_adapter_dialog();
    v.show_cuda_device_dialog();
    v.apply_display_settings(2, 1, 0);
    // A choice changed behind the disabled widgets is put back by its
    // handler, and anything else by the restore at the end.
    v.set_stretch_mode("None");
    EXPECT_EQ(v.stretch_mode(), "Linear 2%");
    // Changes the variable behind the checkbutton directly, so the handler meets a value that
    // differs from the viewer's setting. It must restore the setting, not adopt the new value.
    tk::set_var(I, tk::call(I, {".toolbar.mask", "cget", "-variable"}), "0");
    v.on_apply_mask_changed();
    EXPECT_TRUE(v.apply_mask());
    // Nothing is checked here: this change may stand until the export ends, when the colorbar has
    // to be on again.
    v.set_show_colorbar(false);
  };
  answer = dir.path().string();
  testing::internal::CaptureStdout();
  v.save_time_series_raw();
  const std::string out = testing::internal::GetCapturedStdout();
  // The hook refers to this test's local variables and would also run for the time step at the
  // end, so it is removed once the export returns.
  opener.record->on_decode = nullptr;
  // Without this, a hook that never ran would make the refusal checks pass for nothing.
  ASSERT_TRUE(tried);
  EXPECT_EQ(busy_decodes, 4);  // the export's windows only: nothing rendered under it
  EXPECT_THAT(out, HasSubstr("Batch Export Done."));
  EXPECT_THAT(out, HasSubstr("a time step waits until the running export has finished"));
  EXPECT_THAT(out, HasSubstr("the chunk cache setting waits"));
  EXPECT_THAT(out, Not(HasSubstr("Clicked Pixel")));
  EXPECT_EQ(dir.listing().size(), 4u);
  EXPECT_TRUE(asked_integers.empty());
  EXPECT_TRUE(opener.record->cache_maxima.empty());
  EXPECT_FALSE(v.last_trend());
  EXPECT_TRUE(v.ts_mode());
  EXPECT_EQ(tk::call(I, {"winfo", "children", "."}), windows);  // no dialog opened
  // The view is as it was, the controls as they were.
  EXPECT_FALSE(v.busy());
  EXPECT_EQ(v.current_dt(), dt);
  EXPECT_DOUBLE_EQ(v.slider_value(), slider);
  EXPECT_EQ(v.stretch_mode(), "Linear 2%");
  EXPECT_TRUE(v.show_colorbar());
  // Had apply_display_settings(2, 1, 0) been accepted, the order would be reversed.
  EXPECT_EQ(v.bands_idx(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(differing_pixels(*v.cached_pil_img(), picture), 0u);
  // Each control returns to its own earlier state, not simply to normal. The crop button, for one,
  // was disabled by pick mode and must still be.
  for (std::size_t i = 0; i < controls.size(); ++i) EXPECT_EQ(state(controls[i]), before[i]) << controls[i].back();
  // And they work again.
  v.step_time(1);
  tk::process_ready_events();
  EXPECT_EQ(v.current_dt(), DateTime(2024, 3, 2, 10, 30));
}

// Drives the export dialog from wrong entries to a finished file, then reads the animation back
// and compares its timing, sizes and pictures with ones computed here.
TEST_F(ExportTest, GifAnimationOfTheViewOverTime) {
  auto c = georeferenced(5, 24, 32, 4);
  auto& v = open(c);
  Tcl_Interp* I = v.interp();
  const auto original_dt = v.current_dt();
  const Image first = *v.cached_pil_img();
  v.export_gif_animation();
  const std::string f = ".gifexport.content";
  EXPECT_EQ(tk::call(I, {"wm", "title", ".gifexport"}), "Export GIF Animation");
  EXPECT_EQ(tk::call(I, {f + ".info", "cget", "-text"}), "Current Mode: RGB\nRGB Bands: [0, 1, 2]");
  EXPECT_EQ(tk::call(I, {f + ".start", "cget", "-values"}), "2024-03-01 2024-03-02 2024-03-03 2024-03-04 2024-03-05");
  EXPECT_EQ(tk::call(I, {f + ".start", "get"}), "2024-03-01");
  EXPECT_EQ(tk::call(I, {f + ".end", "get"}), "2024-03-05");
  EXPECT_EQ(tk::call(I, {f + ".interval", "get"}), "500");
  EXPECT_EQ(tk::call(I, {f + ".scale", "get"}), "0.5");
  shot("gif-export-dialog");

  // Wrong entries keep the dialog open; the interval is checked first.
  tk::call(I, {f + ".interval", "delete", "0", "end"});
  tk::call(I, {f + ".interval", "insert", "0", "1.5"});
  tk::call(I, {f + ".scale", "delete", "0", "end"});
  tk::call(I, {f + ".scale", "insert", "0", "5"});
  tk::call(I, {f + ".btn.export", "invoke"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].second, "Invalid interval value. Must be a positive integer.");
  tk::call(I, {f + ".interval", "delete", "0", "end"});
  tk::call(I, {f + ".interval", "insert", "0", "200"});
  tk::call(I, {f + ".btn.export", "invoke"});
  EXPECT_EQ(errors.at(1).second, "Invalid scale value. Must be between 0.1 and 1.0.");
  EXPECT_EQ(tk::call(I, {"winfo", "exists", ".gifexport"}), "1");
  tk::call(I, {f + ".scale", "delete", "0", "end"});
  tk::call(I, {f + ".scale", "insert", "0", "0.5"});
  // March 2 to March 4, both ends included, gives three frames: observations 1, 2 and 3.
  tk::call(I, {f + ".start", "set", "2024-03-02"});
  tk::call(I, {f + ".end", "set", "2024-03-04"});
  std::vector<std::string> states;
  std::vector<std::uintmax_t> written;  // the animation's temporary file as each frame is decoded
  opener.record->on_decode = [&] {
    states.push_back(std::string(v.busy() ? "busy " : "idle ") + tk::call(I, {".toolbar.crop", "cget", "-state"}) +
                     " " + tk::call(I, {".toolbar.disp", "cget", "-state"}));
    // Looks for the ".part" file while a frame is being decoded and notes its size at that moment.
    for (const auto& name : dir.listing())
      if (name.size() > 5 && name.substr(name.size() - 5) == ".part") written.push_back(fs::file_size(dir / name));
  };
  answer = (dir / "anim.gif").string();
  testing::internal::CaptureStdout();
  tk::call(I, {f + ".btn.export", "invoke"});
  const std::string out = testing::internal::GetCapturedStdout();
  // The text is matched as one piece, so "Saving GIF" must follow directly on "Progress: 1/3": the
  // second and third frames print no progress line.
  EXPECT_THAT(
      out,
      HasSubstr("Generating GIF for 3 frames...\nProgress: 1/3\nSaving GIF with 3 frames...\nGIF saved to " + answer));
  EXPECT_EQ(asked.back(), ".gif VESK_RGB_2024-03-02_2024-03-04.gif");
  EXPECT_EQ(infos.back().second, "GIF saved to:\n" + answer);
  EXPECT_EQ(tk::call(I, {"winfo", "exists", ".gifexport"}), "0");
  // At least three, because restoring the view afterwards may decode as well. Only the first three
  // entries are sure to belong to the animation.
  ASSERT_GE(states.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(states[i], "busy disabled disabled");
  // Frames go to the file as they are made: it grows between decodes.
  ASSERT_GE(written.size(), 3u);
  EXPECT_GT(written[1], written[0]);
  EXPECT_GT(written[2], written[1]);
  EXPECT_EQ(tk::call(I, {".toolbar.crop", "cget", "-state"}), "normal");
  // The view is back where it was.
  EXPECT_EQ(v.current_dt(), original_dt);
  EXPECT_EQ(differing_pixels(*v.cached_pil_img(), first), 0u);

  std::vector<int> delays;
  // Starts at a value the reader has to replace, since 0 is the expected result and means that the
  // animation repeats without end.
  int loops = -1;
  const auto frames = read_image_frames(answer, &delays, &loops);
  ASSERT_EQ(frames.size(), 3u);
  // The 200 ms typed into the dialog are 20 hundredths of a second.
  EXPECT_EQ(delays, (std::vector<int>{20, 20, 20}));
  EXPECT_EQ(loops, 0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frames[i].width, first.width / 2);
    EXPECT_EQ(frames[i].height, first.height / 2);
    // Each frame is its observation's picture, scaled (palette colours aside).
    const auto rows = sample_indices(0, 24, 24), cols = sample_indices(0, 32, 32);
    // Frame i shows observation i + 1, as the range starts on the second day. The expected picture
    // is coloured at full size and then reduced by half, matching the scale of 0.5.
    const Image want = resize_lanczos(colour_like_viewer(frame_at(*c, std::int64_t(i + 1), rows, cols, false), nullptr),
                                      first.width / 2, first.height / 2);
    double diff = 0;
    for (std::size_t k = 0; k < want.pixels.size(); ++k)
      diff += std::abs(int(want.pixels[k]) - int(frames[i].pixels[k]));
    // A GIF frame has at most 256 colours, so exact equality cannot be asked for. The mean
    // difference per channel value must stay below 4 out of 255.
    EXPECT_LT(diff / double(want.pixels.size()), 4.0) << "frame " << i;
  }
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"anim.gif"});

  // Start after end: refused with the dialog already closed.
  v.export_gif_animation();
  tk::call(I, {f + ".start", "set", "2024-03-04"});
  tk::call(I, {f + ".end", "set", "2024-03-02"});
  tk::call(I, {f + ".btn.export", "invoke"});
  EXPECT_EQ(errors.back().second, "Start date must be before end date.");
  EXPECT_EQ(tk::call(I, {"winfo", "exists", ".gifexport"}), "0");
}

// The animation moves the view through time as it runs, so a failure halfway must undo that,
// unlock the window and remove the temporary file.
TEST_F(ExportTest, GifFailingMidAnimationLeavesNoFileAndGivesTheViewBack) {
  auto c = georeferenced(5, 24, 32, 4);
  auto& v = open(c);
  Tcl_Interp* I = v.interp();
  v.set_display_mode("NDVI");
  const auto dt = v.current_dt();
  const double slider = v.slider_value();
  const Image picture = *v.cached_pil_img();
  const std::vector<std::string> controls = {".toolbar.open", ".toolbar.crop", ".toolbar.disp",
                                             ".control.slider.scale", ".control.slider.step.next"};
  std::vector<std::string> before;
  for (const auto& w : controls) before.push_back(tk::call(I, {w, "cget", "-state"}));
  // Observation 3 is March 4. The range chosen below starts on March 3, so one frame succeeds
  // before the failure.
  c->fail_render_at = 3;  // the second frame of the animation cannot be decoded
  int busy_decodes = 0;
  // Adds one only while the viewer is busy, so the redraw after the failure is not counted.
  opener.record->on_decode = [&] { busy_decodes += v.busy(); };
  v.export_gif_animation();
  const std::string f = ".gifexport.content";
  tk::call(I, {f + ".start", "set", "2024-03-03"});
  tk::call(I, {f + ".end", "set", "2024-03-05"});
  answer = (dir / "anim.gif").string();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  tk::call(I, {f + ".btn.export", "invoke"});
  const std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  opener.record->on_decode = nullptr;
  EXPECT_EQ(busy_decodes, 2);  // frame 2, then the failing frame 3
  EXPECT_THAT(out, Not(HasSubstr("GIF saved")));
  EXPECT_TRUE(infos.empty());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Export Error");
  EXPECT_THAT(errors[0].second, HasSubstr("decode failed at frame 3"));
  EXPECT_TRUE(dir.listing().empty());  // neither the animation nor its temporary file
  // The view and the commands are back.
  EXPECT_FALSE(v.busy());
  EXPECT_EQ(v.current_dt(), dt);
  EXPECT_DOUBLE_EQ(v.slider_value(), slider);
  EXPECT_EQ(v.display_mode(), "NDVI");
  EXPECT_EQ(differing_pixels(*v.cached_pil_img(), picture), 0u);
  for (std::size_t i = 0; i < controls.size(); ++i)
    EXPECT_EQ(tk::call(I, {controls[i], "cget", "-state"}), before[i]) << controls[i];
  EXPECT_EQ(tk::call(I, {".menubar.file", "entrycget", "0", "-state"}), "normal");
  EXPECT_EQ(tk::call(I, {".menubar.tools", "entrycget", "0", "-state"}), "normal");
  // A second export of frames that decode succeeds.
  c->fail_render_at.reset();
  // The dialog is built anew and its dates are left alone. It then covers the full range, which is
  // why five frames are expected at the end.
  v.export_gif_animation();
  answer = (dir / "again.gif").string();
  testing::internal::CaptureStdout();
  tk::call(I, {f + ".btn.export", "invoke"});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"again.gif"});
  EXPECT_EQ(read_image_frames(answer, nullptr, nullptr).size(), 5u);
}

}  // namespace
}  // namespace vesk::viewer_test

namespace vesk::viewer_test {
namespace {

TEST_F(ExportTest, GifOfASmallCropAtASmallScaleHasFramesOfOnePixelAtLeast) {
  auto c = georeferenced(4, 24, 32, 4);
  auto& v = open(c);
  Tcl_Interp* I = v.interp();
  crop(v, 4, 3, 12, 10);
  ASSERT_TRUE(v.cropped_region());
  const Image picture = *v.cached_pil_img();
  // The case at hand: a tenth of the picture rounds down to nothing.
  ASSERT_EQ(static_cast<int>(std::floor(picture.width * 0.1)), 0) << picture.width;
  v.export_gif_animation();
  const std::string f = ".gifexport.content";
  tk::call(I, {f + ".scale", "delete", "0", "end"});
  tk::call(I, {f + ".scale", "insert", "0", "0.1"});
  tk::call(I, {f + ".start", "set", "2024-03-01"});
  tk::call(I, {f + ".end", "set", "2024-03-03"});
  answer = (dir / "small.gif").string();
  testing::internal::CaptureStdout();
  tk::call(I, {f + ".btn.export", "invoke"});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0].second);
  EXPECT_THAT(out, HasSubstr("GIF saved to " + answer));
  const auto frames = read_image_frames(answer, nullptr, nullptr);
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& fr : frames) {
    EXPECT_EQ(fr.width, gif_side(picture.width, 0.1));
    EXPECT_EQ(fr.height, gif_side(picture.height, 0.1));
    EXPECT_GE(fr.width, 1);
    EXPECT_GE(fr.height, 1);
  }
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"small.gif"});
  // The side is scaled and rounded down, but never below one. So 25 at 0.1 is 2.5 and gives 2,
  // while 7 at 0.1 is 0.7 and gives 1.
  for (const auto& [side, scale, want] :
       std::vector<std::tuple<int, double, int>>{{8, 0.1, 1}, {7, 0.1, 1}, {10, 0.1, 1}, {25, 0.1, 2}, {9, 1.0, 9}}) {
    EXPECT_EQ(gif_side(side, scale), want) << side << " x " << scale;
  }
}

// Tests the writer without a viewer. Zero width and zero height are tried separately, since a
// check on one side alone would let the other through.
TEST(GifWriter, AnEmptyFrameIsAnErrorAndLeavesNoFile) {
  test::TempDir dir;
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {0, 5}, {5, 0}}) {
    {
      // The inner block destroys the unfinished writer before the folder is listed. Its cleanup is
      // part of what is tested.
      GifAnimationWriter writer(dir / "a.gif", 10);
      EXPECT_THROW(writer.add(Image(w, h, 3)), ValueError) << w << " x " << h;
      EXPECT_EQ(writer.frames(), 0);
    }
    {
      // After a first frame, an empty one is refused too.
      GifAnimationWriter writer(dir / "b.gif", 10);
      writer.add(Image(3, 2, 3, 200));
      EXPECT_THROW(writer.add(Image(w, h, 3)), ValueError) << w << " x " << h;
      // The refused frame is not counted and the earlier one still is, yet leaving the block
      // without finishing must remove the file all the same.
      EXPECT_EQ(writer.frames(), 1);
    }
    EXPECT_TRUE(dir.listing().empty()) << w << " x " << h;
  }
  EXPECT_THROW(resize_lanczos(Image(0, 0, 3), 4, 4), ValueError);
}

// GDAL's general text import also accepts file names. The container's reference system is plain
// text from the data, so a path in it must be reported as an error even though the file exists and
// holds valid WKT.
TEST_F(ExportTest, AReferenceSystemNamingAFileIsNotOpened) {
  // A file of WKT that GDAL would read if the text were allowed to name files.
  OGRSpatialReference wgs84;
  wgs84.importFromEPSG(4326);
  char* wkt = nullptr;
  wgs84.exportToWkt(&wkt);
  const fs::path prj = dir / "crs.prj";
  { std::ofstream(prj) << wkt; }
  // exportToWkt allocates the text with GDAL's own allocator, so it has to be released with
  // CPLFree.
  CPLFree(wkt);
  auto c = georeferenced(2, 8, 8, 3);
  c->crs = prj.string();
  auto& v = open(c);
  answer = (dir / "frame.tif").string();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  v.save_current_frame_raw();
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Export Error");
  EXPECT_THAT(errors[0].second, HasSubstr(prj.string()));
  // Only the WKT file made above remains: the failed export left no frame.tif.
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"crs.prj"});

  // A mask file is placed on the container's grid through the same reading.
  test::write_geotiff(dir / "mask.tif", {.width = 8, .height = 8, .epsg = 32633}, std::vector<double>(64, 1.0));
  const std::array<double, 6> grid{30, 0, 500000, 0, -30, 4200000};
  // The control case: with an ordinary code the same mask and grid give 8 * 8 = 64 values, so the
  // refusal below can only come from the reference system text.
  EXPECT_EQ(read_external_mask(dir / "mask.tif", 8, 8, grid, std::string("EPSG:32633")).size(), 64u);
  // Written as try and catch so that the message can be checked as well. An exception of another
  // type escapes and fails the test.
  try {
    read_external_mask(dir / "mask.tif", 8, 8, grid, prj.string());
    ADD_FAILURE() << "a reference system naming a file was read";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot be placed"));
  }
}

}  // namespace
}  // namespace vesk::viewer_test
