/*
 * Counts this process's threads by the names Linux lists under /proc, once or repeatedly until
 * none match.
 */
#include "support/threads.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vesk::test {

int threads_named(const std::string& prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    // A thread that ended while the folder was listed has no comm left.
    if (!std::getline(comm, name)) continue;
    // Linux keeps at most 15 characters of a thread name, so a longer prefix never matches.
    if (name.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

int threads_left(const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = threads_named(prefix);
  // Polls every 2 ms; after 5 seconds the last count is returned, not an error.
  while (n != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    n = threads_named(prefix);
  }
  return n;
}

}  // namespace vesk::test
