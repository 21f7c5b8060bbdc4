#pragma once

// The viewer's time axis: a time-slider value is seconds since 1970-01-01
// 00:00 of the library's naive UTC date-times; observation texts with a zone
// are converted to UTC when parsed, so no host time zone (and no DST gap)
// takes part.

#include <string_view>

#include "vesk/core/datetime.hpp"

namespace vesk::viewer {

// A time-stamp text as a naive UTC date-time: a blank separator is read as
// "T"; "Z" and offsets are converted. ValueError for anything else.
DateTime naive_iso(std::string_view s);
// Seconds since 1970-01-01 00:00 and back (naive UTC, microseconds exact).
double to_epoch_seconds(const DateTime& dt);
DateTime from_epoch_seconds(double seconds);

}  // namespace vesk::viewer
