#include "failing_new.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vesk::testing_alloc {
thread_local bool t_allocations_fail = false;
}  // namespace vesk::testing_alloc

// Plain malloc and free, but for a thread that asked for failures. The other
// unaligned variants (arrays, nothrow) reach these.
void* operator new(std::size_t n) {
  if (vesk::testing_alloc::t_allocations_fail) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
