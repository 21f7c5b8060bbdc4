#pragma once

// The native runtime boundary: what the trainer and decoder adapters
// (vesk::NativeTrainer, vesk::NativeDecoder) require of a runtime trainer or
// decoder, and the registry through which they find the classes of a device.
//
// A runtime object is built from one argument, the model configuration as
// JSON text, and keeps everything it needs (layout, weights, optimiser state).
// The registry holds, per device ("cpu", "wgpu", "cuda"), a factory for the
// trainer class and one for the decoder class, plus the optional module
// function wgpu_adapters_json. This build registers the CPU classes only
// (vesk::native::NativeTrainer and NativeDecoder); tests register fake GPU
// classes, which may fail on purpose, to exercise the adapters' fall-back
// roads, and reset_runtime_registry() restores the built-in state.
//
// Conventions shared by both interfaces:
//  - Arrays are contiguous row-major float32 unless stated. Coordinates are N
//    rows of (x, y, t) normalised to [0, 1]; targets are N rows of output_dim
//    values; the flat weight vector is weight_count values in the order
//    spatial grid, spatio-temporal grid, decoder (see layout.hpp).
//  - Target words (uint32) carry float32 bit patterns, or two float16 values
//    per word: element 2k in the low 16 bits, 2k + 1 in the high 16 bits, an
//    odd count padded with +0.0.
//  - Optional operations come with a has_X() query; calling an operation
//    whose has_X() is false throws vesk::RuntimeError. Optional attributes
//    return std::nullopt when the runtime does not offer them; callers then
//    use their documented default.
//  - Errors are exceptions (vesk::ValueError for bad arguments, anything for a
//    device failure); an object stays usable after a failed call unless its
//    own documentation says otherwise.
//  - One caller at a time per object.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/ndarray.hpp"

namespace vesk::native {

using FloatView = ArrayView<const float>;
using WordView = ArrayView<const std::uint32_t>;

// ---------------------------------------------------------------------------
// Trainer
// ---------------------------------------------------------------------------

// The twelve numbers of a profiled step, in this order: loss, then the times
// in milliseconds of resident sampling, backward, forward, hash-grid forward,
// MLP forward, loss, MLP input gradient, hash-grid gradient, MLP weight
// gradient, Adam and the host's total.
using StepProfile = std::vector<double>;

class RuntimeTrainer {
 public:
  virtual ~RuntimeTrainer();

  // ---- always offered ----------------------------------------------------
  virtual std::int64_t output_dim() const = 0;    // values per coordinate row
  virtual std::int64_t weight_count() const = 0;  // length of the flat weight vector
  virtual std::int64_t step() const = 0;          // optimiser steps taken

  // Fresh initial weights, deterministic for a seed; returns the count set.
  virtual std::int64_t initialize_weights(std::int64_t seed) = 0;
  // Replaces the weights by a flat vector; returns the count loaded.
  virtual std::int64_t load_weights(FloatView weights) = 0;
  // A copy of the current flat weight vector (1-D, weight_count values).
  virtual NDArray<float> weights() const = 0;

  // Loss of the current weights on a batch, no step.
  virtual double mse_loss(FloatView coords, FloatView targets) = 0;
  // Loss and d loss / d weights (1-D, weight_count values), no step.
  virtual std::pair<double, NDArray<float>> loss_and_gradients(FloatView coords, FloatView targets) = 0;
  // One optimisation step; returns the loss of the batch.
  virtual double train_step(FloatView coords, FloatView targets, double learning_rate) = 0;

  // ---- optional operations -------------------------------------------------
  // N rows of output_dim values.
  virtual bool has_forward() const { return false; }
  virtual NDArray<float> forward(FloatView coords);

