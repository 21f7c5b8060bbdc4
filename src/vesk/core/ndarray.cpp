/*
 * Formats a shape as Python writes a tuple, trailing comma included for one dimension.
 */
#include "vesk/core/ndarray.hpp"

namespace vesk {

std::string shape_str(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

}  // namespace vesk
