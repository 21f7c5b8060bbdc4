#pragma once

// One process-wide set of helper threads for the native engine's parallel
// loops, shared by every caller.
//
// A loop is run by its caller, joined by whichever helpers are idle when it
// starts or become idle while it runs, up to the loop's own limit. The caller
// never waits for a particular helper to arrive: on a busy machine, where a
// helper may not get a core for milliseconds, the caller simply does more of
// the work itself. Idle helpers sleep; nothing spins while there is no work.
// Concurrent callers share the same helpers instead of each starting a team:
// a helper joins the open loop with the fewest participants, and only while
// callers and helpers busy with loops leave a core free, so the number of
// running threads stays at the core count. Each helper is held to one of the
// processors the process may use, and a loop wakes the helpers of the
// processors its caller is not on: otherwise the kernel may queue two of them
// on one processor while another idles, which virtual machines do readily.
// A caller whose indices are all taken waits for the helpers still running
// its last ones awake for a short while, yielding its core, and then sleeps
// until they end.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace vesk::native::detail {

// Runs body(slot, index) for every index in [0, count), returning when all
// have finished. `slot` identifies the participant within this loop, from 0
// (the caller) to max_participants - 1, so per-participant scratch can be
// indexed by it; one slot runs its indices one after another. At most
// max_participants threads (the caller included) take part. An exception
// thrown by the body is rethrown here after every started index has ended;
// indices not yet started are then skipped.
void parallel_for(std::size_t count, int max_participants,
                  const std::function<void(int slot, std::size_t index)>& body);

// parallel_for over [0, count) cut into ranges of `range` items (the last
// may be shorter): body(first, last) once per range.
void parallel_ranges(std::size_t count, std::size_t range, int max_participants,
                     const std::function<void(std::size_t first, std::size_t last)>& body);

// While one lives, loops the constructing thread starts use at most `n`
// participants (1: run inline). For work already spread over the cores in
// pieces: a piece that also splits its loops has its thread wait for
// helpers' parts, and a helper that loses its core holds the piece back.
class LoopLimit {
 public:
  explicit LoopLimit(int n);
  ~LoopLimit();
  LoopLimit(const LoopLimit&) = delete;
  LoopLimit& operator=(const LoopLimit&) = delete;

 private:
  int previous_;
};

// While one lives, loops the constructing thread starts use at most as many
// participants as `share` holds when each starts: for work running beside
// other work of its kind, whose share of the cores grows as the others end.
class LoopShare {
 public:
  explicit LoopShare(const std::atomic<int>& share);
  ~LoopShare();
  LoopShare(const LoopShare&) = delete;
  LoopShare& operator=(const LoopShare&) = delete;

 private:
  const std::atomic<int>* previous_;
};

// The most participants a loop this thread starts now may have, the
// innermost LoopLimit and LoopShare applied (pool_capacity() without them).
int loop_participants_allowed();

// Helper threads of the pool plus the caller: the most a loop can use.
int pool_capacity();

// Processors this process may run on (its CPU affinity, as set by taskset,
// a container's cpuset or a batch scheduler), 1 at least. The machine's
// processor count would put several threads on each allowed core.
int usable_cores();

// Cores not taken by running threads of other processes (1 at least, the
// core count at most), sampled at most every 20 ms. Loops whose participants
// wait on each other use it: a partner that gets no core stalls them all for
// a scheduler tick, which costs more than running on fewer threads. The
// kernel's count of runnable tasks less this process's own is the machine's;
// only the share of them that runs on this process's processors counts, as
// the processors' busy time over the last kFreeCoresWindowMs shows it.
int free_cores_hint();

// How long the busy time that places the other processes is gathered over.
inline constexpr int kFreeCoresWindowMs = 200;

// Of the CPU time other processes had between two readings of /proc/stat,
// the share they had on `cpus`; `own_ticks` is this process's CPU time in
// between (in the file's ticks), which ran on `cpus` alone. 1 when `cpus`
// hold every processor listed, 0 when the others had no time, -1 when no
// processor of `cpus` is listed in both readings.
double others_share_on(std::string_view stat_before, std::string_view stat_after, const std::vector<int>& cpus,
                       double own_ticks);

}  // namespace vesk::native::detail
