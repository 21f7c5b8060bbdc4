#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vesk/dataset/box_index.hpp"

namespace vesk {
namespace {

// The plain rule the index must keep: the first box, in order, that holds
// the point (west and south inclusive, east and north exclusive).
std::vector<std::int64_t> every_box_in_order(const NDArray<double>& boxes, const NDArray<double>& points) {
  std::vector<std::int64_t> out(points.dim(0), -1);
  for (std::size_t k = 0; k < points.dim(0); ++k)
    for (std::size_t i = 0; i < boxes.dim(0); ++i) {
      const double x = points(k, 0), y = points(k, 1);
      if (boxes(i, 0) <= x && x < boxes(i, 2) && boxes(i, 1) <= y && y < boxes(i, 3)) {
        out[k] = static_cast<std::int64_t>(i);
        break;
      }
    }
  return out;
}

TEST(BoxIndex, FirstBoxHoldingAgreesWithTestingEveryBox) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Layout {
    const char* name;
    std::vector<std::vector<double>> boxes;
  };
  std::vector<Layout> layouts = {
      {"one box", {{0, 0, 10, 10}}},
      {"2 x 2 tiles", {{0, 0, 10, 10}, {10, 0, 20, 10}, {0, 10, 10, 20}, {10, 10, 20, 20}}},
      {"overlaps, later box larger", {{5, 5, 8, 8}, {0, 0, 20, 20}, {4, 4, 9, 9}}},
      {"large box first", {{0, 0, 20, 20}, {5, 5, 8, 8}}},
      {"gaps and a lone far box", {{0, 0, 3, 3}, {7, 7, 9, 9}, {100, 100, 101, 101}}},
      {"empty, reversed and NaN boxes", {{5, 5, 5, 9}, {9, 9, 1, 1}, {nan, 0, 10, 10}, {0, 0, 10, 10}}},
      {"an endless box", {{2, 2, 4, 4}, {-inf, -inf, inf, inf}}},
      {"half-endless boxes", {{-inf, 0, 5, 5}, {3, 3, inf, 8}, {0, -inf, 2, inf}, {1, 1, 9, 9}}},
      {"nested boxes, smallest last", {{0, 0, 100, 100}, {10, 10, 60, 60}, {20, 20, 30, 30}, {21, 21, 22, 22}}},
      {"nested boxes, smallest first", {{21, 21, 22, 22}, {20, 20, 30, 30}, {10, 10, 60, 60}, {0, 0, 100, 100}}},
  };
  // Many tiles of a regular mosaic, listed out of order.
  Layout mosaic{"40 x 30 tiles, shuffled", {}};
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 40; ++c) mosaic.boxes.push_back({c * 2.5, r * 2.5, (c + 1) * 2.5, (r + 1) * 2.5});
  std::shuffle(mosaic.boxes.begin(), mosaic.boxes.end(), std::mt19937(3));
  layouts.push_back(mosaic);
  // Boxes of every size over one another, as members of several
  // resolutions and coverages might lie: small and large boxes share cells
  // of different levels.
  Layout mixed{"60 boxes of mixed sizes", {}};
  std::mt19937 mix(5);
  std::uniform_real_distribution<double> at(-5.0, 100.0), size(0.0, 1.0);
  for (int k = 0; k < 60; ++k) {
    const double w = std::pow(10.0, 2.0 * size(mix) - 0.5), h = std::pow(10.0, 2.0 * size(mix) - 0.5);
    const double x = at(mix), y = at(mix);
    mixed.boxes.push_back({x, y, x + w, y + h});
  }
  layouts.push_back(mixed);

  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-5.0, 105.0);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    NDArray<double> boxes(Shape{l.boxes.size(), 4});
    std::vector<double> xs;
    for (std::size_t i = 0; i < l.boxes.size(); ++i)
      for (std::size_t j = 0; j < 4; ++j) {
        boxes(i, j) = l.boxes[i][j];
        if (std::isfinite(l.boxes[i][j])) xs.push_back(l.boxes[i][j]);
      }
    // Random points, every pair of box edges (on the edges themselves and
    // just below them, where a box excluding its edge still holds a point)
    // and points that are no position at all.
    const std::size_t edges = xs.size();
    for (std::size_t k = 0; k < edges; ++k) xs.push_back(std::nextafter(xs[k], -inf));
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::vector<std::pair<double, double>> pts;
    for (int k = 0; k < 2000; ++k) pts.emplace_back(u(rng), u(rng));
    for (double x : xs)
      for (double y : xs) pts.emplace_back(x, y);
    pts.emplace_back(nan, 1.0);
    pts.emplace_back(1.0, inf);
    NDArray<double> points(Shape{pts.size(), 2});
    for (std::size_t k = 0; k < pts.size(); ++k) points(k, 0) = pts[k].first, points(k, 1) = pts[k].second;
    const std::vector<std::int64_t> want = every_box_in_order(boxes, points);
    EXPECT_EQ(first_box_holding(boxes, points), want);
    // Ranges of points looked up on several threads give the same answer.
    EXPECT_EQ(first_box_holding(boxes, points, 4), want);
  }
  EXPECT_TRUE(first_box_holding(NDArray<double>(Shape{0, 4}), NDArray<double>(Shape{3, 2}, 1.0)) ==
              std::vector<std::int64_t>(3, -1));
}

// A collection file may list one member many times, or many members that
// overlap: the index keeps to a few entries per box (it once listed every
// box in every cell it reached, M boxes in about M cells each, and its
// 32-bit counters wrapped from 65,536 boxes on).
TEST(BoxIndex, OverlappingBoxesCostEntriesInProportionToTheBoxes) {
  constexpr std::size_t M = 70000;
  struct Layout {
    const char* name;
    std::function<std::array<double, 4>(std::size_t)> box;
  };
  const std::vector<Layout> layouts = {
      {"one box listed again and again",
       [](std::size_t) {
         return std::array<double, 4>{0, 0, 3840, 3840};
       }},
      {"rows across the whole width",
       [](std::size_t i) {
         const double y = static_cast<double>(i % 1000) * 3.84;
         return std::array<double, 4>{0, y, 3840, y + 3.84};
       }},
      {"boxes growing from one corner",
       [](std::size_t i) {
         const double e = 3840.0 * static_cast<double>(i + 1) / M;
         return std::array<double, 4>{0, 0, e, e};
       }},
  };
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-10.0, 3850.0);
  NDArray<double> points(Shape{400, 2});
  for (std::size_t k = 0; k < points.size(); ++k) points[k] = u(rng);
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    NDArray<double> boxes(Shape{M, 4});
    for (std::size_t i = 0; i < M; ++i) {
      const auto b = l.box(i);
      for (std::size_t j = 0; j < 4; ++j) boxes(i, j) = b[j];
    }
    EXPECT_LE(BoxIndex(boxes).entries(), 4 * M);
    EXPECT_EQ(first_box_holding(boxes, points, 4), every_box_in_order(boxes, points));
  }
}

}  // namespace
}  // namespace vesk
