// A progress bar still open when it is dropped draws its last line from its
// destructor, and drawing needs memory. A destructor may not throw: with no
// memory left the process must go on (the line may be lost); with memory the
// line is printed as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "failing_new.hpp"
#include "vesk/core/progress.hpp"

namespace vesk {
namespace {

using testing_alloc::t_allocations_fail;

TEST(ProgressBarWithoutMemory, ADroppedBarPrintsItsLastLineOrLosesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "allocations fail" : "allocations succeed");
    EXPECT_EXIT(
        {
          std::FILE* out = std::tmpfile();
          if (out == nullptr) std::_Exit(3);
          {
            ProgressBar bar("Training", 3, {.log_interval = 1e9, .out = out, .terminal = 0});
            bar.update(3);
            t_allocations_fail = fail;
          }
          t_allocations_fail = false;
          std::rewind(out);
          char buf[512] = {};
          const std::string_view text(buf, std::fread(buf, 1, sizeof buf - 1, out));
          const bool one_line = text.starts_with("Training: 100%|####################| 3/3 [") &&
                                text.ends_with("it/s]\n") && std::count(text.begin(), text.end(), '\n') == 1;
          std::_Exit(one_line || (fail && text.empty()) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace vesk
