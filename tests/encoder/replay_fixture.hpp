#pragma once

// Fixtures of the residual and quality-metric tests: synthetic cubes with
// planted spikes, a small network trained on the prepared layout by the CPU
// runtime, an in-memory streaming source and a literal, pixel-by-pixel replay
// to check the passes against.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compressor_test_util.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/native/trainer.hpp"

namespace vesk::test {

inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// A physical cube (T, H, W, C) with its no-data pixels.
struct Cube {
  std::size_t T = 0, H = 0, W = 0, C = 0;
  std::vector<float> values;  // T * H * W * C
  std::vector<bool> nodata;   // T * H * W

  float& at(std::size_t t, std::size_t y, std::size_t x, std::size_t b) {
    return values[((t * H + y) * W + x) * C + b];
  }
  float at(std::size_t t, std::size_t y, std::size_t x, std::size_t b) const {
    return values[((t * H + y) * W + x) * C + b];
  }
  std::int64_t position(std::size_t t, std::size_t y, std::size_t x, std::size_t b) const {
    return static_cast<std::int64_t>(((t * H + y) * W + x) * C + b);
  }
};

// Smooth fields in [100, 400] plus a little seeded noise.
inline Cube smooth_cube(std::size_t T, std::size_t H, std::size_t W, std::size_t C, unsigned seed) {
  Cube cube{T, H, W, C, std::vector<float>(T * H * W * C), std::vector<bool>(T * H * W, false)};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        for (std::size_t b = 0; b < C; ++b) {
          const float fx = static_cast<float>(x) / static_cast<float>(W);
          const float fy = static_cast<float>(y) / static_cast<float>(H);
          cube.at(t, y, x, b) = 250.0f + 120.0f * std::sin(3.0f * fx + static_cast<float>(b)) * std::cos(2.0f * fy) +
                                10.0f * static_cast<float>(t) + noise(rng);
        }
      }
    }
  }
  return cube;
}

struct Spike {
  std::size_t t, y, x, b;
  float add;
};

// Spikes no smooth model follows: each is far beyond any threshold the tests
// use, and every spiked value stays positive (log data).
inline std::vector<Spike> plant_spikes(Cube& cube) {
  std::vector<Spike> spikes = {{0, 1, 2, 0, 900.0f},
                               {1, cube.H - 2, cube.W - 3, cube.C - 1, -230.0f},
                               {cube.T - 1, cube.H / 2, 0, 0, 650.0f},
                               {cube.T - 1, 0, cube.W / 2, cube.C - 1, 800.0f}};
  for (const Spike& s : spikes) cube.at(s.t, s.y, s.x, s.b) += s.add;
  return spikes;
}

inline Json frame_times(std::size_t T) {
  Json t = Json::array();
  for (std::size_t k = 0; k < T; ++k) t.push_back(T > 1 ? static_cast<double>(k) / static_cast<double>(T - 1) : 0.0);
  return t;
}

// A small network of the runtime for `n_bands` bands and a block size.
inline Json small_network(std::size_t n_bands, std::array<int, 2> block) {
  return Json{{"type", "VESKNetwork"},
              {"train_mode", "native_cpu"},
              {"n_bands", n_bands},
              {"xy_hash_size", 10},
              {"xy_base_resolution", 2},
              {"xy_n_levels", 3},
              {"xy_per_level_scale", 1.5},
              {"xy_features_per_level", 2},
              {"t_hash_size", 8},
              {"t_base_resolution", 2},
              {"t_n_levels", 2},
              {"t_per_level_scale", 1.5},
              {"t_features_per_level", 2},
              {"spatial_scale", 1.0},
              {"decoder_hidden", 16},
              {"n_hidden_layers", 1},
              {"spatial_dims", 2},
              {"enable_deformation", false},
              {"ref_t_for_deformation", -1.0},
              {"disable_temporal", false},
              {"block_size", {block[0], block[1]}},
              {"temporal_mode", "hash3d"}};
}

