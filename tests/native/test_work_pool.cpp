#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vesk/core/thread_start.hpp"
#include "vesk/native/work_pool.hpp"

using vesk::native::detail::parallel_for;
using vesk::native::detail::pool_capacity;

namespace {

// Whether a helper takes part in a two-index loop: each index waits for the
// other to start, which only a second thread can do. A pool that miscounts
// its busy threads (after a failed, concurrent or nested loop) and so stops
// lending helpers fails here instead of silently running every loop alone.
bool a_helper_joins() {
  std::atomic<int> started{0};
  std::atomic<bool> met{true};
  parallel_for(2, 2, [&](int, std::size_t) {
    ++started;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (started.load() < 2) {
      if (std::chrono::steady_clock::now() > until) {
        met = false;
        return;
      }
      std::this_thread::yield();
    }
  });
  return met.load();
}

// Runs every index exactly once with slots below the limit, for loops from
// empty to much longer than the pool, and limits from 1 past the capacity.
TEST(WorkPool, EveryIndexOnceWithinTheSlotLimit) {
  for (const std::size_t count : {0u, 1u, 3u, 1000u}) {
    for (const int limit : {1, 2, pool_capacity(), pool_capacity() + 5}) {
      SCOPED_TRACE(testing::Message() << count << " indices, limit " << limit);
      std::vector<std::atomic<int>> runs(count);
      std::atomic<int> bad_slot{0};
      // Two indices of one slot never overlap: a slot's counter is only ever 0 or 1.
      std::vector<std::atomic<int>> busy(static_cast<std::size_t>(pool_capacity() + 5));
      std::atomic<int> overlap{0};
      parallel_for(count, limit, [&](int slot, std::size_t i) {
        if (slot < 0 || slot >= std::max(1, std::min(limit, pool_capacity()))) {
          ++bad_slot;
          return;
        }
        if (busy[static_cast<std::size_t>(slot)].fetch_add(1) != 0) ++overlap;
        ++runs[i];
        busy[static_cast<std::size_t>(slot)].fetch_sub(1);
      });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      EXPECT_EQ(bad_slot.load(), 0);
      EXPECT_EQ(overlap.load(), 0);
    }
  }
}

TEST(WorkPool, AnExceptionReachesTheCallerAfterTheLoop) {
  std::atomic<int> started{0};
  EXPECT_THROW(parallel_for(200, pool_capacity(),
                            [&](int, std::size_t i) {
                              ++started;
                              if (i == 7) throw std::runtime_error("index 7");
                            }),
               std::runtime_error);
  EXPECT_GE(started.load(), 8);
  // The pool still serves loops afterwards.
  std::atomic<int> n{0};
  parallel_for(50, pool_capacity(), [&](int, std::size_t) { ++n; });
  EXPECT_EQ(n.load(), 50);
  if (pool_capacity() > 1) {
    EXPECT_TRUE(a_helper_joins());
  }
}

// Callers on several threads at once share the pool, and a loop inside a
// loop's body finishes too (its caller does the work when no helper is free).
TEST(WorkPool, ConcurrentAndNestedCallers) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 4; ++k) {
    callers.emplace_back([&] {
      for (int rep = 0; rep < 20; ++rep) {
        parallel_for(16, pool_capacity(),
                     [&](int, std::size_t) { parallel_for(8, 2, [&](int, std::size_t) { ++total; }); });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4L * 20 * 16 * 8);
  if (pool_capacity() > 1) {
    EXPECT_TRUE(a_helper_joins());
  }
}

// A caller whose own indices are done while a helper still runs a long one
// sleeps instead of spinning or yielding for the whole time: its thread uses
// a small part of the wait's CPU time.
TEST(WorkPool, ACallerWaitingForALongIndexSleeps) {
  if (pool_capacity() < 2) GTEST_SKIP() << "no helper threads";
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  constexpr auto kHelperIndex = std::chrono::milliseconds(400);
  std::atomic<bool> helper_started{false};
  const auto cpu0 = thread_cpu();
  parallel_for(2, 2, [&](int slot, std::size_t) {
    if (slot != 0) {
      helper_started = true;
      std::this_thread::sleep_for(kHelperIndex);
      return;
    }
    // The caller's index waits (asleep) for a helper to take the other one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!helper_started.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto used = thread_cpu() - cpu0;
  ASSERT_TRUE(helper_started.load());
  EXPECT_LT(used, kHelperIndex / 4) << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
}

}  // namespace

namespace {

using vesk::native::detail::free_cores_hint;
using vesk::native::detail::kFreeCoresWindowMs;
using vesk::native::detail::usable_cores;

// Forks a process that spins until killed, held to `cpu` (-1: where this
// one may run).
pid_t spin_in_child(int cpu = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    }
    // A loop without side effects may be dropped by the compiler, and the
    // child would then run on as a copy of the test (killing its group).
    volatile unsigned long spins = 0;
    while (true) spins = spins + 1;
  }
  return pid;
}

void stop_children(std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pids.clear();
}

// Asks for the hint until `reached` holds of it or `seconds` pass; the last
// answer.
template <typename Pred>
int hint_once(Pred reached, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int h = free_cores_hint();
  while (!reached(h) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    h = free_cores_hint();
  }
  return h;
}

// The most free cores the hint gives over the window after the next one:
// each answer then rests on busy time gathered since the call. The most, not
// the fewest: other work on the machine (tests running beside this one) may
// take a core now and then, a miscount takes them all the time.
int most_in_the_second_window() {
  const auto from = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFreeCoresWindowMs + 40);
  const auto until = from + std::chrono::milliseconds(kFreeCoresWindowMs);
  int most = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int h = free_cores_hint();
    if (std::chrono::steady_clock::now() >= from) most = std::max(most, h);
  }
  return most;
}

