#pragma once

// The decoder adapters over the native runtime: one interface for the CPU,
// WGPU and CUDA runtime decoders, with the move of a failing WGPU decoder to
// the CPU, a bounded pool of WGPU decoders shared by many readers, the check
// of which model layouts the runtime can run, and the upload of float32 or
// packed weights.
//
// A "wgpu" NativeDecoder never fails because of the GPU: when the WGPU decoder
// cannot be built, cannot take the weights, or fails a decode while the
// adapter still holds its weights, the adapter records the error text in
// fallback_reason() and continues for good on a CPU runtime decoder (silently;
// device() and last_device() show it). "cpu" and "cuda" adapters pass every
// runtime error on.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/native/runtime.hpp"
#include "vesk/reader/weight_unpack.hpp"

namespace vesk {

// ---------------------------------------------------------------------------
// Configuration check and adapter listing
// ---------------------------------------------------------------------------

// Whether a native runtime is available at all (any runtime class registered).
bool has_native();

// Rejects layouts the native runtime cannot interpret without changing their
// meaning: a "type" other than "VESKNetwork", "spatial_dims" other than 2, a
// non-null "norm_mode" other than 3, a true "enable_deformation", a
// "temporal_mode" other than "hash3d" (missing keys take those values). All
// issues go into one NativeCapabilityError ("Native V1 cannot interpret ...").
// A "spatial_dims" or "norm_mode" that is no integer is a ValueError or
// TypeError; a `model_config` that is not an object is a TypeError.
void validate_native_config(const Json& model_config);

// The WGPU adapters the runtime can use, as the runtime lists them (objects
// with "index", "name", "backend", "device_type", "preferred",
// "max_storage_buffers_per_shader_stage"); an empty list without a runtime or
// without a listing.
Json list_wgpu_adapters();

// ---------------------------------------------------------------------------
// Weight upload
// ---------------------------------------------------------------------------

struct UploadResult {
  std::int64_t loaded = 0;  // weights loaded, as the runtime reports
  bool packed = false;      // went up in packed form
  std::int64_t bytes = 0;   // bytes sent: the packed payload, or four per float32 weight
};

// Packed weights go up packed when the decoder offers load_weight_unpack and
// takes them (a RuntimeError or ValueError from it means it declines: the
// weights are then decoded on the host); everything else goes up as float32.
UploadResult upload_native_weights(native::RuntimeDecoder& decoder, const NativeWeights& values);
UploadResult upload_native_weights(native::RuntimeDecoder& decoder, ArrayView<const float> values);

// Produces the weights again on demand (a reader's reload from its container).
using WeightLoader = std::function<NativeWeights()>;

// ---------------------------------------------------------------------------
// Shared WGPU decoder pool
// ---------------------------------------------------------------------------

// An owner of a pool and the generation of its weights: every weight load of
// a pooled adapter starts a new generation, so older copies never match.
struct PoolOwnerKey {
  std::int64_t owner = 0;
  std::int64_t generation = 0;
  bool operator==(const PoolOwnerKey&) const = default;
};

// One reusable device-resident decoder owned by a shared pool.
struct WgpuDecoderSlot {
  WgpuDecoderSlot(std::string config_json, std::unique_ptr<native::RuntimeDecoder> decoder);

