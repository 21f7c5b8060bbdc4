#include "vesk/native/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "vesk/core/thread_start.hpp"

namespace vesk::native::detail {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// How long a caller whose indices are all taken waits awake for the helpers
// running its last ones: pause instructions first, then turns of yielding its
// core; then it sleeps.
constexpr int kSpinTurns = 2000;
constexpr int kYieldTurns = 200;

struct Job {
  Job(std::size_t n, int max, const std::function<void(int, std::size_t)>* b)
      : count(n), max_participants(max), body(b) {}
  const std::size_t count;
  const int max_participants;
  const std::function<void(int, std::size_t)>* body;  // valid until the caller returns
  // Claimed indices and finished ones live on separate cache lines: every
  // participant writes both, and the caller polls `finished` while it waits.
  alignas(64) std::atomic<std::size_t> next{0};
  alignas(64) std::atomic<std::size_t> finished{0};
  alignas(64) std::atomic<int> slots{1};  // slot 0 is the caller's; guarded by the pool's mutex
  std::atomic<bool> failed{false};
  std::mutex mutex;  // guards error; `done` waits on it
  std::exception_ptr error;
  std::condition_variable done;  // the last index has finished
};

// Claims indices until none is left. The body is only touched for an index
// claimed below `count`, which the caller is still waiting for.
void work(Job& job, int slot) {
  while (true) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return;
    if (!job.failed.load(std::memory_order_relaxed)) {
      try {
        (*job.body)(slot, i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.mutex);
        if (!job.error) job.error = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
      }
    }
    if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
      // Taking the mutex orders this with a caller about to sleep: it either
      // sees every index finished or is already waiting when notified.
      { std::lock_guard<std::mutex> lock(job.mutex); }
      job.done.notify_all();
    }
  }
}

// Loops the calling thread is taking part in, as caller or helper: a loop
// started inside another's body runs on a thread that is already counted.
thread_local int t_depth = 0;

// The innermost LoopLimit of this thread; 0: none.
thread_local int t_limit = 0;
// The innermost LoopShare of this thread; null: none.
thread_local const std::atomic<int>* t_share = nullptr;

// The processors the calling thread may run on; empty when the affinity
// cannot be read.
std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

int cores_of(const std::vector<int>& cpus) {
  return cpus.empty() ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
                      : static_cast<int>(cpus.size());
}