// A frozen model: the answers of a trained network for every (frame, block
// position) of a layout, looked up by the exact bits of the coordinates. The
// passes and the literal replay therefore see the same predictions, however
// the runtime groups its work.
class TableModel : public CompressorModel {
 public:
  TableModel(NDArray<float> coords, NDArray<float> outputs) : coords_(std::move(coords)), outputs_(std::move(outputs)) {
    for (std::size_t i = 0; i < coords_.dim(0); ++i) index_.emplace(key(&coords_(i, 0)), i);
  }

  NDArray<float> forward(ArrayView<const float> coords) override {
    const std::size_t n = coords.dim(0), width = outputs_.dim(1);
    calls.push_back(n);
    NDArray<float> out(Shape{n, width});
    for (std::size_t i = 0; i < n; ++i) {
      const float row[3] = {coords(i, 0), coords(i, 1), coords(i, 2)};
      const auto found = index_.find(key(row));
      if (found == index_.end()) throw IndexError(fmt::format("no answer for ({}, {}, {})", row[0], row[1], row[2]));
      std::copy_n(&outputs_(found->second, 0), width, &out(i, 0));
    }
    return out;
  }
  std::string device() const override { return "cpu"; }

  // Output j of layout row r (frame * spatial_size + position).
  float output(std::size_t r, std::size_t j) const { return outputs_(r, j); }
  float& output(std::size_t r, std::size_t j) { return outputs_(r, j); }

  std::vector<std::size_t> calls;  // rows per forward call

 private:
  using Key = std::array<std::uint32_t, 3>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return (static_cast<std::size_t>(k[0]) * 1000003u) ^ (static_cast<std::size_t>(k[1]) * 7919u) ^ k[2];
    }
  };
  static Key key(const float* p) {
    Key k{};
    std::memcpy(k.data(), p, sizeof(k));
    return k;
  }
  NDArray<float> coords_, outputs_;
  std::unordered_map<Key, std::size_t, KeyHash> index_;
};

// Trains the runtime's CPU trainer for `steps` steps on the finite targets of
// the layout rows (frame-major, `spatial_size` per frame) and freezes it.
inline std::shared_ptr<TableModel> train_table_model(const Json& config, const NDArray<float>& rows,
                                                     const NDArray<float>& xyz, const NDArray<float>& times,
                                                     int steps = 150) {
  const std::size_t spatial = xyz.dim(0), n = rows.dim(0), width = rows.dim(1);
  NDArray<float> coords(Shape{n, 3});
  for (std::size_t r = 0; r < n; ++r) {
    coords(r, 0) = xyz(r % spatial, 0);
    coords(r, 1) = xyz(r % spatial, 1);
    coords(r, 2) = times[r / spatial];
  }
  native::NativeTrainer trainer(config.dump());
  trainer.set_thread_count(2);
  trainer.initialize_weights(7);
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  const std::size_t batch = 256;
  NDArray<float> bc(Shape{batch, 3}), bt(Shape{batch, width});
  for (int step = 0; step < steps; ++step) {
    for (std::size_t k = 0; k < batch; ++k) {
      const std::size_t r = pick(rng);
      std::copy_n(&coords(r, 0), 3, &bc(k, 0));
      std::copy_n(&rows(r, 0), width, &bt(k, 0));
    }
    trainer.train_step(bc.view(), bt.view(), 2e-2);
  }
  NDArray<float> outputs = trainer.forward(coords.view());
  return std::make_shared<TableModel>(std::move(coords), std::move(outputs));
}

// The prepared rows of a compressor as float32 (N, width).
inline NDArray<float> prepared_rows(const VESKCompressor& c) {
  const TargetRows rows(*c.cpu_values);
  NDArray<float> out(Shape{rows.rows(), rows.cols()});
  for (std::size_t r = 0; r < rows.rows(); ++r) rows.row(r, &out(r, 0));
  return out;
}

