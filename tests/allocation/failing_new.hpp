// This program replaces the global operator new and operator delete, so that
// a thread can make its own allocations fail and show that a path allocates
// nothing. A sanitizer's runtime replaces the same operators, so the program
// is left out of sanitizer builds (tests/CMakeLists.txt).

#pragma once

#include <cstddef>

namespace vesk::testing_alloc {

// Set by a thread on itself: its allocations through operator new (plain,
// array and nothrow; not the aligned ones) fail.
extern thread_local bool t_allocations_fail;

// Set by a thread on itself: after this many more of its allocations of at
// least t_counted_size bytes succeed, every later one fails, as when memory
// runs out part way through a piece of work (-1: never). Smaller blocks are
// still given: the JSON library's destructors allocate, and would end the
// process when they cannot.
extern thread_local long t_allocations_left;
extern thread_local std::size_t t_counted_size;

// The allocations of at least t_counted_size bytes the thread has made.
extern thread_local long t_allocations_made;

}  // namespace vesk::testing_alloc
