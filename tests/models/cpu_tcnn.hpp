/*
 * Evaluates a hash-grid encoding and a small MLP on the CPU, one point at a time, behind the
 * module interface that the network code calls. CpuBindings creates the modules from JSON
 * descriptors; each derives its geometry, sizes and fills the flat vector inherited from
 * CpuModule, and has forward pass that vector to one of the two reference functions. Modules made
 * by one CpuBindings share its random generator, so their starting values depend on the seed and
 * on the order of creation. load_params can replace the values later but not their number. The
 * settings functions at the end supply small configurations for building a network on top.
 */
#pragma once

// A stand-in for the CUDA network library written as plain loops: a hash-grid
// encoding and a fully fused MLP that keep their parameters in the library's
// own flat layouts (the MLP with padded output rows). VESKNetwork built on it
// is an independent CPU reference of the network function, written without
// LibTorch, for the tests of the network seam and of the portable network.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/models/network.hpp"

namespace vesk::test {

// One multiplier per input axis, so a hashed level can take at most seven axes.
inline constexpr std::uint64_t kPrimes[7] = {1,           2654435761u, 805459861u, 3674653429u,
                                             2097192037u, 1434869437u, 2165219737u};

// Features of all levels for each row of coords, one point at a time.
inline NDArray<float> reference_grid_forward(const HashGridGeometry& g, std::span<const float> table,
                                             const NDArray<float>& coords) {
  // The table is one flat array for all levels; each level starts at its own offset and holds its
  // entries one after another.
  const std::size_t n = coords.dim(0), d = static_cast<std::size_t>(g.dim);
  const std::size_t L = static_cast<std::size_t>(g.n_levels), F = static_cast<std::size_t>(g.n_features_per_level);
  // Corner contributions are added into out, so it has to start at zero. Each row holds the
  // features of level 0 first, then level 1 and so on.
  NDArray<float> out({n, L * F});
  std::vector<std::int64_t> base(d), v(d);
  std::vector<float> frac(d);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t l = 0; l < L; ++l) {
      const float s = static_cast<float>(g.level_scales[l]);
      for (std::size_t a = 0; a < d; ++a) {
        float p = coords.data()[i * d + a] * s;
        // The half-cell shift is part of the function: a coordinate of 0.5 at scale 8 gives 4,
        // then 4.5, so the point lies in cell 4 with fraction 0.5.
        p = p + 0.5f;
        // floor, not a cast, keeps the fraction within 0 to 1 below zero: -0.25 gives cell -1 and
        // fraction 0.75, where truncation would give cell 0 and a negative fraction.
        const float fl = std::floor(p);
        frac[a] = p - fl;
        base[a] = static_cast<std::int64_t>(fl);
      }
      const std::int64_t T = g.level_sizes[l], r = g.resolutions[l];
      // Visits the 2^d corners of the cell. Bit a of c picks the upper neighbour on axis a, so
      // with two axes c = 2 means low on axis 0 and high on axis 1. The weights are products of
      // fractions and add up to one.
      for (std::size_t c = 0; c < (std::size_t{1} << d); ++c) {
        float w = 1.0f;
        for (std::size_t a = 0; a < d; ++a) {
          const bool up = (c >> a) & 1;
          v[a] = base[a] + (up ? 1 : 0);
          w *= up ? frac[a] : 1.0f - frac[a];
        }
        std::int64_t idx;
        if (g.level_is_hashed[l]) {
          std::uint64_t h = 0;
          // Each product is cut to its low 32 bits before the XOR, which reproduces 32-bit
          // unsigned arithmetic. A negative cell index wraps on the cast and still yields the same
          // low bits.
          for (std::size_t a = 0; a < d; ++a) h ^= (static_cast<std::uint64_t>(v[a]) * kPrimes[a]) & 0xFFFFFFFFu;
          idx = static_cast<std::int64_t>(h % static_cast<std::uint64_t>(T));
        } else {
          std::int64_t dense = 0, stride = 1;
          for (std::size_t a = 0; a < d; ++a) {
            // Axis 0 varies fastest: cell (3, 2) at resolution 8 becomes 3 + 2 * 8 = 19.
            dense += v[a] * stride;
            stride *= r;
          }
          // The % operator keeps the sign of its left operand, so a second step brings negative
          // indices into range: with T = 64, -1 becomes 63. Corners past the end wrap to the start
          // in the same way.
          idx = ((dense % T) + T) % T;
        }
        // Level offsets count floats, while idx counts entries, so only idx is multiplied by the
        // feature count.
        const std::size_t at = static_cast<std::size_t>(g.level_offsets_list[l] + idx * g.n_features_per_level);
        for (std::size_t f = 0; f < F; ++f) out.data()[i * L * F + l * F + f] += w * table[at + f];
      }
    }
  }
  return out;
}

