#include "vesk/core/thread_start.hpp"

#include <atomic>

namespace vesk {

namespace {
std::atomic<int> g_starts_until_failure{0};
}  // namespace

void detail::count_thread_start() {
  int left = g_starts_until_failure.load();
  while (left > 0 && !g_starts_until_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

void fail_thread_start_for_tests(int n) { g_starts_until_failure.store(n > 0 ? n : 0); }

}  // namespace vesk
