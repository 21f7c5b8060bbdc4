// The shared steps of saving a trained chunk: blob builders with their
// progress lines, metadata records and the container and chunk blob writers.

#include "vesk/encoder/writer/assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/encoder/writer/blobs.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/utils/compression.hpp"

namespace vesk {
namespace {

constexpr double kMiB = 1048576.0;


bool has_value(const Json& obj, const char* key) { return obj.is_object() && obj.contains(key) && !obj[key].is_null(); }

using format_detail::truthy;

// The text of a metadata value: text as it is, anything else as JSON.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json_dumps(v); }

// What a value given in place of a record is, in a caller's words.
std::string kind_of_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    default:
      return "a value";
  }
}

// The element types "dtype" names, in the order a refusal lists them;
// meta.json records each by its name ("int16").
constexpr NpyDtype kElementTypes[] = {NpyDtype::bool_,  NpyDtype::int8,    NpyDtype::int16,   NpyDtype::int32,
                                      NpyDtype::int64,  NpyDtype::uint8,   NpyDtype::uint16,  NpyDtype::uint32,
                                      NpyDtype::uint64, NpyDtype::float16, NpyDtype::float32, NpyDtype::float64};

// The element type a caller's spelling of one names, as meta.json records
// it: the name itself, the array library's type strings ("<i2", "|u1",
// "f4"), its one-letter codes ("h", "f") and its aliases ("float",
// "double", "short"), "int" being the 64-bit default integer. Codes whose
// width depends on the platform ("l", "long") name none. The empty text,
// which a writer records for an input type without such a name (complex
// bands), stays empty. None: the spelling names no element type.
std::optional<std::string> element_type_name(std::string_view spelling) {
  if (spelling.empty()) return std::string();
  if (const auto d = npy_dtype_from_name(spelling)) return std::string(npy_dtype_name(*d));
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"float", "float64"},   {"double", "float64"}, {"single", "float32"},   {"half", "float16"},
      {"int", "int64"},       {"byte", "int8"},      {"ubyte", "uint8"},      {"short", "int16"},
      {"ushort", "uint16"},   {"intc", "int32"},     {"uintc", "uint32"},     {"longlong", "int64"},
      {"ulonglong", "uint64"}, {"bool_", "bool"},    {"float_", "float64"}};
  for (const auto& [alias, name] : kAliases) {
    if (spelling == alias) return std::string(name);
  }
  // A byte order in front names the same type.
  std::string_view code = spelling;
  if (code.size() > 1 && std::string_view("<>=|").find(code.front()) != std::string_view::npos) code.remove_prefix(1);
  // The type strings without their byte order: "i2", "u1", "b1", ...
  for (const NpyDtype d : kElementTypes) {
    if (code == npy_descr(d).substr(1)) return std::string(npy_dtype_name(d));
  }
  static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
      {"?", "bool"},   {"b", "int8"},    {"B", "uint8"},   {"h", "int16"},   {"H", "uint16"}, {"i", "int32"},
      {"I", "uint32"}, {"q", "int64"},   {"Q", "uint64"},  {"e", "float16"}, {"f", "float32"}, {"d", "float64"}};
  for (const auto& [c, name] : kCodes) {
    if (code == c) return std::string(name);
  }
  return std::nullopt;
}

std::int64_t int_of(const Json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw ValueError("cannot convert " + float_repr(d) + " to an integer (" + what + ")");
    }
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (const auto n = format_detail::parse_int_text(s)) return *n;
    throw ValueError("invalid literal for an integer: '" + s + "' (" + what + ")");
  }
  throw TypeError(what + " must be an integer, got " + std::string(v.type_name()));
}

