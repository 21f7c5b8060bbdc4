// Moving through time: the time axis of the slider, the slider and its date
// label, stepping between observations and the observation nearest a time.

#include "vesk/viewer/time_navigation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vesk/core/library_output.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer {

// Only the first blank is replaced, and only in a text without any 'T': "2020-01-02 03:04" is
// parsed as "2020-01-02T03:04", while a bare date reaches the parser unchanged.
DateTime naive_iso(std::string_view s) {
  std::string t(s);
  if (t.find('T') == std::string::npos) {
    if (auto sp = t.find(' '); sp != std::string::npos) t[sp] = 'T';
  }
  return DateTime::fromisoformat(t);
}

namespace {
const DateTime& epoch() {
  static const DateTime e(1970, 1, 1);
  return e;
}
}  // namespace

double to_epoch_seconds(const DateTime& dt) { return seconds_between(epoch(), dt); }

// The times keep the order of obs, so the result indexes obs directly. An empty list also yields
// 0, so a caller has to rule that out before using the result as an index.
std::int64_t nearest_observation_of(const std::vector<DateTime>& obs, const DateTime& when) {
  std::vector<double> times;
  for (const DateTime& o : obs) times.push_back(to_epoch_seconds(o));
  return nearest_frame(times, to_epoch_seconds(when)).value_or(0);
}

// Rounds to the nearest microsecond instead of truncating, so a value a hair below a whole
// microsecond does not come back one too early.
DateTime from_epoch_seconds(double seconds) {
  return epoch().add_microseconds(static_cast<std::int64_t>(std::llround(seconds * 1e6)));
}

// ---------------------------------------------------------------------------
// The slider
// ---------------------------------------------------------------------------

double VESKInteractiveViewer::slider_value() const {
  return tk::to_double(interp_, tk::call(interp_, {".control.slider.scale", "get"}));
}

std::pair<double, double> VESKInteractiveViewer::slider_range() const {
  return {tk::to_double(interp_, tk::call(interp_, {".control.slider.scale", "cget", "-from"})),
          tk::to_double(interp_, tk::call(interp_, {".control.slider.scale", "cget", "-to"}))};
}

std::string VESKInteractiveViewer::time_label_text() const {
  return tk::call(interp_, {".control.btn.time", "cget", "-text"});
}
std::string VESKInteractiveViewer::time_label_colour() const {
  return tk::call(interp_, {".control.btn.time", "cget", "-foreground"});
}

void VESKInteractiveViewer::on_slider_change(double ts) {
  // An export steps the time itself and puts the view back afterwards.
  if (!is_loaded_ || busy_) return;
  // Measured from the last rendered time, not the last event, so small moves add up: after a
  // render at 100, 105 is skipped and 110 renders.
  if (std::abs(ts - last_rendered_ts_) < 10.0) return;
  last_rendered_ts_ = ts;
  current_dt_ = from_epoch_seconds(ts);
  const std::string date = current_dt_->strftime("%Y-%m-%d");
  // The match goes by day text, so any hour of an observed day turns the label blue.
  const bool observed = valid_dates_set_.count(date) > 0;
  tk::call(interp_,
           {".control.btn.time", "configure", "-text", "Date: " + date, "-foreground", observed ? "blue" : "black"});
  render_image_fast();
}

void VESKInteractiveViewer::step_time(int step_dir) {
  if (busy_) return refuse_while_busy("a time step");
  if (!is_loaded_ || obs_datetimes_.empty()) return;
  std::vector<double> times;
  for (const auto& dt : obs_datetimes_) times.push_back(to_epoch_seconds(dt));
  const double cur = slider_value();
  // The step counts from the observation nearest the slider: with times 0, 100 and 200 and the
  // slider at 90, a step of +1 starts at 100 and goes to 200.
  const auto best = static_cast<std::size_t>(nearest_frame(times, cur).value_or(0));
  const long long idx =
      std::clamp<long long>(static_cast<long long>(best) + step_dir, 0, static_cast<long long>(times.size()) - 1);
  const double target = times[static_cast<std::size_t>(idx)];
  // With the slider already on the first or last observation, clamping gives its own value back,
  // so nothing is set or printed.
  if (target == cur) return;
  // Seventeen significant digits carry a double through text unchanged.
  tk::call(interp_, {".control.slider.scale", "set", fmt::format("{:.17g}", target)});
  vesk::lib_print("Jump to Frame {}/{}: {}\n", idx + 1, times.size(),
                  obs_datetimes_[static_cast<std::size_t>(idx)].isoformat(' '));
}

void VESKInteractiveViewer::jump_to_click_slider(double x) {
  if (busy_) return;
  const double width = tk::to_double(interp_, tk::call(interp_, {"winfo", "width", ".control.slider.scale"}));
  if (width == 0) return;
  // With a width of 200, a click at 50 gives 0.25, which on a range of 1000 to 2000 sets 1250; an
  // x outside the widget goes to the nearer end.
  const double ratio = std::clamp(x / width, 0.0, 1.0);
  const auto [lo, hi] = slider_range();
  tk::call(interp_, {".control.slider.scale", "set", fmt::format("{:.17g}", lo + ratio * (hi - lo))});
}

std::int64_t VESKInteractiveViewer::nearest_observation(const DateTime& dt) const {
  return nearest_observation_of(obs_datetimes_, dt);
}

}  // namespace vesk::viewer
