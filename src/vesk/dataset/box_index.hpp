#pragma once

// Which box holds each point, for routing points to collection members.

#include <cstdint>
#include <vector>

#include "vesk/core/ndarray.hpp"

namespace vesk {

// For each point (x, y) of `points` (N, 2), the index of the first box of
// `boxes` (M, 4: west, south, east, north; west and south inclusive) that
// holds it, or -1. Costs about one box test per point whatever M is; many
// points are looked up on up to `threads` threads.
std::vector<std::int64_t> first_box_holding(const NDArray<double>& boxes, const NDArray<double>& points,
                                            int threads = 1);

}  // namespace vesk