double double_of(const Json& v, const std::string& what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (const auto d = format_detail::parse_float_text(s)) return *d;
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

std::vector<double> pair_of(const Json& pair, const std::string& what) {
  if (!pair.is_array()) throw TypeError(what + " entries must be [low, high] lists, got " + pair.type_name());
  std::vector<double> out;
  for (const Json& v : pair) out.push_back(double_of(v, what));
  return out;
}

// Frames, rows, columns and bands of the cube the compressor trained on.
std::array<std::int64_t, 4> pixel_shape_of(const Json& meta_info) {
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
  const auto entry = [&meta_info](const char* key, std::int64_t fallback) {
    return has_value(meta_info, key) ? int_of(meta_info[key], std::string("meta_info '") + key + "'") : fallback;
  };
  std::int64_t frames = 0;
  if (has_value(meta_info, "timestamps")) frames = static_cast<std::int64_t>(meta_info["timestamps"].size());
  return {frames, entry("height", 0), entry("width", 0), entry("n_bands", 1)};
}

bool residuals_stored(const SaveOptions& options, const ChunkArtifacts& art) {
  return options.save_residuals && art.chunk_meta_rect.has_value() && art.residual_outliers > 0;
}

// The saving entry points read "dynamic-xor" as "dynamic".
SaveOptions settle_mask_mode(const SaveOptions& options, bool warn) {
  SaveOptions settled = options;
  if (settled.mask_mode == "dynamic-xor") {
    if (warn) vesk::lib_print("Warning: 'dynamic-xor' is removed in v0.5, falling back to 'dynamic'.\n");
    settled.mask_mode = "dynamic";
  }
  return settled;
}

// "<stem>-rectified.vesk" beside the standard container.
std::filesystem::path rectified_name(const std::filesystem::path& filename) {
  std::string text = filename.string();
  if (lower(text).ends_with(".vesk")) text.resize(text.size() - 5);
  return std::filesystem::path(text + "-rectified.vesk");
}

// Per-band values of a key that holds one number for every band or a list
// with one number per band (shorter lists are completed with `fallback`).
std::vector<double> per_band_values(const Json& info, const char* key, std::size_t bands_n, double fallback) {
  if (!has_value(info, key)) return std::vector<double>(bands_n, fallback);
  const Json& v = info[key];
  const std::string what = std::string("meta_info '") + key + "'";
  std::vector<double> out;
  if (v.is_array()) {
    for (const Json& x : v) out.push_back(double_of(x, what));
  } else {
    out.assign(bands_n, double_of(v, what));
  }
  return out;
}

// One [low, high] pair per band from a flat pair or a per-band list.
std::vector<std::vector<double>> band_pairs(const Json& range, std::size_t bands_n, const std::string& what) {
  std::vector<std::vector<double>> out;
  if (is_flat_pair(range)) {
    out.assign(bands_n, pair_of(range, what));
  } else if (range.is_array()) {
    for (const Json& pair : range) out.push_back(pair_of(pair, what));
  } else {
    throw TypeError(what + " must be a list, got " + std::string(range.type_name()));
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Option checks

void check_quantization_bit(int quantization_bit) {
  if (quantization_bit != 8 && quantization_bit != 16 && quantization_bit != kFloat16WeightsBit) {
    throw ValueError(fmt::format(
        "quantization_bit must be 8 or 16 (integer codes) or {} (every weight as float16), got {}",
        kFloat16WeightsBit, quantization_bit));
  }
}

void check_mask_mode(const std::string& mask_mode) {
  if (mask_mode != "static" && mask_mode != "dynamic" && mask_mode != "no") {
    throw ValueError("mask_mode must be 'static', 'dynamic' or 'no', got '" + mask_mode + "'");
  }
}

void check_save_settings(int quantization_bit, const std::string& mask_mode) {
  check_quantization_bit(quantization_bit);
  check_mask_mode(mask_mode == "dynamic-xor" ? std::string("dynamic") : mask_mode);
}

// ---------------------------------------------------------------------------
// Weights and mask

std::pair<std::vector<std::uint8_t>, Json> build_weights_blob(const std::vector<NDArray<float>>& components,
                                                              const std::vector<std::string>& names,
                                                              int quantization_bit) {
  check_quantization_bit(quantization_bit);
  WeightsPayload built = quantize_weight_components(components, names, quantization_bit);
  const Json& info = built.quant_info;
  const std::string mode = info["mode"].get<std::string>();
  if (mode != "float16") {
    const Json& sizes = info["sizes"];
    const Json& scales = info["scales"];
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      vesk::lib_print("   - {}:   {:>9} params, |max|={:.4g}, int{} scale={:.4g}\n",
                 info["components"][k].get<std::string>(), sizes[k].get<std::int64_t>(), built.grid_max_abs[k],
                 quantization_bit, scales[k].get<double>());
    }
    const std::int64_t decoder_size = info["decoder_size"].get<std::int64_t>();
    vesk::lib_print("   - {}: {:>9} params, |max|={:.4g}, stored as float16 ({:.1f} KB)\n",
               info["decoder_name"].get<std::string>(), decoder_size, built.decoder_max_abs,
               static_cast<double>(decoder_size) * 2.0 / 1024.0);
  }
  std::vector<std::uint8_t> blob = fast_compress(built.payload);
  vesk::lib_print(" -> Weights Ready: {:.2f} MB ({})\n", static_cast<double>(blob.size()) / kMiB, mode);
  std::fflush(stdout);
  return {std::move(blob), std::move(built.quant_info)};
}

std::vector<std::uint8_t> build_mask_blob(const std::string& mask_mode,
                                          const std::optional<std::span<const bool>>& pixel_valid, std::int64_t n,
                                          std::int64_t h, std::int64_t w) {
  check_mask_mode(mask_mode);
  if (mask_mode == "no" || !pixel_valid) {
    vesk::lib_print(" -> Mask (Real): None\n");
    std::fflush(stdout);
    return {};
  }
  const bool static_layout = mask_mode == "static";
  const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(n, 0) * std::max<std::int64_t>(h, 0) *
                                                 std::max<std::int64_t>(w, 0));
  if (pixel_valid->size() != expected) {
    throw ValueError("cannot reshape a pixel validity vector of " + std::to_string(pixel_valid->size()) +
                     " entries into (" + std::to_string(n) + ", " + std::to_string(h) + ", " + std::to_string(w) +
                     ")");
  }
  vesk::lib_print(" -> Mask (Real): {}\n", static_layout ? "Static" : "Dynamic");
  std::vector<std::uint8_t> blob = encode_mask_blob(*pixel_valid, n, h, w, static_layout);
  vesk::lib_print(" -> Mask Packed: {:.2f} MB ({} frames)\n", static_cast<double>(blob.size()) / kMiB,
             static_layout ? std::int64_t{1} : n);
  std::fflush(stdout);
  return blob;
}

// ---------------------------------------------------------------------------
// Residuals

std::pair<std::vector<std::uint8_t>, Json> build_residual_track(const Json& meta_info, const Json& config,
                                                                std::int64_t t, std::int64_t h, std::int64_t w,
                                                                std::int64_t c,
                                                                const ResidualThreshold& residual_threshold,
                                                                const ResidualPass& pass, Json& quality_metrics_resid) {
  const ResidualValueMode mode = settle_residual_value_mode(meta_info, config, c);
  std::vector<double> requested;
  if (const auto* d = std::get_if<double>(&residual_threshold)) {
    requested.push_back(*d);
  } else {
    requested = std::get<std::vector<double>>(residual_threshold);
  }
  ResidualThreshold selection = residual_threshold;
  if (mode.native) {
    vesk::lib_print(" -> Residual value mode: native DN (per-band scale={})\n", list_text(mode.band_scales));
    // Stored values are whole sample units, so half a unit of the threshold
    // is kept back for their rounding.
    const std::vector<double> lowered = native_selection_thresholds(requested, mode.band_scales);
    vesk::lib_print(" -> Residual selection threshold: {} (reserves native-DN rounding error)\n", list_text(lowered));
    selection = lowered;
  }
  vesk::lib_print(" -> Computing Residuals for Ultra version (sparse)...\n");
  std::fflush(stdout);

  ResidualResult outliers = pass(selection);
  ResidualBlob blob = encode_residual_blob(
      t, h, w, c, std::span<const std::int64_t>(outliers.positions.data(), outliers.positions.size()),
      std::span<const float>(outliers.values.data(), outliers.values.size()), mode);
  outliers = ResidualResult{};

  const double total_mb = static_cast<double>(blob.bytes.size()) / kMiB;
  if (blob.outlier_count == 0) {
    vesk::lib_print(" -> Residuals Packed: {:.2f} MB (0 outliers)\n", total_mb);
  } else {
    vesk::lib_print(" -> Residuals Packed: {:.2f} MB (delta-pos {:.2f} MB + {} vals {:.2f} MB for {} outliers)\n", total_mb,
               static_cast<double>(blob.total_positions_bytes) / kMiB, blob.vals_dtype,
               static_cast<double>(blob.total_values_bytes) / kMiB, blob.outlier_count);
  }
  if (mode.native && !blob.mode.native) {
    vesk::lib_print(
        " -> Residual value mode: per-frame int16 (a residual of more than 32767 sample units does not fit the "
        "native int16 values)\n");
  }
  // A per-frame step can be coarser than the threshold: the correction then
  // leaves more than the threshold behind, and that is said, not hidden.
  if (blob.outlier_count > 0 && c > 0) {
    std::vector<double> thr = requested;
    if (thr.size() == 1) thr.assign(static_cast<std::size_t>(c), thr[0]);
    for (std::size_t b = 0; b < blob.quant_max.size() && b < thr.size(); ++b) {
      if (blob.quant_max[b] > thr[b]) {
        vesk::lib_print(
            " -> Warning: band {} keeps a residual error of up to {} after correction, above its threshold {} (the "
            "stored value step is too coarse); the quality metrics after correction include it\n",
            b, float_repr(blob.quant_max[b]), float_repr(thr[b]));
      }
    }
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
      if (count <= 0) continue;
      const double rmse = double_of(band.at("rmse"), "quality metrics 'rmse'");
      const double mae = double_of(band.at("mae"), "quality metrics 'mae'");
      const double max = double_of(band.at("max"), "quality metrics 'max'");
      band["rmse"] = std::sqrt((rmse * rmse * count + blob.quant_sse[b]) / count);
      band["mae"] = (mae * count + blob.quant_sae[b]) / count;
      band["max"] = std::max(max, blob.quant_max[b]);
    }
  }

  Json info = Json::object();
  info["dtype"] = blob.vals_dtype;
  info["value_mode"] = blob.mode.native ? "native" : "perframe_int16";
  info["band_scales"] = blob.mode.native ? Json(blob.mode.band_scales) : Json(nullptr);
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
  info["outlier_count"] = blob.outlier_count;
  info["outlier_value_scale"] = blob.outlier_value_scale;
  info["outlier_vals_codec"] = "lzma";
  return {std::move(blob.bytes), std::move(info)};
}

