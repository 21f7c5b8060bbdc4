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
// Throws the system_error a refused thread start throws when the countdown
// set by fail_thread_start_for_tests reaches this start.
void count_thread_start();
}  // namespace detail

// `body` on a new thread; a start the system refuses is a RuntimeError
// "could not start <role> (<reason>)", `role` saying what the thread was for.
template <typename Body>
std::thread start_thread(const std::string& role, Body&& body) {
  try {
    detail::count_thread_start();
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    throw RuntimeError("could not start " + role + " (" + e.what() + ")");
  }
}

// For tests: the n-th thread start_thread starts from now on is refused as
// the system refuses one (0: none). Process-wide.
void fail_thread_start_for_tests(int n);

}  // namespace vesk
