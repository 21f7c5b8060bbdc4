#include "vesk/dataset/box_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vesk/native/work_pool.hpp"

namespace vesk {

std::vector<std::int64_t> first_box_holding(const NDArray<double>& boxes, const NDArray<double>& points, int threads) {
  const std::size_t N = points.dim(0), M = boxes.dim(0);
  std::vector<std::int64_t> assigned(N, -1);
  if (N == 0 || M == 0) return assigned;
  const double* p = points.data();
  // A grid over the boxes' union with about one box per cell, each cell
  // listing the boxes that reach it in order: a point tests only its cell's
  // boxes, and the first that holds it wins, as when every box is tested in
  // order.
  double w0 = std::numeric_limits<double>::infinity(), s0 = w0, e0 = -w0, n0 = -w0;
  for (std::size_t i = 0; i < M; ++i) {
    w0 = std::min(w0, boxes(i, 0)), s0 = std::min(s0, boxes(i, 1));
    e0 = std::max(e0, boxes(i, 2)), n0 = std::max(n0, boxes(i, 3));
  }
  const bool finite = std::isfinite(w0) && std::isfinite(s0) && std::isfinite(e0) && std::isfinite(n0);
  const auto side = static_cast<std::int64_t>(std::clamp(std::ceil(std::sqrt(static_cast<double>(M))), 1.0, 1024.0));
  const std::int64_t nx = finite && e0 > w0 ? side : 1, ny = finite && n0 > s0 ? side : 1;
  const double cw = nx > 1 ? (e0 - w0) / static_cast<double>(nx) : 1.0,
               ch = ny > 1 ? (n0 - s0) / static_cast<double>(ny) : 1.0;
  auto cell_x = [&](double x) {
    return nx > 1 ? std::clamp(static_cast<std::int64_t>(std::floor((x - w0) / cw)), std::int64_t{0}, nx - 1) : 0;
  };
  auto cell_y = [&](double y) {
    return ny > 1 ? std::clamp(static_cast<std::int64_t>(std::floor((y - s0) / ch)), std::int64_t{0}, ny - 1) : 0;
  };
  std::vector<std::vector<std::uint32_t>> cells(static_cast<std::size_t>(nx * ny));
  for (std::size_t i = 0; i < M; ++i) {
    // A box with a bound that is no number holds no point.
    if (std::isnan(boxes(i, 0)) || std::isnan(boxes(i, 1)) || std::isnan(boxes(i, 2)) || std::isnan(boxes(i, 3)))
      continue;
    const std::int64_t x0 = cell_x(boxes(i, 0)), x1 = cell_x(boxes(i, 2));
    const std::int64_t y0 = cell_y(boxes(i, 1)), y1 = cell_y(boxes(i, 3));
    for (std::int64_t cy = y0; cy <= y1; ++cy)
      for (std::int64_t cx = x0; cx <= x1; ++cx)
        cells[static_cast<std::size_t>(cy * nx + cx)].push_back(static_cast<std::uint32_t>(i));
  }
  // Points look up apart: the boxes of a million points are a few
  // milliseconds of one thread.
  native::detail::parallel_ranges(N, 16384, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const double x = p[2 * k], y = p[2 * k + 1];
      if (!(x >= w0 && x < e0 && y >= s0 && y < n0)) continue;  // outside every box (or NaN)
      for (const std::uint32_t i : cells[static_cast<std::size_t>(cell_y(y) * nx + cell_x(x))]) {
        if (boxes(i, 0) <= x && x < boxes(i, 2) && boxes(i, 1) <= y && y < boxes(i, 3)) {
          assigned[k] = static_cast<std::int64_t>(i);
          break;
        }
      }
    }
  });
  return assigned;
}

}  // namespace vesk
