#pragma once

// A piece of work run in a child process and killed at a chosen moment: how
// the tests stand in for a power cut or a kill -9 in the middle of a run.

#include <functional>

namespace vesk::test {

struct ChildRun {
  bool killed = false;  // the kill landed while the child still ran
  int status = 0;       // waitpid's status of the child
};

// Runs `work` in a child process (its standard output discarded; a throw
// ends it with exit code 1) and kills it as soon as `moment` holds.
ChildRun run_killed_when(const std::function<void()>& work, const std::function<bool()>& moment);

}  // namespace vesk::test
