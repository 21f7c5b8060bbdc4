// The trend window with series a chart rarely meets (flat, huge, both, with
// infinities) and the window's lifetime: its redraw command goes with it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "vesk/viewer/tk_call.hpp"
#include "vesk/viewer/trend.hpp"
#include "viewer/viewer_fixture.hpp"

namespace vesk::viewer_test {
namespace {

using namespace vesk::viewer;

// The values are kept as doubles for the range test; the drawing test narrows them to float, which
// turns "nearly flat at 3e14" into a flat series, since floats there lie about 3.4e7 apart.
struct Series {
  const char* name;
  std::vector<double> values;
};

const double kInf = std::numeric_limits<double>::infinity();

// Both tests share this one list, built on the first call and returned by reference.
const std::vector<Series>& series_cases() {
  static const std::vector<Series> cases = {
      {"ordinary", {0.2, 0.35, 0.6}},
      {"nearly flat at 3e14", {3e14, 3e14 + 0.03, 3e14 + 0.0625}},
      {"flat at 1e15", {1e15, 1e15, 1e15}},
      {"flat at -7e18", {-7e18, -7e18}},
      {"float32 extremes", {-3.4e38, 3.4e38}},
      {"tiny values", {1e-30, 2e-30}},
      {"with infinities", {0.5, kInf, 0.7, -kInf}},
  };
  return cases;
}

TEST(TrendAxis, AnyFiniteSeriesHasAFiniteRangeHoldingIt) {
  for (const Series& s : series_cases()) {
    TrendLine line;
    line.values = s.values;
    const auto [lo, hi] = trend_value_range({line});
    // The extremes span 6.8e38, more than a float can hold, so the range has to be worked out in
    // double. Infinite values must not reach the limits either.
    EXPECT_TRUE(std::isfinite(lo) && std::isfinite(hi)) << s.name;
    // A fixed widening is not enough for large flat series: doubles near 1e15 are 0.125 apart, so
    // adding 0.05 changes nothing and both limits would stay equal.
    EXPECT_LT(lo, hi) << s.name;
    for (double v : s.values) {
      // Infinite values lie outside a finite range by nature and are left out of the check.
      if (std::isfinite(v)) {
        EXPECT_TRUE(lo <= v && v <= hi) << s.name << ": " << v;
      }
    }
  }
}

class TrendWindow : public ViewerTest {
 protected:
  // Returns the ids of the canvas items carrying the tag, or an empty list if there are none.
  std::vector<std::string> items(Tcl_Interp* I, const std::string& cv, const std::string& tag) {
    std::vector<std::string> out;
    std::istringstream ids(tk::call(I, {cv, "find", "withtag", tag}));
    for (std::string id; ids >> id;) out.push_back(id);
    return out;
  }
};

TEST_F(TrendWindow, ValueAxisOfFlatOrHugeSeriesHasFewDistinctTicks) {
  auto& v = make_viewer();
  Tcl_Interp* I = v.interp();
  // A bare canvas in its own window lets the chart be drawn at a known size, apart from the
  // viewer's trend windows.
  tk::call(I, {"toplevel", ".axis"});
  const std::string cv = ".axis.c";
  tk::call(I, {"canvas", cv, "-width", "900", "-height", "500"});
  tk::call(I, {"pack", cv});
  std::vector<DateTime> dates;
  for (const Series& s : series_cases()) {
    SCOPED_TRACE(s.name);
    dates.clear();
    for (std::size_t t = 0; t < s.values.size(); ++t) dates.push_back(DateTime(2024, 1, 1).add_days(10 * int(t)));
    std::vector<float> vals;
    for (double x : s.values) vals.push_back(static_cast<float>(x));
    // One row per date and a single band, which is why the choice is "Band 1".
    const NDArray<float> values(Shape{vals.size(), 1}, vals);
    const TrendChart chart = build_trend_chart(0, 0, dates, values, "Band 1", std::nullopt);
    // The size passed in matches the canvas created above; the bounds checked below rely on that.
    // The canvas is reused for each series, so the counts also show that the previous chart's
    // items were removed.
    ASSERT_NO_THROW(draw_trend_chart(I, cv, chart, 900, 500));
    const auto labels = items(I, cv, "valuelabel");
    EXPECT_GE(labels.size(), 2u);
    // The upper limit catches a tick step too small for the range, which would flood the axis.
    EXPECT_LE(labels.size(), 25u);
    std::set<std::string> texts;
    for (const auto& id : labels) {
      const std::string text = tk::call(I, {cv, "itemcget", id, "-text"});
      // Labels of huge, nearly equal values must keep enough digits to differ from one another.
      EXPECT_TRUE(texts.insert(text).second) << "repeated tick label " << text;
      // Inside the canvas, left edge included.
      const std::string box = tk::call(I, {cv, "bbox", id});
      std::istringstream b(box);
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      b >> x0 >> y0 >> x1 >> y1;
      EXPECT_GE(x0, 0.0) << text;
      EXPECT_GE(y0, 0.0) << text;
      EXPECT_LE(y1, 500.0) << text;
    }
    // Every finite value has its marker, inside the plot.
    std::size_t finite = 0;
    // Counted after narrowing to float, as the chart sees them. "with infinities" has four values
    // but only two markers.
    for (double x : vals) finite += std::isfinite(x) ? 1 : 0;
    const auto markers = items(I, cv, "marker");
    EXPECT_EQ(markers.size(), finite);
    for (const auto& id : markers) {
      std::istringstream c(tk::call(I, {cv, "coords", id}));
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      c >> x0 >> y0 >> x1 >> y1;
      EXPECT_TRUE(y0 >= 40 && y1 <= 415) << y0 << " " << y1;
    }
    // Exact comparison works because the list holds the same literal; only one series starts with
    // it.
    if (s.values.front() == 3e14) {
      pump(50);
      shot("trend-nearly-flat-3e14");
    }
  }
  tk::call(I, {"destroy", ".axis"});
}

// Each trend window registers a Tcl command of its own for redrawing. Destroying the window must
// remove that command and leave the other window's in place.
TEST_F(TrendWindow, ClosingTheWindowDeletesItsRedrawCommand) {
  opener.containers["m.vesk"] = std::make_shared<ArrayContainer>(smooth_container(4, 10, 12, 2));
  auto& v = make_viewer();
  Tcl_Interp* I = v.interp();
  testing::internal::CaptureStdout();
  v.load_model("/data/m.vesk");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(v.is_loaded());
  // Asks the interpreter afresh on each call; the leading star also matches names with a prefix.
  const auto commands = [&] { return tk::call(I, {"info", "commands", "*trend_redraw*"}); };
  EXPECT_EQ(commands(), "");
  const std::string first = v.popup_trend_window(2, 3);
  const std::string second = v.popup_trend_window(4, 5);
  tk::update(I);
  const std::string both = commands();
  // One space in the list means two commands.
  EXPECT_EQ(std::count(both.begin(), both.end(), ' '), 1) << both;
  tk::call(I, {"destroy", first});
  tk::update(I);
  const std::string left = commands();
  EXPECT_FALSE(left.empty());
  // No space means that a single command is left, and its suffix 2 ties it to the second window.
  EXPECT_EQ(left.find(' '), std::string::npos) << left;
  EXPECT_THAT(left, testing::EndsWith("trend_redraw2"));
  // The other window still follows its size.
  tk::call(I, {"wm", "geometry", second, "700x400"});
  // Delivers the resize, so the surviving redraw command gets its chance to run before the window
  // is destroyed.
  tk::update(I);
  tk::call(I, {"destroy", second});
  tk::update(I);
  EXPECT_EQ(commands(), "");
}

}  // namespace
}  // namespace vesk::viewer_test
