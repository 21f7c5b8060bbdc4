/*
 * Decodes a chunk's mask section and answers which pixels are masked: by frame, sampled grid,
 * points or time series. load() resets, then decode() picks a layout by version: one zstd frame
 * per record, kept compressed in raw_ behind frame_index_, or a single payload unpacked at once
 * into packed_. Both fill the same shape and type members, which the queries read. With an index,
 * a frame is decompressed on demand and cached per kind of query, while series queries expand
 * every record into packed_. True means masked; without a mask the answer is all false or a null
 * pointer.
 */
#include "vesk/reader/masks.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk {

namespace {

constexpr std::size_t kHeaderSize = MASK_HEADER_BYTES;

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Decompression contexts lent to whichever thread decompresses a frame, and
// kept between frames: creating a context per frame would cost more than the
// small frames themselves. Not one per thread: a thread_local with a
// destructor is registered at the thread's first touch, which glibc cannot do
// without memory, and the process then ends.
class DCtxLease {
 public:
  // Takes the context returned last. With none idle it creates one after the lock is released, so
  // that allocation holds up no other thread.
  DCtxLease() {
    Idle& idle = idle_contexts();
    {
      std::lock_guard lock(idle.mutex);
      if (!idle.contexts.empty()) {
        ctx_.reset(idle.contexts.back());
        idle.contexts.pop_back();
        return;
      }
    }
    ctx_.reset(ZSTD_createDCtx());
    if (!ctx_) throw std::bad_alloc();  // zstd makes a context only from memory
  }
  ~DCtxLease() {
    Idle& idle = idle_contexts();
    std::lock_guard lock(idle.mutex);
    try {
      // The push comes before the release: if it throws, ctx_ still owns the context and frees it,
      // and the exception must not leave a destructor.
      idle.contexts.push_back(ctx_.get());
      (void)ctx_.release();
    } catch (const std::bad_alloc&) {
      // Not kept: freed with the lease.
    }
  }
  DCtxLease(const DCtxLease&) = delete;
  DCtxLease& operator=(const DCtxLease&) = delete;
  ZSTD_DCtx* get() const { return ctx_.get(); }

