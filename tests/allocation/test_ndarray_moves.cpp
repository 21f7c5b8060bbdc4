// Making, moving and emptying an array allocate nothing. The moves are
// noexcept, so an allocation failing inside one would end the process; and a
// worker that clears its result on a failure path (often a failure to
// allocate) must not need memory to do so.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "failing_new.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {
namespace {

using testing_alloc::t_allocations_fail;

TEST(NDArrayWithoutMemory, MakingMovingAndEmptyingAllocateNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NDArray<float> a({2, 3});
        std::iota(a.begin(), a.end(), 0.0f);
        const float* a_data = a.data();
        NDArray<float> b({4}, 7.0f);
        NDArray<float> c({3}, 1.0f);

        // A failure inside a move ends the process; one outside it is told.
        t_allocations_fail = true;
        try {
          NDArray<float> fresh;
          NDArray<float> taken(std::move(a));  // a full array into a new one
          fresh = std::move(taken);            // a full array over an empty one
          c = std::move(fresh);                // a full array over a full one
          b = NDArray<float>();                // an empty array over a full one
          NDArray<float> none(std::move(b));   // an empty array into a new one
          t_allocations_fail = false;

          bool ok = true;
          const auto vacant = [&](const NDArray<float>& x, const char* name) {
            if (x.shape() != Shape{0} || x.ndim() != 1 || x.size() != 0 || !x.empty()) {
              std::fprintf(stderr, "%s is not an empty array of shape (0,)\n", name);
              ok = false;
            }
          };
          vacant(a, "a");
          vacant(taken, "taken");
          vacant(fresh, "fresh");
          vacant(b, "b");
          vacant(none, "none");
          if (c.shape() != Shape{2, 3} || c.data() != a_data ||
              c.to_vector() != std::vector<float>{0, 1, 2, 3, 4, 5}) {
            std::fprintf(stderr, "c does not hold a's shape and values\n");
            ok = false;
          }
          std::_Exit(ok ? 0 : 1);
        } catch (const std::bad_alloc&) {
          t_allocations_fail = false;
          std::fprintf(stderr, "making an empty array allocated\n");
          std::_Exit(2);
        }
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk
