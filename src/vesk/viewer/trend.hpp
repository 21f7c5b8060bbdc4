#pragma once

// The pixel trend chart: which bands a choice text selects, the value range
// of the drawn lines, the month ticks of the date axis, and the drawing of
// the chart on a Tk canvas. The rules live apart from Tk so that they can be
// checked value by value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/ndarray.hpp"

struct Tcl_Interp;

namespace vesk::viewer {

class ViewerReader;

// A pixel's series at the container's own frames: (frames, bands); with
// `apply_mask` and a container with validity masks, every band of a no-data
// frame is NaN. A mask file the user loaded plays no part.
NDArray<float> assemble_trend_series(ViewerReader& reader, std::int64_t row, std::int64_t col, bool apply_mask);

struct TrendLine {
  std::int64_t band = 0;
  std::string label;   // legend text, " Obs" included
  std::string colour;  // one of r g b c m y k
  std::vector<double> values;
};

struct TrendChart {
  std::int64_t row = 0, col = 0;
  std::string window_title;
  std::string title;
  std::vector<DateTime> dates;
  std::vector<TrendLine> lines;
  std::optional<DateTime> current;  // the "Current Date" line
  double ymin = 0.0, ymax = 1.0;
  int legend_columns = 1;
};

// Bands and legend labels (without " Obs") of a band choice: "ALL" is the
// first ten bands as B1..B10; "Band N" is band N-1 when it exists; anything
// else selects nothing.
std::vector<std::pair<std::int64_t, std::string>> trend_bands(const std::string& choice, std::int64_t n_bands);

// The y limits of the drawn values (values that are not finite ignored):
// 0..1 without any value; spans below 0.1, or below a millionth of the
// values' size, widened to that about their centre; 30% margin either side.
// Finite for any finite values.
std::pair<double, double> trend_value_range(const std::vector<TrendLine>& lines);

// The resolution setting read as days: -1 for empty or non-numeric text.
double parse_res_days(const std::string& text);

// Everything the window shows, from the series and the settings.
TrendChart build_trend_chart(std::int64_t row, std::int64_t col, const std::vector<DateTime>& dates,
                             const NDArray<float>& values, const std::string& band_choice,
                             const std::optional<DateTime>& current);

// First days of months between first and last (both included) every `step`
// months, with a step that keeps the ticks at most `max_ticks`.
std::vector<DateTime> month_ticks(const DateTime& first, const DateTime& last, int max_ticks = 9);

// Tk colour of a one-letter chart colour.
std::string chart_colour(const std::string& letter);

// Draws the chart on the canvas `canvas` of w x h pixels (its items are
// replaced). The value axis has a bounded number of ticks whatever the
// range, labelled with the digits that tell them apart.
void draw_trend_chart(Tcl_Interp* interp, const std::string& canvas, const TrendChart& chart, int w, int h);

}  // namespace vesk::viewer
