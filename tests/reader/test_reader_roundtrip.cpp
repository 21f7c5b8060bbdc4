// Encode with the compressor's writer, read back with the reader: the values
// come back within the model's error, and every query kind agrees.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "encoder/writer_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/dates.hpp"

using namespace vesk;

TEST(ReaderRoundTrip, WriterContainersReadBackWithinTheModelError) {
  test::TempDir dir;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 150});
  // The frame dates the cube was trained against.
  tc.c().global_start_date = DateTime(2024, 1, 1, 10, 30);
  tc.c().global_end_date = DateTime(2024, 1, 6, 10, 30);
  const std::size_t T = tc.recipe.T, H = tc.recipe.H, W = tc.recipe.W, C = tc.recipe.C;
  for (int bits : {16, 8}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    const std::filesystem::path path = dir / ("encoded" + std::to_string(bits) + ".vesk");
    test::printed([&] { tc.c().save_vesk(path, {.quantization_bit = bits, .mask_mode = "no"}); });

    VESKReader r("native_cpu");
    test::printed([&] { r.load(path); });
    ASSERT_EQ((*r.dataset_meta())["shape"], Json::array({T, H, W, C}));
    double se = 0.0;
    std::size_t n = 0;
    std::vector<NDArray<float>> frames;
    for (std::size_t t = 0; t < T; ++t) {
      frames.push_back(r.reconstruct_single_frame(static_cast<std::int64_t>(t)));
      const float* src = tc.cube.data() + t * H * W * C;
      for (std::size_t i = 0; i < H * W * C; ++i) {
        if (std::isnan(src[i])) continue;
        se += (frames[t][i] - src[i]) * (frames[t][i] - src[i]);
        ++n;
      }
    }
    // The cube spans about 0.5 in value; the brief training leaves about a
    // hundredth of error, and 8-bit grids add little to it.
    EXPECT_LT(std::sqrt(se / static_cast<double>(n)), 0.03);

    const std::vector<std::int64_t> rows = {1, 7, static_cast<std::int64_t>(H) - 1};
    const std::vector<std::int64_t> cols = {2, 5, static_cast<std::int64_t>(W) - 1};
    const NDArray<float> series = r.reconstruct_point_series(rows, cols);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const NDArray<float> px = r.reconstruct_pixel_series(rows[i], cols[i]);
      for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t b = 0; b < C; ++b) {
          const float f = frames[t](static_cast<std::size_t>(rows[i]), static_cast<std::size_t>(cols[i]), b);
          ASSERT_NEAR(px(t, b), f, 1e-5f);
          ASSERT_NEAR(series(i, t, b), f, 1e-5f);
        }
      }
    }
  }
}

TEST(ReaderRoundTrip, ContainersWithoutGlobalDatesPlaceFramesBetweenTheDefaultBounds) {
  // A compressor given no global dates normalises its frame times against
  // normalize_time's default bounds and stores no dates; the reader must
  // place the frames the same way instead of losing the time axis.
  test::TempDir dir;
  test::TrainedChunk tc = test::make_trained_chunk({.train_steps = 20});
  ASSERT_FALSE(tc.c().global_start_date.has_value());
  Json expected = Json::array();
  for (const Json& stamp : tc.c().meta_info["timestamps"]) {
    expected.push_back(normalize_time(DateTime::fromisoformat(stamp.get<std::string>())));
  }
  tc.c().meta_info["t_norms"] = expected;
  const std::filesystem::path path = dir / "undated.vesk";
  test::printed([&] { tc.c().save_vesk(path, {.mask_mode = "no"}); });

  VESKReader r("native_cpu");
  const std::string out = test::printed([&] { r.load(path); });
  EXPECT_NE(out.find("stores no global dates"), std::string::npos) << out;
  const Json& t_norms = (*r.dataset_meta())["t_norms"];
  ASSERT_EQ(t_norms.size(), expected.size());
  for (std::size_t t = 0; t < expected.size(); ++t) {
    EXPECT_NEAR(t_norms[t].get<double>(), expected[t].get<double>(), 1e-12);
  }
  EXPECT_EQ(r.reconstruct_single_frame(0).shape(), (Shape{tc.recipe.H, tc.recipe.W, tc.recipe.C}));
}
