/*
 * Checks conversion between 32-bit floats and 16-bit halves. A table pins exact bit patterns,
 * rounding and overflow included. The bulk converters are then compared with the portable ones, on
 * random floats in one direction and on every 16-bit pattern in the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vesk/core/half.hpp"

using namespace vesk;

TEST(Half, KnownValues) {
  struct Case {
    float in;
    std::uint16_t bits;
  };
  // Finite halves near 65504 are 32 apart, so 65520 is the tie with 65536; to even takes it out of
  // range, to infinity.
  const Case cases[] = {
      {0.0f, 0x0000},      {-0.0f, 0x8000},     {1.0f, 0x3c00},        {-2.0f, 0xc000},
      {65504.0f, 0x7bff},  {65520.0f, 0x7c00},  // rounds up to infinity
      {1e-8f, 0x0000},     {5.9604645e-8f, 0x0001},  // smallest subnormal
      {0.333333333f, 0x3555},
      {std::numeric_limits<float>::infinity(), 0x7c00},
      {1.0009765625f, 0x3c01},  // exactly representable
      {1.00048828125f, 0x3c00},  // halfway between 0x3c00 and 0x3c01: to even
      {1.00146484375f, 0x3c02},  // halfway between 0x3c01 and 0x3c02: to even
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_half_bits(c.in), c.bits) << c.in;
  }
  EXPECT_TRUE(std::isnan(half_bits_to_float(float_to_half_bits(std::nanf("")))));
  EXPECT_EQ(half_bits_to_float(0x0001), 5.9604645e-8f);
  EXPECT_EQ(half_bits_to_float(0x7bff), 65504.0f);
}

TEST(Half, BulkMatchesPortableOnRandomAndSpecialValues) {
  std::mt19937 gen(7);
  std::vector<float> v;
  // Draws whole 32-bit patterns, so subnormals, infinities and huge values can turn up, not just
  // ordinary numbers.
  std::uniform_int_distribution<std::uint32_t> bits;
  for (int i = 0; i < 100000; ++i) {
    std::uint32_t b = bits(gen);
    float f;
    std::memcpy(&f, &b, 4);
    if (std::isnan(f)) f = 1.5f;  // NaN payloads may legitimately differ
    v.push_back(f);
  }
  std::vector<std::uint16_t> fast(v.size()), slow(v.size());
  floats_to_halves(v.data(), fast.data(), v.size());
  floats_to_halves_portable(v.data(), slow.data(), v.size());
  EXPECT_EQ(fast, slow);

  std::vector<std::uint16_t> all(65536);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  std::vector<float> f1(all.size()), f2(all.size());
  halves_to_floats(all.data(), f1.data(), all.size());
  halves_to_floats_portable(all.data(), f2.data(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // NaN never equals itself, so it is tested by kind, and its payload is not required to survive
    // the round trip.
    if (std::isnan(f2[i])) {
      EXPECT_TRUE(std::isnan(f1[i]));
    } else {
      EXPECT_EQ(f1[i], f2[i]) << i;
      // Every finite half survives the round trip.
      EXPECT_EQ(float_to_half_bits(f2[i]), all[i]) << i;
    }
  }
}