 private:
  // Owns the contexts that are not lent out. A context is either in this list or held by one
  // lease, so each is freed once.
  struct Idle {
    std::mutex mutex;
    std::vector<ZSTD_DCtx*> contexts;
    ~Idle() {
      for (ZSTD_DCtx* c : contexts) ZSTD_freeDCtx(c);
    }
  };
  static Idle& idle_contexts() {
    static Idle idle;
    return idle;
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx_;
};

// Little-endian whatever the host: the bytes are gathered from the highest down, in unsigned
// arithmetic so that the shifts are defined. 00 01 00 00 gives 256; FF FF FF FF gives -1, which
// parse_header refuses as a dimension.
std::int32_t read_i32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int32_t>(v);
}

// Record lengths stay unsigned, so one of 2^31 or more remains a large number and fails the bounds
// check instead of turning negative.
std::uint32_t read_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string shape3_str(std::int64_t t, std::int64_t h, std::int64_t w) { return fmt::format("({}, {}, {})", t, h, w); }

struct MaskHeader {
  int type = 0;
  std::int64_t t = 0, h = 0, w = 0;
  std::int64_t bytes_per_frame = 0;
  // Records (per-frame layout) or packed frames (single payload) that the
  // type calls for: one for a static mask, T for a dynamic one.
  std::int64_t stored_frames = 0;
};

// Reads and checks the 13-byte header shared by both layouts.
MaskHeader parse_header(std::span<const std::uint8_t> b, const std::optional<ChunkShape>& chunk_shape,
                        const char* what) {
  // Must come first: the reads below go up to byte 12 without a check of their own.
  if (b.size() < kHeaderSize) {
    throw ValueError(fmt::format("{} of {} bytes is shorter than its {}-byte header", what, b.size(), kHeaderSize));
  }
  MaskHeader h;
  h.type = b[0];
  h.t = read_i32(b.data() + 1);
  h.h = read_i32(b.data() + 5);
  h.w = read_i32(b.data() + 9);
  if (h.t < 1 || h.h < 1 || h.w < 1) {
    throw ValueError(fmt::format("{} header gives the shape {}; every dimension must be at least 1", what,
                                 shape3_str(h.t, h.h, h.w)));
  }
  // Frames are stored whole: with a type other than 0 every one of the T
  // frames has its record (only the first is used for such a static mask).
  h.stored_frames = h.type == 0 ? 1 : h.t;
  // Rows follow one another without padding; only the end of the frame is rounded up to a byte. 3
  // x 3 pixels take (9 + 7) / 8 = 2 bytes.
  h.bytes_per_frame = (h.h * h.w + 7) / 8;  // at most 2^62 / 8: no overflow in 64 bits
  if (chunk_shape) {
    const auto& c = *chunk_shape;
    const bool dynamic = h.type == 1;
    // A dynamic mask needs a frame for each frame of the chunk; any other type may give one frame
    // or the chunk's count. For a chunk of 12 frames, type 1 passes with T = 12 only, type 0 with
    // 1 or 12.
    const bool frames_ok = dynamic ? h.t == c[0] : (h.t == 1 || h.t == c[0]);
    if (h.h != c[1] || h.w != c[2] || !frames_ok) {
      throw ValueError(fmt::format("{} shape {} does not fit the chunk shape ({}, {}, {}, {})", what,
                                   shape3_str(h.t, h.h, h.w), c[0], c[1], c[2], c[3]));
    }
  }
  return h;
}

// The decompressed packed frame must be exactly one frame long: queries then
// index it without further checks.
std::vector<std::uint8_t> decompress_exact(std::span<const std::uint8_t> src, std::size_t expected,
                                           const std::string& what) {
  // zstd reports an unknown size or an unreadable header as the two largest values of the type, so
  // the one comparison with the expected length refuses these cases too; they are told apart only
  // for the message.
  const unsigned long long declared = ZSTD_getFrameContentSize(src.data(), src.size());
  if (declared != expected) {
    throw DecompressionError(fmt::format("{}: zstd frame declares {} bytes, expected {}", what,
                                         declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR
                                             ? std::string("no size")
                                             : std::to_string(declared),
                                         expected));
  }
  std::vector<std::uint8_t> out(expected);
  const DCtxLease dctx;
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), src.data(), src.size());
  if (ZSTD_isError(n)) throw DecompressionError(fmt::format("{}: zstd: {}", what, ZSTD_getErrorName(n)));
  if (n != expected) {
    throw DecompressionError(fmt::format("{}: decoded {} bytes, expected {}", what, n, expected));
  }
  return out;
}

// Bits run from the highest of each byte down: flat position 10 is in byte 1, shifted right by 7 -
// 2 = 5. There is no bounds check, so callers clamp or check the position first.
inline bool bit_at(const std::uint8_t* packed, std::int64_t flat) {
  return ((packed[flat >> 3] >> (7 - (flat & 7))) & 1u) != 0;
}

// Needs n >= 1, which parse_header guarantees for the mask's dimensions. With n = 5, -3 becomes 0
// and 9 becomes 4.
inline std::int64_t clamp_index(std::int64_t v, std::int64_t n) { return std::clamp<std::int64_t>(v, 0, n - 1); }

}  // namespace

// Reads no further than the header, so a caller can pass just the first bytes of a section. A
// header that is too short or does not fit the chunk throws a ValueError.
void check_mask_header(std::span<const std::uint8_t> head, const ChunkShape& chunk_shape) {
  (void)parse_header(head, chunk_shape, "mask section");
}

// ---- decoding ----------------------------------------------------------------

void ReaderMasks::clear_caches() {
  // The byte total is cleared along with the list it sums up; points_frame evicts by that total
  // and relies on the two agreeing.
  frame_cache_.clear();
  decimated_cache_.reset();
  points_cache_.clear();
  points_cache_bytes_ = 0;
}

// Returns to the state of a chunk without a mask, in which the queries answer before they touch
// shape_ or packed_. The per-query caches are left to clear_caches().
void ReaderMasks::clear_state() {
  has_mask_ = false;
  is_static_ = true;
  type_.reset();
  shape_.reset();
  bytes_per_frame_ = 0;
  pixels_ = 0;
  has_frame_index_ = false;
  raw_ = {};
  frame_index_ = {};
  packed_.reset();
}

void ReaderMasks::reset() {
  clear_state();
  clear_caches();
}

