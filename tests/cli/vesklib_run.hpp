#pragma once

// vesklib (and the example programs) run as a user runs them, for the tests
// of the command line.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vesk::test {

struct VesklibRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (each quoted for the shell) on one CPU thread and
// a small batch, so that training stays short on a busy machine, from `cwd`
// when it is given. `env` ("NAME=value ...") is set after those defaults and
// so wins over them. Standard output and error go through files in `scratch`.
inline VesklibRun run_program(const std::string& program, const std::filesystem::path& scratch,
                              const std::vector<std::string>& args, const std::string& env = "",
                              const std::filesystem::path& cwd = {}) {
  std::string cmd = cwd.empty() ? std::string() : "cd " + shell_quote(cwd.string()) + " && ";
  cmd += "OMP_NUM_THREADS=1 VESKLIB_NATIVE_BATCH_CAP=256 " + env + " " + shell_quote(program);
  for (const auto& a : args) cmd += " " + shell_quote(a);
  const std::filesystem::path out = scratch / "stdout.txt", err = scratch / "stderr.txt";
  cmd += " >" + shell_quote(out.string()) + " 2>" + shell_quote(err.string());
  const int raw = std::system(cmd.c_str());
  VesklibRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// vesklib, run as run_program runs a program.
inline VesklibRun run_vesklib(const std::filesystem::path& scratch, const std::vector<std::string>& args,
                              const std::string& env = "", const std::filesystem::path& cwd = {}) {
  return run_program(VESKLIB_PROGRAM, scratch, args, env, cwd);
}

}  // namespace vesk::test
