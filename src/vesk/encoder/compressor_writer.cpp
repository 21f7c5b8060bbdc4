// The saving half of the compressor: weights, mask and residual blobs, chunk
// and dataset metadata, one-chunk containers and chunk blobs.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/runtime_trainer.hpp"
#include "vesk/encoder/stored_model.hpp"
#include "vesk/encoder/writer_blobs.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk {
namespace {

// Turns a trained compressor into files. build_v09_artifacts runs first for either save: it
// quantises and packs the weights, packs the mask, then swaps the compressor's model for one
// rebuilt from those packed weights, so that residuals and quality figures describe what a reader
// will decode. save_vesk wraps the result in a container, plus a second one when outliers were
// stored; save_chunk_blob writes a single bare chunk. The steps share meta_info and config, and
// the residual pass also hands its accuracy records over through the compressor's quality fields,
// so the order of calls matters.
constexpr double kMiB = 1048576.0;

// A null entry counts as absent, and so does any key when obj is not an object, so callers can
// pass metadata that was never filled. The tests must stay in this order: a const object may not
// be indexed by a key it lacks.
bool has_value(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key) && !obj[key].is_null(); }

// Whether a metadata value counts as set: false, zero, empty text and empty
// containers do not.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The text of a metadata value: text as it is, anything else as JSON.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json_dumps(v); }

// Reads an integer leniently, since metadata may carry numbers as booleans, floats or text. Floats
// are cut toward zero (2.9 gives 2, -2.9 gives -2) and text must be an integer from end to end.
// Null, lists and objects raise TypeError; `what` names the entry in each message.
std::int64_t int_of(const Json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Casting a double outside the int64 range is undefined, so the value is tested first. The
    // bound lies just under 2^63, about 9.223e18; NaN and the infinities are refused here too.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw ValueError("cannot convert " + float_repr(d) + " to an integer (" + what + ")");
    }
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      std::size_t used = 0;
      const long long n = std::stoll(s, &used);
      // stoll stops at the first character it cannot use, so the consumed length is compared with
      // the whole text: "12px" uses 2 of 4 characters and "3.0" uses 1 of 3, and both fall through
      // to the ValueError. Empty or out-of-range text throws inside stoll and ends at the same
      // error.
      if (used == s.size()) return n;
    } catch (const std::exception&) {
      // reported below
    }
    throw ValueError("invalid literal for an integer: '" + s + "' (" + what + ")");
  }
  throw TypeError(what + " must be an integer, got " + std::string(v.type_name()));
}

// The floating-point counterpart of int_of, with the same split of errors: ValueError for text
// that does not parse, TypeError for null, lists and objects.
double double_of(const Json& v, const std::string& what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    try {
      std::size_t used = 0;
      const double d = std::stod(s, &used);
      // As with integers, the number must fill the whole text: "1e-4" passes, "0.5 m" does not.
      if (used == s.size()) return d;
    } catch (const std::exception&) {
      // reported below
    }
    throw ValueError("could not convert string to float: '" + s + "' (" + what + ")");
  }
  throw TypeError(what + " must be a number, got " + std::string(v.type_name()));
}

// "[0.0001, 0.0001]": the shortest text of every value.
std::string list_text(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t k = 0; k < values.size(); ++k) out += (k ? ", " : "") + float_repr(values[k]);
  return out + "]";
}

std::string iso_of(const Json& v) { return iso_date_text(text_of(v)); }
std::string iso_of(const DateTime& d) { return iso_date_text(d.str()); }

// One [low, high] list per band from a stored data range: a flat pair stands
// for every band, anything else is one pair per band.
bool is_flat_pair(const Json& range) { return range.is_array() && range.size() == 2 && !range[0].is_array(); }

// Each value goes through double_of, so numeric text is accepted inside a pair. An entry that is
// not a list raises TypeError.
std::vector<double> pair_of(const Json& pair, const std::string& what) {
  if (!pair.is_array()) throw TypeError(what + " entries must be [low, high] lists, got " + pair.type_name());
  std::vector<double> out;
  for (const Json& v : pair) out.push_back(double_of(v, what));
  return out;
}

// Frames, rows, columns and bands of the cube the compressor trained on.
std::array<std::int64_t, 4> settle_pixel_shape(const Json& meta_info) {
  // A recorded shape wins over the separate entries and must have exactly four values. Without one
  // the shape is pieced together below.
  if (has_value(meta_info, "original_shape")) {
    const Json& shape = meta_info["original_shape"];
    if (!shape.is_array() || shape.size() != 4) {
      throw ValueError("meta_info 'original_shape' must hold 4 values (frames, rows, columns, bands), got " +
                       json_dumps(shape));
    }
    std::array<std::int64_t, 4> out{};
    for (std::size_t k = 0; k < 4; ++k) out[k] = int_of(shape[k], "meta_info 'original_shape'");
    return out;
  }
  // The fallback applies to absent and null entries; an entry that is present but unreadable still
  // raises, with its key in the message.
  const auto entry = [&meta_info](const char* key, std::int64_t fallback) {
    return has_value(meta_info, key) ? int_of(meta_info[key], std::string("meta_info '") + key + "'") : fallback;
  };
  // Frames are counted from the timestamps. With 12 timestamps, height 256, width 200 and no
  // n_bands the result is {12, 256, 200, 1}; with no metadata at all it is {0, 0, 0, 1}.
  std::int64_t frames = 0;
  if (has_value(meta_info, "timestamps")) frames = static_cast<std::int64_t>(meta_info["timestamps"].size());
  return {frames, entry("height", 0), entry("width", 0), entry("n_bands", 1)};
}

