#pragma once

// The steps of saving a trained chunk that every encoder back end shares: the
// weights, mask and residual builders with their progress lines, the chunk
// and dataset metadata records, and the one-chunk container and chunk blob
// writers. A back end supplies what only it knows (its weight components, its
// pixel validity, its residual pass, how it holds the stored weights in its
// model); the layouts, the order of the steps and the rules around them live
// here once.

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/meta.hpp"

namespace vesk {

// The quantization_bit that asks for every weight as float16 (no integer codes).
inline constexpr int kFloat16WeightsBit = 0;

// ValueError unless quantization_bit is 8, 16 or kFloat16WeightsBit: a width
// the format cannot store must not silently become float16.
void check_quantization_bit(int quantization_bit);

// ValueError unless mask_mode is "static", "dynamic" or "no" ("dynamic-xor"
// is read as "dynamic" by the save entry points before this check).
void check_mask_mode(const std::string& mask_mode);

// Both checks on a save request as a caller gives it ("dynamic-xor"
// included), so that work ahead of a save can refuse it before it starts.
void check_save_settings(int quantization_bit, const std::string& mask_mode);

// The compressed weights blob and its quantisation recipe from the named
// weight components (grid components first, the decoder last), printing one
// line per component in the integer modes and the summary line.
std::pair<std::vector<std::uint8_t>, Json> build_weights_blob(const std::vector<NDArray<float>>& components,
                                                              const std::vector<std::string>& names,
                                                              int quantization_bit);

// The mask blob of n frames of h x w pixels. `pixel_valid` (true = the pixel
// has data, frame-major) is nullopt when the chunk has no known validity:
// the chunk then gets no mask. Prints the mode and size lines.
std::vector<std::uint8_t> build_mask_blob(const std::string& mask_mode,
                                          const std::optional<std::span<const bool>>& pixel_valid, std::int64_t n,
                                          std::int64_t h, std::int64_t w);

// The residual pass of a back end: the outliers of the stored model for the
// given per-band selection threshold, leaving its "model" and "residual"
// quality records behind.
using ResidualPass = std::function<ResidualResult(const ResidualThreshold& selection)>;

// The residual blob and residual information dictionary of a chunk of
// t x h x w pixels and c bands: settles the value mode, runs `pass`, encodes
// the track and folds the storage error of the stored values into
// `quality_metrics_resid` (so the record states what a reader gets back). A
// stored value whose error exceeds its band's threshold is reported.
std::pair<std::vector<std::uint8_t>, Json> build_residual_track(const Json& meta_info, const Json& config,
                                                                std::int64_t t, std::int64_t h, std::int64_t w,
                                                                std::int64_t c,
                                                                const ResidualThreshold& residual_threshold,
                                                                const ResidualPass& pass, Json& quality_metrics_resid);

// Frames, rows, columns and bands of the pixel cube: "original_shape" when
// recorded (exactly four entries), else the metadata keys with defaults.
std::array<std::int64_t, 4> settle_pixel_shape(const Json& meta_info);

// The chunk metadata record of a trained chunk.
ChunkMeta build_chunk_meta_record(const Json& meta_info, const Json& config,
                                  const std::optional<DateTime>& global_start_date,
                                  const std::optional<DateTime>& global_end_date, const Json& quant_info_dict,
                                  bool has_residuals, const std::optional<Json>& residual_info_dict);

// The dataset record of the cube: shape (frames, rows, columns, bands), the
// source's sample type, band records (a declared "valid_range" in the units
// of the data, never the training range), CRS, geotransform (a malformed one
// is a ValueError), time axis (global dates are kept also without frame
// dates) and flags.
Meta build_outer_meta_record(const Json& meta_info, const std::optional<DateTime>& global_start_date,
                             const std::optional<DateTime>& global_end_date,
                             const std::array<std::int64_t, 4>& pixel_shape);

// Adds the quality records to the chunk metadata records: `quality_std` to
// the standard record; with a rectified record, `quality_rect` and, as the
// pre-residual accuracy, `quality_std` to it. Null records are left out.
// Also takes the outlier count from the residual information.
void attach_quality_metrics(ChunkArtifacts& art, const Json& quality_std, const Json& quality_rect,
                            const std::optional<Json>& residual_info);

// A container around one finished chunk blob covering the whole cube.
void write_one_chunk_container(const std::filesystem::path& filename, const Meta& meta_obj,
                               const std::vector<std::uint8_t>& chunk_blob);

// Builds the artefacts of one save (options already settled).
using ArtifactBuilder = std::function<ChunkArtifacts(const SaveOptions& options)>;

// A one-chunk container and, when residuals were asked for and correct at
// least one value, its sibling "<stem>-rectified.vesk". Both atomic.
void save_vesk_with(const std::filesystem::path& filename, const SaveOptions& options, const ArtifactBuilder& build);

// One chunk blob, written atomically (parent folders are created), carrying
// the residual track when it corrects anything.
SavedChunkBlob save_chunk_blob_with(const std::filesystem::path& filename, const SaveOptions& options,
                                    const ArtifactBuilder& build);

// The artefacts of one save in the order every back end takes: a default
// (1, 1) block size, the weights and mask blobs, then, while the scope that
// `hold_stored(weights_bytes, quant_info)` returns keeps the stored
// (quantised) weights in the model, the residual track with its quality
// records or else the sampled quality record, and the metadata records last.
// `Backend` is a compressor with the build_* steps and their records.
template <class Backend, class HoldStored>
ChunkArtifacts assemble_chunk_artifacts(Backend& c, const SaveOptions& options, HoldStored&& hold_stored) {
  if (!c.config.contains("block_size")) c.config["block_size"] = Json::array({1, 1});

  const std::array<std::int64_t, 4> pixel_shape = settle_pixel_shape(c.meta_info);
  const auto [T, H, W, C] = pixel_shape;

  vesk::library_write("Packaging VESK assets...\n");
  std::fflush(stdout);
  auto [weights_bytes, quant_info] = c.build_weights_bytes(options.quantization_bit);
  std::vector<std::uint8_t> mask_bytes = c.build_mask_bytes(options.mask_mode, T, H, W);

  std::vector<std::uint8_t> residual_bytes;
  std::optional<Json> residual_info;
  Json quality_std, quality_rect;
  {
    const auto stored = hold_stored(weights_bytes, quant_info);
    if (options.save_residuals) {
      auto [bytes, info] = c.build_residual_bytes(T, H, W, C, options.residual_threshold, options.residual_dtype);
      residual_bytes = std::move(bytes);
      residual_info = std::move(info);
      quality_std = c.quality_metrics_base;
      quality_rect = c.quality_metrics_resid;
    } else if (auto sampled = c.compute_quality_metrics()) {
      quality_std = std::move(*sampled);
    }
  }

  ChunkArtifacts art{.meta = c.build_outer_meta(pixel_shape),
                     .chunk_meta_std = c.build_chunk_meta(quant_info, false, std::nullopt),
                     .chunk_meta_rect = std::nullopt,
                     .weights_bytes = std::move(weights_bytes),
                     .mask_bytes = std::move(mask_bytes),
                     .residual_bytes = std::move(residual_bytes),
                     .residual_outliers = 0};
  if (options.save_residuals) art.chunk_meta_rect = c.build_chunk_meta(quant_info, true, residual_info);
  attach_quality_metrics(art, quality_std, quality_rect, residual_info);
  return art;
}

}  // namespace vesk
