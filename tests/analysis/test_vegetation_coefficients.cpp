// float16 Sobel responses rounded once from their exact sums, and EVI
// coefficients given as arrays that broadcast with the bands.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk/analysis/vegetation.hpp"
#include "vesk/core/errors.hpp"

namespace vesk {
namespace {

// The finite half nearest to x, ties to the even bit pattern, by looking at
// every finite half; infinity beyond the largest half's rounding bound.
float nearest_half(double x) {
  if (std::fabs(x) >= 65520.0) return x > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  double best = 0.0, best_err = std::numeric_limits<double>::infinity();
  std::uint16_t best_bits = 0;
  for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
    const float v = half_bits_to_float(static_cast<std::uint16_t>(bits));
    if (!std::isfinite(v)) continue;
    const double err = std::fabs(static_cast<double>(v) - x);
    if (err < best_err || (err == best_err && (bits & 1u) == 0 && (best_bits & 1u) == 1)) {
      best = v, best_err = err, best_bits = static_cast<std::uint16_t>(bits);
    }
  }
  return static_cast<float>(best);
}

TEST(SpatialGradientHalf, ResponsesAreRoundedOnceFromTheExactSum) {
  // A 3 x 3 image, zero but for its last column (top to bottom); the centre's
  // x response is top + 2 * middle + bottom.
  struct Case {
    float top, middle, bottom;
    float want;
  };
  const float tiny = std::ldexp(1.0f, -14);
  const Case cases[] = {
      {2048, 0.5f, tiny, 2050},        // just above the tie 2049: up
      {2048, 0.5f, 0, 2048},           // the tie itself: to even
      {2048, 0.5f, -tiny, 2048},       // just below the tie
      {2048, 1.5f, tiny, 2052},        // above the tie 2051
      {0.5f, 0.25f, tiny, 1.0f},       // exact enough
      {32768, 16384, 4, std::numeric_limits<float>::infinity()},  // 65540: past the largest half
  };
  for (const Case& c : cases) {
    NDArray<half> img(Shape{3, 3}, half(0.0f));
    img(0, 2) = half(c.top), img(1, 2) = half(c.middle), img(2, 2) = half(c.bottom);
    const double exact = static_cast<double>(img(0, 2).to_float()) + 2.0 * img(1, 2).to_float() + img(2, 2).to_float();
    const float want = nearest_half(exact);
    EXPECT_EQ(want, c.want) << exact;  // the table agrees with the scan
    const auto [gx, gy] = compute_spatial_gradient(as_band(img));
    EXPECT_EQ(gx(1, 1).to_float(), want) << "sum " << exact;
    // The same column laid along the rows gives the same y response.
    NDArray<half> t(Shape{3, 3}, half(0.0f));
    t(2, 0) = img(0, 2), t(2, 1) = img(1, 2), t(2, 2) = img(2, 2);
    EXPECT_EQ(compute_spatial_gradient(as_band(t)).second(1, 1).to_float(), want) << "sum " << exact;
  }
}

TEST(SpectralIndices, EviCoefficientsBroadcastWithTheBands) {
  // Two pixels of two dates: (date, pixel).
  const NDArray<double> blue(Shape{2, 2}, std::vector<double>{0.05, 0.06, 0.04, 0.05});
  const NDArray<double> red(Shape{2, 2}, std::vector<double>{0.1, 0.12, 0.08, 0.1});
  const NDArray<double> nir(Shape{2, 2}, std::vector<double>{0.4, 0.45, 0.5, 0.35});
  const auto evi = [](double b, double r, double n, double g, double c1, double c2, double l) {
    return (g * (n - r)) / ((((n + c1 * r) - c2 * b) + l) + 1e-08);
  };
  // A gain per pixel (last axis), a background per date (a column).
  const NDArray<double> g(Shape{2}, std::vector<double>{2.5, 2.0});
  const NDArray<double> l(Shape{2, 1}, std::vector<double>{1.0, 0.5});
  const auto out = compute_evi(blue.view(), red.view(), nir.view(), {.g = g, .l = l});
  ASSERT_EQ(out.shape(), (Shape{2, 2}));
  for (std::size_t d = 0; d < 2; ++d)
    for (std::size_t p = 0; p < 2; ++p)
      EXPECT_DOUBLE_EQ(out(d, p), evi(blue(d, p), red(d, p), nir(d, p), g[p], 6, 7.5, l[d])) << d << "," << p;
  // A coefficient array can widen the result: one band value, three gains.
  const NDArray<double> gains(Shape{3}, std::vector<double>{1.0, 2.0, 3.0});
  const auto wide = compute_evi(as_band(0.05), as_band(0.1), as_band(0.4), {.g = gains});
  ASSERT_EQ(wide.shape(), (Shape{3}));
  EXPECT_DOUBLE_EQ(wide[2], evi(0.05, 0.1, 0.4, 3.0, 6, 7.5, 1));
  // float32 bands keep their element type; the coefficients take it.
  const float fb = 0.05f, fr = 0.1f, fn = 0.4f;
  const auto f = compute_evi(as_band(fb), as_band(fr), as_band(fn), {.c1 = NDArray<double>(Shape{1}, 6.0)});
  static_assert(std::is_same_v<decltype(f)::value_type, float>);
  EXPECT_EQ(f[0], compute_evi(as_band(fb), as_band(fr), as_band(fn))[0]);
  // Shapes that do not combine.
  EXPECT_THROW(compute_evi(blue.view(), red.view(), nir.view(), {.c2 = NDArray<double>(Shape{3}, 7.5)}), ValueError);
}

}  // namespace
}  // namespace vesk
