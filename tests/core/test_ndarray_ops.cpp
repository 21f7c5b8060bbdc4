/*
 * Checks numeric array helpers against results worked out by hand or by a second, simpler rule.
 * The helpers in the unnamed namespace turn plain vectors into float, double, half or integer
 * arrays, and a reference percentile on sorted data serves as that second rule. Many checks are
 * repeated on strided views, where neighbouring elements are not adjacent in memory, so code that
 * walks the buffer without using the strides gives a wrong answer. The tests share only constants
 * and these stateless helpers and can run in any order. Random inputs come from generators with
 * fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vesk/core/ndarray_ops.hpp"

using namespace vesk;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr double kDNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDInf = std::numeric_limits<double>::infinity();

template <typename T>
NDArray<T> array1d(const std::vector<T>& v) {
  return NDArray<T>({v.size()}, v);
}

// The values pass through half's conversion from float one by one, so inputs that a half cannot
// hold exactly are rounded here, before the function under test sees them.
NDArray<half> halves(const std::vector<float>& v) {
  NDArray<half> out({v.size()});
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = half(v[i]);
  return out;
}

// NaN never equals itself, so two NaNs are matched explicitly. Infinities need no special case,
// because == already tells +inf from -inf.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The percentile rule on values sorted ascending, as a reference.
double reference_percentile(const std::vector<double>& x, double q) {
  // The rank is a fractional index into the sorted values. For 1..5 and q = 2.5 it is 0.025 * 4 =
  // 0.1, so the result lies a tenth of the way from 1 to 2, which is 1.1. The input must not be
  // empty, since size() - 1 would wrap around.
  const double r = q / 100.0 * static_cast<double>(x.size() - 1);
  const auto i = static_cast<std::size_t>(r);
  // At q = 100 the rank is the last index and has no upper neighbour, so the value stands in for
  // its own neighbour and the interpolation returns it unchanged.
  const double b = i + 1 < x.size() ? x[i + 1] : x[i];
  const double t = r - static_cast<double>(i);
  // Interpolation starts from the nearer end. The two forms are equal in exact arithmetic but can
  // round differently, and the selection test compares with EXPECT_EQ, so changing this expression
  // can break that test in the last bit.
  return t < 0.5 ? x[i] + (b - x[i]) * t : b - (b - x[i]) * (1.0 - t);
}

}  // namespace

TEST(NdarrayOps, IsFiniteAndCountNonzero) {
  const auto f = array1d<float>({0.0f, -0.0f, 1.5f, kNaN, kInf, -kInf, -2.0f});
  EXPECT_EQ(isfinite(f).to_vector(), (std::vector<bool>{true, true, true, false, false, false, true}));
  // 65504 is the largest finite half, so it must still count as finite.
  EXPECT_EQ(isfinite(halves({0.0f, kNaN, kInf, 65504.0f})).to_vector(), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(isfinite(array1d<double>({kDInf, 3.0})).to_vector(), (std::vector<bool>{false, true}));

  // NaN is not zero; -0.0 is.
  EXPECT_EQ(count_nonzero(f), 5u);
  EXPECT_EQ(count_nonzero(halves({0.0f, -0.0f, kNaN, 1.0f})), 2u);
  EXPECT_EQ(count_nonzero(array1d<std::int16_t>({0, 3, -1, 0})), 2u);
  NDArray<bool> mask({3, 4});
  mask(0, 1) = mask(2, 3) = mask(1, 0) = true;
  EXPECT_EQ(count_nonzero(mask), 3u);

  // Strided views: column 1 of the mask, and finiteness of a strided band.
  EXPECT_EQ(count_nonzero(mask.view().slice(1, 1, 2)), 1u);
  // Column 1 of this 2 x 3 array holds NaN and 3, hence {false, true}. Reading the buffer without
  // the stride would give NaN and 2 and pass just the same here, so the mask check above is the
  // stricter one for strides.
  NDArray<float> cube({2, 3}, std::vector<float>{1, kNaN, 2, kInf, 3, 4});
  EXPECT_EQ(isfinite(cube.view().slice(1, 1, 2)).to_vector(), (std::vector<bool>{false, true}));
}

TEST(NdarrayOps, NanMinMax) {
  EXPECT_EQ(nanmin(array1d<float>({3.0f, kNaN, -1.0f, 2.0f})), -1.0f);
  EXPECT_EQ(nanmax(array1d<float>({kNaN, 3.0f, kNaN, -1.0f})), 3.0f);
  EXPECT_EQ(nanmax(array1d<double>({1.0, kDInf})), kDInf);  // infinities take part
  EXPECT_EQ(nanmin(array1d<double>({-kDInf, kDNaN})), -kDInf);
  EXPECT_TRUE(std::isnan(nanmin(array1d<float>({kNaN, kNaN}))));
  EXPECT_TRUE(std::isnan(nanmax(array1d<double>({kDNaN}))));
  // No elements is an error, while elements that are all NaN give NaN. A shape such as {2, 0}
  // counts as empty although one of its axes is not zero.
  EXPECT_THROW(nanmin(NDArray<float>({0})), ValueError);
  EXPECT_THROW(nanmax(NDArray<double>({2, 0})), ValueError);

  // Halves, longer than one conversion block, with the extremes near the end.
  std::vector<float> v(10000, 1.0f);
  v[3] = kNaN;
  v[9001] = -7.5f;
  v[9998] = 300.0f;
  EXPECT_EQ(nanmin(halves(v)).to_float(), -7.5f);
  EXPECT_EQ(nanmax(halves(v)).to_float(), 300.0f);
  EXPECT_TRUE(std::isnan(nanmax(halves({kNaN})).to_float()));

  // A strided view: every other column.
  NDArray<float> grid({2, 4}, std::vector<float>{9, 1, kNaN, 2, 8, 3, 7, 4});
  ArrayView<float> cols = grid.view();
  // The strides are counted in elements: 4 to the next row and 2 to the next kept column. The view
  // therefore sees offsets 0, 2, 4 and 6, which hold 9, NaN, 8 and 7.
  const ArrayView<float> even(cols.data(), {2, 2}, {4, 2});
  EXPECT_EQ(nanmin(even), 7.0f);
  EXPECT_EQ(nanmax(even), 9.0f);
}

TEST(NdarrayOps, FiniteRangePerBand) {
  // rows x 3 bands; band 2 has no finite value in the valid rows.
  const std::vector<float> values = {
      1.0f,  10.0f, kNaN,   //
      -2.0f, kNaN,  kInf,   //
      50.0f, -50.f, 5.0f,   // invalid row: must not count
      4.0f,  kInf,  -kInf,  //
  };
  const bool valid[] = {true, true, false, true};
  // Band 0 sees 1, -2 and 4. Band 1 has 10 as its only finite value, so its minimum and maximum
  // agree. Band 2 sees NaN, +inf and -inf, so its range stays inverted at min = +inf and max =
  // -inf, which is how a caller recognises a band without data.
  const auto r = finite_range_per_band(values.data(), 4, 3, valid);
  EXPECT_EQ(r.min, (std::vector<float>{-2.0f, 10.0f, kInf}));
  EXPECT_EQ(r.max, (std::vector<float>{4.0f, 10.0f, -kInf}));

  // Without a mask the third row counts too: it widens band 0 to 50, lowers band 1 to -50 and
  // gives band 2 its only finite value, 5.
  const auto all = finite_range_per_band(values.data(), 4, 3);
  EXPECT_EQ(all.min, (std::vector<float>{-2.0f, -50.0f, 5.0f}));
  EXPECT_EQ(all.max, (std::vector<float>{50.0f, 10.0f, 5.0f}));

  // No valid row at all.
  const bool none[] = {false, false, false, false};
  const auto empty = finite_range_per_band(values.data(), 4, 3, none);
  EXPECT_EQ(empty.min, std::vector<float>(3, kInf));
  EXPECT_EQ(empty.max, std::vector<float>(3, -kInf));

  // A (T, H, W, C) cube of halves, long enough to span several conversion blocks.
  NDArray<half> cube({3, 40, 50, 2});
  // The last axis has two bands, so even flat indices fall in band 0 and odd ones in band 1. Odd
  // indices still reach the remainder 96, for example 193 = 97 + 96, which gives the maximum
  // checked below.
  for (std::size_t i = 0; i < cube.size(); ++i) cube[i] = half(static_cast<float>(i % 2 == 0 ? 7.5 : 1.0 * (i % 97)));
  // This is the very last of the 12000 elements, so a loop that drops its final block misses the
  // minimum.
  cube(2, 39, 49, 1) = half(-3.0f);
  cube(1, 0, 0, 0) = half(kNaN);
  const auto hr = finite_range_per_band(cube);
  EXPECT_EQ(hr.min[0].to_float(), 7.5f);
  EXPECT_EQ(hr.max[0].to_float(), 7.5f);
  EXPECT_EQ(hr.min[1].to_float(), -3.0f);
  EXPECT_EQ(hr.max[1].to_float(), 96.0f);

  EXPECT_THROW(finite_range_per_band(NDArray<float>(Shape{}).view()), ValueError);
  // Keeping only band 0 leaves its values two elements apart in memory, and this form is refused
  // rather than computed.
  EXPECT_THROW(finite_range_per_band(cube.view().slice(3, 0, 1)), ValueError);
}

TEST(NdarrayOps, PercentileKnownValues) {
  // The sample 1..5 in shuffled order, against the values the common array library gives.
  const auto s = array1d<double>({3, 1, 2, 5, 4});
  struct Case {
    double q;
    double expect;
  };
  // With five values the rank is q / 25. For q = 95 it is 3.8, which gives 4 + 0.8 * (5 - 4) =
  // 4.8.
  const Case cases[] = {{0, 1.0},  {1, 1.04}, {2, 1.08},  {2.5, 1.1}, {5, 1.2},
                        {50, 3.0}, {95, 4.8}, {98, 4.92}, {99, 4.96}, {100, 5.0}};
  for (const auto& c : cases) EXPECT_NEAR(percentile(s, c.q), c.expect, 1e-12) << c.q;

  // The 101 values run from 100 down to 0, so the rank equals q and so does the expected result.
  NDArray<double> hundred({101});
  for (std::size_t i = 0; i < 101; ++i) hundred[i] = static_cast<double>(100 - i);
  EXPECT_DOUBLE_EQ(percentile(hundred, 2.5), 2.5);
  EXPECT_DOUBLE_EQ(percentile(hundred, 99), 99.0);

  EXPECT_EQ(percentile(array1d<float>({0.25f}), 37.0), 0.25);
  EXPECT_EQ(percentile(halves({2.0f, 1.0f}), 50.0), 1.5);

  // The requested ranks are not sorted, and the results must come back in the order of the
  // request.
  const double qs[] = {99.0, 0.0, 50.0};
  EXPECT_EQ(percentile(s.view(), qs), (std::vector<double>{reference_percentile({1, 2, 3, 4, 5}, 99), 1.0, 3.0}));
}

TEST(NdarrayOps, PercentileNaNEmptyAndRange) {
  EXPECT_TRUE(std::isnan(percentile(array1d<float>({1.0f, kNaN, 3.0f}), 50.0)));
  // Dropping the NaN leaves 1 and 3, whose midpoint is 2, whereas percentile lets a single NaN
  // decide the result.
  EXPECT_EQ(nanpercentile(array1d<float>({1.0f, kNaN, 3.0f}), 50.0), 2.0);
  EXPECT_TRUE(std::isnan(nanpercentile(array1d<float>({kNaN, kNaN}), 99.9)));
  EXPECT_TRUE(std::isnan(nanpercentile(NDArray<float>({0}), 10.0)));
  EXPECT_THROW(percentile(NDArray<float>({0}), 10.0), ValueError);
  // NaN needs its own case because both q < 0 and q > 100 are false for it, so a check written
  // that way would let it through.
  for (double q : {-0.1, 100.5, static_cast<double>(kDNaN)}) {
    EXPECT_THROW(percentile(array1d<float>({1.0f}), q), ValueError) << q;
    EXPECT_THROW(nanpercentile(array1d<float>({1.0f}), q), ValueError) << q;
  }
}

TEST(NdarrayOps, PercentileWithInfinities) {
  // The plain interpolation formula gives NaN in the first, third and fourth
  // cases (inf * 0, inf - inf); the values below are the mathematical ones.
  struct Case {
    std::vector<double> x;
    double q;
    double expect;
  };
  // In the fifth case the rank is 0.6, between -inf and 5, and the mathematical value is -inf at
  // any point short of the upper end. In the last case the rank falls exactly on +inf, so the
  // infinite lower neighbour must not turn it into NaN.
  const Case cases[] = {
      {{1.0, kDInf}, 0.0, 1.0},            // exact rank next to +inf
      {{1.0, kDInf}, 30.0, kDInf},         // between finite and +inf
      {{5.0, kDInf, kDInf}, 75.0, kDInf},  // between two +inf
      {{-kDInf, -kDInf, 2.0}, 25.0, -kDInf},
      {{-kDInf, 5.0}, 60.0, -kDInf},   // between -inf and finite
      {{-kDInf, kDInf}, 50.0, kDNaN},  // between -inf and +inf: undefined
      {{-kDInf, kDInf}, 100.0, kDInf},
  };
  for (const auto& c : cases) {
    const double got = nanpercentile(array1d<double>(c.x), c.q);
    EXPECT_TRUE(same(got, c.expect)) << c.q << " gave " << got;
  }
}

TEST(NdarrayOps, PercentileSelectionMatchesFullSort) {
  std::mt19937_64 gen(11);
  std::normal_distribution<float> dist;
  // One value has no neighbour to interpolate with and two have a single interval; the odd larger
  // sizes and 1000 give a mix of whole and fractional ranks.
  for (std::size_t n : {1u, 2u, 7u, 1000u, 50001u}) {
    NDArray<float> x({n});
    std::vector<double> ref(n);
    // One draw feeds both containers. Widening a float to double is exact, so the reference sorts
    // the same values that the function sees.
    for (std::size_t i = 0; i < n; ++i) ref[i] = x[i] = dist(gen);
    std::sort(ref.begin(), ref.end());
    // Few ranks take the selection path, many the sort path.
    std::vector<double> few = {99.9, 0.0, 37.3};
    std::vector<double> many;
    // The 41 ranks run from 0 to 100 in steps of 2.5, both ends included.
    for (int k = 0; k <= 40; ++k) many.push_back(2.5 * k);
    for (const auto* qs : {&few, &many}) {
      const auto got = percentile(x.view(), *qs);
      for (std::size_t k = 0; k < qs->size(); ++k) {
        // Equality is exact, so both paths must pick the same neighbours and also round the
        // interpolation as the reference does.
        EXPECT_EQ(got[k], reference_percentile(ref, (*qs)[k])) << n << " " << (*qs)[k];
      }
    }
  }
}

TEST(NdarrayOps, Linspace) {
  EXPECT_EQ(linspace(2.5, 7.25, 4), (std::vector<double>{2.5, 4.083333333333333, 5.666666666666666, 7.25}));
  EXPECT_EQ(linspace(0, 1, 7), (std::vector<double>{0.0, 0.16666666666666666, 0.3333333333333333, 0.5,
                                                    0.6666666666666666, 0.8333333333333333, 1.0}));
  // A single point is the start value, not the end, and zero points give an empty result.
  EXPECT_EQ(linspace(3, 10, 1), std::vector<double>{3.0});
  EXPECT_TRUE(linspace(3, 10, 0).empty());
  EXPECT_EQ(linspace(4, 4, 3), (std::vector<double>{4, 4, 4}));

  // Sampling 3000 rows and 4000 columns at 1600 points.
  const auto rows = linspace_rint(0, 2999, 1600);
  EXPECT_EQ(std::vector<std::int64_t>(rows.begin(), rows.begin() + 8),
            (std::vector<std::int64_t>{0, 2, 4, 6, 8, 9, 11, 13}));
  EXPECT_EQ(std::vector<std::int64_t>(rows.end() - 4, rows.end()), (std::vector<std::int64_t>{2993, 2995, 2997, 2999}));
  // The step is 3999 / 1599, or about 2.50094, just above a half, so the second point rounds to 3
  // and the fourth, about 7.503, to 8.
  const auto cols = linspace_rint(0, 3999, 1600);
  EXPECT_EQ(std::vector<std::int64_t>(cols.begin(), cols.begin() + 6), (std::vector<std::int64_t>{0, 3, 5, 8, 10, 13}));
  EXPECT_EQ(std::vector<std::int64_t>(cols.end() - 3, cols.end()), (std::vector<std::int64_t>{3994, 3996, 3999}));
  // Halves go to the even neighbour.
  EXPECT_EQ(linspace_rint(0.5, 3.5, 4), (std::vector<std::int64_t>{0, 2, 2, 4}));
  // Two overview rows sampled to three.
  EXPECT_EQ(linspace_rint(0, 1, 3), (std::vector<std::int64_t>{0, 0, 1}));
  // An infinite end has no integer to round to and is refused rather than clipped.
  EXPECT_THROW(linspace_rint(0, kDInf, 3), ValueError);
}

TEST(NdarrayOps, TakeOuter) {
  NDArray<int> a({3, 4, 2});
  // Every element holds its own flat index, so a wrong pick shows up as a wrong number.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int>(i);
  const std::int64_t rows[] = {2, 0, -1};
  // Indices may repeat and need not be sorted; the output keeps their order and duplicates.
  const std::int64_t cols[] = {3, 3, 1};
  const auto out = take_outer(a, rows, cols);
  ASSERT_EQ(out.shape(), (Shape{3, 3, 2}));
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      const std::size_t r = rows[i] < 0 ? 2 : static_cast<std::size_t>(rows[i]);
      for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(out(i, j, k), a(r, static_cast<std::size_t>(cols[j]), k));
    }
  }
  // 2-D, and a strided input (band 1 only).
  NDArray<bool> mask({2, 3});
  mask(1, 2) = true;
  const std::int64_t r2[] = {1, 1};
  const std::int64_t c2[] = {2, 0};
  EXPECT_EQ(take_outer(mask, r2, c2).to_vector(), (std::vector<bool>{true, false, true, false}));
  const auto band = take_outer(a.view().slice(2, 1, 2), rows, cols);
  EXPECT_EQ(band.shape(), (Shape{3, 3, 1}));
  // Row entry 1 is 0 and column entry 2 is 1, so the expected source is a(0, 1, 1), which holds 3.
  EXPECT_EQ(band(1, 2, 0), a(0, 1, 1));

  const std::int64_t bad_row[] = {3};
  // With four columns the lowest valid negative index is -4.
  const std::int64_t bad_neg[] = {-5};
  try {
    (void)take_outer(a, bad_row, cols);
    FAIL();
  } catch (const IndexError& e) {
    EXPECT_STREQ(e.what(), "index 3 is out of bounds for axis 0 with size 3");
  }
  EXPECT_THROW((void)take_outer(a, rows, bad_neg), IndexError);
  EXPECT_THROW((void)take_outer(NDArray<int>({4}), rows, cols), ValueError);
  // An empty index list is valid and still keeps the other axes in the result's shape.
  EXPECT_EQ(take_outer(a, std::span<const std::int64_t>(), cols).shape(), (Shape{0, 3, 2}));
}

TEST(NdarrayOps, BitPackingMostSignificantBitFirst) {
  // A 2 x 5 frame where pixels (0, 0) and (1, 4) are set packs to 0x80 0x40.
  NDArray<bool> frame({2, 5});
  // Pixel (1, 4) has flat index 9, which is the second highest bit of byte 1, or 0x40. Rows are
  // not padded to whole bytes.
  frame(0, 0) = frame(1, 4) = true;
  EXPECT_EQ(packbits(frame), (std::vector<std::uint8_t>{0x80, 0x40}));

  // A 3 x 3 frame from 0x80 0x00 has only (0, 0); from 0x00 0x80 only (2, 2).
  const std::uint8_t first[] = {0x80, 0x00};
  const std::uint8_t last[] = {0x00, 0x80};
  auto f1 = unpackbits(first, {3, 3});
  auto f2 = unpackbits(last, {3, 3});
  EXPECT_EQ(count_nonzero(f1), 1u);
  EXPECT_TRUE(f1(0, 0));
  EXPECT_EQ(count_nonzero(f2), 1u);
  EXPECT_TRUE(f2(2, 2));

  // In a 4 x 4 frame pixel (1, 3) is the low bit of byte 0, (2, 0) the high bit of byte 1.
  const std::uint8_t b4[] = {0x01, 0x80};
  auto f4 = unpackbits(b4, {4, 4});
  EXPECT_TRUE(f4(1, 3));
  EXPECT_TRUE(f4(2, 0));
  EXPECT_EQ(count_nonzero(f4), 2u);
  EXPECT_TRUE(packed_bit(b4, 7));
  EXPECT_TRUE(packed_bit(b4, 8));
  EXPECT_FALSE(packed_bit(b4, 9));
  EXPECT_FALSE(packed_bit(b4, 16));  // past the end reads 0

  // Exactly `count` bits: extra bits are ignored, missing ones read 0.
  const std::uint8_t ab[] = {0xA5, 0x80};
  // 0xA5 is 1010 0101, and the high four bits of 0x80 supply the remaining 1, 0, 0, 0.
  bool twelve[12];
  unpackbits(ab, 12, twelve);
  EXPECT_EQ(std::vector<bool>(twelve, twelve + 12), (std::vector<bool>{1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0}));
  const std::uint8_t ff[] = {0xFF};
  bool eleven[11];
  unpackbits(ff, 11, eleven);
  EXPECT_EQ(std::vector<bool>(eleven, eleven + 11), (std::vector<bool>{1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0}));
}

TEST(NdarrayOps, BitPackingRoundTrips) {
  std::mt19937 gen(3);
  // The sizes cover all remainders modulo 8 several times, the empty array, and lengths beyond 64
  // bits.
  for (std::size_t n = 0; n <= 70; ++n) {
    NDArray<bool> flags({n});
    NDArray<std::uint8_t> bytes({n});
    for (std::size_t i = 0; i < n; ++i) {
      flags[i] = gen() % 3 == 0;
      bytes[i] = flags[i] ? static_cast<std::uint8_t>(1 + gen() % 255) : 0;  // any non-zero is a 1
    }
    const auto packed = packbits(flags);
    ASSERT_EQ(packed.size(), packed_size(n));
    EXPECT_EQ(packbits(bytes), packed) << n;
    if (n % 8) {
      // For n = 11 the last byte holds 3 flags, so the mask is (1 << 5) - 1 = 0x1f. The guard also
      // keeps back() away from the empty result of n = 0.
      EXPECT_EQ(packed.back() & ((1u << (8 - n % 8)) - 1), 0u) << "padding bits must be 0";
    }
    EXPECT_EQ(unpackbits(packed, {n}).to_vector(), flags.to_vector()) << n;
  }
  // A strided view packs its own elements.
  NDArray<bool> m({4, 2});
  m(0, 1) = m(3, 1) = true;
  // Column 1 reads 1, 0, 0, 1, which fills the top four bits as 1001 and gives 0x90.
  EXPECT_EQ(packbits(m.view().slice(1, 1, 2)), std::vector<std::uint8_t>{0x90});
}

TEST(NdarrayOps, RintClip) {
  struct Case {
    double v;
    std::int64_t i8, i16, u8, i64;
  };
  const double big = 1e300;
  // Values are rounded to the even neighbour first and clipped afterwards: 127.5 becomes 128,
  // which int8 clips to 127 while int16 keeps it. The value just below 0.5 catches rounding done
  // as floor(v + 0.5), since that sum rounds up to 1. 9.3e18 lies just above the int64 maximum of
  // about 9.22e18, and NaN maps to 0.
  const Case cases[] = {
      {2.5, 2, 2, 2, 2},
      {3.5, 4, 4, 4, 4},
      {-2.5, -2, -2, 0, -2},
      {-0.5, 0, 0, 0, 0},
      {0.49999999999999994, 0, 0, 0, 0},
      {126.5, 126, 126, 126, 126},
      {127.5, 127, 128, 128, 128},
      {-128.6, -128, -129, 0, -129},
      {255.5, 127, 256, 255, 256},
      {40000.0, 127, 32767, 255, 40000},
      {big, 127, 32767, 255, std::numeric_limits<std::int64_t>::max()},
      {-kDInf, -128, -32768, 0, std::numeric_limits<std::int64_t>::min()},
      {9.3e18, 127, 32767, 255, std::numeric_limits<std::int64_t>::max()},
      {kDNaN, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rint_clip<std::int8_t>(c.v), c.i8) << c.v;
    EXPECT_EQ(rint_clip<std::int16_t>(c.v), c.i16) << c.v;
    EXPECT_EQ(rint_clip<std::uint8_t>(c.v), c.u8) << c.v;
    EXPECT_EQ(rint_clip<std::int64_t>(c.v), c.i64) << c.v;
  }
  // 2e19 exceeds the largest uint64, about 1.84e19, so it must saturate.
  EXPECT_EQ(rint_clip<std::uint64_t>(2e19), std::numeric_limits<std::uint64_t>::max());

  // Bulk forms from float and half.
  const float fv[] = {0.5f, 1.5f, -1.5f, 1e9f, kNaN};
  std::int16_t out[5];
  rint_clip(fv, 5, out);
  EXPECT_EQ(std::vector<std::int16_t>(out, out + 5), (std::vector<std::int16_t>{0, 2, -2, 32767, 0}));
  const half hv[] = {half(2.5f), half(-3.5f), half(kInf)};
  std::int8_t o8[3];
  rint_clip(hv, 3, o8);
  EXPECT_EQ(std::vector<std::int8_t>(o8, o8 + 3), (std::vector<std::int8_t>{2, -4, 127}));
}
