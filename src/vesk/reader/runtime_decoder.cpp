/*
 * Checks a model configuration, picks a runtime decoder for it, and carries weights and queries to
 * that decoder. An adapter either owns its decoder or, for "wgpu" with a pool, borrows a slot that
 * the pool finds by owner, weight generation and configuration text. Weights are loaded first;
 * pooled queries then pass a provider along, so the pool can upload them again after an eviction.
 * When a WGPU step fails, `set_decoder` installs a CPU decoder and changes `device_`, and that one
 * field steers later calls away from the pool. The pool's slots and counters are guarded by its
 * mutex, which callers of `acquire_slot` must already hold.
 */
#include "vesk/reader/runtime_decoder.hpp"

#include <algorithm>
#include <utility>

#include "vesk/core/errors.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/reader/runtime_args.hpp"

namespace vesk {

using detail::Contiguous;
using detail::text_of;

// ---------------------------------------------------------------------------
// Configuration check and adapter listing
// ---------------------------------------------------------------------------

bool has_native() { return native::runtime_present(); }

// Collects unsupported settings so that one error can list them together, while a value that
// cannot be converted throws at once. For example, spatial_dims 3 with temporal_mode "x" gives
// "Native V1 cannot interpret spatial_dims=3, temporal_mode='x'; ...".
void validate_native_config(const Json& model_config) {
  if (!model_config.is_object()) throw TypeError("model_config must be a dictionary, got " + text_of(model_config));
  // Returns null for a missing key only; a stored JSON null still gives a pointer. A null "type"
  // therefore reads as the text "None" and is reported, whereas a missing one takes the default.
  auto get = [&](const char* key) -> const Json* {
    auto it = model_config.find(key);
    return it == model_config.end() ? nullptr : &*it;
  };
  std::vector<std::string> issues;
  const Json* type = get("type");
  const std::string type_text = type ? text_of(*type) : "VESKNetwork";
  if (type_text != "VESKNetwork") issues.push_back("model type " + detail::quoted(type_text));
  const Json* dims = get("spatial_dims");
  // The conversion also accepts 2.0 or the text "2" as 2; a JSON null is a TypeError here, unlike
  // for norm_mode below.
  const std::int64_t spatial_dims = dims ? detail::to_int(*dims, "spatial_dims") : 2;
  if (spatial_dims != 2) issues.push_back("spatial_dims=" + std::to_string(spatial_dims));
  // Null counts as unset for this key, so it is tested before `to_int`, which would throw on it.
  if (const Json* norm = get("norm_mode"); norm && !norm->is_null()) {
    if (detail::to_int(*norm, "norm_mode") != 3) issues.push_back("norm_mode=" + text_of(*norm));
  }
  if (const Json* deform = get("enable_deformation"); deform && detail::truthy(*deform)) {
    issues.push_back("deformation network");
  }
  const Json* temporal = get("temporal_mode");
  const std::string temporal_text = temporal ? text_of(*temporal) : "hash3d";
  if (temporal_text != "hash3d") issues.push_back("temporal_mode=" + detail::quoted(temporal_text));
  if (issues.empty()) return;
  std::string msg = "Native V1 cannot interpret ";
  for (std::size_t i = 0; i < issues.size(); ++i) msg += (i ? ", " : "") + issues[i];
  msg += "; this native-only build supports norm_mode=3 hash3d models only.";
  throw NativeCapabilityError(msg);
}

// Both early returns give an empty JSON array, so callers can iterate the result without telling
// the cases apart. The listing is itself a callable and must be tested before it is called.
Json list_wgpu_adapters() {
  if (!has_native()) return Json::array();
  native::AdapterListing listing = native::find_wgpu_adapters_json();
  if (!listing) return Json::array();
  return json_loads(listing());
}

// ---------------------------------------------------------------------------
// Weight upload
// ---------------------------------------------------------------------------

UploadResult upload_native_weights(native::RuntimeDecoder& decoder, ArrayView<const float> values) {
  // Named so that a private copy, if the view has gaps, lives until `load_weights` returns. The
  // byte count comes from the element count: 1000 weights report 4000 bytes.
  Contiguous<float> c(values);
  const std::int64_t loaded = decoder.load_weights(c.view());
  return {loaded, false, static_cast<std::int64_t>(c.view().size() * sizeof(float))};
}

// Tries the packed form first and falls through to float32 when the runtime declines. The `packed`
// flag of the result tells the pool which way was taken.
UploadResult upload_native_weights(native::RuntimeDecoder& decoder, const NativeWeights& values) {
  if (const auto* packed = std::get_if<PackedWeightsPtr>(&values)) {
    // Checks the shared pointer before the payload it leads to, since both are dereferenced below.
    if (!*packed || !(*packed)->raw) throw ValueError("packed weights hold no payload");
    const PackedWeights& p = **packed;
    if (decoder.has_load_weight_unpack()) {
      // These two kinds are how a runtime declines the packed form; the
      // weights then go up as float32 below. Anything else is a real failure.
      try {
        const std::int64_t loaded = decoder.load_weight_unpack(*p.raw, p.recipe);
        return {loaded, true, static_cast<std::int64_t>(p.raw->size())};
      } catch (const RuntimeError&) {
      } catch (const ValueError&) {
      }
    }
    // Reached when the decoder has no packed entry point or declined the data. The decoded array
    // is a local that must outlive the nested upload, whose result carries `packed` false.
    const NDArray<float> flat = p.decode();
    return upload_native_weights(decoder, flat.view());
  }
  const FlatWeights& flat = std::get<FlatWeights>(values);
  if (!flat) throw ValueError("no weights to upload");
  return upload_native_weights(decoder, flat->view());
}

// ---------------------------------------------------------------------------
// Shared WGPU decoder pool
// ---------------------------------------------------------------------------

WgpuDecoderSlot::WgpuDecoderSlot(std::string config_json_, std::unique_ptr<native::RuntimeDecoder> decoder_)
    : config_json(std::move(config_json_)), decoder(std::move(decoder_)) {}

// Builds no decoder yet; slots are filled by `acquire_slot` on demand. The limit must be at least
// 1, because a full pool picks a victim among existing slots.
NativeWgpuDecoderPool::NativeWgpuDecoderPool(std::int64_t max_slots) : max_slots_(max_slots) {
  if (max_slots <= 0) throw ValueError("max_slots must be positive");
  if (!has_native()) {
    throw RuntimeError("a shared decoder pool for device='wgpu' requires a vesklib build with a GPU runtime");
  }
}

NativeWgpuDecoderPool::~NativeWgpuDecoderPool() = default;

// Incrementing first makes 1 the first identifier and leaves 0 for adapters without an owner.
// `clear` does not reset the counter, so keys from before a clear stay distinct.
std::int64_t NativeWgpuDecoderPool::new_owner() {
  std::lock_guard lock(mutex_);
  return ++next_owner_;
}

// A counter instead of wall time gives successive touches strictly increasing stamps, so two
// touched slots cannot tie. A stamp of 0 marks a slot whose first upload has not succeeded.
void NativeWgpuDecoderPool::touch(WgpuDecoderSlot& slot) { slot.last_used = ++clock_; }

// Finds or prepares the slot holding exactly these weights: a hit returns at once, otherwise a
// slot is added or the least recently used one is taken over, and the weights are uploaded. It
// takes no lock itself. The returned reference is valid until the slots are cleared, and its
// contents may change hands once the mutex is released.
WgpuDecoderSlot& NativeWgpuDecoderPool::acquire_slot(const PoolOwnerKey& owner_key, const std::string& config_json,
                                                     const WeightLoader& weights) {
  for (auto& s : slots_) {
    // A slot with an unset key matches no owner, so one left behind by a failed upload is not
    // mistaken for a hit.
    if (s->owner_key == owner_key && s->config_json == config_json) {
      ++hits_;
      touch(*s);
      return *s;
    }
  }
  WgpuDecoderSlot* slot = nullptr;
  if (static_cast<std::int64_t>(slots_.size()) < max_slots_) {
    // Built before the slot is added, so a failing build leaves the pool unchanged. If the later
    // upload fails, the slot stays, unowned and with stamp 0, and is among the first to be reused
    // once the pool is full.
    auto decoder = native::make_runtime_decoder("wgpu", config_json);
    slots_.push_back(std::make_unique<WgpuDecoderSlot>(config_json, std::move(decoder)));
    ++decoder_rebuilds_;
    slot = slots_.back().get();
  } else {
    // Least recently used; among equals (never touched) the oldest.
    auto victim = std::min_element(slots_.begin(), slots_.end(),
                                   [](const auto& a, const auto& b) { return a->last_used < b->last_used; });
    slot = victim->get();
    // Counts only slots that held an owner's weights. An older generation of the same owner counts
    // too, since its key differs from the new one.
    if (slot->owner_key) ++evictions_;
    // With an equal configuration text the existing decoder is kept and just receives new weights,
    // which saves a rebuild.
    if (slot->config_json != config_json) {
      // Built before anything changes: a failure leaves the victim resident.
      auto decoder = native::make_runtime_decoder("wgpu", config_json);
      slot->decoder = std::move(decoder);
      slot->config_json = config_json;
      ++decoder_rebuilds_;
    }
  }
  // Cleared before the loader and the upload run, as either may throw after the old weights are
  // partly replaced. The key is set again only after success, so a half-loaded slot cannot match a
  // later query.
  slot->owner_key.reset();
  if (!weights) throw RuntimeError("shared WGPU decoder weights are unavailable");
  // Holds the weights for the whole upload and for the size taken afterwards. The loader runs
  // under the pool's mutex, so it must not wait for another thread that needs the pool.
  const NativeWeights w = weights();
  const UploadResult r = upload_native_weights(*slot->decoder, w);
  if (r.packed) {
    ++quantized_uploads_;
  } else if (std::holds_alternative<PackedWeightsPtr>(w)) {
    // Counts packed weights that went up as float32, which separates a declined packed upload from
    // weights that were float32 to begin with.
    ++quantized_fallbacks_;
  }
  // Adds what was actually sent, packed or not, and keeps growing, whereas the slot's
  // `weight_bytes` is overwritten with the size of its current weights.
  uploaded_bytes_ += r.bytes;
  slot->owner_key = owner_key;
  slot->weight_count = r.loaded;
  slot->weight_bytes = weights_nbytes(w);
  ++uploads_;
  touch(*slot);
  return *slot;
}

// Makes the weights resident at load time, so an upload error surfaces here and not at the first
// query.
PoolPrepareResult NativeWgpuDecoderPool::prepare(const PoolOwnerKey& owner_key, const std::string& config_json,
                                                 const WeightLoader& weights) {
  std::lock_guard lock(mutex_);
  WgpuDecoderSlot& slot = acquire_slot(owner_key, config_json, weights);
  return {slot.weight_count, slot.decoder->adapter_name().value_or("WGPU"),
          slot.decoder->weight_buffer_count().value_or(0)};
}

NDArray<float> NativeWgpuDecoderPool::forward(const PoolOwnerKey& owner_key, const std::string& config_json,
                                              const WeightLoader& weights, ArrayView<const float> coords) {
  // Held until the result has been produced; otherwise another thread could re-target the slot
  // between the upload and the dispatch.
  std::lock_guard lock(mutex_);
  WgpuDecoderSlot& slot = acquire_slot(owner_key, config_json, weights);
  return slot.decoder->forward(coords);
}

NDArray<float> NativeWgpuDecoderPool::forward_window(const PoolOwnerKey& owner_key, const std::string& config_json,
                                                     const WeightLoader& weights, std::int64_t off_c,
                                                     std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                                                     std::int64_t n, double t_val) {
  // The same rule as in `forward`: acquiring the slot and dispatching on it form one locked step.
  std::lock_guard lock(mutex_);
  WgpuDecoderSlot& slot = acquire_slot(owner_key, config_json, weights);
  return slot.decoder->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
}

// A pure lookup: it neither uploads nor touches the slot, so asking for information does not
// change which slot is evicted next.
PoolOwnerInfo NativeWgpuDecoderPool::owner_info(const PoolOwnerKey& owner_key) {
  std::lock_guard lock(mutex_);
  for (const auto& s : slots_) {
    if (s->owner_key != owner_key) continue;
    const native::RuntimeDecoder& d = *s->decoder;
    PoolOwnerInfo info;
    info.resident = true;
    info.adapter_name = d.adapter_name().value_or("WGPU");
    info.weight_buffer_count = d.weight_buffer_count().value_or(0);
    info.cache_allocation_count = d.cache_allocation_count().value_or(0);
    info.fused_decode_min_batch = d.fused_decode_min_batch().value_or(0);
    info.cooperative_decode_enabled = d.cooperative_decode_enabled().value_or(false);
    info.fused_decode_enabled = d.fused_decode_enabled().value_or(false);
    return info;
  }
  return {};
}

PoolCacheInfo NativeWgpuDecoderPool::cache_info() {
  // One lock over all reads gives a consistent snapshot, with no upload half counted.
  std::lock_guard lock(mutex_);
  PoolCacheInfo info;
  info.slots = static_cast<std::int64_t>(slots_.size());
  info.max_slots = max_slots_;
  info.hits = hits_;
  info.uploads = uploads_;
  info.quantized_uploads = quantized_uploads_;
  info.quantized_fallbacks = quantized_fallbacks_;
  info.uploaded_bytes = uploaded_bytes_;
  info.evictions = evictions_;
  info.decoder_rebuilds = decoder_rebuilds_;
  for (const auto& s : slots_) info.resident_weight_bytes += s->weight_bytes;
  return info;
}

// Destroys the decoders, so references from `acquire_slot` become invalid. Owners need no notice:
// their next query finds no slot and uploads again through its provider.
std::int64_t NativeWgpuDecoderPool::clear() {
  std::lock_guard lock(mutex_);
  const auto n = static_cast<std::int64_t>(slots_.size());
  slots_.clear();
  return n;
}

// ---------------------------------------------------------------------------
// Decoder adapter
// ---------------------------------------------------------------------------

NativeDecoder::NativeDecoder(const Json& model_config, std::string_view device,
                             std::shared_ptr<NativeWgpuDecoderPool> decoder_pool) {
  if (!model_config.is_object()) throw TypeError("model_config must be a dictionary, got " + text_of(model_config));
  validate_native_config(model_config);
  if (device != "cpu" && device != "wgpu" && device != "cuda") {
    throw ValueError("native device must be 'cpu', 'wgpu', or 'cuda'");
  }
  if (!has_native()) {
    const std::string runtime = device == "cpu" ? "the CPU runtime" : "a GPU runtime";
    throw RuntimeError("NativeDecoder device='" + std::string(device) + "' requires a vesklib build with " + runtime);
  }
  // Serialised once, because the pool compares this text to decide whether a decoder can be
  // reused. It must be set before `make_cpu_decoder`, which reads it.
  config_json_ = json_dumps(model_config);
  requested_device_ = std::string(device);
  decoder_pool_ = std::move(decoder_pool);
  if (decoder_pool_ && device != "wgpu") throw ValueError("decoder_pool is only valid for device='wgpu'");

  if (device == "cpu" || device == "cuda") {
    // No catch here: a failure to build a CPU or CUDA decoder leaves the constructor as an
    // exception.
    set_decoder(native::make_runtime_decoder(device, config_json_), requested_device_);
  } else if (decoder_pool_) {
    // Only the sizes are needed here; the pool builds the WGPU decoder when
    // weights arrive.
    auto meta = make_cpu_decoder();
    // The temporary CPU decoder is dropped after its sizes are read. `decoder_` stays null for a
    // pooled adapter until it moves to the CPU.
    out_dim_ = meta->output_dim();
    decoder_in_dim_ = meta->decoder_in_dim();
    device_ = "wgpu";
    last_device_ = "wgpu";
    adapter_name_ = "Shared WGPU decoder pool";
    pool_owner_ = decoder_pool_->new_owner();
  } else {
    try {
      set_decoder(native::make_runtime_decoder("wgpu", config_json_), "wgpu");
    } catch (const std::exception& e) {
      // Keeps the message before trying the CPU; if that build fails as well, its error leaves the
      // constructor.
      fallback_reason_ = e.what();
      set_decoder(make_cpu_decoder(), "cpu");
    }
  }
}

NativeDecoder::~NativeDecoder() = default;

// Gives a new decoder without the adapter's weights, so a caller replacing a loaded decoder must
// upload them again.
std::unique_ptr<native::RuntimeDecoder> NativeDecoder::make_cpu_decoder() const {
  return native::make_runtime_decoder("cpu", config_json_);
}

// Replaces the decoder and the fields describing it together. Setting `device_` to "cpu" also ends
// pool use, because `uses_shared_wgpu_pool` tests it. References to the previous decoder are
// invalid afterwards.
void NativeDecoder::set_decoder(std::unique_ptr<native::RuntimeDecoder> decoder, const std::string& device) {
  // Everything is read before anything is assigned, so a decoder that cannot
  // tell its sizes leaves the adapter as it was.
  const std::int64_t out_dim = decoder->output_dim();
  const std::int64_t in_dim = decoder->decoder_in_dim();
  std::string name = decoder->adapter_name().value_or("CPU");
  decoder_ = std::move(decoder);
  device_ = device;
  last_device_ = device;
  out_dim_ = out_dim;
  decoder_in_dim_ = in_dim;
  adapter_name_ = std::move(name);
}

// `decoder_pool_` stays set after a move to the CPU, so the device must be tested as well.
bool NativeDecoder::uses_shared_wgpu_pool() const { return decoder_pool_ != nullptr && device_ == "wgpu"; }

bool NativeDecoder::concurrent_queries() const {
  // The cast names the runtime's class in `native`, not this adapter of the same name. A null
  // decoder gives false.
  return device_ == "cpu" && !uses_shared_wgpu_pool() &&
         dynamic_cast<const native::NativeDecoder*>(decoder_.get()) != nullptr;
}

// Kept weights win over the loader, so a loader left from an earlier load cannot replace newer
// weights.
NativeWeights NativeDecoder::pool_weights() const {
  if (weights_) return *weights_;
  if (weight_loader_) return weight_loader_();
  throw RuntimeError("shared WGPU decoder weights are unavailable");
}

WeightLoader NativeDecoder::pool_provider() const {
  // Captures this adapter by pointer, which is sound because the pool calls the provider during
  // the query and does not store it.
  return [this] { return pool_weights(); };
}

PoolOwnerInfo NativeDecoder::pool_info() const {
  if (!uses_shared_wgpu_pool()) return {};
  return decoder_pool_->owner_info(pool_owner_key());
}

std::int64_t NativeDecoder::load_weights(ArrayView<const float> flat, const LoadWeightsOptions& options) {
  // Tests the requested device, so the copy is also made after a move to the CPU. The copy is
  // already private, hence `copy_fallback` is switched off to avoid a second one.
  if (requested_device_ == "wgpu") {
    // A "wgpu" adapter keeps what it loads; a view may not outlive this call.
    auto copy = std::make_shared<const NDArray<float>>(NDArray<float>::from_view(flat));
    LoadWeightsOptions o = options;
    o.copy_fallback = false;
    return load_weights(NativeWeights(std::move(copy)), o);
  }
  return upload_native_weights(*decoder_, flat).loaded;
}

std::int64_t NativeDecoder::load_weights(NativeWeights weights, const LoadWeightsOptions& options) {
  const auto* flat = std::get_if<FlatWeights>(&weights);
  // Rejects a null pointer in either alternative of the variant before it is dereferenced below.
  if (flat ? !*flat : !std::get<PackedWeightsPtr>(weights)) throw ValueError("load_weights needs weights, got none");
  // A lambda, so the copy is made only on the paths that keep weights; "cpu" and "cuda" adapters
  // skip it.
  auto kept = [&]() -> NativeWeights {
    if (flat && options.copy_fallback) return std::make_shared<const NDArray<float>>(**flat);
    return weights;
  };
  if (uses_shared_wgpu_pool()) return load_pooled(kept(), options);

  std::int64_t loaded = 0;
  try {
    loaded = upload_native_weights(*decoder_, weights).loaded;
  } catch (const std::exception& e) {
    // Only an adapter still on WGPU may switch; a failure on an explicit CPU or CUDA device, or
    // after an earlier switch, goes to the caller.
    if (requested_device_ != "wgpu" || device_ != "wgpu") throw;
    fallback_reason_ = e.what();
    set_decoder(make_cpu_decoder(), "cpu");
    loaded = upload_native_weights(*decoder_, weights).loaded;
  }
  // Stored after a successful upload, so that `retry_on_cpu` has something to load if a later
  // decode fails.
  if (requested_device_ == "wgpu") weights_ = kept();
  return loaded;
}

std::int64_t NativeDecoder::load_pooled(NativeWeights kept, const LoadWeightsOptions& options) {
  // Stored before the pool is asked, since the catch block below uploads from here.
  weights_ = std::move(kept);
  // Makes slots with the previous weights unmatchable: owner 3 going from generation 1 to 2 no
  // longer matches a slot keyed {3, 1}.
  ++pool_generation_;
  const PoolOwnerKey key = pool_owner_key();
  try {
    const NativeWeights w = *weights_;
    const PoolPrepareResult r = decoder_pool_->prepare(key, config_json_, [w] { return w; });
    adapter_name_ = r.adapter_name;
    // Weights are exchanged for the callback only after the pool has accepted them; until then the
    // CPU path still needs them.
    if (options.reload_callback) {
      weight_loader_ = options.reload_callback;
      weights_.reset();
    }
    return r.loaded;
  } catch (const std::exception& e) {
    fallback_reason_ = e.what();
    set_decoder(make_cpu_decoder(), "cpu");
    const UploadResult r = upload_native_weights(*decoder_, *weights_);
    // The CPU decoder has loaded the weights by now and pool uploads have ended, so the host
    // reference can go.
    weights_.reset();
    return r.loaded;
  }
}

// ---- queries -------------------------------------------------------------------

native::RuntimeDecoder& NativeDecoder::decoder_for_query(std::int64_t /*query_count*/) {
  // Compared first: CPU queries of one decoder can run side by side, and
  // then nothing here changes.
  if (last_device_ != device_) last_device_ = device_;
  // Guards the reference: a pooled adapter has no decoder of its own until it moves to the CPU.
  if (!decoder_) throw RuntimeError("native decoder has no runtime decoder");
  return *decoder_;
}

// Called from catch blocks, which rethrow the original error on false. On success `device_` is
// "cpu", so a second failure is not eligible again. An adapter with neither weights nor loader is
// refused because there would be nothing to decode with.
bool NativeDecoder::retry_on_cpu(const std::exception& error) {
  if (requested_device_ != "wgpu" || device_ != "wgpu" || (!weights_ && !weight_loader_)) return false;
  fallback_reason_ = error.what();
  set_decoder(make_cpu_decoder(), "cpu");
  // Must come before the two resets, as it reads the kept weights or calls the loader. An error
  // raised here replaces the original one.
  upload_native_weights(*decoder_, pool_weights());
  weights_.reset();
  weight_loader_ = nullptr;
  return true;
}

NDArray<float> NativeDecoder::forward(ArrayView<const float> coords) {
  // Made once outside the try blocks, so the CPU retry reads the same buffer.
  Contiguous<float> c(coords);
  if (uses_shared_wgpu_pool()) {
    try {
      last_device_ = "wgpu";
      return decoder_pool_->forward(pool_owner_key(), config_json_, pool_provider(), c.view());
    } catch (const std::exception& e) {
      if (!retry_on_cpu(e)) throw;
    }
    // Reached only after a successful move to the CPU, when `decoder_` is set and loaded.
    return decoder_->forward(c.view());
  }
  const auto rows = c.view().ndim() > 0 ? static_cast<std::int64_t>(c.view().dim(0)) : 0;
  native::RuntimeDecoder& d = decoder_for_query(rows);
  try {
    return d.forward(c.view());
  } catch (const std::exception& e) {
    if (!retry_on_cpu(e)) throw;
  }
  // Goes through `decoder_` because `d` refers to the WGPU decoder that the move destroyed.
  return decoder_->forward(c.view());
}

// Follows the same paths as `forward`: the pool or the own decoder first, then one repeat on the
// CPU with unchanged arguments.
NDArray<float> NativeDecoder::forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                             std::int64_t width, std::int64_t n, double t_val) {
  if (uses_shared_wgpu_pool()) {
    try {
      last_device_ = "wgpu";
      return decoder_pool_->forward_window(pool_owner_key(), config_json_, pool_provider(), off_c, off_r, div_w, div_h,
                                           width, n, t_val);
    } catch (const std::exception& e) {
      if (!retry_on_cpu(e)) throw;
    }
    return decoder_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
  }
  native::RuntimeDecoder& d = decoder_for_query(n);
  try {
    return d.forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
  } catch (const std::exception& e) {
    if (!retry_on_cpu(e)) throw;
  }
  return decoder_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
}