  std::string config_json;                          // the configuration its decoder was built from
  std::unique_ptr<native::RuntimeDecoder> decoder;  // a WGPU runtime decoder
  std::optional<PoolOwnerKey> owner_key;            // unset while new, re-targeted or after a failed upload
  std::int64_t last_used = 0;                       // pool clock at the last touch
  std::int64_t weight_count = 0;                    // as the runtime reported for the resident weights
  std::int64_t weight_bytes = 0;                    // four bytes per resident weight
};

struct PoolPrepareResult {
  std::int64_t loaded = 0;
  std::string adapter_name;  // "WGPU" when the decoder does not tell
  std::int64_t weight_buffer_count = 0;
};

// What the pool knows of one owner; everything but `resident` keeps its
// default while the owner's weights are not resident.
struct PoolOwnerInfo {
  bool resident = false;
  std::string adapter_name;
  std::int64_t weight_buffer_count = 0;
  std::int64_t cache_allocation_count = 0;
  std::int64_t fused_decode_min_batch = 0;
  bool cooperative_decode_enabled = false;
  bool fused_decode_enabled = false;
};

// Counters only grow; clear() resets none of them.
struct PoolCacheInfo {
  std::int64_t slots = 0;
  std::int64_t max_slots = 0;
  std::int64_t hits = 0;
  std::int64_t uploads = 0;
  std::int64_t quantized_uploads = 0;
  std::int64_t quantized_fallbacks = 0;
  std::int64_t uploaded_bytes = 0;
  std::int64_t evictions = 0;
  std::int64_t decoder_rebuilds = 0;
  std::int64_t resident_weight_bytes = 0;
};

// At most max_slots WGPU runtime decoders, lent to owners query by query:
// a query pins a slot, uploads the owner's weights only when they are not
// resident (evicting the least recently used slot when the pool is full) and
// runs its dispatch before the pool's lock is released. Every operation holds
// one recursive lock for its whole body, so queries from any number of
// threads are serialised and a slot cannot be re-targeted between an upload
// and the dispatch that needs it.
class NativeWgpuDecoderPool {
 public:
  // ValueError "max_slots must be positive"; RuntimeError without a runtime.
  explicit NativeWgpuDecoderPool(std::int64_t max_slots = 2);
  ~NativeWgpuDecoderPool();
  NativeWgpuDecoderPool(const NativeWgpuDecoderPool&) = delete;
  NativeWgpuDecoderPool& operator=(const NativeWgpuDecoderPool&) = delete;

  std::int64_t max_slots() const { return max_slots_; }

  // A process-local identifier for one reader model: 1, 2, 3, ..., never reused.
  std::int64_t new_owner();

  // `weights` is called only when the owner's weights must be uploaded.
  PoolPrepareResult prepare(const PoolOwnerKey& owner_key, const std::string& config_json, const WeightLoader& weights);
  NDArray<float> forward(const PoolOwnerKey& owner_key, const std::string& config_json, const WeightLoader& weights,
                         ArrayView<const float> coords);
  NDArray<float> forward_window(const PoolOwnerKey& owner_key, const std::string& config_json,
                                const WeightLoader& weights, std::int64_t off_c, std::int64_t off_r, double div_w,
                                double div_h, std::int64_t width, std::int64_t n, double t_val);

  PoolOwnerInfo owner_info(const PoolOwnerKey& owner_key);
  PoolCacheInfo cache_info();
  // Drops every slot and its decoder; returns how many there were.
  std::int64_t clear();

  // For callers that dispatch on a slot's decoder themselves: lock mutex() and
  // keep it locked for as long as the returned slot is used.
  std::recursive_mutex& mutex() { return mutex_; }
  WgpuDecoderSlot& acquire_slot(const PoolOwnerKey& owner_key, const std::string& config_json,
                                const WeightLoader& weights);

 private:
  void touch(WgpuDecoderSlot& slot);

  std::int64_t max_slots_;
  std::vector<std::unique_ptr<WgpuDecoderSlot>> slots_;
  std::recursive_mutex mutex_;
  std::int64_t clock_ = 0;
  std::int64_t next_owner_ = 0;
  std::int64_t hits_ = 0;
  std::int64_t uploads_ = 0;
  std::int64_t quantized_uploads_ = 0;
  std::int64_t quantized_fallbacks_ = 0;
  std::int64_t uploaded_bytes_ = 0;
  std::int64_t evictions_ = 0;
  std::int64_t decoder_rebuilds_ = 0;
};

// ---------------------------------------------------------------------------
// Decoder adapter
// ---------------------------------------------------------------------------

struct LoadWeightsOptions {
  // Keep a private copy of a shared float32 vector for a later CPU retry of a
  // "wgpu" adapter. false keeps the caller's vector itself, which the caller
  // then must not change. Views and packed weights are never affected.
  bool copy_fallback = true;
  // Pooled adapters only: keep this instead of the weights and call it when
  // the pool must upload them again.
  WeightLoader reload_callback{};
};

class NativeDecoder {
 public:
  // `device`: "cpu", "wgpu" or "cuda"; a pool only with "wgpu". The layout
  // check comes first, then the device, then the presence of the runtime.
  explicit NativeDecoder(const Json& model_config, std::string_view device = "cpu",
                         std::shared_ptr<NativeWgpuDecoderPool> decoder_pool = nullptr);
  ~NativeDecoder();
  NativeDecoder(const NativeDecoder&) = delete;
  NativeDecoder& operator=(const NativeDecoder&) = delete;