class Pool {
 public:
  Pool() {
    const std::vector<int> cpus = allowed_cpus();
    capacity_ = cores_of(cpus);
    // One helper held to each processor the process may use. Left to
    // itself the kernel may queue two helpers on one processor while
    // another idles (virtual machines pack woken threads), and a loop of a
    // few milliseconds then waits for the second of them. With one helper
    // per processor a loop wakes the helpers of the processors its caller
    // is not on. Without processors to pin to (an affinity the process
    // cannot read) the helpers float, one fewer than the cores.
    const bool pin = capacity_ > 1 && !cpus.empty();
    const int n = pin ? capacity_ : capacity_ - 1;
    for (int k = 0; k < n; ++k) {
      try {
        helpers_.push_back(std::make_unique<Helper>());
        Helper& h = *helpers_.back();
        h.thread = start_thread("a helper thread of the work pool", [this, &h] { serve(h); });
      } catch (...) {
        // No more threads (an address-space or thread limit, or no memory
        // for another helper): loops run on the helpers already started and
        // their callers, fewer at once. An error passed on instead would
        // leave those helpers unjoined.
        if (!helpers_.empty() && !helpers_.back()->thread.joinable()) helpers_.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);  // the helpers started read it
        capacity_ = std::min(capacity_, static_cast<int>(helpers_.size()) + 1);
        break;
      }
      Helper& h = *helpers_.back();
      if (pin) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<std::size_t>(k)], &one);
        if (pthread_setaffinity_np(h.thread.native_handle(), sizeof one, &one) == 0)
          h.cpu = cpus[static_cast<std::size_t>(k)];
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    for (auto& h : helpers_) h->cv.notify_all();
    for (auto& h : helpers_) h->thread.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int capacity() const { return capacity_; }

  // A thread starts running loop bodies (a caller at the top level).
  void enter() { busy_.fetch_add(1, std::memory_order_relaxed); }
  // It stops; a helper turned away while every core was taken may now join
  // a loop that is still open.
  void leave() {
    busy_.fetch_sub(1, std::memory_order_relaxed);
    if (open_.load(std::memory_order_relaxed) > 0 && sleeping_.load(std::memory_order_relaxed) > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake(lock, 1);
    }
  }

  void post(const std::shared_ptr<Job>& job, int helpers_wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    open_.store(static_cast<int>(jobs_.size()), std::memory_order_relaxed);
    // Only as many helpers as there are free cores: callers busy in loops
    // of their own hold the others, and a helper more would only take
    // turns with them for a core.
    const int free = capacity_ - busy_.load(std::memory_order_relaxed);
    wake(lock, std::min(helpers_wanted, free));
  }

  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    remove(job.get());
  }

 private:
  struct Helper {
    int cpu = -1;         // the processor it is held to; -1: none. Set before the pool is shared
    bool asleep = false;  // guarded by mutex_
    bool woken = false;   // guarded by mutex_
    std::condition_variable cv;
    std::thread thread;
  };

  // Wakes up to n sleeping helpers, those held to another processor than
  // the calling thread's first; releases the lock.
  void wake(std::unique_lock<std::mutex>& lock, int n) {
    Helper* chosen[CPU_SETSIZE];
    int count = 0;
    const int here = sched_getcpu();
    n = std::min(n, CPU_SETSIZE);  // `chosen` holds no more
    for (int pass = 0; pass < 2 && count < n; ++pass)
      for (auto& h : helpers_) {
        if (count >= n) break;
        if (!h->asleep || h->woken || (pass == 0 && h->cpu >= 0 && h->cpu == here)) continue;
        h->woken = true;
        chosen[count++] = h.get();
      }
    lock.unlock();
    for (int k = 0; k < count; ++k) chosen[k]->cv.notify_one();
  }

  void remove(const Job* job) {
    const auto it = std::find_if(jobs_.begin(), jobs_.end(), [job](const auto& j) { return j.get() == job; });
    if (it != jobs_.end()) jobs_.erase(it);
    open_.store(static_cast<int>(jobs_.size()), std::memory_order_relaxed);
  }

  // The open loop with the fewest participants, so that helpers spread over
  // concurrent callers instead of all joining the first. Loops with no seat
  // or no index left are dropped on the way.
  std::shared_ptr<Job> pick() {
    std::shared_ptr<Job> best;
    for (std::size_t k = 0; k < jobs_.size();) {
      const auto& j = jobs_[k];
      if (j->slots.load(std::memory_order_relaxed) >= j->max_participants ||
          j->next.load(std::memory_order_relaxed) >= j->count) {
        jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      if (!best || j->slots.load(std::memory_order_relaxed) < best->slots.load(std::memory_order_relaxed)) best = j;
      ++k;
    }
    open_.store(static_cast<int>(jobs_.size()), std::memory_order_relaxed);
    return best;
  }

  void serve(Helper& me) {
    t_depth = 1;
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (stop_) return;
      std::shared_ptr<Job> job;
      if (busy_.load(std::memory_order_relaxed) < capacity_) job = pick();
      if (!job) {
        me.asleep = true;
        sleeping_.fetch_add(1, std::memory_order_relaxed);
        me.cv.wait(lock, [&] { return me.woken || stop_; });
        me.woken = false;
        me.asleep = false;
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      const int slot = job->slots.fetch_add(1, std::memory_order_relaxed);
      if (slot + 1 >= job->max_participants) remove(job.get());
      busy_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      work(*job, slot);
      job.reset();
      busy_.fetch_sub(1, std::memory_order_relaxed);
      lock.lock();
    }
  }

  int capacity_ = 1;
  alignas(64) std::atomic<int> busy_{0};      // threads running loop bodies, callers and helpers
  alignas(64) std::atomic<int> sleeping_{0};  // helpers waiting for work
  std::atomic<int> open_{0};                  // loops posted and not yet closed to helpers
  std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Helper>> helpers_;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

// Threads of this process the kernel counts as runnable now (state R in
// /proc/self/task/*/stat); 0 when that cannot be read.
int own_runnable_threads() {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  int running = 0;
  char path[320];
  char buf[512];
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) continue;
    buf[got] = '\0';
    // "TID (name) S ...": the name may hold spaces and parentheses, the
    // state follows the last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    if (close_paren && close_paren[1] == ' ' && close_paren[2] == 'R') ++running;
  }
  closedir(dir);
  return running;
}

}  // namespace

