#pragma once

#include <string>

namespace vesk::test {

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix);

// The same count once it has fallen to zero, or after a few seconds. A joined
// thread can stay listed by the kernel for a moment after pthread_join has
// returned (the join wakes when the thread clears its id, before the kernel
// has finished with it), so a check right after a join would be flaky.
int threads_left(const std::string& prefix);

}  // namespace vesk::test
