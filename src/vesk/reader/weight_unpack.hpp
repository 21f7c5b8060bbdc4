#pragma once

// A chunk's weights in their stored, quantised form, and the one host-side
// dequantiser of a weights payload.
//
// Payload layouts ("mode" of the quantisation information; absent = "float16"):
//   "int8_per_tensor_f16dec" / "int16_per_tensor_f16dec": the grid components
//     as int8 / int16 codes, "sizes"[k] values each with scale "scales"[k],
//     then "decoder_size" float16 decoder values;
//   "int8_per_tensor" / "int16_per_tensor": segments of codes covering the
//     whole vector, decoder included;
//   "int8" / "int16": the whole payload as codes with one "scale";
//   "float16": the whole payload as float16.
// All values little-endian, back to back, no header. A code q with scale s
// stands for the float32 product q x float32(1 / s).
//
// packed_weights checks a payload against its quantisation information and
// describes it for a device upload: five 32-bit words per segment (byte
// offset, element offset, element count, kind 0 int8 / 1 int16 / 2 float16,
// bits of the float32 multiplier), so the device receives the payload as it
// is stored instead of four bytes per weight.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// Byte buffers and weight vectors are shared rather than copied: a reader
// keeps them for a later re-upload while a decoder or a pool uses them.
using ByteBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;
using FlatWeights = std::shared_ptr<const NDArray<float>>;

struct PackedWeights {
  ByteBuffer raw;                     // the decompressed payload, shared with whoever made it
  Json info = Json::object();         // a copy of the quantisation information
  std::vector<std::uint32_t> recipe;  // five words per segment, at most 64 segments
  std::int64_t count = 0;             // weights the payload stands for

  // Bytes of the weights as float32 on a device (count x 4), not the payload size.
  std::int64_t nbytes() const { return count * 4; }
  // The float32 flat weight vector, as decode_weights_from_raw gives it.
  NDArray<float> decode() const;
};

using PackedWeightsPtr = std::shared_ptr<const PackedWeights>;

// Host weights on their way to a runtime decoder: a float32 flat vector or
// packed weights.
using NativeWeights = std::variant<FlatWeights, PackedWeightsPtr>;

// Device footprint of weights: four bytes per weight in both forms.
std::int64_t weights_nbytes(const NativeWeights& weights);

// Validates `info` against `raw` and builds the upload recipe. Layouts that
// the packed upload cannot describe are a ValueError with a fixed text
// ("Unsupported GPU quantization mode: <mode>", "Quantization sizes and scales
// differ in length", "Unaligned quantized payload", "Invalid quantization
// segment size or scale", "Unaligned 16-bit weight segment", "Nonfinite
// quantization multiplier", "Quantized recipe does not match the payload"), so
// callers can fall back to the float32 vector on exactly that kind. A missing
// "sizes", "scales" or "decoder_size" is a KeyError; a null `raw` or an `info`
// that is not an object is a TypeError.
PackedWeights packed_weights(ByteBuffer raw, const Json& info);

// The float32 flat weight vector of a payload. Mode texts outside the seven
// layouts decode as "float16". Lengths are checked against the payload before
// anything is decoded (ValueError); a missing key is a KeyError; negative
// sizes, fewer scales than sizes and a zero scale are ValueErrors.
NDArray<float> decode_weights_from_raw(std::span<const std::uint8_t> weights_raw, const Json& q_info);

}  // namespace vesk
