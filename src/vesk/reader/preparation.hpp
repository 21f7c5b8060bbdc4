#pragma once

// The host-only part of loading one chunk, for read-ahead worker threads:
// split the blob, decompress the weights and decode them to float32 (or pack
// them for a WGPU decoder), so that the consuming thread only builds the
// decoder. Keeps no state, takes no lock and never touches a runtime decoder
// or a device; any number of workers may run it at once.

#include <cstdint>
#include <optional>
#include <span>

#include "vesk/format/chunk_codec.hpp"
#include "vesk/reader/weight_unpack.hpp"

namespace vesk {

struct PreparedChunk {
  ChunkSections sections;                 // the parsed blob
  ByteBuffer weights_raw;                 // the decompressed weights payload
  NativeWeights weights;                  // float32, or packed (sharing weights_raw) when asked and possible
  std::int64_t payload_bytes = 0;         // length of the blob
  std::int64_t estimated_peak_bytes = 0;  // the estimate that passed the budget
};

// Prepares `blob` when a conservative estimate of the host buffers it needs
// fits `budget` bytes: 2 x blob length + decompressed weights size x m, where
// m is 1 with `quantized`, else 6 for 8-bit modes and 4 otherwise. Returns
// nothing when the chunk was not prepared — over budget, a weights frame that
// does not record its content size, or (with `quantized`) weights that the
// packed form refuses; the caller then loads the blob the ordinary way.
// A damaged blob or payload that gets past the cheap tests raises the codec's
// or the decoder's error.
std::optional<PreparedChunk> prepare_chunk(std::span<const std::uint8_t> blob, std::int64_t budget,
                                           bool quantized = false);

}  // namespace vesk
