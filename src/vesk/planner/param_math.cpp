/*
 * Turns a video's dimensions, or a time grid's settings, into suggested parameters, writing a
 * readable report to a stream as it goes. Two independent calculations do the work: one sizes a
 * multi-level grid and its hash tables from width, height and frame count, the other derives an
 * end date and a normalized smoothing epsilon from a start date and a cell count. Each has an
 * overload that supplies the library's output stream. They share only the formatting and
 * range-checked conversion helpers and keep no state between calls; unusable input raises
 * ValueError.
 */
#include "vesk/planner/param_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <ostream>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/repr.hpp"

namespace vesk {

namespace {

// Puts a comma wherever the number of digits still to come is a multiple of three: for 1234567 (n
// = 7) that is before k = 1 and k = 4, giving 1,234,567. The sign is added last so that it doesn't
// count as a digit.
std::string grouped(std::int64_t v) {
  const std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (k && (n - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return v < 0 ? "-" + out : out;
}

std::string plain(const CalcNumber& v) { return v.is_int ? std::to_string(v.i) : float_repr(v.d); }

// Truncation toward zero of a finite double that fits 64 bits.
std::int64_t to_int(double v, const char* what) {
  if (!std::isfinite(v)) throw ValueError(std::string("cannot convert a non-finite ") + what + " to an integer");
  const double t = std::trunc(v);
  // The bounds are 2^63 and -2^63, both exact as doubles. The upper test includes equality because
  // 2^63 is one past the largest 64-bit integer, while -2^63 itself still fits.
  if (t >= 9.2233720368547758e18 || t < -9.2233720368547758e18) {
    throw ValueError(std::string(what) + " does not fit 64 bits");
  }
  return static_cast<std::int64_t>(t);
}

}  // namespace

// The report is written while the values are computed, so an error raised midway leaves the
// earlier sections in the stream.
Json suggest_vsk_config(std::int64_t width, std::int64_t height, std::int64_t num_timestamps,
                        const SuggestConfigOptions& o, std::ostream& out) {
  const std::int64_t target_res = std::max(width, height);
  out << "\n=== VSK Configuration Auto-Calculator ===\n";
  out << "Input: " << width << "x" << height << " pixels, " << num_timestamps << " frames.\n";
  out << "Goal:  Base=" << o.base_resolution << " -> Target=" << target_res << ", Levels=" << o.n_levels << "\n";

  double scale = 1.0;
  if (o.n_levels > 1) {
    // A single level needs no ratio and keeps scale 1.0, so the base resolution is only checked as
    // a divisor here.
    if (o.base_resolution == 0) throw ValueError("base_resolution must not be 0 with more than one level");
    const double q = double(target_res) / double(o.base_resolution);
    if (q < 0) throw ValueError("base_resolution and the image size must be positive");
    // n levels have n - 1 steps between them, so the scale is that root of the overall ratio: base
    // 16, target 64 and 3 levels give 4^(1/2) = 2, hence 16, 32, 64.
    scale = std::pow(q, 1.0 / double(o.n_levels - 1));
  }
  out << "\n[1] Multi-Resolution Hierarchy:\n";
  out << " -> Calculated Scale: " << fixed(scale, 4) << "\n";

  out << " -> Resolution Steps: [";
  for (std::int64_t i = 0; i < o.n_levels; ++i) {
    if (i) out << ", ";
    out << to_int(double(o.base_resolution) * std::pow(scale, double(i)), "resolution");
  }
  out << "]\n";
  if (scale > 2.0) {
    out << "    (!) Warning: Scale > 2.0. MLP interpolation might be hard.\n";
  } else if (scale < 1.4) {
    out << "    (!) Warning: Scale < 1.4. Levels are too dense.\n";
  } else {
    out << "    (OK) Scale is in the golden range [1.4 - 2.0].\n";
  }

  const double estimated_valid_pixels = double(width * height) * o.valid_pixel_ratio;
  // Written as a negated comparison so that NaN is rejected too; log2 below needs a positive,
  // finite count.
  if (!(estimated_valid_pixels > 0) || !std::isfinite(estimated_valid_pixels)) {
    throw ValueError("no valid pixels: width, height and valid_pixel_ratio must be positive and finite");
  }
  const double ideal_log2_xy = std::log2(estimated_valid_pixels);
  const auto suggested_xy = static_cast<std::int64_t>(std::ceil(ideal_log2_xy));
  // The memory size only sets the ceiling: 21 below 24 GB, 24 from there, 26 from 40 GB. At ratio
  // 1, 3840x2160 has 8,294,400 pixels, log2 22.98, rounded up to 23; it stays 23 with 24 GB but is
  // cut to 21 with less.
  std::int64_t max_xy_limit = o.gpu_mem_gb >= 24 ? 24 : 21;
  if (o.gpu_mem_gb >= 40) max_xy_limit = 26;
  const std::int64_t final_xy = std::max<std::int64_t>(19, std::min(suggested_xy, max_xy_limit));
  out << "\n[2] Spatial Hashmap (XY Plane):\n";
  out << " -> Estimated Valid Pixels: " << grouped(to_int(estimated_valid_pixels, "valid pixels")) << "\n";
  out << " -> Ideal Log2 Size: " << fixed(ideal_log2_xy, 2) << "\n";
  out << " -> Suggested xy_hash_size: " << final_xy << " (Capacity: " << grouped(std::int64_t{1} << final_xy) << ")\n";

  const double xt_entries = double(width * num_timestamps) * o.valid_pixel_ratio;
  const double yt_entries = double(height * num_timestamps) * o.valid_pixel_ratio;
  // One size serves both temporal planes, so the fuller plane decides it.
  const double max_t_entries = std::max(xt_entries, yt_entries);
  if (!(max_t_entries > 0)) throw ValueError("no spatio-temporal entries: num_timestamps must be positive");
  const double ideal_log2_t = std::log2(max_t_entries);
  // Rounded up, then held to 17..22: 1920 x 100 entries at ratio 1 have log2 17.55, which gives
  // 18.
  const std::int64_t final_t =
      std::min<std::int64_t>(22, std::max<std::int64_t>(17, static_cast<std::int64_t>(std::ceil(ideal_log2_t))));
  out << "\n[3] Temporal Hashmap (XT/YT Planes):\n";
  out << " -> Estimated Spatio-Temporal Entries: " << grouped(to_int(max_t_entries, "entries")) << "\n";
  out << " -> Ideal Log2 Size: " << fixed(ideal_log2_t, 2) << "\n";
  out << " -> Suggested t_hash_size: " << final_t << " (Capacity: " << grouped(std::int64_t{1} << final_t) << ")\n";

  // Reads back the four-decimal text so that the returned scale equals the one printed above, not
  // the unrounded root.
  const double per_level_scale = std::strtod(fixed(scale, 4).c_str(), nullptr);
  Json result = Json::object();
  result["n_levels"] = o.n_levels;
  result["base_resolution"] = o.base_resolution;
  result["per_level_scale"] = per_level_scale;
  result["xy_hash_size"] = final_xy;
  result["t_hash_size"] = final_t;
  result["xt_hash_size"] = final_t;
  result["yt_hash_size"] = final_t;
  out << "\n=== Final Recommended Config ===\n";
  out << "{'n_levels': " << o.n_levels << ", 'base_resolution': " << o.base_resolution
      << ", 'per_level_scale': " << float_repr(per_level_scale) << ", 'xy_hash_size': " << final_xy
      << ", 't_hash_size': " << final_t << ", 'xt_hash_size': " << final_t << ", 'yt_hash_size': " << final_t << "}\n";
  return result;
}

Json suggest_vsk_config(std::int64_t width, std::int64_t height, std::int64_t num_timestamps,
                        const SuggestConfigOptions& options) {
  return suggest_vsk_config(width, height, num_timestamps, options, vesk::lib_cout());
}

// Nothing is printed until the checks and date arithmetic are done, so a rejected input leaves no
// partial report. A span that is zero or negative can't normalize the interval, so epsilon falls
// back to 0.001.
std::pair<std::string, double> calculate_time_params(std::string_view start_date_str, CalcNumber base_res,
                                                     CalcNumber n_levels, CalcNumber scale, CalcNumber days_per_cell,
                                                     CalcNumber smooth_interval_days, std::ostream& out) {
  // 1. Finest cell count, exact for integers.
  std::int64_t n_max = 0;
  if (base_res.is_int && scale.is_int && n_levels.is_int && n_levels.i >= 1) {
    std::int64_t p = 1;
    bool overflow = false;
    // Multiplies n_levels - 1 times and stops at the first overflow; base 16, scale 2 and 5 levels
    // give 16 x 16 = 256 cells without passing through a double.
    for (std::int64_t k = 1; k < n_levels.i && !overflow; ++k) overflow = __builtin_mul_overflow(p, scale.i, &p);
    if (overflow || __builtin_mul_overflow(base_res.i, p, &n_max)) {
      throw ValueError("the finest cell count does not fit 64 bits");
    }
  } else {
    // Also taken by integer input with fewer than one level, where the exponent is negative: base
    // 16, scale 2 and 0 levels give 8.
    const double e = n_levels.as_double() - 1.0;
    if (scale.as_double() == 0.0 && e < 0) throw ValueError("0.0 cannot be raised to a negative power");
    n_max = to_int(base_res.as_double() * std::pow(scale.as_double(), e), "finest cell count");
  }
  // 2. Span in days.
  CalcNumber total_days = 0;
  if (days_per_cell.is_int) {
    std::int64_t t = 0;
    if (__builtin_mul_overflow(n_max, days_per_cell.i, &t)) throw ValueError("the span of days does not fit");
    total_days = t;
  } else {
    total_days = double(n_max) * days_per_cell.d;
  }
  // 3-4. Dates, to the microsecond.
  const DateTime start = DateTime::strptime(start_date_str, "%Y-%m-%d");
  const double us = std::nearbyint(total_days.as_double() * 86400e6);
  // 4.0e17 microseconds is about 4.6 million days, far inside 64 bits, so the cast below is well
  // defined once this check has passed.
  if (!std::isfinite(us) || std::fabs(us) > 4.0e17) throw ValueError("the span of days is out of the calendar range");
  const DateTime end = start.add_microseconds(static_cast<std::int64_t>(us));
  // 5. Epsilon.
  const double smooth_eps =
      total_days.as_double() > 0 ? smooth_interval_days.as_double() / total_days.as_double() : 0.001;
  // Only the date is kept: a span of 2.5 days from 2010-02-01 ends on 2010-02-03.
  const std::string end_text = end.strftime("%Y-%m-%d");

  out << "--- Veskora Time Parameters ---\n";
  out << "Grid Max Cells:      " << n_max << "\n";
  out << "Resolution:          " << plain(days_per_cell) << " days/cell\n";
  out << "Total Span:          " << fixed(total_days.as_double(), 1) << " days\n";
  out << "Global Start:        " << start_date_str << "\n";
  out << "Global End:          " << end_text << "\n";
  out << "Smooth Interval:     " << plain(smooth_interval_days) << " days (Physical)\n";
  out << "Calculated Eps:      " << fixed(smooth_eps, 8) << " (Normalized)\n";
  out << "------------------------------\n";
  return {end_text, smooth_eps};
}

std::pair<std::string, double> calculate_time_params(std::string_view start_date_str, CalcNumber base_res,
                                                     CalcNumber n_levels, CalcNumber scale, CalcNumber days_per_cell,
                                                     CalcNumber smooth_interval_days) {
  return calculate_time_params(start_date_str, base_res, n_levels, scale, days_per_cell, smooth_interval_days,
                               vesk::lib_cout());
}

int param_math_main() {
  // 16 x 1.41^10 is 496.9, truncated to 496 cells; at 10 days each that spans 4960 days, ending
  // 2023-09-01 with an epsilon of 1/4960, about 0.0002016.
  calculate_time_params("2010-02-01", 16, 11, 1.41, 10.0, 1.0, vesk::lib_cout());
  return 0;
}

}  // namespace vesk
