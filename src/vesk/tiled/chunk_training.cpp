// The training side of the tiled encoder: options and per-chunk network
// parameters, and one chunk trained into its blob file.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "vesk/core/errors.hpp"
#include "vesk/core/heap_trim.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/planner/param_planner.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk::tiled {

namespace {

// These latent-mode settings are optional: resolve_chunk_model_params copies whichever of them are
// given, and a missing one does not make an override incomplete.
const std::vector<std::string> kLatentKeys = {
    "code_hash_size", "code_base_resolution", "code_n_levels", "code_per_level_scale", "code_features_per_level",
    "t1d_hash_size",  "t1d_base_resolution",  "t1d_n_levels",  "t1d_per_level_scale",  "t1d_features_per_level"};

using format_detail::truthy;

// A number, flag or numeric text as a double; `what` names the value.
double to_double(const Json& v, const std::string& what) {
  // JSON flags do not count as numbers in is_number(), so they need this branch; without it true
  // would end in the TypeError below instead of giving 1.0.
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (const auto d = format_detail::parse_float_text(s)) return *d;
    throw ValueError(fmt::format("could not convert string to float: '{}' ({})", s, what));
  }
  throw TypeError(fmt::format("{} must be a number, not {}", what, v.type_name()));
}

// A number or flag as a whole number, truncated toward zero.
std::int64_t to_int(const Json& v, const std::string& what) {
  // Integers skip the detour through a double, which holds whole numbers exactly only up to 2^53.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  const double d = to_double(v, what);
  // The bound lies just under 2^63 (about 9.22e18), so the cast below stays within int64; NaN and
  // the infinities are refused here as well. Within the bound -2.7 becomes -2 and the text "3.9"
  // becomes 3.
  if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) throw ValueError(fmt::format("{} must be a finite number", what));
  return static_cast<std::int64_t>(std::trunc(d));
}

// A number or numeric text past what an int64 holds (1e20, 2^64 - 1, "1e20"),
// as a double; none for any other value. Every such double is whole.
std::optional<double> past_int64(const Json& v) {
  // The JSON parser stores non-negative integers as unsigned, so an ordinary count such as 8 also
  // enters here and leaves with none. Only values above the int64 maximum go on as a double.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return v.get<double>();
  }
  std::optional<double> d;
  if (v.is_number_float()) d = v.get<double>();
  if (v.is_string()) d = format_detail::parse_float_text(v.get_ref<const std::string&>());
  // The limit is the one to_int refuses at, so the two split the finite doubles between them. NaN
  // and infinity give none here, which sends a caller on to to_int and its error.
  if (!d || !std::isfinite(*d) || std::fabs(*d) < 9.0e18) return std::nullopt;
  return d;
}

// train_chunk passes these keys through epoch_count, and override_value_as_trained uses the list
// to accept the same oversized counts. A key moved to or from epoch_count has to be changed here
// too, or the two disagree.
const std::vector<std::string> kEpochCountKeys = {"early_stop_patience", "early_stop_warmup_epochs",
                                                  "imp_refresh_epochs"};

// An epoch count of the early stop or the importance refresh as the
// trainers hold it: one past what they count (10000000000 or 1e20 for
// "never") is their count that stands for never.
int epoch_count(const Json& v, const std::string& what) {
  // 1e20 gives kNeverEpochs and -1e20 the smallest int. 10000000000 still fits an int64, so it
  // passes this line and is capped by the clamp below.
  if (const auto d = past_int64(v)) return *d < 0 ? std::numeric_limits<int>::min() : kNeverEpochs;
  // The clamp works in int64, before the value is narrowed: with a 32-bit int, 10000000000 cast
  // directly would wrap to 1410065408 and look like a real count.
  return static_cast<int>(std::clamp<std::int64_t>(to_int(v, what), std::numeric_limits<int>::min(), kNeverEpochs));
}

// Null means "no value" and is not an error, so a record may name a key and leave it unset.
// Everything else follows to_int, including its truncation and its exceptions.
std::optional<std::int64_t> opt_int(const Json& v, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  return to_int(v, what);
}

// The same null rule as opt_int, but fractions are kept; train_chunk also relies on it to let
// lr_hash be null.
std::optional<double> opt_double(const Json& v, const std::string& what) {
  if (v.is_null()) return std::nullopt;
  return to_double(v, what);
}