// The caches go first because their keys are bare frame numbers: frame 0 of an earlier mask would
// otherwise answer for the new one. An empty section, or one that is refused, leaves the earlier
// mask's own state as it was; load() resets around this call for that reason.
void ReaderMasks::decode(std::vector<std::uint8_t> mask_bytes, std::string_view mask_version,
                         std::optional<ChunkShape> chunk_shape) {
  clear_caches();
  if (mask_bytes.empty()) return;
  // Versions compare as text, as they are stored.
  if (mask_version >= std::string_view("0.5")) {
    decode_v05(std::move(mask_bytes), chunk_shape);
  } else {
    decode_v04(mask_bytes, chunk_shape);
  }
}

// True means the section was decoded or is empty, which is a chunk without a mask. False means it
// was refused: a warning is printed and the reader is left without a mask. Only a resource failure
// is thrown on.
bool ReaderMasks::load(std::vector<std::uint8_t> mask_bytes, std::string_view mask_version,
                       std::optional<ChunkShape> chunk_shape) {
  // A mask belongs to one chunk: never carry it over to the next one.
  reset();
  if (mask_bytes.empty()) return true;
  try {
    decode(std::move(mask_bytes), mask_version, chunk_shape);
    return true;
  } catch (const std::exception& e) {
    // A lack of memory says nothing of the section: reading on without the
    // mask would answer values where the chunk holds none.
    if (is_resource_failure(e)) {
      reset();
      throw;
    }
    vesk::lib_warn("Mask Load Error: {}\n", e.what());
    std::fflush(stdout);
    reset();
    return false;
  }
}

// After the header come the records, each a 4-byte length and then a zstd frame. One pass checks
// the bounds and declared sizes and builds the index, a second decompresses every record, and only
// then are the members set.
void ReaderMasks::decode_v05(std::vector<std::uint8_t> section, const std::optional<ChunkShape>& chunk_shape) {
  const MaskHeader h = parse_header(section, chunk_shape, "mask section");
  const auto b = static_cast<std::size_t>(h.bytes_per_frame);
  std::vector<std::pair<std::size_t, std::size_t>> index;
  // The header's frame count is not yet proven, so the reservation is also bounded by the number
  // of 4-byte lengths that could fit: a section of 33 bytes reserves at most (33 - 13) / 4 = 5
  // entries.
  index.reserve(static_cast<std::size_t>(std::min<std::int64_t>(h.stored_frames, (section.size() - kHeaderSize) / 4)));
  std::size_t off = kHeaderSize;
  for (std::int64_t f = 0; f < h.stored_frames; ++f) {
    // off never passes the section's end, so this subtraction cannot wrap below zero. With 20
    // bytes and off at 17, 3 bytes remain and the record is refused.
    if (section.size() - off < 4) {
      throw ValueError(fmt::format("mask section truncated: {} bytes end before the length of frame record {} of {}",
                                   section.size(), f, h.stored_frames));
    }
    const std::size_t len = read_u32(section.data() + off);
    off += 4;
    // Compared with what is left after the length field, which keeps off within the section for
    // the next round.
    if (len > section.size() - off) {
      throw ValueError(
          fmt::format("mask section truncated: frame record {} of {} bytes at offset {} runs past its {} bytes", f, len,
                      off, section.size()));
    }
    // The header first: a frame of the wrong size is refused before decoding.
    const unsigned long long declared = ZSTD_getFrameContentSize(section.data() + off, len);
    if (declared != b) {
      throw ValueError(fmt::format("mask frame record {} does not hold one zstd frame of {} bytes", f, b));
    }
    index.emplace_back(off, len);
    off += len;
  }
  // Frames are small next to everything else a chunk holds: decompress each
  // once here (checksum included), so damage surfaces at load, not in the
  // query that first touches the frame.
  {
    // The byte of room past b lets a record with a second, one-byte zstd frame show as got = b +
    // 1; a longer overrun comes back as a zstd error. Both are refused.
    std::vector<std::uint8_t> scratch(b + 1);
    const DCtxLease dctx;
    for (std::size_t f = 0; f < index.size(); ++f) {
      const std::size_t got = ZSTD_decompressDCtx(dctx.get(), scratch.data(), scratch.size(),
                                                  section.data() + index[f].first, index[f].second);
      if (ZSTD_isError(got) || got != b) {
        const std::string why = ZSTD_isError(got) ? ZSTD_getErrorName(got) : fmt::format("{} bytes", got);
        throw ValueError(fmt::format("mask frame record {} is damaged: {}", f, why));
      }
    }
  }
  // Everything checked: commit.
  type_ = h.type;
  shape_ = std::array<std::int64_t, 3>{h.t, h.h, h.w};
  bytes_per_frame_ = h.bytes_per_frame;
  pixels_ = h.h * h.w;
  raw_ = std::move(section);
  packed_.reset();  // a series cache built from an earlier mask never serves this one
  // The offsets count from the start of the section, header included, and raw_ holds the whole
  // section, so they stay right after the move.
  frame_index_ = std::move(index);
  has_frame_index_ = true;
  has_mask_ = true;
  // Any type other than 1 is handled as static, in line with the warning print_summary gives for
  // unknown types.
  is_static_ = h.type != 1;
  print_summary(true);
}

