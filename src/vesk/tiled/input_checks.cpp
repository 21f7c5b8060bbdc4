#include "vesk/tiled/input_checks.hpp"

#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// What a file's name gives the time axis: a date, none, or a date that is
// impossible (then the reason, which names it).
struct NameDate {
  bool dated = false;
  std::optional<std::string> impossible;
};

NameDate name_date(const fs::path& file) {
  try {
    return {.dated = extract_date_from_filename(file.filename().string()).has_value(), .impossible = std::nullopt};
  } catch (const ValueError& e) {
    // Date-like digits that are no date: the source counts the file as undated.
    return {.dated = false, .impossible = std::string(e.what())};
  }
}

}  // namespace

void check_frame_dates(const fs::path& input_path, const std::vector<DateTime>& dates,
                       const std::vector<fs::path>* files) {
  std::vector<std::pair<DateTime, std::size_t>> sorted;
  for (std::size_t i = 0; i < dates.size(); ++i) sorted.emplace_back(dates[i], i);
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].first != sorted[i - 1].first) continue;
    const std::size_t a = sorted[i - 1].second, b = sorted[i].second;
    const std::string when = sorted[i].first.isoformat();
    if (!files || files->size() != dates.size()) {
      throw ValueError(fmt::format("{}: frames {} and {} share the date {}; every frame needs its own time",
                                   input_path.string(), a, b, when));
    }
    const fs::path& fa = (*files)[a];
    const fs::path& fb = (*files)[b];
    const NameDate da = name_date(fa), db = name_date(fb);
    std::string undated;
    // With no dated file to borrow from, every file was given one date, the
    // one they share: there is no neighbour to name.
    const bool none_dated =
        std::none_of(files->begin(), files->end(), [](const fs::path& f) { return name_date(f).dated; });
    if (none_dated) {
      const bool any_impossible =
          std::any_of(files->begin(), files->end(), [](const fs::path& f) { return name_date(f).impossible; });
      undated = fmt::format("; no file in the folder has a {}date in its name, so each was given the date {}",
                            any_impossible ? "possible " : "", when);
    }
    for (const auto& [f, d] : {std::pair{&fa, &da}, std::pair{&fb, &db}}) {
      if (d->impossible) {
        undated += fmt::format("; {}: {}{}", f->filename().string(), *d->impossible,
                               none_dated ? "" : ", so it was given the date of a neighbouring file");
      } else if (!d->dated && !none_dated) {
        undated += fmt::format("; {} has no date in its name and was given the date of a neighbouring file",
                               f->filename().string());
      }
    }
    std::string advice = "give each file a date in its name or move it out of the folder";
    if (hls_granule_name(fa.filename().string()) && hls_granule_name(fb.filename().string())) {
      // Their dates are in their names, as a day of the year the HLS source reads.
      advice = "they are files of HLS granules, and an HLS tile is read with dataset_mode: \"hls\", from one "
               "folder per granule named as the granule and holding its files";
    } else if (da.dated && db.dated) {
      // Both names were read: the rules gave them one time.
      advice = filename_has_time_of_day(fa.filename().string()) && filename_has_time_of_day(fb.filename().string())
                   ? "give each file its own date and time in its name or move one out of the folder"
                   : "a time of day is read from a name only in the form _DYYYYMMDDTHHMMSS_ (other forms give the "
                     "day alone), so give each file its own day, or its time in that form, or move one out of the "
                     "folder";
    }
    throw ValueError(fmt::format("{}: files {} and {} (frames {} and {}) share the date {}{}; every frame needs its "
                                 "own time: {}",
                                 input_path.string(), fa.filename().string(), fb.filename().string(), a, b, when,
                                 undated, advice));
  }
}

namespace {

// Whether `name` starts with a URL scheme and "://" ("https://", "s3://"):
// the name of a remote store, not of a local file.
bool names_remote_store(std::string_view name) {
  const std::size_t end = name.find("://");
  if (end == std::string_view::npos || end == 0) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto scheme_char = [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  };
  return letter(name[0]) && std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(end), scheme_char);
}