// A fully fused MLP from its flat component: ones up to the padded input
// width, ReLU between layers, padded output rows computed and dropped.
inline NDArray<float> reference_mlp_forward(const MlpShape& p, std::span<const float> flat,
                                            const NDArray<float>& input) {
  const std::size_t n = input.dim(0), in = input.dim(1);
  std::vector<float> cur, next;
  NDArray<float> out({n, static_cast<std::size_t>(p.out_dim)});
  for (std::size_t i = 0; i < n; ++i) {
    // assign also resets the buffer for each row, since the swaps below leave it with the values
    // and the width of the last layer. The input must not be wider than the padded width, because
    // the copy below does not check.
    cur.assign(static_cast<std::size_t>(pad16(p.in_dim)), 1.0f);
    for (std::size_t k = 0; k < in; ++k) cur[k] = input.data()[i * in + k];
    std::size_t offset = 0;
    // n_hidden hidden layers plus the output layer make n_hidden + 1 weight blocks, hence <=.
    for (std::int64_t layer = 0; layer <= p.n_hidden; ++layer) {
      const auto [rows, cols] = p.flat_block_shape(layer);
      next.assign(static_cast<std::size_t>(rows), 0.0f);
      for (std::int64_t o = 0; o < rows; ++o) {
        float acc = 0.0f;
        // Weights are stored row by row, one row per output, and there is no bias term. The row
        // count of each block has to match the column count of the next, as cur becomes its input.
        for (std::int64_t k = 0; k < cols; ++k) acc += flat[offset + static_cast<std::size_t>(o * cols + k)] * cur[k];
        // The last layer stays linear; clamping it would lose negative outputs.
        next[o] = layer < p.n_hidden ? std::max(acc, 0.0f) : acc;
      }
      // Skips the whole block, padded rows included; otherwise the following layer would read its
      // weights from the wrong place.
      offset += static_cast<std::size_t>(rows * cols);
      cur.swap(next);
    }
    // Only the first out_dim values are copied; what the padded rows produced is ignored.
    for (std::int64_t o = 0; o < p.out_dim; ++o) out.data()[i * out.dim(1) + o] = cur[o];
  }
  return out;
}

// Holds the flat parameter vector for both modules. Derived constructors size and fill it;
// afterwards its length does not change.
class CpuModule : public TcnnModule {
 public:
  std::int64_t n_params() const override { return static_cast<std::int64_t>(params_.size()); }
  std::vector<float> params() const override { return params_; }
  void load_params(std::span<const float> values) override {
    // A wrong count is refused before anything is overwritten, so the old parameters survive the
    // error. The values are copied, so the caller's buffer may go away.
    if (values.size() != params_.size()) throw std::logic_error("CpuModule: wrong parameter count");
    params_.assign(values.begin(), values.end());
  }

 protected:
  std::vector<float> params_;
};

class CpuEncoding : public CpuModule {
 public:
  // The geometry is built first because it determines the number of parameters. A descriptor that
  // lacks a key throws from at(), and one of another type is rejected in the body.
  CpuEncoding(std::int64_t n_input_dims, const Json& cfg, std::mt19937& gen)
      : geo_(HashGridGeometry::make(n_input_dims, cfg.at("n_levels").get<std::int64_t>(),
                                    cfg.at("n_features_per_level").get<std::int64_t>(),
                                    cfg.at("log2_hashmap_size").get<std::int64_t>(),
                                    cfg.at("base_resolution").get<double>(), cfg.at("per_level_scale").get<double>())) {
    if (cfg.at("otype") != "HashGrid") throw std::logic_error("CpuEncoding: not a HashGrid descriptor");
    std::uniform_real_distribution<float> u(-1e-4f, 1e-4f);
    params_.resize(static_cast<std::size_t>(geo_.n_params()));
    for (float& p : params_) p = u(gen);
  }
  std::int64_t n_output_dims() const override { return geo_.output_dim(); }
  NDArray<float> forward(const NDArray<float>& input) const override {
    if (static_cast<std::int64_t>(input.dim(1)) != geo_.dim) throw std::logic_error("CpuEncoding: input width");
    return reference_grid_forward(geo_, params_, input);
  }

