/*
 * Turns an input path or a configuration into one call of the tiled encoder. Planning runs first:
 * estimate_config checks the options, probes the input, has the planner choose parameters and
 * returns a VESKConfig. Encoding then flattens that config through tiled_call, which gathers the
 * parameter overrides and any two-variable layout, and hands the result to encode_tiled.
 * auto_encode chains both halves, and its dry run builds the same call but only checks it. Data
 * passes by value from step to step; the one static object is the constant list of parameter
 * names.
 */
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/tiled/input_checks.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cmath>
#include <cstdio>

#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"
#include "vesk/planner/param_planner.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Expects a name already in lower case, since the comparison is exact. The modes accepted here are
// the ones estimate_config opens as a source with the caller's layout instead of probing by path
// alone.
bool source_layout_mode(const std::string& mode_lower) {
  return mode_lower == "dual_var_multiband" || mode_lower == "kelvra" || mode_lower == "kelvra_lai_fpar" ||
         mode_lower == "hls";
}

std::int64_t block_element(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bound lies just under 2^63 (about 9.22e18), because casting a NaN, an infinity or a
    // larger double to int64 is undefined behaviour. It has to come before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18)
      throw ValueError("block_size element out of range: " + json_dumps(v));
    return static_cast<std::int64_t>(std::trunc(d));
  }
  throw TypeError("block_size elements must be numbers, got " + json_dumps(v));
}

}  // namespace

// Names that tiled_params_override copies from the configuration when they are set. "lr_hash" and
// "batch_size" are absent because that function fills them by rules of their own. The list is
// built on first use and the returned reference stays valid afterwards.
const std::vector<std::string>& TILED_PARAM_KEYS() {
  static const std::vector<std::string> keys = {"xy_hash_size",
                                                "xy_base_resolution",
                                                "xy_n_levels",
                                                "xy_per_level_scale",
                                                "xy_features_per_level",
                                                "t_hash_size",
                                                "t_base_resolution",
                                                "t_n_levels",
                                                "t_per_level_scale",
                                                "t_features_per_level",
                                                "spatial_scale",
                                                "decoder_hidden",
                                                "n_hidden_layers",
                                                "enable_deformation",
                                                "disable_temporal",
                                                "quantization_bit",
                                                "epochs",
                                                "lr",
                                                "train_loss_type",
                                                "use_log",
                                                "force_zero_training",
                                                "train_dtype",
                                                "train_mode",
                                                "early_stop",
                                                "early_stop_patience",
                                                "early_stop_min_delta_rel",
                                                "early_stop_warmup_epochs",
                                                "early_stop_ema_alpha",
                                                "importance_sampling",
                                                "imp_alpha",
                                                "imp_warmup_frac",
                                                "imp_refresh_epochs",
                                                "temporal_mode",
                                                "code_hash_size",
                                                "code_base_resolution",
                                                "code_n_levels",
                                                "code_per_level_scale",
                                                "code_features_per_level",
                                                "t1d_hash_size",
                                                "t1d_base_resolution",
                                                "t1d_n_levels",
                                                "t1d_per_level_scale",
                                                "t1d_features_per_level"};
  return keys;
}

// Brings the accepted spellings to one pair: 256 gives {256, 256}, [128] gives {128, 128} and
// [128, 64] keeps its order. Null means no override and gives nullopt, while an empty array or one
// of three or more elements is a ValueError.
std::optional<std::array<std::int64_t, 2>> normalize_block_size(const Json& block_size) {
  if (block_size.is_null()) return std::nullopt;
  if (block_size.is_number_integer()) {
    const auto n = block_size.get<std::int64_t>();
    return std::array<std::int64_t, 2>{n, n};
  }
  // A bare float such as 64.0 ends here as a TypeError, although [64.0] is accepted, because only
  // array elements go through block_element.
  if (!block_size.is_array()) {
    throw TypeError("block_size must be an int or a 1-2 element sequence, got " + json_dumps(block_size));
  }
  std::vector<std::int64_t> v;
  for (const Json& x : block_size) v.push_back(block_element(x));
  if (v.size() == 1) return std::array<std::int64_t, 2>{v[0], v[0]};
  if (v.size() == 2) return std::array<std::int64_t, 2>{v[0], v[1]};
  throw ValueError("block_size must be an int or a 1-2 element sequence");
}

