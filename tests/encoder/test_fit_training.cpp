// In-memory native training end to end: a small synthetic cube trained
// through fit() on the CPU runtime, the run's set-up checks and lines, the
// resident-pool hand-over on a GPU trainer and the shutdown of the batch
// producer when a run fails.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/native_training.hpp"
#include "vesk/encoder/runtime_trainer.hpp"

using namespace vesk;
using vesk::test::error_text;
using vesk::test::printed;
using vesk::test::quiet_compressor;
using vesk::test::ScopedEnv;

namespace {

constexpr std::size_t kT = 20, kH = 16, kW = 20, kC = 3;

// A smooth spatial pattern plus a seasonal signal per band, in reflectance-
// like units; `gap` frames-worth of pixels marked as no data when asked.
void load_synthetic_cube(VESKCompressor& c, bool with_gaps = false) {
  NDArray<float> cube(Shape{kT, kH, kW, kC});
  NDArray<bool> nodata(Shape{kT, kH, kW});
  Json t_norms = Json::array();
  for (std::size_t t = 0; t < kT; ++t) {
    t_norms.push_back(double(t) / double(kT - 1));
    const double season = std::sin(2.0 * std::numbers::pi * double(t) / double(kT));
    for (std::size_t r = 0; r < kH; ++r) {
      for (std::size_t col = 0; col < kW; ++col) {
        const double x = (double(col) + 0.5) / kW, y = (double(r) + 0.5) / kH;
        for (std::size_t b = 0; b < kC; ++b) {
          const double spatial = std::sin(std::numbers::pi * x * (1.0 + 0.5 * double(b))) * std::cos(2.0 * y);
          cube(t, r, col, b) = static_cast<float>(0.1 * double(b + 1) + 0.15 * spatial + 0.1 * season * (1.0 + x));
        }
        nodata(t, r, col) = with_gaps && (t * 7 + r * 3 + col) % 11 == 0;
      }
    }
  }
  c.volume = Volume(std::move(cube));
  c.nodata_mask_vol = std::move(nodata);
  c.meta_info["t_norms"] = t_norms;
  c.meta_info["height"] = kH;
  c.meta_info["width"] = kW;
  c.meta_info["n_bands"] = kC;
}

BuildModelOptions small_model() {
  return {.xy_hash_size = 12,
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
          .n_hidden_layers = 2};
}

// A prepared compressor with a built trainer.
VESKCompressor prepared(const std::string& mode, bool with_gaps = false) {
  VESKCompressor c = quiet_compressor(mode);
  load_synthetic_cube(c, with_gaps);
  printed([&] {
    c.prepare_training_data_optimized();
    c.build_vesk_model(small_model());
  });
  return c;
}

// Root mean square error of the trainer's output against the prepared
// targets (normalised units, so 0.02 is 2 % of each band's range), per band.
std::vector<double> rmse_per_band(VESKCompressor& c) {
  NDArray<float> values;
  if (const auto* f32 = std::get_if<NDArray<float>>(&*c.cpu_values)) {
    values = *f32;
  } else {
    const auto& f16 = std::get<NDArray<half>>(*c.cpu_values);
    values = NDArray<float>(f16.shape());
    halves_to_floats(f16.data(), values.data(), f16.size());
  }
  const std::size_t rows = values.dim(0), cells = c.xyz_cache->dim(0);
  NDArray<float> coords(Shape{rows, 3});
  for (std::size_t i = 0; i < rows; ++i) {
    coords(i, 0) = (*c.xyz_cache)(i % cells, 0);
    coords(i, 1) = (*c.xyz_cache)(i % cells, 1);
    coords(i, 2) = (*c.time_lut)[i / cells];
  }
  const NDArray<float> out = c.model->forward(coords.view());
  std::vector<double> sum(kC, 0.0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!(*c.cpu_mask)[i]) continue;
    ++n;
    for (std::size_t b = 0; b < kC; ++b) {
      const double d = double(out(i, b)) - double(values(i, b));
      sum[b] += d * d;
    }
  }
  for (double& s : sum) s = std::sqrt(s / double(n));
  return sum;
}

// Threads of this process whose name starts with `prefix`.
[[maybe_unused]] int threads_named(const std::string& prefix) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Training to the target accuracy

TEST(FitTraining, ReachesTwoPercentOnCpuAndOnTheDefaultModesFallback) {
  vesk::test::RuntimeRegistryGuard registry;  // the CPU runtime on one thread
  ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "2048");
  for (const std::string mode : {"native_cpu", "native_wgpu"}) {
    SCOPED_TRACE(mode);
    VESKCompressor c = prepared(mode, /*with_gaps=*/true);
    if (mode == "native_wgpu") {
      // No WGPU runtime in this build: the trainer runs on the CPU.
      EXPECT_EQ(c.model->device(), "cpu");
      EXPECT_TRUE(c.native_fallback_reason);
    }
    bool trained = false;
    const auto start = std::chrono::steady_clock::now();
    const std::string out = printed([&] { trained = c.fit(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(trained);
    EXPECT_NE(out.find("Native batch size auto-adjusted to 2048 (requested 524288; env cap=2048).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Native Training Start: backend=native_cpu, epochs=100, LR=0.01, batch=2048\n"),
              std::string::npos)
        << out;
    const std::vector<double> rmse = rmse_per_band(c);
    for (std::size_t b = 0; b < kC; ++b) EXPECT_LT(rmse[b], 0.02) << "band " << b;
    std::printf("[%s] fit %.2f s, RMSE %.4f %.4f %.4f of range\n", mode.c_str(), seconds, rmse[0], rmse[1], rmse[2]);
  }
}