LoopLimit::LoopLimit(int n) : previous_(t_limit) { t_limit = std::max(1, n); }
LoopLimit::~LoopLimit() { t_limit = previous_; }

LoopShare::LoopShare(const std::atomic<int>& share) : previous_(t_share) { t_share = &share; }
LoopShare::~LoopShare() { t_share = previous_; }

int loop_participants_allowed() {
  int allowed = pool_capacity();
  if (t_limit > 0) allowed = std::min(allowed, t_limit);
  if (t_share) allowed = std::min(allowed, std::max(1, t_share->load(std::memory_order_relaxed)));
  return allowed;
}

int pool_capacity() { return pool().capacity(); }

int usable_cores() { return cores_of(allowed_cpus()); }

namespace {

// Busy ticks (user, nice, system) of each "cpuN" line, by processor number.
// Lines that do not parse are left out.
std::vector<std::pair<int, double>> busy_ticks_by_cpu(std::string_view stat) {
  std::vector<std::pair<int, double>> out;
  while (!stat.empty()) {
    const std::size_t end = std::min(stat.find('\n'), stat.size());
    const std::string line(stat.substr(0, end));
    stat.remove_prefix(std::min(stat.size(), end + 1));
    int cpu = -1;
    unsigned long long user = 0, nice = 0, system = 0;
    // "cpu " is the machine's sum, which the number would skip to.
    if (line.size() > 3 && line[3] >= '0' && line[3] <= '9' &&
        std::sscanf(line.c_str(), "cpu%d %llu %llu %llu", &cpu, &user, &nice, &system) == 4 && cpu >= 0)
      out.emplace_back(cpu, static_cast<double>(user) + static_cast<double>(nice) + static_cast<double>(system));
  }
  return out;
}

// The "cpuN" lines of /proc/stat (they come first; the interrupt counts
// after them can be long); empty when it cannot be read.
std::string read_cpu_lines() {
  std::string text;
  std::FILE* f = std::fopen("/proc/stat", "re");
  if (!f) return text;
  char line[512];
  bool in_cpus = false;
  while (std::fgets(line, sizeof line, f)) {
    const bool cpu_line = std::strncmp(line, "cpu", 3) == 0;
    if (!cpu_line && in_cpus) break;
    in_cpus = in_cpus || cpu_line;
    if (cpu_line) text += line;
    // A line longer than the buffer (none of the cpu lines are) is skipped
    // to its end.
    while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
    }
  }
  std::fclose(f);
  return text;
}

// CPU time of every thread of this process, ended ones included, in seconds.
double own_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

double others_share_on(std::string_view stat_before, std::string_view stat_after, const std::vector<int>& cpus,
                       double own_ticks) {
  const auto before = busy_ticks_by_cpu(stat_before);
  const auto after = busy_ticks_by_cpu(stat_after);
  const auto ours = [&](int cpu) { return std::find(cpus.begin(), cpus.end(), cpu) != cpus.end(); };
  bool any_ours = false, any_other = false;
  double on_ours = 0.0, elsewhere = 0.0;
  for (const auto& [cpu, ticks] : after) {
    const auto was = std::find_if(before.begin(), before.end(), [cpu = cpu](const auto& b) { return b.first == cpu; });
    if (was == before.end()) continue;  // a processor brought online in between
    const double ran = std::max(0.0, ticks - was->second);
    if (ours(cpu)) {
      any_ours = true;
      on_ours += ran;
    } else {
      any_other = true;
      elsewhere += ran;
    }
  }
  if (!any_ours) return -1.0;
  if (!any_other) return 1.0;
  // This process runs on its own processors only; the ticks are sampled, so
  // its exact time may exceed what they show.
  on_ours = std::max(0.0, on_ours - std::max(0.0, own_ticks));
  // Less than a tenth of a tick per processor is rounding, not work.
  if (on_ours + elsewhere < 0.1 * static_cast<double>(after.size())) return 0.0;
  return on_ours / (on_ours + elsewhere);
}