// Both saving entry points decide by this one test, so they agree on when residuals reach the
// disk. A residual pass that found no outliers counts as nothing to store.
bool residuals_stored(const SaveOptions& options, const ChunkArtifacts& art) {
  return options.save_residuals && art.chunk_meta_rect.has_value() && art.residual_outliers > 0;
}

// The saving entry points read "dynamic-xor" as "dynamic".
SaveOptions settle_mask_mode(const SaveOptions& options, bool warn) {
  // Works on a copy, so the caller's options keep the mode they were given. `warn` lets save_vesk
  // print the notice while save_chunk_blob stays silent.
  SaveOptions settled = options;
  if (settled.mask_mode == "dynamic-xor") {
    if (warn) fmt::print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.\n");
    settled.mask_mode = "dynamic";
  }
  return settled;
}

// "<stem>-rectified.vesk" beside the standard container.
std::filesystem::path rectified_name(const std::filesystem::path& filename) {
  std::string text = filename.string();
  std::string lower = text;
  // The lower-case copy serves the suffix test alone, so the stem keeps its case: "Cube.VESK"
  // becomes "Cube-rectified.vesk". A name without the suffix is kept whole: "cube.bin" becomes
  // "cube.bin-rectified.vesk". The character is taken as unsigned because tolower is undefined for
  // negative values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower.ends_with(".vesk")) text.resize(text.size() - 5);
  return std::filesystem::path(text + "-rectified.vesk");
}

}  // namespace

// ---------------------------------------------------------------------------
// What the writer reads of a model

std::optional<std::pair<std::vector<NDArray<float>>, std::vector<std::string>>>
CompressorModel::export_weight_components() const {
  // A model without a native trainer has no weights to give; build_weights_bytes turns the empty
  // result into a RuntimeError.
  if (const std::shared_ptr<NativeTrainer> trainer = native_trainer()) return trainer->export_weight_components();
  return std::nullopt;
}

// Does nothing for a model without a native trainer, so serialized_model can call it on whichever
// model is set.
void CompressorModel::clear_training_pools() {
  if (const std::shared_ptr<NativeTrainer> trainer = native_trainer()) trainer->clear_training_pools();
}

// ---------------------------------------------------------------------------
// Stored-model scope

StoredModelScope::StoredModelScope(VESKCompressor& compressor, std::shared_ptr<CompressorModel> stored_model)
    : compressor_(compressor), trainer_(compressor.model) {
  // The initialiser list has already kept the trained model in trainer_, so replacing the
  // compressor's model here does not lose it.
  compressor_.model = std::move(stored_model);
}

// Puts the trained model back when the scope ends, also when a residual or quality pass throws.
// The compressor must outlive the scope.
StoredModelScope::~StoredModelScope() { compressor_.model = std::move(trainer_); }

// Returns a guard, not a model: the compressor evaluates with the stored weights for as long as
// the caller keeps the guard in a variable. Discarding the return value would restore the trained
// model at once.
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
  // The device is read from the trained model, so this has to happen before the scope below
  // replaces it.
  auto stored = make_stored_weights_model(config, model->device(), raw, quantization_info);
  return StoredModelScope(*this, std::move(stored));
}

// ---------------------------------------------------------------------------
// Weights and mask

