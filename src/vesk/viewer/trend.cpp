/*
 * Turns one pixel's time series into a chart description and draws that on a Tk canvas.
 * assemble_trend_series reads the values and blanks masked frames with NaN; build_trend_chart then
 * picks the bands, copies their values into lines and derives the value range from them.
 * draw_trend_chart works from the finished chart alone: it chooses the ticks, fixes the plot area
 * and maps dates and values to pixels. NaN is the shared sign for a gap, ignored by the range and
 * breaking the drawn line.
 */
#include "vesk/viewer/trend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "vesk/viewer/tk_call.hpp"
#include "vesk/viewer/viewer_source.hpp"

namespace vesk::viewer {

NDArray<float> assemble_trend_series(ViewerReader& reader, std::int64_t row, std::int64_t col, bool apply_mask) {
  NDArray<float> vals = reader.reconstruct_pixel_series(row, col);
  // A one-dimensional series becomes a single column, so the masking below can rely on two
  // dimensions and index as t * C + b.
  if (vals.ndim() == 1) vals.reshape(Shape{vals.shape()[0], 1});
  if (apply_mask && reader.has_mask_vol()) {
    const NDArray<bool> mask = reader.get_pixel_mask_series(row, col);
    const std::size_t T = vals.shape()[0], C = vals.shape()[1];
    // The mask holds one flag per frame, true for no data. Frames beyond the end of a shorter mask
    // stay unmasked.
    for (std::size_t t = 0; t < T && t < mask.size(); ++t) {
      if (!mask.data()[t]) continue;
      for (std::size_t b = 0; b < C; ++b) vals.data()[t * C + b] = std::numeric_limits<float>::quiet_NaN();
    }
  }
  return vals;
}

std::vector<std::pair<std::int64_t, std::string>> trend_bands(const std::string& choice, std::int64_t n_bands) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (choice == "ALL") {
    for (std::int64_t b = 0; b < std::min<std::int64_t>(n_bands, 10); ++b)
      out.emplace_back(b, fmt::format("B{}", b + 1));
    return out;
  }
  // Tests for the prefix at position 0. With 4 bands, "Band 3" gives index 2 and keeps the whole
  // text as its label, while "Band 0" and "Band 5" fall outside the index check and select
  // nothing.
  if (choice.rfind("Band ", 0) != 0) return out;
  std::istringstream words(choice);
  std::string first, second;
  words >> first >> second;
  long long n = 0;
  const auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), n);
  // The second word has to be a number to its last character, so "Band 3x" selects nothing.
  if (second.empty() || ec != std::errc() || p != second.data() + second.size()) return out;
  const long long idx = n - 1;
  if (idx >= 0 && idx < n_bands) out.emplace_back(idx, choice);
  return out;
}

std::pair<double, double> trend_value_range(const std::vector<TrendLine>& lines) {
  // The limits start inverted, so lo still lies above hi after the loop exactly when no finite
  // value was seen.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& l : lines)
    for (double v : l.values)
      if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  if (lo > hi) return {0.0, 1.0};
  // A flat series is widened about its centre: to 0.1, or for large values
  // to a millionth of their size, which doubles still tell apart into ticks.
  constexpr double kMinSpan = 0.1, kMinRelativeSpan = 1e-6;
  // For a flat series at 0.5 the span becomes 0.1, so the limits are 0.45 and 0.55, and the margin
  // below widens them to 0.42 and 0.58.
  const double min_span = std::max(kMinSpan, std::max(std::fabs(lo), std::fabs(hi)) * kMinRelativeSpan);
  // Halves first: the span of two huge values of opposite signs would overflow.
  double half_span = hi / 2 - lo / 2;
  if (half_span < min_span / 2) {
    const double centre = lo / 2 + hi / 2;
    lo = centre - min_span / 2, hi = centre + min_span / 2, half_span = min_span / 2;
  }
  // 0.6 of the half span is 30% of the full span: values from 0.2 to 0.6 get a margin of 0.12 and
  // the range 0.08 to 0.72.
  const double margin = half_span * 0.6;
  constexpr double kMax = std::numeric_limits<double>::max();
  // Adding the margin to a value near the largest double can give infinity; the clamp brings it
  // back to a finite limit.
  return {std::max(lo - margin, -kMax), std::min(hi + margin, kMax)};
}