// ---------------------------------------------------------------------------
// Metadata

std::array<std::int64_t, 4> settle_pixel_shape(const Json& meta_info) { return pixel_shape_of(meta_info); }

ChunkMeta build_chunk_meta_record(const Json& meta_info, const Json& config,
                                  const std::optional<DateTime>& global_start_date,
                                  const std::optional<DateTime>& global_end_date, const Json& quant_info_dict,
                                  bool has_residuals, const std::optional<Json>& residual_info_dict) {
  std::optional<TrainTimeRange> time_range;
  if (global_start_date && global_end_date) {
    const std::string start = iso_of(*global_start_date);
    const std::string end = iso_of(*global_end_date);
    const std::int64_t frames =
        has_value(meta_info, "timestamps") ? static_cast<std::int64_t>(meta_info["timestamps"].size()) : 0;
    time_range = TrainTimeRange{.start = start, .end = end, .n_frames = frames};
  }

  const std::int64_t n_bands =
      has_value(meta_info, "n_bands") ? int_of(meta_info["n_bands"], "meta_info 'n_bands'") : 1;
  const auto bands_n = static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0));
  std::vector<std::vector<double>> train_range;
  if (has_value(meta_info, "data_range")) {
    train_range = band_pairs(meta_info["data_range"], bands_n, "meta_info 'data_range'");
  } else {
    train_range.assign(bands_n, {0.0, 1.0});
  }

  std::optional<ResidualInfo> residual_info;
  if (residual_info_dict) residual_info = ResidualInfo::from_dict(*residual_info_dict);

  Json extras = Json::object();
  // Readers rebuild the coordinate normalisation from it; a compressor that
  // never recorded one used 3.
  extras["norm_mode"] = has_value(meta_info, "norm_mode") ? meta_info["norm_mode"] : Json(3);
  for (const char* key : {"local_xyz_params", "local_planar_params"}) {
    if (has_value(meta_info, key)) extras[key] = meta_info[key];
  }

  return ChunkMeta{.model_config = config.is_object() ? config : Json::object(),
                   .quantization_info = QuantizationInfo::from_dict(quant_info_dict),
                   .train_data_range = std::move(train_range),
                   .train_time_range = std::move(time_range),
                   .has_residuals = has_residuals,
                   .residual_info = std::move(residual_info),
                   .extras = std::move(extras)};
}