void ReaderMasks::decode_v04(std::span<const std::uint8_t> section, const std::optional<ChunkShape>& chunk_shape) {
  // The output limit for decompression, lowered to what the chunk's shape can need at most. A
  // chunk of 10 frames of 100 x 100 needs 1250 bytes a frame, so the cap is 13 + 12500 = 12513
  // unless the default is smaller. Without a usable shape the default stands.
  std::size_t cap = FAST_DECOMPRESS_DEFAULT_LIMIT;
  if (chunk_shape) {
    const auto& c = *chunk_shape;
    // With both sides within 32 bits, their product plus 7 stays below 2^63, so per_frame cannot
    // overflow.
    if (c[0] >= 1 && c[1] >= 1 && c[2] >= 1 && c[1] <= std::numeric_limits<std::int32_t>::max() &&
        c[2] <= std::numeric_limits<std::int32_t>::max()) {
      const std::uint64_t per_frame = (static_cast<std::uint64_t>(c[1]) * static_cast<std::uint64_t>(c[2]) + 7) / 8;
      const std::uint64_t frames = static_cast<std::uint64_t>(c[0]);
      // Dividing the limit shows that kHeaderSize + frames * per_frame fits 64 bits before it is
      // computed.
      if (per_frame == 0 || frames <= (std::numeric_limits<std::uint64_t>::max() - kHeaderSize) / per_frame) {
        cap = static_cast<std::size_t>(std::min<std::uint64_t>(kHeaderSize + frames * per_frame, cap));
      }
    }
  }
  const std::vector<std::uint8_t> payload = fast_decompress(section, cap);
  const MaskHeader h = parse_header(payload, chunk_shape, "mask payload");
  const std::uint64_t need =
      static_cast<std::uint64_t>(h.stored_frames) * static_cast<std::uint64_t>(h.bytes_per_frame);
  const std::size_t area = payload.size() - kHeaderSize;
  // Bytes beyond the need are tolerated and left out of the copy below.
  if (need > area) {
    throw ValueError(fmt::format("mask payload holds {} packed bytes, its header {} needs {}", area,
                                 shape3_str(h.t, h.h, h.w), need));
  }
  // Exactly the needed bytes are kept, because frame_in_range derives the number of stored frames
  // from the size of packed_.
  auto packed = std::make_shared<const std::vector<std::uint8_t>>(
      payload.begin() + static_cast<std::ptrdiff_t>(kHeaderSize),
      payload.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + need));
  // The checks and the copy are behind us, so a payload refused above has changed none of these
  // members.
  type_ = h.type;
  shape_ = std::array<std::int64_t, 3>{h.t, h.h, h.w};
  bytes_per_frame_ = h.bytes_per_frame;
  pixels_ = h.h * h.w;
  raw_ = {};
  frame_index_ = {};
  has_frame_index_ = false;
  packed_ = std::move(packed);
  has_mask_ = true;
  is_static_ = h.type != 1;
  print_summary(false);
}

