#pragma once

// Starting a thread the system may refuse. Without memory for another stack
// (an address-space limit) or under a limit on the threads of a process,
// std::thread throws std::system_error whose text, "Resource temporarily
// unavailable", names nothing; the threads of a run start through here so
// that the refusal says which thread could not start.

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "vesk/core/errors.hpp"

namespace vesk {

namespace detail {
// Throws what fail_thread_start_for_tests asked for when its countdown
// reaches this start.
void count_thread_start();
}  // namespace detail

// `body` on a new thread; a start the system refuses is a ResourceError
// "could not start <role> (<reason>)", `role` saying what the thread was for.
template <typename Body>
std::thread start_thread(const std::string& role, Body&& body) {
  try {
    detail::count_thread_start();
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    throw ResourceError("could not start " + role + " (" + e.what() + ")");
  }
}

// How a start made to fail for tests fails: refused as the system refuses a
// thread (std::system_error), or without memory for the thread's state or
// its name (std::bad_alloc, which start_thread passes on as it is).
enum class ThreadStartFailure { refused, out_of_memory };

// For tests: the n-th thread start_thread starts from now on fails as `how`
// says (0: none). Process-wide.
void fail_thread_start_for_tests(int n, ThreadStartFailure how = ThreadStartFailure::refused);

}  // namespace vesk