Meta build_outer_meta_record(const Json& meta_info, const std::optional<DateTime>& global_start_date,
                             const std::optional<DateTime>& global_end_date,
                             const std::array<std::int64_t, 4>& pixel_shape) {
  const std::int64_t c = pixel_shape[3];
  const auto bands_n = static_cast<std::size_t>(std::max<std::int64_t>(c, 0));
  const Json empty = Json::object();
  const Json& info = meta_info.is_object() ? meta_info : empty;

  std::vector<BandInfo> bands;
  if (has_value(info, "bands") && info["bands"].is_array()) {
    // Readers take a band's record by its position: a list of another
    // length would leave bands unlabelled or label them with no band's
    // record. None at all is a container without band information.
    const Json& given = info["bands"];
    if (!given.empty() && given.size() != bands_n) {
      throw ValueError("meta_info 'bands' holds " + std::to_string(given.size()) +
                       (given.size() == 1 ? " record" : " records") + " for the " + std::to_string(bands_n) +
                       (bands_n == 1 ? " band" : " bands") + " of the cube; it needs one record for each band, or none");
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
      // Said here, where the record's place in meta_info is known; the
      // record's own reading would name only the key, in terms of its types.
      const std::string record =
          "meta_info 'bands' record " + std::to_string(i + 1) + " of " + std::to_string(given.size());
      const Json& r = given[i];
      if (!r.is_object()) {
        throw TypeError(record + " is " + kind_of_value(r) + ", not a record of the band's name and values");
      }
      if (!r.contains("name")) throw ValueError(record + " has no 'name'; every band record needs the band's name");
      // A number reads as its text, as band records always took it.
      const Json& name = r["name"];
      if (!name.is_string() && !name.is_number()) {
        throw TypeError(record + " has a 'name' that is not text (" + json_dumps(name) +
                        "); every band record needs the band's name");
      }
      // Readers take any stored name, but an empty one names no variable an
      // export can write: refused here, before anything is written.
      if (name.is_string() && name.get<std::string>().empty()) {
        throw ValueError(record + " has an empty 'name'; every band record needs the band's name");
      }
      bands.push_back(with_error_prefix(record + ": ", [&] { return BandInfo::from_dict(r); }));
    }
  } else {
    std::vector<std::string> names;
    if (has_value(info, "band_names") && truthy(info["band_names"])) {
      const Json& given = info["band_names"];
      if (!given.is_array()) throw TypeError("meta_info 'band_names' must be a list of names");
      for (const Json& n : given) names.push_back(text_of(n));
      if (names.size() < bands_n) {
        throw IndexError("meta_info 'band_names' has " + std::to_string(names.size()) + " names for " +
                         std::to_string(bands_n) + " bands");
      }
    } else {
      for (std::size_t i = 0; i < bands_n; ++i) names.push_back("B" + std::to_string(i + 1));
    }
    const std::vector<double> scales = per_band_values(info, "scale_factor", bands_n, 1.0);
    const std::vector<double> offsets = per_band_values(info, "add_offset", bands_n, 0.0);
    // The range the source declares valid, in the units of its values. The
    // training range is no such statement (it is what one chunk happened to
    // hold, in log units when the values were log-transformed).
    std::optional<std::vector<std::vector<double>>> ranges;
    if (has_value(info, "valid_range")) {
      ranges = band_pairs(info["valid_range"], bands_n, "meta_info 'valid_range'");
      if (ranges->size() < bands_n) {
        throw IndexError("meta_info 'valid_range' has " + std::to_string(ranges->size()) + " pairs for " +
                         std::to_string(bands_n) + " bands");
      }
    }
    for (std::size_t i = 0; i < bands_n; ++i) {
      BandInfo band;
      band.name = names[i];
      band.scale_factor = i < scales.size() ? scales[i] : 1.0;
      band.add_offset = i < offsets.size() ? offsets[i] : 0.0;
      if (ranges) band.valid_range = (*ranges)[i];
      // What the source says of the band's quantity.
      if (has_value(info, "band_labels") && info["band_labels"].is_array() && i < info["band_labels"].size()) {
        const Json& l = info["band_labels"][i];
        if (l.is_object()) {
          for (const char* key : {"description", "unit", "standard_name"}) {
            if (!has_value(l, key)) continue;
            std::optional<std::string>& field = std::string_view(key) == "description" ? band.description
                                                : std::string_view(key) == "unit"      ? band.unit
                                                                                       : band.standard_name;
            field = text_of(l[key]);
          }
        }
      }
      bands.push_back(std::move(band));
    }
  }

  std::optional<Affine> transform;
  if (has_value(info, "transform") && !(info["transform"].is_array() && info["transform"].empty())) {
    try {
      transform = coerce_affine(info["transform"]);
    } catch (const std::exception& e) {
      // A container without its geotransform places every pixel wrongly.
      throw ValueError("meta_info 'transform' " + json_dumps(info["transform"]) +
                       " cannot be read as a geotransform: " + e.what());
    }
    // meta.json is JSON: an infinity or NaN would be written as a token
    // strict readers refuse, and places no pixel anyway.
    for (const double v : transform->to_list()) {
      if (!std::isfinite(v)) {
        throw ValueError("meta_info 'transform' " + json_dumps(info["transform"]) +
                         " holds a number that is not finite; a geotransform needs six finite numbers");
      }
    }
    // A singular transform maps every pixel onto one line: no position
    // leads back to a pixel, and readers refuse the container.
    if (transform->singular()) {
      throw ValueError("meta_info 'transform' " + json_dumps(info["transform"]) +
                       " is singular (a*e - b*d is 0); a geotransform must map pixels onto an area");
    }
  }

  std::optional<TimeInfo> time;
  const bool has_stamps = has_value(info, "timestamps") && truthy(info["timestamps"]);
  if (has_stamps || global_start_date || global_end_date) {
    TimeInfo t;
    if (has_stamps) {
      const Json& stamps = info["timestamps"];
      if (!stamps.is_array()) throw TypeError("meta_info 'timestamps' must be a list of dates");
      t.values.emplace();
      for (const Json& s : stamps) t.values->push_back(iso_of(s));
    }
    t.calendar = info.contains("calendar") ? text_of(info["calendar"]) : std::string("gregorian");
    t.dates_only = has_stamps && has_value(info, "dates_only") && truthy(info["dates_only"]);
    if (global_start_date) t.global_start = iso_of(*global_start_date);
    if (global_end_date) t.global_end = iso_of(*global_end_date);
    if (has_stamps && has_value(info, "sensor_id")) {
      const Json& ids = info["sensor_id"];
      if (!ids.is_array()) throw TypeError("meta_info 'sensor_id' must be a list, one identifier per frame");
      t.sensor_id.emplace();
      for (const Json& id : ids) t.sensor_id->push_back(int_of(id, "meta_info 'sensor_id'"));
    }
    time = std::move(t);
  }

  // The stored type is that of the source samples: the loader's or tiled
  // encoder's record of it, else the float32 cube the compressor was handed.
  // A caller's spelling of the type is recorded as the type's name, so that
  // meta.json names it one way; one naming no type is refused before
  // anything is written.
  std::string dtype = "float32";
  for (const char* key : {"dtype", "src_dtype"}) {
    if (!has_value(info, key)) continue;
    const std::optional<std::string> name = element_type_name(text_of(info[key]));
    if (!name) {
      std::string names;
      for (const NpyDtype t : kElementTypes) names += (names.empty() ? "" : ", ") + std::string(npy_dtype_name(t));
      throw ValueError("meta_info '" + std::string(key) + "' " + json_dumps(info[key]) +
                       " names no element type (" + names + ", or a spelling of one such as \"<i2\" or \"float\")");
    }
    dtype = *name;
    break;
  }

  std::optional<std::string> crs;
  if (has_value(info, "crs") && truthy(info["crs"])) crs = text_of(info["crs"]);

  std::optional<std::vector<SensorInfo>> sensors;
  if (has_value(info, "sensors") && truthy(info["sensors"])) {
    const Json& given = info["sensors"];
    if (!given.is_array()) throw TypeError("meta_info 'sensors' must be a list of sensor records");
    sensors.emplace();
    for (const Json& s : given) sensors->push_back(SensorInfo::from_dict(s));
  }

  Meta meta;
  meta.shape = {pixel_shape[0], pixel_shape[1], pixel_shape[2], pixel_shape[3]};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = std::move(dtype);
  meta.bands = std::move(bands);
  meta.crs = std::move(crs);
  meta.transform = transform;
  meta.pixel_anchor = info.contains("pixel_anchor") ? text_of(info["pixel_anchor"]) : std::string("upper_left");
  if (has_value(info, "missing_fill")) meta.missing_fill = double_of(info["missing_fill"], "meta_info 'missing_fill'");
  meta.use_log = info.contains("use_log") && truthy(info["use_log"]);
  meta.time = std::move(time);
  meta.sensors = std::move(sensors);
  return meta;
}