// Nothing is converted to text, and null is refused too. Callers for which null has a meaning,
// such as train_dtype and train_mode in train_chunk, must test for it first.
std::string to_text(const Json& v, const std::string& what) {
  if (v.is_string()) return v.get<std::string>();
  throw TypeError(fmt::format("{} must be text, not {}", what, v.type_name()));
}

// build_vesk_model's arguments from the keyword record.
BuildModelOptions build_options(const Json& mp, const std::array<std::int64_t, 2>& block_size) {
  if (!mp.is_object()) throw TypeError("model_params must be a dictionary");
  BuildModelOptions o;
  o.block_size = {static_cast<double>(block_size[0]), static_cast<double>(block_size[1])};
  // Every key in the record must match a branch, so a new model parameter needs one here before
  // any record may carry it. Keys that are absent leave the field at the default BuildModelOptions
  // gives it.
  for (const auto& [key, v] : mp.items()) {
    if (key == "xy_hash_size")
      o.xy_hash_size = opt_int(v, key);
    else if (key == "xy_base_resolution")
      o.xy_base_resolution = opt_int(v, key);
    else if (key == "xy_n_levels")
      o.xy_n_levels = opt_int(v, key);
    else if (key == "xy_per_level_scale")
      o.xy_per_level_scale = opt_double(v, key);
    else if (key == "xy_features_per_level")
      o.xy_features_per_level = opt_int(v, key);
    else if (key == "t_hash_size")
      o.t_hash_size = opt_int(v, key);
    else if (key == "t_base_resolution")
      o.t_base_resolution = opt_int(v, key);
    else if (key == "t_n_levels")
      o.t_n_levels = opt_int(v, key);
    else if (key == "t_per_level_scale")
      o.t_per_level_scale = opt_double(v, key);
    else if (key == "t_features_per_level")
      o.t_features_per_level = opt_int(v, key);
    else if (key == "spatial_scale")
      o.spatial_scale = opt_double(v, key);
    else if (key == "decoder_hidden")
      o.decoder_hidden = opt_int(v, key);
    else if (key == "n_hidden_layers")
      o.n_hidden_layers = opt_int(v, key);
    else if (key == "enable_deformation")
      o.enable_deformation = truthy(v);
    else if (key == "ref_t_for_deformation")
      o.ref_t_for_deformation = to_double(v, key);
    else if (key == "disable_temporal")
      o.disable_temporal = truthy(v);
    else if (key == "temporal_mode")
      o.temporal_mode = to_text(v, key);
    else if (key == "code_hash_size")
      o.code_hash_size = opt_int(v, key);
    else if (key == "code_base_resolution")
      o.code_base_resolution = opt_int(v, key);
    else if (key == "code_n_levels")
      o.code_n_levels = opt_int(v, key);
    else if (key == "code_per_level_scale")
      o.code_per_level_scale = opt_double(v, key);
    else if (key == "code_features_per_level")
      o.code_features_per_level = opt_int(v, key);
    else if (key == "t1d_hash_size")
      o.t1d_hash_size = opt_int(v, key);
    else if (key == "t1d_base_resolution")
      o.t1d_base_resolution = opt_int(v, key);
    else if (key == "t1d_n_levels")
      o.t1d_n_levels = opt_int(v, key);
    else if (key == "t1d_per_level_scale")
      o.t1d_per_level_scale = opt_double(v, key);
    else if (key == "t1d_features_per_level")
      o.t1d_features_per_level = opt_int(v, key);
    else if (key == "block_size") {
      // The block size was already set from the function's own argument, so a second one in the
      // record is refused and cannot silently win or lose.
      throw TypeError("build_vesk_model() got multiple values for keyword argument 'block_size'");
    } else {
      // A misspelt key stops the build here; otherwise the network would be built with a default
      // in its place and nobody would notice.
      throw TypeError(fmt::format("build_vesk_model() got an unexpected keyword argument '{}'", key));
    }
  }
  return o;
}

}  // namespace

