/*
 * Looks a GDAL tool up in the PATH folders and runs it directly as a child process. Its output and
 * error text go to one temporary file, which is read back after the child has ended and quoted in
 * the exception if it failed. The two entry points are independent, so a test asks for missing
 * tools first and skips itself on a non-empty answer.
 */
#include "support/gdal_tools.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace vesk::test {

namespace fs = std::filesystem;

namespace {

// With PATH "/usr/bin:/bin" the first pass tests "/usr/bin" and leaves "/bin"; the second finds no
// colon, tests the whole rest and stops. An unset PATH counts as empty and finds nothing.
bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::string missing_gdal_tools(const std::vector<std::string>& tools) {
  for (const std::string& t : tools) {
    if (!on_path(t)) return t + " is not installed (Debian: gdal-bin)";
  }
  return {};
}

// `argv` must hold at least the tool's name, since args[0] is what gets started.
void run_gdal_tool(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  // What the tool prints goes to a temporary file, read back for the message.
  char name[] = "/tmp/vesk-gdal-tool-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error(command + ": cannot make a file for its output");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams share one open file and thus one write position, so neither overwrites the
  // other's text.
  posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fd);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  std::ostringstream out;
  out << std::ifstream(name).rdbuf();
  ::unlink(name);
  if (spawned != 0) throw std::runtime_error(command + ": cannot be started");
  // The message shows the raw wait status: on Linux an exit code of 1 reads as 256. A tool ended
  // by a signal also counts as failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(command + " failed (status " + std::to_string(status) + "): " + out.str());
  }
}

}  // namespace vesk::test