// An explicit layout wins whatever the mode. Otherwise a layout is built only for the two modes
// tested below, from tile_name and data_scale, and other modes yield nullopt.
std::optional<Json> resolve_compound_layout(const VESKConfig& cfg) {
  if (cfg.layout) return cfg.layout;
  const std::string mode = lower(cfg.dataset_mode.value_or(""));
  if (mode != "kelvra_lai_fpar" && mode != "kelvra") return std::nullopt;
  // The tile name becomes the last part of both subfolders, so an empty one would point at the
  // variable's parent folder. Dereferencing dataset_mode in the message is valid because an absent
  // mode has already returned above.
  if (!cfg.tile_name || cfg.tile_name->empty()) {
    throw ValueError("dataset_mode=" + quoted_text(*cfg.dataset_mode) + " requires data.tile_name or data.layout");
  }
  // Without data_scale both factors stay 1.0. A single 0.1 applies to both variables, and [0.1,
  // 0.01] gives LAI 0.1 and FPAR 0.01; list entries after the second are ignored.
  double lai = 1.0, fpar = 1.0;
  if (cfg.data_scale) {
    if (const auto* list = std::get_if<std::vector<double>>(&*cfg.data_scale)) {
      if (list->size() < 2) throw ValueError("Kelvra data_scale requires [LAI scale, FPAR scale]");
      lai = (*list)[0];
      fpar = (*list)[1];
    } else {
      lai = fpar = std::get<double>(*cfg.data_scale);
    }
  }
  Json variables = Json::array();
  variables.push_back(Json::object({{"name", "LAI"}, {"subdir", "LAI/" + *cfg.tile_name}, {"scale", lai}}));
  variables.push_back(Json::object({{"name", "FPAR"}, {"subdir", "FPAR/" + *cfg.tile_name}, {"scale", fpar}}));
  return Json::object({{"variables", std::move(variables)}, {"bands_per_file", 73}, {"step_days", 5}});
}

Json tiled_params_override(const VESKConfig& cfg) {
  Json o = Json::object();
  for (const std::string& name : TILED_PARAM_KEYS()) {
    Json v = cfg.param(name);
    // Unset parameters are left out rather than written as null, so the override holds only what
    // the configuration decides.
    if (!v.is_null()) o[name] = std::move(v);
  }
  if (cfg.train_mode && cfg.train_mode->starts_with("native_") && !cfg.lr_hash) {
    // The native trainers have one Adam learning rate for the whole network.
    o["lr_hash"] = cfg.param("lr");
  } else {
    // Also reached by a native mode with an explicit lr_hash, which therefore wins over lr. The
    // 0.005 default applies only when the mode is not native.
    o["lr_hash"] = cfg.lr_hash.value_or(0.005);
  }
  o["batch_size"] = cfg.batch_size.value_or(524288);
  return o;
}

// Both compress and the dry run of auto_encode build their call here, so the check sees the same
// options as the encoding. Missing paths and an incomplete compound layout surface as ValueError
// before any encoding starts.
TiledCall tiled_call(const VESKConfig& cfg) {
  if (cfg.input_folder.empty()) throw ValueError("the configuration has no input (paths.input_path)");
  if (cfg.output_model.empty()) throw ValueError("the configuration has no output (paths.output_model)");
  TiledCall call;
  call.input_path = cfg.input_folder;
  call.output_path = cfg.output_model;
  EncodeTiledOptions& o = call.options;
  // With tiling off, both tile sizes become -1 and the temporal overlap 0, whatever the
  // configuration holds for them. The spatial overlap and block size are passed on unchanged.
  o.xy_tile_size = cfg.tiled_enabled ? cfg.xy_tile_size : -1;
  o.t_tile_size = cfg.tiled_enabled ? cfg.t_tile_size : -1;
  o.overlap = cfg.tile_overlap;
  o.t_overlap = cfg.tiled_enabled ? cfg.t_tile_overlap : 0;
  o.block_size = cfg.block_size;
  o.params_override = tiled_params_override(cfg);
  o.only_tiles = cfg.only_tiles;
  o.quantization_bit = static_cast<int>(cfg.quantization_bit);
  o.mask_mode = cfg.mask_mode;
  o.save_residuals = cfg.save_residuals;
  o.residual_threshold = cfg.residual_threshold;
  o.cords_norm_mode = static_cast<int>(cfg.cords_norm_mode);
  if (cfg.data_scale) {
    // The option is always a list, so a scalar 0.1 becomes {0.1} and a list is copied. The decay
    // is needed because v is a const reference: without it the scalar would miss its branch, and
    // the two alternatives would return different types, which std::visit rejects.
    o.data_scale = std::visit(
        [](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) {
            return std::vector<double>{v};
          } else {
            return v;
          }
        },
        *cfg.data_scale);
  }
  o.valid_range = cfg.input_valid_range;
  o.global_start_date = cfg.global_start_date;
  o.global_end_date = cfg.global_end_date;
  o.dataset_mode = cfg.dataset_mode;
  o.layout = resolve_compound_layout(cfg);
  o.bake_preview = cfg.bake_preview;
  o.prefetch_chunks = cfg.prefetch_chunks;
  return call;
}