// How many cores other processes took on this one's processors since it
// was made, as the kernel's busy ticks of those processors less this
// process's own time show it: the tests skip where other work really ran
// there, and only there.
class OthersOnMyProcessors {
 public:
  OthersOnMyProcessors() : busy_(busy_ticks()), own_(own_seconds()), at_(std::chrono::steady_clock::now()) {}
  double cores() const {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - at_).count();
    const double busy = (busy_ticks() - busy_) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return std::max(0.0, busy - (own_seconds() - own_)) / std::max(seconds, 1e-3);
  }

 private:
  static double busy_ticks() {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return 0.0;
    std::ifstream stat("/proc/stat");
    double sum = 0.0;
    for (std::string line; std::getline(stat, line);) {
      int cpu = -1;
      unsigned long long user = 0, nice = 0, system = 0;
      if (line.size() > 3 && std::isdigit(static_cast<unsigned char>(line[3])) &&
          std::sscanf(line.c_str(), "cpu%d %llu %llu %llu", &cpu, &user, &nice, &system) == 4 && cpu >= 0 &&
          cpu < CPU_SETSIZE && CPU_ISSET(cpu, &mine))
        sum += static_cast<double>(user + nice + system);
    }
    return sum;
  }
  static double own_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  double busy_;
  double own_;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

