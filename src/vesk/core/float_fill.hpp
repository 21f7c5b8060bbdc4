#pragma once

// The float32 extreme as a fill value: many writers fill with it and write
// it to the nodata tag with six digits ("-3.40282e+38") or five
// ("-3.4028e+38"), which as a float32 is another value steps away from it.
// GDAL's statistics and masks take a float32 value for the nodata value when
// the two are equal or differ by less than two float32 epsilons of their sum,
// computed in float32 (ARE_REAL_EQUAL): near the extreme the sum rounds to an
// infinity, so any two values of one sign there are one. Every reader here
// takes them so too.

#include <cmath>
#include <limits>

namespace vesk {

// Whether the float32 value `x` is the nodata value `nodata` (as float32), as
// GDAL compares them: an infinity only equals itself, NaN nothing.
inline bool is_float32_fill(float x, float nodata) {
  if (x == nodata) return true;
  const float difference = std::fabs(x - nodata);
  return difference < std::numeric_limits<float>::epsilon() * std::fabs(x + nodata) * 2.0f;
}

}  // namespace vesk
