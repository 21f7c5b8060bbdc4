// Placeholders for the reader's mask and residual modules, which decode the
// mask and residual sections of a chunk and answer the mask and residual
// lookups of the queries. Until they land, a chunk loads without a decoded
// mask (so no value is set to NaN) and a chunk that declares a residual track
// fails to load rather than returning values without their correction. The
// mask and residual modules replace every function of this file.

#include <memory>
#include <optional>

#include "vesk/core/errors.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {

void VESKReader::decode_mask(std::span<const std::uint8_t> /*mask_bytes*/) {}

void VESKReader::decode_residuals(std::span<const std::uint8_t> /*residual_bytes*/) {
  throw NotImplementedError("residual track decoding is not part of this build");
}

void VESKReader::clear_mask_state() {}

void VESKReader::clear_residual_state() {}

bool VESKReader::has_mask() const { return false; }

std::shared_ptr<const NDArray<std::uint8_t>> VESKReader::get_mask(std::int64_t /*t_idx*/) { return nullptr; }

NDArray<std::uint8_t> VESKReader::get_mask_points(std::int64_t /*t_idx*/, std::span<const std::int64_t> rows,
                                                  std::span<const std::int64_t> cols) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  return NDArray<std::uint8_t>(Shape{rows.size()});
}

NDArray<std::uint8_t> VESKReader::get_pixel_mask_series(std::int64_t /*row*/, std::int64_t /*col*/) {
  std::size_t frames = 1;
  if (dataset_meta_) {
    auto it = dataset_meta_->find("shape");
    if (it != dataset_meta_->end() && it->is_array() && !it->empty() && (*it)[0].is_number_integer()) {
      frames = static_cast<std::size_t>(std::max<std::int64_t>(0, (*it)[0].get<std::int64_t>()));
    }
  }
  return NDArray<std::uint8_t>(Shape{frames});
}

NDArray<std::uint8_t> VESKReader::get_point_mask_series(std::span<const std::int64_t> rows,
                                                        std::span<const std::int64_t> cols) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  const std::size_t frames = get_pixel_mask_series(0, 0).size();
  return NDArray<std::uint8_t>(Shape{rows.size(), frames});
}

std::shared_ptr<const NDArray<float>> VESKReader::get_residual(std::int64_t /*t_idx*/) { return nullptr; }

std::optional<NDArray<float>> VESKReader::residual_pixel_series(std::int64_t /*row*/, std::int64_t /*col*/) {
  return std::nullopt;
}

std::optional<NDArray<float>> VESKReader::residual_points(std::int64_t /*t*/, std::span<const std::int64_t> /*rows*/,
                                                          std::span<const std::int64_t> /*cols*/) {
  return std::nullopt;
}

std::int64_t VESKReader::mask_cache_bytes() const { return 0; }

std::int64_t VESKReader::residual_cache_bytes() const { return 0; }

}  // namespace vesk