  // Queued step; returns the loss when read_loss is set, otherwise it may
  // return nullopt (the step's loss was not read).
  virtual bool has_train_step_streaming() const { return false; }
  virtual std::optional<double> train_step_streaming(FloatView coords, FloatView targets, double learning_rate,
                                                     bool read_loss);
  // As train_step_streaming with float16 target words.
  virtual bool has_train_step_streaming_f16() const { return false; }
  virtual std::optional<double> train_step_streaming_f16(FloatView coords, WordView target_words, double learning_rate,
                                                         bool read_loss);

  // One weight per output for the loss (output_dim values); returns the count.
  virtual bool has_set_loss_weights() const { return false; }
  virtual std::int64_t set_loss_weights(FloatView weights);

  // Step profiling: twelve numbers (see StepProfile).
  virtual bool has_profile_train_step() const { return false; }
  virtual StepProfile profile_train_step(FloatView coords, FloatView targets, double learning_rate);

  // Resident training pools (GPU trainers). Pools number from 0 after a clear.
  virtual bool has_upload_training_pool() const { return false; }
  virtual std::int64_t upload_training_pool(FloatView coords, FloatView targets);
  virtual bool has_clear_training_pools() const { return false; }
  virtual void clear_training_pools();
  virtual bool has_append_indexed_training_pool() const { return false; }
  // indices: frame * spatial_size + row * grid_width + column per sample;
  // targets_f16 tells the form of target_words; times: one per frame.
  virtual std::int64_t append_indexed_training_pool(WordView indices, WordView target_words, bool targets_f16,
                                                    FloatView times, std::int64_t spatial_size,
                                                    std::int64_t grid_width);
  virtual bool has_select_training_pool() const { return false; }
  virtual std::int64_t select_training_pool(std::int64_t index);
  virtual bool has_set_training_pool_importance_alpha() const { return false; }
  virtual void set_training_pool_importance_alpha(double alpha);
  virtual bool has_refresh_training_pool_cdf() const { return false; }
  virtual std::int64_t refresh_training_pool_cdf();
  virtual bool has_update_training_pool_cdf() const { return false; }
  virtual std::int64_t update_training_pool_cdf(FloatView cdf);
  virtual bool has_train_step_from_pool() const { return false; }
  virtual double train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance);
  virtual bool has_profile_train_step_from_pool() const { return false; }
  virtual StepProfile profile_train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance);
  // Loss over pool positions (start + k * stride) mod pool size, k < batch_size.
  virtual bool has_train_step_from_pool_range() const { return false; }
  virtual double train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                            double learning_rate);
  // Queued forms without a result; steps run in submission order.
  virtual bool has_train_step_from_pool_async() const { return false; }
  virtual void train_step_from_pool_async(std::int64_t batch_size, double learning_rate, bool importance);
  virtual bool has_train_step_from_pool_range_async() const { return false; }
  virtual void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                                double learning_rate);

  // ---- optional attributes (nullopt: not offered) ----------------------------
  virtual std::optional<std::string> adapter_name() const { return std::nullopt; }  // required on GPU trainers
  virtual std::optional<std::int64_t> weight_buffer_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> storage_limit_bytes() const { return std::nullopt; }
  virtual std::optional<std::int64_t> training_scratch_bytes_per_query() const { return std::nullopt; }
  virtual std::optional<bool> cooperative_matrix_enabled() const { return std::nullopt; }
  virtual std::optional<bool> fused_mlp_enabled() const { return std::nullopt; }
  virtual std::optional<std::int64_t> fused_mlp_min_batch() const { return std::nullopt; }
  virtual std::optional<std::int64_t> resident_training_pool_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> resident_training_pool_total() const { return std::nullopt; }
};

// ---------------------------------------------------------------------------
// Decoder
// ---------------------------------------------------------------------------

class RuntimeDecoder {
 public:
  virtual ~RuntimeDecoder();