// A compressor holding `cube` prepared in memory with a block size, and a
// network trained on it.
inline VESKCompressor prepared_in_memory(const Cube& cube, std::array<int, 2> block, bool use_log = false) {
  VESKCompressor c = quiet_compressor("native_cpu");
  Json stamps = Json::array();
  for (std::size_t t = 0; t < cube.T; ++t) stamps.push_back(fmt::format("2020-01-{:02d}", t + 1));
  c.meta_info = Json{{"timestamps", stamps},
                     {"t_norms", frame_times(cube.T)},
                     {"n_bands", cube.C},
                     {"height", cube.H},
                     {"width", cube.W}};
  c.volume = Volume(NDArray<float>(Shape{cube.T, cube.H, cube.W, cube.C}, cube.values));
  NDArray<bool> nodata(Shape{cube.T, cube.H, cube.W});
  for (std::size_t k = 0; k < cube.nodata.size(); ++k) nodata[k] = cube.nodata[k];
  c.nodata_mask_vol = std::move(nodata);
  printed([&] { c.prepare_training_data_native(use_log, 3, false, block); });
  c.config = small_network(cube.C, block);
  c.model = train_table_model(c.config, prepared_rows(c), *c.xyz_cache, *c.time_lut);
  return c;
}

// An out-of-core source over a cube held in memory: values clipped to the
// valid range and mapped to [0, 1] by it; NaN stays NaN.
class MemorySource : public StreamingSource {
 public:
  MemorySource(Cube cube, std::pair<double, double> range) : cube_(std::move(cube)), range_(range) {}
  std::int64_t n_timesteps() const override { return static_cast<std::int64_t>(cube_.T); }
  std::int64_t height() const override { return static_cast<std::int64_t>(cube_.H); }
  std::int64_t width() const override { return static_cast<std::int64_t>(cube_.W); }
  std::int64_t n_bands() const override { return static_cast<std::int64_t>(cube_.C); }
  std::optional<std::pair<double, double>> valid_range() const override { return range_; }

  float normalised(std::size_t t, std::size_t y, std::size_t x, std::size_t b) const {
    const float lo = static_cast<float>(range_.first), hi = static_cast<float>(range_.second);
    const float v = cube_.at(t, y, x, b);
    if (std::isnan(v)) return v;
    return (std::clamp(v, lo, hi) - lo) / (hi - lo);
  }

  Volume read_timesteps(std::span<const std::int64_t> time_indices) override {
    reads.emplace_back(time_indices.begin(), time_indices.end());
    const std::size_t K = time_indices.size();
    NDArray<float> out(Shape{K, cube_.H, cube_.W, cube_.C});
    for (std::size_t k = 0; k < K; ++k) {
      const auto t = time_indices[k];
      if (t < 0 || t >= n_timesteps()) throw IndexError(fmt::format("time_indices out of range [0, {})", cube_.T));
      for (std::size_t y = 0; y < cube_.H; ++y) {
        for (std::size_t x = 0; x < cube_.W; ++x) {
          for (std::size_t b = 0; b < cube_.C; ++b) {
            out(k, y, x, b) = normalised(static_cast<std::size_t>(t), y, x, b);
          }
        }
      }
    }
    return out;
  }

  std::vector<std::vector<std::int64_t>> reads;

 private:
  Cube cube_;
  std::pair<double, double> range_;
};

// A compressor on a streaming source with its tables set up, and a network
// trained on every frame the source gives.
inline VESKCompressor prepared_streaming(const std::shared_ptr<MemorySource>& source, std::array<int, 2> block) {
  VESKCompressor c = quiet_compressor("native_cpu");
  const auto T = static_cast<std::size_t>(source->n_timesteps());
  c.meta_info = Json{{"t_norms", frame_times(T)}};
  c.streaming_source = source;
  printed([&] { c.prepare_training_data_native(false, 3, false, block); });
  c.config = small_network(static_cast<std::size_t>(source->n_bands()), block);
  std::vector<std::int64_t> all(T);
  for (std::size_t t = 0; t < T; ++t) all[t] = static_cast<std::int64_t>(t);
  NDArray<float> pool = c.transform_native_streaming_pool(source->read_timesteps(all));
  source->reads.clear();
  const std::size_t spatial = c.xyz_cache->dim(0);
  pool.reshape(Shape{T * spatial, pool.size() / std::max<std::size_t>(T * spatial, 1)});
  c.model = train_table_model(c.config, pool, *c.xyz_cache, *c.time_lut);
  return c;
}

