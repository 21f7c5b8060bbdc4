// An encode held to a few cores (taskset, a container's cpuset, a batch
// job's allocation), once with the machine's other cores idle and once with
// a busy process on each of them. Work that never runs on the encode's cores
// competes with none of its threads, so the two times should be the same;
// the bench prints their ratio (goal: at most 1.15).
//
// The input is the sample generator's cube of 128 x 128 pixels, 12 dates and
// 4 bands, encoded as `taskset -c <cores> vesklib auto_encode IN OUT` does it.
// Each encode runs in a child process, so that its processors and its work
// pool are its own; idle and busy rounds alternate, and the medians count.
//
//   bench_held_cores [--cores 4] [--busy N] [--rounds 5] [--batch-cap 4096 | --batch-cap none]
//                    [--work /tmp/vesk_bench_held_cores]
//
// --busy keeps only the first N of the other processors busy (default: all
// of them). With every one busy, the machine's own short tasks (daemons, the
// shell) can only run on the encode's cores and preempt its threads there;
// with a few left idle they run on those, as on most shared machines.

#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../apps/make_sample/sample_cube.hpp"
#include "../apps/make_sample/sample_writer.hpp"
#include "median.hpp"
#include "options.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

cpu_set_t set_of(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  return set;
}

// One busy process held to each of `cpus`, until the object ends.
class BusyProcesses {
 public:
  explicit BusyProcesses(const std::vector<int>& cpus) {
    for (const int c : cpus) {
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        const cpu_set_t one = set_of({c});
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
        volatile unsigned long spins = 0;
        while (true) spins = spins + 1;
      }
      pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The wall seconds of one encode in a child process held to `cores`.
double encode_held_to(const std::vector<int>& cores, const fs::path& input, const fs::path& out) {
  fs::remove_all(vesk::tiled::parts_dir_for(out));
  fs::remove(out);
  const fs::path result_file = out.string() + ".seconds";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const cpu_set_t held = set_of(cores);
    if (sched_setaffinity(0, sizeof held, &held) != 0) _exit(3);
    if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
    vesk::set_library_output(stdout);
    try {
      const auto start = Clock::now();
      vesk::auto_encode(input, out, {});
      std::ofstream(result_file) << std::chrono::duration<double>(Clock::now() - start).count() << "\n";
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "encode failed: %s\n", e.what());
      _exit(2);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the encode failed");
  double seconds = 0;
  std::ifstream(result_file) >> seconds;
  return seconds;
}


}  // namespace

int main(int argc, char** argv) {
  int n_cores = 4, rounds = 5, n_busy = -1;
  std::string batch_cap = "4096", work_dir = (fs::temp_directory_path() / "vesk_bench_held_cores").string();
  bench_cli::Options opts("bench_held_cores",
                          "auto_encode of the 128 x 128 x 12 x 4 sample held to the last N processors, with the "
                          "other processors\nidle and then busy, in alternating rounds; prints the ratio of the "
                          "median times (goal <= 1.15).");
  opts.option("--cores", "N", n_cores, 1, 4096, "processors the encode is held to")
      .option("--busy", "N", n_busy, 0, 4096, "keep only N of the other processors busy (default: all of them)")
      .option("--rounds", "N", rounds, 1, 1000, "idle and busy encodes each")
      .option("--work", "DIR", work_dir, "working folder (the sample is kept there)");
  bench_cli::add_batch_cap(opts, batch_cap);
  if (const auto status = opts.parse(argc, argv)) return *status;
  bench_cli::apply_batch_cap(batch_cap);
  const fs::path work = work_dir;
  const std::vector<int> cpus = allowed_cpus();
  if (static_cast<int>(cpus.size()) <= n_cores) {
    // The encode needs at least one more processor to keep busy.
    return opts.refuse("--cores", std::to_string(n_cores),
                       fmt::format("fewer than the {} processors this process may use", cpus.size()));
  }
  // The last processors, as `taskset -c 11-14` on a 15-core machine.
  const std::vector<int> held(cpus.end() - n_cores, cpus.end());
  std::vector<int> others(cpus.begin(), cpus.end() - n_cores);
  if (n_busy >= 0 && n_busy < static_cast<int>(others.size())) others.resize(static_cast<std::size_t>(n_busy));

  GDALAllRegister();
  fs::create_directories(work);
  const fs::path input = work / "sample_128x128x12x4";
  if (!fs::exists(input.string() + ".complete")) {
    fs::remove_all(input);
    vesk::sample::SampleCube cube({.width = 128, .height = 128, .dates = 12, .bands = 4});
    vesk::sample::write_sample_folder(cube, input);
    std::ofstream(input.string() + ".complete") << "ok\n";
  }
  const char* cap = std::getenv("VESKLIB_NATIVE_BATCH_CAP");
  fmt::print("auto_encode of 128 x 128 x 12 dates x 4 bands held to processors {}-{} ({} cores), batch cap {}; "
             "{} other processors busy in the busy rounds\n",
             held.front(), held.back(), n_cores, cap ? cap : "none", others.size());
  std::vector<double> idle, busy;
  for (int r = 0; r < rounds; ++r) {
    idle.push_back(encode_held_to(held, input, work / "idle.vesk"));
    {
      const BusyProcesses load(others);
      busy.push_back(encode_held_to(held, input, work / "busy.vesk"));
    }
    fmt::print("  round {}: {:.2f} s idle, {:.2f} s with the other processors busy\n", r + 1, idle.back(), busy.back());
  }
  const double ratio = bench_stats::median(busy) / bench_stats::median(idle);
  fmt::print("median {:.2f} s idle, {:.2f} s busy: ratio {:.2f} (goal <= 1.15)\n", bench_stats::median(idle),
             bench_stats::median(busy), ratio);
  return 0;
}