// Reads the members rather than the header, so it must run after the decoder has set them.
void ReaderMasks::print_summary(bool v05) const {
  const auto& s = *shape_;
  const std::string shape = shape3_str(s[0], s[1], s[2]);
  if (*type_ == 0) {
    vesk::lib_print("  -> Mask decoded ({}): {} {}\n", v05 ? "v0.5" : "v0.4", shape, v05 ? "(Static, 1 chunk)" : "(Static)");
  } else if (*type_ == 1) {
    if (v05) {
      vesk::lib_print("  -> Mask decoded (v0.5): {} (Dynamic, {} chunks)\n", shape, frame_index_.size());
    } else {
      vesk::lib_print("  -> Mask decoded (v0.4): {} (Dynamic - Raw)\n", shape);
    }
  } else {
    vesk::lib_print("Warning: Unknown mask type {}, treating as Static.\n", *type_);
  }
  std::fflush(stdout);
}

// ---- frames --------------------------------------------------------------------

bool ReaderMasks::frame_in_range(std::int64_t t) const {
  // Counts frames actually stored, not the header's T: a single payload of type 0 holds one frame
  // whatever its T. 2500 packed bytes at 1250 a frame are 2 frames.
  const std::int64_t n = has_frame_index_ ? static_cast<std::int64_t>(frame_index_.size())
                                          : static_cast<std::int64_t>(packed_->size()) / bytes_per_frame_;
  return t >= 0 && t < n;
}

// Caches nothing itself; each caller keeps the result in its own way. It serves the per-frame
// layout only, as it needs frame_index_ and raw_.
std::vector<std::uint8_t> ReaderMasks::decompress_frame(std::int64_t t) {
  if (t < 0 || t >= static_cast<std::int64_t>(frame_index_.size())) {
    throw IndexError(fmt::format("mask frame {} is out of range for {} stored frames", t, frame_index_.size()));
  }
  const auto [off, len] = frame_index_[static_cast<std::size_t>(t)];
  auto out = decompress_exact(std::span<const std::uint8_t>(raw_).subspan(off, len),
                              static_cast<std::size_t>(bytes_per_frame_), fmt::format("mask frame {}", t));
  // Counts only successful calls, and not the trial decompression at load, which does not come
  // through here.
  ++frames_decompressed_;
  return out;
}

// A null pointer means that nothing is masked: either there is no mask, or the indexed frame has
// no set bit. The single-payload layout returns a grid even when it is all false.
std::shared_ptr<const NDArray<bool>> ReaderMasks::get_mask(std::int64_t t_idx) {
  if (!has_mask_) return nullptr;
  const auto& s = *shape_;
  const std::int64_t k = effective_frame(t_idx);
  const Shape grid_shape{static_cast<std::size_t>(s[1]), static_cast<std::size_t>(s[2])};
  if (has_frame_index_) {
    // A null entry is a hit too: it records a frame found empty, which is then not decompressed
    // again.
    if (auto it = frame_cache_.find(k); it != frame_cache_.end()) return it->second;
    const std::vector<std::uint8_t> packed = decompress_frame(k);
    const auto n = static_cast<std::size_t>(pixels_);
    bool any = false;
    for (std::size_t i = 0; i < packed.size() && !any; ++i) {
      // The last byte's tail bits carry no pixel.
      std::uint8_t byte = packed[i];
      // With n = 10 pixels the second byte holds 2 of them, and 0xFF << 6 cut to a byte is 0xC0,
      // which keeps just those two bits.
      if (i + 1 == packed.size() && n % 8 != 0) byte &= static_cast<std::uint8_t>(0xFFu << (8 - n % 8));
      any = byte != 0;
    }
    if (!any) {
      frame_cache_[k] = nullptr;
      return nullptr;
    }
    auto grid = std::make_shared<NDArray<bool>>(unpackbits(packed, grid_shape));
    // Keep one grid at most: huge frames would otherwise pile up.
    std::erase_if(frame_cache_, [](const auto& kv) { return kv.second != nullptr; });
    // A caller still holding the erased grid keeps it alive through its own pointer. The null
    // entries were spared, as they take no grid's memory.
    frame_cache_[k] = grid;
    return grid;
  }
  // Single-payload layout: a frame past the stored ones reads as all valid.
  if (!frame_in_range(k)) return std::make_shared<NDArray<bool>>(grid_shape);
  const auto b = static_cast<std::size_t>(bytes_per_frame_);
  return std::make_shared<NDArray<bool>>(
      unpackbits(std::span<const std::uint8_t>(*packed_).subspan(static_cast<std::size_t>(k) * b, b), grid_shape));
}