// A prepared layout written by hand: T frames of a block grid over an
// unpadded H x W image with C bands, one row per frame and block position
// holding `values` (block slot major, band minor), the rows `valid` marks
// valid, and a model answering `predictions` (same layout; zeros when
// empty). Every band's range is [0, 1], so normalised values are physical.
// With `pixel_mask` the row mask doubles as the per-pixel mask (1 x 1 only).
struct HandLayout {
  std::size_t T = 1, H = 1, W = 1, C = 1;
  std::array<int, 2> block = {1, 1};
  std::vector<float> values = {};
  std::vector<bool> valid = {};  // empty: every row
  std::vector<float> predictions = {};
  bool pixel_mask = false;
};

inline VESKCompressor hand_layout(const HandLayout& l) {
  const std::size_t bh = static_cast<std::size_t>(l.block[0]), bw = static_cast<std::size_t>(l.block[1]);
  const std::size_t gh = (l.H + bh - 1) / bh, gw = (l.W + bw - 1) / bw;
  const std::size_t rows = l.T * gh * gw, width = bh * bw * l.C;
  VESKCompressor c = quiet_compressor("native_cpu");
  Json stamps = Json::array();
  for (std::size_t t = 0; t < l.T; ++t) stamps.push_back(t);
  Json range = Json::array();
  for (std::size_t b = 0; b < l.C; ++b) range.push_back({0.0, 1.0});
  c.meta_info = Json{{"timestamps", stamps}, {"n_bands", l.C},      {"height", gh},
                     {"width", gw},          {"data_range", range}, {"original_shape", {l.T, l.H, l.W, l.C}}};
  c.config = Json{{"block_size", {l.block[0], l.block[1]}}};
  c.cpu_values = Volume(NDArray<float>(Shape{rows, width}, l.values));
  NDArray<bool> mask(Shape{rows}, true);
  for (std::size_t r = 0; r < l.valid.size(); ++r) mask[r] = l.valid[r];
  if (l.pixel_mask) c.native_pixel_mask = mask;
  c.cpu_mask = std::move(mask);
  NDArray<float> xyz(Shape{gh * gw, 2});
  for (std::size_t p = 0; p < gh * gw; ++p) {
    xyz(p, 0) = (static_cast<float>(p % gw) + 0.5f) / static_cast<float>(gw);
    xyz(p, 1) = (static_cast<float>(p / gw) + 0.5f) / static_cast<float>(gh);
  }
  NDArray<float> times(Shape{l.T});
  for (std::size_t t = 0; t < l.T; ++t) times[t] = static_cast<float>(t) / 8.0f;
  NDArray<float> coords(Shape{rows, 3});
  for (std::size_t r = 0; r < rows; ++r) {
    coords(r, 0) = xyz(r % (gh * gw), 0);
    coords(r, 1) = xyz(r % (gh * gw), 1);
    coords(r, 2) = times[r / (gh * gw)];
  }
  NDArray<float> outputs(Shape{rows, width}, 0.0f);
  if (!l.predictions.empty()) outputs = NDArray<float>(Shape{rows, width}, l.predictions);
  c.xyz_cache = std::move(xyz);
  c.time_lut = std::move(times);
  c.model = std::make_shared<TableModel>(std::move(coords), std::move(outputs));
  return c;
}

// ---------------------------------------------------------------------------
// The literal replay

struct Tally {
  std::map<std::int64_t, float> track;
  std::vector<double> model_sse, model_sae, model_max, resid_sse, resid_sae, resid_max;
  std::vector<std::int64_t> band_count;
  std::int64_t valid_total = 0;
  explicit Tally(std::size_t C)
      : model_sse(C), model_sae(C), model_max(C), resid_sse(C), resid_sae(C), resid_max(C), band_count(C) {}
};

// Physical value of normalised value v of band b, as the metadata says.
inline float physical(const Json& meta_info, std::size_t b, float v) {
  const Json& range = meta_info["data_range"];
  const Json& pair = range[0].is_array() ? range[b] : range;
  const float lo = pair[0].get<float>(), hi = pair[1].get<float>();
  const float scaled = v * (hi - lo);
  float out = scaled + lo;
  if (meta_info.value("use_log", false)) out = std::expm1(out);
  return out;
}