int free_cores_hint() {
  static std::atomic<std::int64_t> sampled_at{-1};
  static std::atomic<int> last{1};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const std::int64_t at = sampled_at.load(std::memory_order_relaxed);
  if (at >= 0 && now - at < 20) return last.load(std::memory_order_relaxed);
  // One thread renews the sample; the others take the last one meanwhile.
  static std::mutex renewing;
  std::unique_lock<std::mutex> lock(renewing, std::try_to_lock);
  if (!lock.owns_lock()) return at >= 0 ? last.load(std::memory_order_relaxed) : usable_cores();
  // Where the other processes run, from the processors' busy time over the
  // last window. The kernel counts runnable tasks for the whole machine:
  // held to some of its processors (taskset, a cpuset, a batch allocation),
  // the process would otherwise make room for work that never competes
  // with it. Until a first window has passed, they are taken to run
  // elsewhere.
  static std::string window_start;
  static std::int64_t window_start_at = 0;
  static double window_start_own = 0.0;
  static double share = 0.0;
  const std::vector<int> cpus = allowed_cpus();
  const int cores = cores_of(cpus);
  if (window_start.empty() || now - window_start_at >= kFreeCoresWindowMs) {
    std::string stat = read_cpu_lines();
    const double own = own_cpu_seconds();
    if (!stat.empty()) {
      const double s = others_share_on(window_start.empty() ? stat : window_start, stat, cpus,
                                       (own - window_start_own) * static_cast<double>(sysconf(_SC_CLK_TCK)));
      share = s < 0.0 ? 1.0 : s;
      window_start = std::move(stat);
      window_start_at = now;
      window_start_own = own;
    } else {
      share = 1.0;
    }
  }
  int free = cores;
  // "/proc/loadavg" reads "0.10 0.20 0.30 R/T PID": R tasks are runnable now,
  // this thread among them.
  if (std::FILE* f = std::fopen("/proc/loadavg", "re")) {
    double a, b, c;
    int running = 0, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) == 5 && running >= 1) {
      // The process's own runnable threads are not load to make room for:
      // pool helpers caught between two loops are about to sleep, and a
      // batch producer or a chunk read-ahead runs beside the step by design.
      // Counted, they made a lone encode on an idle machine train on a few
      // threads.
      const int others = std::max(0, running - std::max(1, own_runnable_threads()));
      const long competing = std::lround(static_cast<double>(others) * share);
      free = static_cast<int>(std::clamp<long>(cores - competing, 1, cores));
    }
    std::fclose(f);
  }
  last.store(free, std::memory_order_relaxed);
  sampled_at.store(now, std::memory_order_relaxed);
  return free;
}

void parallel_for(std::size_t count, int max_participants,
                  const std::function<void(int slot, std::size_t index)>& body) {
  if (count == 0) return;
  const int allowed = std::min(max_participants, loop_participants_allowed());
  const int limit =
      static_cast<int>(std::min<std::size_t>(count, static_cast<std::size_t>(std::clamp(allowed, 1, pool_capacity()))));
  if (limit == 1) {
    for (std::size_t i = 0; i < count; ++i) body(0, i);
    return;
  }
  auto job = std::make_shared<Job>(count, limit, &body);
  Pool& p = pool();
  const bool top = t_depth == 0;
  if (top) p.enter();
  ++t_depth;
  p.post(job, limit - 1);
  work(*job, 0);
  --t_depth;
  if (top) p.leave();
  p.withdraw(job);
  // What is left are indices helpers are running; they usually end within
  // one index's time. The caller first stays runnable instead of sleeping:
  // on a machine whose cores are all taken, a woken thread can wait a whole
  // scheduling period for one, which with several callers decoding at once
  // came to half of every frame. Past a short look it yields its core a few
  // times, which is what a preempted helper may need to finish; a helper
  // still busy after that has a long index, and the caller sleeps until the
  // last one ends rather than burn a core on waiting.
  auto all_finished = [&] { return job->finished.load(std::memory_order_acquire) >= count; };
  for (int spin = 0; !all_finished() && spin < kSpinTurns + kYieldTurns; ++spin) {
    if (spin < kSpinTurns) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
  if (!all_finished()) {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->done.wait(lock, all_finished);
  }
  if (job->error) std::rethrow_exception(job->error);
}

void parallel_ranges(std::size_t count, std::size_t range, int max_participants,
                     const std::function<void(std::size_t first, std::size_t last)>& body) {
  range = std::max<std::size_t>(1, range);
  parallel_for((count + range - 1) / range, max_participants,
               [&](int, std::size_t r) { body(r * range, std::min(count, (r + 1) * range)); });
}

}  // namespace vesk::native::detail