std::pair<std::vector<std::uint8_t>, Json> VESKCompressor::build_weights_bytes(int quantization_bit) const {
  if (!model) throw RuntimeError("Build and train the Native model before saving.");
  // The export needs the trained network, so this method has to run before serialized_model swaps
  // the model.
  auto components = model->export_weight_components();
  if (!components) {
    throw RuntimeError("the current model cannot export its weights; save from the trained network");
  }
  WeightsPayload built = quantize_weight_components(components->first, components->second, quantization_bit);
  // The exported float arrays are not needed once quantised; they are released here so that they
  // do not take up memory during compression.
  components.reset();

  // Refers into `built` and is valid until quant_info is moved out in the return statement, which
  // is why nothing reads it after that.
  const Json& info = built.quant_info;
  const std::string mode = info["mode"].get<std::string>();
  // Modes other than float16 give each component its own integer scale, so one line per component
  // is printed. The sizes, scales, component names and grid_max_abs run in parallel and share the
  // index k.
  if (mode != "float16") {
    const Json& sizes = info["sizes"];
    const Json& scales = info["scales"];
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      fmt::print("   - {}:   {:>9} params, |max|={:.4g}, int{} scale={:.4g}\n",
                 info["components"][k].get<std::string>(), sizes[k].get<std::int64_t>(), built.grid_max_abs[k],
                 quantization_bit, scales[k].get<double>());
    }
    // The decoder is reported apart because it stays in float16 at two bytes a parameter: 10240
    // parameters print as 20.0 KB.
    const std::int64_t decoder_size = info["decoder_size"].get<std::int64_t>();
    fmt::print("   - {}: {:>9} params, |max|={:.4g}, stored as float16 ({:.1f} KB)\n",
               info["decoder_name"].get<std::string>(), decoder_size, built.decoder_max_abs,
               static_cast<double>(decoder_size) * 2.0 / 1024.0);
  }
  std::vector<std::uint8_t> blob = fast_compress(built.payload);
  fmt::print(" -> Weights Ready: {:.2f} MB ({})\n", static_cast<double>(blob.size()) / kMiB, mode);
  std::fflush(stdout);
  return {std::move(blob), std::move(built.quant_info)};
}

std::vector<std::uint8_t> VESKCompressor::build_mask_bytes(const std::string& mask_mode, std::int64_t n, std::int64_t h,
                                                           std::int64_t w) const {
  // A streamed preparation holds no mask: it is read from the stream.
  const bool streamed = !cpu_mask && streaming_source;
  // An empty result stands for a chunk without a mask. It is returned when the mode is "no" or
  // when neither a prepared mask nor a stream exists; past this point a mask that is not streamed
  // implies that cpu_mask is set.
  if (mask_mode == "no" || (!cpu_mask && !streaming_source)) {
    fmt::print(" -> Mask (Real): None\n");
    std::fflush(stdout);
    return {};
  }
  // Without a recorded block size a block is one pixel, and cpu_mask is then read as pixel flags
  // directly.
  std::int64_t bh = 1, bw = 1;
  if (has_value(config, "block_size")) {
    const Json& blk = config["block_size"];
    if (!blk.is_array() || blk.size() < 2) throw IndexError("model configuration 'block_size' needs two entries");
    bh = int_of(blk[0], "model configuration 'block_size'");
    bw = int_of(blk[1], "model configuration 'block_size'");
  }

  // `valid` is only a view, so the array that may back it is declared outside the branches and
  // lives until the mask has been encoded.
  NDArray<bool> expanded;
  std::span<const bool> valid;
  if (streamed) {
    expanded = streamed_pixel_mask();
    valid = {expanded.data(), expanded.size()};
  } else if (native_pixel_mask) {
    // Pixel flags recorded at full resolution go before the block flags, which cannot tell the
    // pixels of one block apart.
    valid = {native_pixel_mask->data(), native_pixel_mask->size()};
  } else if (bh != 1 || bw != 1) {
    // Only block-level validity is known: every pixel takes its block's flag.
    expanded = expand_block_validity({cpu_mask->data(), cpu_mask->size()}, n, h, w, bh, bw);
    valid = {expanded.data(), expanded.size()};
  } else {
    valid = {cpu_mask->data(), cpu_mask->size()};
  }

  // "static" is the one mode that selects the static layout; every other text except "no" is
  // packed as dynamic.
  const bool static_layout = mask_mode == "static";
  // Negative sizes are raised to zero before multiplying, since two negative ones would otherwise
  // give a positive product and a single one would wrap to a huge unsigned count. For 12 frames of
  // 256 by 200 pixels the count is 614400.
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * std::max<std::int64_t>(h, 0) *
                                                 std::max<std::int64_t>(w, 0));
  // The mask is a flat vector, and its length is the only link to the three axes, so a mismatch is
  // refused before encoding.
  if (valid.size() != expected) {
    throw ValueError("cannot reshape a pixel validity vector of " + std::to_string(valid.size()) + " entries into (" +
                     std::to_string(n) + ", " + std::to_string(h) + ", " + std::to_string(w) + ")");
  }
  fmt::print(" -> Mask (Real): {}\n", static_layout ? "Static" : "Dynamic");
  std::vector<std::uint8_t> blob = encode_mask_blob(valid, n, h, w, static_layout);
  fmt::print(" -> Mask Packed: {:.2f} MB ({} frames)\n", static_cast<double>(blob.size()) / kMiB,
             static_layout ? std::int64_t{1} : n);
  std::fflush(stdout);
  return blob;
}

// ---------------------------------------------------------------------------
// Residuals

