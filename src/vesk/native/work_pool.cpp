#include "vesk/native/work_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vesk::native::detail {

namespace {

struct Job {
  Job(std::size_t n, int max, const std::function<void(int, std::size_t)>* b)
      : count(n), max_participants(max), body(b) {}
  const std::size_t count;
  const int max_participants;
  const std::function<void(int, std::size_t)>* body;  // valid until the caller returns
  std::atomic<std::size_t> next{0};
  std::atomic<int> slots{1};  // slot 0 is the caller's
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable done;
  std::exception_ptr error;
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
      std::lock_guard<std::mutex> lock(job.mutex);
      job.done.notify_all();
    }
  }
}

class Pool {
 public:
  Pool() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned k = 1; k < cores; ++k) helpers_.emplace_back([this] { serve(); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int capacity() const { return static_cast<int>(helpers_.size()) + 1; }

  void post(const std::shared_ptr<Job>& job, int helpers_wanted) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
    }
    for (int k = 0; k < helpers_wanted; ++k) wake_.notify_one();
  }

  void withdraw(const std::shared_ptr<Job>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    remove(job);
  }

 private:
  void remove(const std::shared_ptr<Job>& job) {
    const auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      const std::shared_ptr<Job> job = jobs_.front();
      const int slot = job->slots.fetch_add(1, std::memory_order_relaxed);
      const bool last_seat = slot + 1 >= job->max_participants;
      if (slot >= job->max_participants || job->next.load(std::memory_order_relaxed) >= job->count) {
        remove(job);
        continue;
      }
      if (last_seat) remove(job);
      lock.unlock();
      work(*job, slot);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

Pool& pool() {
  static Pool instance;
  return instance;
}

}  // namespace

int pool_capacity() { return pool().capacity(); }

void parallel_for(std::size_t count, int max_participants,
                  const std::function<void(int slot, std::size_t index)>& body) {
  if (count == 0) return;
  const int limit = static_cast<int>(std::min<std::size_t>(
      count, static_cast<std::size_t>(std::clamp(max_participants, 1, pool_capacity()))));
  if (limit == 1) {
    for (std::size_t i = 0; i < count; ++i) body(0, i);
    return;
  }
  auto job = std::make_shared<Job>(count, limit, &body);
  Pool& p = pool();
  p.post(job, limit - 1);
  work(*job, 0);
  p.withdraw(job);
  if (job->finished.load(std::memory_order_acquire) < count) {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->done.wait(lock, [&] { return job->finished.load(std::memory_order_acquire) == count; });
  }
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace vesk::native::detail
