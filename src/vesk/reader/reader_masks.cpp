// The reader's mask and residual hooks: they hand the chunk's sections to
// ReaderMasks / ReaderResiduals together with the chunk's shape, against
// which every header value of the sections is checked.

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "vesk/reader/reader.hpp"

namespace vesk {

namespace {

// (T, H, W, C) from the "shape" entry of the dataset metadata, when it holds
// four integers.
std::optional<ChunkShape> chunk_shape_of(const std::optional<Json>& meta) {
  // A wrong type, a missing key or a wrong entry count gives nullopt rather than an error, so the
  // mask and residual decoders are then called without a shape. The sign of the entries is not
  // checked here.
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("shape");
  if (it == meta->end() || !it->is_array() || it->size() != 4) return std::nullopt;
  ChunkShape s{};
  for (std::size_t i = 0; i < 4; ++i) {
    // A float such as 10.0 fails this test even though its value is whole, and one such entry
    // discards the whole shape.
    if (!(*it)[i].is_number_integer()) return std::nullopt;
    s[i] = (*it)[i].get<std::int64_t>();
  }
  return s;
}

// The chunk's frame count; 1 before a chunk is loaded.
std::int64_t frame_count_of(const std::optional<Json>& meta) {
  const auto s = chunk_shape_of(meta);
  // The clamp is needed because chunk_shape_of lets negative integers through: a T of -3 gives 0
  // frames. A missing or malformed shape gives 1, the same as no metadata.
  return s ? std::max<std::int64_t>(s->at(0), 0) : 1;
}

}  // namespace

void VESKReader::decode_mask(std::span<const std::uint8_t> mask_bytes) {
  // The span is a view of the caller's buffer, so the bytes are copied into a vector that is
  // handed over to the decoder. The residual section below is passed as the view itself.
  masks_.decode(std::vector<std::uint8_t>(mask_bytes.begin(), mask_bytes.end()), mask_version_,
                chunk_shape_of(dataset_meta_));
  // Read after decode because the flag follows from the section just decoded.
  mask_is_static_ = masks_.is_static();
}

void VESKReader::decode_residuals(std::span<const std::uint8_t> residual_bytes) {
  // The residual description is optional and reaches the decoder as a pointer into this reader, or
  // as null when the chunk has none.
  residuals_.decode(residual_bytes, residual_info_ ? &*residual_info_ : nullptr, mask_version_,
                    chunk_shape_of(dataset_meta_));
}

void VESKReader::clear_mask_state() {
  masks_.reset();
  mask_is_static_ = true;
}

void VESKReader::clear_residual_state() { residuals_.reset(); }

bool VESKReader::has_mask() const { return masks_.has_mask(); }

std::shared_ptr<const NDArray<bool>> VESKReader::get_mask(std::int64_t t_idx) {
  // One mutex guards the mask and the residual lookups, so a query for one waits for a query for
  // the other. The returned shared pointer keeps the frame alive after the lock is released.
  std::lock_guard lock(caches_mutex_);
  return masks_.get_mask(t_idx);
}

NDArray<bool> VESKReader::get_mask_decimated(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                             std::span<const std::int64_t> cols) {
  std::lock_guard lock(caches_mutex_);
  return masks_.get_mask_decimated(t_idx, rows, cols);
}

NDArray<bool> VESKReader::get_mask_points(std::int64_t t_idx, std::span<const std::int64_t> rows,
                                          std::span<const std::int64_t> cols) {
  std::lock_guard lock(caches_mutex_);
  return masks_.get_mask_points(t_idx, rows, cols);
}

NDArray<bool> VESKReader::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  std::lock_guard lock(caches_mutex_);
  // The series needs a length, which comes from the metadata rather than from the mask section.
  return masks_.get_pixel_mask_series(row, col, frame_count_of(dataset_meta_));
}

NDArray<bool> VESKReader::get_point_mask_series(std::span<const std::int64_t> rows,
                                                std::span<const std::int64_t> cols) {
  std::lock_guard lock(caches_mutex_);
  return masks_.get_point_mask_series(rows, cols, frame_count_of(dataset_meta_));
}

std::shared_ptr<const NDArray<float>> VESKReader::get_residual(std::int64_t t_idx) {
  std::lock_guard lock(caches_mutex_);
  return residuals_.get_residual(t_idx);
}

std::optional<NDArray<float>> VESKReader::residual_pixel_series(std::int64_t row, std::int64_t col) {
  std::lock_guard lock(caches_mutex_);
  // An empty optional tells the caller that there is no correction to add, which differs from a
  // correction of zero. The test sits under the same lock as the lookup that depends on it.
  if (!residuals_.has_data()) return std::nullopt;
  return residuals_.get_pixel_series(row, col);
}

std::optional<NDArray<float>> VESKReader::residual_points(std::int64_t t, std::span<const std::int64_t> rows,
                                                          std::span<const std::int64_t> cols) {
  std::lock_guard lock(caches_mutex_);
  if (!residuals_.has_data()) return std::nullopt;
  return residuals_.get_points(t, rows, cols);
}

std::int64_t VESKReader::mask_cache_bytes() const { return static_cast<std::int64_t>(masks_.resident_overhead()); }

std::int64_t VESKReader::residual_cache_bytes() const {
  return static_cast<std::int64_t>(residuals_.resident_overhead());
}

}  // namespace vesk
