// Time to train one chunk through VESKCompressor::fit with the default
// options on the CPU runtime, for a synthetic cube (smooth spatial pattern
// plus a seasonal signal), and the reconstruction error reached.
//
//   bench_fit_chunk [frames rows columns bands] [--mode native_cpu|native_wgpu|native_cuda]
//
// The batch-size variables (VESKLIB_NATIVE_BATCH_CAP, ...) apply as usual, so
// a run with and without them shows what they change.

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "options.hpp"
#include "vesk/encoder/compressor.hpp"

using namespace vesk;

// Builds a cube in memory, hands it to a compressor by filling its public fields, then runs the
// preparation, model building and training steps in that order. Only the training call lies
// between the two clock readings, so setup and scoring do not count in the time. Afterwards the
// trained model is evaluated at the coordinates of each prepared sample, and its output is
// compared with the prepared targets rather than with the raw cube.
int main(int argc, char** argv) {
  std::vector<std::size_t> dims = {20, 16, 20, 3};
  std::string mode = "native_cpu";
  bench_cli::Options opts("bench_fit_chunk",
                          "Time to train one synthetic chunk through VESKCompressor::fit with the default options, "
                          "and the\nreconstruction error reached.");
  // The lower bound of 1 on each size keeps the divisions by T, H and W below away from zero.
  opts.positional("frames", dims[0], 1, 100000, "frames of the chunk")
      .positional("rows", dims[1], 1, 100000, "rows of the chunk")
      .positional("columns", dims[2], 1, 100000, "columns of the chunk")
      .positional("bands", dims[3], 1, 1000, "bands of the chunk")
      .option(
          "--mode", "MODE", mode, "train mode",
          [](const std::string& m) { return m == "native_cpu" || m == "native_wgpu" || m == "native_cuda"; },
          "native_cpu, native_wgpu or native_cuda");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const std::size_t T = dims[0], H = dims[1], W = dims[2], C = dims[3];

  VESKCompressor c({.train_mode = mode});
  NDArray<float> cube(Shape{T, H, W, C});
  Json t_norms = Json::array();
  for (std::size_t t = 0; t < T; ++t) {
    // Frame times run from 0 to 1 with both ends included: with 20 frames, t = 19 gives 19 / 19 =
    // 1. A single frame would divide zero by zero, hence the fixed 0.
    t_norms.push_back(T > 1 ? double(t) / double(T - 1) : 0.0);
    // Dividing by T, not T - 1, makes the frames span one full period without the last repeating
    // the first; with 20 frames the peak is at t = 5.
    const double season = std::sin(2.0 * std::numbers::pi * double(t) / double(T));
    for (std::size_t r = 0; r < H; ++r) {
      for (std::size_t col = 0; col < W; ++col) {
        // Pixel centres, so x and y stay strictly inside 0 to 1: with 20 columns, x goes from
        // 0.025 to 0.975.
        const double x = (double(col) + 0.5) / double(W), y = (double(r) + 0.5) / double(H);
        for (std::size_t b = 0; b < C; ++b) {
          const double spatial = std::sin(std::numbers::pi * x * (1.0 + 0.5 * double(b))) * std::cos(2.0 * y);
          cube(t, r, col, b) = static_cast<float>(0.1 * double(b + 1) + 0.15 * spatial + 0.1 * season * (1.0 + x));
        }
      }
    }
  }
  c.volume = Volume(std::move(cube));
  c.nodata_mask_vol = NDArray<bool>(Shape{T, H, W});
  c.meta_info["t_norms"] = t_norms;
  c.meta_info["height"] = H;
  c.meta_info["width"] = W;
  c.meta_info["n_bands"] = C;
  c.prepare_training_data_optimized();
  c.build_vesk_model({.xy_hash_size = 12,
                      .xy_base_resolution = 4,
                      .xy_n_levels = 4,
                      .xy_per_level_scale = 2.0,
                      .xy_features_per_level = 2,
                      .t_hash_size = 12,
                      .t_base_resolution = 2,
                      .t_n_levels = 4,
                      .t_per_level_scale = 2.0,
                      .t_features_per_level = 2,
                      .spatial_scale = 1.0,
                      .decoder_hidden = 32,
                      .n_hidden_layers = 2});

  const auto start = std::chrono::steady_clock::now();
  c.fit();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Error of the trained network on every sample, in normalised units.
  const TargetRows values(*c.cpu_values);
  const std::size_t rows = values.rows(), cells = c.xyz_cache->dim(0);
  NDArray<float> coords(Shape{rows, 3});
  for (std::size_t i = 0; i < rows; ++i) {
    // Samples are taken as frame after frame, each with the same cell order. With 320 cells, row
    // 645 is cell 5 of frame 2.
    coords(i, 0) = (*c.xyz_cache)(i % cells, 0);
    coords(i, 1) = (*c.xyz_cache)(i % cells, 1);
    coords(i, 2) = (*c.time_lut)[i / cells];
  }
  const NDArray<float> out = c.model->forward(coords.view());
  std::vector<float> row(C);
  double sum = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    values.row(i, row.data());
    // Summing in double keeps small squared errors from being lost as the total grows over rows x
    // C terms.
    for (std::size_t b = 0; b < C; ++b) sum += std::pow(double(out(i, b)) - double(row[b]), 2);
  }
  fmt::print("\nchunk {}x{}x{}x{} ({} samples), mode {}: fit {:.2f} s, RMSE {:.4f} of the band range\n", T, H, W, C,
             rows, mode, seconds, std::sqrt(sum / double(rows * C)));
  return 0;
}