std::pair<std::vector<std::uint8_t>, Json> VESKCompressor::build_residual_bytes(
    std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c, const ResidualThreshold& residual_threshold,
    const std::string& residual_dtype) {
  // Has to run while the stored model is in place, because the residuals must correct the
  // quantised weights a reader gets and not the trained ones. The value mode is settled first
  // since it changes the selection threshold.
  const ResidualValueMode mode = settle_residual_value_mode(meta_info, config, c);
  // Two thresholds are kept apart from here on: `selection` decides which values become outliers,
  // while residual_threshold stays as requested and is what the metadata records.
  ResidualThreshold selection = residual_threshold;
  if (mode.native) {
    fmt::print(" -> Residual value mode: native DN (per-band scale={})\n", list_text(mode.band_scales));
    std::vector<double> requested;
    // The threshold holds either one number or a list per band; both are brought to a list before
    // the lowering.
    if (const auto* d = std::get_if<double>(&residual_threshold)) {
      requested.push_back(*d);
    } else {
      requested = std::get<std::vector<double>>(residual_threshold);
    }
    // Stored values are whole sample units, so half a unit of the threshold
    // is kept back for their rounding.
    const std::vector<double> lowered = native_selection_thresholds(requested, mode.band_scales);
    fmt::print(" -> Residual selection threshold: {} (reserves native-DN rounding error)\n", list_text(lowered));
    selection = lowered;
  }
  fmt::print(" -> Computing Residuals for Ultra version (sparse)...\n");
  std::fflush(stdout);

  // The stored value type is chosen from the values by the blob encoder and
  // printed with the packed size below; handing `residual_dtype` on would
  // only print a notice about int8 payloads that this track does not use.
  (void)residual_dtype;
  // Besides returning the outlier track, this pass leaves its accuracy records on the compressor;
  // the one for the corrected cube is amended further down.
  ResidualResult outliers = compute_residuals({.threshold = selection});
  ResidualBlob blob = encode_residual_blob(
      t, h, w, c, std::span<const std::int64_t>(outliers.positions.data(), outliers.positions.size()),
      std::span<const float>(outliers.values.data(), outliers.values.size()), mode);
  // Once encoded, the raw track is dropped: it takes 12 bytes per outlier, an 8-byte position and
  // a 4-byte value, so ten million outliers hold 120 MB.
  outliers = ResidualResult{};

  const double total_mb = static_cast<double>(blob.bytes.size()) / kMiB;
  if (blob.outlier_count == 0) {
    fmt::print(" -> Residuals Packed: {:.2f} MB (0 outliers)\n", total_mb);
  } else {
    fmt::print(" -> Residuals Packed: {:.2f} MB (delta-pos {:.2f} MB + {} vals {:.2f} MB for {} outliers)\n", total_mb,
               static_cast<double>(blob.total_positions_bytes) / kMiB, blob.vals_dtype,
               static_cast<double>(blob.total_values_bytes) / kMiB, blob.outlier_count);
  }
  std::fflush(stdout);

  // The corrected values are stored quantised: their storage error belongs to
  // the accuracy after correction.
  if (blob.outlier_count > 0 && quality_metrics_resid.is_object()) {
    Json& record = quality_metrics_resid;
    const double total = static_cast<double>(int_of(record.at("n_valid"), "quality metrics 'n_valid'"));
    Json& bands = record.at("bands");
    for (std::size_t b = 0; b < bands.size() && b < blob.quant_sse.size(); ++b) {
      Json& band = bands[b];
      // A band that counts its own valid values was averaged over them.
      const double count = band.contains("n_valid")
                               ? static_cast<double>(int_of(band.at("n_valid"), "quality metrics band 'n_valid'"))
                               : total;
      // A band without valid values has no mean to update, and dividing by its count would give
      // NaN.
      if (count <= 0) continue;
      const double rmse = double_of(band.at("rmse"), "quality metrics 'rmse'");
      const double mae = double_of(band.at("mae"), "quality metrics 'mae'");
      const double max = double_of(band.at("max"), "quality metrics 'max'");
      // The mean is turned back into a sum, the storage error is added, and the total is averaged
      // again. The sums can be added because corrected values entered the record with zero error.
      // With rmse 0.3 over 100 values the sum is 9; a stored error of 7 makes 16, so the new rmse
      // is 0.4.
      band["rmse"] = std::sqrt((rmse * rmse * count + blob.quant_sse[b]) / count);
      // The same step for absolute errors: mae 0.2 over 100 values is 20, and 5 more gives 0.25.
      band["mae"] = (mae * count + blob.quant_sae[b]) / count;
      // A maximum does not add up: the larger of the worst uncorrected error and the worst storage
      // error stands.
      band["max"] = std::max(max, blob.quant_max[b]);
    }
  }

  Json info = Json::object();
  info["dtype"] = blob.vals_dtype;
  info["value_mode"] = mode.native ? "native" : "perframe_int16";
  // Band scales have a meaning in native mode alone; the other mode writes an explicit null so
  // that the key is present either way.
  info["band_scales"] = mode.native ? Json(mode.band_scales) : Json(nullptr);
  // Records the threshold the caller asked for, not the lowered one used for selection.
  if (const auto* d = std::get_if<double>(&residual_threshold)) {
    info["threshold"] = *d;
  } else {
    info["threshold"] = std::get<std::vector<double>>(residual_threshold);
  }
  double scale = 1.0;
  if (has_value(meta_info, "scale_factor")) {
    const Json& sf = meta_info["scale_factor"];
    // A pair of factors (two-product stacks) has no single value: the first
    // one is recorded, the per-band factors live in the band records.
    scale = sf.is_array() ? (sf.empty() ? 1.0 : double_of(sf[0], "meta_info 'scale_factor'"))
                          : double_of(sf, "meta_info 'scale_factor'");
  }
  info["scale"] = scale;
  info["main_codec"] = "zstd";
  info["outlier_layout"] = "chunked_v1";
  // build_v09_artifacts reads this count back, and the saving methods use it to decide whether
  // residuals are written.
  info["outlier_count"] = blob.outlier_count;
  info["outlier_value_scale"] = blob.outlier_value_scale;
  info["outlier_vals_codec"] = "lzma";
  return {std::move(blob.bytes), std::move(info)};
}

