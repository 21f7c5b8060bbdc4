#pragma once

// The computing core shared by the CPU trainer and decoder: weights, the
// batched forward pass, the loss and its gradient, and Adam. Internal to
// src/vesk/native; the public faces are NativeTrainer and NativeDecoder.
//
// Parallel work runs on the process-wide helper pool (work_pool.hpp): the
// caller and up to thread_count() - 1 idle helpers, fewer for small batches.
//
// How a training batch runs:
//  - The batch is cut into super-chunks of 16384 points and each of those into
//    tiles of 128 points. A tile is encoded (every level of both grids, written
//    row by row into the decoder input with its columns of 1.0), pushed through
//    the MLP as blocked matrix products and back again; each thread
//    accumulates its own decoder gradient, and the gradient of the encoded
//    features is stored feature-major for the super-chunk.
//  - Then whole grid levels are handed out: a level belongs to one thread at a
//    time while its table gradient is added up, so the scatter needs neither
//    atomics nor per-thread copies of the tables, and the level's table stays
//    in that core's cache while it is worked on.
//  - After its last scatter each level's table gets its Adam update, shared
//    out in ranges of entries, visiting only the entries a bitmap marked as
//    touched (or the whole range when the batch covers the level densely);
//    decoder gradients are reduced over the threads and updated densely.
//  - Threads take these pieces from one ordered sequence and wait only for
//    what a piece needs (see run()), so the phases overlap and nobody idles at
//    a barrier while another thread finishes its share.
//
// Training is one caller at a time per Engine. Evaluation (forward,
// forward_window) may run from several threads at once once the weights are
// loaded: each call takes scratch of its own, so parts of one window can
// decode side by side.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/native/kernels.hpp"
#include "vesk/native/layout.hpp"

namespace vesk::native::detail {

// Where the time of training passes goes, for the engine benchmark. Phase
// seconds are summed over the threads of a pass; `thread_seconds` is the
// pass's wall time times its threads, so what the phases leave of it was
// spent waiting (late starts, hand-overs, items not ready yet).
enum class Phase { setup, encode, forward, loss, backward, transpose, scatter, table_update, decoder_update, count };
struct PhaseProfile {
  double seconds[static_cast<int>(Phase::count)] = {};
  double thread_seconds = 0.0;
  double wall = 0.0;
  std::int64_t passes = 0;
  std::int64_t samples = 0;
  std::int64_t threads = 0;      // summed over passes
  std::int64_t adam_values = 0;  // table values the optimiser visited
};
// While a profile is set, every training pass of every engine adds to it
// (one pass at a time; the caller must not read it while passes run). Null
// stops profiling; profiling costs two clock reads per phase of an item.
void set_phase_profile(PhaseProfile* profile);

class Engine {
 public:
  explicit Engine(NetworkLayout layout);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const NetworkLayout& layout() const { return layout_; }

  int thread_count() const { return threads_; }
  // 0 or less: every core OpenMP reports.
  void set_thread_count(int n);

  const float* weights() const { return weights_.get(); }
  // Tables uniform in [-1e-4, 1e-4]; decoder layers uniform in +-1/sqrt(fan in),
  // padded output rows zero. The values depend on the seed only.
  void initialize(std::uint64_t seed);
  // n must equal the layout's weight count (checked by the caller).
  void load(const float* w);
  // Forget the Adam moments and the step counter.
  void reset_optimizer();
  std::int64_t step() const { return step_; }

  // One weight per output; the default is all ones.
  void set_loss_weights(const float* w);

  // coords: n rows of (x, y, t); out: n rows of output_dim values.
  void forward(const float* coords, std::size_t n, float* out);
  // Row k is pixel (off_c + k mod width, off_r + k div width) at time t.
  void forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                      std::size_t n, float t, float* out);

  // Loss = sum over finite targets of w_o (y - target)^2 / their count; 0 when
  // no target is finite. Non-finite targets contribute no loss and no gradient.
  double loss(const float* coords, const float* targets, std::size_t n);
  // As loss(), and writes d loss / d weights into grad (weight_count values).
  double gradients(const float* coords, const float* targets, std::size_t n, float* grad);
  // One Adam step; returns the loss before the update.
  double train_step(const float* coords, const float* targets, std::size_t n, double learning_rate);

 private:
  enum class Mode { loss, gradients, step };
  struct Scratch;
  struct Task {
    const GridPlan* grid;
    int level;
    std::size_t touched_word0;  // first bitmap word of the level
  };

  double run(const float* coords, const float* targets, std::size_t n, Mode mode, double lr, float* grad_out);
  // Returns how many table values it visited.
  std::int64_t update_level(const Task& task, std::size_t e0, std::size_t e1, bool dense, Mode mode,
                            const AdamParams& adam, float grad_scale, float* grad_out);
  void ensure_training_buffers();
  Scratch& scratch(int tid);
  void pack();
  void encode_tile(const float* const sp_in[3], const float* const tp_in[3], std::size_t cnt, float* x) const;
  void forward_tile(Scratch& s, std::size_t cnt, bool keep_activations);
  void backward_tile(Scratch& s, std::size_t cnt);
  template <typename Fill>
  void infer(std::size_t n, Fill&& fill, float* out);

  NetworkLayout layout_;
  const KernelSet* k_;
  int threads_ = 1;

  std::vector<LevelPlan> spatial_levels_, temporal_levels_;
  GridPlan spatial_, temporal_;
  std::vector<Task> tasks_;  // (grid, level) pairs, costliest first

  // Zeroed float storage, 64-byte aligned. Large buffers come straight from
  // fresh zero pages, so nothing is written until a value is first used: an
  // optimiser state of which a step touches a fraction costs that fraction.
  class Buffer {
   public:
    Buffer() = default;
    explicit Buffer(std::size_t n);
    float* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

   private:
    struct Free {
      void operator()(void* p) const;
    };
    std::unique_ptr<void, Free> raw_;
    float* data_ = nullptr;
  };

  Buffer weights_;
  Buffer packed_;                             // transposed decoder blocks for the forward products
  std::vector<std::int64_t> packed_offsets_;  // H + 1 blocks
  std::vector<float> loss_weights_;

  // Training state, allocated on first use.
  Buffer table_mv_;       // Adam moments of the grid tables, (m, v) interleaved per value
  Buffer dec_m_, dec_v_;  // Adam moments of the decoder
  Buffer grad_;           // gradient of the grid tables; zero between steps
  std::vector<std::uint64_t> touched_;
  std::vector<float> dxt_;  // feature-major upstream gradient of one super-chunk
  std::vector<float> soa_;  // coordinates of one super-chunk, axis by axis
  std::int64_t step_ = 0;

  std::vector<std::unique_ptr<Scratch>> scratch_;  // training
  std::mutex infer_mutex_;
  std::vector<std::unique_ptr<Scratch>> infer_free_;  // evaluation scratch not in use
};

}  // namespace vesk::native::detail
