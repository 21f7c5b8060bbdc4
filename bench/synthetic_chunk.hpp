/*
 * Builds a compressed chunk in memory, ready for a benchmark to read. The settings function feeds
 * both the trainer and the chunk's metadata, so the stored weights match the network described
 * beside them. The blob function trains on random points, packs the weights as half floats,
 * compresses them and wraps them with the metadata. The weight seed and the sample seed are fixed,
 * so repeated calls draw the same inputs.
 */
#pragma once

// A small trained chunk blob for the read benchmarks: the timings depend on
// the model's size, not on its values, so one blob serves every chunk.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::bench {

inline Json synthetic_model_config(int n_bands) {
  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["n_bands"] = n_bands;
  c["xy_hash_size"] = 14;
  c["xy_base_resolution"] = 16;
  c["xy_n_levels"] = 8;
  c["xy_per_level_scale"] = 1.5;
  c["xy_features_per_level"] = 2;
  c["t_hash_size"] = 15;
  c["t_base_resolution"] = 8;
  c["t_n_levels"] = 6;
  c["t_per_level_scale"] = 1.5;
  c["t_features_per_level"] = 2;
  c["spatial_scale"] = 1.0;
  c["decoder_hidden"] = 32;
  c["n_hidden_layers"] = 2;
  c["spatial_dims"] = 2;
  c["disable_temporal"] = false;
  c["block_size"] = Json::array({1, 1});
  c["temporal_mode"] = "hash3d";
  return c;
}

// The network of synthetic_model_config trained for `steps` steps of `batch`
// samples on a smooth pattern, stored with float16 weights.
inline std::vector<std::uint8_t> synthetic_chunk_blob(int n_bands, std::size_t batch, int steps) {
  Json run_cfg = synthetic_model_config(n_bands);
  // Added to the trainer's copy alone: the stored model_config leaves it out and the chunk carries
  // it in extras, so both values must change together.
  run_cfg["norm_mode"] = 3;
  native::NativeTrainer trainer(json_dumps(run_cfg));
  trainer.initialize_weights(3);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  NDArray<float> coords({batch, 3});
  NDArray<float> targets({batch, static_cast<std::size_t>(n_bands)});
  for (int step = 0; step < steps; ++step) {
    for (std::size_t i = 0; i < batch; ++i) {
      const float x = u(rng), y = u(rng), t = u(rng);
      coords(i, 0) = x, coords(i, 1) = y, coords(i, 2) = t;
      // Targets stay within about 0.2 to 0.9, and each band shifts the sine by one radian.
      for (int b = 0; b < n_bands; ++b) targets(i, b) = 0.5f + 0.3f * std::sin(7 * x + b) * std::cos(5 * y) + 0.1f * t;
    }
    trainer.train_step(coords.view(), targets.view(), 1e-2);
  }
  std::vector<std::uint8_t> raw;
  for (float v : trainer.weights()) {
    // Low byte first: 1.0 is 0x3c00 and is stored as 00 3c.
    const std::uint16_t h = float_to_half_bits(v);
    raw.push_back(static_cast<std::uint8_t>(h & 0xff));
    raw.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  ChunkMeta cm;
  cm.model_config = synthetic_model_config(n_bands);
  cm.quantization_info.mode = "float16";
  // Band 0 gets the range 0 to 1, band 2 the range 0 to 3.
  for (int b = 0; b < n_bands; ++b) cm.train_data_range.push_back({0.0, 1.0 + b});
  cm.extras = Json{{"norm_mode", 3}};
  return write_chunk_bytes(cm, fast_compress(raw), {});
}

}  // namespace vesk::bench