// ---------------------------------------------------------------------------
// Metadata

ChunkMeta VESKCompressor::build_chunk_meta(const Json& quant_info_dict, bool has_residuals,
                                           const std::optional<Json>& residual_info_dict) const {
  std::optional<TrainTimeRange> time_range;
  // The range needs both ends; with one date missing the whole record is left out. Without
  // timestamps the range is written with a frame count of 0.
  if (global_start_date && global_end_date) {
    const std::string start = iso_of(*global_start_date);
    const std::string end = iso_of(*global_end_date);
    const std::int64_t frames =
        has_value(meta_info, "timestamps") ? static_cast<std::int64_t>(meta_info["timestamps"].size()) : 0;
    time_range = TrainTimeRange{.start = start, .end = end, .n_frames = frames};
  }

  const Json* range = has_value(meta_info, "data_range") ? &meta_info["data_range"] : nullptr;
  const std::int64_t n_bands =
      has_value(meta_info, "n_bands") ? int_of(meta_info["n_bands"], "meta_info 'n_bands'") : 1;
  std::vector<std::vector<double>> train_range;
  if (range == nullptr) {
    // Without a recorded range each band gets [0, 1].
    train_range.assign(static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0)), {0.0, 1.0});
  } else if (is_flat_pair(*range)) {
    // A flat pair is repeated for each band: [0, 1.5] with three bands becomes three pairs [0,
    // 1.5]. A per-band list, handled next, is taken as it stands.
    train_range.assign(static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0)),
                       pair_of(*range, "meta_info 'data_range'"));
  } else if (range->is_array()) {
    for (const Json& pair : *range) train_range.push_back(pair_of(pair, "meta_info 'data_range'"));
  } else {
    throw TypeError("meta_info 'data_range' must be a list, got " + std::string(range->type_name()));
  }

  std::optional<ResidualInfo> residual_info;
  // Stays empty for the standard chunk, for which build_v09_artifacts passes no residual record.
  if (residual_info_dict) residual_info = ResidualInfo::from_dict(*residual_info_dict);

  Json extras = Json::object();
  // Readers rebuild the coordinate normalisation from it; the native runtime
  // only trains mode 3, so a compressor that never recorded one used 3.
  extras["norm_mode"] = has_value(meta_info, "norm_mode") ? meta_info["norm_mode"] : Json(3);
  // These parameter sets are copied unchanged when present, and their keys are left out otherwise.
  for (const char* key : {"local_xyz_params", "local_planar_params"}) {
    if (has_value(meta_info, key)) extras[key] = meta_info[key];
  }

  // A configuration that is not an object is written as an empty one, so model_config is an object
  // in either case.
  return ChunkMeta{.model_config = config.is_object() ? config : Json::object(),
                   .quantization_info = QuantizationInfo::from_dict(quant_info_dict),
                   .train_data_range = std::move(train_range),
                   .train_time_range = std::move(time_range),
                   .has_residuals = has_residuals,
                   .residual_info = std::move(residual_info),
                   .extras = std::move(extras)};
}

