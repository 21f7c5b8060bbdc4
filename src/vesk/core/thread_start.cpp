/*
 * Keeps a process-wide countdown that makes one chosen thread start fail; at zero, starts go
 * through.
 */
#include "vesk/core/thread_start.hpp"

#include <atomic>
#include <new>

namespace vesk {

namespace {
std::atomic<int> g_starts_until_failure{0};
std::atomic<ThreadStartFailure> g_failure{ThreadStartFailure::refused};
}  // namespace

void detail::count_thread_start() {
  int left = g_starts_until_failure.load();
  while (left > 0 && !g_starts_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  // A successful exchange leaves `left` at the value before the decrement, so just the start that
  // took 1 to 0 throws.
  if (left != 1) return;
  if (g_failure.load() == ThreadStartFailure::out_of_memory) throw std::bad_alloc();
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void fail_thread_start_for_tests(int n, ThreadStartFailure how) {
  g_failure.store(how);
  g_starts_until_failure.store(n > 0 ? n : 0);
}

}  // namespace vesk
