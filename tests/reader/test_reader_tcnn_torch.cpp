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
#include "support/torch_reader_backend.hpp"
#include "vesk/reader/reader.hpp"

using namespace vesk;

// Both readers load one container, and their frames and a pixel series are compared with each
// other, not with the training cube, so the model's own error plays no part in the tolerances.
TEST(ReaderTorchRoad, PortableNetworkReadsWhatTheNativeRuntimeReads) {
  test::TempDir dir;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 60});
  tc.c().global_start_date = DateTime(2024, 1, 1, 10, 30);
  tc.c().global_end_date = DateTime(2024, 1, 6, 10, 30);
  const std::filesystem::path path = dir / "chunk.vesk";
  test::printed([&] { tc.c().save_vesk(path, {.mask_mode = "no"}); });

  VESKReader native("native_cpu");
  test::printed([&] { native.load(path); });
  // The reader is never handed this object. It is declared ahead of portable, so it exists before
  // that reader loads and is destroyed after it.
  test::TorchBackend backend;
  VESKReader portable("tcnn_cuda");
  test::printed([&] { portable.load(path); });
  // Without a network on this road the comparisons below would say nothing about it, so the test
  // stops here.
  ASSERT_NE(portable.cuda_model(), nullptr);

  const std::size_t H = tc.recipe.H, W = tc.recipe.W, C = tc.recipe.C;
  for (std::int64_t t : {0, 3}) {
    const NDArray<float> a = native.reconstruct_single_frame(t);
    const NDArray<float> b = portable.reconstruct_single_frame(t);
    ASSERT_EQ(a.shape(), b.shape());
    // Frames are held to a mean absolute error; the series below is checked value by value with a
    // wider tolerance.
    double err = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) err += std::fabs(a[i] - b[i]);
    EXPECT_LT(err / static_cast<double>(H * W * C), 1e-5) << "frame " << t;
  }
  const NDArray<float> sa = native.reconstruct_pixel_series(2, 3);
  const NDArray<float> sb = portable.reconstruct_pixel_series(2, 3);
  ASSERT_EQ(sa.shape(), sb.shape());
  for (std::size_t i = 0; i < sa.size(); ++i) EXPECT_NEAR(sa[i], sb[i], 1e-4f);
}