void attach_quality_metrics(ChunkArtifacts& art, const Json& quality_std, const Json& quality_rect,
                            const std::optional<Json>& residual_info) {
  if (!quality_std.is_null()) art.chunk_meta_std.extras["quality_metrics"] = quality_std;
  if (art.chunk_meta_rect && !quality_rect.is_null()) {
    art.chunk_meta_rect->extras["quality_metrics"] = quality_rect;
    if (!quality_std.is_null()) art.chunk_meta_rect->extras["quality_metrics_pre_residual"] = quality_std;
  }
  art.residual_outliers = 0;
  if (residual_info && residual_info->contains("outlier_count")) {
    art.residual_outliers = int_of((*residual_info)["outlier_count"], "residual information 'outlier_count'");
  }
}

// ---------------------------------------------------------------------------
// Containers and chunk blobs

void write_one_chunk_container(const std::filesystem::path& filename, const Meta& meta_obj,
                               const std::vector<std::uint8_t>& chunk_blob) {
  const std::int64_t T = meta_obj.n_frames();
  const std::int64_t H = meta_obj.height();
  const std::int64_t W = meta_obj.width();
  const std::string entry_name = encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
  Manifest manifest;
  manifest.chunk_grid = {{"time", AxisChunking{.n = 1, .regular = true, .size = T}},
                         {"y", AxisChunking{.n = 1, .regular = true, .size = H}},
                         {"x", AxisChunking{.n = 1, .regular = true, .size = W}}};
  manifest.chunks = {ChunkEntry{.id = {0, 0, 0},
                                .bounds = {{"time", {0, T}}, {"y", {0, H}}, {"x", {0, W}}},
                                .file = entry_name,
                                .size_bytes = static_cast<std::int64_t>(chunk_blob.size())}};
  write_container(filename, meta_obj, manifest, {NamedBytes{entry_name, chunk_blob}});
}

