#pragma once

// The worker pool of a collection's member jobs, and the list its workers
// report finished jobs on.

#include <omp.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vesk/core/thread_start.hpp"
#include "vesk/native/work_pool.hpp"

namespace vesk::collection_detail {

// The indices of finished jobs in the order they finished, with room for
// every job made up front: a worker reports a job without allocating, so the
// report cannot fail (a failure there, on a worker thread, would end the
// process, or leave the caller waiting for a job reported nowhere). Each job
// is reported once. Not synchronised: its owner guards it.
class DoneList {
 public:
  explicit DoneList(std::size_t n_jobs = 0) : slots_(n_jobs) {}
  void push(std::size_t k) noexcept { slots_[tail_++] = k; }
  bool empty() const noexcept { return head_ == tail_; }
  std::size_t pop() noexcept { return slots_[head_++]; }

 private:
  std::vector<std::size_t> slots_;
  std::size_t head_ = 0, tail_ = 0;
};

// Runs jobs 0..n-1 on up to `threads` named threads; finished job indices
// come back in completion order. Destruction stops handing out jobs and
// joins every thread.
class JobPool {
 public:
  JobPool(const std::string& name, std::int64_t threads, std::size_t n_jobs, std::function<void(std::size_t)> run)
      : n_(n_jobs), run_(std::move(run)), errors_(n_jobs), done_(n_jobs) {
    const int hw = native::detail::usable_cores();
    // Each member read may decode on a team of its own: the teams together
    // should fit the cores instead of multiplying them (and never exceed
    // what the caller allows its own thread).
    const int decoder_threads =
        std::max(1, std::min(omp_get_max_threads(), hw / static_cast<int>(std::max<std::int64_t>(1, threads))));
    // A worker that cannot start (refused, or no memory for its state)
    // leaves the jobs to those that did; without any the error goes on,
    // nothing left running. Reserved first so that keeping a started
    // thread never allocates.
    threads_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, threads)));
    for (std::int64_t w = 0; w < threads; ++w) {
      try {
        threads_.push_back(start_thread("a " + name + " worker", [this, name, w, decoder_threads] {
          const std::string tname = (name + "-" + std::to_string(w)).substr(0, 15);
          pthread_setname_np(pthread_self(), tname.c_str());
          omp_set_num_threads(decoder_threads);
          for (;;) {
            if (stop_) return;
            const std::size_t k = next_.fetch_add(1);
            if (k >= n_) return;
            try {
              run_(k);
            } catch (...) {
              errors_[k] = std::current_exception();
            }
            {
              std::lock_guard lock(m_);
              done_.push(k);
            }
            cv_.notify_all();
          }
        }));
      } catch (...) {
        if (threads_.empty()) throw;
        break;
      }
    }
  }
  ~JobPool() { shutdown(); }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // The next finished job and its error (null when it succeeded).
  std::pair<std::size_t, std::exception_ptr> next_done() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !done_.empty(); });
    const std::size_t k = done_.pop();
    return {k, errors_[k]};
  }
  void shutdown() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::exception_ptr error(std::size_t k) const { return errors_[k]; }

 private:
  std::size_t n_;
  std::function<void(std::size_t)> run_;
  std::vector<std::exception_ptr> errors_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  DoneList done_;  // guarded by m_
  std::vector<std::thread> threads_;
};

}  // namespace vesk::collection_detail
