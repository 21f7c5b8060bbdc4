// Mask and residual sections made by the encoder's own codecs read back
// through the reader's state. Compiled once those codecs are part of the tree.

#if __has_include("vesk/encoder/writer/blobs.hpp")

#include <gtest/gtest.h>

#include <random>

#include "mask_residual_builders.hpp"
#include "vesk/core/json.hpp"
#include "vesk/encoder/writer/blobs.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/reader/masks.hpp"
#include "vesk/reader/residuals.hpp"

using namespace vesk;
using namespace vesk::test;

// The same volume is encoded in both layouts: the dynamic one must answer frame by frame, the
// static one with the pixels that have no data in every frame.
TEST(MasksWriterRoundTrip, StaticAndDynamicBlobsAnswerLikeTheSource) {
  const std::size_t T = 6, H = 13, W = 9;
  auto nodata = random_mask(T, H, W, 0.3, 31);
  // Guarantees one pixel that the static layout must keep; the random volume alone might hold
  // none.
  for (std::size_t t = 0; t < T; ++t) nodata(t, 4, 4) = true;  // no data in every frame
  // The encoder takes validity, the inverse of nodata. `!` yields only 0 or 1, so each byte can be
  // viewed as a bool, and the vector must outlive the span over it.
  std::vector<std::uint8_t> valid_bytes(nodata.size());
  for (std::size_t i = 0; i < nodata.size(); ++i) valid_bytes[i] = !nodata[i];
  const std::span<const bool> valid(reinterpret_cast<const bool*>(valid_bytes.data()), valid_bytes.size());
  const ChunkShape chunk{T, H, W, 2};
  for (const bool is_static : {false, true}) {
    SCOPED_TRACE(is_static ? "static" : "dynamic");
    ReaderMasks m;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(m.load(encode_mask_blob(valid, T, H, W, is_static), "0.9", chunk));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(m.is_static(), is_static);
    for (std::size_t t = 0; t < T; ++t) {
      const auto g = m.get_mask(static_cast<std::int64_t>(t));
      ASSERT_NE(g, nullptr);
      for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c) {
          // A pixel without data in frames 0 to 4 but valid in frame 5 is wanted as masked in five
          // dynamic frames and in no static one.
          bool want = nodata(t, r, c);
          if (is_static) {
            want = true;
            for (std::size_t f = 0; f < T; ++f) want = want && nodata(f, r, c);
          }
          ASSERT_EQ((*g)(r, c), want);
        }
    }
    // The series has one entry per frame in the static layout too, where the answer does not
    // depend on the frame.
    const auto s = m.get_pixel_mask_series(4, 4, T);
    EXPECT_EQ(s.size(), T);
    EXPECT_EQ(count_nonzero(s), T);
  }
}

TEST(MasksWriterRoundTrip, ResidualBlobsReadBackWithinTheirQuantisationStep) {
  const std::int64_t T = 4, H = 5, W = 6, C = 3;
  std::mt19937_64 rng(32);
  std::uniform_real_distribution<float> val(-3.0f, 3.0f);
  std::vector<std::int64_t> positions;
  std::vector<float> values;
  // Runs 359, 352, ... down to 2, which is 52 of the 360 values. A stride of 7 is coprime to the 3
  // bands, so every band gets outliers.
  for (std::int64_t p = T * H * W * C - 1; p >= 0; p -= 7) {  // unordered on purpose
    positions.push_back(p);
    // Values are multiples of 0.01, finer than the native scales of bands 1 and 2, so rounding
    // there is really exercised: 0.03 in band 2 may return as 0.05, within the 0.025 allowed.
    values.push_back(std::round(val(rng) * 100.0f) / 100.0f);
  }
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native ? "native" : "per frame");
    ResidualValueMode mode{.native = native, .band_scales = {0.01, 0.02, 0.05}};
    const auto blob = encode_residual_blob(T, H, W, C, positions, values, mode);
    ResidualInfo info;
    // The dtype and the outlier scale are chosen while encoding, so the metadata is filled from
    // the returned blob and not from the inputs.
    info.dtype = blob.vals_dtype;
    info.value_mode = native ? "native" : "perframe_int16";
    if (native) info.band_scales = mode.band_scales;
    info.outlier_count = blob.outlier_count;
    info.outlier_value_scale = blob.outlier_value_scale;
    const Json dict = info.to_dict();
    ReaderResiduals res;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(res.load(true, blob.bytes, &dict, "0.9", ChunkShape{T, H, W, C}));
    testing::internal::GetCapturedStdout();
    ASSERT_NE(res.backend(), nullptr);
    std::vector<float> dense(static_cast<std::size_t>(T * H * W * C), 0.0f);
    // Positions that were not listed stay 0, so the comparison also catches values decoded at the
    // wrong place.
    for (std::size_t i = 0; i < positions.size(); ++i) dense[static_cast<std::size_t>(positions[i])] = values[i];
    for (std::int64_t t = 0; t < T; ++t) {
      const auto f = res.get_residual(t);
      for (std::int64_t i = 0; i < H * W * C; ++i) {
        // Band is the last axis, hence i % C. Per frame, no value exceeds 3 in magnitude, so an
        // int16 step is at most 3 / 32767, about 0.00009; rounding may cost half a step.
        const double step = native ? mode.band_scales[static_cast<std::size_t>(i % C)] : 3.0 / 32767.0;
        ASSERT_NEAR(f->data()[i], dense[static_cast<std::size_t>(t * H * W * C + i)], step / 2 + 1e-6);
      }
    }
    const auto series = res.get_pixel_series(2, 3);
    const auto frame = res.get_residual(1);
    // Both queries must give the identical float, not just a close one. Band 0 here is flat
    // position 90 + 45 = 135, a stored outlier, while bands 1 and 2 are not listed.
    for (std::int64_t c = 0; c < C; ++c) EXPECT_EQ(series(1, c), (*frame)(2, 3, c));
  }
}

#endif
