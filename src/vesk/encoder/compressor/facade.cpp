// Compressor construction and train-mode dispatch, model building and the
// public training, residual and metric calls. The loading entry points are
// in compressor/loading.cpp, the training layout in preparation/, the
// drivers in training/, the residual and quality passes in replay/ and the
// saving half in writer/.

#include "vesk/encoder/compressor.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/encoder/gpu/gpu_compressor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "vesk/core/errors.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/encoder/compressor/module_environment.hpp"

namespace vesk {
namespace {

// Loading the compressor sets the process environment before any array or
// OpenMP library of the process starts its threads.
const bool compressor_environment_set = vesk::detail::set_compressor_environment();

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Plain text of a JSON scalar as the model lines print it.
std::string plain_text(const Json& v) {
  // Order matters only for what falls through: integers are not number_float, so the default norm
  // mode 3 reaches dump() and prints as "3". Strings return here without the quotes dump() would
  // add, and null prints as None instead of null.
  if (v.is_number_float()) return float_repr(v.get<double>());
  if (v.is_boolean()) return py_bool(v.get<bool>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return v.dump();
}

// First two entries of a block size, each truncated toward zero.
std::array<int, 2> block_pair(const std::vector<double>& block_size) {
  // Entries past the second are ignored; only a shorter list is an error.
  if (block_size.size() < 2) {
    throw IndexError("block_size needs two entries, got " + std::to_string(block_size.size()));
  }
  std::array<int, 2> out{};
  for (std::size_t k = 0; k < 2; ++k) {
    const double v = std::trunc(block_size[k]);
    // This test must come before the cast, because converting a NaN, an infinity or an
    // out-of-range double to int is undefined. It looks at the truncated value, so 16.9 passes as
    // 16 and -2.7 as -2. Zero and negative sizes are accepted here.
    if (!std::isfinite(v) || std::fabs(v) > 2147483647.0) {
      throw ValueError("block_size entry " + float_repr(block_size[k]) + " is not an integer");
    }
    out[k] = static_cast<int>(v);
  }
  return out;
}

}  // namespace

// Runs during static initialisation through compressor_environment_set. The final argument 1 makes
// setenv replace a value the user had already exported.
bool detail::set_compressor_environment() {
  ::setenv("KMP_DUPLICATE_LIB_OK", "TRUE", 1);
  // The constant result exists so that a namespace-scope variable can be initialised by this call;
  // it does not report whether setenv succeeded.
  return true;
}

// An absent or empty mode becomes native_wgpu, and case is ignored, but surrounding spaces are not
// trimmed. Each accepted name holds exactly one underscore, which the constructor relies on when
// it splits the name.
std::string resolve_train_mode(const std::optional<std::string>& train_mode) {
  std::string mode = lower((train_mode && !train_mode->empty()) ? *train_mode : std::string("native_wgpu"));
  // The short name is expanded after lowercasing and before the check, so "TCNN" also ends up as
  // tcnn_cuda.
  if (mode == "tcnn") mode = "tcnn_cuda";
  if (mode != "native_cpu" && mode != "native_wgpu" && mode != "native_cuda" && mode != "tcnn_cuda") {
    throw ValueError("train_mode must be one of: native_cpu, native_wgpu, native_cuda, tcnn_cuda");
  }
  return mode;
}

// ---------------------------------------------------------------------------

CompressorModel::~CompressorModel() = default;

// Fallback body for a model without its own initialisation. build_vesk_model calls this on each
// new trainer and does not catch the error, so a trainer meant for training has to supply its own
// version.
std::int64_t CompressorModel::initialize_weights(std::int64_t /*seed*/) {
  throw RuntimeError("this model cannot initialise its weights");
}

StreamingSource::~StreamingSource() = default;

Volume StreamingSource::read_timesteps(std::span<const std::int64_t> /*time_indices*/) {
  throw RuntimeError("this streaming source cannot read frames");
}

// ---------------------------------------------------------------------------
// Construction

std::string check_compressor_train_mode(const std::optional<std::string>& train_mode) {
  const std::string mode = resolve_train_mode(train_mode);
  // Native modes leave here. From this point on the function only throws, so a constructed
  // compressor always has one of the three native modes.
  if (mode != "tcnn_cuda") return mode;
  const std::string fixed =
      "train_mode='tcnn_cuda' requires a user-built CUDA encoder environment with PyTorch CUDA and "
      "tiny-cuda-nn's torch bindings importable as 'tinycudann'.";
  // The fixed text speaks of another environment: a build without the back
  // end says so, and that none of its build options adds one.
  const std::string message =
      gpu::has_tcnn() ? fixed
                      : fixed +
                            "\nThis build was made without the CUDA back end: no build option of this project makes "
                            "one (VESK_WITH_TORCH adds only the LibTorch network), so train with a native mode such "
                            "as \"native_cpu\".";
  try {
    // The back end's own checks say what is missing; when nothing is, the
    // caller still has to construct that back end's class itself.
    gpu::resolve_train_mode(mode);
    // Thrown inside the try on purpose: the handler below then wraps it just like a failure from
    // gpu::resolve_train_mode, and both cases reach the caller in the same shape.
    throw ImportError("the CUDA encoder back end is the class vesk::gpu::VESKCompressor");
  } catch (const std::exception&) {
    // throw_with_nested captures the exception being handled, so it has to be called inside the
    // handler. The caller sees the general message and can unpack the specific cause with
    // std::rethrow_if_nested.
    std::throw_with_nested(ImportError(message));
  }
}

VESKCompressor::VESKCompressor(const CompressorOptions& options) {
  (void)compressor_environment_set;
  const std::string mode = check_compressor_train_mode(options.train_mode);

  // Precision is checked before anything is printed or set.
  const std::string::size_type cut = mode.find('_');
  // Splits at the underscore: "native_cuda" gives backend "native" and device word "cuda". The
  // find cannot miss, since the mode has already been checked against the accepted names.
  const std::string backend = mode.substr(0, cut);
  const std::string device_word = mode.substr(cut + 1);
  std::string dtype = options.train_dtype;
  // With "auto", wgpu gets float16 while cpu and cuda get float32. An explicit choice is kept on
  // any device, but it is compared case-sensitively, unlike the train mode.
  if (dtype == "auto") dtype = device_word == "wgpu" ? "float16" : "float32";
  if (dtype != "float16" && dtype != "float32") {
    throw ValueError("Native training requires train_dtype='float16' or 'float32'.");
  }

  train_mode = mode;
  train_backend = backend;
  native_device = device_word;
  // Stays "cpu" whatever the mode; the device handed to the trainer factory is native_device.
  device = "cpu";
  meta_info = Json::object();
  model.reset();
  global_start_date = options.global_start_date;
  global_end_date = options.global_end_date;
  time_lut.reset();
  xyz_cache.reset();
  train_dtype_str = dtype;
  // The two branches differ in the stored width of the values, 4 or 2 bytes, and both leave
  // use_amp off. dtype_np and bytes_per_pixel must agree, and dtype_np must be set before the
  // loader is constructed from it below.
  if (dtype == "float32") {
    vesk::lib_print("Using Float32 (High Precision) Mode.\n");
    use_amp = false;
    dtype_np = VolumeDType::float32;
    bytes_per_pixel = 4;
  } else {
    vesk::lib_print("Using Float16 Resident Target Mode (Float32 compute).\n");
    use_amp = false;
    dtype_np = VolumeDType::float16;
    bytes_per_pixel = 2;
  }
  vesk::lib_print("Training mode: {}\n", train_mode);
  std::fflush(stdout);
  cpu_values.reset();
  cpu_mask.reset();
  streaming_source.reset();
  loader = VESKDatasetLoader(dtype_np);
  trainer_factory = default_trainer_factory();
}

VESKCompressor::~VESKCompressor() = default;

// ---------------------------------------------------------------------------
// Public training, residual and metric calls

void VESKCompressor::prepare_training_data_optimized(const PrepareOptions& options) {
  // build_vesk_model reads this entry back from meta_info to choose the spatial dimensions and to
  // accept or reject the mode.
  meta_info["norm_mode"] = options.norm_mode;
  const std::array<int, 2> block = block_pair(options.block_size);
  prepare_training_data_native(options.use_log, options.norm_mode, options.force_zero_training, block);
}

bool VESKCompressor::fit(const FitOptions& options) {
  if (!model) throw RuntimeError("Build the Native model before fit().");
  // The options arrive const, so a copy is changed: fit_native sees force_zero_training unset
  // whatever the caller passed. That choice is taken by prepare_training_data_optimized instead.
  FitOptions loop_options = options;
  loop_options.force_zero_training.reset();
  // Recorded before the loop starts, so the rate is kept even if fit_native throws.
  trained_lr = options.lr;
  return fit_native(loop_options);
}

ResidualResult VESKCompressor::compute_residuals(const ResidualOptions& options) {
  if (!model) throw RuntimeError("Build and train the Native model before computing residuals.");
  // Another quantize value is reported but is not an error, and it is not passed on to either
  // pass.
  if (options.quantize != "int8") {
    vesk::lib_print("Native residuals currently store int8 residual payloads; ignoring quantize= {}\n", options.quantize);
    std::fflush(stdout);
  }
  if (streaming_source) return compute_residuals_native_streaming(options.threshold, options.batch_size);
  return compute_residuals_native(options.threshold, options.batch_size);
}

std::optional<Json> VESKCompressor::compute_quality_metrics(const QualityMetricsOptions& options) {
  // A missing model gives an empty result here, where fit and compute_residuals throw. A null
  // record from either pass is turned into the same empty result below.
  if (!model) return std::nullopt;
  Json record = streaming_source ? compute_quality_metrics_native_streaming(options.n_frames, options.batch_size)
                                 : compute_quality_metrics_native(options.n_frames, options.batch_size);
  if (record.is_null()) return std::nullopt;
  return record;
}

// ---------------------------------------------------------------------------
// Model building

std::shared_ptr<CompressorModel> VESKCompressor::build_vesk_model(const BuildModelOptions& o) {
  {
    // Missing names are collected first so that one error lists them all. The block also protects
    // the code below, which dereferences these optionals without checking again.
    std::vector<std::string> missing;
    const auto need = [&missing](bool present, const char* name) {
      if (!present) missing.push_back(std::string("'") + name + "'");
    };
    need(o.xy_hash_size.has_value(), "xy_hash_size");
    need(o.xy_base_resolution.has_value(), "xy_base_resolution");
    need(o.xy_n_levels.has_value(), "xy_n_levels");
    need(o.xy_per_level_scale.has_value(), "xy_per_level_scale");
    need(o.xy_features_per_level.has_value(), "xy_features_per_level");
    need(o.t_hash_size.has_value(), "t_hash_size");
    need(o.t_base_resolution.has_value(), "t_base_resolution");
    need(o.t_n_levels.has_value(), "t_n_levels");
    need(o.t_per_level_scale.has_value(), "t_per_level_scale");
    need(o.t_features_per_level.has_value(), "t_features_per_level");
    need(o.spatial_scale.has_value(), "spatial_scale");
    need(o.decoder_hidden.has_value(), "decoder_hidden");
    need(o.n_hidden_layers.has_value(), "n_hidden_layers");
    if (!missing.empty()) {
      std::string names;
      // With xy_hash_size and spatial_scale unset, the message ends "missing 2 required
      // argument(s): 'xy_hash_size', 'spatial_scale'".
      for (std::size_t k = 0; k < missing.size(); ++k) names += (k ? ", " : "") + missing[k];
      throw TypeError("build_vesk_model() missing " + std::to_string(missing.size()) +
                      " required argument(s): " + names);
    }
  }

  vesk::lib_print("Building VESK Model (Quality: xy={}, t={}, disable_temporal={})...\n", *o.xy_hash_size, *o.t_hash_size,
             py_bool(o.disable_temporal));
  std::fflush(stdout);

  // Checked with contains() because operator[] on a non-const object would insert a null entry for
  // a missing key.
  if (!meta_info.is_object() || !meta_info.contains("n_bands")) throw KeyError("'n_bands'");
  const Json n_bands = meta_info["n_bands"];
  const Json norm_mode = meta_info.contains("norm_mode") ? meta_info["norm_mode"] : Json(3);
  const bool numeric_mode = norm_mode.is_number();
  // NaN compares unequal to everything, so a norm mode that is not a number, even the string "3",
  // gets 3 spatial dimensions and is then rejected further down.
  const double mode_value = numeric_mode ? norm_mode.get<double>() : std::nan("");
  const int spatial_dims = (numeric_mode && (mode_value == 2.0 || mode_value == 3.0)) ? 2 : 3;
  vesk::lib_print("Detected Spatial Dims: {} (based on norm_mode={})\n", spatial_dims, plain_text(norm_mode));
  std::fflush(stdout);

  const std::array<int, 2> block = block_pair(o.block_size);

  Json model_config = Json::object();
  model_config["type"] = "VESKNetwork";
  model_config["train_mode"] = train_mode;
  model_config["n_bands"] = n_bands;
  model_config["xy_hash_size"] = *o.xy_hash_size;
  model_config["xy_base_resolution"] = *o.xy_base_resolution;
  model_config["xy_n_levels"] = *o.xy_n_levels;
  model_config["xy_per_level_scale"] = *o.xy_per_level_scale;
  model_config["xy_features_per_level"] = *o.xy_features_per_level;
  model_config["t_hash_size"] = *o.t_hash_size;
  model_config["t_base_resolution"] = *o.t_base_resolution;
  model_config["t_n_levels"] = *o.t_n_levels;
  model_config["t_per_level_scale"] = *o.t_per_level_scale;
  model_config["t_features_per_level"] = *o.t_features_per_level;
  model_config["spatial_scale"] = *o.spatial_scale;
  model_config["decoder_hidden"] = *o.decoder_hidden;
  model_config["n_hidden_layers"] = *o.n_hidden_layers;
  model_config["spatial_dims"] = spatial_dims;
  model_config["enable_deformation"] = o.enable_deformation;
  model_config["ref_t_for_deformation"] = o.ref_t_for_deformation;
  model_config["disable_temporal"] = o.disable_temporal;
  // Stores the truncated integers, so a block size of 16.9 by 8.0 is recorded as [16, 8].
  model_config["block_size"] = Json::array({block[0], block[1]});
  model_config["temporal_mode"] = o.temporal_mode;

  // Mode 2 is refused too, although it was given 2 spatial dimensions above. Throwing before the
  // assignments below leaves the previous config and model in place.
  if (!(numeric_mode && mode_value == 3.0)) {
    throw ValueError("native training integration currently requires cords_norm_mode=3");
  }

  config = std::move(model_config);
  std::shared_ptr<CompressorModel> trainer = trainer_factory(config, native_device.value_or("cpu"));
  if (!trainer) throw RuntimeError("the trainer factory returned no trainer");
  // The old model is replaced only once the factory has returned a trainer.
  model = trainer;
  // The new model has not been trained, so the rate of an earlier fit no longer applies; fit sets
  // it again.
  trained_lr.reset();
  trainer->initialize_weights(42);
  native_fallback_reason = trainer->fallback_reason();

  // Asks the trainer where it really runs, which can differ from native_device: a wgpu request
  // that fell back prints native_cpu here, followed by the reason below.
  const std::string actual_device = trainer->device();
  std::string matrix_mode;
  if (actual_device == "cuda") {
    matrix_mode = ", CUDA f32";
  } else {
    matrix_mode = trainer->cooperative_matrix_enabled() ? ", cooperative matrix" : ", portable f32";
  }
  std::string fused_mode;
  if (trainer->fused_mlp_enabled()) fused_mode = ", fused MLP >= " + std::to_string(trainer->fused_mlp_min_batch());
  vesk::lib_print("Native trainer ready: native_{} ({}{}{})\n", actual_device, trainer->adapter_name(), matrix_mode,
             fused_mode);
  if (native_fallback_reason && !native_fallback_reason->empty()) {
    vesk::lib_print("Native training on device='{}' unavailable; using CPU fallback: {}\n",
                    native_device.value_or("cpu"), *native_fallback_reason);
  }
  std::fflush(stdout);
  // The caller shares ownership with the model member, so a later fit works on this same object.
  return trainer;
}

}  // namespace vesk
