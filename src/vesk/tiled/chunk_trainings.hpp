#pragma once

// Chunks of a tiled run in training, several at once when the machine has the
// cores and the memory for them. A training step on a few threads keeps each
// of them busier than one step spread over every core (the phases of a step
// wait on each other), and the residual, quality and writing passes of one
// chunk then run beside the training of the others instead of between two
// trainings. Internal to src/vesk/tiled.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vesk/core/json.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk::tiled {

// The memory a chunk's training holds at its peak, counted high: the slab
// and its copies as float32 values, the mask, and the hash tables of the
// network with their gradients and optimiser moments.
double training_bytes(const ChunkVolume& chunk, const Json& model_params);

// Runs the hook set by set_chunk_training_hook, if any.
void run_chunk_training_hook(const ChunkId& id);

// How many chunks may train at once on this machine: half its usable cores
// (each training keeps two at least), one at least.
std::size_t concurrent_training_limit();

// Up to `max_running` trainings on threads of their own, together holding at
// most `memory_budget` bytes (0: no limit) as training_bytes counts them; one
// training may always run. The parallel loops of each use its share of the
// usable cores, which grows as the others end. A failed training stops new ones from starting;
// those running finish (their blobs stay for a rerun) before finish() raises
// the first failure.
class ChunkTrainings {
 public:
  ChunkTrainings(std::size_t max_running, double memory_budget);
  // Waits for the trainings still running; a failure is not raised here.
  ~ChunkTrainings();
  ChunkTrainings(const ChunkTrainings&) = delete;
  ChunkTrainings& operator=(const ChunkTrainings&) = delete;

  // Waits until a training of `bytes` may start; false once one has failed.
  bool wait_for_room(double bytes);
  // Starts `work` on a thread of its own; call after wait_for_room. A thread
  // the system cannot start is a RuntimeError naming `what` (e.g. "chunk
  // [0, 1, 2]"); the trainings already running go on.
  void start(double bytes, const std::string& what, std::function<void()> work);
  // Waits for every training, then raises the first failure, if any.
  void finish();
  // Held while a training reports its end, so that the lines and records of
  // two trainings ending together do not mix.
  std::mutex& report_mutex() { return report_mutex_; }
  std::size_t max_running() const { return max_running_; }

 private:
  struct Running {
    std::thread thread;
    bool done = false;
  };
  void join_done();
  void wait_all() noexcept;
  // A training of `bytes` no longer runs; called with mutex_ held.
  void uncount(double bytes);

  std::size_t max_running_;
  double budget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  // The cores each running training's loops may use: the usable cores
  // shared out among them, so that the last ones running get them all.
  int cores_;
  std::atomic<int> share_;
  double running_bytes_ = 0.0;
  std::exception_ptr failure_;
  std::list<Running> threads_;
  std::mutex report_mutex_;
};

}  // namespace vesk::tiled
