// The adapter's "tcnn_cuda" grid decoding driven by the portable LibTorch
// network in place of the CUDA library: a multi-chunk container renders the
// same decimated views as on the native runtime.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

// The torch binary holds only *_torch.cpp files: the fixture comes along here.
#include "dataset_refs.hpp"
#include "support/torch_reader_backend.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"

namespace vesk {
namespace {

using test::TorchBackend;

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
