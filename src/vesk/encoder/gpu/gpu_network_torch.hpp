#pragma once

// Tensor-level pieces of the CUDA back end, for files that include LibTorch
// themselves (named *_torch.cpp): the trainable network seam, its factory,
// the parameter groups, the importance weights and the losses.

#include <ATen/autocast_mode.h>
#include <torch/torch.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/encoder/gpu/gpu_compressor.hpp"
#include "vesk/models/network.hpp"

namespace vesk {
class VESKNetworkTorch;
}

namespace vesk::gpu {

// The network as the training loop sees it.
class TrainableNetwork {
 public:
  virtual ~TrainableNetwork() = default;
  // (b, D + 1) float32 -> (prediction (b, K) float32, offsets or an undefined tensor).
  virtual std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x) = 0;
  // Every trainable tensor in registration order.
  virtual std::vector<torch::Tensor> parameters() const = 0;
  // The trainable tensors of one sub-module ("enc_spatial", "decoder", ...);
  // nullopt when the network has no such sub-module.
  virtual std::optional<std::vector<torch::Tensor>> module_parameters(const std::string& name) const = 0;
  virtual double ref_t_for_deformation() const = 0;
  virtual std::int64_t output_dim() const = 0;
  virtual void to(const torch::Device& device) = 0;
  virtual void train(bool on) = 0;
  virtual bool is_training() const = 0;
  // The weights in the stored order (for the container writer).
  virtual std::vector<float> flat_weights() const = 0;
  // Loads grids and decoder from a vector in the stored order, as a reader
  // does (the deformation branch, which is not stored, is left alone).
  virtual void load_flat_weights(std::span<const float> weights) = 0;
  // The stored components by name ("spatial", the temporal grids, "decoder"
  // last); nullopt when the network only exposes its modules' tensors.
  virtual std::optional<std::pair<std::vector<NDArray<float>>, std::vector<std::string>>> weight_components() const {
    return std::nullopt;
  }
  // The portable network behind this one, when it is one.
  virtual std::shared_ptr<VESKNetworkTorch> torch_network() const { return nullptr; }
};

// Autocast for the CUDA device, on only when mixed precision is.
class AutocastScope {
 public:
  explicit AutocastScope(bool on) : on_(on) {
    if (on_) at::autocast::set_enabled(true);
  }
  ~AutocastScope() {
    if (on_) {
      at::autocast::set_enabled(false);
      at::autocast::clear_cache();
    }
  }
  AutocastScope(const AutocastScope&) = delete;
  AutocastScope& operator=(const AutocastScope&) = delete;

 private:
  bool on_;
};

using NetworkFactory = std::function<std::shared_ptr<TrainableNetwork>(const NetworkSettings&)>;

// The factory build_vesk_model uses: the CUDA-library network when that
// library is compiled in, else the portable LibTorch network. Replaceable.
NetworkFactory& network_factory();
std::shared_ptr<TrainableNetwork> make_portable_network(const NetworkSettings& settings);

torch::Device torch_device(const std::string& name);

// (hash-grid tensors, MLP tensors) of the compressor's model; both empty
// without a model.
std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> split_optimizer_params(
    const VESKCompressor& compressor);

// One weight per entry of valid_pos: (mean squared error over the finite
// targets)^alpha + 1e-8, without recording gradients.
torch::Tensor importance_weights(VESKCompressor& compressor, const torch::Tensor& valid_pos,
                                 const torch::Tensor& values, const torch::Tensor& xyz, const torch::Tensor& time_lut,
                                 std::int64_t spatial_size, std::int64_t batch, double alpha);

// Mean over rows of each row's mean squared error over its finite targets.
torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets);
// Mean spectral angle over the rows whose targets are all finite.
torch::Tensor criterion_sam(const torch::Tensor& preds, const torch::Tensor& targets);

using LossFn = std::function<torch::Tensor(const torch::Tensor& preds, const torch::Tensor& targets)>;
// The loss of a loss type (prints its line). Every variant ignores
// non-finite targets. `rrmse_weights` is needed for "MSE_RRMSE".
LossFn select_loss(const std::string& loss_type, const torch::Tensor& rrmse_weights = {});

}  // namespace vesk::gpu
