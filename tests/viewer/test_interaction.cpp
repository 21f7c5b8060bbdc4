// Canvas interaction: the fit and mapping arithmetic on worked examples, a
// crop drag through Tk's own events, the pick mode and the trend window of
// a picked pixel (its series, its gaps and its chart).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <sstream>

#include "vesk/core/ndarray_ops.hpp"
#include "vesk/viewer/frame_colouring.hpp"
#include "vesk/viewer/glyphs.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "vesk/viewer/trend.hpp"
#include "vesk/viewer/view_mapping.hpp"
#include "viewer/viewer_fixture.hpp"

namespace vesk::viewer_test {
namespace {

using namespace vesk::viewer;
using ::testing::HasSubstr;
using Region = std::array<std::int64_t, 4>;

// The expected numbers follow from scale = min(cw / w, ch / h), truncated picture sizes and half
// the spare space as offset. For 800x600 and 1000x333 that is min(0.8, 1.80) = 0.8, a height of
// 266.4 cut to 266, and (600 - 266) / 2 = 167.
TEST(ViewMapping, FitToCanvas) {
  struct Case {
    int cw, ch, w, h;
    double scale;
    int sw, sh, ox, oy;
  };
  // A canvas side of 1 or 9 is replaced by 800 (width) or 600 (height), each side on its own:
  // 1x700 is fitted as 800x700, hence the offset of 50. A side of 10 is already taken as it
  // stands, which gives 10 / 300 = 1/30. In the 801-wide case the spare half pixel is dropped.
  for (const Case& c :
       {Case{1, 1, 1600, 1200, 0.5, 800, 600, 0, 0}, Case{1, 1, 500, 400, 1.5, 750, 600, 25, 0},
        Case{1, 700, 1600, 1200, 0.5, 800, 600, 0, 50}, Case{9, 9, 300, 300, 2.0, 600, 600, 100, 0},
        Case{10, 10, 300, 300, 1.0 / 30, 10, 10, 0, 0}, Case{1200, 900, 400, 300, 3.0, 1200, 900, 0, 0},
        Case{800, 600, 1000, 333, 0.8, 800, 266, 0, 167}, Case{801, 600, 400, 300, 2.0, 800, 600, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " " << c.w << "x" << c.h);
    const CanvasFit f = fit_to_canvas(c.cw, c.ch, c.w, c.h);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
    EXPECT_EQ(f.width, c.sw);
    EXPECT_EQ(f.height, c.sh);
    EXPECT_EQ(f.off_x, c.ox);
    EXPECT_EQ(f.off_y, c.oy);
  }
}

// Mapping a drag takes off the offset, divides by the scale, stretches from render dims to extent
// and adds the extent's origin. For x = 130 in the full view: (130 - 100) / 0.375 = 80, then 80 *
// 3000 / 1600 = 150. For y = 40: 106.67 * 2000 / 1600 = 133.3, cut to 133.
TEST(ViewMapping, CropFromDrag) {
  // A 3000 x 2000 raster rendered 1600 x 1600 on an 800 x 600 canvas.
  const ViewMapping full{0.375, 100, 0, Region{0, 0, 3000, 2000}, std::array<std::int64_t, 2>{1600, 1600}};
  // This is the view that the first case's region produces: 1350 x 700 raster pixels, fitted by
  // width at 800 / 1350, so 414 pixels high and (600 - 414) / 2 = 93 down. In it, x = 400 maps to
  // 400 / (800 / 1350) = 675, plus the left edge 150 gives 825.
  const ViewMapping nested{800.0 / 1350, 0, 93, Region{150, 133, 1500, 833}, std::array<std::int64_t, 2>{1350, 700}};
  struct Case {
    // The cases only point at the mappings above, which must outlive the table.
    const ViewMapping* m;
    int x0, y0, x1, y1;
    CropOutcome outcome;
    // Left, top, right, bottom in raster pixels; right and bottom may equal W and H, as the
    // clamped case ending at 3000 shows.
    Region region;
  };
  const Case cases[] = {
      {&full, 130, 40, 400, 250, CropOutcome::region, {150, 133, 1500, 833}},     // truncated, not rounded
      {&full, 400, 250, 130, 40, CropOutcome::region, {150, 133, 1500, 833}},     // dragged backwards
      {&full, 130, 40, 139, 250, CropOutcome::ignored, {}},                       // 9 pixels wide
      {&full, 130, 40, 140, 250, CropOutcome::region, {150, 133, 200, 833}},      // 10 pixels wide
      {&full, 300, 200, 50, 10, CropOutcome::region, {0, 33, 1000, 666}},         // clamped at the origin
      {&full, 650, 100, 790, 300, CropOutcome::region, {2750, 333, 3000, 1000}},  // clamped at W
      {&full, 10, 100, 60, 300, CropOutcome::invalid, {}},                        // wholly left of the picture
      {&nested, 0, 93, 400, 300, CropOutcome::region, {150, 133, 825, 482}},      // zoom within a zoom
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1);
    const CropResult r = crop_from_drag(*c.m, c.x0, c.y0, c.x1, c.y1, 3000, 2000);
    EXPECT_EQ(r.outcome, c.outcome);
    // For ignored and invalid drags only the outcome is checked, so the empty regions in the table
    // are placeholders.
    if (c.outcome == CropOutcome::region) {
      EXPECT_EQ(r.region, c.region);
    }
  }
  // A default mapping has no extent or dims, so even a drag well above the 10 pixel minimum is
  // ignored.
  EXPECT_EQ(crop_from_drag(ViewMapping{}, 0, 0, 100, 100, 3000, 2000).outcome, CropOutcome::ignored);  // no render yet
}

// The arguments come as x, y but the result is (row, col). In the first case x = 300 gives column
// 300, and y = 450 less the offset 50 gives row 400.
TEST(ViewMapping, PickPixel) {
  using Dims = std::array<std::int64_t, 2>;
  struct Case {
    ViewMapping m;
    // Fractional positions are allowed, because truncation towards zero matters just left of the
    // picture: 4.5 - 5 = -0.5 still counts as column 0, while 3 - 5 = -2 stays negative. The
    // result is not clamped, so a caller has to check it against the raster before reading.
    double x, y;
    std::int64_t row, col;
  };
  const Case cases[] = {
      {{1.0, 0, 50, Region{0, 0, 1200, 800}, Dims{1200, 800}}, 300, 450, 400, 300},
      {{1.0, 0, 0, Region{0, 0, 3000, 2000}, Dims{1600, 1600}}, 10, 0, 0, 18},  // 18.75 truncated
      {{1.0, 5, 0, Region{0, 0, 100, 100}, Dims{100, 100}}, 4.5, 0, 0, 0},      // (-1, 0) truncates to 0
      {{1.0, 5, 0, Region{0, 0, 100, 100}, Dims{100, 100}}, 3, 0, 0, -2},       // further left: outside
      {{1.0, 5, 0, Region{100, 0, 200, 100}, Dims{100, 100}}, 4, 0, 0, 99},     // left of a crop, inside the raster
      {{2.0, 0, 0, std::nullopt, std::nullopt}, 21, 41, 20, 10},                // before any render
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(pick_pixel(c.m, c.x, c.y), std::make_pair(c.row, c.col));
  }
}

// "ALL" takes at most the first ten bands, and the seven colours then start again at "r" for the
// eighth line. A choice naming no existing band, or no number, gives a chart without lines instead
// of an error.
TEST(TrendChart, BandChoiceColoursAndLegend) {
  struct Case {
    std::string choice;
    std::int64_t bands;
    std::vector<std::string> labels, colours;
    // Zero-based band indices, whereas the labels and the choice count from one: "Band 3" picks
    // index 2. Its colour is "r" because colours go by the line's position in the chart, not by
    // its band.
    std::vector<std::int64_t> picked;
    int legend_columns;
  };
  const Case cases[] = {
      {"ALL", 4, {"B1 Obs", "B2 Obs", "B3 Obs", "B4 Obs"}, {"r", "g", "b", "c"}, {0, 1, 2, 3}, 3},
      {"ALL",
       12,
       {"B1 Obs", "B2 Obs", "B3 Obs", "B4 Obs", "B5 Obs", "B6 Obs", "B7 Obs", "B8 Obs", "B9 Obs", "B10 Obs"},
       {"r", "g", "b", "c", "m", "y", "k", "r", "g", "b"},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       3},
      {"Band 3", 6, {"Band 3 Obs"}, {"r"}, {2}, 2},
      {"Band 9", 4, {}, {}, {}, 1},
      {"Band x", 4, {}, {}, {}, 1},
      {"Band", 4, {}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice + " of " + std::to_string(c.bands));
    // One row per date and one column per band; the first dimension has to match the three dates
    // below.
    NDArray<float> vals(Shape{3, std::size_t(c.bands)}, 0.5f);
    const std::vector<DateTime> dates = {DateTime(2024, 1, 1), DateTime(2024, 2, 1), DateTime(2024, 3, 1)};
    const TrendChart chart = build_trend_chart(7, 1023, dates, vals, c.choice, std::nullopt);
    std::vector<std::string> labels, colours;
    std::vector<std::int64_t> picked;
    for (const auto& l : chart.lines) labels.push_back(l.label), colours.push_back(l.colour), picked.push_back(l.band);
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(colours, c.colours);
    EXPECT_EQ(picked, c.picked);
    EXPECT_EQ(chart.legend_columns, c.legend_columns);
    EXPECT_EQ(chart.window_title, "Raw Observation @ (7, 1023)");
    EXPECT_EQ(chart.title, "Time Series: Pixel (7, 1023)");
    if (c.picked.empty()) {
      // With no line to measure, the value axis falls back to 0 to 1.
      EXPECT_EQ(std::make_pair(chart.ymin, chart.ymax), std::make_pair(0.0, 1.0));
    }
  }
}

// The range is widened to a span of at least 0.1 about its middle, then gets 30 percent of the
// span as margin on either side. For a flat 0.5 that is 0.45 to 0.55, plus 0.03 each way: 0.42 to
// 0.58.
TEST(TrendChart, ValueRange) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> values;
    double lo, hi;
  };
  const Case cases[] = {
      {{0.2, 0.6, nan}, 0.08, 0.72},  // span 0.4, margin 0.12
      {{0.5, 0.5}, 0.42, 0.58},       // widened to 0.1 about 0.5
      {{nan, 0.5, nan}, 0.42, 0.58},  // one valid value
      {{0.2, 0.3}, 0.17, 0.33},       // a span of exactly 0.1 is not widened
      {{nan, nan}, 0.0, 1.0},         // nothing valid
      {{}, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    TrendLine line;
    line.values = c.values;
    const auto [lo, hi] = trend_value_range({line});
    // A tolerance is needed because widths and margins such as 0.1 and 0.12 have no exact binary
    // form.
    EXPECT_NEAR(lo, c.lo, 1e-12);
    EXPECT_NEAR(hi, c.hi, 1e-12);
  }
  EXPECT_EQ(trend_value_range({}), std::make_pair(0.0, 1.0));
  // Blanks around the number are accepted, but empty text or anything left after the number yields
  // -1, so -1 marks bad input while 0 is a valid value.
  for (const auto& [text, days] : std::vector<std::pair<std::string, double>>{
           {"0", 0.0}, {"16", 16.0}, {" 2.5 ", 2.5}, {"", -1.0}, {"abc", -1.0}, {"5 days", -1.0}}) {
    EXPECT_EQ(parse_res_days(text), days) << text;
  }
  // Ticks fall on the first of a month inside the range: January 1 lies before January 10 and is
  // left out, April 1 lies before April 2 and is kept.
  EXPECT_EQ(month_ticks(DateTime(2024, 1, 10), DateTime(2024, 4, 2)),
            (std::vector<DateTime>{DateTime(2024, 2, 1), DateTime(2024, 3, 1), DateTime(2024, 4, 1)}));
  // Ten years hold 120 months, so the ticks must be thinned to stay readable.
  EXPECT_LE(month_ticks(DateTime(2015, 1, 1), DateTime(2024, 12, 31)).size(), 9u);
}

// Six frames of 30 rows, 40 columns and 4 bands, with a mask that differs between frames. True
// means no data, and an element sits at (frame * 30 + row) * 40 + column; one mask value covers
// the four bands.
std::shared_ptr<ArrayContainer> masked_container() {
  auto c = std::make_shared<ArrayContainer>(smooth_container(6, 30, 40, 4));
  c->band_names = {"blue", "green", "red", "nir"};
  NDArray<bool> mask(Shape{6, 30, 40}, false);
  // Pixel (12, 20) has no data in frames 1 and 4; the column 0 never has data in frame 2.
  mask.data()[(1 * 30 + 12) * 40 + 20] = true;
  mask.data()[(4 * 30 + 12) * 40 + 20] = true;
  for (int r = 0; r < 30; ++r) mask.data()[(2 * 30 + r) * 40 + 0] = true;
  c->mask = std::move(mask);
  // The mask has a layer for each frame, so it must not be treated as one layer shared by them
  // all.
  c->mask_static = false;
  return c;
}

// Returns what loading printed. GoogleTest allows one stdout capture at a time, so a caller must
// not have one open when calling this.
std::string open_quietly(VESKInteractiveViewer& v, const std::string& name) {
  testing::internal::CaptureStdout();
  v.load_model(std::filesystem::path("/data") / name);
  return testing::internal::GetCapturedStdout();
}

// Tk's own button events on the canvas (the bindings run the handlers).
void drag(Tcl_Interp* I, int x0, int y0, int x1, int y1) {
  // Tk takes its arguments as strings.
  auto s = [](int v) { return std::to_string(v); };
  tk::call(I, {"event", "generate", ".c", "<ButtonPress-1>", "-x", s(x0), "-y", s(y0)});
  tk::call(I,
           {"event", "generate", ".c", "<B1-Motion>", "-x", s((x0 + x1) / 2), "-y", s((y0 + y1) / 2), "-state", "256"});
  // State 256 is the button 1 mask; without it the generated motion would not match a <B1-Motion>
  // binding. The button is left down, so a test can inspect the selection before it calls release.
  tk::call(I, {"event", "generate", ".c", "<B1-Motion>", "-x", s(x1), "-y", s(y1), "-state", "256"});
}
void release(Tcl_Interp* I, int x, int y) {
  tk::call(I, {"event", "generate", ".c", "<ButtonRelease-1>", "-x", std::to_string(x), "-y", std::to_string(y),
               "-state", "256"});
  // Handles pending events and idle redraws, so that assertions after the release see the finished
  // state.
  tk::update(I);
}

TEST_F(ViewerTest, CropDragZoomsInAndResetReturns) {
  auto c = masked_container();
  opener.containers["m.vesk"] = c;
  auto& v = make_viewer();
  // With the mask off, the picture can be compared with the plain frame values below.
  v.set_apply_mask(false);
  open_quietly(v, "m.vesk");
  ASSERT_TRUE(v.is_loaded());
  Tcl_Interp* I = v.interp();
  v.toggle_crop_mode();
  EXPECT_EQ(tk::call(I, {".toolbar.crop", "cget", "-text"}), toolbar_text(Glyph::scissors, "Stop Selecting"));

  // Taken before the release, because a successful crop renders again and replaces the scale,
  // offsets and extent that the drag was made in.
  const ViewMapping before{v.img_scale(), v.img_offset_x(), v.img_offset_y(), v.render_extent(), v.render_dims()};
  // Canvas positions of about column 5, row 4 and column 25, row 20, derived from the current fit
  // so that the test does not depend on the window size.
  const int x0 = v.img_offset_x() + int(5 * v.img_scale()), y0 = v.img_offset_y() + int(4 * v.img_scale());
  const int x1 = v.img_offset_x() + int(25 * v.img_scale()), y1 = v.img_offset_y() + int(20 * v.img_scale());
  drag(I, x0, y0, x1, y1);
  tk::update(I);
  ASSERT_TRUE(v.crop_rect_id());  // the yellow rectangle follows the pointer
  EXPECT_EQ(tk::call(I, {".c", "coords", *v.crop_rect_id()}), fmt::format("{}.0 {}.0 {}.0 {}.0", x0, y0, x1, y1));
  EXPECT_EQ(tk::call(I, {".c", "itemcget", *v.crop_rect_id(), "-outline"}), "yellow");
  shot("crop-drag");
  release(I, x1, y1);
  // The expected region comes from the pure mapping function, which CropFromDrag checks on fixed
  // numbers; here the point is that the events lead to the same result.
  const CropResult want = crop_from_drag(before, x0, y0, x1, y1, v.W(), v.H());
  ASSERT_EQ(want.outcome, CropOutcome::region);
  ASSERT_TRUE(v.cropped_region());
  EXPECT_EQ(*v.cropped_region(), want.region);
  EXPECT_FALSE(v.crop_rect_id());
  EXPECT_TRUE(v.crop_mode());  // stays on for a further zoom
  const auto [l, t, r, b] = want.region;
  // As many samples are asked for as the region has rows and columns, so the expected picture is
  // the crop at full resolution.
  const auto rows = sample_indices(t, b, b - t), cols = sample_indices(l, r, r - l);
  expect_shows_image(colour_like_viewer(frame_at(*c, 0, rows, cols, false), nullptr));

  // Too small, then wholly beside the picture: nothing changes.
  drag(I, x0, y0, x0 + 5, y0 + 30);
  release(I, x0 + 5, y0 + 30);
  EXPECT_EQ(*v.cropped_region(), want.region);
  testing::internal::CaptureStdout();
  // Twelve pixels each way is above the 10 pixel minimum, so the drag is judged by its place and
  // not dropped for its size.
  drag(I, 0, 0, 12, 12);
  // The corner square lies beside the picture only if one of the margins is wider than 12;
  // otherwise the drag may touch the picture and no rejection can be expected.
  if (v.img_offset_x() > 12 || v.img_offset_y() > 12) {
    release(I, 12, 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid crop region.\n");
    EXPECT_EQ(*v.cropped_region(), want.region);
    EXPECT_TRUE(v.crop_rect_id());  // a rejected selection stays on the canvas
  } else {
    // The capture has to be ended on this path too, or the next one would fail.
    testing::internal::GetCapturedStdout();
  }

  v.toggle_crop_mode();
  EXPECT_FALSE(v.crop_rect_id());
  EXPECT_TRUE(v.cropped_region());  // switching the mode off keeps the zoom
  // Counting renders tells a reset that draws the full image from one that finds nothing to do.
  const int renders = v.render_count();
  v.reset_to_full_image();
  EXPECT_FALSE(v.cropped_region());
  EXPECT_EQ(v.render_count(), renders + 1);
  expect_shows(*c, 0);
  v.reset_to_full_image();  // nothing cropped: no render
  EXPECT_EQ(v.render_count(), renders + 1);
}

TEST_F(ViewerTest, PickModeOpensTheTrendWindowOfThePixel) {
  auto c = masked_container();
  opener.containers["m.vesk"] = c;
  auto& v = make_viewer();
  Tcl_Interp* I = v.interp();
  // Pick mode works without a container; a click then does nothing.
  v.toggle_crop_mode();
  // The rectangle is drawn even with no container open, which gives the mode switch below
  // something to remove.
  drag(I, 10, 10, 100, 100);
  ASSERT_TRUE(v.crop_rect_id());
  // The two modes exclude each other: entering pick mode ends crop mode, deletes its rectangle and
  // disables its button.
  v.toggle_ts_mode();
  EXPECT_FALSE(v.crop_mode());
  EXPECT_FALSE(v.crop_rect_id());
  EXPECT_EQ(tk::call(I, {".c", "cget", "-cursor"}), "crosshair");
  EXPECT_EQ(tk::call(I, {".toolbar.ts", "cget", "-text"}), toolbar_text(Glyph::chart, "Exit Time Series"));
  EXPECT_EQ(tk::call(I, {".toolbar.crop", "cget", "-state"}), "disabled");
  EXPECT_EQ(tk::call(I, {".toolbar.crop", "cget", "-text"}), toolbar_text(Glyph::scissors, "Select Region"));
  v.on_canvas_press(100, 100);
  EXPECT_FALSE(v.last_trend());

  // Opening a container keeps the mode.
  open_quietly(v, "m.vesk");
  EXPECT_EQ(tk::call(I, {".c", "cget", "-cursor"}), "crosshair");
  ASSERT_TRUE(v.apply_mask());
  const std::int64_t row = 12, col = 20;
  // Half a pixel is added to aim at the middle of the raster cell, so that truncation on the way
  // back does not land on its neighbour.
  const int x = v.img_offset_x() + int((col + 0.5) * v.img_scale());
  const int y = v.img_offset_y() + int((row + 0.5) * v.img_scale());
  testing::internal::CaptureStdout();
  tk::call(I, {"event", "generate", ".c", "<ButtonPress-1>", "-x", std::to_string(x), "-y", std::to_string(y)});
  tk::call(I, {"event", "generate", ".c", "<ButtonRelease-1>", "-x", std::to_string(x), "-y", std::to_string(y)});
  tk::update(I);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Clicked Pixel: 12, 20\n");
  ASSERT_TRUE(v.last_trend());
  const TrendChart& chart = *v.last_trend();
  EXPECT_EQ(chart.row, row);
  EXPECT_EQ(chart.col, col);
  EXPECT_FALSE(v.cropped_region());  // the press drew no selection
  EXPECT_EQ(tk::call(I, {"wm", "title", ".trend1"}), "Raw Observation @ (12, 20)");
  EXPECT_EQ(chart.dates, v.obs_datetimes());
  ASSERT_EQ(chart.lines.size(), 4u);
  std::size_t finite = 0;
  for (std::size_t b = 0; b < 4; ++b) {
    for (std::size_t t = 0; t < 6; ++t) {
      const bool masked = t == 1 || t == 4;
      // The cube is laid out as frame, row, column, band, with the band running fastest.
      const double want = c->cube.data()[((t * 30 + row) * 40 + col) * 4 + b];
      // The frames that masked_container marks for pixel (12, 20); they must come back as NaN so
      // that the chart can leave gaps.
      if (masked) {
        EXPECT_TRUE(std::isnan(chart.lines[b].values[t])) << b << " " << t;
      } else {
        EXPECT_FLOAT_EQ(chart.lines[b].values[t], want) << b << " " << t;
        ++finite;
      }
    }
  }
  // The chart on the canvas: one marker per valid value, the lines broken at
  // the gaps (frames 0 | 2-3 | 5: a segment only for 2-3), the date axis.
  const std::string cv = ".trend1.chart";
  auto items = [&](const std::string& tag) {
    const std::string ids = tk::call(I, {cv, "find", "withtag", tag});
    // Tk returns the ids separated by single spaces, so the count is the spaces plus one, except
    // for an empty answer.
    return ids.empty() ? 0 : static_cast<int>(std::count(ids.begin(), ids.end(), ' ') + 1);
  };
  // Four valid frames in each of four bands make 16 markers.
  EXPECT_EQ(items("marker"), static_cast<int>(finite));
  // One segment per band, for frames 2 to 3; frames 0 and 5 have no valid neighbour to be joined
  // to.
  EXPECT_EQ(items("segment"), 4);
  EXPECT_EQ(items("nowline"), 1);
  EXPECT_GE(items("datelabel"), 1);
  // Six days of March: ticks on days, each labelled with its own day.
  std::set<std::string> labels;
  std::istringstream ids(tk::call(I, {cv, "find", "withtag", "datelabel"}));
  for (std::string id; ids >> id;) {
    const std::string text = tk::call(I, {cv, "itemcget", id, "-text"});
    EXPECT_TRUE(text.starts_with("2024-03-") && text.size() == 10) << text;
    // The insert reports false for a text already in the set, which catches two ticks showing the
    // same day.
    EXPECT_TRUE(labels.insert(text).second) << "repeated label " << text;
  }
  EXPECT_EQ(chart.legend_columns, 3);
  pump(100);
  shot("trend-window");

  // Mask off: the values as decoded, no mask query; one band chosen.
  const int mask_reads = opener.record->mask_series_reads;
  v.set_apply_mask(false);
  v.set_ts_band_var("Band 3");
  v.set_show_current_time_on_ts(false);
  v.popup_trend_window(row, col);
  EXPECT_EQ(opener.record->mask_series_reads, mask_reads);
  ASSERT_EQ(v.last_trend()->lines.size(), 1u);
  EXPECT_EQ(v.last_trend()->lines[0].label, "Band 3 Obs");
  EXPECT_EQ(v.last_trend()->lines[0].colour, "r");
  // Frame 1 was a gap in the first chart; with the mask off its stored value is expected. Index 2
  // is "Band 3".
  EXPECT_FLOAT_EQ(v.last_trend()->lines[0].values[1], c->cube.data()[((1 * 30 + row) * 40 + col) * 4 + 2]);
  EXPECT_FALSE(v.last_trend()->current);
  EXPECT_EQ(tk::call(I, {".trend2.chart", "find", "withtag", "nowline"}), "");

  // Leaving pick mode restores the cursor and the crop button; crop stays off.
  v.toggle_ts_mode();
  EXPECT_EQ(tk::call(I, {".c", "cget", "-cursor"}), "");
  EXPECT_EQ(tk::call(I, {".toolbar.crop", "cget", "-state"}), "normal");
  EXPECT_FALSE(v.crop_mode());
  // A click outside the raster opens nothing.
  v.toggle_ts_mode();
  // The raster has columns 0 to 39, so column 41 lies outside even after truncation.
  v.on_click_canvas(v.img_offset_x() + int(41 * v.img_scale()), y);
  EXPECT_EQ(v.last_trend()->row, row);
  // The click shares row 12 with the last trend, so the missing third window is the firmer sign
  // that nothing opened.
  EXPECT_EQ(tk::call(I, {"winfo", "exists", ".trend3"}), "0");
}

}  // namespace
}  // namespace vesk::viewer_test