// Unlike the other queries this has no CPU retry, so errors reach the caller and the adapter keeps
// its device.
NDArray<float> NativeDecoder::forward_area(ArrayView<const float> coords, ArrayView<const std::uint32_t> layout,
                                           ArrayView<const float> areas, ArrayView<const float> corrections) {
  Contiguous<float> c(coords);
  Contiguous<std::uint32_t> l(layout);
  Contiguous<float> a(areas);
  Contiguous<float> k(corrections);
  if (uses_shared_wgpu_pool()) {
    // Taken before `acquire_slot`, which does not lock, and held until the decoder returns. The
    // corrections go in as one axis, so a (4, 2) array arrives as 8 elements.
    std::lock_guard lock(decoder_pool_->mutex());
    WgpuDecoderSlot& slot = decoder_pool_->acquire_slot(pool_owner_key(), config_json_, pool_provider());
    return slot.decoder->forward_area(c.view(), l.view(), a.view(), k.flat());
  }
  if (device_ != "wgpu") throw NativeCapabilityError("GPU area reduction is unavailable");
  return decoder_->forward_area(c.view(), l.view(), a.view(), k.flat());
}

std::int64_t NativeDecoder::area_query_limit() {
  if (uses_shared_wgpu_pool()) {
    // The limit is read from a resident decoder, so this may upload weights, evict another owner,
    // or throw when no weights are available.
    std::lock_guard lock(decoder_pool_->mutex());
    WgpuDecoderSlot& slot = decoder_pool_->acquire_slot(pool_owner_key(), config_json_, pool_provider());
    return slot.decoder->area_query_limit().value_or(0);
  }
  if (device_ != "wgpu" || !decoder_) return 0;
  return decoder_->area_query_limit().value_or(0);
}