[[noreturn]] void refuse_scale_storing_zero(double scale, const std::string& largest, double peak, bool half_slab) {
  throw SettingError(
      "data_scale",
      fmt::format("{} is not allowed for this input: the largest magnitude of {}, becomes {:.3g}, which the {} chunk "
                  "slab stores as 0, so every value would train and read back as 0; it must be a scale that takes "
                  "the stored values to physical units",
                  scale, largest, peak * scale, half_slab ? "float16" : "float32"));
}

// `remedy` follows the reason: what the value is likely to be, and what to do.
[[noreturn]] void refuse_scale_overflowing(double scale, const std::string& largest, double peak,
                                           std::string_view remedy) {
  throw SettingError("data_scale",
                     fmt::format("{} is not allowed for this input: the largest magnitude of {}, becomes {:.3g}, more "
                                 "than a chunk's float32 values hold (at most {:.6g}){}",
                                 scale, largest, peak * scale, std::numeric_limits<float>::max(), remedy));
}


}  // namespace

namespace {

thread_local std::optional<fs::path> t_skipped_files_named;

}  // namespace

void mark_skipped_files_named(const fs::path& input) { t_skipped_files_named = input; }

void say_skipped_files(const DataSource& src, const fs::path& input) {
  const bool named = t_skipped_files_named == input;
  t_skipped_files_named.reset();
  const auto* folder = dynamic_cast<const FolderSeriesSource*>(&src);
  if (named || !folder || folder->apple_double_files == 0) return;
  vesk::lib_warn("{}\n", apple_double_note(folder->apple_double_files));
}

void check_input_path(const fs::path& input_path) {
  if (input_path.empty()) {
    throw ValueError("the input path is empty (\"\"): give a GeoTIFF file or a folder of them");
  }
  std::error_code ec;
  const fs::path shown = fs::absolute(input_path, ec);
  const std::string name = (ec ? input_path : shown).string();
  const fs::file_status st = fs::status(input_path, ec);
  // Made absolute, such a name loses a slash; it is named as given.
  if (st.type() == fs::file_type::not_found && names_remote_store(input_path.string())) {
    throw FileNotFoundError(
        fmt::format("{} not found: inputs are read from local paths only; remote stores (URLs, object storage) are "
                    "not read",
                    input_path.string()));
  }
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    if (ec == std::errc::too_many_symbolic_link_levels) {
      throw FileNotFoundError(name + ": its symbolic links loop, so it names no file or folder");
    }
    throw FileNotFoundError(fmt::format("{}: cannot be looked up: {}", name, ec.message()));
  }
  const char* kind = nullptr;
  if (const auto special = special_file_kind(st)) {
    kind = *special;
  } else if (st.type() == fs::file_type::unknown) {
    kind = "of a kind the system does not name";
  } else {
    return;
  }
  throw ValueError(fmt::format("{}: not a regular file or a folder ({}); give a GeoTIFF file or a folder of them",
                               name, kind));
}

void check_every_frame_reads(DataSource& src) {
  for (std::int64_t t = 0; t < src.T; ++t) (void)src.read_window(t, 0, 1, 0, 1);
}

bool scaled_value_stores_as_zero(double peak, double scale, bool half_slab) {
  // The reader multiplies in float32, as here; float16 rounds magnitudes up
  // to 2^-25 to 0.
  const float v = std::fabs(static_cast<float>(peak) * static_cast<float>(scale));
  return v == 0.0f || (half_slab && v <= 0x1p-25f);
}

bool scaled_value_overflows(double peak, double scale) {
  // In float32, as the reader multiplies: a product the double would still
  // hold can round past the float32 range. A float16 slab that cannot hold a
  // value is read in float32 instead, so float32 bounds both.
  return std::isinf(static_cast<float>(peak) * static_cast<float>(scale));
}