  // ---- always offered ----------------------------------------------------
  virtual std::int64_t output_dim() const = 0;      // values per query point
  virtual std::int64_t decoder_in_dim() const = 0;  // unpadded decoder input width
  // Replaces all weights by a flat vector; returns the count loaded.
  virtual std::int64_t load_weights(FloatView weights) = 0;
  // coords: N rows of (x, y, t); returns N rows of output_dim values.
  virtual NDArray<float> forward(FloatView coords) = 0;
  // A regular window at one time: row k is the pixel at column off_c + k mod
  // width and row off_r + k div width, evaluated at x = (column + 0.5) / div_w,
  // y = (row + 0.5) / div_h, t = t_val. Returns n rows of output_dim values.
  virtual NDArray<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h,
                                        std::int64_t width, std::int64_t n, double t_val) = 0;

  // ---- optional operations -------------------------------------------------
  // Weights in their stored, quantised form: the payload bytes and the upload
  // recipe (five words per segment). A RuntimeError or ValueError means the
  // decoder cannot take the packed form.
  virtual bool has_load_weight_unpack() const { return false; }
  virtual std::int64_t load_weight_unpack(std::span<const std::uint8_t> raw, std::span<const std::uint32_t> recipe);
  // Area reduction on the device: returns area sums and weights as one array.
  virtual bool has_forward_area() const { return false; }
  virtual NDArray<float> forward_area(FloatView coords, WordView layout, FloatView areas, FloatView corrections);

  // ---- optional attributes (nullopt: not offered; the adapters' defaults are
  // 0 / false) ------------------------------------------------------------------
  virtual std::optional<std::string> adapter_name() const { return std::nullopt; }
  virtual std::optional<std::int64_t> area_query_limit() const { return std::nullopt; }
  virtual std::optional<std::int64_t> cache_allocation_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> weight_buffer_count() const { return std::nullopt; }
  virtual std::optional<bool> cooperative_decode_enabled() const { return std::nullopt; }
  virtual std::optional<bool> fused_decode_enabled() const { return std::nullopt; }
  virtual std::optional<std::int64_t> fused_decode_min_batch() const { return std::nullopt; }
};

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

using TrainerFactory = std::function<std::unique_ptr<RuntimeTrainer>(const std::string& config_json)>;
using DecoderFactory = std::function<std::unique_ptr<RuntimeDecoder>(const std::string& config_json)>;
using AdapterListing = std::function<std::string()>;  // JSON text of a list of adapter objects

// Devices the registry knows: "cpu", "wgpu" and "cuda"; any other name is a
// ValueError. Registering replaces what the device had; an empty factory
// removes it. All functions are thread-safe.
void register_trainer_class(std::string_view device, TrainerFactory factory);
void register_decoder_class(std::string_view device, DecoderFactory factory);
void unregister_trainer_class(std::string_view device);
void unregister_decoder_class(std::string_view device);

// The factory of a device, or an empty function when none is registered.
TrainerFactory find_trainer_class(std::string_view device);
DecoderFactory find_decoder_class(std::string_view device);

// The optional module function wgpu_adapters_json; empty when not offered.
void set_wgpu_adapters_json(AdapterListing listing);
AdapterListing find_wgpu_adapters_json();

// True while anything is registered: the runtime counts as present.
bool runtime_present();

// Back to the built-in state: "cpu" trainer and decoder, nothing else.
void reset_runtime_registry();

// Builds through the registry; RuntimeError naming the device when it has no
// class of that kind. The factory's own errors propagate.
std::unique_ptr<RuntimeTrainer> make_runtime_trainer(std::string_view device, const std::string& config_json);
std::unique_ptr<RuntimeDecoder> make_runtime_decoder(std::string_view device, const std::string& config_json);

// Name of the runtime class of a device, for messages: "NativeTrainer",
// "NativeWgpuTrainer", "NativeCudaTrainer" and the matching decoders.
std::string_view trainer_class_name(std::string_view device);
std::string_view decoder_class_name(std::string_view device);

}  // namespace vesk::native