void save_vesk_with(const std::filesystem::path& filename, const SaveOptions& options, const ArtifactBuilder& build) {
  const SaveOptions settled = settle_mask_mode(options, true);
  // Wrong options fail before any pass runs.
  check_save_settings(settled.quantization_bit, settled.mask_mode);
  ChunkArtifacts art = build(settled);

  vesk::lib_print("=== Saving Standard Version: {} ===\n", filename.string());
  std::fflush(stdout);
  const std::vector<std::uint8_t> standard = write_chunk_bytes(art.chunk_meta_std, art.weights_bytes, art.mask_bytes);
  write_one_chunk_container(filename, art.meta, standard);

  if (residuals_stored(settled, art)) {
    const std::filesystem::path rect_name = rectified_name(filename);
    vesk::lib_print("=== Saving Rectified Version: {} ===\n", rect_name.string());
    std::fflush(stdout);
    const std::vector<std::uint8_t> rectified =
        write_chunk_bytes(*art.chunk_meta_rect, art.weights_bytes, art.mask_bytes, art.residual_bytes);
    write_one_chunk_container(rect_name, art.meta, rectified);
  } else if (settled.save_residuals && art.chunk_meta_rect) {
    vesk::lib_print("=== 0 outliers: skipping rectified version (residuals correct nothing) ===\n");
  }
  vesk::lib_print("All Versions Saved.\n");
  std::fflush(stdout);
}