void check_scaled_peak(double scale, const std::string& largest, double peak, bool half_slab) {
  if (scaled_value_stores_as_zero(peak, scale, half_slab)) refuse_scale_storing_zero(scale, largest, peak, half_slab);
  if (scaled_value_overflows(peak, scale)) {
    refuse_scale_overflowing(scale, largest, peak,
                             ", so it would read back as no data; it must be a scale that takes the stored values to "
                             "physical units");
  }
}

void check_scaled_chunk_band(double scale, const std::string& band, double kept_peak, bool half_slab) {
  if (!(kept_peak > 0.0)) return;
  if (scaled_value_stores_as_zero(kept_peak, scale, half_slab)) {
    refuse_scale_storing_zero(scale, fmt::format("{}, {:.6g}", band, kept_peak), kept_peak, half_slab);
  }
  if (!scaled_value_overflows(kept_peak, scale)) return;
  // Such a value is more often a fill value its files do not declare than
  // data under a wrong scale: the refusal says both ways to take it out.
  refuse_scale_overflowing(scale, fmt::format("{}, {:.6g}", band, kept_peak), kept_peak,
                           fmt::format("; if it is a fill value, {}, else the scale must be one that takes the stored values to physical units",
                                       kFillValueRemedy));
}

namespace {

// Values under the scale 1 are the values as read: nothing to say of it.
std::string under_scale(std::optional<double> scale) {
  return scale && *scale != 1.0 ? fmt::format(" under data_scale {}", *scale) : std::string();
}

}  // namespace

void check_kept_span(const std::string& band, double low, double high, std::optional<double> scale) {
  if (!(low <= high) || kept_span_reads_back(low, high)) return;
  throw ValueError(span_refusal(band, low, high, under_scale(scale)));
}

std::optional<FarValues> check_kept_magnitudes(const std::string& band, const KeptMagnitudes& kept,
                                               std::optional<double> scale, std::size_t band_number) {
  std::optional<FarValues> v = far_values(kept);
  if (v && holds_far_fill(*v)) {
    throw ValueError(far_fill_refusal(band, *v, under_scale(scale), scale.value_or(1.0), kFillValueRemedy,
                                      kValidRangeFromAutoEncode, band_number));
  }
  return v;
}

namespace {

// The largest magnitude of each integer element type (that of its most
// negative value where it has one); floating-point data may hold anything
// and is checked from its values.
struct Peak {
  const char* dtype;
  double magnitude;
  const char* text;
};
constexpr Peak kPeaks[] = {{"uint8", 255.0, "255"},
                           {"int8", 128.0, "128"},
                           {"uint16", 65535.0, "65535"},
                           {"int16", 32768.0, "32768"},
                           {"uint32", 4294967295.0, "4294967295"},
                           {"int32", 2147483648.0, "2147483648"},
                           {"uint64", 18446744073709551615.0, "18446744073709551615"},
                           {"int64", 9223372036854775808.0, "9223372036854775808"}};

const Peak* integer_peak(const std::string& dtype) {
  const auto it = std::find_if(std::begin(kPeaks), std::end(kPeaks), [&](const Peak& p) { return dtype == p.dtype; });
  return it == std::end(kPeaks) ? nullptr : it;
}

}  // namespace

bool values_need_reading(const std::string& dtype, const std::vector<double>& data_scale, bool pixels_may_lack_data,
                         bool use_log) {
  const Peak* peak = integer_peak(dtype);
  if (peak == nullptr || pixels_may_lack_data) return true;
  // The least magnitude of an integer other than 0 is 1, of exponent 1: a
  // band holds values below its far ones only beside a largest of exponent
  // 11, from 2^10 on (under any scale, which moves both alike).
  if (peak->magnitude >= 0x1p10) return true;
  // Under use_log a value at or below -1 is refused: a signed type, or a
  // negative scale, may hold one.
  const bool is_signed = dtype.front() == 'i';
  if (use_log && (is_signed || std::any_of(data_scale.begin(), data_scale.end(), [](double s) { return s < 0; }))) {
    return true;
  }
  // An integer type bounds its values: when its whole range comes back under
  // every scale, no value can be refused.
  for (const double s : data_scale) {
    const double m = peak->magnitude * std::fabs(s);
    if (!kept_span_reads_back(-m, m)) return true;
  }
  return false;
}

