#pragma once

// The float32 extreme as a fill value: many writers fill with it and write
// it to the nodata tag with six digits ("-3.40282e+38"), which as a float32
// is another value a few steps from it. GDAL's statistics take a value for
// the nodata value when the two lie that close; so does every reader here.

#include <cmath>

namespace vesk {

// A finite float32 that reads, to six digits, as the float32 extreme.
inline bool near_float32_extreme(float v) { return std::isfinite(v) && std::fabs(v) >= 3.402815e38f; }

// Whether the float32 value `x` is the nodata value `nodata` (as float32).
inline bool is_float32_fill(float x, float nodata) {
  return x == nodata ||
         (near_float32_extreme(x) && near_float32_extreme(nodata) && std::signbit(x) == std::signbit(nodata));
}

}  // namespace vesk