// Besides supplying values, the key set decides what counts as a training option:
// resolve_train_opts copies these keys and no others, and override_value_as_trained recognises
// them by it. An option added here also needs its conversion in both train_chunk and
// override_value_as_trained.
const Json& train_opt_defaults() {
  static const Json d = Json::object({{"lr_hash", 0.005},
                                      {"train_loss_type", "MSE"},
                                      {"batch_size", 524288},
                                      {"use_log", false},
                                      {"force_zero_training", false},
                                      {"train_dtype", "auto"},
                                      {"train_mode", "native_wgpu"},
                                      {"early_stop", true},
                                      {"early_stop_patience", 8},
                                      {"early_stop_min_delta_rel", 0.005},
                                      {"early_stop_warmup_epochs", 20},
                                      {"early_stop_ema_alpha", 0.3},
                                      {"importance_sampling", false},
                                      {"imp_warmup_frac", 0.4},
                                      {"imp_alpha", 0.5},
                                      {"imp_refresh_epochs", 3}});
  return d;
}

// An override that holds all of these keys is used without asking the planner. Adding a key
// therefore turns overrides that lack it into partial ones, and obliges the planner's parameters
// to contain it, since resolve_chunk_model_params throws KeyError otherwise.
const std::vector<std::string>& model_keys() {
  static const std::vector<std::string> k = {
      "xy_hash_size",  "xy_base_resolution", "xy_n_levels",     "xy_per_level_scale", "xy_features_per_level",
      "t_hash_size",   "t_base_resolution",  "t_n_levels",      "t_per_level_scale",  "t_features_per_level",
      "spatial_scale", "decoder_hidden",     "n_hidden_layers", "disable_temporal"};
  return k;
}