double parse_res_days(const std::string& text) {
  std::size_t a = text.find_first_not_of(" \t\n");
  if (a == std::string::npos) return -1.0;
  std::size_t b = text.find_last_not_of(" \t\n");
  const std::string t = text.substr(a, b - a + 1);
  try {
    std::size_t used = 0;
    const double v = std::stod(t, &used);
    // stod stops at the first character it cannot use, so the count shows whether the whole text
    // was read: "5 days" uses one character and gives -1. Text it cannot read at all, or a number
    // out of range, throws and ends in the same -1.
    return used == t.size() ? v : -1.0;
  } catch (const std::exception&) {
    return -1.0;
  }
}

TrendChart build_trend_chart(std::int64_t row, std::int64_t col, const std::vector<DateTime>& dates,
                             const NDArray<float>& values, const std::string& band_choice,
                             const std::optional<DateTime>& current) {
  static const char* kColours[] = {"r", "g", "b", "c", "m", "y", "k"};
  TrendChart c;
  c.row = row, c.col = col;
  c.window_title = fmt::format("Raw Observation @ ({}, {})", row, col);
  c.title = fmt::format("Time Series: Pixel ({}, {})", row, col);
  c.dates = dates;
  const std::size_t T = values.ndim() >= 1 ? values.shape()[0] : 0;
  // A series that is not two-dimensional is read as one band, which makes the index t * C + band
  // below plain t.
  const std::size_t C = values.ndim() == 2 ? values.shape()[1] : 1;
  const auto bands = trend_bands(band_choice, static_cast<std::int64_t>(C));
  for (std::size_t i = 0; i < bands.size(); ++i) {
    TrendLine line;
    line.band = bands[i].first;
    line.label = bands[i].second + " Obs";
    // The colours repeat after seven lines, so an eighth band is red again.
    line.colour = kColours[i % 7];
    for (std::size_t t = 0; t < T; ++t) line.values.push_back(values.data()[t * C + std::size_t(line.band)]);
    c.lines.push_back(std::move(line));
  }
  // Has to follow the loop above, since the range is taken from the finished lines.
  std::tie(c.ymin, c.ymax) = trend_value_range(c.lines);
  c.current = current;
  // One entry more than the bands leaves room for the current date; three columns are the limit.
  c.legend_columns = static_cast<int>(std::min<std::size_t>(bands.size() + 1, 3));
  return c;
}

std::vector<DateTime> month_ticks(const DateTime& first, const DateTime& last, int max_ticks) {
  // Counting months from year 0 makes steps across years plain addition: January 2020 is 24240,
  // and m / 12 with m % 12 + 1 gives year and month back.
  const int m0 = first.year() * 12 + (first.month() - 1);
  const int m1 = last.year() * 12 + (last.month() - 1);
  int step = 1;
  // Takes the first step whose tick count fits. January 2020 to December 2021 is 23 months apart:
  // steps 1 and 2 give 24 and 12 ticks, step 3 gives 8 and fits a limit of 9. If none fits, 120
  // stays.
  for (int s : {1, 2, 3, 4, 6, 12, 24, 60, 120}) {
    step = s;
    if ((m1 - m0) / s + 1 <= max_ticks) break;
  }
  std::vector<DateTime> out;
  // Ticks fall on months that are multiples of the step, as calendars read.
  int m = m0 + ((step - (m0 % step)) % step);
  if (m == m0 && first.day() == 1 && first.hour() == 0 && first.minute() == 0 && first.second() == 0) {
    // the first tick may be the first date itself
  } else if (m == m0) {
    // The first day of this month lies before `first`, so the ticks begin one step later: from
    // 2020-01-15 with step 3, in April.
    m += step;
  }
  for (; m <= m1; m += step) out.emplace_back(m / 12, m % 12 + 1, 1);
  // Keeps the result from being empty when no month starts inside the span. This date lies before
  // `first`, so callers that need ticks inside the span have to filter it, as draw_trend_chart
  // does.
  if (out.empty()) out.emplace_back(first.year(), first.month(), 1);
  return out;
}