Meta VESKCompressor::build_outer_meta(const std::array<std::int64_t, 4>& pixel_shape) const {
  // The band count comes from the settled shape, so the band records built below agree with the
  // shape written beside them.
  const std::int64_t c = pixel_shape[3];
  const auto bands_n = static_cast<std::size_t>(std::max<std::int64_t>(c, 0));
  // Named so that it outlives `info`, which refers to it when meta_info is not an object. The
  // lookups below then find nothing and the defaults apply.
  const Json empty = Json::object();
  const Json& info = meta_info.is_object() ? meta_info : empty;

  std::vector<BandInfo> bands;
  // Complete band records take precedence: when they are given, the separate names, scales,
  // offsets and data range are not read for the bands.
  if (has_value(info, "bands") && info["bands"].is_array()) {
    for (const Json& b : info["bands"]) bands.push_back(BandInfo::from_dict(b));
  } else {
    std::vector<std::string> names;
    if (has_value(info, "band_names") && truthy(info["band_names"])) {
      const Json& given = info["band_names"];
      if (!given.is_array()) throw TypeError("meta_info 'band_names' must be a list of names");
      for (const Json& n : given) names.push_back(text_of(n));
      // The loop below indexes names by band, so too few names must stop here. Surplus names are
      // ignored.
      if (names.size() < bands_n) {
        throw IndexError("meta_info 'band_names' has " + std::to_string(names.size()) + " names for " +
                         std::to_string(bands_n) + " bands");
      }
    } else {
      // Default names count from one: "B1", "B2" and so on.
      for (std::size_t i = 0; i < bands_n; ++i) names.push_back("B" + std::to_string(i + 1));
    }
    // Expands an entry to one value per band: an absent entry gives the fallback for each band, a
    // single number is repeated, and a list is returned at its own length.
    const auto per_band = [&info, bands_n](const char* key, double fallback) {
      std::vector<double> out;
      if (!has_value(info, key)) return std::vector<double>(bands_n, fallback);
      const Json& v = info[key];
      const std::string what = std::string("meta_info '") + key + "'";
      if (v.is_array()) {
        for (const Json& x : v) out.push_back(double_of(x, what));
      } else {
        out.assign(bands_n, double_of(v, what));
      }
      return out;
    };
    const std::vector<double> scales = per_band("scale_factor", 1.0);
    const std::vector<double> offsets = per_band("add_offset", 0.0);
    // Stays empty when no data range is recorded, and the bands then carry no valid_range, unlike
    // the chunk metadata, which falls back to [0, 1].
    std::optional<std::vector<std::vector<double>>> ranges;
    if (has_value(info, "data_range")) {
      const Json& dr = info["data_range"];
      ranges.emplace();
      if (is_flat_pair(dr)) {
        ranges->assign(bands_n, pair_of(dr, "meta_info 'data_range'"));
      } else if (dr.is_array()) {
        for (const Json& pair : dr) ranges->push_back(pair_of(pair, "meta_info 'data_range'"));
      } else {
        throw TypeError("meta_info 'data_range' must be a list, got " + std::string(dr.type_name()));
      }
      // The pairs are indexed by band without a further check below, so a short table is refused
      // first.
      if (ranges->size() < bands_n) {
        throw IndexError("meta_info 'data_range' has " + std::to_string(ranges->size()) + " pairs for " +
                         std::to_string(bands_n) + " bands");
      }
    }
    for (std::size_t i = 0; i < bands_n; ++i) {
      BandInfo band;
      band.name = names[i];
      // A list shorter than the band count is filled with the neutral scale 1 and offset 0: a
      // scale list [0.0001] for three bands gives 0.0001, 1 and 1.
      band.scale_factor = i < scales.size() ? scales[i] : 1.0;
      band.add_offset = i < offsets.size() ? offsets[i] : 0.0;
      if (ranges) band.valid_range = (*ranges)[i];
      bands.push_back(std::move(band));
    }
  }

  std::optional<Affine> transform;
  // An empty list is read as no geotransform and is not handed to the conversion.
  if (has_value(info, "transform") && !(info["transform"].is_array() && info["transform"].empty())) {
    try {
      transform = coerce_affine(info["transform"]);
    } catch (const std::exception&) {
      // A geotransform we cannot read is left out rather than failing the save.
      transform.reset();
    }
  }

  std::optional<TimeInfo> time;
  // An absent or empty timestamp list leaves the whole time record out, including the global dates
  // and sensor identifiers that are set inside it.
  if (has_value(info, "timestamps") && truthy(info["timestamps"])) {
    const Json& stamps = info["timestamps"];
    if (!stamps.is_array()) throw TypeError("meta_info 'timestamps' must be a list of dates");
    TimeInfo t;
    t.values.emplace();
    for (const Json& s : stamps) t.values->push_back(iso_of(s));
    t.calendar = info.contains("calendar") ? text_of(info["calendar"]) : std::string("gregorian");
    if (global_start_date) t.global_start = iso_of(*global_start_date);
    if (global_end_date) t.global_end = iso_of(*global_end_date);
    if (has_value(info, "sensor_id")) {
      const Json& ids = info["sensor_id"];
      if (!ids.is_array()) throw TypeError("meta_info 'sensor_id' must be a list, one identifier per frame");
      t.sensor_id.emplace();
      for (const Json& id : ids) t.sensor_id->push_back(int_of(id, "meta_info 'sensor_id'"));
    }
    time = std::move(t);
  }

  // The stored type is that of the source samples: the loader's or tiled
  // encoder's record of it, else the float32 cube the compressor was handed.
  std::string dtype = "float32";
  if (has_value(info, "dtype")) {
    dtype = text_of(info["dtype"]);
  } else if (has_value(info, "src_dtype")) {
    dtype = text_of(info["src_dtype"]);
  }

  std::optional<std::string> crs;
  // Empty text counts as no reference system; a value that is not text is stored as its JSON form.
  if (has_value(info, "crs") && truthy(info["crs"])) crs = text_of(info["crs"]);

  std::optional<std::vector<SensorInfo>> sensors;
  if (has_value(info, "sensors") && truthy(info["sensors"])) {
    const Json& given = info["sensors"];
    if (!given.is_array()) throw TypeError("meta_info 'sensors' must be a list of sensor records");
    sensors.emplace();
    for (const Json& s : given) sensors->push_back(SensorInfo::from_dict(s));
  }

  Meta meta;
  // The order of the sizes has to match the axis names on the next line, and it is the order
  // settle_pixel_shape returns.
  meta.shape = {pixel_shape[0], pixel_shape[1], pixel_shape[2], pixel_shape[3]};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = std::move(dtype);
  meta.bands = std::move(bands);
  meta.crs = std::move(crs);
  meta.transform = transform;
  meta.pixel_anchor = info.contains("pixel_anchor") ? text_of(info["pixel_anchor"]) : std::string("upper_left");
  // The field keeps its default unless a fill value is recorded.
  if (has_value(info, "missing_fill")) meta.missing_fill = double_of(info["missing_fill"], "meta_info 'missing_fill'");
  meta.use_log = info.contains("use_log") && truthy(info["use_log"]);
  meta.time = std::move(time);
  meta.sensors = std::move(sensors);
  return meta;
}

