#pragma once

// Scripted runtime classes for the adapter tests. A fake trainer or decoder
// computes with the real CPU runtime underneath (so weights carried over by a
// fall-back are real weights), and a shared script decides which optional
// members it offers, where it fails and what it reports; it also records the
// calls it receives. Register them for any device with register_fake_*;
// RuntimeRegistryGuard restores the built-in registry when a test ends.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/native/runtime.hpp"

namespace vesk::test {

// A small network configuration the CPU runtime trains in milliseconds.
Json small_model_config(bool disable_temporal = false, int n_bands = 2);

// Coordinates in [0, 1)^3 and smooth targets of n_bands outputs, from a seed.
struct Batch {
  std::vector<float> coords;   // n x 3
  std::vector<float> targets;  // n x n_bands
  std::size_t n = 0;
  std::size_t bands = 0;
};
Batch make_batch(std::size_t n, std::size_t bands, unsigned seed);

// Registers the real CPU runtime classes running on one thread: small test
// batches then cost milliseconds even on a loaded machine, where an all-core
// team spends its time waiting for its slowest thread.
void use_single_threaded_cpu_runtime();

// Installs use_single_threaded_cpu_runtime() for the scope of a test and
// restores the built-in registry at its end.
struct RuntimeRegistryGuard {
  RuntimeRegistryGuard();
  ~RuntimeRegistryGuard();
  RuntimeRegistryGuard(const RuntimeRegistryGuard&) = delete;
  RuntimeRegistryGuard& operator=(const RuntimeRegistryGuard&) = delete;
};

struct FakeTrainerScript {
  // construction
  bool fail_construction = false;
  std::string construction_error = "no adapter found";
  // explicit steps (train_step, both streaming steps, forward): the next
  // `fail_steps` of them throw `step_error`
  int fail_steps = 0;
  std::string step_error = "device lost";
  bool fail_weights = false;                // weights() throws
  bool fail_pool_steps = false;             // pool steps throw
  std::optional<std::size_t> weights_size;  // weights() returns only this many values
  // optional operations
  bool offer_forward = true;
  bool offer_streaming = true;
  bool offer_streaming_f16 = true;
  bool offer_loss_weights = true;
  bool offer_profile = true;
  bool offer_pools = true;
  bool offer_clear_pools = true;
  // streaming steps return nullopt unless read_loss
  bool queue_steps = true;
  // optional attributes
  std::optional<std::string> adapter_name = "Fake GPU";
  std::optional<std::int64_t> weight_buffer_count;
  std::optional<std::int64_t> storage_limit_bytes;
  std::optional<std::int64_t> training_scratch_bytes_per_query;
  std::optional<bool> cooperative_matrix_enabled;
  std::optional<bool> fused_mlp_enabled;
  std::optional<std::int64_t> fused_mlp_min_batch;
  std::optional<std::int64_t> resident_training_pool_count;
  std::optional<std::int64_t> resident_training_pool_total;
  std::vector<double> profile_answer = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

  // ---- records ----
  int constructed = 0;
  std::vector<std::string> calls;
  const float* last_coords = nullptr;
  const float* last_targets = nullptr;
  std::vector<float> last_coord_values;
  std::vector<std::uint32_t> last_words;
  std::vector<std::uint32_t> last_indices;
  std::vector<float> last_times;
  bool last_f16 = false;
  bool last_read_loss = false;
  bool last_importance = false;
  std::vector<std::int64_t> last_ints;  // integer arguments of the last pool call
  double last_real = 0.0;               // learning rate or alpha of the last call
  std::size_t count(const std::string& call) const;
};

struct FakeDecoderScript {
  bool fail_construction = false;
  std::string construction_error = "no WGPU adapter";
  int fail_forward = 0;  // the next forward / forward_window calls that throw
  std::string forward_error = "device lost";
  bool fail_load = false;
  std::string load_error = "weight upload failed";
  // packed upload: not offered, taken, or declined with a RuntimeError,
  // a ValueError or another kind of error
  enum class Unpack { absent, accept, refuse_runtime, refuse_value, crash } unpack = Unpack::absent;
  bool offer_area = false;
  std::optional<std::string> adapter_name = "Fake WGPU";
  std::optional<std::int64_t> area_query_limit;
  std::optional<std::int64_t> cache_allocation_count;
  std::optional<std::int64_t> weight_buffer_count;
  std::optional<bool> cooperative_decode_enabled;
  std::optional<bool> fused_decode_enabled;
  std::optional<std::int64_t> fused_decode_min_batch;
  int dispatch_sleep_us = 0;  // time spent inside each dispatch

  // ---- records (safe to update from several threads) ----
  std::atomic<int> constructed{0};
  std::atomic<int> forwards{0};
  std::atomic<int> loads{0};
  std::atomic<int> unpack_loads{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::mutex mutex;
  std::vector<std::uint32_t> last_recipe;
};

void register_fake_trainer(const std::string& device, std::shared_ptr<FakeTrainerScript> script);
void register_fake_decoder(const std::string& device, std::shared_ptr<FakeDecoderScript> script);

// Reference expansion of a packed payload by its recipe, as a device would.
std::vector<float> expand_recipe(const std::vector<std::uint8_t>& raw, const std::vector<std::uint32_t>& recipe,
                                 std::size_t count);

}  // namespace vesk::test
