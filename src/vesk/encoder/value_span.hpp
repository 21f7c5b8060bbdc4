#pragma once

// Whether the values of a band come back through the float32 arithmetic of
// training and reading, shared by every road that normalises a band by its
// span.

#include <optional>
#include <string>

namespace vesk {

// Training takes each value less the band's least and divides by the span;
// reading multiplies the network's output by the span and adds the least,
// both in float32. A band whose values lie in [low, high] reads back as
// numbers when those values and a span more on either side stay within the
// float32 range (an output off by up to a span still is a number).
bool kept_span_reads_back(double low, double high);

// The refusal of a band (`band` names it, and where it is) whose values lie
// in [low, high] and do not read back: the value of largest magnitude, more
// often a fill value the files do not declare, and the two ways to take one
// out. `under` follows the range (" under data_scale 100", or empty).
std::string span_refusal(const std::string& band, double low, double high, const std::string& under = {});

// The two ways to take out a fill value the files do not declare.
inline constexpr const char* kFillValueRemedy =
    "declare it as the files' nodata value or exclude it with data.input_valid_range";

}  // namespace vesk
