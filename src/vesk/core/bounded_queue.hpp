#pragma once

// A bounded blocking queue for producer threads. put/get wait at most the given
// time so that callers can poll a stop flag between attempts.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vesk {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Waits until there is room or the timeout passes; false on timeout (the
  // value is left untouched so the caller can retry with it).
  template <typename Rep, typename Period>
  bool put(T& value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_for(lock, timeout, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  template <typename Rep, typename Period>
  bool put(T&& value, std::chrono::duration<Rep, Period> timeout) {
    return put(value, timeout);
  }

  // Blocks without a time limit.
  void put(T value) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
  }

  template <typename Rep, typename Period>
  std::optional<T> get(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  T get() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    T out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return out;
  }

  std::optional<T> try_get() { return get(std::chrono::milliseconds(0)); }

  // Drops every queued item (used when a consumer stops early).
  void clear() {
    {
      std::lock_guard lock(mu_);
      items_.clear();
    }
    not_full_.notify_all();
  }

 private:
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
};

}  // namespace vesk
