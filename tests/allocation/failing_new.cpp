#include "failing_new.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vesk::testing_alloc {
thread_local bool t_allocations_fail = false;
thread_local long t_allocations_left = -1;
thread_local std::size_t t_counted_size = 0;
thread_local long t_allocations_made = 0;
}  // namespace vesk::testing_alloc

// Plain malloc and free, but for a thread that asked for failures. The other
// unaligned variants (arrays, nothrow) reach these.
void* operator new(std::size_t n) {
  using namespace vesk::testing_alloc;
  if (t_allocations_fail) throw std::bad_alloc();
  if (n >= t_counted_size) {
    if (t_allocations_left == 0) throw std::bad_alloc();
    if (t_allocations_left > 0) --t_allocations_left;
    ++t_allocations_made;
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