SavedChunkBlob save_chunk_blob_with(const std::filesystem::path& filename, const SaveOptions& options,
                                    const ArtifactBuilder& build) {
  const SaveOptions settled = settle_mask_mode(options, false);
  check_save_settings(settled.quantization_bit, settled.mask_mode);
  ChunkArtifacts art = build(settled);

  const bool with_residuals = residuals_stored(settled, art);
  if (!with_residuals && settled.save_residuals && art.chunk_meta_rect) {
    vesk::lib_print(" -> 0 outliers: saved as no-residual chunk (has_residuals=False)\n");
  }
  ChunkMeta chosen = with_residuals ? std::move(*art.chunk_meta_rect) : std::move(art.chunk_meta_std);
  const std::vector<std::uint8_t> blob =
      with_residuals ? write_chunk_bytes(chosen, art.weights_bytes, art.mask_bytes, art.residual_bytes)
                     : write_chunk_bytes(chosen, art.weights_bytes, art.mask_bytes);

  if (filename.has_parent_path()) std::filesystem::create_directories(filename.parent_path());
  // A resumed tiled encode trusts every chunk file it finds, so a chunk file
  // appears whole or not at all.
  atomic_write(filename, blob);
  vesk::lib_print(" -> chunk blob written: {}  ({:.2f} MB)\n", filename.lexically_normal().string(),
             static_cast<double>(blob.size()) / kMiB);
  std::fflush(stdout);
  return SavedChunkBlob{.meta = std::move(art.meta),
                        .chunk_meta = std::move(chosen),
                        .size_bytes = static_cast<std::int64_t>(blob.size())};
}

}  // namespace vesk
