#include "vesk/dataset/box_index.hpp"

#include <algorithm>
#include <array>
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
  std::vector<std::array<double, 4>> bx(M);
  for (std::size_t i = 0; i < M; ++i) bx[i] = {boxes(i, 0), boxes(i, 1), boxes(i, 2), boxes(i, 3)};
  double w0 = std::numeric_limits<double>::infinity(), s0 = w0, e0 = -w0, n0 = -w0;
  for (const auto& b : bx) {
    w0 = std::min(w0, b[0]), s0 = std::min(s0, b[1]);
    e0 = std::max(e0, b[2]), n0 = std::max(n0, b[3]);
  }
  const bool finite = std::isfinite(w0) && std::isfinite(s0) && std::isfinite(e0) && std::isfinite(n0);
  const auto side = static_cast<std::int64_t>(std::clamp(std::ceil(std::sqrt(static_cast<double>(M))), 1.0, 1024.0));
  const std::int64_t nx = finite && e0 > w0 ? side : 1, ny = finite && n0 > s0 ? side : 1;
  // Cells per unit of position. Boxes and points go through the same
  // functions, which never decrease as positions grow: that, not the exact
  // cell borders, is what keeps the lookup right.
  const double kx = nx > 1 ? static_cast<double>(nx) / (e0 - w0) : 0.0,
               ky = ny > 1 ? static_cast<double>(ny) / (n0 - s0) : 0.0;
  // Clamped first, so that truncating is flooring and never overflows.
  const auto last_x = static_cast<double>(nx - 1), last_y = static_cast<double>(ny - 1);
  // One column (or row): no arithmetic, which could meet an endless box.
  auto cell_x = [&](double x) {
    return nx > 1 ? static_cast<std::int64_t>(std::clamp((x - w0) * kx, 0.0, last_x)) : std::int64_t{0};
  };
  auto cell_y = [&](double y) {
    return ny > 1 ? static_cast<std::int64_t>(std::clamp((y - s0) * ky, 0.0, last_y)) : std::int64_t{0};
  };
  // Each cell's boxes in order, as one list with each cell's start.
  struct Reach {
    std::int64_t x0, x1, y0, y1;
  };
  std::vector<Reach> reach(M, Reach{0, -1, 0, -1});
  const auto cell_count = static_cast<std::size_t>(nx * ny);
  std::vector<std::uint32_t> start(cell_count + 1, 0);
  for (std::size_t i = 0; i < M; ++i) {
    const auto& b = bx[i];
    // A box with a bound that is no number holds no point.
    if (std::isnan(b[0]) || std::isnan(b[1]) || std::isnan(b[2]) || std::isnan(b[3])) continue;
    // East and north edges are excluded: the last cell a box reaches is the
    // cell of the largest position below its edge. (A box ending on a cell
    // border then stays out of the next cell, where it would only cost its
    // neighbours a failed test.)
    const double inf = std::numeric_limits<double>::infinity();
    Reach& r = reach[i];
    r = {cell_x(b[0]), cell_x(std::nextafter(b[2], -inf)), cell_y(b[1]), cell_y(std::nextafter(b[3], -inf))};
    for (std::int64_t cy = r.y0; cy <= r.y1; ++cy)
      for (std::int64_t cx = r.x0; cx <= r.x1; ++cx) ++start[static_cast<std::size_t>(cy * nx + cx) + 1];
  }
  for (std::size_t c = 0; c < cell_count; ++c) start[c + 1] += start[c];
  std::vector<std::uint32_t> listed(start.back()), fill(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < M; ++i) {
    const Reach& r = reach[i];
    for (std::int64_t cy = r.y0; cy <= r.y1; ++cy)
      for (std::int64_t cx = r.x0; cx <= r.x1; ++cx)
        listed[fill[static_cast<std::size_t>(cy * nx + cx)]++] = static_cast<std::uint32_t>(i);
  }
  // Points look up apart: the boxes of a million points are a few
  // milliseconds of one thread.
  native::detail::parallel_ranges(N, 16384, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const double x = p[2 * k], y = p[2 * k + 1];
      if (!(x >= w0 && x < e0 && y >= s0 && y < n0)) continue;  // outside every box (or NaN)
      const auto c = static_cast<std::size_t>(cell_y(y) * nx + cell_x(x));
      for (std::uint32_t j = start[c]; j < start[c + 1]; ++j) {
        const auto& b = bx[listed[j]];
        if (b[0] <= x && x < b[2] && b[1] <= y && y < b[3]) {
          assigned[k] = static_cast<std::int64_t>(listed[j]);
          break;
        }
      }
    }
  });
  return assigned;
}

}  // namespace vesk
