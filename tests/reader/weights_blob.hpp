#pragma once

// Test-side builders of stored weights: the quantised payload and its
// quantisation information as the container writer lays them out, and a
// whole chunk blob around them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk::test {

struct StoredWeights {
  std::vector<std::uint8_t> raw;  // the decompressed payload
  Json info;                      // its quantisation information
};

inline void put_half(std::vector<std::uint8_t>& out, float v) {
  const std::uint16_t h = float_to_half_bits(v);
  out.push_back(static_cast<std::uint8_t>(h & 0xFF));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
}

// Grid components as int8 / int16 codes with scale qmax / (max |w| + 1e-9),
// rounded half to even; the last component (the decoder) as float16. Any
// other bit width stores every weight as float16.
inline StoredWeights store_weights(const std::vector<std::vector<float>>& components, int bits) {
  StoredWeights s;
  if (bits != 8 && bits != 16) {
    for (const auto& c : components) {
      for (float v : c) put_half(s.raw, v);
    }
    s.info = Json{{"mode", "float16"}};
    return s;
  }
  const double qmax = bits == 8 ? 127.0 : 32767.0;
  Json scales = Json::array();
  Json sizes = Json::array();
  for (std::size_t k = 0; k + 1 < components.size(); ++k) {
    const auto& c = components[k];
    double m = 0.0;
    for (float v : c) m = std::max(m, std::fabs(static_cast<double>(v)));
    const double scale = qmax / (m + 1e-9);
    const auto scale_f = static_cast<float>(scale);
    for (float v : c) {
      const auto q = static_cast<long>(std::nearbyint(v * scale_f));
      if (bits == 8) {
        s.raw.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
      } else {
        const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(q));
        s.raw.push_back(static_cast<std::uint8_t>(u & 0xFF));
        s.raw.push_back(static_cast<std::uint8_t>(u >> 8));
      }
    }
    scales.push_back(scale);
    sizes.push_back(c.size());
  }
  for (float v : components.back()) put_half(s.raw, v);
  s.info = Json{{"mode", "int" + std::to_string(bits) + "_per_tensor_f16dec"},
                {"scales", scales},
                {"sizes", sizes},
                {"decoder_size", components.back().size()}};
  return s;
}

// A chunk blob holding `stored` as its weights section.
inline std::vector<std::uint8_t> chunk_blob(const StoredWeights& stored, const Json& model_config) {
  ChunkMeta meta;
  meta.model_config = model_config;
  meta.quantization_info = QuantizationInfo::from_dict(stored.info);
  meta.train_data_range = {{0.0, 1.0}};
  const std::vector<std::uint8_t> weights = fast_compress(stored.raw);
  return write_chunk_bytes(meta, weights, {});
}

}  // namespace vesk::test
