#pragma once

// The trainer adapter over the native runtime: the one object through which
// the compressor trains a chunk's network on the CPU, WGPU or CUDA runtime
// trainer.
//
// Device rules. A "wgpu" or "cuda" trainer that cannot be built is replaced by
// the CPU trainer at construction, with the error text in fallback_reason().
// A GPU trainer that fails an explicit step (train_step, the WGPU streaming
// step) or a forward evaluation is replaced by the CPU trainer for good: its
// current weights are read, fallback_reason() becomes "runtime WGPU failure: "
// plus the error text, and the call is repeated once on the CPU. Only the flat
// weights move over (not the optimiser state, loss weights or pools). Pool
// operations, pool steps, profiling and the CUDA streaming step never fall
// back. Nothing is printed.
//
// When the runtime trainer offers no forward, forward() evaluates through a
// runtime decoder of the same device, built once per state of the weights.
//
// One thread at a time; the adapter starts no thread and takes no lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/native/runtime.hpp"

namespace vesk {

// A step profile: the loss and the runtime's timings in milliseconds, keyed
// "loss", "resident_sample_ms", "backward_ms", "forward_ms",
// "hash_forward_ms", "mlp_forward_ms", "loss_ms", "mlp_input_gradient_ms",
// "hash_gradient_ms", "mlp_gradient_ms", "adam_ms", "host_total_ms", plus the
// derived "gpu_total_ms" (resident_sample_ms + backward_ms + mlp_gradient_ms +
// adam_ms). The order of the entries is part of the result.
using StepProfileMap = std::vector<std::pair<std::string, double>>;

// Two parallel lists: the component arrays and their names ("spatial",
// "phenology" unless disable_temporal, "decoder").
using WeightComponents = std::pair<std::vector<NDArray<float>>, std::vector<std::string>>;

class NativeTrainer {
 public:
  // Validates the configuration (NativeCapabilityError), then the device
  // (ValueError "native training device must be 'cpu', 'wgpu', or 'cuda'"),
  // then builds the runtime trainer.
  explicit NativeTrainer(const Json& model_config, std::string_view device = "cpu");
  ~NativeTrainer();
  NativeTrainer(const NativeTrainer&) = delete;
  NativeTrainer& operator=(const NativeTrainer&) = delete;

  static void validate_config(const Json& model_config);

  // ---- state ----
  const std::string& requested_device() const { return requested_device_; }
  const std::string& device() const { return device_; }  // "cpu" after a fall-back
  const std::optional<std::string>& fallback_reason() const { return fallback_reason_; }
  std::int64_t output_dim() const { return output_dim_; }
  std::int64_t weight_count() const { return weight_count_; }
  const Json& config() const { return config_; }

  // ---- capability and status (asked of the runtime trainer at every read) ----
  std::string adapter_name() const;  // "CPU" on the CPU; required of GPU trainers
  std::int64_t step() const;
  std::int64_t weight_buffer_count() const;               // 1 when not offered
  std::int64_t storage_limit_bytes() const;               // 0 when unknown
  std::int64_t training_scratch_bytes_per_query() const;  // 0 when unknown
  bool cooperative_matrix_enabled() const;
  bool fused_mlp_enabled() const;
  std::int64_t fused_mlp_min_batch() const;
  std::int64_t resident_training_pool_count() const;
  std::int64_t resident_training_pool_total() const;

  // ---- training steps ----
  double train_step(ArrayView<const float> coords, ArrayView<const float> targets, double learning_rate);
  // nullopt: the step was queued on the device and its loss not read.
  // VESKLIB_WGPU_STREAM_ASYNC ("0" turns the WGPU queue off) and
  // VESKLIB_CUDA_STREAM_TARGET_DTYPE ("float32", "f32", "off", "0" keep CUDA
  // targets in float32; anything else sends float16 target words) are read
  // at every call.
  std::optional<double> train_step_streaming(ArrayView<const float> coords, ArrayView<const float> targets,
                                             double learning_rate, bool read_loss = false);
  double mse_loss(ArrayView<const float> coords, ArrayView<const float> targets);
  std::pair<double, NDArray<float>> loss_and_gradients(ArrayView<const float> coords, ArrayView<const float> targets);

