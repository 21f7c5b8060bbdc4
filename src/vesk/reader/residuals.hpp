#pragma once

// The residual correction track of one loaded chunk, in physical units, as
// the reader holds it.
//
// The layout written today keeps one self-contained record per frame (the
// "chunked_v1" outliers): ChunkedResidualBackend holds the compressed records
// and their offset table and decodes a frame only when asked, into a small
// LRU of sparse frames and one of dense frames; a pixel series is answered
// from a pixel index built once over all frames. Older sections carry a dense
// main part (optionally with bitmap or list overrides); ReaderResiduals keeps
// those as dense frames.
//
// A residual section comes from outside: every dimension, count, offset and
// length is checked against the bytes present and the chunk's shape before it
// is used, and every decompression is capped by the size the format implies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vesk/core/ndarray.hpp"

namespace vesk {

using Json = nlohmann::ordered_json;

// (frames, rows, columns, bands) of one chunk.
using ChunkShape = std::array<std::int64_t, 4>;

// The outliers of one frame: in-frame flat positions ((row * W + col) * C +
// band), strictly ascending, and their values in physical units.
struct OutlierFrame {
  std::vector<std::int64_t> positions;
  std::vector<float> values;
  std::size_t nbytes() const { return positions.size() * sizeof(std::int64_t) + values.size() * sizeof(float); }
};

class ChunkedResidualBackend {
 public:
  static constexpr std::size_t SPARSE_CACHE_MAX_FRAMES = 16;

  // `chunked_bytes` is the records area, `offsets` its T + 1 frame offsets.
  // The table is checked here (first offset 0, ascending, last within the
  // area) and so is every record: its streams lie inside it, it counts no
  // more outliers than the frame has values, its positions decode (checksum
  // included) ascending inside the frame, and its value stream's headers
  // promise exactly its values; the codec is "lzma" or "zstd". Only damage
  // inside a value stream's compressed data waits for the frame's query.
  // In "native" mode `band_scales` must hold one scale, or one per band. A
  // fault is a ValueError (a DecompressionError for a damaged stream).
  ChunkedResidualBackend(std::vector<std::uint8_t> chunked_bytes, std::vector<std::uint64_t> offsets, std::int64_t T,
                         std::int64_t H, std::int64_t W, std::int64_t C, std::string vals_codec = "lzma",
                         std::int64_t cache_size = 16, std::string value_mode = "perframe_int16",
                         std::optional<std::vector<double>> band_scales = std::nullopt,
                         std::string vals_dtype = "int16");

  ChunkShape shape() const { return {T_, H_, W_, C_}; }
  // The records area's length.
  std::size_t estimated_total_bytes() const { return bytes_.size(); }

  // The outliers of frame t (0 <= t < T, else IndexError), decoded every time.
  OutlierFrame decode_frame_outliers_uncached(std::int64_t t) const;
  // The same through the sparse LRU (16 frames, `sparse_cache_limit` bytes);
  // the pair is shared with the cache: read only.
  std::shared_ptr<const OutlierFrame> decode_frame_outliers(std::int64_t t);
  // The dense (H, W, C) frame, zero where nothing is stored, through the dense
  // LRU of `cache_size` frames; shared with the cache: read only.
  std::shared_ptr<const NDArray<float>> get_frame(std::int64_t t);

  // (T, C) residuals of one pixel over every frame. The first few calls
  // search the positions (decoded at construction, 4 bytes per outlier) and
  // decode the values of only the frames that hold the pixel; after that one
  // call decodes every frame once into a pixel index, and later calls only
  // search it.
  NDArray<float> get_pixel_series(std::int64_t row, std::int64_t col);
  // (N, C) residuals of frame t at the points (rows[n], cols[n]).
  NDArray<float> get_points(std::int64_t t, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols);

  // Read at every insertion, so a new value counts from the next miss.
  std::int64_t cache_size = 16;
  std::size_t sparse_cache_limit = 2097152;

  // ---- introspection (tests, diagnostics) --------------------------------------
  std::vector<std::int64_t> sparse_cache_keys() const;
  std::size_t sparse_cache_bytes() const { return sparse_cache_bytes_; }
  std::vector<std::int64_t> dense_cache_keys() const;
  bool pixel_index_built() const { return pix_built_; }
  std::size_t pixel_index_size() const { return pix_spat_.size(); }
  // Frame records decoded since construction.
  std::uint64_t frames_decoded() const { return frames_decoded_; }
  bool uses_int8_values() const { return int8_values_; }
  const std::optional<std::vector<float>>& band_scales() const { return band_scales_; }
  const std::string& vals_codec() const { return vals_codec_; }
  const std::string& value_mode() const { return value_mode_; }

