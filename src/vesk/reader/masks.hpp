#pragma once

// The no-data mask of one loaded chunk, as the reader holds it (true = no
// data). The mask section of a chunk blob keeps one zstd frame per stored
// frame; it stays compressed, and frames are decompressed only when a query
// needs them, into small caches beside the section:
//   - get_mask: whole frames (one unpacked grid kept, plus "nothing masked"
//     answers);
//   - get_mask_decimated / get_mask_points: single bits of one frame (one
//     packed frame kept, resp. a small LRU of packed frames);
//   - get_pixel_mask_series / get_point_mask_series: one bit per frame, read
//     from all frames packed back to back (built once, on the first series).
// The older single-payload layout (all frames packed in one zstd frame) is
// read into the same packed form.
//
// A mask section comes from outside: decode() checks every header value
// against the bytes present and the chunk's shape, and fails before it
// changes any state; load() is the reader's guarded entry that prints one
// line and leaves the reader without a mask instead.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/ndarray.hpp"

namespace vesk {

// (frames, rows, columns, bands) of one chunk.
using ChunkShape = std::array<std::int64_t, 4>;

// Bytes of the header a mask section of the per-frame layout starts with:
// type, then frames, rows and columns.
inline constexpr std::size_t MASK_HEADER_BYTES = 13;

// Checks the header at the start of a mask section of the per-frame layout
// against the chunk's shape as decode() does, without reading the frames: a
// ValueError when it is short, gives a dimension below 1 or does not fit.
void check_mask_header(std::span<const std::uint8_t> head, const ChunkShape& chunk_shape);

class ReaderMasks {
 public:
  // Fixed bounds of the point cache.
  static constexpr std::size_t POINTS_CACHE_LIMIT_BYTES = 2097152;
  static constexpr std::size_t POINTS_CACHE_MAX_FRAMES = 16;
  // What the reader's memory estimate adds while a per-frame index is held.
  static constexpr std::size_t FRAME_INDEX_RESIDENT_BYTES = 2097152;

  ReaderMasks() = default;

  // Decodes a mask section. `mask_version` below "0.5" (compared as text)
  // selects the single-payload layout, anything else the per-frame layout.
  // `chunk_shape`, when given, must agree with the header: rows and columns
  // always, the frame count for a dynamic mask (a static one may say 1).
  // Empties the caches first; an empty section changes nothing else. Any
  // fault is an exception and leaves the mask state as it was.
  void decode(std::vector<std::uint8_t> mask_bytes, std::string_view mask_version,
              std::optional<ChunkShape> chunk_shape = std::nullopt);

  // The chunk loader's entry: drops the previous chunk's mask, then decodes a
  // non-empty section. A section that does not decode is reported with the
  // one line "Mask Load Error: <message>" and the chunk has no mask; returns
  // false then.
  bool load(std::vector<std::uint8_t> mask_bytes, std::string_view mask_version,
            std::optional<ChunkShape> chunk_shape = std::nullopt);

  // Back to "no mask" with empty caches.
  void reset();

  // ---- state -------------------------------------------------------------------
  bool has_mask() const { return has_mask_; }  // the reader's `mask_vol`
  bool is_static() const { return is_static_; }
  // (frames, rows, columns) as stored in the header.
  std::optional<std::array<std::int64_t, 3>> shape() const { return shape_; }
  std::optional<int> type() const { return type_; }
  std::int64_t bytes_per_frame() const { return bytes_per_frame_; }
  bool has_frame_index() const { return has_frame_index_; }
  std::size_t frame_index_size() const { return frame_index_.size(); }
  // The packed frames back to back (single-payload layout, or the series
  // cache once built); null otherwise.
  const std::vector<std::uint8_t>* packed() const { return packed_ ? packed_.get() : nullptr; }
  // Bytes the reader's memory estimate adds beyond the section itself.
  std::size_t resident_overhead() const { return has_frame_index_ ? FRAME_INDEX_RESIDENT_BYTES : 0; }

