#pragma once

// Stand-alone worksheet calculator for hash-grid settings. It prints its
// working on a stream and returns the result; nothing in the library calls it
// and it uses none of the planner's own sizing rules (param_planner.hpp),
// which differ on purpose.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/core/json.hpp"

namespace vesk {

// A worksheet number that keeps whether it was given as an integer: integers
// are printed and multiplied exactly, doubles in double precision.
struct CalcNumber {
  bool is_int = true;
  std::int64_t i = 0;
  double d = 0.0;
  CalcNumber(int v) : is_int(true), i(v), d(static_cast<double>(v)) {}           // NOLINT(google-explicit-constructor)
  CalcNumber(std::int64_t v) : is_int(true), i(v), d(static_cast<double>(v)) {}  // NOLINT(google-explicit-constructor)
  CalcNumber(double v) : is_int(false), i(0), d(v) {}                            // NOLINT(google-explicit-constructor)
  double as_double() const { return is_int ? static_cast<double>(i) : d; }
};

struct SuggestConfigOptions {
  std::int64_t base_resolution = 256;
  std::int64_t n_levels = 8;
  double valid_pixel_ratio = 0.5;
  std::int64_t gpu_mem_gb = 24;
};

// Per-level scale and resolutions from base_resolution to max(width, height),
// suggested xy and temporal table sizes; prints the worksheet on `out` and
// returns {n_levels, base_resolution, per_level_scale, xy_hash_size,
// t_hash_size, xt_hash_size, yt_hash_size}. A base_resolution of 0 with more
// than one level, or no valid pixels / entries, is a ValueError after the
// lines already printed.
Json suggest_vsk_config(std::int64_t width, std::int64_t height, std::int64_t num_timestamps,
                        const SuggestConfigOptions& options, std::ostream& out);
Json suggest_vsk_config(std::int64_t width, std::int64_t height, std::int64_t num_timestamps,
                        const SuggestConfigOptions& options = {});

// Finest time cells base_res * scale^(n_levels - 1) (truncated), the span
// they cover at days_per_cell, the global end date from start_date_str
// ("%Y-%m-%d") and the smoothing epsilon smooth_interval_days / span (0.001
// for an empty span). Prints the worksheet on `out` only after everything is
// computed; returns (end date "%Y-%m-%d", smooth_eps). A bad date text or an
// end outside years 1..9999 is a ValueError and prints nothing.
std::pair<std::string, double> calculate_time_params(std::string_view start_date_str, CalcNumber base_res,
                                                     CalcNumber n_levels, CalcNumber scale, CalcNumber days_per_cell,
                                                     CalcNumber smooth_interval_days, std::ostream& out);
std::pair<std::string, double> calculate_time_params(std::string_view start_date_str, CalcNumber base_res,
                                                     CalcNumber n_levels, CalcNumber scale,
                                                     CalcNumber days_per_cell = 5.0,
                                                     CalcNumber smooth_interval_days = 1.0);

// The module's program entry: one calculate_time_params call with the example
// values (2010-02-01, base 16, 11 levels, scale 1.41, 10.0 days per cell,
// 1.0 day smoothing) on standard output. Returns 0.
int param_math_main();

}  // namespace vesk
