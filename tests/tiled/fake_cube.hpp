#pragma once

// An in-memory data source for the tiled encoder's tests: values from a
// formula, optional no-data regions, and hooks that count reads, note the
// reading threads and fail a chosen read.

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vesk/sources/sources.hpp"

namespace vesk::test {

class FakeCube : public DataSource {
 public:
  FakeCube(std::int64_t t, std::int64_t h, std::int64_t w, std::int64_t c) {
    T = t;
    H = h;
    W = w;
    C = c;
    name = "fake";
    dtype = "float32";
  }

  // value(t, row, col, band); NaN marks a missing value.
  std::function<float(std::int64_t, std::int64_t, std::int64_t, std::int64_t)> value =
      [](std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t b) {
        return static_cast<float>(0.2 + 0.1 * b + 0.05 * std::sin(0.2 * r + 0.15 * c) + 0.03 * std::cos(0.9 * t));
      };
  // Reads of frames whose window starts at this (row, col) fail, once
  // `fail_after_reads` of them have passed: a run reads every frame of a
  // floating-point input once before any chunk trains, so a failure while
  // chunks train comes after that many reads of the window.
  std::optional<std::pair<std::int64_t, std::int64_t>> fail_window_at;
  int fail_after_reads = 0;
  std::atomic<int> window_reads{0};

  std::atomic<int> reads{0};
  std::atomic<int> failed_reads{0};
  std::mutex m;
  std::set<std::thread::id> threads;

  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override {
    check_window(r0, r1, c0, c1);
    if (fail_window_at && fail_window_at->first == r0 && fail_window_at->second == c0 &&
        window_reads++ >= fail_after_reads) {
      ++failed_reads;
      throw std::runtime_error("disk went away");
    }
    ++reads;
    {
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    }
    NDArray<float> out(
        Shape{static_cast<std::size_t>(r1 - r0), static_cast<std::size_t>(c1 - c0), static_cast<std::size_t>(C)});
    std::size_t i = 0;
    for (std::int64_t r = r0; r < r1; ++r)
      for (std::int64_t c = c0; c < c1; ++c)
        for (std::int64_t b = 0; b < C; ++b) out[i++] = value(t, r, c, b);
    return out;
  }
};

}  // namespace vesk::test
