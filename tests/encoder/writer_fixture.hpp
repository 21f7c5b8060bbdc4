#pragma once

// A small trained chunk for the writer tests: a synthetic cube (smooth
// pattern, seasonal signal, a few no-data pixels and planted spikes) in a
// native_cpu compressor whose network is trained briefly through the runtime
// trainer adapter.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compressor_test_util.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"

namespace vesk::test {

// The runtime trainer adapter as the compressor's model, counting how often
// the writer releases its training pools.
class TrainerModel : public CompressorModel {
 public:
  TrainerModel(const Json& config, const std::string& device)
      : trainer_(std::make_shared<NativeTrainer>(config, device)) {}

  NDArray<float> forward(ArrayView<const float> coords) override { return trainer_->forward(coords); }
  std::string device() const override { return trainer_->device(); }
  std::optional<std::string> fallback_reason() const override { return trainer_->fallback_reason(); }
  std::int64_t initialize_weights(std::int64_t seed) override { return trainer_->initialize_weights(seed); }
  std::shared_ptr<NativeTrainer> native_trainer() const override { return trainer_; }
  void clear_training_pools() override {
    ++pool_clears;
    CompressorModel::clear_training_pools();
  }

  NativeTrainer& trainer() { return *trainer_; }
  int pool_clears = 0;

 private:
  std::shared_ptr<NativeTrainer> trainer_;
};

struct CubeRecipe {
  std::size_t T = 6, H = 14, W = 12, C = 3;
  unsigned seed = 5;
  // (frame, row, column, band, added value)
  std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t, float>> spikes = {};
  bool disable_temporal = false;
  int train_steps = 300;
  // Train through the compressor's own fit() for this many epochs instead of
  // `train_steps` plain full-batch steps.
  int fit_epochs = 0;
};

struct TrainedChunk {
  std::optional<VESKCompressor> compressor;
  std::shared_ptr<TrainerModel> trainer;
  NDArray<float> cube;   // (T, H, W, C) physical values as handed over
  NDArray<bool> nodata;  // (T, H, W), true = no data
  CubeRecipe recipe;

  VESKCompressor& c() { return *compressor; }
};

inline BuildModelOptions small_model(bool disable_temporal) {
  return {.xy_hash_size = 12,
          .xy_base_resolution = 4,
          .xy_n_levels = 4,
          .xy_per_level_scale = 1.6,
          .xy_features_per_level = 2,
          .t_hash_size = 8,
          .t_base_resolution = 2,
          .t_n_levels = 2,
          .t_per_level_scale = 1.5,
          .t_features_per_level = 2,
          .spatial_scale = 1.0,
          .decoder_hidden = 16,
          .n_hidden_layers = 1,
          .disable_temporal = disable_temporal};
}

// Normalised (x, y, t) of sample row `row` of the prepared layout.
inline void sample_coords(const VESKCompressor& c, std::size_t row, float* out) {
  const std::size_t cells = c.xyz_cache->dim(0);
  const std::size_t frame = row / cells, cell = row % cells;
  out[0] = (*c.xyz_cache)(cell, 0);
  out[1] = (*c.xyz_cache)(cell, 1);
  out[2] = (*c.time_lut)[frame];
}

inline TrainedChunk make_trained_chunk(const CubeRecipe& recipe = {}) {
  TrainedChunk tc;
  tc.recipe = recipe;
  const std::size_t T = recipe.T, H = recipe.H, W = recipe.W, C = recipe.C;
  tc.cube = NDArray<float>(Shape{T, H, W, C});
  tc.nodata = NDArray<bool>(Shape{T, H, W});
  std::mt19937 rng(recipe.seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t r = 0; r < H; ++r) {
      for (std::size_t col = 0; col < W; ++col) {
        for (std::size_t b = 0; b < C; ++b) {
          const float season = 0.1f * std::sin(6.2831853f * float(t) / float(T));
          tc.cube(t, r, col, b) = 0.3f + 0.1f * float(b) + 0.15f * std::sin(0.35f * float(r) + 0.25f * float(col)) +
                                  season + 0.01f * u(rng);
        }
        // Pixel (0, 0) never has data; a few others miss single frames.
        tc.nodata(t, r, col) = (r == 0 && col == 0) || u(rng) < 0.03f;
      }
    }
  }
  for (const auto& [t, r, col, b, add] : recipe.spikes) {
    tc.cube(t, r, col, b) += add;
    tc.nodata(t, r, col) = false;
  }
  for (std::size_t p = 0; p < T * H * W; ++p) {
    if (tc.nodata[p]) {
      for (std::size_t b = 0; b < C; ++b) tc.cube[p * C + b] = std::nanf("");
    }
  }

  tc.compressor.emplace(quiet_compressor("native_cpu"));
  VESKCompressor& c = *tc.compressor;
  Json stamps = Json::array(), tn = Json::array();
  for (std::size_t t = 0; t < T; ++t) {
    stamps.push_back("2024-01-" + std::string(t + 1 < 10 ? "0" : "") + std::to_string(t + 1) + " 10:30:00");
    tn.push_back(T > 1 ? double(t) / double(T - 1) : 0.0);
  }
  c.meta_info = Json::object({{"timestamps", stamps},
                              {"t_norms", tn},
                              {"crs", "EPSG:32633"},
                              {"transform", Json::array({30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0})},
                              {"width", W},
                              {"height", H},
                              {"n_bands", C}});
  c.volume = Volume(tc.cube);
  c.nodata_mask_vol = tc.nodata;
  c.trainer_factory = [&tc](const Json& config, const std::string& device) {
    tc.trainer = std::make_shared<TrainerModel>(config, device);
    return tc.trainer;
  };
  printed([&] {
    c.prepare_training_data_optimized();
    c.build_vesk_model(small_model(recipe.disable_temporal));
  });
  c.trainer_factory = [](const Json& config, const std::string& device) {
    return std::make_shared<TrainerModel>(config, device);
  };

  if (recipe.fit_epochs > 0) {
    const ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "2048");
    printed([&] { c.fit({.epochs = recipe.fit_epochs}); });
    return tc;
  }

  // A short full-batch training run on every valid sample.
  const auto& values = std::get<NDArray<float>>(*c.cpu_values);
  std::vector<float> coords, targets;
  for (std::size_t row = 0; row < c.cpu_mask->size(); ++row) {
    if (!(*c.cpu_mask)[row]) continue;
    float xyz[3];
    sample_coords(c, row, xyz);
    coords.insert(coords.end(), xyz, xyz + 3);
    targets.insert(targets.end(), values.data() + row * C, values.data() + (row + 1) * C);
  }
  const std::size_t m = coords.size() / 3;
  for (int step = 0; step < recipe.train_steps; ++step) {
    tc.trainer->trainer().train_step({coords.data(), {m, 3}}, {targets.data(), {m, C}}, 0.01);
  }
  return tc;
}

}  // namespace vesk::test
