// Reads and checks that run short of memory part way, at whichever block
// it comes: a read either fails with the lack of memory or gives
// the values of a read with memory to spare, and nothing of a failure is
// remembered, so the same dataset then reads as one that never ran short. A
// check of a good container never calls it invalid for want of memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "failing_new.hpp"
#include "support/dataset_fixture.hpp"
#include "support/deflated_members.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/work_pool.hpp"
#include "vesk/reader/container_check.hpp"

namespace vesk {
namespace {

using testing_alloc::t_allocations_left;
using testing_alloc::t_allocations_made;
using testing_alloc::t_counted_size;

bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Points at which to let memory run out in work of `total` allocations:
// every one of the first few, then evenly spread to the end.
std::vector<long> failure_points(long total) {
  std::vector<long> at;
  for (long n = 0; n < std::min(total, 40L); ++n) at.push_back(n);
  for (long n = 40; n < total; n += std::max(1L, (total - 40) / 160)) at.push_back(n);
  return at;
}

// Runs `work` with memory running out after `n` allocations of this thread;
// false when it ran out, any other failure passing on.
template <typename Work>
bool runs_with(long n, Work&& work) {
  t_allocations_left = n;
  try {
    work();
  } catch (const std::exception& e) {
    t_allocations_left = -1;
    if (!is_resource_failure(e)) throw;
    return false;
  }
  t_allocations_left = -1;
  return true;
}

class ShortOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Library lines allocate too; they are not what is checked here.
    saved_ = library_output();
    set_library_output(nullptr);
    // Blocks of a chunk's size: buffers, weights, masks, frames.
    t_counted_size = 1024;
  }
  void TearDown() override {
    t_allocations_left = -1;
    t_counted_size = 0;
    set_library_output(saved_);
  }
  std::FILE* saved_ = nullptr;
  // Every allocation on this thread: the loops of a read run inline.
  native::detail::LoopLimit inline_loops_{1};
};

TEST_F(ShortOfMemory, AReadFailsOrGivesTheValuesOfAReadWithMemoryToSpare) {
  const dataset_test::Grid& g =
      dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true, .residuals = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("short") / "g.vesk", g);
  DatasetOptions options;
  options.threads = 1;
  const std::int64_t T = g.spec.T;
  const auto read_all = [&](VESKDataset& ds, std::vector<NDArray<float>>& out) {
    out.clear();
    for (std::int64_t t = 0; t < T; ++t) out.push_back(ds.read(t));
  };
  const auto expect_values = [&](const std::vector<NDArray<float>>& got, const std::vector<NDArray<float>>& want,
                                 const std::string& when) {
    ASSERT_EQ(got.size(), want.size()) << when;
    for (std::size_t t = 0; t < got.size(); ++t) {
      ASSERT_EQ(got[t].shape(), want[t].shape()) << when;
      for (std::size_t k = 0; k < got[t].size(); ++k) ASSERT_TRUE(same(got[t][k], want[t][k])) << when << ", frame " << t;
    }
  };

  std::vector<NDArray<float>> want;
  long total = 0;
  {
    VESKDataset ds(path, options);
    const long before = t_allocations_made;
    read_all(ds, want);
    total = t_allocations_made - before;
  }
  std::size_t ran_out = 0;
  for (const long n : failure_points(total)) {
    const std::string when = "memory out after " + std::to_string(n) + " of " + std::to_string(total);
    VESKDataset ds(path, options);
    std::vector<NDArray<float>> got;
    if (runs_with(n, [&] { read_all(ds, got); })) {
      expect_values(got, want, when);
    } else {
      ++ran_out;
    }
    // With memory again, the chunk that could not be loaded is tried again.
    read_all(ds, got);
    expect_values(got, want, when + ", then with memory");
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(ran_out, 0u);
}

// Checks the container at `path` with memory running out at points spread
// over the allocations a full check makes; `then` sees every check that ran
// through. Returns how many ran out.
std::size_t checks_short_of_memory(const std::filesystem::path& path,
                                   const std::function<void(const ContainerCheck&)>& then) {
  long total = 0;
  {
    const long before = t_allocations_made;
    const Container c(path);
    (void)check_container(c);
    total = t_allocations_made - before;
  }
  std::size_t ran_out = 0;
  for (const long n : failure_points(total)) {
    SCOPED_TRACE("memory out after " + std::to_string(n) + " of " + std::to_string(total));
    // A ValueError here, the kind every fault of the file is, would be a
    // verdict the file does not deserve.
    ran_out += !runs_with(n, [&] {
      const Container c(path);
      const ContainerCheck check = check_container(c);
      t_allocations_left = -1;
      then(check);
    });
  }
  return ran_out;
}

TEST_F(ShortOfMemory, ACheckOfAGoodContainerGivesNoVerdictOfInvalid) {
  const dataset_test::Grid& g = dataset_test::grid({.nt = 2, .overlap = 2, .t_overlap = 1, .masks = true});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("check") / "g.vesk", g);
  EXPECT_GT(checks_short_of_memory(path, [&](const ContainerCheck& check) {
              EXPECT_EQ(check.loaded.size(), g.blobs.size());
            }),
            0u);
}

// The members besides the chunks are read through for their checksums as
// well: memory running out there is no verdict either.
TEST_F(ShortOfMemory, ACheckOfTheOtherMembersGivesNoVerdictOfInvalid) {
  const dataset_test::Grid& g = dataset_test::grid({});
  const auto path = dataset_test::write_grid(dataset_test::temp_dir("check_members") / "g.vesk", g);
  test::put_member(path, "metrics.json", std::string(300'000, ' ') + "{}");
  test::put_member(path, "notes.txt", std::string(3'000'000, 'x'));
  EXPECT_GT(checks_short_of_memory(path, [](const ContainerCheck&) {}), 0u);
}

}  // namespace
}  // namespace vesk