// Replays the pixels (t, y, x) for which `include` holds, one value at a
// time: the block position and slot of the pixel, the model's output there
// (`model` row t * spatial_size + position), the normalised source from
// `source(t, y, x, b)`, both in physical units, the error and its fate.
template <typename Include, typename Source>
Tally literal_replay(const VESKCompressor& c, const TableModel& model, std::size_t T, std::size_t H, std::size_t W,
                     std::size_t C, const std::vector<float>& thresholds, Include include, Source source) {
  const auto block = c.config["block_size"];
  const std::size_t bh = block[0].get<std::size_t>(), bw = block[1].get<std::size_t>();
  const std::size_t grid_w = (W + bw - 1) / bw, grid_h = (H + bh - 1) / bh;
  Tally tally(C);
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        if (!include(t, y, x)) continue;
        const std::size_t cell = (y / bh) * grid_w + x / bw;
        const std::size_t slot = (y % bh) * bw + x % bw;
        const std::size_t row = t * grid_h * grid_w + cell;
        bool counted = false;
        for (std::size_t b = 0; b < C; ++b) {
          const float src = physical(c.meta_info, b, source(t, y, x, b));
          const float pred = physical(c.meta_info, b, model.output(row, slot * C + b));
          const float e = src - pred;
          if (!std::isfinite(e)) continue;
          counted = true;
          const double d = e;
          tally.model_sse[b] += d * d;
          tally.model_sae[b] += std::fabs(d);
          tally.model_max[b] = std::max(tally.model_max[b], std::fabs(d));
          ++tally.band_count[b];
          if (std::fabs(e) >= thresholds[b] || std::isnan(thresholds[b])) {
            tally.track[static_cast<std::int64_t>(((t * H + y) * W + x) * C + b)] = e;
          } else {
            tally.resid_sse[b] += d * d;
            tally.resid_sae[b] += std::fabs(d);
            tally.resid_max[b] = std::max(tally.resid_max[b], std::fabs(d));
          }
        }
        if (counted) ++tally.valid_total;
      }
    }
  }
  return tally;
}

// The track as a map; fails on a repeated position or unequal lengths.
inline std::map<std::int64_t, float> track_map(const ResidualResult& r) {
  std::map<std::int64_t, float> out;
  EXPECT_EQ(r.positions.size(), r.values.size());
  for (std::size_t k = 0; k < r.positions.size(); ++k) {
    EXPECT_TRUE(out.emplace(r.positions[k], r.values[k]).second) << "position " << r.positions[k] << " repeated";
  }
  return out;
}

// A record against sums: per band the divisor is the band's own count.
inline void expect_record(const Json& record, const std::string& source, std::int64_t n_valid,
                          const std::vector<double>& sse, const std::vector<double>& sae,
                          const std::vector<double>& max_error, const std::vector<std::int64_t>& counts,
                          bool band_counts_always) {
  ASSERT_TRUE(record.is_object()) << record.dump();
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unit", "source", "n_valid", "bands"}));
  EXPECT_EQ(record["unit"], "physical");
  EXPECT_EQ(record["source"], source);
  EXPECT_EQ(record["n_valid"].get<std::int64_t>(), n_valid);
  ASSERT_EQ(record["bands"].size(), sse.size());
  for (std::size_t b = 0; b < sse.size(); ++b) {
    const Json& e = record["bands"][b];
    const double d = static_cast<double>(std::max<std::int64_t>(counts[b], 1));
    EXPECT_NEAR(e["rmse"].get<double>(), std::sqrt(sse[b] / d), 1e-9 * (1.0 + std::sqrt(sse[b] / d))) << b;
    EXPECT_NEAR(e["mae"].get<double>(), sae[b] / d, 1e-9 * (1.0 + sae[b] / d)) << b;
    EXPECT_EQ(e["max"].get<double>(), max_error[b]) << b;
    if (band_counts_always || counts[b] != n_valid) {
      ASSERT_TRUE(e.contains("n_valid")) << e.dump();
      EXPECT_EQ(e["n_valid"].get<std::int64_t>(), counts[b]);
    } else {
      EXPECT_FALSE(e.contains("n_valid")) << e.dump();
    }
  }
}

// The line of `text` that starts with `prefix` (empty when none).
inline std::string line_starting(const std::string& text, const std::string& prefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(prefix, 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}

}  // namespace vesk::test
