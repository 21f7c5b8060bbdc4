#pragma once

// A slow, literal evaluation of a chunk network, written apart from the
// runtime's kernels: positions, fractions and corner weights in float32 as
// the lookup defines them, signed 64-bit vertex arithmetic, everything else in
// double. The tests compare the fast paths with it and take finite
// differences of its loss.

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/native/layout.hpp"

namespace vesk_test {

using vesk::native::GridLayout;
using vesk::native::NetworkLayout;

// Table index of a vertex on one level (relative to the level, in entries).
std::int64_t reference_index(const GridLayout& g, int level, const std::int64_t* vertex);

// Output row of one point (x, y, t).
std::vector<double> reference_outputs(const NetworkLayout& L, const std::vector<double>& weights, const float* point);

// Weighted mean squared error over the finite targets.
double reference_loss(const NetworkLayout& L, const std::vector<double>& weights, const std::vector<float>& coords,
                      const std::vector<float>& targets, const std::vector<double>& loss_weights);

// Random weights of a useful size: tables uniform in [-1, 1], decoder blocks
// uniform in +-1/sqrt(fan in).
std::vector<float> random_weights(const NetworkLayout& L, unsigned seed);

// Configuration JSON of a small network.
struct SmallNet {
  int n_bands = 3;
  int xy_levels = 4, xy_features = 2, xy_hash = 6, xy_base = 4;
  double xy_scale = 1.5;
  int t_levels = 4, t_features = 2, t_hash = 8, t_base = 2;
  double t_scale = 1.5;
  double spatial_scale = 1.0;
  int hidden = 32, layers = 2;
  bool disable_temporal = false;
  int block_h = 1, block_w = 1;
  std::string json() const;
};

}  // namespace vesk_test
