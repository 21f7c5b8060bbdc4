#include "vesk/dataset/piece_schedule.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "vesk/native/work_pool.hpp"

namespace vesk {

void run_piece_jobs(std::size_t n, int threads, const PieceJobs& jobs) {
  if (n == 0) return;
  std::atomic<std::size_t> next_plan{0}, unsettled{n};
  // Where each job stands. Its pieces: those not yet handed out, [first,
  // end) packed in one word so that threads take them from both ends, and
  // those not yet ended, all valid once `ready` is set. Then the same for
  // its finishing parts, valid once `finishing` is set.
  struct Progress {
    std::atomic<bool> ready{false}, finishing{false};
    std::atomic<std::uint64_t> left{0};
    std::atomic<std::size_t> remaining{0}, next_part{0}, parts_left{0};
    std::size_t parts = 0;
  };
  const auto at = std::make_unique<Progress[]>(n);
  // Job k's pieces have all ended: its finish is offered in parts, or the
  // job is done.
  const auto pieces_ended = [&](std::size_t k) {
    Progress& m = at[k];
    m.parts = jobs.finish(k);
    m.parts_left = m.parts;
    if (m.parts == 0) {
      --unsettled;
      jobs.done(k);
      return;
    }
    m.finishing.store(true);
  };
  const auto plan = [&](std::size_t k) {
    const std::size_t count = jobs.plan(k);
    at[k].remaining = count;
    at[k].left = count;
    at[k].ready.store(true);
    if (count == 0) pieces_ended(k);
  };
  if (jobs.plan_first) {
    native::detail::parallel_for(n, threads, [&](int, std::size_t k) { plan(k); });
    next_plan = n;
  }
  const auto P = static_cast<std::size_t>(threads);
  native::detail::parallel_for(P, threads, [&](int, std::size_t self) {
    // Plans first: a thread only ever waits below for work that running
    // threads have taken, so the loop cannot stall whatever the number of
    // threads that join it.
    for (std::size_t k; (k = next_plan.fetch_add(1)) < n;) plan(k);
    // The finishing parts, then pieces.
    const auto finish_part = [&]() {
      for (std::size_t k = 0; k < n; ++k) {
        Progress& m = at[k];
        if (!m.finishing.load()) continue;
        const std::size_t p = m.next_part.fetch_add(1);
        if (p >= m.parts) continue;
        if (p + 1 == m.parts) --unsettled;  // every part of it taken
        jobs.finish_part(k, p);
        if (m.parts_left.fetch_sub(1) == 1) jobs.done(k);
        return true;
      }
      return false;
    };
    const std::size_t home = self * n / P;
    const bool from_end = self % 2 == 1;
    const auto take = [&](std::atomic<std::uint64_t>& left, std::size_t& p) {
      std::uint64_t v = left.load();
      for (;;) {
        const std::uint64_t first = v >> 32, end = v & 0xffffffffu;
        if (first >= end) return false;
        const std::uint64_t want = from_end ? (first << 32) | (end - 1) : ((first + 1) << 32) | end;
        if (left.compare_exchange_weak(v, want)) {
          p = static_cast<std::size_t>(from_end ? end - 1 : first);
          return true;
        }
      }
    };
    const auto run_piece = [&]() {
      // A thread whose job is still being planned waits for it rather
      // than start on another job's piece and then change jobs.
      if (!at[home].ready.load()) return false;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t k = (home + j) % n;
        std::size_t p = 0;
        if (!at[k].ready.load() || !take(at[k].left, p)) continue;
        jobs.run_piece(k, p);
        if (at[k].remaining.fetch_sub(1) == 1) pieces_ended(k);
        return true;
      }
      return false;
    };
    while (unsettled.load() > 0) {
      if (finish_part() || run_piece()) continue;
      std::this_thread::yield();  // work taken by another thread is on its way
    }
  });
}

}  // namespace vesk