namespace {

// Whether GDAL reports a mask for a band of the GeoTIFF `path` (a
// per-dataset or per-band mask, an alpha band, a nodata value), or a band is
// labelled alpha, which the readers may take for a mask: such a file may
// take pixels out whatever the source's own nodata value says.
bool file_may_mask_pixels(const fs::path& path) {
  const GdalDatasetPtr ds = open_geotiff(path);
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    if (band->GetColorInterpretation() == GCI_AlphaBand || band->GetMaskFlags() != GMF_ALL_VALID) return true;
  }
  return false;
}

}  // namespace

bool pixels_may_lack_data(const DataSource& src, const fs::path& input_path, bool valid_range) {
  if (src.keep_channel_nan) return false;
  if (src.nodata || valid_range) return true;
  // Floating-point files may hold NaN; their values are read in any case.
  if (integer_peak(src.dtype) == nullptr) return true;
  std::vector<fs::path> files;
  std::error_code ec;
  if (src.files() != nullptr) {
    files = *src.files();
  } else if (fs::is_regular_file(input_path, ec)) {
    files.push_back(input_path);
  }
  // Files the headers of which say nothing of masks (NPY frames) or that the
  // source does not list: only their values tell.
  if (files.empty()) return true;
  return std::any_of(files.begin(), files.end(),
                     [](const fs::path& f) { return !geotiff_name(f.filename().string()) || file_may_mask_pixels(f); });
}

void check_scale_keeps_values(const DataSource& src, const std::vector<double>& data_scale, bool half_slab) {
  const Peak* found = integer_peak(src.dtype);
  const Peak* const it = found ? found : std::end(kPeaks);
  for (const double s : data_scale) {
    if (it == std::end(kPeaks)) {
      // Past the float32 range the scale itself turns every value into an
      // infinity (and 0 into no number): no value can tell otherwise.
      if (std::isinf(static_cast<float>(s))) {
        throw SettingError(
            "data_scale",
            fmt::format("{} is not allowed: it is more than a chunk's float32 values hold (at most {:.6g}), so every "
                        "value would read back as no data; it must be a scale that takes the stored values to "
                        "physical units",
                        s, std::numeric_limits<float>::max()));
      }
      continue;
    }
    check_scaled_peak(s, fmt::format("its element type {}, {}", src.dtype, it->text), it->magnitude, half_slab);
  }
}

namespace {

// A list the chunks take band by band: one value for all bands, or one for
// each.
bool one_or_per_band(std::size_t values, std::int64_t bands) {
  return values == 1 || static_cast<std::int64_t>(values) == bands;
}

// The refusal of `setting`'s list `values` for an input of `bands` bands;
// `said` follows "is not allowed".
[[noreturn]] void refuse_per_band(const char* setting, const std::vector<double>& values, std::int64_t bands,
                                  const std::string& said) {
  const std::string allowed = bands == 1
                                  ? std::string("one number (the input has one band)")
                                  : fmt::format("one number or a list of {} numbers, one per band of the input", bands);
  throw SettingError(setting,
                     fmt::format("{} is not allowed{}; it must be {}", json_dumps(Json(values)), said, allowed));
}

}  // namespace

void check_scale_per_band(const std::vector<double>& data_scale, std::int64_t bands) {
  // The chunks are scaled band by band.
  if (!one_or_per_band(data_scale.size(), bands)) refuse_per_band("data_scale", data_scale, bands, {});
}

