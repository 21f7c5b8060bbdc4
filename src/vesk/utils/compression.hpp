#pragma once

// Payload compression of chunk blobs: one Zstandard frame that records the
// length of its content. Decompression trusts no header: the declared length
// is checked against a limit before anything is allocated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vesk {

// Largest payload fast_decompress accepts when its caller knows no better limit.
inline constexpr std::size_t FAST_DECOMPRESS_DEFAULT_LIMIT = std::size_t{1} << 30;  // 1 GiB

// One frame (level 3, content size and checksum recorded, no dictionary).
std::vector<std::uint8_t> fast_compress(std::span<const std::uint8_t> data);

// The content of exactly one frame. A frame that does not record its content
// size, declares more than `max_output_size` bytes, is damaged or truncated,
// or is followed by further bytes is a DecompressionError; nothing partial is
// returned. Pass the expected size as the limit when it is known.
std::vector<std::uint8_t> fast_decompress(std::span<const std::uint8_t> data_bytes,
                                          std::size_t max_output_size = FAST_DECOMPRESS_DEFAULT_LIMIT);

}  // namespace vesk