 private:
  std::span<const std::uint8_t> record(std::int64_t t) const;
  void check_value_stream(std::int64_t t, std::uint32_t n) const;
  OutlierFrame decode_record(std::int64_t t) const;  // frames_decoded_ untouched: safe from several threads
  void decode_positions(std::int64_t t, std::span<const std::uint8_t> pos_stream, std::uint32_t n,
                        std::vector<std::int64_t>& positions) const;
  void build_pixel_index();
  NDArray<float> pixel_series_direct(std::int64_t row, std::int64_t col);

  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint64_t> offsets_;
  std::int64_t T_, H_, W_, C_;
  std::int64_t frame_size_;
  std::string vals_codec_;
  std::string value_mode_;
  bool int8_values_ = false;
  std::optional<std::vector<float>> band_scales_;

  std::vector<std::pair<std::int64_t, std::shared_ptr<const OutlierFrame>>> sparse_cache_;  // LRU first
  std::size_t sparse_cache_bytes_ = 0;
  std::vector<std::pair<std::int64_t, std::shared_ptr<const NDArray<float>>>> dense_cache_;  // LRU first

  bool pix_built_ = false;
  int direct_series_calls_ = 0;
  std::vector<std::int32_t> pos_all_;     // every frame's in-frame positions, frame after frame
  std::vector<std::uint64_t> pos_start_;  // T + 1 offsets into pos_all_
  std::vector<std::int64_t> pix_spat_;
  std::vector<std::int32_t> pix_t_;
  std::vector<std::int16_t> pix_band_;
  std::vector<float> pix_val_;

  mutable std::uint64_t frames_decoded_ = 0;
};

// The residual state of the reader: nothing, dense frames, or a backend.
class ReaderResiduals {
 public:
  ReaderResiduals() = default;

  // Decodes a residual section. `residual_info` is the chunk's residual record
  // as a dictionary (missing: RuntimeError); `mask_version` below "0.6"
  // (compared as text) selects the single-block framing; `dataset_shape` is
  // the chunk's (T, H, W, C), required for a non-empty section. Prints the
  // progress lines. A fault is an exception and leaves the state as it was;
  // an empty section changes nothing.
  void decode(std::span<const std::uint8_t> res_bytes, const Json* residual_info, std::string_view mask_version,
              std::optional<ChunkShape> dataset_shape);

  // The chunk loader's entry. Drops the previous chunk's residuals; when
  // `has_residuals` is set, decodes the section. A missing or damaged
  // section is a DecompressionError "Failed to load residuals: <message>"
  // and leaves no residuals: a rectified chunk read without its correction
  // would break its error bound. Returns true.
  bool load(bool has_residuals, std::span<const std::uint8_t> res_bytes, const Json* residual_info,
            std::string_view mask_version, std::optional<ChunkShape> dataset_shape);

  void reset();

  bool has_data() const { return backend_ != nullptr || !dense_.empty(); }
  bool has_dense() const { return !dense_.empty(); }
  ChunkedResidualBackend* backend() { return backend_.get(); }
  const ChunkedResidualBackend* backend() const { return backend_.get(); }
  std::optional<ChunkShape> shape() const;
  // Overrides applied (dense) or reported by the residual record (backend).
  std::int64_t applied_count() const { return applied_count_; }
  // What the reader's memory estimate adds: the backend's sparse budget.
  std::size_t resident_overhead() const { return backend_ ? backend_->sparse_cache_limit : 0; }

  // The (H, W, C) residual frame t, or null without residuals. Dense frames:
  // a negative index counts from the end; outside: IndexError. Read only.
  std::shared_ptr<const NDArray<float>> get_residual(std::int64_t t_idx);
  // (T, C) residuals of one pixel. Pixel outside the chunk: IndexError;
  // without residuals: RuntimeError (callers test has_data() first).
  NDArray<float> get_pixel_series(std::int64_t row, std::int64_t col);
  // (N, C) residuals of frame t at paired points. Outside: IndexError.
  // Without residuals: RuntimeError.
  NDArray<float> get_points(std::int64_t t, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols);

 private:
  std::vector<std::shared_ptr<NDArray<float>>> dense_;  // one (H, W, C) frame each
  ChunkShape dense_shape_{};
  std::unique_ptr<ChunkedResidualBackend> backend_;
  std::int64_t applied_count_ = 0;
};

}  // namespace vesk