// With every core this process may use taken by running threads of other
// processes, loops whose participants wait on each other are told that
// (almost) no core is free; threads of the process itself (a batch producer,
// a read-ahead, helpers between two loops) are its own work and take none
// away.
TEST(WorkPool, FreeCoresFollowTheRunningThreadsOfOtherProcesses) {
  const int cores = usable_cores();
  const int idle = free_cores_hint();
  EXPECT_GE(idle, 1);
  EXPECT_LE(idle, cores);
  if (cores < 2) return;
  std::vector<pid_t> spinners;
  for (int i = 0; i < cores; ++i) {
    spinners.push_back(spin_in_child());
    ASSERT_GE(spinners.back(), 0);
  }
  const int loaded = hint_once([&](int h) { return h <= std::max(1, cores / 2); }, 30.0);
  stop_children(spinners);
  EXPECT_GE(loaded, 1);
  EXPECT_LE(loaded, std::max(1, cores / 2));

  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  // Joined however the test leaves, also when a thread cannot be started
  // (an address-space limit).
  struct JoinAll {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join_all{stop, busy};
  try {
    for (int i = 0; i < cores; ++i) {
      busy.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    }
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "could not start the busy threads: " << e.what();
  }
  const OthersOnMyProcessors others;
  const int own_load = most_in_the_second_window();
  const double others_cores = others.cores();
  stop = true;
  if (others_cores > 0.25) GTEST_SKIP() << "other processes took " << others_cores << " cores of this one's";
  EXPECT_GT(own_load, cores / 2);
}

// Processes running on processors this one may not use compete with none of
// its threads: held to half of the machine, it keeps every core of that half
// while the other half is busy.
TEST(WorkPool, ProcessesOnOtherProcessorsTakeNoFreeCores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 4) GTEST_SKIP() << "fewer than 4 processors to split";
  const std::size_t half = cpus.size() / 2;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    for (std::size_t k = 0; k < half; ++k) CPU_SET(cpus[k], &mine);
    if (sched_setaffinity(0, sizeof mine, &mine) != 0) _exit(2);
    const int cores = usable_cores();
    std::vector<pid_t> elsewhere;
    for (std::size_t k = half; k < cpus.size(); ++k) elsewhere.push_back(spin_in_child(cpus[k]));
    const OthersOnMyProcessors others;
    const int with_them = most_in_the_second_window();
    const double others_cores = others.cores();
    stop_children(elsewhere);
    if (others_cores > 0.25) _exit(77);
    if (with_them != cores) std::fprintf(stderr, "%d of %d cores free\n", with_them, cores);
    _exit(with_them == cores ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "other processes keep the processors of this one busy";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where the others ran, from two readings of the processors' busy ticks:
// only their time on this process's processors makes room, also where the
// readings list a host's processors (a container's /proc).
TEST(WorkPool, OthersShareFollowsWhereTheyRan) {
  using vesk::native::detail::others_share_on;
  // "cpuN user nice system idle ...", `busy` ticks of user time on each.
  const auto stat = [](int n, const std::map<int, int>& busy) {
    std::string text = "cpu  1 2 3 4 5 6 7 8 9 10\n";
    for (int c = 0; c < n; ++c) {
      const auto it = busy.find(c);
      text += "cpu" + std::to_string(c) + " " + std::to_string(1000 + (it == busy.end() ? 0 : it->second)) +
              " 0 100 5000 0 0 0 0 0 0\n";
    }
    return text + "intr 12345 0 0\nctxt 99\n";
  };
  const std::vector<int> ours{11, 12, 13, 14};
  const std::string before = stat(15, {});
  struct Case {
    const char* what;
    std::string after;
    std::vector<int> cpus;
    double own_ticks;
    double share;
  };
  const std::vector<Case> cases{
      {"others elsewhere, ours busy with its own work", stat(15, {{0, 20}, {1, 20}, {2, 20}, {11, 20}, {12, 20}, {13, 20}, {14, 20}}), ours, 80, 0.0},
      {"own time sampled a tick short", stat(15, {{0, 20}, {11, 19}, {12, 19}}), ours, 40, 0.0},
      {"others only on ours", stat(15, {{11, 20}, {12, 10}}), ours, 0, 1.0},
      {"others half on ours", stat(15, {{0, 20}, {11, 20}, {12, 10}}), ours, 10, 0.5},
      {"nothing ran", before, ours, 0, 0.0},
      {"every processor ours", stat(15, {{0, 20}}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 0, 1.0},
      {"none of ours listed", stat(15, {{0, 20}}), {40, 41}, 0, -1.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(others_share_on(before, c.after, c.cpus, c.own_ticks), c.share) << c.what;
  // A host's 64 processors seen from a container given four of them.
  const std::vector<int> given{40, 41, 42, 43};
  std::map<int, int> host;
  for (int c = 0; c < 64; ++c) host[c] = c < 40 ? 20 : 0;
  host[41] = 20;
  EXPECT_DOUBLE_EQ(others_share_on(stat(64, {}), stat(64, host), given, 0), 20.0 / 820.0);
  // A processor brought online between the readings, lines cut short or
  // garbled: left out, the rest still counts.
  EXPECT_DOUBLE_EQ(others_share_on("cpu11 1000 0 100\ncpu0 1000 0 100\n",
                                   "cpu11 1010 0 100\ncpu0 1010 0 100\ncpu3 99999 0 0\ncpu12 x\ncpu",
                                   ours, 0),
                   0.5);
}

// A process held to fewer processors (taskset, a container's cpuset, a batch
// job's allocation) counts only those: the pool would otherwise put several
// threads on each of them.
TEST(WorkPool, CoresFollowTheProcessAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(vesk::native::detail::usable_cores(), CPU_COUNT(&allowed));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &one);
        break;
      }
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
    // Past the sampling interval: the parent's last sample came with the fork.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const bool ok = vesk::native::detail::usable_cores() == 1 && vesk::native::detail::free_cores_hint() == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Inside a LoopLimit(1) scope loops run on the calling thread alone; the
// scope's end gives the helpers back.
TEST(WorkPool, ALoopLimitKeepsLoopsOnTheCallingThread) {
  if (pool_capacity() < 2) GTEST_SKIP() << "one processor";
  {
    const vesk::native::detail::LoopLimit alone(1);
    const std::thread::id me = std::this_thread::get_id();
    std::atomic<int> elsewhere{0};
    parallel_for(64, pool_capacity(), [&](int slot, std::size_t) {
      if (slot != 0 || std::this_thread::get_id() != me) ++elsewhere;
    });
    EXPECT_EQ(elsewhere.load(), 0);
  }
  EXPECT_TRUE(a_helper_joins());
}

// A share is read when each loop starts: work running beside other work gets
// more participants as the others end.
TEST(WorkPool, ALoopShareIsReadAtEachLoopsStart) {
  if (pool_capacity() < 3) GTEST_SKIP() << "fewer than three processors";
  std::atomic<int> share{1};
  const auto most_slots = [] {
    std::atomic<int> top{0};
    parallel_for(4000, pool_capacity(), [&](int slot, std::size_t) {
      for (int seen = top.load(); slot > seen && !top.compare_exchange_weak(seen, slot);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    });
    return top.load() + 1;
  };
  {
    const vesk::native::detail::LoopShare mine(share);
    EXPECT_EQ(vesk::native::detail::loop_participants_allowed(), 1);
    EXPECT_EQ(most_slots(), 1);
    share = 2;
    EXPECT_EQ(vesk::native::detail::loop_participants_allowed(), 2);
    EXPECT_LE(most_slots(), 2);
    {
      const vesk::native::detail::LoopLimit inner(1);  // the tighter of the two holds
      EXPECT_EQ(vesk::native::detail::loop_participants_allowed(), 1);
    }
  }
  EXPECT_EQ(vesk::native::detail::loop_participants_allowed(), pool_capacity());
}

// A loop as wide as the pool runs its helpers on processors of their own:
// each helper stays on one processor, no two share one, and none shares the
// caller's when the loop starts. Left to the kernel, two helpers could be
// queued on one processor while another idles, and every loop would wait for
// the second of them.
TEST(WorkPool, HelpersRunOnProcessorsOfTheirOwn) {
  const int n = pool_capacity();
  if (n < 2) GTEST_SKIP() << "one processor";
  std::map<std::thread::id, std::set<int>> seen;
  std::mutex m;
  const std::thread::id me = std::this_thread::get_id();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0};
    std::atomic<bool> met{true};
    parallel_for(static_cast<std::size_t>(n), n, [&](int, std::size_t) {
      ++started;
      // Every participant holds its index until all have started, so all of
      // them run at once.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started.load() < n) {
        if (std::chrono::steady_clock::now() > until) {
          met = false;
          break;
        }
        std::this_thread::yield();
      }
      if (std::this_thread::get_id() == me) return;
      std::lock_guard lock(m);
      seen[std::this_thread::get_id()].insert(sched_getcpu());
    });
    ASSERT_TRUE(met.load()) << "not every participant of a loop as wide as the pool started";
  }
  std::set<int> cpus;
  for (const auto& [id, on] : seen) {
    EXPECT_EQ(on.size(), 1u) << "a helper moved between processors";
    cpus.insert(on.begin(), on.end());
  }
  EXPECT_EQ(cpus.size(), seen.size()) << "two helpers share a processor";
}

// A pool that gets fewer threads than it asks for (the system refuses one
// under an address-space or thread limit, or there is no memory for another
// helper) runs its loops on the helpers it has instead of ending the process.
// Each case builds the pool afresh in a child that runs only it.
TEST(WorkPool, RunsOnTheHelpersItCouldStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using vesk::ThreadStartFailure;
  for (const ThreadStartFailure how : {ThreadStartFailure::refused, ThreadStartFailure::out_of_memory})
    for (const int failed : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "helper start " << failed
                                      << (how == ThreadStartFailure::refused ? " refused" : " without memory"));
      EXPECT_EXIT(
          {
            vesk::fail_thread_start_for_tests(failed, how);
            const int expected = std::min(vesk::native::detail::usable_cores(), failed);
            if (pool_capacity() != expected) {
              std::fprintf(stderr, "capacity %d, expected %d\n", pool_capacity(), expected);
              std::_Exit(1);
            }
            std::vector<std::atomic<int>> runs(1000);
            parallel_for(runs.size(), 64, [&](int, std::size_t i) { ++runs[i]; });
            for (const auto& r : runs)
              if (r.load() != 1) std::_Exit(2);
            if (expected > 1 && !a_helper_joins()) std::_Exit(3);
            std::_Exit(0);
          },
          testing::ExitedWithCode(0), "");
    }
}
