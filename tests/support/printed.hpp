#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vesk::test {

// Runs `fn` and returns what it printed on standard output, where the
// library's lines go in tests; the capture ends whether or not `fn` throws.
template <typename F>
std::string printed(F&& fn) {
  testing::internal::CaptureStdout();
  try {
    fn();
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace vesk::test
