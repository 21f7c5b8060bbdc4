// This program replaces the global operator new and operator delete, so that
// a thread can make its own allocations fail and show that a path allocates
// nothing. A sanitizer's runtime replaces the same operators, so the program
// is left out of sanitizer builds (tests/CMakeLists.txt).

#pragma once

namespace vesk::testing_alloc {

// Set by a thread on itself: its allocations through operator new (plain,
// array and nothrow; not the aligned ones) fail.
extern thread_local bool t_allocations_fail;

}  // namespace vesk::testing_alloc