// ---------------------------------------------------------------------------
// Artifact build

ChunkArtifacts VESKCompressor::build_v09_artifacts(const SaveOptions& options) {
  // Changes the compressor's own configuration before anything reads it: the block size set here
  // is what build_mask_bytes looks up and what build_chunk_meta writes into the model
  // configuration.
  if (!config.is_object()) config = Json::object();
  if (!config.contains("block_size")) config["block_size"] = Json::array({1, 1});

  const std::array<std::int64_t, 4> pixel_shape = settle_pixel_shape(meta_info);
  const auto [T, H, W, C] = pixel_shape;

  fmt::print("Packaging VESK assets...\n");
  std::fflush(stdout);
  // Comes first because the export needs the trained network and because the packed bytes are the
  // input of the stored model below.
  auto [weights_bytes, quant_info] = build_weights_bytes(options.quantization_bit);
  std::vector<std::uint8_t> mask_bytes = build_mask_bytes(options.mask_mode, T, H, W);

  std::vector<std::uint8_t> residual_bytes;
  std::optional<Json> residual_info;
  std::optional<Json> quality_std, quality_rect;
  {
    // Held in a named variable so that the stored model serves everything up to the closing brace,
    // after which the trained model is back. The weights are still read here, so they may be moved
    // into the artifacts only afterwards.
    StoredModelScope stored = serialized_model(weights_bytes, quant_info);
    if (options.save_residuals) {
      auto [bytes, info] = build_residual_bytes(T, H, W, C, options.residual_threshold, options.residual_dtype);
      residual_bytes = std::move(bytes);
      residual_info = std::move(info);
    } else {
      // Without residuals the quality needs a pass of its own; with them the residual computation
      // has already measured the accuracy, and its records are picked up below.
      quality_std = compute_quality_metrics();
    }
  }

  ChunkArtifacts art{.meta = build_outer_meta(pixel_shape),
                     .chunk_meta_std = build_chunk_meta(quant_info, false, std::nullopt),
                     .chunk_meta_rect = std::nullopt,
                     .weights_bytes = std::move(weights_bytes),
                     .mask_bytes = std::move(mask_bytes),
                     .residual_bytes = std::move(residual_bytes),
                     .residual_outliers = 0};
  // The residual chunk record exists exactly when residuals were requested, even if none were
  // found; residuals_stored tests the count separately.
  if (options.save_residuals) {
    art.chunk_meta_rect = build_chunk_meta(quant_info, true, residual_info);
    // The first record is the model alone, the second the cube after correction, including the
    // storage error that build_residual_bytes added.
    quality_std = quality_metrics_base;
    quality_rect = quality_metrics_resid;
  }
  // A null record means nothing was measured. It is dropped so that the metadata has no quality
  // key instead of a null one.
  if (quality_std && quality_std->is_null()) quality_std.reset();
  if (quality_rect && quality_rect->is_null()) quality_rect.reset();

  if (quality_std) art.chunk_meta_std.extras["quality_metrics"] = *quality_std;
  if (art.chunk_meta_rect && quality_rect) {
    art.chunk_meta_rect->extras["quality_metrics"] = *quality_rect;
    // The residual chunk keeps both figures, so the gain from the correction can be read from that
    // file alone.
    if (quality_std) art.chunk_meta_rect->extras["quality_metrics_pre_residual"] = *quality_std;
  }
  // The count stays 0 when no residual pass ran.
  if (residual_info && residual_info->contains("outlier_count")) {
    art.residual_outliers = int_of((*residual_info)["outlier_count"], "residual information 'outlier_count'");
  }
  return art;
}