  // Loads a Native-layout flat float32 weight buffer (or packed weights);
  // returns the number of weights loaded. A view is copied when the adapter
  // must keep the weights ("wgpu" adapters), never otherwise.
  std::int64_t load_weights(ArrayView<const float> flat, const LoadWeightsOptions& options = {});
  std::int64_t load_weights(NativeWeights weights, const LoadWeightsOptions& options = {});

  // ---- state ----
  const std::string& device() const { return device_; }  // "cpu" after any fall-back
  const std::string& last_device() const { return last_device_; }
  const std::optional<std::string>& fallback_reason() const { return fallback_reason_; }
  std::int64_t out_dim() const { return out_dim_; }
  std::int64_t decoder_in_dim() const { return decoder_in_dim_; }
  const std::string& adapter_name() const { return adapter_name_; }
  const std::string& requested_device() const { return requested_device_; }
  const std::string& config_json() const { return config_json_; }

  // Whether forward and forward_window may run from several threads at
  // once: the CPU runtime's own decoder, outside a pool.
  bool concurrent_queries() const;

  // ---- pool hooks ----
  // Whether this reader dispatches through a bounded shared slot pool.
  bool uses_shared_wgpu_pool() const;
  PoolOwnerKey pool_owner_key() const { return {pool_owner_.value_or(0), pool_generation_}; }
  // The kept weights, else the reload callback's result; RuntimeError
  // "shared WGPU decoder weights are unavailable" when there is neither.
  NativeWeights pool_weights() const;
  // The pool's owner information; all defaults when not pooled.
  PoolOwnerInfo pool_info() const;

  // ---- capabilities (0 / false when the runtime decoder does not tell) ----
  std::int64_t cache_allocation_count() const;  // WGPU dispatch-buffer cache allocations
  std::int64_t weight_buffer_count() const;     // WGPU weight bindings currently allocated
  bool cooperative_decode_enabled() const;      // decoder uses the cooperative-matrix fast path
  bool fused_decode_enabled() const;            // fused cooperative-matrix decode MLP available
  std::int64_t fused_decode_min_batch() const;  // smallest batch that uses the fused decode MLP

  // ---- queries ----
  // Decodes (N, 3) normalised coordinates; returns N rows of out_dim() values.
  NDArray<float> forward(ArrayView<const float> coords);
  // Decodes a regular norm-mode-3 query grid: pixel i at window row i / width
  // and column i % width, x = (off_c + column + 0.5) / div_w, y likewise.
  NDArray<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                                std::int64_t n, double t_val);
  // GPU area sums and weights; callers retain a complete CPU path.
  // NativeCapabilityError "GPU area reduction is unavailable" off the GPU.
  NDArray<float> forward_area(ArrayView<const float> coords, ArrayView<const std::uint32_t> layout,
                              ArrayView<const float> areas, ArrayView<const float> corrections);
  // Maximum fused area-reduction batch, or zero when unavailable. On a pooled
  // adapter this makes the model resident.
  std::int64_t area_query_limit();

 private:
  std::unique_ptr<native::RuntimeDecoder> make_cpu_decoder() const;
  void set_decoder(std::unique_ptr<native::RuntimeDecoder> decoder, const std::string& device);
  native::RuntimeDecoder& decoder_for_query(std::int64_t query_count);
  // Moves an eligible WGPU adapter to the CPU; false when not eligible (the
  // caller then passes the error on unchanged).
  bool retry_on_cpu(const std::exception& error);
  std::int64_t load_pooled(NativeWeights kept, const LoadWeightsOptions& options);
  WeightLoader pool_provider() const;

  std::string config_json_;
  std::string requested_device_;
  std::optional<NativeWeights> weights_;
  WeightLoader weight_loader_;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool_;
  std::optional<std::int64_t> pool_owner_;
  std::int64_t pool_generation_ = 0;
  std::optional<std::string> fallback_reason_;
  std::unique_ptr<native::RuntimeDecoder> decoder_;
  std::string device_;
  std::string last_device_;
  std::int64_t out_dim_ = 0;
  std::int64_t decoder_in_dim_ = 0;
  std::string adapter_name_;
};

}  // namespace vesk
