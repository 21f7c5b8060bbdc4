#pragma once

// The one place where the encoder builds a runtime decoder of its own stored
// weights, so that what it measures after quantisation is what a reader of
// the saved chunk reconstructs.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "vesk/core/json.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk {

// A model whose forward() runs a native runtime decoder over `config` on
// `device` ("cpu", "wgpu" or "cuda"), loaded with the weights that
// `weights_raw` (a decompressed weights payload) and its quantisation recipe
// decode to, exactly as a reader decodes them. It cannot export or train.
std::shared_ptr<CompressorModel> make_stored_weights_model(const Json& config, const std::string& device,
                                                           std::span<const std::uint8_t> weights_raw,
                                                           const Json& quantization_info);

}  // namespace vesk
