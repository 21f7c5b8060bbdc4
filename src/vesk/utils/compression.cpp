/*
 * Packs a byte buffer into one zstd frame and unpacks such a frame again, throwing on failure
 * rather than returning partial data. Each call makes its own context, so calls share no state.
 * Unpacking first checks the frame kind, the declared size against the caller's limit and the
 * frame's extent, and only then allocates the output and decodes.
 */
#include "vesk/utils/compression.hpp"

#include <zstd.h>

#include <memory>
#include <string>

#include "vesk/core/errors.hpp"

namespace vesk {

namespace {

constexpr int kLevel = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

void check_c(std::size_t rc, const char* what) {
  if (ZSTD_isError(rc)) throw RuntimeError(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(rc));
}

// Skippable frames (magic 0x184D2A50 to 0x184D2A5F) carry no content; the
// size query would report 0 for them, so they are refused by name instead.
bool is_skippable_frame(std::span<const std::uint8_t> b) {
  // The magic is stored low byte first, so 0x184D2A5F arrives as 5F 2A 4D 18, and the mask lets
  // all sixteen variants through one test. Input under 4 bytes returns false and fails at the size
  // query instead.
  return b.size() >= 4 && (b[0] & 0xF0) == 0x50 && b[1] == 0x2A && b[2] == 0x4D && b[3] == 0x18;
}

}  // namespace

std::vector<std::uint8_t> fast_compress(std::span<const std::uint8_t> data) {
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();  // zstd makes a context only from memory
  check_c(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel), "set level");
  check_c(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), "set content size flag");
  check_c(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "set checksum flag");
  // The bound is the worst case for incompressible data, so the compressor cannot run out of room;
  // the vector is cut to the real length afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), data.data(), data.size());
  check_c(n, "compress");
  out.resize(n);
  out.shrink_to_fit();
  return out;
}

std::vector<std::uint8_t> fast_decompress(std::span<const std::uint8_t> data_bytes, std::size_t max_output_size) {
  const void* src = data_bytes.data();
  const std::size_t size = data_bytes.size();
  if (is_skippable_frame(data_bytes)) {
    throw DecompressionError("zstd: input is a skippable frame, not a data frame");
  }
  // The two special results are huge unsigned values, so they are tested before the limit, which
  // would otherwise report them as sizes.
  const unsigned long long declared = ZSTD_getFrameContentSize(src, size);
  if (declared == ZSTD_CONTENTSIZE_ERROR) {
    throw DecompressionError("zstd: input is not a zstd frame or its header is damaged");
  }
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) {
    throw DecompressionError("zstd: frame does not record its content size");
  }
  if (declared > max_output_size) {
    throw DecompressionError("zstd: frame declares " + std::to_string(declared) + " bytes, more than the limit of " +
                             std::to_string(max_output_size) + " bytes");
  }
  // Finds the frame's end from its block headers without decoding, so a cut-off frame fails before
  // the output is allocated.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(src, size);
  if (ZSTD_isError(frame_size)) {
    throw DecompressionError(std::string("zstd: truncated or damaged frame: ") + ZSTD_getErrorName(frame_size));
  }
  // The frame lies within the input, so the subtraction cannot wrap: a 100-byte frame in 120 bytes
  // reports 20.
  if (frame_size != size) {
    throw DecompressionError("zstd: " + std::to_string(size - frame_size) + " bytes follow the frame");
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();  // zstd makes a context only from memory
  // The cast loses nothing, because the value has passed a limit that is itself a size_t.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(declared));
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), src, frame_size);
  // A mismatch with the frame's recorded checksum surfaces here.
  if (ZSTD_isError(n)) throw DecompressionError(std::string("zstd: ") + ZSTD_getErrorName(n));
  if (n != out.size()) {
    throw DecompressionError("zstd: frame decoded to " + std::to_string(n) + " bytes, header declares " +
                             std::to_string(declared));
  }
  return out;
}

}  // namespace vesk
