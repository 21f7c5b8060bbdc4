#pragma once

// Number texts as users of our files and messages expect them: the shortest
// digits that read back to the same value, laid out positionally for decimal
// exponents in [-4, 16) (integral values keep ".0") and as d.ddde+XX
// otherwise. Non-finite values are "nan", "inf" and "-inf".

#include <string>
#include <string_view>

#include "vesk/core/half.hpp"

namespace vesk {

std::string float_repr(double v);
// Shortest digits of the float32 value (e.g. 0.1f gives "0.1", not
// "0.10000000149011612").
std::string float_repr(float v);
// Fewest significant digits that convert back to the same half.
std::string float_repr(half v);

// Lays out "[-]d[.ddd]e[+-]X" (scientific text with the digits already
// chosen) in the form above.
std::string layout_scientific(std::string_view sci);

// `decimals` places after the point, rounded from the exact double value
// (printf "%.*f"): the fixed layout of progress and plan lines.
std::string fixed(double v, int decimals);

}  // namespace vesk
