/*
 * Finds the one shape several arrays combine to, then the strides that let a single walk over that
 * shape read each of them in place.
 */
#include "vesk/analysis/vegetation.hpp"

namespace vesk::detail {

Broadcast broadcast_shapes(const std::vector<std::pair<Shape, Strides>>& operands) {
  std::size_t nd = 0;
  for (const auto& op : operands) nd = std::max(nd, op.first.size());
  Broadcast b;
  b.shape.assign(nd, 1);
  for (const auto& [shape, strides] : operands) {
    const std::size_t lead = nd - shape.size();
    for (std::size_t k = 0; k < shape.size(); ++k) {
      std::size_t& dim = b.shape[lead + k];
      if (shape[k] == dim || shape[k] == 1) continue;
      if (dim != 1) {
        std::string msg = "operands could not be broadcast together with shapes";
        for (const auto& o : operands) msg += " " + shape_str(o.first);
        throw ValueError(msg);
      }
      // Only an axis still at 1 gets here, and 0 replaces it too: {1, 3} with {0, 3} gives the
      // empty {0, 3}.
      dim = shape[k];
    }
  }
  for (const auto& [shape, strides] : operands) {
    const std::size_t lead = nd - shape.size();
    // Leading axes the operand lacks keep stride 0, so {3} against {2, 3} is read again for the
    // second row.
    Strides s(nd, 0);
    for (std::size_t k = 0; k < shape.size(); ++k) {
      // A stretched axis repeats the one element it has.
      s[lead + k] = shape[k] == 1 ? 0 : strides[k];
    }
    b.strides.push_back(std::move(s));
  }
  return b;
}

}  // namespace vesk::detail