// Expands every record into one buffer with the layout of the single payload, so the series code
// needs one form only: 12 frames of 1250 bytes make 15000, with frame 3 at 3750. The buffer is
// published when full, so a failure halfway leaves packed_ unset and a later call starts anew.
void ReaderMasks::ensure_packed_cache() {
  if (packed_ || !has_frame_index_) return;
  const auto b = static_cast<std::size_t>(bytes_per_frame_);
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(frame_index_.size() * b);
  for (std::size_t f = 0; f < frame_index_.size(); ++f) {
    const auto frame = decompress_frame(static_cast<std::int64_t>(f));
    std::memcpy(buffer->data() + f * b, frame.data(), b);
  }
  packed_ = std::move(buffer);
}

// Keeps just the last frame used, which suits repeated reads of one frame. The result is shared,
// so it outlives its replacement in the cache for as long as the caller holds it.
ReaderMasks::Packed ReaderMasks::decimated_frame(std::int64_t t) {
  if (decimated_cache_ && decimated_cache_->first == t) return decimated_cache_->second;
  auto packed = std::make_shared<const std::vector<std::uint8_t>>(decompress_frame(t));
  decimated_cache_ = std::make_pair(t, packed);
  return packed;
}

// A least-recently-used list: the front is the oldest use, the back the latest, and a hit moves
// its entry to the back.
ReaderMasks::Packed ReaderMasks::points_frame(std::int64_t t) {
  auto it = std::find_if(points_cache_.begin(), points_cache_.end(), [t](const auto& e) { return e.first == t; });
  if (it != points_cache_.end()) {
    // Taken out before the erase, which shifts the later entries and invalidates the iterator.
    auto entry = std::move(*it);
    points_cache_.erase(it);
    points_cache_.push_back(std::move(entry));
    return points_cache_.back().second;
  }
  auto packed = std::make_shared<const std::vector<std::uint8_t>>(decompress_frame(t));
  const std::size_t size = packed->size();
  // A frame larger than the whole budget is served but never kept.
  if (size <= POINTS_CACHE_LIMIT_BYTES) {
    // Evicts from the front until the new frame fits both limits, bytes and entry count. Each size
    // is subtracted before the erase destroys the entry it is read from.
    while (!points_cache_.empty() &&
           (points_cache_bytes_ + size > POINTS_CACHE_LIMIT_BYTES || points_cache_.size() >= POINTS_CACHE_MAX_FRAMES)) {
      points_cache_bytes_ -= points_cache_.front().second->size();
      points_cache_.erase(points_cache_.begin());
    }
    points_cache_.emplace_back(t, packed);
    points_cache_bytes_ += size;
  }
  return packed;
}

std::optional<std::int64_t> ReaderMasks::decimated_cache_key() const {
  if (!decimated_cache_) return std::nullopt;
  return decimated_cache_->first;
}

// Listed from the oldest use to the latest, that is, in the order of eviction; asking does not
// alter that order.
std::vector<std::int64_t> ReaderMasks::points_cache_keys() const {
  std::vector<std::int64_t> keys;
  for (const auto& e : points_cache_) keys.push_back(e.first);
  return keys;
}

// ---- sampled queries -------------------------------------------------------------

NDArray<bool> ReaderMasks::get_mask_decimated(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                              std::span<const std::int64_t> cols) {
  // Starts all false, so each early return below reads as nothing masked.
  NDArray<bool> out(Shape{rows.size(), cols.size()});
  if (!has_mask_) return out;
  const auto& s = *shape_;
  const std::int64_t t = effective_frame(t_idx);
  if (t < 0 || t >= s[0] || !frame_in_range(t)) return out;
  if (rows.empty() || cols.empty()) return out;
  // Holds the frame alive while the raw pointer below points into it.
  Packed keep;
  const std::uint8_t* packed = nullptr;
  if (has_frame_index_) {
    keep = decimated_frame(t);
    packed = keep->data();
  } else {
    packed = packed_->data() + static_cast<std::size_t>(t * bytes_per_frame_);
  }
  // Columns are clamped once here and reused for every row; positions outside the frame read its
  // nearest edge pixel.
  std::vector<std::int64_t> cc(cols.size());
  for (std::size_t j = 0; j < cols.size(); ++j) cc[j] = clamp_index(cols[j], s[2]);
  bool* o = out.data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // In a frame 100 wide, row 3 starts at 300, so column 7 is flat position 307: byte 38, bit 3
    // from the top.
    const std::int64_t base = clamp_index(rows[i], s[1]) * s[2];
    for (std::size_t j = 0; j < cc.size(); ++j) *o++ = bit_at(packed, base + cc[j]);
  }
  return out;
}

