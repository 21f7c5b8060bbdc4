#pragma once

// The viewer's time axis: a time-slider value is seconds since 1970-01-01
// 00:00 of the library's naive UTC date-times; observation texts with a zone
// are converted to UTC when parsed, so no host time zone (and no DST gap)
// takes part.

#include <cstdint>
#include <string_view>
#include <vector>

#include "vesk/core/datetime.hpp"

namespace vesk::viewer {

// A time-stamp text as a naive UTC date-time: a blank separator is read as
// "T"; "Z" and offsets are converted. ValueError for anything else.
DateTime naive_iso(std::string_view s);
// Seconds since 1970-01-01 00:00 and back (naive UTC, microseconds exact).
double to_epoch_seconds(const DateTime& dt);
DateTime from_epoch_seconds(double seconds);
// The observation nearest `when` by nearest_frame's rule (the first of
// equally near ones); 0 when there is none.
std::int64_t nearest_observation_of(const std::vector<DateTime>& obs, const DateTime& when);

}  // namespace vesk::viewer