std::string chart_colour(const std::string& letter) {
  if (letter == "r") return "#ff0000";
  if (letter == "g") return "#008000";
  if (letter == "b") return "#0000ff";
  if (letter == "c") return "#00bfbf";
  if (letter == "m") return "#bf00bf";
  if (letter == "y") return "#bfbf00";
  return "#000000";
}

namespace {

// At most about `target` round values in [lo, hi]; every one is computed from
// its index, so a step below what the values' size resolves cannot loop.
std::vector<double> nice_ticks(double lo, double hi, int target = 6) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return {};
  if (!(hi > lo)) return {lo};
  const double half_span = hi / 2 - lo / 2;
  // Doubling comes last, after the division, so the full span of huge values is never formed and
  // cannot overflow.
  const double raw = half_span / target * 2;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  // Picks the smallest round step that cuts the span into at most `target` parts. For 0.08 to 0.72
  // the power of ten is 0.1; a step of 0.1 gives 6.4 parts, so 0.2 is taken and the ticks are 0.2,
  // 0.4 and 0.6.
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    step = m * mag;
    if (half_span / step <= target / 2.0) break;
  }
  // The small addition keeps a tick that lies on the upper limit: 0.3 / 0.1 comes out just below 3
  // in doubles.
  const double first = std::ceil(lo / step), last = std::floor(hi / step + 1e-9);
  // Written as a negation so that NaN fails it too. It also bounds the count before the cast to
  // int, falling back to the two limits.
  if (!(last - first >= 0 && last - first <= 4.0 * target)) return {lo, hi};
  std::vector<double> out;
  const auto count = static_cast<int>(last - first);
  for (int k = 0; k <= count; ++k) {
    double v = (first + k) * step;
    if (std::abs(v) < step * 1e-9) v = 0.0;
    // Neighbours that round to the same double are dropped, so the ticks strictly increase and the
    // difference of the first two is a usable step.
    if (out.empty() || v > out.back()) out.push_back(v);
  }
  return out;
}

// Two decimals, as usual; values too large or steps too fine for that get
// the significant digits that tell neighbouring ticks apart.
std::string tick_label(double v, double step) {
  if (std::fabs(v) < 1e6 && step >= 0.01) return fmt::format("{:.2f}", v);
  const double top = std::max(std::fabs(v), step);
  // The distance in powers of ten between value and step, plus two: 2500000 with a step of 500000
  // gets 6 - 5 + 2 = 3 digits and reads 2.5e+06.
  const int digits = std::clamp(static_cast<int>(std::floor(std::log10(top)) - std::floor(std::log10(step))) + 2, 3, 17);
  return fmt::format("{:.{}g}", v, digits);
}

}  // namespace

