// The overall line of a run of many chunks: where the run stands, how long it
// has taken and, once a step did work, about how long is left.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "vesk/core/progress.hpp"

namespace vesk {
namespace {

TEST(RunProgress, SaysWhereTheRunStands) {
  RunProgress run("[encode_tiled] chunk", 3);
  const std::vector<std::string> lines = {run.step_done(false), run.step_done(true), run.step_done(true)};
  // A reused step gives no rate to estimate from.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[encode_tiled\] chunk 1 of 3 done, \d\d:\d\d elapsed)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(\[encode_tiled\] chunk 2 of 3 done, \d\d:\d\d elapsed, about \d\d:\d\d left)")))
      << lines[1];
  // Nothing is left after the last one.
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[encode_tiled\] chunk 3 of 3 done, \d\d:\d\d elapsed)")))
      << lines[2];
}

}  // namespace
}  // namespace vesk
