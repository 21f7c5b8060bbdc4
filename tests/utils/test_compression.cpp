#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/utils/compression.hpp"

using namespace vesk;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes sample(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  Bytes b(n);
  // Half random, half repetitive, so the codec has something to do.
  for (std::size_t i = 0; i < n; ++i)
    b[i] = i % 2 ? static_cast<std::uint8_t>(gen()) : static_cast<std::uint8_t>(i / 64);
  return b;
}

// A valid frame whose header leaves the content size out, as streaming
// compressors write when they are not told the size in advance.
Bytes frame_without_content_size(const Bytes& payload) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  Bytes out(ZSTD_compressBound(payload.size()));
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{payload.data(), payload.size(), 0};
  const std::size_t rc = ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  EXPECT_EQ(rc, 0u);
  out.resize(ob.pos);
  return out;
}

}  // namespace

TEST(Compression, RoundTrip) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
    const Bytes payload = sample(n, n + 7);
    const Bytes frame = fast_compress(payload);
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), n);
    EXPECT_EQ(fast_decompress(frame), payload) << n;
    EXPECT_EQ(fast_decompress(frame, n), payload) << "exact limit " << n;
  }
}

TEST(Compression, RejectsBadFrames) {
  const Bytes payload = sample(5000, 1);
  const Bytes frame = fast_compress(payload);

  Bytes cut(frame.begin(), frame.end() - 1);
  Bytes trailing = frame;
  trailing.push_back(0);
  Bytes damaged = frame;
  damaged[damaged.size() / 2] ^= 0xFF;
  const Bytes not_zstd = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'};
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0};

  for (const Bytes* bad : std::vector<const Bytes*>{&cut, &trailing, &damaged, &not_zstd, &skippable}) {
    EXPECT_THROW(fast_decompress(*bad), DecompressionError);
  }
  EXPECT_THROW(fast_decompress(Bytes{}), DecompressionError);
  EXPECT_THROW(fast_decompress(frame_without_content_size(payload)), DecompressionError);
  // A payload larger than the caller expects is refused before allocation.
  EXPECT_THROW(fast_decompress(frame, payload.size() - 1), DecompressionError);
}

TEST(Compression, ForgedContentSizeIsRefusedBeforeAllocation) {
  // A hand-made frame header that claims 2^60 bytes of content: single
  // segment off, 8-byte content size field, window descriptor, then one
  // empty last raw block.
  Bytes forged = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00};  // magic, FHD: FCS 8 bytes; window descriptor
  const std::uint64_t huge = std::uint64_t{1} << 60;
  for (int i = 0; i < 8; ++i) forged.push_back(static_cast<std::uint8_t>(huge >> (8 * i)));
  forged.insert(forged.end(), {0x01, 0x00, 0x00});  // last block, raw, size 0
  ASSERT_EQ(ZSTD_getFrameContentSize(forged.data(), forged.size()), huge);
  try {
    fast_decompress(forged);
    FAIL() << "forged size accepted";
  } catch (const DecompressionError& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
  // Even with the limit raised, the frame's blocks must deliver what the header says.
  Bytes small_claim = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x10, 0x01, 0x00, 0x00};  // single segment, claims 16 bytes
  EXPECT_THROW(fast_decompress(small_claim), DecompressionError);
}
