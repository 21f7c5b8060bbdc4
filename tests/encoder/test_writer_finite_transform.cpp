// The container's meta.json is JSON: a geotransform with an infinity or NaN
// (which would be written as a token strict readers refuse, and places no
// pixel) fails the save instead.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "compressor_test_util.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"

namespace vesk {
namespace {

TEST(WriterOuterMeta, NonFiniteGeotransformFailsTheSave) {
  VESKCompressor c = test::quiet_compressor();
  for (const char* bad :
       {R"({"transform": [Infinity, 0, 500000, 0, -10, 4200000]})", R"({"transform": [10, 0, 500000, 0, -10, NaN]})",
        R"({"transform": [10, 0, -Infinity, 0, -10, 4200000]})"}) {
    c.meta_info = json_loads(bad);
    const std::string message = test::error_text<ValueError>([&] { c.build_outer_meta({1, 1, 1, 1}); });
    EXPECT_THAT(message, ::testing::HasSubstr("holds a number that is not finite; a geotransform needs six finite "
                                              "numbers"))
        << bad;
  }
  // Nor one that maps every pixel onto one line, which readers refuse.
  for (const char* singular : {R"({"transform": [0, 0, 0, 0, 0, 0]})", R"({"transform": [10, 5, 500000, 20, 10, 0]})"}) {
    c.meta_info = json_loads(singular);
    const std::string message = test::error_text<ValueError>([&] { c.build_outer_meta({1, 1, 1, 1}); });
    EXPECT_THAT(message, ::testing::HasSubstr("is singular (a*e - b*d is 0); a geotransform must map pixels onto an "
                                              "area"))
        << singular;
  }
  c.meta_info = json_loads(R"({"transform": [10, 0, 500000, 0, -10, 4200000]})");
  EXPECT_NO_THROW(c.build_outer_meta({1, 1, 1, 1}));
}

}  // namespace
}  // namespace vesk