// ---------------------------------------------------------------------------
// Containers and chunk blobs

void VESKCompressor::write_v09_container(const std::filesystem::path& filename, const Meta& meta_obj,
                                         const std::vector<std::uint8_t>& chunk_blob) {
  // The sizes are taken from the metadata being written, so the manifest cannot disagree with the
  // shape beside it.
  const std::int64_t T = meta_obj.n_frames();
  const std::int64_t H = meta_obj.height();
  const std::int64_t W = meta_obj.width();
  // The same name goes into the manifest entry and onto the stored bytes; a reader finds the chunk
  // by matching the two.
  const std::string entry_name = encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
  Manifest manifest;
  // The whole cube is one chunk, so each axis has one step as long as the axis itself. A cube of
  // 12 frames by 256 by 200 pixels gets sizes 12, 256 and 200 and the bounds 0 to 12, 0 to 256 and
  // 0 to 200.
  manifest.chunk_grid = {{"time", AxisChunking{.n = 1, .regular = true, .size = T}},
                         {"y", AxisChunking{.n = 1, .regular = true, .size = H}},
                         {"x", AxisChunking{.n = 1, .regular = true, .size = W}}};
  manifest.chunks = {ChunkEntry{.id = {0, 0, 0},
                                .bounds = {{"time", {0, T}}, {"y", {0, H}}, {"x", {0, W}}},
                                .file = entry_name,
                                .size_bytes = static_cast<std::int64_t>(chunk_blob.size())}};
  write_container(filename, meta_obj, manifest, {NamedBytes{entry_name, chunk_blob}});
}

// Builds the artifacts once and uses them for both files, so the two containers share the same
// weights, mask and outer metadata and differ in the chunk record and the residual bytes.
void VESKCompressor::save_vesk(const std::filesystem::path& filename, const SaveOptions& options) {
  const SaveOptions settled = settle_mask_mode(options, true);
  ChunkArtifacts art = build_v09_artifacts(settled);

  fmt::print("=== Saving Standard Version: {} ===\n", filename.string());
  std::fflush(stdout);
  const std::vector<std::uint8_t> standard = write_chunk_bytes(art.chunk_meta_std, art.weights_bytes, art.mask_bytes);
  // The standard container is written whatever the residual pass found, and before the rectified
  // one, so a failure in the second leaves the first in place.
  write_v09_container(filename, art.meta, standard);

  if (residuals_stored(settled, art)) {
    const std::filesystem::path rect_name = rectified_name(filename);
    fmt::print("=== Saving Rectified Version: {} ===\n", rect_name.string());
    std::fflush(stdout);
    const std::vector<std::uint8_t> rectified =
        write_chunk_bytes(*art.chunk_meta_rect, art.weights_bytes, art.mask_bytes, art.residual_bytes);
    write_v09_container(rect_name, art.meta, rectified);
  } else if (settled.save_residuals && art.chunk_meta_rect) {
    fmt::print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===\n");
  }
  fmt::print("All Versions Saved.\n");
  std::fflush(stdout);
}

// Writes one chunk file instead of a container, with residuals if there are any to store, and
// returns the metadata and size that describe it.
SavedChunkBlob VESKCompressor::save_chunk_blob(const std::filesystem::path& filename, const SaveOptions& options) {
  const SaveOptions settled = settle_mask_mode(options, false);
  ChunkArtifacts art = build_v09_artifacts(settled);

  const bool with_residuals = residuals_stored(settled, art);
  if (!with_residuals && settled.save_residuals && art.chunk_meta_rect) {
    fmt::print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n");
  }
  // Takes the chosen record out of the artifacts. It is both encoded into the blob and returned,
  // so the caller's copy describes the file that was written; the choice was fixed above, before
  // the move.
  ChunkMeta chosen = with_residuals ? std::move(*art.chunk_meta_rect) : std::move(art.chunk_meta_std);
  const std::vector<std::uint8_t> blob =
      with_residuals ? write_chunk_bytes(chosen, art.weights_bytes, art.mask_bytes, art.residual_bytes)
                     : write_chunk_bytes(chosen, art.weights_bytes, art.mask_bytes);

  // A bare file name has no parent path, and then there is no directory to create.
  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  // A resumed tiled encode trusts every chunk file it finds, so a chunk file
  // appears whole or not at all.
  atomic_write(filename, blob);
  fmt::print(" -> chunk blob written: {}  ({:.2f} MB)\n", filename.lexically_normal().string(),
             static_cast<double>(blob.size()) / kMiB);
  std::fflush(stdout);
  return SavedChunkBlob{.meta = std::move(art.meta),
                        .chunk_meta = std::move(chosen),
                        .size_bytes = static_cast<std::int64_t>(blob.size())};
}

}  // namespace vesk