void draw_trend_chart(Tcl_Interp* I, const std::string& cv, const TrendChart& c, int w, int h) {
  tk::call(I, {cv, "delete", "all"});
  const std::string font = "Arial 12", title_font = "Arial 16 bold", label_font = "Arial 14";
  // The value axis; the plot starts right of its widest label.
  const double ymin = c.ymin, ymax = c.ymax > c.ymin ? c.ymax : c.ymin + 1.0;
  const std::vector<double> yticks = nice_ticks(ymin, ymax);
  const double ystep = yticks.size() > 1 ? yticks[1] - yticks[0] : 1.0;
  std::vector<std::string> ylabels;
  double label_w = 0;
  for (double v : yticks) {
    ylabels.push_back(tick_label(v, ystep));
    label_w = std::max(label_w, tk::to_double(I, tk::call(I, {"font", "measure", font, ylabels.back()})));
  }
  // Depends on the measured labels, so they have to be formatted before any position is computed;
  // X and Y both build on these edges.
  const double left = std::max(90.0, label_w + 44), right = w - 25.0, top = 50, bottom = h - 95.0;
  tk::call(I, {cv, "create", "text", std::to_string(w / 2), "22", "-text", c.title, "-font", title_font});

  // Time axis: the observation span with a 5% margin (15 days either side
  // of a single date).
  double t0 = 0, t1 = 1;
  if (!c.dates.empty()) {
    const DateTime epoch(1970, 1, 1);
    auto secs = [&](const DateTime& d) { return static_cast<double>((d - epoch).count()) / 1e6; };
    t0 = secs(c.dates.front()), t1 = t0;
    for (const auto& d : c.dates) t0 = std::min(t0, secs(d)), t1 = std::max(t1, secs(d));
    // The current date may lie outside the observations; widening the span keeps its line inside
    // the plot.
    if (c.current) t0 = std::min(t0, secs(*c.current)), t1 = std::max(t1, secs(*c.current));
    // The padding also keeps t1 above t0 for a single date, which X needs for its division. A span
    // of 100 days gets 5 days on each side.
    const double pad = t1 > t0 ? (t1 - t0) * 0.05 : 15 * 86400.0;
    t0 -= pad, t1 += pad;
  }
  const DateTime epoch(1970, 1, 1);
  auto X = [&](const DateTime& d) {
    const double s = static_cast<double>((d - epoch).count()) / 1e6;
    return left + (s - t0) / (t1 - t0) * (right - left);
  };
  // In halves: the differences of huge values stay finite.
  auto Y = [&](double v) { return bottom - (v / 2 - ymin / 2) / (ymax / 2 - ymin / 2) * (bottom - top); };
  auto P = [](double v) { return fmt::format("{:.1f}", v); };

  // Grid and ticks.
  for (std::size_t k = 0; k < yticks.size(); ++k) {
    const double y = Y(yticks[k]);
    tk::call(
        I, {cv, "create", "line", P(left), P(y), P(right), P(y), "-fill", "#b0b0b0", "-dash", "4 4", "-tags", "grid"});
    tk::call(I, {cv, "create", "text", P(left - 6), P(y), "-text", ylabels[k], "-anchor", "e", "-font", font, "-tags",
                 "valuelabel"});
  }
  if (!c.dates.empty()) {
    const DateTime first = epoch.add_microseconds(static_cast<std::int64_t>(t0 * 1e6));
    const DateTime last = epoch.add_microseconds(static_cast<std::int64_t>(t1 * 1e6));
    std::vector<DateTime> ticks;
    // month_ticks may return a month start left of the plot; dropping it here leaves the list
    // empty, which switches to day ticks. Half a pixel of tolerance keeps ticks on the border.
    for (const auto& d : month_ticks(first, last))
      if (X(d) >= left - 0.5 && X(d) <= right + 0.5) ticks.push_back(d);
    const bool day_ticks = ticks.empty();
    if (day_ticks) {
      // A span shorter than a month: ticks on whole days, labelled with
      // their day (month labels would repeat one month at every tick).
      const DateTime day0(first.year(), first.month(), first.day());
      const std::int64_t days = std::max<std::int64_t>(1, (last - day0).count() / 86400000000LL + 1);
      // Rounds days / 8 up, which limits the ticks to about eight: 20 days give a step of 3.
      const std::int64_t step = std::max<std::int64_t>(1, (days + 7) / 8);
      for (DateTime d = day0.add_days(1); d <= last; d = d.add_days(step)) ticks.push_back(d);
    }
    for (const auto& d : ticks) {
      const double x = X(d);
      if (x < left - 0.5 || x > right + 0.5) continue;
      tk::call(I, {cv, "create", "line", P(x), P(top), P(x), P(bottom), "-fill", "#b0b0b0", "-dash", "4 4", "-tags",
                   "grid"});
      tk::call(I, {cv, "create", "text", P(x), P(bottom + 8), "-text", d.strftime(day_ticks ? "%Y-%m-%d" : "%Y-%m"), "-anchor", "ne", "-angle",
                   "30", "-font", font, "-tags", "datelabel"});
    }
  }
  tk::call(I, {cv, "create", "rectangle", P(left), P(top), P(right), P(bottom), "-outline", "black"});
  tk::call(I, {cv, "create", "text", "22", P((top + bottom) / 2), "-text", "Reflectance / Value", "-angle", "90",
               "-font", label_font});

  // Lines: a value that is not finite breaks the line; each finite point
  // gets a marker.
  for (const auto& line : c.lines) {
    const std::string colour = chart_colour(line.colour);
    const std::string tag = "band" + std::to_string(line.band);
    std::vector<std::string> run;
    auto flush = [&] {
      // A Tk line needs two points, that is four coordinates. A lone point between gaps shows only
      // its marker.
      if (run.size() >= 4) {
        std::vector<std::string> w2 = {cv, "create", "line"};
        w2.insert(w2.end(), run.begin(), run.end());
        w2.insert(w2.end(), {"-fill", colour, "-width", "1.2", "-tags", tag + " segment"});
        tk::call(I, w2);
      }
      run.clear();
    };
    // Values and dates pair up by index, so drawing ends with the shorter list.
    for (std::size_t t = 0; t < line.values.size() && t < c.dates.size(); ++t) {
      const double v = line.values[t];
      if (!std::isfinite(v)) {
        flush();
        continue;
      }
      const double x = X(c.dates[t]), y = Y(v);
      run.push_back(P(x)), run.push_back(P(y));
      tk::call(I, {cv, "create", "oval", P(x - 3), P(y - 3), P(x + 3), P(y + 3), "-fill", colour, "-outline", colour,
                   "-tags", tag + " marker"});
    }
    // The last run has no gap after it to trigger its drawing.
    flush();
  }
  if (c.current) {
    const double x = X(*c.current);
    tk::call(I, {cv, "create", "line", P(x), P(top), P(x), P(bottom), "-fill", "black", "-dash", "6 4", "-width", "1.5",
                 "-tags", "nowline"});
  }

  // Legend: band lines in drawing order, then the current-date line.
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& l : c.lines) entries.emplace_back(l.label, chart_colour(l.colour));
  if (c.current) entries.emplace_back("Current Date", "current");
  if (!entries.empty()) {
    const int cols = std::max(1, c.legend_columns);
    const double cell_w = 150, cell_h = 22;
    // Division rounded up: four entries in three columns take two rows.
    const int rows = static_cast<int>((entries.size() + cols - 1) / cols);
    const double lw = cols * cell_w + 10, lh = rows * cell_h + 8;
    const double lx = right - lw - 8, ly = top + 8;
    tk::call(I, {cv, "create", "rectangle", P(lx), P(ly), P(lx + lw), P(ly + lh), "-fill", "white", "-outline",
                 "#cccccc", "-tags", "legend"});
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const double ex = lx + 8 + (i % cols) * cell_w, ey = ly + 4 + (i / cols) * cell_h + cell_h / 2;
      // "current" is a marker, not a colour; chart_colour returns only "#" codes, so no band can
      // match it.
      if (entries[i].second == "current") {
        tk::call(I, {cv, "create", "line", P(ex), P(ey), P(ex + 26), P(ey), "-fill", "black", "-dash", "6 4", "-width",
                     "1.5", "-tags", "legend"});
      } else {
        tk::call(I, {cv, "create", "line", P(ex), P(ey), P(ex + 26), P(ey), "-fill", entries[i].second, "-width", "1.2",
                     "-tags", "legend"});
        tk::call(I, {cv, "create", "oval", P(ex + 10), P(ey - 3), P(ex + 16), P(ey + 3), "-fill", entries[i].second,
                     "-outline", entries[i].second, "-tags", "legend"});
      }
      tk::call(I, {cv, "create", "text", P(ex + 32), P(ey), "-text", entries[i].first, "-anchor", "w", "-font", font,
                   "-tags", "legend legendtext"});
    }
  }
}

}  // namespace vesk::viewer
