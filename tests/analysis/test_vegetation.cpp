#include "vesk/analysis/vegetation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk {
namespace {

template <typename T>
NDArray<T> arr(Shape shape, std::vector<T> values) {
  return NDArray<T>(std::move(shape), values);
}

TEST(SpectralIndices, WorkedValuesInEachPrecision) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double red, nir, expect;  // NaN expect = NaN result
  };
  const Case cases[] = {
      {"double quotient keeps the epsilon", 0.1, 0.5, 0.666666655555556},
      {"both zero is 0, not NaN", 0.0, 0.0, 0.0},
      {"no clipping to [-1, 1]", -1.0, 1.0, 2e8},
      {"zero denominator is NaN", 0.0, -1e-08, nan},
      {"NaN band", nan, 0.3, nan},
      {"infinite band gives inf/inf", inf, 0.3, nan},
  };
  for (const auto& c : cases) {
    const auto out = compute_ndvi(as_band(c.red), as_band(c.nir));
    static_assert(std::is_same_v<decltype(out)::value_type, double>);
    ASSERT_EQ(out.ndim(), 0u) << c.what;
    if (std::isnan(c.expect)) {
      EXPECT_TRUE(std::isnan(out.data()[0])) << c.what;
    } else {
      EXPECT_NEAR(out.data()[0], c.expect, 1e-12 * std::max(1.0, std::fabs(c.expect))) << c.what;
    }
  }

  // float32 arithmetic: the epsilon vanishes next to 0.6 and the result is the float quotient.
  const float red = 0.1f, nir = 0.5f;
  const auto f = compute_ndvi(as_band(red), as_band(nir));
  static_assert(std::is_same_v<decltype(f)::value_type, float>);
  EXPECT_EQ(f.data()[0], (0.5f - 0.1f) / (0.5f + 0.1f));
  EXPECT_FLOAT_EQ(f.data()[0], 0.666666627f);

  // Overflow past float32 is NaN in float32 but finite in double.
  EXPECT_TRUE(std::isnan(compute_ndvi(as_band(-3e30f), as_band(3e30f)).data()[0]));
  EXPECT_NEAR(compute_ndvi(as_band(-3e30), as_band(3e30)).data()[0], 6e38, 1e24);

  // float16: the epsilon is 0, so 0/0 is NaN.
  const half z(0.0f);
  EXPECT_TRUE(std::isnan(compute_ndvi(as_band(z), as_band(z)).data()[0].to_float()));
}

TEST(SpectralIndices, EviWaterMoistureAndBandOrder) {
  EXPECT_NEAR(compute_evi(as_band(0.05), as_band(0.1), as_band(0.4)).data()[0], 0.461538458698225, 1e-14);
  EXPECT_EQ(compute_evi(as_band(0.0), as_band(0.0), as_band(0.0)).data()[0], 0.0);
  // An infinite blue only makes the denominator infinite.
  EXPECT_EQ(compute_evi(as_band(std::numeric_limits<double>::infinity()), as_band(0.1), as_band(0.4)).data()[0], 0.0);
  // Other coefficients enter at the same places: g=1, c1=c2=0, l=0 -> (nir-red)/(nir+eps).
  EXPECT_NEAR(compute_evi(as_band(0.3), as_band(0.1), as_band(0.5), {.g = 1, .c1 = 0, .c2 = 0, .l = 0}).data()[0],
              0.4 / 0.5, 1e-7);

  EXPECT_NEAR(compute_ndwi(as_band(0.5), as_band(0.1)).data()[0], 0.4 / 0.6, 1e-7);   // green - nir
  EXPECT_NEAR(compute_ndmi(as_band(0.5), as_band(0.1)).data()[0], 0.4 / 0.6, 1e-7);   // nir - swir
  EXPECT_NEAR(compute_ndvi(as_band(0.5), as_band(0.1)).data()[0], -0.4 / 0.6, 1e-7);  // nir - red
}

TEST(SpectralIndices, BroadcastingStridedViewsAndInputsUntouched) {
  auto red = arr<float>({2, 3}, {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f});
  const float nir = 0.5f;
  const auto out = compute_ndvi(as_band(red), as_band(nir));
  ASSERT_EQ(out.shape(), (Shape{2, 3}));
  EXPECT_FLOAT_EQ(out(1, 2), (0.5f - 0.3f) / (0.5f + 0.3f));
  EXPECT_EQ(red(0, 0), 0.1f);

  // (2, 1) against (3,) gives (2, 3); a strided column view is read without a copy.
  auto nir_col = arr<double>({2, 1}, {0.5, 0.7});
  auto red_row = arr<double>({3}, {0.1, 0.2, 0.3});
  const auto g = compute_ndvi(as_band(red_row), as_band(nir_col));
  ASSERT_EQ(g.shape(), (Shape{2, 3}));
  EXPECT_NEAR(g(1, 0), (0.7 - 0.1) / (0.8 + 1e-8), 1e-12);
  const auto col = red.view().slice(1, 1, 2);  // (2, 1), stride 3
  const auto s = compute_ndvi(ArrayView<const float>(col), as_band(nir));
  EXPECT_FLOAT_EQ(s(1, 0), (0.5f - 0.2f) / (0.5f + 0.2f));

  auto bad_a = arr<float>({3, 4}, std::vector<float>(12, 0.1f));
  auto bad_b = arr<float>({5}, std::vector<float>(5, 0.1f));
  EXPECT_THROW(compute_ndvi(as_band(bad_a), as_band(bad_b)), ValueError);

  // Mixed precision promotes to double; integer bands become double.
  auto i16 = arr<std::int16_t>({1}, {1000});
  const auto m = compute_ndvi(as_band(red_row), as_band(i16));
  static_assert(std::is_same_v<decltype(m)::value_type, double>);
  EXPECT_NEAR(m(0), (1000 - 0.1) / (1000.1 + 1e-8), 1e-12);
}