  // ---- queries (true = no data) ------------------------------------------------
  // The frame grid (H, W), or null when nothing in the frame is masked (or no
  // mask is held). A static mask ignores `t_idx`. Per-frame layout: a frame
  // index outside the stored frames is an IndexError. Single-payload layout:
  // such a frame reads as all valid. The grid is shared with the cache: read only.
  std::shared_ptr<const NDArray<bool>> get_mask(std::int64_t t_idx);

  // (rows.size(), cols.size()) samples of frame `t_idx` at rows x cols. Indices
  // are clamped to the frame; a frame outside a dynamic mask reads all valid.
  NDArray<bool> get_mask_decimated(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                   std::span<const std::int64_t> cols);

  // The mask at (rows[k], cols[k]) of frame `t_idx`, shape (rows.size(),).
  // Differing lengths: ValueError "rows and cols must have the same shape".
  // Clamping and frame range as in get_mask_decimated.
  NDArray<bool> get_mask_points(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                std::span<const std::int64_t> cols);

  // One flag per frame for one pixel. `n_frames` is the chunk's frame count:
  // the length of the answer without a mask and for a static mask (broadcast);
  // a dynamic mask answers one flag per stored frame. A pixel outside the
  // frame is an IndexError.
  NDArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col, std::int64_t n_frames);

  // (N, frames): row n is get_pixel_mask_series(rows[n], cols[n], n_frames).
  NDArray<bool> get_point_mask_series(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                      std::int64_t n_frames);

  // Packs every stored frame back to back for the series queries (no-op when
  // already built or without a per-frame index).
  void ensure_packed_cache();

  // ---- cache introspection (tests, diagnostics) ------------------------------
  std::size_t frame_cache_size() const { return frame_cache_.size(); }
  std::optional<std::int64_t> decimated_cache_key() const;
  std::vector<std::int64_t> points_cache_keys() const;
  std::size_t points_cache_bytes() const { return points_cache_bytes_; }
  // Frame records decompressed since construction.
  std::uint64_t frames_decompressed() const { return frames_decompressed_; }

 private:
  using Packed = std::shared_ptr<const std::vector<std::uint8_t>>;

  void clear_caches();
  void clear_state();
  void decode_v05(std::vector<std::uint8_t> section, const std::optional<ChunkShape>& chunk_shape);
  void decode_v04(std::span<const std::uint8_t> section, const std::optional<ChunkShape>& chunk_shape);
  void print_summary(bool v05) const;

  std::int64_t effective_frame(std::int64_t t_idx) const { return is_static_ ? 0 : t_idx; }
  bool frame_in_range(std::int64_t t) const;
  std::vector<std::uint8_t> decompress_frame(std::int64_t t);
  Packed decimated_frame(std::int64_t t);
  Packed points_frame(std::int64_t t);
  // The packed bytes of frame t: from a cached frame (per-frame layout) or in
  // place in the packed buffer.
  std::span<const std::uint8_t> packed_frame_bytes(std::int64_t t);

  bool has_mask_ = false;
  bool is_static_ = true;
  std::optional<int> type_;
  std::optional<std::array<std::int64_t, 3>> shape_;
  std::int64_t bytes_per_frame_ = 0;
  std::int64_t pixels_ = 0;  // H * W

  // Per-frame layout: the section as loaded and (data offset, data length)
  // of every record.
  bool has_frame_index_ = false;
  std::vector<std::uint8_t> raw_;
  std::vector<std::pair<std::size_t, std::size_t>> frame_index_;

  // Packed frames back to back: the single-payload layout's area, or the
  // series cache of the per-frame layout.
  std::shared_ptr<const std::vector<std::uint8_t>> packed_;

  // Whole frames: null = no masked pixel; at most one grid held.
  std::map<std::int64_t, std::shared_ptr<const NDArray<bool>>> frame_cache_;
  // One packed frame for the decimated query.
  std::optional<std::pair<std::int64_t, Packed>> decimated_cache_;
  // LRU of packed frames for point queries, least recently used first.
  std::vector<std::pair<std::int64_t, Packed>> points_cache_;
  std::size_t points_cache_bytes_ = 0;

  std::uint64_t frames_decompressed_ = 0;
};

}  // namespace vesk
