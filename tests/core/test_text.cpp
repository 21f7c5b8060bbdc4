#include <gtest/gtest.h>

#include <string>

#include "vesk/core/text.hpp"

using namespace vesk;

// Case folding touches ASCII letters only: digits, punctuation and the bytes
// of UTF-8 sequences pass through whatever locale the process runs under.
TEST(Text, FoldsAsciiLettersOnly) {
  struct Case {
    std::string in, low, up;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Native_WGPU", "native_wgpu", "NATIVE_WGPU"},
      {"File.TIF", "file.tif", "FILE.TIF"},
      {"mse-1 @[`{", "mse-1 @[`{", "MSE-1 @[`{"},
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},
      {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower(c.in), c.low) << c.in;
    EXPECT_EQ(upper(c.in), c.up) << c.in;
  }
}

TEST(Text, StripsTheSixWhiteSpaceBytesAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"\t float16 \n", "float16"},
      {"a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not white space here
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip(c.in), c.out) << c.in;
    EXPECT_EQ(strip_view(c.in), c.out) << c.in;
  }
  const std::string held = "  view  ";
  const std::string_view v = strip_view(held);
  EXPECT_EQ(v.data(), held.data() + 2);  // a view into the argument, no copy
}
