#include "vesk/dataset/box_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "vesk/native/work_pool.hpp"

namespace vesk {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool has_nan(const std::array<double, 4>& b) {
  return std::isnan(b[0]) || std::isnan(b[1]) || std::isnan(b[2]) || std::isnan(b[3]);
}

}  // namespace

// Cells per unit of position. Boxes and points go through the same
// functions, which never decrease as positions grow: that, not the exact
// cell borders, is what keeps the lookup right. Clamped first, so that
// truncating is flooring and never overflows; one column (or row) does no
// arithmetic, which could meet an endless box.
std::int64_t BoxIndex::cell_x(const Level& l, double x) const {
  return l.nx > 1 ? static_cast<std::int64_t>(std::clamp((x - gx_) * l.kx, 0.0, static_cast<double>(l.nx - 1)))
                  : std::int64_t{0};
}

std::int64_t BoxIndex::cell_y(const Level& l, double y) const {
  return l.ny > 1 ? static_cast<std::int64_t>(std::clamp((y - gy_) * l.ky, 0.0, static_cast<double>(l.ny - 1)))
                  : std::int64_t{0};
}

BoxIndex::BoxIndex(const NDArray<double>& boxes) : w0_(kInf), s0_(kInf), e0_(-kInf), n0_(-kInf) {
  const std::size_t M = boxes.dim(0);
  boxes_.resize(M);
  // The union of the boxes, for points outside every box, and the extent of
  // their finite edges, which the grids cover (an endless box reaches the
  // grids' outer cells).
  double gx1 = -kInf, gy1 = -kInf;
  gx_ = gy_ = kInf;
  std::size_t valid = 0;
  for (std::size_t i = 0; i < M; ++i) {
    auto& b = boxes_[i];
    b = {boxes(i, 0), boxes(i, 1), boxes(i, 2), boxes(i, 3)};
    // A box with a bound that is no number holds no point.
    if (has_nan(b)) continue;
    ++valid;
    w0_ = std::min(w0_, b[0]), s0_ = std::min(s0_, b[1]);
    e0_ = std::max(e0_, b[2]), n0_ = std::max(n0_, b[3]);
    for (int k : {0, 2})
      if (std::isfinite(b[k])) gx_ = std::min(gx_, b[k]), gx1 = std::max(gx1, b[k]);
    for (int k : {1, 3})
      if (std::isfinite(b[k])) gy_ = std::min(gy_, b[k]), gy1 = std::max(gy1, b[k]);
  }
  if (valid == 0) return;
  // Levels 0..depth, each with twice the cells of the one before along each
  // axis, the finest with about one cell per box.
  int depth = 0;
  const double side = std::ceil(std::sqrt(static_cast<double>(valid)));
  while (depth < 10 && std::ldexp(1.0, depth) < side) ++depth;
  const bool split_x = gx1 > gx_, split_y = gy1 > gy_;
  std::vector<Level> levels(static_cast<std::size_t>(depth) + 1);
  for (int L = 0; L <= depth; ++L) {
    Level& l = levels[static_cast<std::size_t>(L)];
    const auto n = std::int64_t{1} << L;
    if (split_x) l.nx = n, l.kx = static_cast<double>(n) / (gx1 - gx_);
    if (split_y) l.ny = n, l.ky = static_cast<double>(n) / (gy1 - gy_);
    // An extent too small (or too large) for its cells: one column or row.
    if (!std::isfinite(l.kx)) l.nx = 1, l.kx = 0.0;
    if (!std::isfinite(l.ky)) l.ny = 1, l.ky = 0.0;
    l.start.assign(static_cast<std::size_t>(l.nx * l.ny) + 1, 0);
  }
  // Each box goes to the finest level on which it reaches at most two
  // cells each way. East and north edges are excluded: the last cell a box
  // reaches is the cell of the largest position below its edge.
  struct Reach {
    int level = -1;
    std::int64_t x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  };
  std::vector<Reach> reach(M);
  for (std::size_t i = 0; i < M; ++i) {
    const auto& b = boxes_[i];
    if (has_nan(b)) continue;
    for (int L = depth; L >= 0; --L) {
      const Level& l = levels[static_cast<std::size_t>(L)];
      const Reach r{L, cell_x(l, b[0]), cell_x(l, std::nextafter(b[2], -kInf)), cell_y(l, b[1]),
                    cell_y(l, std::nextafter(b[3], -kInf))};
      if (r.x1 - r.x0 <= 1 && r.y1 - r.y0 <= 1) {
        reach[i] = r;
        break;
      }
    }
  }
  // Each cell's boxes in order, as one list with each cell's start.
  const auto each_cell = [&](const Reach& r, auto&& f) {
    if (r.level < 0) return;
    Level& l = levels[static_cast<std::size_t>(r.level)];
    for (std::int64_t cy = r.y0; cy <= r.y1; ++cy)
      for (std::int64_t cx = r.x0; cx <= r.x1; ++cx) f(l, static_cast<std::size_t>(cy * l.nx + cx));
  };
  for (const Reach& r : reach) each_cell(r, [](Level& l, std::size_t c) { ++l.start[c + 1]; });
  std::size_t total = 0;
  for (Level& l : levels) {
    l.start[0] = total;
    for (std::size_t c = 1; c < l.start.size(); ++c) l.start[c] += l.start[c - 1];
    total = l.start.back();
  }
  listed_.resize(total);
  std::vector<std::vector<std::size_t>> fill(levels.size());
  for (std::size_t L = 0; L < levels.size(); ++L) fill[L].assign(levels[L].start.begin(), levels[L].start.end() - 1);
  for (std::size_t i = 0; i < M; ++i)
    each_cell(reach[i],
              [&](Level& l, std::size_t c) { listed_[fill[static_cast<std::size_t>(&l - levels.data())][c]++] = i; });
  for (Level& l : levels)
    if (l.start.back() > l.start.front()) levels_.push_back(std::move(l));
}

