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
  c.meta_info = json_loads(R"({"transform": [10, 0, 500000, 0, -10, 4200000]})");
  EXPECT_NO_THROW(c.build_outer_meta({1, 1, 1, 1}));
}

}  // namespace
}  // namespace vesk
