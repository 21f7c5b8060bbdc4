#pragma once

// The reader's "tcnn_cuda" road with the portable LibTorch network in place of
// the CUDA library, for tests: while a TorchBackend lives, VESKReader("tcnn_cuda")
// builds VESKNetworkTorch networks.

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "vesk/core/json.hpp"
#include "vesk/models/network.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/reader/cuda_network.hpp"

namespace vesk::test {

// The reader hands over construction keywords; the network settings read the
// stored model configuration's names.
inline NetworkSettings settings_from_kwargs(const Json& kwargs) {
  Json cfg = Json::object();
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    if (it.value().is_null()) continue;
    cfg[it.key() == "n_output_dims" ? std::string("n_bands") : it.key()] = it.value();
  }
  return NetworkSettings::from_model_config(cfg);
}

class TorchReaderNetwork : public ReaderNetwork {
 public:
  explicit TorchReaderNetwork(const NetworkSettings& s)
      : net_(s), width_(NetworkStructure::from_settings(s, "VESKNetworkTorch").decoder_output_dim) {}
  void load_weights_from_flat_buffer(std::span<const float> buffer) override {
    net_.load_weights_from_flat_buffer(buffer);
  }
  NDArray<float> forward(ArrayView<const float> x) override {
    NDArray<float> out = net_.forward(NDArray<float>::from_view(x)).output;
    EXPECT_EQ(out.dim(1), static_cast<std::size_t>(width_));
    return out;
  }

 private:
  VESKNetworkTorch net_;
  std::int64_t width_;
};

struct TorchBackend {
  std::shared_ptr<const CudaNetworkBackend> saved;
  TorchBackend() {
    auto b = std::make_shared<CudaNetworkBackend>();
    b->tensor_library = true;
    b->load_bindings = [] {};
    b->cuda_available = [] { return true; };
    b->weight_count = [](const Json& kwargs) {
      return NetworkStructure::from_settings(settings_from_kwargs(kwargs), "VESKNetworkTorch").flat_size();
    };
    b->make_network = [](const Json& kwargs, const std::string&) -> std::unique_ptr<ReaderNetwork> {
      return std::make_unique<TorchReaderNetwork>(settings_from_kwargs(kwargs));
    };
    saved = set_cuda_network_backend(b);
  }
  ~TorchBackend() { set_cuda_network_backend(saved); }
};


}  // namespace vesk::test
