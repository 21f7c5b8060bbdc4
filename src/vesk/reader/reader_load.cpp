// Loading a chunk into a reader: the container road (load), the chunk road
// (load_chunk_bytes), the legacy dataset metadata dictionary, weight decoding
// and the decoder set-up of both back ends.

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/format/manifest.hpp"
#include "vesk/format/meta.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/reader/container_check.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_args.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/utils/compression.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {

namespace {

using detail::text_of;

// The value this library's writer stores for every chunk it trains; older
// chunks without the key were written the same way.
constexpr int kWriterNormMode = 3;

// Weights payloads are trained floats and compress a few times at most; even
// a table of untouched, quantised-to-zero entries stays far below this ratio.
// A frame declaring more than this per compressed byte is refused before any
// allocation, whatever the model configuration claims.
constexpr std::size_t kMaxWeightsRatio = 4096;
constexpr std::size_t kMinWeightsCap = std::size_t{1} << 20;

const Json& require_key(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

const Json* find_key(const Json& d, const char* key) {
  if (!d.is_object()) return nullptr;
  auto it = d.find(key);
  return it == d.end() ? nullptr : &*it;
}

// Python-style slice bounds of [start, stop) over a list of `n` entries,
// clipped so that damaged bounds never index outside the list.
std::pair<std::int64_t, std::int64_t> clip_range(std::int64_t start, std::int64_t stop, std::int64_t n) {
  const std::int64_t a = std::clamp<std::int64_t>(start, 0, n);
  const std::int64_t b = std::clamp<std::int64_t>(stop, 0, n);
  return {a, std::max(a, b)};
}

// `fn()`, with a fault it finds in a chunk's bytes named by the chunk's
// member first, as the container check and the dataset name it. The kind of
// the error is kept for callers that tell them apart; the reader's own
// failures and those of the moment pass as they are.
template <typename Fn>
void naming_member(const std::string& member, Fn&& fn) {
  with_error_prefix_as<NativeCapabilityError, DecompressionError, ValueError, TypeError, KeyError, IndexError>(
      member + ": ", std::forward<Fn>(fn));
}

}  // namespace

// ---------------------------------------------------------------------------
// Legacy dataset metadata dictionary
// ---------------------------------------------------------------------------

// Texts with an offset are taken as their UTC clock time, so timestamps and
// range bounds written with and without "Z" still compare.
DateTime parse_stored_datetime(const Json& value) {
  if (value.is_string()) {
    try {
      return DateTime::strptime(value.get<std::string>(), "%Y-%m-%d %H:%M:%S");
    } catch (const ValueError&) {
      // not the plain form; try ISO below
    }
  }
  std::string text = text_of(value);
  for (std::size_t pos = text.find('Z'); pos != std::string::npos; pos = text.find('Z', pos + 6)) {
    text.replace(pos, 1, "+00:00");
  }
  return parse_iso_datetime(text).to_utc();
}

namespace {

// Records only the year-file loaders leave: one band ("kelvra") or two
// ("kelvra_lai_fpar") named by the writer's defaults and labelled by no
// input, frames that carry their time of day, and those frames on the
// year-file axis. A folder of dated files whose bands carry neither a name
// nor a label, named at midnight on that axis, records the same.
bool year_file_records(const Meta& meta, const std::vector<DateTime>& stamps) {
  if (meta.time->dates_only || meta.bands.empty() || meta.bands.size() > 2 || !is_year_file_time_axis(stamps)) {
    return false;
  }
  for (std::size_t i = 0; i < meta.bands.size(); ++i) {
    const BandInfo& b = meta.bands[i];
    if (b.name != "B" + std::to_string(i + 1) || b.description || b.unit || b.standard_name) return false;
  }
  return true;
}

// The CUDA back end's Zarr road: its chunks say the mode it alone trains
// with, and its band records carry the store's valid range.
bool cuda_zarr_records(const Meta& meta, const ChunkMeta* first_chunk) {
  if (first_chunk == nullptr || meta.time->dates_only || meta.bands.empty()) return false;
  const Json* mode = find_key(first_chunk->model_config, "train_mode");
  if (mode == nullptr || !mode->is_string() || mode->get<std::string>() != "tcnn_cuda") return false;
  return std::all_of(meta.bands.begin(), meta.bands.end(), [](const BandInfo& b) { return b.valid_range.has_value(); });
}

}  // namespace

std::optional<std::pair<DateTime, DateTime>> container_time_range(const Meta& meta, const ChunkMeta* first_chunk,
                                                                  std::string* basis) {
  if (!meta.time) return std::nullopt;
  const TimeInfo& ti = *meta.time;
  const auto given = [](const std::optional<std::string>& text) -> std::optional<DateTime> {
    if (!text || text->empty()) return std::nullopt;
    return parse_stored_datetime(Json(*text));
  };
  std::optional<DateTime> start = given(ti.global_start), end = given(ti.global_end);
  if (start && end) {
    if (basis) *basis = "the range it records";
    return std::make_pair(*start, *end);
  }

  std::vector<DateTime> stamps;
  if (ti.values) {
    stamps.reserve(ti.values->size());
    for (const std::string& v : *ti.values) {
      if (v.empty()) throw ValueError("timestamp " + std::to_string(stamps.size()) + " is empty");
      stamps.push_back(parse_stored_datetime(Json(v)));
    }
  }
  // The writers that recorded no range measured the year-file road's frames
  // and a Zarr store's frames on the CUDA back end between the first and the
  // last; every other road trained over the default range. The road is told
  // by what its writer alone records.
  const char* own = nullptr;
  if (!stamps.empty()) {
    if (year_file_records(meta, stamps)) {
      own = "its first and last frames, as the year-file loaders placed them (its frames lie on their axis of 73 "
            "five-day steps a year and its bands carry no name or label)";
    } else if (cuda_zarr_records(meta, first_chunk)) {
      own = "its first and last frames, as the CUDA back end placed a Zarr store's frames (its chunks were trained "
            "as \"tcnn_cuda\" and its bands carry the store's valid range)";
    }
  }
  if (basis) {
    *basis = own != nullptr ? own : "the default range the library road trains over when given no global dates";
  }
  if (!start) start = own != nullptr ? stamps.front() : default_start();
  if (!end) end = own != nullptr ? stamps.back() : default_end();
  return std::make_pair(*start, *end);
}

void note_time_placement(const Meta& meta, const std::pair<DateTime, DateTime>& range, const std::string& basis) {
  if (!meta.time) return;
  const auto recorded = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  const bool start = recorded(meta.time->global_start), end = recorded(meta.time->global_end);
  if (start && end) return;
  const char* missing = !start && !end ? "dates" : !start ? "start date" : "end date";
  vesk::lib_print("Note: the container stores no global {}; placing its frames between {} and {}: {}\n", missing,
                  range.first.str(), range.second.str(), basis);
}

ChunkExtent chunk_extent(const Meta& meta, const ChunkEntry& entry, std::int64_t overlap, std::int64_t t_overlap) {
  const std::pair<const char*, std::int64_t> axes[] = {
      {"time", meta.n_frames()}, {"y", meta.height()}, {"x", meta.width()}};
  const std::int64_t widen[] = {std::max<std::int64_t>(t_overlap, 0), std::max<std::int64_t>(overlap, 0)};
  ChunkExtent out;
  AxisBounds* ext[] = {&out.time, &out.y, &out.x};
  for (int a = 0; a < 3; ++a) {
    const auto [name, total] = axes[a];
    const AxisBounds b = entry.bound(name).value_or(AxisBounds{0, total});
    const std::int64_t by = widen[a == 0 ? 0 : 1];
    if (by == 0) {
      *ext[a] = b;
    } else {
      // Written so that no overlap or bound, however large, overflows.
      *ext[a] = {b[0] < by ? 0 : b[0] - by, b[1] > total - by ? total : b[1] + by};
    }
  }
  return out;
}

Json build_legacy_dataset_meta(const LegacyMetaInputs& in) {
  const Meta& outer = in.outer_meta;
  const ChunkMeta& cm = in.chunk_meta;
  const ChunkEntry& entry = in.chunk_entry;

  const ChunkExtent ext = chunk_extent(outer, entry, in.overlap, in.t_overlap);
  const std::int64_t t0 = ext.time[0], t1 = ext.time[1];
  const std::int64_t r0 = ext.y[0], r1 = ext.y[1], c0 = ext.x[0], c1 = ext.x[1];
  const std::int64_t T = t1 - t0;
  const std::int64_t H = r1 - r0;
  const std::int64_t W = c1 - c0;
  if (T < 0 || H < 0 || W < 0) {
    throw ValueError("chunk " + detail::quoted(entry.file) + ": bounds give a negative extent (" + std::to_string(T) +
                     " frames, " + std::to_string(H) + " rows, " + std::to_string(W) + " columns)");
  }

  Json timestamps = Json::array();
  if (outer.time && outer.time->values && !outer.time->values->empty()) {
    const auto& values = *outer.time->values;
    const auto [a, b] = clip_range(t0, t1, static_cast<std::int64_t>(values.size()));
    for (std::int64_t i = a; i < b; ++i) timestamps.push_back(values[static_cast<std::size_t>(i)]);
  }

  Json g_start = nullptr;
  Json g_end = nullptr;
  if (cm.train_time_range) {
    g_start = cm.train_time_range->start;
    g_end = cm.train_time_range->end;
    // The chunk's own record places its frames. A file whose time record
    // lacks a bound (one edited by hand) still says so and how its frames
    // are placed. Dates that do not parse are left to the time placement,
    // which reports them.
    if (in.note_unrecorded_range) {
      try {
        note_time_placement(outer, {parse_stored_datetime(g_start), parse_stored_datetime(g_end)},
                            "the training range its chunk " + entry.file + " records");
      } catch (const std::exception& e) {
        if (is_resource_failure(e)) throw;
      }
    }
  } else if (outer.time) {
    if (outer.time->global_start && !outer.time->global_start->empty()) g_start = *outer.time->global_start;
    if (outer.time->global_end && !outer.time->global_end->empty()) g_end = *outer.time->global_end;
    // A bound the file does not record is the one its writer trained with,
    // as the dataset takes it when it reads by time. Dates that do not parse
    // are left to the time placement, which reports them.
    if (g_start.is_null() || g_end.is_null()) {
      try {
        std::string basis;
        if (const auto range = container_time_range(outer, &cm, &basis)) {
          if (g_start.is_null()) g_start = range->first.isoformat();
          if (g_end.is_null()) g_end = range->second.isoformat();
          if (in.note_unrecorded_range) note_time_placement(outer, *range, basis);
        }
      } catch (const std::exception& e) {
        if (is_resource_failure(e)) throw;
      }
    }
  }

  Json transform = nullptr;
  if (outer.transform) {
    transform = Json::array();
    for (double v : outer.transform->translate_pixel(static_cast<double>(c0), static_cast<double>(r0)).to_list()) {
      transform.push_back(v);
    }
  }

  const double scale_factor = outer.bands.empty() ? 1.0 : outer.bands.front().scale_factor;

  Json data_range = Json::array({0.0, 1.0});
  if (!cm.train_data_range.empty()) {
    data_range = Json::array();
    for (const auto& pair : cm.train_data_range) data_range.push_back(Json(pair));
  }

  Json block_size = Json::array({1, 1});
  if (const Json* bs = find_key(cm.model_config, "block_size")) block_size = *bs;

  Json norm_mode = kWriterNormMode;
  const Json* stored_norm = find_key(cm.extras, "norm_mode");
  if (stored_norm && !stored_norm->is_null()) {
    norm_mode = *stored_norm;
  } else {
    vesk::lib_print("Note: chunk {} stores no norm_mode; reading it as {}, the value this library's writer stores\n",
                    entry.file, kWriterNormMode);
  }
  const Json* xyz = find_key(cm.extras, "local_xyz_params");
  const Json* planar = find_key(cm.extras, "local_planar_params");

  Json d = Json::object();
  d["shape"] = Json::array({T, H, W, outer.n_bands()});
  d["height"] = H;
  d["width"] = W;
  d["n_bands"] = outer.n_bands();
  d["timestamps"] = std::move(timestamps);
  d["global_start_date"] = std::move(g_start);
  d["global_end_date"] = std::move(g_end);
  d["crs"] = outer.crs ? Json(*outer.crs) : Json(nullptr);
  d["transform"] = transform;
  d["trans_matrix"] = transform;
  d["scale_factor"] = scale_factor;
  d["data_range"] = std::move(data_range);
  d["use_log"] = outer.use_log;
  d["block_size"] = std::move(block_size);
  d["norm_mode"] = std::move(norm_mode);
  d["local_xyz_params"] = xyz ? *xyz : Json(nullptr);
  d["local_planar_params"] = planar ? *planar : Json(nullptr);
  d["bounds"] = nullptr;
  return d;
}

// ---------------------------------------------------------------------------
// Container loading
// ---------------------------------------------------------------------------

void VESKReader::load(const std::filesystem::path& vsk_path) {
  std::error_code ec;
  if (!std::filesystem::exists(vsk_path, ec)) {
    throw FileNotFoundError("Model file not found: " + vsk_path.string());
  }
  std::vector<std::uint8_t> blob;
  ChunkSections sections;
  Json meta;
  std::string member;
  {
    // Open only while the first chunk is read: the costly decoding below runs
    // with the archive closed, and nothing of it outlives this scope.
    Container container(vsk_path);
    check_opening(container, vsk_path);
    if (container.manifest.chunks.empty()) throw ValueError(vsk_path.string() + ": container has no chunks");
    const ChunkEntry& entry = container.manifest.chunks.front();
    if (container.manifest.chunks.size() > 1) {
      // A reader holds one chunk: say which part of the cube it answers for,
      // rather than let a window of it pass for the whole container.
      // The window it answers is the one its model was trained over.
      const ChunkExtent window =
          chunk_extent(container.meta, entry, container.manifest.overlap, container.manifest.t_overlap);
      std::string extent;
      for (const auto& [axis, b] : {std::pair<const char*, AxisBounds>{"time", window.time},
                                    {"y", window.y},
                                    {"x", window.x}}) {
        extent += (extent.empty() ? "" : ", ") + std::string(axis) + " " + std::to_string(b[0]) + ".." +
                  std::to_string(b[1]);
      }
      if (container.manifest.overlap > 0 || container.manifest.t_overlap > 0) {
        extent += ": its bounds widened by \"overlap\" " + std::to_string(container.manifest.overlap) +
                  " and \"t_overlap\" " + std::to_string(container.manifest.t_overlap);
      }
      vesk::lib_print(
          "Note: {} holds {} chunks; VESKReader::load reads only the first, {} ({}); vesk::open reads the whole "
          "cube\n",
          vsk_path.string(), container.manifest.chunks.size(), entry.file, extent);
    }
    // The archive's own errors name the member already.
    blob = container.read_chunk(entry.file);
    member = entry.file;
    naming_member(member, [&] {
      sections = read_chunk_bytes(blob);
      // The chunk's model was trained over its bounds widened by the
      // overlaps: its mask and residuals cover that window, and so must the
      // answers.
      meta = build_legacy_dataset_meta({.outer_meta = container.meta,
                                        .chunk_meta = sections.chunk_meta,
                                        .chunk_entry = entry,
                                        .overlap = container.manifest.overlap,
                                        .t_overlap = container.manifest.t_overlap});
    });
  }
  naming_member(member, [&] { load_chunk_bytes(blob, std::move(meta), {.prefetched_sections = &sections}); });
}

// ---------------------------------------------------------------------------
// Chunk loading
// ---------------------------------------------------------------------------

void VESKReader::clear_decoded_state() {
  native_model_.reset();
  cuda_model_.reset();
  clear_mask_state();
  clear_residual_state();
  mask_is_static_ = true;
  dataset_meta_.reset();
  model_config_.reset();
  estimated_resident_bytes_ = 0;
  mask_version_ = "0.4";
  // Decoded weights that never reached a decoder (a load that failed late)
  // would otherwise stay resident after the reader claims to be empty.
  w_f32_.reset();
}

void VESKReader::clear_chunk_state() {
  clear_decoded_state();
  has_residuals_ = false;
  residual_info_.reset();
  quant_mode_.reset();
}

void VESKReader::ensure_norm_mode() {
  Json& dm = *dataset_meta_;
  auto it = dm.find("norm_mode");
  if (it != dm.end() && !it->is_null()) return;
  vesk::lib_print(
      "Note: dataset metadata has no norm_mode; reading the chunk with norm_mode {}, the value this library's "
      "writer stores\n",
      kWriterNormMode);
  dm["norm_mode"] = kWriterNormMode;
}

void VESKReader::rebuild_t_norms() {
  Json& dm = *dataset_meta_;
  if (const Json* tn = find_key(dm, "t_norms"); tn && !tn->is_null() && !(tn->is_array() && tn->empty())) return;
  try {
    // A compressor given no global dates normalised its frames against the
    // default bounds, and its container stores none: use the same bounds,
    // or the frames could not be placed at all.
    auto bound = [&](const char* key) -> std::optional<DateTime> {
      const Json* v = find_key(dm, key);
      if (v == nullptr || v->is_null()) return std::nullopt;
      return parse_stored_datetime(*v);
    };
    const std::optional<DateTime> g_start = bound("global_start_date");
    const std::optional<DateTime> g_end = bound("global_end_date");
    if (!g_start || !g_end) {
      vesk::lib_print(
          "Note: the container stores no global dates; placing its frames between the default bounds {} and {}\n",
          default_start().isoformat(), default_end().isoformat());
    }
    const Json& timestamps = require_key(dm, "timestamps");
    if (!timestamps.is_array()) throw TypeError("timestamps must be a list, got " + text_of(timestamps));
    Json t_norms = Json::array();
    for (const Json& ts : timestamps) t_norms.push_back(normalize_time(parse_stored_datetime(ts), g_start, g_end));
    dm["t_norms"] = std::move(t_norms);
  } catch (const std::exception& e) {
    if (is_resource_failure(e)) throw;  // frames placed nowhere would read wrong
    vesk::lib_warn("Warning: Failed to reconstruct t_norms dynamically: {}\n", e.what());
  }
}

Json VESKReader::network_kwargs() const {
  const Json& mc = *model_config_;
  auto take = [&](const char* key, Json fallback) -> Json {
    const Json* v = find_key(mc, key);
    return v ? *v : fallback;
  };
  Json k = Json::object();
  k["n_output_dims"] = take("n_bands", 1);
  k["xy_hash_size"] = take("xy_hash_size", 19);
  k["xy_base_resolution"] = take("xy_base_resolution", 512);
  k["xy_n_levels"] = take("xy_n_levels", 9);
  k["xy_per_level_scale"] = take("xy_per_level_scale", 1.43);
  k["xy_features_per_level"] = take("xy_features_per_level", 4);
  k["t_hash_size"] = take("t_hash_size", 21);
  k["t_base_resolution"] = take("t_base_resolution", 16);
  k["t_n_levels"] = take("t_n_levels", 9);
  k["t_per_level_scale"] = take("t_per_level_scale", 1.43);
  k["t_features_per_level"] = take("t_features_per_level", 4);
  k["spatial_scale"] = take("spatial_scale", 1.0);
  k["decoder_hidden"] = take("decoder_hidden", 128);
  k["n_hidden_layers"] = take("n_hidden_layers", 6);
  k["spatial_dims"] = take("spatial_dims", 3);
  k["disable_temporal"] = take("disable_temporal", false);
  Json block = Json::array();
  const Json bs = take("block_size", Json::array({1, 1}));
  if (!bs.is_array()) throw TypeError("block_size must be a list, got " + text_of(bs));
  for (const Json& v : bs) block.push_back(detail::to_int(v, "block_size entry"));
  k["block_size"] = std::move(block);
  k["temporal_mode"] = take("temporal_mode", "hash3d");
  for (const char* prefix : {"code_", "t1d_"}) {
    for (const char* name : {"hash_size", "base_resolution", "n_levels", "per_level_scale", "features_per_level"}) {
      const std::string key = std::string(prefix) + name;
      k[key] = take(key.c_str(), nullptr);
    }
  }
  return k;
}

std::int64_t VESKReader::expected_weight_count() const {
  if (backend_ == "tcnn") {
    if (!cuda_backend_ || !cuda_backend_->weight_count) return -1;
    return cuda_backend_->weight_count(network_kwargs());
  }
  // The configuration the native decoder will be built from, checked the way
  // the decoder checks it, so an unrunnable layout fails with the same error.
  Json cfg = *model_config_;
  const Json* norm = find_key(*dataset_meta_, "norm_mode");
  cfg["norm_mode"] = norm ? *norm : Json(2);
  validate_native_config(cfg);
  return native::NetworkLayout::from_json(json_dumps(cfg)).weight_count;
}

void VESKReader::load_weights_from_raw(const ByteBuffer& raw, const Json& q_info) {
  if (gpu_quantized_upload_) {
    try {
      w_f32_ = NativeWeights(std::make_shared<const PackedWeights>(packed_weights(raw, q_info)));
      return;
    } catch (const ValueError&) {
      // A layout the packed upload cannot describe: decode on the host instead.
    }
  }
  w_f32_ = NativeWeights(std::make_shared<const NDArray<float>>(decode_weights_from_raw(*raw, q_info)));
}

void VESKReader::init_model(const std::function<NativeWeights()>& reload_callback) {
  if (!w_f32_) throw RuntimeError("no decoded weights to load into a decoder");
  if (backend_ == "tcnn") {
    if (!cuda_backend_) throw RuntimeError("no CUDA network backend");
    std::unique_ptr<ReaderNetwork> net = cuda_backend_->make_network(network_kwargs(), device_);
    if (!net) throw RuntimeError("the CUDA network backend built no network");
    cuda_model_ = std::move(net);
    FlatWeights flat;
    if (const auto* f = std::get_if<FlatWeights>(&*w_f32_)) {
      flat = *f;
    } else {
      flat = std::make_shared<const NDArray<float>>(std::get<PackedWeightsPtr>(*w_f32_)->decode());
    }
    cuda_model_->load_weights_from_flat_buffer(std::span<const float>(flat->data(), flat->size()));
    w_f32_.reset();
    return;
  }
  Json cfg = *model_config_;
  const Json* norm = find_key(*dataset_meta_, "norm_mode");
  cfg["norm_mode"] = norm ? *norm : Json(2);
  native_model_ = std::make_unique<NativeDecoder>(cfg, device_, decoder_pool_);
  native_model_->load_weights(*w_f32_, {.copy_fallback = false, .reload_callback = reload_callback});
  device_ = native_model_->device();
  w_f32_.reset();
}

void VESKReader::load_chunk_bytes(std::span<const std::uint8_t> chunk_bytes, Json dataset_meta,
                                  const LoadChunkOptions& options) {
  // Nothing of an earlier chunk may apply to this one, whatever happens below.
  clear_chunk_state();
  try {
    // 1. Sections.
    ChunkSections parsed;
    const ChunkSections* sections = options.prefetched_sections;
    if (!sections) {
      parsed = read_chunk_bytes(chunk_bytes);
      sections = &parsed;
    }
    const ChunkMeta& cm = sections->chunk_meta;

    // 2. Model configuration.
    if (!cm.model_config.is_object()) throw TypeError("model_config must be a dictionary");
    Json cfg = cm.model_config;
    if (!cfg.contains("spatial_dims")) {
      const Json* dims = find_key(cm.extras, "spatial_dims");
      cfg["spatial_dims"] = dims ? *dims : Json(2);
    }
    model_config_ = std::move(cfg);

    // 3. Metadata, with the normalisation mode this chunk is read with.
    if (!dataset_meta.is_object()) throw TypeError("dataset_meta must be a dictionary, got " + text_of(dataset_meta));
    dataset_meta_ = std::move(dataset_meta);
    ensure_norm_mode();

    // 4. Normalised frame times.
    rebuild_t_norms();

    // 5. Residual flags; 6. layout version for the mask and residual decoders.
    has_residuals_ = cm.has_residuals;
    if (cm.residual_info) residual_info_ = cm.residual_info->to_dict();
    mask_version_ = "0.9";

    // 7. Quantisation.
    const Json q_info = cm.quantization_info.to_dict();
    const Json* mode = find_key(q_info, "mode");
    quant_mode_ = mode ? text_of(*mode) : std::string("float16");

    // 8. Weights. The payload can never need more than two bytes per weight of
    // the configured network, which bounds what a damaged or hostile frame
    // header can make us allocate.
    const std::int64_t expected = expected_weight_count();
    ByteBuffer raw;
    if (options.prepared_weights) {
      raw = options.prepared_weights->raw;
      if (!raw) throw ValueError("prepared weights carry no raw payload");
      w_f32_ = options.prepared_weights->weights;
    } else {
      // The configuration comes from the same file, so it bounds nothing on
      // its own: the payload may also not exceed what its compressed bytes
      // can honestly stand for (kMaxWeightsRatio times, at least 1 MiB).
      const std::size_t by_bytes =
          std::max<std::size_t>(kMinWeightsCap, sections->weights_bytes.size() * kMaxWeightsRatio);
      const std::size_t by_config =
          expected >= 0 ? static_cast<std::size_t>(expected) * 2 : FAST_DECOMPRESS_DEFAULT_LIMIT;
      const std::size_t cap = std::min(by_bytes, by_config);
      try {
        raw = std::make_shared<const std::vector<std::uint8_t>>(fast_decompress(sections->weights_bytes, cap));
      } catch (const DecompressionError& e) {
        std::string msg = std::string("weights section: ") + e.what();
        if (expected >= 0) msg += " (the model configuration has " + std::to_string(expected) + " weights)";
        throw DecompressionError(msg);
      }
      load_weights_from_raw(raw, q_info);
    }
    std::int64_t count = 0;
    if (const auto* f = std::get_if<FlatWeights>(&*w_f32_)) {
      if (!*f) throw ValueError("prepared weights hold no weight vector");
      count = static_cast<std::int64_t>((*f)->size());
    } else {
      const PackedWeightsPtr& p = std::get<PackedWeightsPtr>(*w_f32_);
      if (!p) throw ValueError("prepared weights hold no packed weights");
      count = p->count;
    }
    if (expected >= 0 && count != expected) {
      throw ValueError("weights payload holds " + std::to_string(count) + " weights, but the model configuration has " +
                       std::to_string(expected));
    }
    const std::int64_t weight_bytes = weights_nbytes(*w_f32_);

    // 9. Mask: a damaged section is reported and the chunk loads without it.
    if (!sections->mask_bytes.empty()) {
      try {
        decode_mask(sections->mask_bytes);
      } catch (const std::exception& e) {
        clear_mask_state();
        // A lack of memory says nothing of the section: reading on without
        // the mask would answer values where the chunk holds none.
        if (is_resource_failure(e)) throw;
        if (options.report_mask_error) {
          options.report_mask_error(e.what());
        } else {
          vesk::lib_warn("Mask Load Error: {}\n", e.what());
        }
      }
    }

    // 10. Residuals: the correction is what a rectified chunk's error bound
    // rests on, so a missing or damaged track fails the load (unlike a mask).
    if (has_residuals_) {
      try {
        if (sections->residual_bytes.empty()) throw ValueError("Residual payload is missing");
        decode_residuals(sections->residual_bytes);
      } catch (const std::exception& e) {
        clear_residual_state();
        has_residuals_ = false;
        if (is_resource_failure(e)) throw;  // not damage: the same load may succeed later
        throw DecompressionError(std::string("Failed to load residuals: ") + e.what());
      }
    }

    // 11. A pooled decoder re-uploads from the still-quantised payload instead
    // of keeping a float32 copy.
    std::function<NativeWeights()> reload_callback;
    PackedWeightsPtr packed;
    if (const auto* p = std::get_if<PackedWeightsPtr>(&*w_f32_)) packed = *p;
    if (decoder_pool_ && backend_ == "native") {
      reload_callback = [cold_weights = raw, cold_q_info = q_info, packed]() -> NativeWeights {
        if (packed) return packed;
        return std::make_shared<const NDArray<float>>(vesk::decode_weights_from_raw(*cold_weights, cold_q_info));
      };
    }
    // 12.
    const bool packed_input = packed != nullptr;

    // 13. Decoder.
    init_model(reload_callback);

    // 14. Resident estimate.
    const bool pooled_wgpu =
        backend_ == "native" && device_ == "wgpu" && native_model_ && native_model_->uses_shared_wgpu_pool();
    const auto raw_len = static_cast<std::int64_t>(raw->size());
    std::int64_t retained = 0;
    if (pooled_wgpu) {
      retained = raw_len;
    } else if (packed_input) {
      retained = raw_len + weight_bytes;
    } else {
      retained = (backend_ == "native" && device_ == "wgpu" ? 2 : 1) * weight_bytes;
    }
    estimated_resident_bytes_ = retained + static_cast<std::int64_t>(sections->mask_bytes.size()) +
                                static_cast<std::int64_t>(sections->residual_bytes.size());
  } catch (...) {
    // A reader whose load failed answers no query with a half-built decoder.
    native_model_.reset();
    cuda_model_.reset();
    throw;
  }
}

}  // namespace vesk
