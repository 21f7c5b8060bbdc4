/*
 * Forks a child for the work while the parent polls the caller's condition, then kills the child
 * or collects its exit status.
 */
#include "support/killed_child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vesk::test {

ChildRun run_killed_when(const std::function<void()>& work, const std::function<bool()>& moment) {
  // Text still buffered here would be copied into the child and printed a second time.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(2);
    try {
      work();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ChildRun run;
  bool running = true;
  while (running && !moment()) {
    running = ::waitpid(child, &run.status, WNOHANG) == 0;
    if (running) ::usleep(50);
  }
  if (running) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &run.status, 0);
  }
  run.killed = running;
  return run;
}

}  // namespace vesk::test
