// The viewer driven in-process through its commands, on a private X display:
// what it prints, what its widgets say and what the photo on the canvas holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <ogr_spatialref.h>

#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/viewer/glyphs.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "viewer/viewer_fixture.hpp"

namespace vesk::viewer_test {
namespace {

using namespace vesk::viewer;
using ::testing::HasSubstr;

// Builds a new container on each call, with 4 frames of 40 rows, 60 columns and 4 bands, so a test
// may change its copy freely. The names let NDVI find red at index 2 and nir at 3. No geotransform
// is set here; tests that need one add it.
std::shared_ptr<ArrayContainer> four_bands() {
  auto c = std::make_shared<ArrayContainer>(smooth_container(4, 40, 60, 4));
  c->band_names = {"blue", "green", "red", "nir"};
  return c;
}

// Loads a container registered with the fake opener and returns what was printed meanwhile. The
// tests register the bare name, and the viewer sees it under /data. It captures stdout itself, so
// it must not be called while another capture is running.
std::string opened(VESKInteractiveViewer& v, const std::string& name) {
  testing::internal::CaptureStdout();
  v.load_model(std::filesystem::path("/data") / name);
  return testing::internal::GetCapturedStdout();
}

TEST_F(ViewerTest, WindowLayoutMenusAndToolbar) {
  auto& v = make_viewer();
  EXPECT_EQ(v.window_title(), "Veskora Neural Earth Viewer");
  EXPECT_EQ(v.mode_var(), "native_wgpu");
  EXPECT_EQ(v.device(), "wgpu");  // the placeholder reader's device until a container is open
  EXPECT_FALSE(v.reader().has_model());
  std::vector<std::string> want = {toolbar_text(Glyph::open_folder, "Open"),
                                   toolbar_text(Glyph::scissors, "Select Region"),
                                   toolbar_text(Glyph::reload, "Reset View"),
                                   toolbar_text(Glyph::chart, "Time Series"),
                                   "Display:",
                                   "Mask",
                                   "Stretch:"};
  EXPECT_EQ(v.toolbar_labels(), want);
  // A first byte of 0xF0 or more begins a four-byte UTF-8 sequence, the range where pictographs
  // such as U+1F4C2 lie. Plain labels like "Mask" start with an ASCII byte and skip the check.
  for (const auto& label : v.toolbar_labels()) {
    // A pictograph is shown only when a font draws it; the words are always there.
    if (label.size() > 2 && static_cast<unsigned char>(label[0]) >= 0xF0) {
      EXPECT_TRUE(font_can_draw(0x1F4C2) || font_can_draw(0x1F4C8)) << label;
    }
  }
  Tcl_Interp* I = v.interp();
  // Tk counts menu entries from 0, so a last index of 5 means six entries, matching the six labels
  // compared in the loop.
  EXPECT_EQ(tk::call(I, {".menubar.option.display.stretch", "index", "end"}), "5");
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tk::call(I, {".menubar.option.display.stretch", "entrycget", std::to_string(i), "-label"}),
              default_stretch_modes()[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tk::call(I, {".menubar.option.mode", "entrycget", std::to_string(i), "-state"}), "normal");
  }
  EXPECT_EQ(tk::call(I, {"wm", "minsize", "."}), "960 640");
  // Sized for the 1280 x 800 test screen; Tk's scaling follows the display's density.
  EXPECT_EQ(tk::call(I, {"wm", "geometry", "."}).substr(0, 8), "1126x656");
  // Tk's scaling is in pixels per point, and an inch has 72 points. A display of 96 pixels per
  // inch, for example, must give about 1.3333.
  const double ppi = tk::to_double(I, tk::call(I, {"winfo", "fpixels", ".", "1i"}));
  EXPECT_NEAR(tk::to_double(I, tk::call(I, {"tk", "scaling"})), ppi / 72.0, 1e-6);
  EXPECT_EQ(v.time_label_text(), "Date: YYYY-MM-DD");
  // Before a container: display, stretch, steps and resizes change nothing on screen.
  v.set_display_mode("NDVI");
  // The chosen mode is remembered even though nothing can be drawn yet; the render count below
  // stays at 0.
  EXPECT_EQ(v.display_mode(), "NDVI");
  v.step_time(1);
  v.on_window_resize();
  v.set_stretch_mode("Linear");
  EXPECT_EQ(v.render_count(), 0);
  EXPECT_EQ(v.time_label_text(), "Date: YYYY-MM-DD");
  shot("empty-window");
}

TEST_F(ViewerTest, OpensOnTheCpuWithoutWgpuAndShowsTheFirstFrame) {
  auto c = four_bands();
  opener.containers["one.vesk"] = c;
  auto& v = make_viewer();
  const std::string out = opened(v, "one.vesk");
  EXPECT_THAT(out, HasSubstr("[viewer] opened native container: 1 chunks, 40x60 px\n"));
  EXPECT_THAT(out, HasSubstr("[viewer] chunk reader LRU cache: max 9 host-cached models\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("shared WGPU decoder pool")));
  // The unloading message belongs to replacing an open container, so a first open must not print
  // it.
  EXPECT_THAT(out, ::testing::Not(HasSubstr("Unloading previous model")));
  ASSERT_EQ(opener.requests.size(), 1u);
  // The mode has already changed from native_wgpu when the opener is asked, so the request carries
  // the CPU mode and no decoder pool.
  EXPECT_EQ(opener.requests[0].mode, "native_cpu");  // no WGPU device on this machine
  EXPECT_EQ(opener.requests[0].decoder_pool, nullptr);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(v.is_loaded());
  EXPECT_EQ(v.window_title(), "Veskora Viewer - one.vesk");
  EXPECT_EQ(v.loaded_path(), std::filesystem::path("/data/one.vesk"));
  EXPECT_EQ(v.mode_var(), "native_cpu");
  EXPECT_EQ(v.device(), "cpu");
  EXPECT_EQ(v.bands_idx(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(v.stretch_mode(), "Linear 2%");
  EXPECT_EQ(v.time_label_text(), "Date: 2024-03-01");
  EXPECT_EQ(v.time_label_colour(), "blue");
  // The slider runs in epoch seconds from the first observation to the last: four daily frames at
  // 10:30, from 1 to 4 March.
  const auto [lo, hi] = v.slider_range();
  EXPECT_DOUBLE_EQ(lo, to_epoch_seconds(DateTime(2024, 3, 1, 10, 30)));
  EXPECT_DOUBLE_EQ(hi, to_epoch_seconds(DateTime(2024, 3, 4, 10, 30)));
  EXPECT_THAT(out, HasSubstr("Stretch [Linear 2%]: ["));
  // Width comes before height here, the reverse of the container's rows-first shape of 40 x 60.
  EXPECT_EQ(v.render_dims(), (std::array<std::int64_t, 2>{60, 40}));
  EXPECT_EQ(v.render_extent(), (std::array<std::int64_t, 4>{0, 0, 60, 40}));
  // The first frame, decoded before the open was committed, is not decoded again.
  EXPECT_EQ(opener.record->decodes, 1);
  EXPECT_EQ(v.decode_count(), 1);
  expect_shows(*c, 0);
  shot("rgb-frame");
}

TEST_F(ViewerTest, EveryStretchModeOnThePhoto) {
  auto c = four_bands();
  opener.containers["one.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "one.vesk");
  for (const auto& mode : default_stretch_modes()) {
    testing::internal::CaptureStdout();
    v.set_stretch_mode(mode);
    const std::string out = testing::internal::GetCapturedStdout();
    // "None" is the one mode without bounds, so it prints no line and leaves vmin empty. The
    // others must announce the bounds they computed.
    if (mode == "None") {
      EXPECT_EQ(out, "") << mode;
      EXPECT_FALSE(v.stretch_bounds().vmin);
    } else {
      EXPECT_THAT(out, HasSubstr("Stretch [" + mode + "]: [")) << mode;
    }
    expect_shows(*c, 0);
  }
  // Bounds stay fixed while the slider moves: stepping prints no new stretch.
  v.set_stretch_mode("Linear 5%");
  // The capture starts after the mode change, because that change prints a stretch line of its
  // own.
  testing::internal::CaptureStdout();
  v.step_time(1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), ::testing::Not(HasSubstr("Stretch [")));
}

TEST_F(ViewerTest, NdviWithAndWithoutColorbar) {
  auto c = four_bands();
  opener.containers["one.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "one.vesk");
  v.set_display_mode("NDVI");
  // The indices follow the band names blue, green, red, nir, not a fixed position.
  EXPECT_EQ(v.ndvi_bands().red, 2u);
  EXPECT_EQ(v.ndvi_bands().nir, 3u);
  EXPECT_EQ(v.cached_pil_img()->width, 60 + 4 + 132);  // the frame, a 4-pixel gap and the 64-row bucket's bar
  expect_shows(*c, 0);
  shot("ndvi-colorbar");
  // The bar is part of the cached image, so its width tells whether the bar was drawn: 60 + 4 +
  // 132 = 196 with it and 60 without. The width is read only after on_disp has run.
  v.set_show_colorbar(false);
  v.on_disp();
  EXPECT_EQ(v.cached_pil_img()->width, 60);
  expect_shows(*c, 0);
}

TEST_F(ViewerTest, SteppingThroughTime) {
  auto c = four_bands();
  opener.containers["one.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "one.vesk");
  testing::internal::CaptureStdout();
  v.step_time(1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Jump to Frame 2/4: 2024-03-02 10:30:00\n");
  EXPECT_EQ(v.time_label_text(), "Date: 2024-03-02");
  expect_shows(*c, 1);
  // Moves from frame 2 to frame 4 outside the capture, so the next step is tried at the end of the
  // range and must print nothing.
  v.step_time(1), v.step_time(1);
  testing::internal::CaptureStdout();
  v.step_time(1);  // already on the last observation
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  expect_shows(*c, 3);
  // Between observations: the nearest frame, a black label on a date without one.
  const double day2 = to_epoch_seconds(DateTime(2024, 3, 2, 10, 30));
  // 0.3 of a day past day 2 is 17:42 on the same date. Day 2 is 0.3 away and day 3 is 0.7 away, so
  // frame index 1 is shown and the label stays blue.
  v.on_slider_change(day2 + 0.3 * 86400);
  EXPECT_EQ(v.time_label_text(), "Date: 2024-03-02");
  EXPECT_EQ(v.time_label_colour(), "blue");
  expect_shows(*c, 1);
  // Now day 3 is nearer, 0.4 of a day against 0.6, so frame index 2 is shown.
  v.on_slider_change(day2 + 0.6 * 86400);
  expect_shows(*c, 2);
  const int renders = v.render_count();
  v.on_slider_change(day2 + 0.6 * 86400 + 9.9);  // under 10 s: ignored
  EXPECT_EQ(v.render_count(), renders);
  // The slider's own command renders too (a click half way).
  const double width = tk::to_double(v.interp(), tk::call(v.interp(), {"winfo", "width", ".control.slider.scale"}));
  // Half the width is half the time range: 1.5 days after 1 March 10:30 is 2 March 22:30. The
  // one-second tolerance allows for rounding on the way from pixels to time.
  v.jump_to_click_slider(width / 2);
  EXPECT_NEAR(v.slider_value(), to_epoch_seconds(DateTime(2024, 3, 2, 22, 30)), 1.0);
  EXPECT_EQ(v.time_label_text(), "Date: 2024-03-02");
  testing::internal::CaptureStdout();
  v.step_time(-1);  // from half way, the nearer observation is day 2 (ties go to the first)
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Jump to Frame 1/4: 2024-03-01 10:30:00\n");
}

TEST_F(ViewerTest, ContainerMaskOnAndOff) {
  auto c = four_bands();
  NDArray<bool> mask(Shape{4, 40, 60}, false);
  // Masks every seventh element across frames, rows and columns together. A frame has 2400 pixels,
  // which is not a multiple of 7, so the pattern shifts: pixel 0 is masked in frame 0, but in
  // frame 1 the first masked one is pixel 1 (element 2401).
  for (std::size_t i = 0; i < mask.size(); ++i) mask.data()[i] = (i % 7) == 0;
  c->mask = mask;
  c->mask_static = false;
  opener.containers["masked.vesk"] = c;
  auto& v = make_viewer();
  const std::string out = opened(v, "masked.vesk");
  EXPECT_THAT(out, HasSubstr("Mask available (Type: Dynamic)\nApply Mask is ON — filtering pixels\n"));
  EXPECT_TRUE(v.has_mask());
  // Records what the viewer asked of the reader, so the test checks the request as well as the
  // resulting picture.
  EXPECT_TRUE(opener.record->last_apply_mask);
  expect_shows(*c, 0);
  EXPECT_EQ(v.cached_pil_img()->rgb(0, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));  // pixel 0 is masked
  v.set_apply_mask(false);
  EXPECT_FALSE(opener.record->last_apply_mask);
  expect_shows(*c, 0);
  // With the mask off, pixel 0 must have a colour, which shows that its black above came from the
  // mask and not from the data.
  EXPECT_NE(v.cached_pil_img()->rgb(0, 0), (std::array<std::uint8_t, 3>{0, 0, 0}));
  v.set_apply_mask(true);
  expect_shows(*c, 0);
}

TEST_F(ViewerTest, ExternalMaskPlacedByGeoreference) {
  test::TempDir dir;
  auto c = four_bands();
  // The container's transform lists pixel width first and the x origin third. The GeoTIFF
  // transform further down uses GDAL's order, with the x origin first and the y origin fourth, so
  // the numbers cannot be copied across as they stand.
  c->transform = std::array<double, 6>{30, 0, 500000, 0, -30, 4200000};
  c->crs = "EPSG:32633";
  opener.containers["geo.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "geo.vesk");
  EXPECT_FALSE(v.has_mask());
  // A mask at 60 m covering the container's upper-left 20 x 30 pixels
  // (10 x 15 mask pixels): zero (not valid) in its left half.
  test::GeoTiffSpec spec;
  spec.width = 15, spec.height = 10;
  spec.geotransform = {500000.0, 60.0, 0.0, 4200000.0, 0.0, -60.0};
  spec.type = test::PixelType::UInt8;
  write_geotiff(dir / "mask.tif", spec, [](int, int, int col) { return col < 7 ? 0.0 : 1.0; });
  testing::internal::CaptureStdout();
  v.load_mask(dir / "mask.tif");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "External Mask Loaded: " + (dir / "mask.tif").string() + "\n");
  ASSERT_TRUE(errors.empty()) << errors[0].second;
  ASSERT_TRUE(v.external_mask_bool());
  const NDArray<bool>& m = *v.external_mask_bool();
  // True means valid here, the opposite of the container's own mask, where true marks a masked
  // pixel. The index is row * 60 + column, so (19, 13) is element 1153. One mask pixel covers 2 x
  // 2 container pixels, hence columns 13 and 14 fall in mask columns 6 and 7.
  auto valid = [&](int r, int col) { return m.data()[r * 60 + col]; };
  EXPECT_FALSE(valid(0, 0));
  EXPECT_FALSE(valid(19, 13));  // mask column 6
  EXPECT_TRUE(valid(0, 14));    // mask column 7
  EXPECT_TRUE(valid(19, 29));
  EXPECT_FALSE(valid(20, 29));                   // below the mask: outside it
  EXPECT_FALSE(valid(0, 30));                    // right of the mask
  EXPECT_FALSE(opener.record->last_apply_mask);  // the external mask replaces the container's
  expect_shows(*c, 0);
  shot("external-mask");

  // The mask file shapes the picture, not the trend: pixels inside and
  // outside it chart the container's own series, whatever the switch.
  struct TrendCase {
    int row, col;
    bool mask_on, gaps;
  };
  // The pixels lie in the invalid half of the mask, just below it and in its valid half. The last
  // case repeats the first pixel with the switch off.
  for (const TrendCase& k : std::vector<TrendCase>{{0, 0, true, false},
                                                   {19, 13, true, false},
                                                   {20, 29, true, false},
                                                   {0, 14, true, false},
                                                   {19, 29, true, false},
                                                   {0, 0, false, false}}) {
    SCOPED_TRACE(std::to_string(k.row) + "," + std::to_string(k.col) + (k.mask_on ? " on" : " off"));
    v.set_apply_mask(k.mask_on);
    v.popup_trend_window(k.row, k.col);
    ASSERT_TRUE(v.last_trend());
    ASSERT_EQ(v.last_trend()->lines.size(), 4u);
    for (std::size_t b = 0; b < 4; ++b) {
      for (std::size_t t = 0; t < 4; ++t) {
        const double got = v.last_trend()->lines[b].values[t];
        if (k.gaps) {
          EXPECT_TRUE(std::isnan(got)) << b << " " << t;
        } else {
          // The cube runs by time, row, column and band. For t = 1, row 19, column 13 and band 2
          // the element is ((40 + 19) * 60 + 13) * 4 + 2 = 14214.
          EXPECT_FLOAT_EQ(got, c->cube.data()[((t * 40 + std::size_t(k.row)) * 60 + std::size_t(k.col)) * 4 + b]);
        }
      }
    }
  }
  v.set_apply_mask(true);

  // A file GDAL cannot open: the box names it and the mask loaded before stays.
  v.load_mask(dir / "missing.tif");
  // This is the first error of the test, since the valid mask above loaded without one. The checks
  // that follow read the same two pixels as before, one invalid and one valid.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Mask Error");
  EXPECT_THAT(errors[0].second, HasSubstr("missing.tif"));
  EXPECT_FALSE(valid(0, 0));
  EXPECT_TRUE(valid(0, 14));
}

TEST_F(ViewerTest, ExternalMaskInAnotherReferenceSystemIsReprojected) {
  test::TempDir dir;
  auto c = four_bands();
  c->transform = std::array<double, 6>{30, 0, 500000, 0, -30, 4200000};  // UTM 33N, 60 x 40 pixels
  c->crs = "EPSG:32633";
  // Longitude and latitude of the container's corners.
  OGRSpatialReference utm, geo;
  utm.importFromEPSG(32633);
  geo.importFromEPSG(4326);
  // EPSG:4326 officially puts latitude first. The traditional order makes x the longitude and y
  // the latitude, without which west and north below would be taken from the wrong array.
  utm.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  geo.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> to_geo(OGRCreateCoordinateTransformation(&utm, &geo));
  // The upper-left corner is (500000, 4200000) and the lower-right one (501800, 4198800).
  // Transform works in place, so both arrays hold degrees afterwards.
  double xs[2] = {500000, 500000 + 60 * 30}, ys[2] = {4200000, 4200000 - 40 * 30};
  ASSERT_TRUE(to_geo->Transform(2, xs, ys));
  // The margin of 0.001 degree lets the mask reach past the container on each side, since the
  // edges of a UTM grid do not run exactly along meridians and parallels.
  const double west = xs[0] - 0.001, east = xs[1] + 0.001, north = ys[0] + 0.001, south = ys[1] - 0.001;
  // A fine lon/lat mask over the whole container: valid west of the middle meridian of the grid.
  test::GeoTiffSpec spec;
  spec.width = 400, spec.height = 300;
  spec.epsg = 4326;
  spec.geotransform = {west, (east - west) / 400, 0.0, north, 0.0, -(north - south) / 300};
  spec.type = test::PixelType::UInt8;
  // The middle of the grid, column 30 and row 20, is (500900, 4199400). Its longitude divides the
  // valid half from the invalid one.
  double mid_x[1] = {500000 + 30 * 30}, mid_y[1] = {4200000 - 20 * 30};
  ASSERT_TRUE(to_geo->Transform(1, mid_x, mid_y));
  const double mid_lon = mid_x[0];
  write_geotiff(dir / "lonlat.tif", spec, [&](int, int, int col) {
    // The half pixel gives the longitude of the pixel's centre, matching how a geotransform
    // measures from the pixel's outer corner.
    const double lon = west + (col + 0.5) * (east - west) / 400;
    return lon < mid_lon ? 1.0 : 0.0;
  });
  opener.containers["geo.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "geo.vesk");
  testing::internal::CaptureStdout();
  v.load_mask(dir / "lonlat.tif");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(errors.empty()) << errors[0].second;
  const NDArray<bool>& m = *v.external_mask_bool();
  // Away from the middle meridian (which UTM columns cross at a slant) the halves are clean.
  for (int r : {0, 20, 39}) {
    // Columns 0 to 25 must be valid and 34 to 59 not. The eight columns around the middle are left
    // unchecked.
    for (int col = 0; col < 26; ++col) EXPECT_TRUE(m.data()[r * 60 + col]) << r << "," << col;
    for (int col = 34; col < 60; ++col) EXPECT_FALSE(m.data()[r * 60 + col]) << r << "," << col;
  }
  expect_shows(*c, 0);
}

TEST_F(ViewerTest, ExternalMaskWithoutGeoreferenceMustMatchTheGrid) {
  test::TempDir dir;
  auto c = four_bands();  // no geotransform
  opener.containers["plain.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "plain.vesk");
  test::GeoTiffSpec spec;
  spec.width = 15, spec.height = 10;
  // With no geotransform on the container, position cannot be worked out, and 10 x 15 does not
  // equal 40 x 60. The mask must be refused and nothing kept from it.
  write_geotiff(dir / "small.tif", spec, [](int, int, int) { return 1.0; });
  v.load_mask(dir / "small.tif");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "Mask Error");
  EXPECT_THAT(errors[0].second, HasSubstr("cannot be placed"));
  EXPECT_FALSE(v.external_mask_bool());
  EXPECT_FALSE(v.has_mask());
  // The container's own size: placed pixel for pixel; 255 is the no-data value, 0 counts as valid.
  spec.width = 60, spec.height = 40;
  spec.nodata = 255;
  // Pixel (0, 0) has sum 0 and gets the no-data value, so it is invalid. Pixel (0, 1) has sum 1
  // and holds 0, which counts as valid because the file declares a no-data value.
  write_geotiff(dir / "same.tif", spec, [](int, int r, int col) { return (r + col) % 3 == 0 ? 255.0 : 0.0; });
  v.load_mask(dir / "same.tif");
  // Still the one error from the small file: the second load added none.
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(v.external_mask_bool());
  EXPECT_FALSE(v.external_mask_bool()->data()[0]);
  EXPECT_TRUE(v.external_mask_bool()->data()[1]);
  EXPECT_TRUE(v.has_mask());
  expect_shows(*c, 0);
  v.set_apply_mask(false);  // suspends the mask without dropping it
  EXPECT_TRUE(v.external_mask_bool());
  expect_shows(*c, 0);
}

TEST_F(ViewerTest, ResizeRendersOnceAfterItSettles) {
  auto c = four_bands();
  opener.containers["one.vesk"] = c;
  auto& v = make_viewer();
  opened(v, "one.vesk");
  // Lets work left over from opening finish first, so that the count taken next is a steady
  // starting point.
  settle();
  const int renders = v.render_count();
  // Six resize events must cause no render at once and exactly one after settling, which shows
  // that they are delayed and merged.
  for (int i = 0; i < 6; ++i) v.on_window_resize();
  EXPECT_EQ(v.render_count(), renders);
  settle();
  EXPECT_EQ(v.render_count(), renders + 1);
  const int before_w = v.photo_pixels().width;
  tk::call(v.interp(), {"wm", "geometry", ".", "1000x700"});
  settle();
  EXPECT_GE(v.render_count(), renders + 2);  // the window manager may send the new size in steps
  EXPECT_NE(v.photo_pixels().width, before_w);
  expect_shows(*c, 0);
  shot("after-resize");
}

TEST_F(ViewerTest, RefusedFilesLeaveTheOpenContainerAsItWas) {
  auto c = four_bands();
  opener.containers["one.vesk"] = c;
  // Copies the container instead of sharing it, so clearing the times leaves the one that opens
  // properly untouched.
  auto undated = std::make_shared<ArrayContainer>(*c);
  undated->timestamps.clear();
  opener.containers["undated.vesk"] = undated;
  // Opens and lists its times, but its first frame cannot be decoded.
  auto damaged = std::make_shared<ArrayContainer>(smooth_container(3, 20, 30, 3, 5));
  // This container also has another size and frame count, 20 x 30 and 3 frames. The checks for 40
  // rows and 4 dates would therefore notice if any part of it had been taken over.
  damaged->fail_render_at = 0;
  opener.containers["damaged.vesk"] = damaged;
  auto& v = make_viewer();
  opened(v, "one.vesk");
  const std::string photo = v.photo_name();
  // The order matters, because the messages are checked by position below. Each refusal must leave
  // the path, title, photo and dates of the first container in place.
  for (const char* bad : {"missing.vesk", "undated.vesk", "damaged.vesk"}) {
    const std::string out = opened(v, bad);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("Unloading previous model"))) << bad;
    EXPECT_TRUE(v.is_loaded()) << bad;
    EXPECT_EQ(v.loaded_path(), std::filesystem::path("/data/one.vesk")) << bad;
    EXPECT_EQ(v.window_title(), "Veskora Viewer - one.vesk") << bad;
    EXPECT_EQ(v.photo_name(), photo) << bad;
    EXPECT_EQ(v.H(), 40) << bad;
    EXPECT_EQ(v.obs_datetimes().size(), 4u) << bad;
  }
  // One box for each refused file. The decode failure has to name both the file and the cause
  // reported by the reader.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].first, "Error");
  EXPECT_THAT(errors[0].second, HasSubstr("missing.vesk"));
  EXPECT_THAT(errors[1].second, HasSubstr("no observation times"));
  EXPECT_EQ(errors[2].first, "Error");
  EXPECT_THAT(errors[2].second, HasSubstr("the first frame of 'damaged.vesk' cannot be decoded"));
  EXPECT_THAT(errors[2].second, HasSubstr("decode failed at frame 0"));
  EXPECT_EQ(opener.record->resets, 2);  // the refused undated and damaged containers were released
  expect_shows(*c, 0);
  // The container kept open still reads.
  v.step_time(1);
  tk::process_ready_events();
  expect_shows(*c, 1);
}

TEST_F(ViewerTest, SecondOpenResetsTheFirstAndCloseReleases) {
  auto a = four_bands();
  auto b = std::make_shared<ArrayContainer>(smooth_container(3, 20, 30, 1, 7));
  // The sample type decides the starting stretch: 8-bit data opens with "None", where the
  // four-band container opens with "Linear 2%".
  b->dtype = "uint8";
  opener.containers["a.vesk"] = a;
  opener.containers["b.vesk"] = b;
  auto& v = make_viewer();
  opened(v, "a.vesk");
  const std::string out = opened(v, "b.vesk");
  // A result of 0 from rfind with start 0 means the text begins with this line, so the old
  // container is announced as unloaded before anything else is printed.
  EXPECT_EQ(out.rfind("Unloading previous model...\n", 0), 0u) << out;
  EXPECT_EQ(opener.record->resets, 1);
  EXPECT_EQ(v.bands_idx(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(v.stretch_mode(), "None");  // 8-bit data
  EXPECT_EQ(v.C(), 1);
  expect_shows(*b, 0);  // one band: greyscale
  shot("greyscale");
  // Closing the window releases the container and ends the event loop.
  const std::string close_cmd = tk::call(v.interp(), {"wm", "protocol", ".", "WM_DELETE_WINDOW"});
  // Runs the command registered for the window's close request, the same one a window manager
  // would trigger. The reset count then becomes 2: one for the replaced container and one for this
  // one.
  tk::call(v.interp(), {close_cmd});
  EXPECT_FALSE(v.is_loaded());
  EXPECT_EQ(opener.record->resets, 2);
  v.run();  // returns at once: the window is gone
}

TEST_F(ViewerTest, LargeFramesAreSampledAtMostSixteenHundredPerSide) {
  opener.containers["big.vesk"] = std::make_shared<ArrayContainer>(smooth_container(1, 2000, 3000, 1));
  auto& v = make_viewer();
  opened(v, "big.vesk");
  // Both sides exceed the limit, so each is cut to 1600 on its own and the samples no longer keep
  // the 3:2 shape. The extent still gives the full 3000 x 2000 pixels.
  EXPECT_EQ(v.render_dims(), (std::array<std::int64_t, 2>{1600, 1600}));
  EXPECT_EQ(v.render_extent(), (std::array<std::int64_t, 4>{0, 0, 3000, 2000}));
  expect_shows(*opener.containers["big.vesk"], 0);
}

TEST_F(ViewerTest, ExitEndsTheEventLoopAndReleasesTheContainer) {
  opener.containers["one.vesk"] = four_bands();
  auto& v = make_viewer();
  opened(v, "one.vesk");
  // Confirms that entry 10 is the exit command before that number is used to invoke it; a menu
  // entry added above it would shift the index.
  EXPECT_EQ(tk::call(v.interp(), {".menubar.file", "entrycget", "10", "-label"}), "Exit");
  // run() blocks, so the exit has to be scheduled beforehand and fires 100 ms into the loop. Tcl's
  // list builds the command as one properly quoted argument for after.
  tk::call(v.interp(), {"after", "100", tk::call(v.interp(), {"list", ".menubar.file", "invoke", "10"})});
  v.run();
  EXPECT_FALSE(v.is_loaded());
  EXPECT_EQ(opener.record->resets, 1);
}

TEST_F(ViewerTest, OverviewServesTheFirstFullExtentFrame) {
  auto c = four_bands();
  Overview ov;
  ov.values = NDArray<float>(Shape{20, 30, 4});
  // The values repeat every 997 elements and stay between 0.1 and about 0.4. They are made without
  // reference to the cube, and the comparison below is told to expect the overview.
  for (std::size_t i = 0; i < ov.values.size(); ++i) ov.values.data()[i] = 0.1f + 0.0003f * static_cast<float>(i % 997);
  c->overview = ov;
  opener.containers["ov.vesk"] = c;
  auto& v = make_viewer();
  const std::string out = opened(v, "ov.vesk");
  EXPECT_THAT(out, HasSubstr("[viewer] overview 20x30 loaded - full-extent first paint is instant; zoom loads chunks "
                             "on demand\n[viewer] opened native container"));
  EXPECT_EQ(v.decode_count(), 0);
  expect_shows(*c, 0, /*use_overview=*/true);
  // Leaving the first frame ends the overview's use, so the decode count goes from 0 to 1 and the
  // photo must match the cube.
  v.step_time(1);
  EXPECT_EQ(v.decode_count(), 1);
  expect_shows(*c, 1);
}

TEST_F(ViewerTest, CacheLimitsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::int64_t want;  // -1: construction fails naming the variable
  };
  // Zero and negative limits are raised to 1, and spaces around a number are accepted. A fraction
  // or a word is refused instead of being rounded or replaced by the default.
  for (const Case& c : std::vector<Case>{{"0", 1}, {"-4", 1}, {" 12 ", 12}, {"2.5", -1}, {"many", -1}}) {
    setenv("VESKLIB_VIEWER_MAX_CACHED_CHUNKS", c.value, 1);
    if (c.want < 0) {
      // The exception is caught by hand because its message has to be examined too. ADD_FAILURE is
      // reached only if construction succeeds.
      try {
        make_viewer();
        ADD_FAILURE() << c.value;
      } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("VESKLIB_VIEWER_MAX_CACHED_CHUNKS")) << c.value;
      }
    } else {
      EXPECT_EQ(make_viewer().max_cached_chunk_readers(), c.want) << c.value;
    }
    // Drops the viewer so that the next case builds a new one under the next value of the
    // variable.
    viewer.reset();
  }
  // The environment belongs to the whole process, so the variable is removed before later viewers
  // are built. An unknown mode name must be refused at construction too.
  unsetenv("VESKLIB_VIEWER_MAX_CACHED_CHUNKS");
  EXPECT_EQ(make_viewer().max_wgpu_decoder_slots(), 9);
  EXPECT_THROW(VESKInteractiveViewer(ViewerOptions{.mode = "fast_mode", .opener = opener.fn()}), ValueError);
}

}  // namespace
}  // namespace vesk::viewer_test

namespace vesk::viewer_test {
namespace {

// Checks that the three other modes still fill in H and W but leave the flat index lists empty,
// and that tcnn_cuda gets one row and one column index per pixel. In the 2 x 3 grid, flat pixel 4
// is row 4 / 3 = 1 and column 4 % 3 = 1.
TEST_F(ViewerTest, FullGridIndicesOnlyForTheCudaNetworkMode) {
  auto& v = make_viewer();
  auto record = std::make_shared<ReaderRecord>();
  auto small = std::make_shared<ArrayContainer>(smooth_container(1, 2, 3, 1));
  for (const char* mode : {"native_wgpu", "native_cuda", "native_cpu"}) {
    const auto coords = v.prepare_spatial_coords(ArrayReader(small, mode, record));
    EXPECT_FALSE(coords.full_flat_rows) << mode;
    EXPECT_EQ(coords.H, 2);
    EXPECT_EQ(coords.W, 3);
  }
  const auto coords = v.prepare_spatial_coords(ArrayReader(small, "tcnn_cuda", record));
  ASSERT_TRUE(coords.full_flat_rows && coords.full_flat_cols);
  EXPECT_EQ(*coords.full_flat_rows, (std::vector<std::int64_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(*coords.full_flat_cols, (std::vector<std::int64_t>{0, 1, 2, 0, 1, 2}));
}

}  // namespace
}  // namespace vesk::viewer_test