// Unlike the decimated query, rows and cols are taken in pairs, giving one answer per point. The
// lengths are compared even when there is no mask. Frames come from the points cache, so these
// calls do not displace the frame the decimated query keeps.
NDArray<bool> ReaderMasks::get_mask_points(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                           std::span<const std::int64_t> cols) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  NDArray<bool> out(Shape{rows.size()});
  if (!has_mask_) return out;
  const auto& s = *shape_;
  const std::int64_t t = effective_frame(t_idx);
  if (t < 0 || t >= s[0] || !frame_in_range(t)) return out;
  if (rows.empty()) return out;
  Packed keep;
  const std::uint8_t* packed = nullptr;
  if (has_frame_index_) {
    keep = points_frame(t);
    packed = keep->data();
  } else {
    packed = packed_->data() + static_cast<std::size_t>(t * bytes_per_frame_);
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    out[k] = bit_at(packed, clamp_index(rows[k], s[1]) * s[2] + clamp_index(cols[k], s[2]));
  }
  return out;
}

// ---- series ----------------------------------------------------------------------

NDArray<bool> ReaderMasks::get_pixel_mask_series(std::int64_t row, std::int64_t col, std::int64_t n_frames) {
  // n_frames sets the length only without a mask or with a static one. A dynamic mask answers with
  // its own T entries: with T = 12, asking for 20 gives 12.
  if (n_frames < 0) throw ValueError(fmt::format("frame count must not be negative, got {}", n_frames));
  if (!has_mask_) return NDArray<bool>(Shape{static_cast<std::size_t>(n_frames)});
  const auto& s = *shape_;
  // No clamping here, unlike the sampled queries: a position outside the frame throws. Without a
  // mask any position is accepted, as the return above comes first.
  if (row < 0 || row >= s[1] || col < 0 || col >= s[2]) {
    throw IndexError(fmt::format("pixel ({}, {}) is outside the mask frame of {} x {}", row, col, s[1], s[2]));
  }
  // The first series pays for decompressing all records; later ones read one byte per frame.
  ensure_packed_cache();
  const std::int64_t p = row * s[2] + col;
  const std::uint8_t* packed = packed_->data();
  if (is_static_) {
    // One stored frame answers every frame of the chunk.
    return NDArray<bool>(Shape{static_cast<std::size_t>(n_frames)}, bit_at(packed, p));
  }
  NDArray<bool> out(Shape{static_cast<std::size_t>(s[0])});
  // Every frame starts on a whole byte, so the pixel has the same byte and shift in each. Row 2,
  // column 5 of a frame 100 wide is p = 205: byte 25, shift 2.
  const std::int64_t byte = p >> 3;
  const int shift = 7 - static_cast<int>(p & 7);
  for (std::int64_t t = 0; t < s[0]; ++t) {
    out[static_cast<std::size_t>(t)] = ((packed[t * bytes_per_frame_ + byte] >> shift) & 1u) != 0;
  }
  return out;
}

NDArray<bool> ReaderMasks::get_point_mask_series(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                                 std::int64_t n_frames) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  if (n_frames < 0) throw ValueError(fmt::format("frame count must not be negative, got {}", n_frames));
  // Must equal the length get_pixel_mask_series returns in each case, since the copy below places
  // the series of point n at n * length.
  const std::size_t length =
      has_mask_ && !is_static_ ? static_cast<std::size_t>((*shape_)[0]) : static_cast<std::size_t>(n_frames);
  NDArray<bool> out(Shape{rows.size(), length});
  if (!has_mask_) return out;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    // One position outside the frame throws and ends the whole call, with no partial result.
    const auto series = get_pixel_mask_series(rows[n], cols[n], n_frames);
    std::copy(series.begin(), series.end(), out.data() + n * length);
  }
  return out;
}

}  // namespace vesk