std::vector<std::int64_t> BoxIndex::first_holding(const NDArray<double>& points, int threads) const {
  const std::size_t N = points.dim(0);
  std::vector<std::int64_t> assigned(N, -1);
  if (N == 0 || levels_.empty()) return assigned;
  const double* p = points.data();
  // Points look up apart: the boxes of a million points are a few
  // milliseconds of one thread.
  native::detail::parallel_ranges(N, 16384, threads, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const double x = p[2 * k], y = p[2 * k + 1];
      if (!(x >= w0_ && x < e0_ && y >= s0_ && y < n0_)) continue;  // outside every box (or NaN)
      // The first box in order that holds the point, over the levels: each
      // cell lists its boxes in order, so a level stops at its first hit or
      // at a box after the best found so far.
      std::size_t best = std::numeric_limits<std::size_t>::max();
      for (const Level& l : levels_) {
        const auto c = static_cast<std::size_t>(cell_y(l, y) * l.nx + cell_x(l, x));
        for (std::size_t j = l.start[c]; j < l.start[c + 1]; ++j) {
          const std::size_t i = listed_[j];
          if (i >= best) break;
          const auto& b = boxes_[i];
          if (b[0] <= x && x < b[2] && b[1] <= y && y < b[3]) {
            best = i;
            break;
          }
        }
      }
      if (best != std::numeric_limits<std::size_t>::max()) assigned[k] = static_cast<std::int64_t>(best);
    }
  });
  return assigned;
}

std::vector<std::int64_t> first_box_holding(const NDArray<double>& boxes, const NDArray<double>& points, int threads) {
  if (points.dim(0) == 0 || boxes.dim(0) == 0) return std::vector<std::int64_t>(points.dim(0), -1);
  return BoxIndex(boxes).first_holding(points, threads);
}

}  // namespace vesk