// Gives the value a training would work with for one override key, or none if trainings do not
// read the key. For instance "lr" given as the text "0.01" comes back as 0.01, and "xy_n_levels"
// given as 3.9 comes back as 3. The lists must follow the conversions in build_options and
// train_chunk, or the value returned differs from the one trained with.
std::optional<Json> override_value_as_trained(const std::string& key, const Json& v) {
  // How the trainings convert each key they read (build_options, train_chunk).
  static const std::vector<std::string> numbers = {"xy_per_level_scale",
                                                   "t_per_level_scale",
                                                   "code_per_level_scale",
                                                   "t1d_per_level_scale",
                                                   "spatial_scale",
                                                   "ref_t_for_deformation",
                                                   "lr",
                                                   "lr_hash",
                                                   "early_stop_min_delta_rel",
                                                   "early_stop_ema_alpha",
                                                   "imp_warmup_frac",
                                                   "imp_alpha"};
  // These are read as text or through truthy, so there is no numeric form to return and the value
  // goes back unchanged.
  static const std::vector<std::string> as_given = {
      "train_loss_type",     "train_dtype", "train_mode",          "temporal_mode",      "use_log",
      "force_zero_training", "early_stop",  "importance_sampling", "enable_deformation", "disable_temporal"};
  const auto in = [&](const std::vector<std::string>& keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  // The keys spelled out singly belong to none of the lists. block_size is absent on purpose of
  // the rule: build_options refuses it in a record, so it yields none.
  const bool read = train_opt_defaults().contains(key) || in(model_keys()) || in(kLatentKeys) ||
                    key == "enable_deformation" || key == "ref_t_for_deformation" || key == "temporal_mode" ||
                    key == "epochs" || key == "lr";
  if (!read) return std::nullopt;
  // Null leaves before the conversions, which would reject it; whether it is allowed is for the
  // reader of that key to decide.
  if (in(as_given) || v.is_null()) return v;
  try {
    if (in(numbers)) {
      const double d = to_double(v, key);
      // An infinity or NaN is shown as given (JSON has no text for it).
      return std::isfinite(d) ? Json(d) : v;
    }
    // A count past any run is taken however large (epoch_count).
    if (in(kEpochCountKeys)) {
      // A number keeps its own JSON form, while the text "1e20" becomes the number 1e20. Anything
      // that fits an int64 falls through to the ordinary whole-number conversion.
      if (const auto d = past_int64(v)) return v.is_number() ? v : Json(*d);
    }
    return Json(to_int(v, key));
  } catch (const std::invalid_argument&) {
    // A text that holds no number, a list: the check refuses it as given.
    return v;
  }
}

// Returns exactly the keys of train_opt_defaults. Other keys in the input are dropped without an
// error, because the same override record also carries model parameters.
Json resolve_train_opts(const Json& have) {
  if (!have.is_object()) throw TypeError("training options must be a dictionary");
  Json out = Json::object();
  // Presence decides, not the value: an explicit null is kept and does not fall back to the
  // default. train_chunk then reads it, for example as "auto" for train_dtype.
  for (const auto& [key, def] : train_opt_defaults().items()) out[key] = have.contains(key) ? have[key] : def;
  return out;
}

// Splits one override record into training options, network parameters, epochs and learning rate.
// The planner is consulted only when a key of model_keys is missing, and values given in the
// override win over what it plans. The resulting model_params holds only keys that build_options
// accepts.
ChunkModelParams resolve_chunk_model_params(std::int64_t t_seg, std::int64_t h, std::int64_t w, std::int64_t n_bands,
                                            const std::optional<Json>& params_override,
                                            std::optional<double> gpu_mem_gb,
                                            const std::array<std::int64_t, 2>& block_size) {
  Json have = Json::object();
  // Null and empty containers count as no override at all, so the type check inside concerns
  // non-empty values only.
  if (params_override && !params_override->is_null() && !params_override->empty()) {
    if (!params_override->is_object()) throw TypeError("params_override must be a dictionary");
    have = *params_override;
  }
  ChunkModelParams out;
  out.train_opts = resolve_train_opts(have);

  Json extra = Json::object();
  // This flag and the reference time below are written whether or not they were given, so the
  // resolved record always states them.
  extra["enable_deformation"] = have.contains("enable_deformation") && truthy(have["enable_deformation"]);
  extra["ref_t_for_deformation"] =
      have.contains("ref_t_for_deformation") ? to_double(have["ref_t_for_deformation"], "ref_t_for_deformation") : -1.0;
  // Only the exact text "latent" is passed on. For any other value the key stays out and the model
  // options keep their own default.
  if (have.contains("temporal_mode") && have["temporal_mode"] == "latent") extra["temporal_mode"] = "latent";
  for (const auto& k : kLatentKeys) {
    if (have.contains(k)) extra[k] = have[k];
  }

  // One missing key is enough to call the planner. A key that is present with null counts as
  // given.
  bool complete = true;
  for (const auto& k : model_keys()) {
    if (!have.contains(k)) {
      complete = false;
      break;
    }
  }
  Json mp = Json::object();
  if (complete) {
    for (const auto& k : model_keys()) mp[k] = have[k];
    out.epochs = have.contains("epochs") ? have["epochs"] : Json(30);
    out.lr = have.contains("lr") ? have["lr"] : Json(0.01);
  } else {
    ProbeResult pr;
    pr.input_folder = "chunk";
    pr.input_files = {std::filesystem::path("chunk/a.tif")};
    pr.H = h;
    pr.W = w;
    pr.T = t_seg;
    pr.n_bands = n_bands;
    pr.dtype = "uint8";
    const DateTime first(2020, 1, 1);
    for (std::int64_t i = 0; i < t_seg; ++i) pr.dates.push_back(first.add_days(i));
    pr.has_nodata = true;
    const Plan pl = estimate_params(pr, {.gpu_mem_gb = gpu_mem_gb, .block_size_override = block_size});
    const Json params = pl.params.to_dict();
    for (const auto& k : model_keys()) {
      // A key the plan does not hold is an error here, so the network is not built with a silent
      // gap in its parameters.
      if (!params.contains(k)) throw KeyError("'" + k + "'");
      mp[k] = params[k];
    }
    for (const auto& [k, v] : have.items()) {
      // Only keys already taken from the plan are replaced. The override may also hold training
      // options such as batch_size, and copying those would make build_options throw on an
      // unexpected argument.
      if (mp.contains(k)) mp[k] = v;
    }
    // The order of preference is the override, then the plan, then 30 epochs; the learning rate
    // below follows the same order and ends at 0.01.
    out.epochs = have.contains("epochs") ? have["epochs"] : params.value("epochs", Json(30));
    out.lr = have.contains("lr") ? have["lr"] : params.value("lr", Json(0.01));
  }
  // None of these keys occurs in model_keys, so this adds to the record and overwrites nothing. It
  // is needed on both paths, since neither branch above copies them.
  for (const auto& [k, v] : extra.items()) mp[k] = v;
  out.model_params = std::move(mp);
  return out;
}

// Reads four axes without checking: time, height, width, bands. train_chunk verifies the rank
// before it calls. Optional arguments that are absent are written as null, so the keys are there
// either way.
Json chunk_meta_info(const Shape& shape, const TrainChunkArgs& args) {
  const std::int64_t t_seg = static_cast<std::int64_t>(shape[0]), h = static_cast<std::int64_t>(shape[1]),
                     w = static_cast<std::int64_t>(shape[2]), c = static_cast<std::int64_t>(shape[3]);
  Json mi = Json::object();
  mi["n_bands"] = c;
  mi["shape"] = Json::array({t_seg, h, w, c});
  mi["height"] = h;
  mi["width"] = w;
  const Json transform = args.transform_list ? Json(*args.transform_list) : Json(nullptr);
  mi["trans_matrix"] = transform;
  mi["transform"] = transform;
  mi["crs"] = args.crs ? Json(*args.crs) : Json(nullptr);
  Json stamps = Json::array();
  for (const auto& d : args.dates_seg) stamps.push_back(d.strftime("%Y-%m-%d %H:%M:%S"));
  mi["timestamps"] = std::move(stamps);
  mi["sensor_id"] = args.sensor_ids ? Json(*args.sensor_ids) : Json(nullptr);
  // The floor of one second prevents a division by zero when the segment starts and ends at the
  // same moment; its date then gets 0. In a ten-day segment, a date five days in gets 0.5.
  const double span = std::max(seconds_between(args.seg_start, args.seg_end), 1.0);
  Json norms = Json::array();
  for (const auto& d : args.dates_seg) norms.push_back(seconds_between(args.seg_start, d) / span);
  mi["t_norms"] = std::move(norms);
  mi["bounds"] = nullptr;
  mi["band_names"] = args.band_names;
  if (args.sensors) {
    Json s = Json::array();
    for (const auto& info : *args.sensors) s.push_back(info.to_dict());
    mi["sensors"] = std::move(s);
  } else {
    mi["sensors"] = nullptr;
  }
  mi["data_scale"] = 1.0;
  mi["band_scales"] = args.band_scales ? Json(*args.band_scales) : Json(nullptr);
  mi["src_dtype"] = args.src_dtype ? Json(*args.src_dtype) : Json(nullptr);
  return mi;
}

// Takes the chunk by value because its arrays are moved into the compressor and used up. The steps
// depend on each other: fill the compressor, prepare the data, build the model, fit, save. Returns
// the size of the blob file in bytes; any failure leaves as an exception.
std::int64_t train_chunk(ChunkVolume chunk, const TrainChunkArgs& args) {
  // Laying the given options over the defaults lets a caller pass a partial record, and guarantees
  // that each topts lookup below finds its key.
  Json topts = train_opt_defaults();
  if (args.train_opts && args.train_opts->is_object()) {
    for (const auto& [k, v] : args.train_opts->items()) topts[k] = v;
  }
  // The shape has to be read now, as the arrays are moved out of the chunk further down.
  const Shape shape = std::visit([](const auto& a) { return a.shape(); }, chunk.values);
  if (shape.size() != 4) throw ValueError("chunk volume must have 4 dimensions, got shape " + shape_str(shape));
  // Converting the model parameters this early makes a bad one throw before any data is prepared.
  const BuildModelOptions model = build_options(args.model_params, args.block_size);
  Json meta_info = chunk_meta_info(shape, args);

  std::string train_dtype = topts["train_dtype"].is_null() ? std::string("auto")
                                                           : to_text(topts["train_dtype"], "train_dtype");
  // The residual track is measured against the training targets: they keep
  // the slab's float32 values unless float16 was asked for by name.
  if (args.save_residuals && train_dtype == "auto") train_dtype = "float32";
  // Held in an optional so that it can be destroyed by hand before the heap is trimmed at the end,
  // not when the function returns.
  std::optional<VESKCompressor> comp;
  comp.emplace(
      CompressorOptions{.train_dtype = train_dtype,
                        .global_start_date = args.seg_start,
                        .global_end_date = args.seg_end,
                        .train_mode = topts["train_mode"].is_null()
                                          ? std::nullopt
                                          : std::optional<std::string>(to_text(topts["train_mode"], "train_mode"))});
  // The slab moves into the compressor: preparation works on it in place.
  std::visit([&](auto& a) { comp->volume = Volume(std::move(a)); }, chunk.values);
  comp->nodata_mask_vol = std::move(chunk.mask);
  comp->trans_matrix = args.transform_list;
  comp->meta_info = std::move(meta_info);
  // Its values were judged before any chunk trained, its far values left to
  // a valid range the user gave: they are not judged again on the slab,
  // whose float16 values may round what the pass saw.
  if (args.valid_range) comp->volume_valid_range = {(*args.valid_range)[0], (*args.valid_range)[1]};
  comp->volume_values_judged = true;

  // The call receives no data, so the volume, mask and valid range must already be set on the
  // compressor. Its block size is the same pair that build_options received, which keeps data and
  // network in agreement.
  comp->prepare_training_data_optimized(
      {.use_log = truthy(topts["use_log"]),
       .norm_mode = args.cords_norm_mode,
       .force_zero_training = truthy(topts["force_zero_training"]),
       .block_size = {static_cast<double>(args.block_size[0]), static_cast<double>(args.block_size[1])}});
  comp->build_vesk_model(model);

  const double lr = to_double(args.lr, "lr");
  std::optional<double> lr_hash = opt_double(topts["lr_hash"], "lr_hash");
  // With the native backend both rates must be one. The usual defaults, 0.005 for lr_hash against
  // 0.01 for lr, differ, so the message appears and 0.01 is used for both. A null lr_hash stays
  // unset and prints nothing.
  if (comp->train_backend == "native" && lr_hash && !(*lr_hash == lr)) {
    vesk::lib_print("Native mode: using one Adam learning rate (lr_hash ignored).\n");
    lr_hash = lr;
  }
  // All options are converted before fit is entered, so a value that cannot be converted, such as
  // a null batch_size, throws before the first epoch, though after the data was prepared.
  comp->fit({.epochs = static_cast<int>(to_int(args.epochs, "epochs")),
             .batch_size = to_int(topts["batch_size"], "batch_size"),
             .lr = lr,
             .lr_hash = lr_hash,
             .loss_type = to_text(topts["train_loss_type"], "train_loss_type"),
             .early_stop = truthy(topts["early_stop"]),
             .early_stop_patience = epoch_count(topts["early_stop_patience"], "early_stop_patience"),
             .early_stop_min_delta_rel = to_double(topts["early_stop_min_delta_rel"], "early_stop_min_delta_rel"),
             .early_stop_warmup_epochs = epoch_count(topts["early_stop_warmup_epochs"], "early_stop_warmup_epochs"),
             .early_stop_ema_alpha = to_double(topts["early_stop_ema_alpha"], "early_stop_ema_alpha"),
             .importance_sampling = truthy(topts["importance_sampling"]),
             .imp_warmup_frac = to_double(topts["imp_warmup_frac"], "imp_warmup_frac"),
             .imp_alpha = to_double(topts["imp_alpha"], "imp_alpha"),
             .imp_refresh_epochs = epoch_count(topts["imp_refresh_epochs"], "imp_refresh_epochs"),
             .force_zero_training = truthy(topts["force_zero_training"])});
  comp->save_chunk_blob(args.blob_path, {.quantization_bit = args.quantization_bit,
                                         .mask_mode = args.mask_mode,
                                         .save_residuals = args.save_residuals,
                                         .residual_threshold = args.residual_threshold,
                                         .residual_dtype = args.residual_dtype});
  // Measured once the save has returned; file_size throws if there is no file at that path.
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(args.blob_path));

  // The trainer first, then the large arrays, then the compressor; the heap
  // is trimmed so that the next chunk starts from this chunk's footprint gone.
  comp->model.reset();
  comp->volume.reset();
  comp->nodata_mask_vol.reset();
  comp->cpu_values.reset();
  comp->cpu_mask.reset();
  comp->xyz_cache.reset();
  comp->time_lut.reset();
  comp->streaming_source.reset();
  comp.reset();
  trim_heap();
  return size;
}

}  // namespace vesk::tiled