void check_threshold_per_band(const std::variant<double, std::vector<double>>& threshold, std::int64_t bands,
                              const std::vector<std::string>& notes) {
  // The residual pass takes its threshold band by band.
  const auto* list = std::get_if<std::vector<double>>(&threshold);
  if (list == nullptr || one_or_per_band(list->size(), bands)) return;
  std::string why;
  for (const std::string& note : notes) why += (why.empty() ? " (" : "; ") + note;
  if (!why.empty()) why += ")";
  refuse_per_band("residual_threshold", *list, bands,
                  fmt::format(": it has {} values for the {} band{} of the input{}", list->size(), bands,
                              bands == 1 ? "" : "s", why));
}

void check_run_settings(const EncodeTiledOptions& options) {
  // Every option against the domain of its setting, as a configuration's are.
  const auto option = [](std::string_view name, const Json& v) { check_setting(name, v, std::string(name)); };
  option("overlap", options.overlap);
  option("t_overlap", options.t_overlap);
  option("quantization_bit", options.quantization_bit);
  option("mask_mode", options.mask_mode);
  option("residual_threshold", std::visit([](const auto& x) { return Json(x); }, options.residual_threshold));
  if (options.data_scale) option("data_scale", Json(*options.data_scale));
  if (options.gpu_mem_gb) option("gpu_mem_gb", *options.gpu_mem_gb);
  option("block_size", Json::array({options.block_size[0], options.block_size[1]}));
  option("preview_max_dim", options.preview_max_dim);
  option("cords_norm_mode", options.cords_norm_mode);
  if (options.dataset_mode) option("dataset_mode", *options.dataset_mode);
  // only_tiles is held to the chunk grid once it is known, before anything is made.
  const Json no_override = Json::object();
  const Json& po =
      options.params_override && options.params_override->is_object() ? *options.params_override : no_override;
  const auto override_key = [](std::string_view key) { return "params_override \"" + std::string(key) + "\""; };
  // Each key the chunk trainings read is held to its domain as they convert
  // it ("16" and 16.0 train as 16); the others they leave alone, and so does
  // the check.
  Json as_trained = Json::object();
  for (const auto& [key, v] : po.items()) {
    // Numbers keep their truth value, as the chunk trainings read them.
    if (is_flag_setting(key) && !v.is_null() && !v.is_number()) read_flag(v, override_key(key));
    const std::optional<Json> taken = tiled::override_value_as_trained(key, v);
    if (!taken) continue;
    as_trained[key] = *taken;
    if (const auto allowed = setting_domain(key, *taken)) {
      const std::string read_as = *taken == v ? "" : fmt::format(" (read as {})", json_dumps(*taken));
      throw ValueError(
          fmt::format("{}: {}{} is not allowed; it must be {}", override_key(key), json_dumps(v), read_as, *allowed));
    }
  }
  const auto where_of = [&](std::string_view name) {
    return name == "cords_norm_mode" ? std::string("cords_norm_mode") : override_key(name);
  };
  const auto value_of = [&](std::string_view name) {
    return as_trained.contains(name) ? as_trained[std::string(name)] : Json(nullptr);
  };
  check_settings_for_mode(value_of("train_mode"), value_of("train_loss_type"), options.cords_norm_mode, where_of);
  check_grid_levels(value_of, where_of);
  if (options.params_override && options.params_override->is_object()) {
    // Every chunk trains with a native trainer; what it cannot run would
    // stop the run only once the first chunk was read.
    Json asked = Json::object();
    for (const char* key : {"enable_deformation", "temporal_mode"}) {
      if (po.contains(key) && !po[key].is_null()) asked[key] = po[key];
    }
    try {
      validate_native_config(asked);
    } catch (const NativeCapabilityError& e) {
      throw NativeCapabilityError(fmt::format("params_override {}: {}", json_dumps(asked), e.what()));
    }
  }
  // The trainers read the cap only when the first chunk starts training; a
  // value they would refuse is refused here by the same reading (on a CPU
  // trainer nothing but the cap is read).
  (void)native_training_batch_size({.device = "cpu"}, 1);
}

}  // namespace vesk
