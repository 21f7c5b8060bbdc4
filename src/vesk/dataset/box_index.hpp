#pragma once

// Which box holds each point, for routing points to collection members.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vesk/core/ndarray.hpp"

namespace vesk {

// Boxes (M, 4: west, south, east, north; west and south inclusive) indexed
// for point lookups. Each box is listed in at most four cells of one level
// of a pyramid of grids (the finest level whose cells are as large as the
// box), so the index costs memory in proportion to the boxes however much
// they overlap; a point tests the boxes of its cell on the levels in use.
class BoxIndex {
 public:
  explicit BoxIndex(const NDArray<double>& boxes);

  // For each point (x, y) of `points` (N, 2), the index of the first box
  // that holds it, or -1. Many points are looked up on up to `threads`
  // threads.
  std::vector<std::int64_t> first_holding(const NDArray<double>& points, int threads = 1) const;

  // Cell entries over all levels (at most four per box).
  std::size_t entries() const { return listed_.size(); }

 private:
  struct Level {
    std::int64_t nx = 1, ny = 1;
    double kx = 0.0, ky = 0.0;       // cells per unit of position
    std::vector<std::size_t> start;  // each cell's first entry in listed_, then the end
  };
  std::int64_t cell_x(const Level& l, double x) const;
  std::int64_t cell_y(const Level& l, double y) const;

  std::vector<std::array<double, 4>> boxes_;
  double w0_, s0_, e0_, n0_;    // union of the boxes (may be endless)
  double gx_ = 0.0, gy_ = 0.0;  // west and south of the grids (finite)
  std::vector<Level> levels_;   // coarsest first; levels without boxes dropped
  std::vector<std::size_t> listed_;
};

// BoxIndex(boxes).first_holding(points, threads).
std::vector<std::int64_t> first_box_holding(const NDArray<double>& boxes, const NDArray<double>& points,
                                            int threads = 1);

}  // namespace vesk