// A file a/b.nc gives a/b.vesk beside it; a folder a/run gives a/run/run.vesk inside it. The
// error_code overload keeps a failed lookup from throwing, and such a path is then treated as a
// folder.
fs::path default_output_path(const fs::path& input) {
  std::error_code ec;
  if (fs::is_regular_file(input, ec)) {
    fs::path out = input;
    out.replace_extension(".vesk");
    return out;
  }
  fs::path folder = input;
  // A trailing separator leaves filename() empty, so a/run/ is first reduced to a/run; otherwise
  // the output would be named just ".vesk".
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder / (folder.filename().string() + ".vesk");
}

VESKConfig estimate_config(const fs::path& input_path, const std::optional<fs::path>& output_path,
                           const EstimateConfigOptions& options) {
  // The options are settings like those of the configuration they make, and
  // are held to the same domains before the input is read.
  if (options.gpu_mem_gb) check_setting("gpu_mem_gb", *options.gpu_mem_gb, "gpu_mem_gb");
  if (options.dataset_mode) check_setting("dataset_mode", *options.dataset_mode, "dataset_mode");
  if (const auto block = normalize_block_size(options.block_size)) {
    check_setting("block_size", Json::array({(*block)[0], (*block)[1]}), "block_size");
  }
  check_input_path(input_path);
  // The absolute form goes into the configuration, so its input does not depend on the working
  // directory of a later run.
  const fs::path input = fs::weakly_canonical(fs::absolute(input_path));
  // The caller's spelling is kept for open_source and the configuration; the lower-case copy
  // serves only the comparison.
  const std::string given_mode = options.dataset_mode.value_or("");
  const std::string mode = lower(given_mode);

  ProbeResult pr;
  if (source_layout_mode(mode)) {
    std::unique_ptr<DataSource> src = open_source(input, {.dataset_mode = given_mode, .layout = options.layout});
    pr = source_to_probe(*src, input);
  } else {
    // The path as given, which the probe names when nothing is there.
    pr = probe(input_path);
  }

  const auto block = normalize_block_size(options.block_size);
  const Plan plan = estimate_params(pr, {.gpu_mem_gb = options.gpu_mem_gb,
                                         .block_size_override = block,
                                         .xy_tile_size_override = options.xy_tile_size,
                                         .t_tile_size_override = options.t_tile_size});
  vesk::lib_print("{}\n", plan.report);
  std::fflush(stdout);
  // Under warnings only the plan is not shown, and the run says them.
  if (pr.apple_double_files > 0 && !library_output_warnings_only()) mark_skipped_files_named(input);

  const fs::path output = output_path ? *output_path : default_output_path(input);
  Json dict = plan_to_config_dict(plan, input, output);
  // The assignments below index "data" as an object, so a missing or differently typed entry is
  // replaced first.
  if (!dict.contains("data") || !dict["data"].is_object()) dict["data"] = Json::object();
  // A mode given by the caller takes precedence over detecting an NPY series folder.
  if (!given_mode.empty()) {
    dict["data"]["dataset_mode"] = given_mode;
  } else if (is_npy_series_folder(input)) {
    // The header probe described it through its NPY series source; the
    // encoder must open it the same way.
    dict["data"]["dataset_mode"] = "npy";
  }
  if (options.layout) dict["data"]["layout"] = *options.layout;
  return VESKConfig::from_dict(dict);
}

std::string compress(const VESKConfig& config) {
  // A record changed since it was read names its settings as a file would.
  config.check_settings();
  const TiledCall call = tiled_call(config);
  return encode_tiled(call.input_path, call.output_path, call.options).string();
}

std::string compress(const fs::path& config_yaml) {
  const VESKConfig cfg = VESKConfig::from_yaml(config_yaml);
  // Only setting errors raised while compressing are rewritten to name the YAML file. Loading
  // stays outside the try, so errors from from_yaml leave as they are.
  try {
    return compress(cfg);
  } catch (const SettingError& e) {
    throw setting_error_in_file(e, config_yaml);
  }
}

// Returns the path of the encoded output, or nullopt after a dry run. The plan is made and printed
// in both cases.
std::optional<std::string> auto_encode(const fs::path& input_path, const std::optional<fs::path>& output_path,
                                       const AutoEncodeOptions& options) {
  const VESKConfig cfg = estimate_config(input_path, output_path,
                                         {.gpu_mem_gb = options.gpu_mem_gb,
                                          .xy_tile_size = options.xy_tile_size,
                                          .t_tile_size = options.t_tile_size,
                                          .block_size = options.block_size});
  if (options.dry_run) {
    // A plan is only worth reading when the encoding would accept its input.
    const TiledCall call = tiled_call(cfg);
    check_encode_run(call.input_path, call.output_path, call.options);
    vesk::lib_print("\n(dry-run: not training)\n");
    std::fflush(stdout);
    return std::nullopt;
  }
  // Must be a named local: it lives until compress has returned, whereas a temporary would be
  // destroyed before the encoding began.
  const InputNotesSaid by_the_plan;
  return compress(cfg);
}

}  // namespace vesk