// ---- capabilities -----------------------------------------------------------------

std::int64_t NativeDecoder::cache_allocation_count() const {
  // The pool is only looked up, not asked to load, so an evicted model reports 0 here until its
  // next query.
  if (uses_shared_wgpu_pool()) return pool_info().cache_allocation_count;
  return decoder_ ? decoder_->cache_allocation_count().value_or(0) : 0;
}

std::int64_t NativeDecoder::weight_buffer_count() const {
  if (uses_shared_wgpu_pool()) return pool_info().weight_buffer_count;
  return decoder_ ? decoder_->weight_buffer_count().value_or(0) : 0;
}

bool NativeDecoder::cooperative_decode_enabled() const {
  // False can also mean that the weights are not resident, not just that the decoder lacks the
  // feature.
  if (uses_shared_wgpu_pool()) return pool_info().cooperative_decode_enabled;
  return decoder_ ? decoder_->cooperative_decode_enabled().value_or(false) : false;
}

bool NativeDecoder::fused_decode_enabled() const {
  if (uses_shared_wgpu_pool()) return pool_info().fused_decode_enabled;
  return decoder_ ? decoder_->fused_decode_enabled().value_or(false) : false;
}

std::int64_t NativeDecoder::fused_decode_min_batch() const {
  // As with the other capabilities, a pooled adapter that has moved to the CPU skips this branch
  // and asks its own decoder.
  if (uses_shared_wgpu_pool()) return pool_info().fused_decode_min_batch;
  return decoder_ ? decoder_->fused_decode_min_batch().value_or(0) : 0;
}

}  // namespace vesk
