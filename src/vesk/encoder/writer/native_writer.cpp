// The saving half of the native compressor: what only this back end knows
// (its weight components, its pixel validity, its stored-weights decoder and
// residual pass) handed to the shared writer steps of writer/assembly.hpp.

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"
#include "vesk/encoder/writer/stored_model.hpp"
#include "vesk/encoder/writer/assembly.hpp"
#include "vesk/encoder/writer/blobs.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk {

// ---------------------------------------------------------------------------
// What the writer reads of a model

std::optional<std::pair<std::vector<NDArray<float>>, std::vector<std::string>>>
CompressorModel::export_weight_components() const {
  if (const std::shared_ptr<NativeTrainer> trainer = native_trainer()) return trainer->export_weight_components();
  return std::nullopt;
}

void CompressorModel::clear_training_pools() {
  if (const std::shared_ptr<NativeTrainer> trainer = native_trainer()) trainer->clear_training_pools();
}

// ---------------------------------------------------------------------------
// Stored-model scope

StoredModelScope::StoredModelScope(VESKCompressor& compressor, std::shared_ptr<CompressorModel> stored_model)
    : compressor_(compressor), trainer_(compressor.model) {
  compressor_.model = std::move(stored_model);
}

StoredModelScope::~StoredModelScope() { compressor_.model = std::move(trainer_); }

StoredModelScope VESKCompressor::serialized_model(std::span<const std::uint8_t> weights_bytes,
                                                  const Json& quantization_info) {
  if (!model) throw RuntimeError("Build and train the Native model before saving.");
  // The trainer's device pools go first so that the decoder and the
  // evaluation passes have the device memory.
  model->clear_training_pools();
  // The blob was built by this writer a moment ago and its frame records the
  // size it was built with: no cap meant for files of unknown origin applies
  // (a network of more than ~537 M weights is over 1 GiB as float16).
  const std::vector<std::uint8_t> raw = fast_decompress(weights_bytes, std::numeric_limits<std::size_t>::max());
  auto stored = make_stored_weights_model(config, model->device(), raw, quantization_info);
  return StoredModelScope(*this, std::move(stored));
}

// ---------------------------------------------------------------------------
// Weights and mask

std::pair<std::vector<std::uint8_t>, Json> VESKCompressor::build_weights_bytes(int quantization_bit) const {
  if (!model) throw RuntimeError("Build and train the Native model before saving.");
  check_quantization_bit(quantization_bit);
  auto components = model->export_weight_components();
  if (!components) {
    throw RuntimeError("the current model cannot export its weights; save from the trained network");
  }
  try {
    return build_weights_blob(components->first, components->second, quantization_bit);
  } catch (const UnstorableWeightError& e) {
    // Weights past what the container stores, after a loss that stayed
    // finite, come of a learning rate too large for this input.
    if (trained_lr) refuse_unstorable_learning_rate(*trained_lr, e.detail(), e.bound());
    throw;
  }
}

std::vector<std::uint8_t> VESKCompressor::build_mask_bytes(const std::string& mask_mode, std::int64_t n, std::int64_t h,
                                                           std::int64_t w) const {
  check_mask_mode(mask_mode);
  // A streamed preparation holds no mask: it is read from the stream.
  const bool streamed = !cpu_mask && streaming_source;
  if (mask_mode == "no" || (!cpu_mask && !streamed)) return build_mask_blob(mask_mode, std::nullopt, n, h, w);
  const auto [bh, bw] = [this]() -> std::array<std::int64_t, 2> {
    if (!config.is_object() || !config.contains("block_size") || config["block_size"].is_null()) return {1, 1};
    const Json& blk = config["block_size"];
    if (!blk.is_array() || blk.size() < 2) throw IndexError("model configuration 'block_size' needs two entries");
    for (const Json& v : {blk[0], blk[1]}) {
      if (!v.is_number()) throw TypeError("model configuration 'block_size' entries must be integers");
    }
    return {static_cast<std::int64_t>(blk[0].get<double>()), static_cast<std::int64_t>(blk[1].get<double>())};
  }();

  NDArray<bool> expanded;
  std::span<const bool> valid;
  if (streamed) {
    expanded = streamed_pixel_mask();
    valid = {expanded.data(), expanded.size()};
  } else if (native_pixel_mask) {
    valid = {native_pixel_mask->data(), native_pixel_mask->size()};
  } else if (bh != 1 || bw != 1) {
    // Only block-level validity is known: every pixel takes its block's flag.
    expanded = expand_block_validity({cpu_mask->data(), cpu_mask->size()}, n, h, w, bh, bw);
    valid = {expanded.data(), expanded.size()};
  } else {
    valid = {cpu_mask->data(), cpu_mask->size()};
  }
  return build_mask_blob(mask_mode, valid, n, h, w);
}

// ---------------------------------------------------------------------------
// Residuals

std::pair<std::vector<std::uint8_t>, Json> VESKCompressor::build_residual_bytes(
    std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c, const ResidualThreshold& residual_threshold,
    const std::string& residual_dtype) {
  // The stored value type is chosen from the values by the blob encoder and
  // printed with the packed size; handing `residual_dtype` on would only
  // print a notice about int8 payloads that this track does not use.
  (void)residual_dtype;
  return build_residual_track(
      meta_info, config, t, h, w, c, residual_threshold,
      [this](const ResidualThreshold& selection) { return compute_residuals({.threshold = selection}); },
      quality_metrics_resid);
}

// ---------------------------------------------------------------------------
// Metadata

ChunkMeta VESKCompressor::build_chunk_meta(const Json& quant_info_dict, bool has_residuals,
                                           const std::optional<Json>& residual_info_dict) const {
  const auto [start, end] = recorded_dates(*this);
  return build_chunk_meta_record(meta_info, config, start, end, quant_info_dict, has_residuals, residual_info_dict);
}

Meta VESKCompressor::build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const {
  const auto [start, end] = recorded_dates(*this);
  return build_outer_meta_record(meta_info, start, end, pixel_shape);
}

// ---------------------------------------------------------------------------
// Artifact build

ChunkArtifacts VESKCompressor::build_v09_artifacts(const SaveOptions& options) {
  if (!config.is_object()) config = Json::object();
  return assemble_chunk_artifacts(*this, options, [this](const std::vector<std::uint8_t>& weights, const Json& quant) {
    return serialized_model(weights, quant);
  });
}

// ---------------------------------------------------------------------------
// Containers and chunk blobs

void VESKCompressor::write_v09_container(const std::filesystem::path& filename, const Meta& meta_obj,
                                         const std::vector<std::uint8_t>& chunk_blob) {
  write_one_chunk_container(filename, meta_obj, chunk_blob);
}

void VESKCompressor::save_vesk(const std::filesystem::path& filename, const SaveOptions& options) {
  save_vesk_with(filename, options, [this](const SaveOptions& o) { return build_v09_artifacts(o); });
}

SavedChunkBlob VESKCompressor::save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options) {
  return save_chunk_blob_with(filename, options, [this](const SaveOptions& o) { return build_v09_artifacts(o); });
}

}  // namespace vesk
