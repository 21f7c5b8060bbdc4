// A collection's member jobs run on a pool whose workers report each
// finished job. The report happens on the worker's thread, outside any
// handler: if it allocated and the allocation failed, the process would end.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "failing_new.hpp"
#include "vesk/dataset/job_pool.hpp"

namespace vesk {
namespace {

using testing_alloc::t_allocations_fail;

TEST(JobPool, AWorkerReportsAFinishedJobWithoutAllocating) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Enough jobs for a list that grows to grow several times.
        constexpr std::size_t kJobs = 300;
        std::vector<int> ran(kJobs, 0);
        std::size_t reported = 0;
        {
          collection_detail::JobPool pool("vesk-test", 2, kJobs, [&](std::size_t k) {
            t_allocations_fail = false;
            ran[k] = 1;
            // From the end of the job to the start of the next, nothing the
            // worker does may need memory.
            t_allocations_fail = true;
          });
          for (; reported < kJobs; ++reported) {
            if (pool.next_done().second) std::_Exit(2);
          }
        }
        std::size_t done = 0;
        for (const int r : ran) done += static_cast<std::size_t>(r);
        std::_Exit(reported == kJobs && done == kJobs ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk
