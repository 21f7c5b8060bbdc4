#include "vesk/reader/preparation.hpp"

#include <zstd.h>

#include <memory>
#include <string>
#include <utility>

#include "vesk/core/errors.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk {

std::optional<PreparedChunk> prepare_chunk(std::span<const std::uint8_t> blob, std::int64_t budget, bool quantized) {
  // Cheapest tests first: the blob length, then the frame header, and only
  // then decompression. Sizes are compared in 128 bits because the content
  // size comes from the blob and may be anything.
  const __int128 blob_term = static_cast<__int128>(blob.size()) * 2;
  if (blob_term > budget) return std::nullopt;

  ChunkSections sections = read_chunk_bytes(blob);
  const unsigned long long raw_size =
      ZSTD_getFrameContentSize(sections.weights_bytes.data(), sections.weights_bytes.size());
  if (raw_size == ZSTD_CONTENTSIZE_UNKNOWN || raw_size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;

  Json q_info = sections.chunk_meta.quantization_info.to_dict();
  const std::string mode =
      q_info.contains("mode") && q_info["mode"].is_string() ? q_info["mode"].get<std::string>() : "";
  const int factor = mode.rfind("int8", 0) == 0 ? 4 : 2;
  const int m = quantized ? 1 : 2 + factor;
  const __int128 estimate = blob_term + static_cast<__int128>(raw_size) * m;
  if (estimate > budget) return std::nullopt;

  // The header's size passed the budget, so it also bounds what may come out.
  auto raw = std::make_shared<const std::vector<std::uint8_t>>(
      fast_decompress(sections.weights_bytes, static_cast<std::size_t>(raw_size)));
  NativeWeights weights;
  if (quantized) {
    try {
      weights = std::make_shared<const PackedWeights>(packed_weights(raw, q_info));
    } catch (const ValueError&) {
      // The packed form refuses this layout; the consumer decodes it itself.
      return std::nullopt;
    }
  } else {
    weights = std::make_shared<const NDArray<float>>(decode_weights_from_raw(*raw, q_info));
  }
  PreparedChunk out;
  out.sections = std::move(sections);
  out.weights_raw = std::move(raw);
  out.weights = std::move(weights);
  out.payload_bytes = static_cast<std::int64_t>(blob.size());
  out.estimated_peak_bytes = static_cast<std::int64_t>(estimate);
  return out;
}

}  // namespace vesk
