// The adapter's "tcnn_cuda" grid decoding driven by the portable LibTorch
// network in place of the CUDA library: a multi-chunk container renders the
// same decimated views as on the native runtime.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

// The torch binary holds only *_torch.cpp files: the fixture comes along here.
#include "dataset_refs.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/models/network.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/reader/cuda_network.hpp"

namespace vesk {
namespace {

NetworkSettings settings_from_kwargs(const Json& kwargs) {
  Json cfg = Json::object();
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
    if (it.value().is_null()) continue;
    cfg[it.key() == "n_output_dims" ? std::string("n_bands") : it.key()] = it.value();
  }
  return NetworkSettings::from_model_config(cfg);
}

class TorchReaderNetwork : public ReaderNetwork {
 public:
  explicit TorchReaderNetwork(const NetworkSettings& s) : net_(s) {}
  void load_weights_from_flat_buffer(std::span<const float> buffer) override {
    net_.load_weights_from_flat_buffer(buffer);
  }
  NDArray<float> forward(ArrayView<const float> x) override { return net_.forward(NDArray<float>::from_view(x)).output; }

 private:
  VESKNetworkTorch net_;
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

TEST(ChunkMosaicTorch, NetworkRoadRendersWhatTheNativeRoadRenders) {
  TorchBackend backend;
  const dataset_test::Grid& g =
      dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true, .residuals = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("torch") / "g.vesk", g);
  testing::internal::CaptureStdout();
  MultiChunkReaderShim native(std::make_shared<VESKDataset>(path, DatasetOptions{.mode = "native_cpu"}));
  MultiChunkReaderShim tcnn(std::make_shared<VESKDataset>(path, DatasetOptions{.mode = "tcnn_cuda"}));
  const std::vector<std::int64_t> rows{0, 3, 5, 6, 7, 11}, cols{0, 4, 6, 7, 8, 13};
  for (std::int64_t t = 0; t < 4; ++t) {
    const NDArray<float> a = native.render_decimated_window({.t_idx = t, .row_idx = rows, .col_idx = cols});
    const NDArray<float> b = tcnn.render_decimated_window({.t_idx = t, .row_idx = rows, .col_idx = cols});
    ASSERT_EQ(a.shape(), b.shape());
    for (std::size_t k = 0; k < a.size(); ++k) EXPECT_TRUE(dataset_test::close_to(b[k], a[k], 1e-3f)) << t << " " << k;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tcnn.device(), "cuda");
}

}  // namespace
}  // namespace vesk