TEST(TemporalGradient, ForwardCentralBackwardAndIntegerRules) {
  const auto f = compute_temporal_gradient(as_band(arr<float>({4}, {1, 4, 9, 16})));
  EXPECT_EQ(f.to_vector(), (std::vector<float>{3, 4, 6, 7}));
  EXPECT_EQ(compute_temporal_gradient(as_band(arr<float>({2}, {1, 4}))).to_vector(), (std::vector<float>{3, 3}));
  EXPECT_EQ(compute_temporal_gradient(as_band(arr<int>({4}, {0, 0, 1, 1}))).to_vector(),
            (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(compute_temporal_gradient(as_band(arr<float>({4}, {0, 0, 1, 1}))).to_vector(),
            (std::vector<float>{0, 0.5f, 0.5f, 0}));
  EXPECT_EQ(compute_temporal_gradient(as_band(arr<std::uint8_t>({2}, {2, 1}))).to_vector(),
            (std::vector<std::uint8_t>{255, 255}));
  EXPECT_THROW(compute_temporal_gradient(as_band(arr<float>({1}, {1}))), IndexError);
  EXPECT_THROW(compute_temporal_gradient(as_band(arr<float>({0}, {}))), IndexError);
  EXPECT_THROW(compute_temporal_gradient(as_band(1.0f)), IndexError);

  // NaN inside: its own step stays finite, the neighbours become NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto n = compute_temporal_gradient(as_band(arr<float>({5}, {0, 1, nan, 3, 4})));
  EXPECT_TRUE(std::isnan(n(1)) && std::isnan(n(3)));
  EXPECT_EQ(n(2), 1.0f);

  // [T, N]: every column is its own series.
  const auto tn = compute_temporal_gradient(as_band(arr<double>({3, 2}, {0, 10, 1, 20, 4, 40})));
  EXPECT_EQ(tn.to_vector(), (std::vector<double>{1, 10, 2, 15, 3, 20}));
}

TEST(SpatialGradient, SobelRulesAndShapes) {
  // Value = column index: border columns see half the slope.
  const auto ramp = arr<double>({3, 3}, {0, 1, 2, 0, 1, 2, 0, 1, 2});
  auto [gx, gy] = compute_spatial_gradient(as_band(ramp));
  EXPECT_EQ(gx.to_vector(), (std::vector<double>{4, 8, 4, 4, 8, 4, 4, 8, 4}));
  EXPECT_EQ(gy.to_vector(), (std::vector<double>(9, 0.0)));
  const auto ramp_t = arr<double>({3, 3}, {0, 0, 0, 1, 1, 1, 2, 2, 2});
  auto [tx, ty] = compute_spatial_gradient(as_band(ramp_t));
  EXPECT_EQ(ty.to_vector(), (std::vector<double>{4, 4, 4, 8, 8, 8, 4, 4, 4}));
  EXPECT_EQ(tx.to_vector(), (std::vector<double>(9, 0.0)));

  // uint8 rows 2, 1, 0: responses -4, -8, -4 wrap modulo 256.
  const auto u8 = arr<std::uint8_t>({3, 3}, {2, 1, 0, 2, 1, 0, 2, 1, 0});
  auto [ux, uy] = compute_spatial_gradient(as_band(u8));
  EXPECT_EQ(ux.to_vector(), (std::vector<std::uint8_t>{252, 248, 252, 252, 248, 252, 252, 248, 252}));
  EXPECT_EQ(uy.to_vector(), (std::vector<std::uint8_t>(9, 0)));

  // A NaN reaches every window that holds it, its own pixel included.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto img = arr<float>({3, 4}, {1, 1, 1, 1, 1, nan, 1, 1, 1, 1, 1, 1});
  auto [nx, ny] = compute_spatial_gradient(as_band(img));
  EXPECT_TRUE(std::isnan(nx(1, 1)) && std::isnan(ny(0, 0)) && std::isnan(nx(2, 2)));
  EXPECT_EQ(nx(0, 3), 0.0f);

  // [H, W, C]: each channel as its own image.
  auto hwc = arr<double>({3, 3, 2}, {0, 0, 1, 0, 2, 0, 0, 0, 1, 0, 2, 0, 0, 0, 1, 0, 2, 0});
  auto [cx, cy] = compute_spatial_gradient(as_band(hwc));
  EXPECT_EQ(cx(1, 1, 0), 8.0);
  EXPECT_EQ(cx(1, 1, 1), 0.0);

  // Thin images and errors.
  auto [wx, wy] = compute_spatial_gradient(as_band(arr<float>({3, 1}, {1, 2, 3})));
  EXPECT_EQ(wx.to_vector(), (std::vector<float>{0, 0, 0}));
  EXPECT_THROW(compute_spatial_gradient(as_band(arr<float>({3}, {1, 2, 3}))), IndexError);
  EXPECT_THROW(compute_spatial_gradient(as_band(arr<float>({0, 3}, {}))), ValueError);
  auto [ex, ey] = compute_spatial_gradient(as_band(arr<float>({2, 2, 0}, {})));
  EXPECT_EQ(ex.size(), 0u);
}

}  // namespace
}  // namespace vesk
