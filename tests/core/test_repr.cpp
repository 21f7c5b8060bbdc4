/*
 * Checks that float_repr gives the shortest decimal text that reads back unchanged at the
 * argument's own width.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "vesk/core/repr.hpp"

using namespace vesk;

TEST(Repr, ShortestTextsForEachWidth) {
  EXPECT_EQ(float_repr(0.1), "0.1");
  EXPECT_EQ(float_repr(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(float_repr(0.1f), "0.1");
  EXPECT_EQ(float_repr(-9999.0f), "-9999.0");
  EXPECT_EQ(float_repr(1e-7f), "1e-07");
  EXPECT_EQ(float_repr(half(0.1f)), "0.1");
  // Halves near 65504 lie 32 apart, so 65500 already reads back as 65504.
  EXPECT_EQ(float_repr(half(65504.0f)), "65500.0");
  EXPECT_EQ(float_repr(std::nan("")), "nan");
  EXPECT_EQ(float_repr(-INFINITY), "-inf");
  EXPECT_EQ(layout_scientific("1.25e+20"), "1.25e+20");
  EXPECT_EQ(layout_scientific("-3e-05"), "-3e-05");
}
