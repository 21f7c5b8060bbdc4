#include <gtest/gtest.h>

#include <clocale>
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
