// The reader's "tcnn_cuda" road driven by the portable LibTorch network in
// place of the CUDA library: a container written by the encoder reads back
// the same values as on the native runtime.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "encoder/writer_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/models/network.hpp"
#include "vesk/models/network_torch.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/reader.hpp"

using namespace vesk;

namespace {

// The reader hands over construction keywords; the network settings read the
// stored model configuration's names.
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

}  // namespace

TEST(ReaderTorchRoad, PortableNetworkReadsWhatTheNativeRuntimeReads) {
  test::TempDir dir;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 60});
  tc.c().global_start_date = DateTime(2024, 1, 1, 10, 30);
  tc.c().global_end_date = DateTime(2024, 1, 6, 10, 30);
  const std::filesystem::path path = dir / "chunk.vesk";
  test::printed([&] { tc.c().save_vesk(path, {.mask_mode = "no"}); });

  VESKReader native("native_cpu");
  test::printed([&] { native.load(path); });
  TorchBackend backend;
  VESKReader portable("tcnn_cuda");
  test::printed([&] { portable.load(path); });
  ASSERT_NE(portable.cuda_model(), nullptr);

  const std::size_t H = tc.recipe.H, W = tc.recipe.W, C = tc.recipe.C;
  for (std::int64_t t : {0, 3}) {
    const NDArray<float> a = native.reconstruct_single_frame(t);
    const NDArray<float> b = portable.reconstruct_single_frame(t);
    ASSERT_EQ(a.shape(), b.shape());
    double err = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) err += std::fabs(a[i] - b[i]);
    EXPECT_LT(err / static_cast<double>(H * W * C), 1e-5) << "frame " << t;
  }
  const NDArray<float> sa = native.reconstruct_pixel_series(2, 3);
  const NDArray<float> sb = portable.reconstruct_pixel_series(2, 3);
  ASSERT_EQ(sa.shape(), sb.shape());
  for (std::size_t i = 0; i < sa.size(); ++i) EXPECT_NEAR(sa[i], sb[i], 1e-4f);
}