  // ---- weights and evaluation ----
  std::int64_t initialize_weights(std::int64_t seed = 42);
  std::int64_t load_weights(ArrayView<const float> weights);
  NDArray<float> weights() const;  // a fresh copy
  NDArray<float> forward(ArrayView<const float> coords);

  // ---- resident training pools (GPU trainers) ----
  // RuntimeError "resident training pools require device='wgpu' or
  // device='cuda'" off the GPU.
  std::int64_t upload_training_pool(ArrayView<const float> coords, ArrayView<const float> targets);
  // `target_dtype` "float16" or "float32" (ValueError otherwise); float16
  // targets are packed as they are.
  std::int64_t append_indexed_training_pool(ArrayView<const std::uint32_t> global_indices,
                                            ArrayView<const float> targets, ArrayView<const float> time_values,
                                            std::int64_t spatial_size, std::int64_t grid_width,
                                            std::string_view target_dtype);
  std::int64_t append_indexed_training_pool(ArrayView<const std::uint32_t> global_indices,
                                            ArrayView<const half> targets, ArrayView<const float> time_values,
                                            std::int64_t spatial_size, std::int64_t grid_width,
                                            std::string_view target_dtype);
  std::int64_t select_training_pool(std::int64_t index);
  void clear_training_pools();  // nothing when the runtime has no pools
  void set_training_pool_importance_alpha(double alpha);
  std::int64_t refresh_training_pool_cdf();
  std::int64_t update_training_pool_cdf(ArrayView<const float> cdf);

  // ---- pool steps ----
  double train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance = false);
  void train_step_from_pool_async(std::int64_t batch_size, double learning_rate, bool importance = false);
  double train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                    double learning_rate);
  void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                        double learning_rate);

  // ---- profiling ----
  // RuntimeError "GPU profiling requires device='wgpu' or device='cuda'" off
  // the GPU; "gpu_total_ms" comes before "host_total_ms".
  StepProfileMap profile_train_step(ArrayView<const float> coords, ArrayView<const float> targets,
                                    double learning_rate);
  // "gpu_total_ms" last; a short answer leaves the missing keys out.
  StepProfileMap profile_train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance = false);

  // ---- loss weights and weight components ----
  // One weight per output, any shape; returns the runtime's count, or the
  // count when the runtime has no loss weights and all of them are 1.
  std::int64_t set_loss_weights(ArrayView<const float> weights);
  // Parameters of one hash grid of the configuration ("xy" or "t" prefix),
  // with the level sizes in single precision as the runtime lays them out.
  static std::int64_t grid_weight_count(const Json& config, std::string_view prefix, std::int64_t dimensions);
  WeightComponents export_weight_components() const;

  // Whether a decoder is cached for forward evaluation.
  bool has_inference_decoder() const { return inference_decoder_ != nullptr; }

 private:
  void set_trainer(const std::string& device);
  bool fallback_to_cpu(const std::exception& error);
  // Runs `step` (a training step on the current trainer); when it fails in a
  // way that moves training to the CPU, trains the same batch there with a
  // plain step. Either way the cached inference decoder is dropped.
  template <class Step>
  std::optional<double> step_with_cpu_retry(Step&& step, ArrayView<const float> coords, ArrayView<const float> targets,
                                            double learning_rate);
  bool on_gpu() const { return device_ == "wgpu" || device_ == "cuda"; }

  Json config_;
  std::string requested_device_;
  std::string device_;
  std::optional<std::string> fallback_reason_;
  std::unique_ptr<native::RuntimeTrainer> trainer_;
  std::int64_t output_dim_ = 0;
  std::int64_t weight_count_ = 0;
  std::unique_ptr<native::RuntimeDecoder> inference_decoder_;
};

}  // namespace vesk
