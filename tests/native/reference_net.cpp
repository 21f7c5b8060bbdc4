/*
 * Evaluates a network straight from its flat weight vector, one point at a time and mostly in
 * double precision, to give expected outputs and losses for comparison. For each point the spatial
 * grid features come first, then the temporal ones unless disabled, then padding with ones, then
 * the decoder blocks in turn. The offsets in the layout tie everything together: the weight
 * generator fills a vector in the same order in which the evaluation reads it. No state is kept
 * between calls.
 */
#include "reference_net.hpp"

#include <cmath>
#include <random>

#include <fmt/format.h>

namespace vesk_test {

namespace {

// The factor 1 leaves the first axis unscrambled.
constexpr std::uint64_t kPrimes[3] = {1ull, 2654435761ull, 805459861ull};

// Converting a float outside the int64 range is undefined in C++, so such values, and NaN, which
// fails both comparisons, map to INT64_MIN.
std::int64_t to_vertex(float f) {
  if (f >= -9.2e18f && f < 9.2e18f) return static_cast<std::int64_t>(f);
  return INT64_MIN;
}

// Features of one grid at one point, level-major.
void grid_features(const GridLayout& g, const double* table, const float* pt, std::vector<double>& out) {
  const int F = g.features_per_level;
  for (int l = 0; l < g.n_levels; ++l) {
    const auto& lv = g.levels[static_cast<std::size_t>(l)];
    std::int64_t v0[3];
    float fr[3];
    for (int a = 0; a < g.dim; ++a) {
      // The position is computed in float; only the accumulation uses double. For 0.25 at scale 15
      // it is 3.75 + 0.5 = 4.25: vertex 4, fraction 0.25, so corner weights 0.75 and 0.25.
      const float prod = pt[a] * lv.scale_f32;
      const float p = prod + 0.5f;
      const float fl = std::floor(p);
      fr[a] = p - fl;
      v0[a] = to_vertex(fl);
    }
    std::vector<double> acc(static_cast<std::size_t>(F), 0.0);
    for (int c = 0; c < (1 << g.dim); ++c) {
      float w = 1.0f;
      std::int64_t v[3];
      for (int a = 0; a < g.dim; ++a) {
        const int bit = (c >> a) & 1;
        w *= bit ? fr[a] : 1.0f - fr[a];
        v[a] = v0[a] + bit;
      }
      const std::int64_t e = reference_index(g, l, v);
      for (int f = 0; f < F; ++f)
        acc[static_cast<std::size_t>(f)] += static_cast<double>(w) * table[lv.offset + e * F + f];
    }
    out.insert(out.end(), acc.begin(), acc.end());
  }
}

// Unsigned overflow wraps by definition, so the sequence is the same on every platform.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

std::int64_t reference_index(const GridLayout& g, int level, const std::int64_t* vertex) {
  const auto& lv = g.levels[static_cast<std::size_t>(level)];
  if (lv.hashed) {
    std::uint64_t h = 0;
    // The 64-bit product may wrap, but its low 32 bits stay correct, also for negative vertices.
    for (int a = 0; a < g.dim; ++a) h ^= (static_cast<std::uint64_t>(vertex[a]) * kPrimes[a]) & 0xFFFFFFFFull;
    return static_cast<std::int64_t>(h % static_cast<std::uint64_t>(lv.table_size));
  }
  std::int64_t sum = vertex[0];
  std::int64_t stride = 1;
  for (int a = 1; a < g.dim; ++a) {
    stride *= lv.resolution;
    sum += vertex[a] * stride;
  }
  // The remainder keeps the sign of the sum, so negative results are shifted up. With 256 entries,
  // -1 becomes 255 and 256 becomes 0.
  std::int64_t r = sum % lv.table_size;
  return r < 0 ? r + lv.table_size : r;
}

std::vector<double> reference_outputs(const NetworkLayout& L, const std::vector<double>& w, const float* point) {
  std::vector<double> h;
  grid_features(L.spatial, w.data() + L.spatial_offset, point, h);
  if (!L.disable_temporal) {
    // The scale applies to the two spatial coordinates only; time passes unchanged.
    const float pt[3] = {point[0] * L.spatial_scale, point[1] * L.spatial_scale, point[2]};
    grid_features(L.temporal, w.data() + L.temporal_offset, pt, h);
  }
  const auto& D = L.decoder;
  // Resizing keeps the features and appends ones: 14 features padded to 16 end in two ones.
  h.resize(static_cast<std::size_t>(D.n_in_padded), 1.0);
  for (int k = 0; k <= D.n_hidden; ++k) {
    const double* blk = w.data() + L.decoder_offset + D.block_offsets[static_cast<std::size_t>(k)];
    // Only the real output rows are evaluated; padding rows in the last block are never read.
    const int rows = k == D.n_hidden ? D.n_out : D.width;
    const int cols = D.block_cols(k);
    std::vector<double> next(static_cast<std::size_t>(rows), 0.0);
    for (int o = 0; o < rows; ++o) {
      double s = 0.0;
      for (int i = 0; i < cols; ++i) s += blk[o * cols + i] * h[static_cast<std::size_t>(i)];
      // Hidden layers clamp negatives to zero, the last layer stays linear.
      next[static_cast<std::size_t>(o)] = k == D.n_hidden ? s : std::max(s, 0.0);
    }
    h.swap(next);
  }
  return h;
}

double reference_loss(const NetworkLayout& L, const std::vector<double>& w, const std::vector<float>& coords,
                      const std::vector<float>& targets, const std::vector<double>& lw) {
  const std::size_t n = coords.size() / 3;
  const std::size_t m = static_cast<std::size_t>(L.output_dim());
  double sum = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto y = reference_outputs(L, w, coords.data() + 3 * i);
    for (std::size_t o = 0; o < m; ++o) {
      const float t = targets[i * m + o];
      // A non-finite target is left out of both the sum and the count, so it does not dilute the
      // mean. Output weights scale the sum but not the divisor, and with no valid target the loss
      // is 0.
      if (!std::isfinite(t)) continue;
      const double d = y[o] - t;
      sum += lw[o] * d * d;
      ++count;
    }
  }
  return count ? sum / static_cast<double>(count) : 0.0;
}

std::vector<float> random_weights(const NetworkLayout& L, unsigned seed) {
  std::vector<float> w(static_cast<std::size_t>(L.weight_count));
  std::uint64_t k = mix(seed);
  auto uni = [&](float lo, float hi) {
    // The top 24 bits over 2^24 give a fraction in [0, 1). Each draw advances k, so the order of
    // the loops below determines the vector.
    k = mix(k);
    return lo + (hi - lo) * static_cast<float>(static_cast<double>(k >> 40) / 16777216.0);
  };
  for (std::int64_t i = 0; i < L.decoder_offset; ++i) w[static_cast<std::size_t>(i)] = uni(-1.0f, 1.0f);
  const auto& D = L.decoder;
  for (int b = 0; b <= D.n_hidden; ++b) {
    // The bound shrinks with the input width: 16 columns give 0.25.
    const float bound = 1.0f / std::sqrt(static_cast<float>(D.block_cols(b)));
    const std::int64_t base = L.decoder_offset + D.block_offsets[static_cast<std::size_t>(b)];
    const std::int64_t len = static_cast<std::int64_t>(D.block_rows(b)) * D.block_cols(b);
    for (std::int64_t i = 0; i < len; ++i) w[static_cast<std::size_t>(base + i)] = uni(-bound, bound);
  }
  return w;
}

// Doubled braces print as single ones. Values fill the placeholders by position, so the argument
// order must follow the keys.
std::string SmallNet::json() const {
  return fmt::format(
      R"({{"type": "VESKNetwork", "train_mode": "native_cpu", "n_bands": {}, "xy_hash_size": {}, "xy_base_resolution": {},
"xy_n_levels": {}, "xy_per_level_scale": {}, "xy_features_per_level": {}, "t_hash_size": {}, "t_base_resolution": {},
"t_n_levels": {}, "t_per_level_scale": {}, "t_features_per_level": {}, "spatial_scale": {}, "decoder_hidden": {},
"n_hidden_layers": {}, "spatial_dims": 2, "enable_deformation": false, "ref_t_for_deformation": -1.0,
"disable_temporal": {}, "block_size": [{}, {}], "temporal_mode": "hash3d", "norm_mode": 3}})",
      n_bands, xy_hash, xy_base, xy_levels, xy_scale, xy_features, t_hash, t_base, t_levels, t_scale, t_features,
      spatial_scale, hidden, layers, disable_temporal ? "true" : "false", block_h, block_w);
}

}  // namespace vesk_test
