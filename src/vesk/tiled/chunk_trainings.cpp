/*
 * Runs several chunk trainings at once, each on its own thread, within a limit on their number, a
 * memory budget and a split of the cores. A caller estimates a chunk with training_bytes, waits in
 * wait_for_room, passes the same figure to start, and calls finish at the end. The counts and the
 * first failure are guarded by mutex_; each training that ends lowers the counts and wakes the
 * waiters. A failure makes wait_for_room return false, and finish rethrows it.
 */
#include "vesk/tiled/chunk_trainings.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <variant>

#include "vesk/core/thread_start.hpp"
#include "vesk/native/work_pool.hpp"

namespace vesk::tiled {

namespace {

// Zero means no forced limit, which leaves concurrent_training_limit to use half the usable cores,
// at least one.
std::atomic<int> g_max_trainings{0};
TestHook<const ChunkId&> g_hook;

double number_or(const Json& params, const std::string& key, double fallback) {
  if (!params.is_object() || !params.contains(key)) return fallback;
  const Json& v = params[key];
  return v.is_number() && std::isfinite(v.get<double>()) ? v.get<double>() : fallback;
}

// Entries of every level at their largest (a hashed table's size; coarse
// dense levels are smaller), times the features, as four float32 copies: the
// values, their gradients and the two optimiser moments.
double table_bytes(const Json& params, const std::string& prefix) {
  const double levels = std::max(0.0, number_or(params, prefix + "n_levels", 16.0));
  const double log2_size = std::clamp(number_or(params, prefix + "hash_size", 19.0), 0.0, 40.0);
  const double features = std::max(1.0, number_or(params, prefix + "features_per_level", 2.0));
  // With the fallbacks this is 16 levels * 2^19 entries * 2 features * 16 bytes, or 256 MiB.
  return levels * std::exp2(log2_size) * features * 4.0 * 4.0;
}

}  // namespace

void set_max_concurrent_trainings(int n) { g_max_trainings.store(std::max(0, n)); }

void set_chunk_training_hook(std::function<void(const ChunkId&)> hook) { g_hook.set(std::move(hook)); }

void run_chunk_training_hook(const ChunkId& id) { g_hook(id); }

double training_bytes(const ChunkVolume& chunk, const Json& model_params) {
  const double values = static_cast<double>(std::visit([](const auto& a) { return a.size(); }, chunk.values));
  const double pixels = static_cast<double>(chunk.mask.size());
  double bytes = 4.0 * values * 4.0 + 8.0 * pixels;
  bytes += table_bytes(model_params, "xy_");
  // The temporal table is left out only for a JSON true; a number 1 still counts it.
  if (!(model_params.is_object() && model_params.contains("disable_temporal") &&
        model_params["disable_temporal"].is_boolean() && model_params["disable_temporal"].get<bool>())) {
    bytes += table_bytes(model_params, "t_");
  }
  return bytes;
}

std::size_t concurrent_training_limit() {
  const int forced = g_max_trainings.load();
  if (forced > 0) return static_cast<std::size_t>(forced);
  return static_cast<std::size_t>(std::max(1, native::detail::usable_cores() / 2));
}

ChunkTrainings::ChunkTrainings(std::size_t max_running, double memory_budget)
    : max_running_(std::max<std::size_t>(1, max_running)),
      budget_(memory_budget),
      cores_(native::detail::usable_cores()),
      share_(cores_) {}

ChunkTrainings::~ChunkTrainings() { wait_all(); }

// An idle pool admits any chunk, since one larger than the whole budget would otherwise wait
// forever. Nothing is reserved here: the bytes count only once start is called.
bool ChunkTrainings::wait_for_room(double bytes) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return failure_ || running_ == 0 ||
           (running_ < max_running_ && (budget_ <= 0.0 || running_bytes_ + bytes <= budget_));
  });
  return !failure_;
}

void ChunkTrainings::start(double bytes, const std::string& what, std::function<void()> work) {
  // Takes mutex_ itself, so it has to run before the lock below.
  join_done();
  std::lock_guard lock(mutex_);
  // The slot first: without memory for it nothing is counted yet that a wait
  // would hang on.
  Running& slot = threads_.emplace_back();
  ++running_;
  running_bytes_ += bytes;
  share_.store(std::max(1, cores_ / static_cast<int>(running_)));
  try {
    // start still holds mutex_ here, so even a very short training cannot mark its slot done
    // before the thread is stored in it. The slot reference stays valid because list nodes do not
    // move.
    slot.thread = start_thread("a thread to train " + what, [this, bytes, &slot, work = std::move(work)] {
      std::exception_ptr failed;
      try {
        const native::detail::LoopShare cores(share_);
        work();
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept for
        // finish.
        failed = std::current_exception();
      }
      std::lock_guard done_lock(mutex_);
      if (failed && !failure_) failure_ = failed;
      slot.done = true;
      uncount(bytes);
    });
  } catch (...) {
    // A thread that does not start (refused by the system, or no memory
    // for its state or name) leaves nothing counted: the trainings already
    // running are waited for as they would be without it.
    threads_.pop_back();
    uncount(bytes);
    throw;
  }
}

// The caller must hold mutex_. With 16 cores, going from three trainings to two raises each share
// from 5 to 8.
void ChunkTrainings::uncount(double bytes) {
  --running_;
  running_bytes_ -= bytes;
  share_.store(running_ > 0 ? std::max(1, cores_ / static_cast<int>(running_)) : cores_);
  changed_.notify_all();
}

void ChunkTrainings::join_done() {
  std::list<Running> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // Taken before the splice, after which the iterator belongs to the other list.
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), threads_, it);
      it = next;
    }
  }
  for (Running& r : done) r.thread.join();
}

void ChunkTrainings::wait_all() noexcept {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }
  for (Running& r : threads_) {
    if (r.thread.joinable()) r.thread.join();
  }
  threads_.clear();
}

// Clears the stored failure as it takes it, so the object can be used again.
void ChunkTrainings::finish() {
  wait_all();
  std::exception_ptr failed;
  {
    std::lock_guard lock(mutex_);
    failed = std::exchange(failure_, nullptr);
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace vesk::tiled