 private:
  HashGridGeometry geo_;
};

class CpuNetwork : public CpuModule {
 public:
  // Accepts just the one combination that reference_mlp_forward computes, ReLU between layers and
  // no output activation, so that another descriptor cannot give silently different results.
  CpuNetwork(std::int64_t n_in, std::int64_t n_out, const Json& cfg, std::mt19937& gen)
      : shape_{n_in, cfg.at("n_neurons").get<std::int64_t>(), n_out, cfg.at("n_hidden_layers").get<std::int64_t>()} {
    if (cfg.at("otype") != "FullyFusedMLP" || cfg.at("activation") != "ReLU" || cfg.at("output_activation") != "None") {
      throw std::logic_error("CpuNetwork: unexpected network descriptor");
    }
    // The library leaves anything in the padded rows; so do we.
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    params_.resize(static_cast<std::size_t>(shape_.flat_size()));
    for (float& p : params_) p = u(gen);
  }
  std::int64_t n_output_dims() const override { return shape_.out_dim; }
  NDArray<float> forward(const NDArray<float>& input) const override {
    if (static_cast<std::int64_t>(input.dim(1)) != shape_.in_dim) throw std::logic_error("CpuNetwork: input width");
    return reference_mlp_forward(shape_, params_, input);
  }

 private:
  MlpShape shape_;
};

// The factory methods are const, yet they advance the generator and the counter, which is why both
// members are mutable. Modules use the generator only while they are constructed and keep no
// reference to it.
class CpuBindings : public TcnnBindings {
 public:
  explicit CpuBindings(unsigned seed = 7) : gen_(seed) {}
  std::unique_ptr<TcnnModule> make_encoding(std::int64_t n_input_dims, const Json& cfg) const override {
    ++objects;
    return std::make_unique<CpuEncoding>(n_input_dims, cfg, gen_);
  }
  std::unique_ptr<TcnnModule> make_network(std::int64_t n_in, std::int64_t n_out, const Json& cfg) const override {
    ++objects;
    return std::make_unique<CpuNetwork>(n_in, n_out, cfg, gen_);
  }
  // Counts creation requests. It is raised before the module is constructed, so a descriptor that
  // throws is counted too.
  mutable int objects = 0;

 private:
  mutable std::mt19937 gen_;
};

// Small settings that build quickly; tests override what they exercise.
inline NetworkSettings small_settings() {
  return NetworkSettings{.n_output_dims = 3,
                         .xy_hash_size = 12,
                         .xy_base_resolution = 8,
                         .xy_n_levels = 4,
                         .xy_per_level_scale = 1.5,
                         .xy_features_per_level = 2,
                         .t_hash_size = 12,
                         .t_base_resolution = 4,
                         .t_n_levels = 3,
                         .t_per_level_scale = 2.0,
                         .t_features_per_level = 2,
                         .spatial_scale = 0.5,
                         .decoder_hidden = 32,
                         .n_hidden_layers = 2};
}

// Starts from small_settings and switches the temporal mode, so a change there reaches these
// settings as well. Only the two level counts are parameters; a test that needs other values
// changes the returned struct.
inline NetworkSettings latent_settings(std::int64_t code_levels = 4, std::int64_t time_levels = 2) {
  auto s = small_settings();
  s.temporal_mode = "latent";
  s.code_hash_size = 10;
  s.code_base_resolution = 4;
  s.code_n_levels = code_levels;
  s.code_per_level_scale = 1.5;
  s.code_features_per_level = 2;
  s.t1d_hash_size = 8;
  s.t1d_base_resolution = 8;
  s.t1d_n_levels = time_levels;
  s.t1d_per_level_scale = 2.0;
  s.t1d_features_per_level = 4;
  return s;
}

}  // namespace vesk::test
