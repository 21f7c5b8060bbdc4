// Trimming the heap from many threads at once under an allocator that is not
// glibc's: each trial is a fresh process (the arenas are set up once per
// process), started by a death test in the "threadsafe" style, which runs
// this program anew with the environment, and so the preload, it is given.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitized.hpp"
#include "vesk/core/heap_trim.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr bool kSanitizedHeap = test::kAddressSanitized;

std::optional<fs::path> installed_jemalloc() {
  for (const char* dir :
       {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"}) {
    const fs::path p = fs::path(dir) / "libjemalloc.so.2";
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

class ScopedPreload {
 public:
  explicit ScopedPreload(const std::optional<fs::path>& library) {
    if (const char* old = std::getenv("LD_PRELOAD")) old_ = old;
    if (library) ::setenv("LD_PRELOAD", library->c_str(), 1);
  }
  ~ScopedPreload() {
    if (old_) {
      ::setenv("LD_PRELOAD", old_->c_str(), 1);
    } else {
      ::unsetenv("LD_PRELOAD");
    }
  }
  ScopedPreload(const ScopedPreload&) = delete;
  ScopedPreload& operator=(const ScopedPreload&) = delete;

 private:
  std::optional<std::string> old_;
};

// Many threads released together into trim_heap; the process ends with 0
// when every one of them came back and ended, 3 when the preload did not
// take (glibc's allocator alone would not show the fault).
[[noreturn]] void trim_from_many_threads(bool expect_jemalloc) {
  if (expect_jemalloc && ::dlsym(RTLD_DEFAULT, "mallctl") == nullptr) std::_Exit(3);
  constexpr int kThreads = 16;
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      trim_heap();
    });
  }
  for (std::thread& t : threads) t.join();
  std::_Exit(0);
}

TEST(HeapTrim, ManyThreadsAtOnceUnderAnotherAllocatorEndCleanly) {
  // A sanitizer's allocator already stands in for glibc's (and refuses a
  // preloaded one); elsewhere jemalloc does.
  const std::optional<fs::path> jemalloc = kSanitizedHeap ? std::nullopt : installed_jemalloc();
  if (!kSanitizedHeap && !jemalloc) GTEST_SKIP() << "libjemalloc.so.2 is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ScopedPreload preload(jemalloc);
  // Unserialised, about half of such processes die (SIGSEGV in the trim, or
  // glibc's assertion on its arenas when a thread ends); 24 in a row ending
  // cleanly does not happen by chance.
  for (int trial = 0; trial < 24; ++trial) {
    EXPECT_EXIT(trim_from_many_threads(jemalloc.has_value()), testing::ExitedWithCode(0), "") << "trial " << trial;
  }
}

}  // namespace
}  // namespace vesk
