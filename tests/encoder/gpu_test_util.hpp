#pragma once

// Fixtures of the CUDA back end's tests: hooks that put the back end on the
// CPU, a small network and a small two-band cube.

#include <cmath>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"

namespace vesk::gpu {

// The source value of band b at (frame f, row y, column x) of set_cube's cube.
inline float cube_value(int f, int y, int x, int b) {
  return b == 0 ? 0.2f + 0.5f * std::sin(0.5f * x + 0.3f * y + 0.4f * f) : 0.5f + 0.3f * std::cos(0.2f * x - 0.4f * y);
}

inline BackendHooks cpu_hooks() {
  BackendHooks h;
  h.has_tcnn = [] { return true; };
  h.cuda_available = [] { return false; };
  h.device = "cpu";
  return h;
}

inline BuildModelOptions small_model(std::vector<double> block = {1, 1}) {
  return {.xy_hash_size = 10,
          .xy_base_resolution = 4,
          .xy_n_levels = 2,
          .xy_per_level_scale = 2.0,
          .xy_features_per_level = 2,
          .t_hash_size = 10,
          .t_base_resolution = 2,
          .t_n_levels = 2,
          .t_per_level_scale = 2.0,
          .t_features_per_level = 2,
          .spatial_scale = 1.0,
          .decoder_hidden = 16,
          .n_hidden_layers = 1,
          .block_size = std::move(block)};
}

// A smooth 2-band cube of 4 frames of 6 x 6 pixels: pixel (0, 0) has no data,
// and one valid pixel holds NaN in band 0 (a target no loss may see).
inline void set_cube(VESKCompressor& c, int t = 4, int h = 6, int w = 6) {
  NDArray<float> v({std::size_t(t), std::size_t(h), std::size_t(w), 2}, 0.0f);
  NDArray<bool> nd({std::size_t(t), std::size_t(h), std::size_t(w)}, false);
  for (int f = 0; f < t; ++f)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        v(f, y, x, 0) = cube_value(f, y, x, 0);
        v(f, y, x, 1) = cube_value(f, y, x, 1);
        if (x == 0 && y == 0) nd(f, y, x) = true;
      }
  v(1, 2, 3, 0) = std::nanf("");
  c.volume = Volume(std::move(v));
  c.nodata_mask_vol = std::move(nd);
  c.trans_matrix = std::vector<double>{1.0, 0.0, 0.0, 0.0, -1.0, 0.0};
  Json ts = Json::array(), tn = Json::array();
  for (int f = 0; f < t; ++f) {
    ts.push_back("2020-01-0" + std::to_string(f + 1) + " 00:00:00");
    tn.push_back(double(f) / (t - 1));
  }
  c.meta_info = Json{{"timestamps", ts}, {"t_norms", tn}, {"height", h}, {"width", w}, {"n_bands", 2}};
}

}  // namespace vesk::gpu
