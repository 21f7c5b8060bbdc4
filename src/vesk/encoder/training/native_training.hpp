#pragma once

// Host-side building blocks of native training, shared by the in-memory
// training loop (VESKCompressor::fit_native) and the resident-pool and
// streaming trainers: batch sizing, band-weighted loss weights, the float16
// target mirror, batch gathering into reusable host buffers and the producer
// thread that keeps those buffers filled ahead of the trainer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vesk/core/bounded_queue.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk {

class NativeTrainer;

// ---------------------------------------------------------------------------
// Batch size

// `value` rounded down to a multiple of `multiple`, never below
// min(value, multiple): 1 for a value of 0 or less, the value itself when
// `multiple` is 1 or less or larger than the value.
std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple);

// Whole MB of 1048576 bytes (rounded half to even) followed by " MB".
std::string format_mb(std::int64_t byte_count);

// A size or fraction from the environment: a finite, non-negative number
// (`fallback` when unset); anything else is a ValueError naming the variable.
double env_amount(const char* name, double fallback);

// A batch size and why it differs from the one asked for (nullopt when it
// does not).
struct BatchSizeChoice {
  std::int64_t batch_size = 0;
  std::optional<std::string> reason;
};

// What batch sizing reads of a trainer. 0 means "not reported".
struct TrainerLimits {
  std::optional<std::string> device;
  std::int64_t storage_limit_bytes = 0;
  std::int64_t training_scratch_bytes_per_query = 0;
};
TrainerLimits trainer_limits(const NativeTrainer& trainer);

// The training batch: VESKLIB_NATIVE_BATCH_CAP caps it on every device;
// otherwise only a WGPU trainer is limited, by the share
// VESKLIB_NATIVE_BATCH_FRACTION (0.75) of its storage limit spent on
// per-sample scratch memory, rounded down to a multiple of 4096 and capped by
// VESKLIB_NATIVE_BATCH_MAX (262144 on adapters of 1 GiB or more, else
// 192512); 8192 when the adapter reports no limit. Variables are read now
// and only on the path that uses them; a bad value is a ValueError naming it.
BatchSizeChoice native_training_batch_size(const TrainerLimits& model, std::int64_t requested_batch_size);

// With VESKLIB_NATIVE_WORKLOAD_CAP switched on ("1", "true", "yes", "on"),
// shrinks the batch so that `epochs` passes over `sample_count` samples just
// fill `min_steps` steps (rounded down to a multiple of 1024). Off by default.
BatchSizeChoice native_workload_batch_size(std::int64_t batch_size, std::int64_t sample_count, std::int64_t epochs,
                                           std::int64_t min_steps = 2005);

// Step counts of a run: steps per pass over the valid positions (at least
// 1), steps of the whole run (at least 2005) and steps per reporting epoch.
struct TrainingStepCounts {
  std::int64_t sampling_steps_per_pass = 1;
  std::int64_t total_steps = 0;
  std::int64_t reporting_steps_per_epoch = 1;
};
TrainingStepCounts native_training_steps(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs);

// ---------------------------------------------------------------------------
// Target tables

// A 2-D table of training targets (one row per flat sample index, one column
// per network output), float32 or float16. Holds a view; the array must
// outlive it.
class TargetTable {
 public:
  TargetTable() = default;
  TargetTable(const NDArray<float>& a);  // NOLINT(google-explicit-constructor)
  TargetTable(const NDArray<half>& a);   // NOLINT(google-explicit-constructor)
  TargetTable(const Volume& v);          // NOLINT(google-explicit-constructor)

  VolumeDType dtype() const { return f16_ != nullptr ? VolumeDType::float16 : VolumeDType::float32; }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t nbytes() const { return rows_ * cols_ * (f16_ != nullptr ? 2 : 4); }
  const float* f32() const { return f32_; }
  const half* f16() const { return f16_; }

 private:
  const float* f32_ = nullptr;
  const half* f16_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
};

// ---------------------------------------------------------------------------
// Band-weighted relative loss

struct RrmseLossWeights {
  NDArray<float> weights;          // one per output channel, mean one
  std::vector<double> band_power;  // mean square physical value per channel, at least 1e-4
  double relative_scale = 0.0;     // mean of the weights before they were scaled to mean one
};

// Weights that turn the per-channel MSE of normalised values into squared
// physical errors relative to each band's mean square signal. `data_range`
// holds one [minimum, maximum] pair per band (or one flat pair); channel k
// uses pair k mod R. Non-finite targets take no part in a channel's power.
// ValueError with use_log, or when the outputs are not a multiple of R.
RrmseLossWeights native_rrmse_loss_weights(const TargetTable& values, const PositionList& valid_positions,
                                           const Json& data_range, bool use_log = false);

// The text form of a vector in messages: "[1.6 0.4]", each element with at
// most `digits` decimals.
std::string vector_text(const std::vector<double>& v, int digits);

// ---------------------------------------------------------------------------
// float16 target mirror

// Memory available to new allocations without swapping, in bytes; nullopt
// where the system does not report it.
std::optional<std::int64_t> available_memory_bytes();

// The table batches are gathered from when the trainer takes `target_dtype`
// targets: nullopt means `values` itself; otherwise a float16 copy made once
// (round to nearest even), so that no batch is converted on its way.
// VESKLIB_NATIVE_STREAM_FP16_MIRROR: "auto" (default) mirrors within
// VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB (2048) and a quarter of the
// available memory; "0"/"false"/"no"/"off" never; anything else always.
std::optional<NDArray<half>> native_stream_values(const TargetTable& values, VolumeDType target_dtype);

// ---------------------------------------------------------------------------
// Batch gathering

// Gather workers: VESKLIB_NATIVE_STREAM_PREP_THREADS, default min(4, processors).
std::int64_t native_stream_prep_threads();
// Host batch buffers: VESKLIB_NATIVE_STREAM_BUFFERS, default 3, at least 2.
std::int64_t native_stream_buffer_count();

// A fixed set of worker threads: as many as asked for, or as many as the
// system would start (none at all is a RuntimeError saying so). submit()
// returns at once; the future carries the task's error. The destructor runs
// what is queued and joins.
class GatherPool {
 public:
  explicit GatherPool(std::size_t threads, std::string thread_name = "vesk-gather");
  ~GatherPool();
  GatherPool(const GatherPool&) = delete;
  GatherPool& operator=(const GatherPool&) = delete;

  std::future<void> submit(std::function<void()> task);
  std::size_t size() const { return threads_.size(); }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// One reusable host batch: coordinates (B, 3) float32 and targets (B, C).
struct HostBatch {
  NDArray<float> coords;
  Volume targets;
};

// A batch of `batch_size` rows with `channels` target columns, float16
// targets for a float16 cube and float32 otherwise; the values are left
// uninitialised.
std::unique_ptr<HostBatch> make_host_batch(std::size_t batch_size, std::size_t channels, VolumeDType target_dtype);

// One training step on a host batch. The trainer takes float32 targets; a
// float16 batch (CUDA host targets) is widened into `widened`, allocated once.
std::optional<double> train_on_host_batch(NativeTrainer& trainer, HostBatch& batch, double learning_rate,
                                          bool read_loss, NDArray<float>& widened);

// Fills rows 0 .. n-1 of `coords` and `targets` for the n flat sample indices
// in `selected`: (x, y) from row index % spatial_size of `spatial_coords`, t
// from entry index / spatial_size of `time_values`, targets from row index
// of `values`, converted to the buffer's element type when it differs. With
// a pool and more than one worker the rows are split into contiguous pieces
// gathered in parallel; the first failed piece's error is raised. An index
// outside its table is an IndexError. Rows from n on are left as they were.
void fill_native_stream_batch(const PositionList& selected, const TargetTable& values,
                              ArrayView<const float> spatial_coords, ArrayView<const float> time_values,
                              std::int64_t spatial_size, NDArray<float>& coords, Volume& targets,
                              GatherPool* executor = nullptr, std::int64_t workers = 1);

// Row boundaries of `workers` nearly equal contiguous pieces of `count` rows.
std::vector<std::size_t> gather_piece_boundaries(std::size_t count, std::size_t workers);

// ---------------------------------------------------------------------------
// Producer thread

// What the producer reads while it runs; every array must outlive it.
struct ProducerSetup {
  PositionList valid_positions = std::span<const std::uint32_t>{};
  std::int64_t batch_size = 1;
  std::int64_t sampling_steps_per_pass = 1;
  std::int64_t total_steps = 0;
  TargetTable stream_values;
  ArrayView<const float> spatial_coords;
  ArrayView<const float> time_values;
  std::int64_t spatial_size = 1;
  std::int64_t prep_workers = 1;
};

// The thread "vesk-native-batch-prefetch" and its two bounded queues. The
// producer walks the valid positions in strided passes (a fresh coprime
// stride and offset per pass, generator seeded with 42) or, while an
// importance sampler is published, draws them by weight; it fills a free
// host buffer per step and queues it, then an end marker. A failure is
// queued and raised again by next() on the training thread. Queue waits last
// at most 0.1 s and re-check the stop request, so stop() returns within one
// batch fill; the destructor stops and joins, so no thread outlives the
// object.
class HostBatchProducer {
 public:
  HostBatchProducer(const ProducerSetup& setup, std::size_t buffer_count, VolumeDType target_dtype,
                    std::size_t channels);
  ~HostBatchProducer();
  HostBatchProducer(const HostBatchProducer&) = delete;
  HostBatchProducer& operator=(const HostBatchProducer&) = delete;

  // Starts the thread (once).
  void start();

  // Training thread: the next filled batch, waiting as long as it takes;
  // nullptr once every batch has been delivered; a producer failure is
  // rethrown here.
  HostBatch* next();
  // Hands a batch taken with next() back to the producer.
  void recycle(HostBatch* batch);

  // Replaces the importance sampler that later batches are drawn from
  // (nullptr: back to the strided walk).
  void publish_sampler(std::shared_ptr<const ImportanceSampler> sampler);

  // Asks the producer to end and joins it. Safe to call more than once.
  void stop();

  bool running() const { return thread_.joinable(); }
  std::size_t buffer_count() const { return buffers_.size(); }
  std::size_t free_buffer_count() const { return free_.size(); }

 private:
  struct Sentinel {};
  using Item = std::variant<HostBatch*, std::exception_ptr, Sentinel>;

  void produce();
  HostBatch* get_free_buffer();
  bool put_pending(Item item);

  ProducerSetup setup_;
  std::int64_t valid_count_ = 0;
  std::vector<std::unique_ptr<HostBatch>> buffers_;
  BoundedQueue<Item> pending_;
  BoundedQueue<HostBatch*> free_;
  std::atomic<bool> stop_{false};
  std::mutex importance_lock_;
  std::shared_ptr<const ImportanceSampler> sampler_;
  bool finished_ = false;  // the end marker has been taken
  std::thread thread_;
};

// ---------------------------------------------------------------------------
// Resident-pool hand-over

// The device pool decision of an in-memory run on a GPU trainer.
// VESKLIB_NATIVE_RESIDENT_POOL_FRACTION (0.75), _MAX_MB (1536) and
// VESKLIB_NATIVE_PERSISTENT_MAX_MB (8192) are read here, each through
// env_amount.
struct ResidentPoolPlan {
  std::int64_t pool_limit = 0;        // byte budget of the pool
  std::int64_t bytes_per_sample = 0;  // 4 + channels * target bytes + 8
  double persistent_max_mb = 0.0;
  std::int64_t persistent_budget = 0;
  std::int64_t persistent_bytes = 0;
  std::int64_t resident_capacity = 0;  // samples the pool holds (before rounding to whole batches)
  bool rotate_pools = false;
};
ResidentPoolPlan plan_resident_pool(std::int64_t storage_limit, std::int64_t channels, bool float16_targets,
                                    std::int64_t valid_count, std::int64_t values_nbytes);

// Everything the resident-pool trainer takes over for a whole run.
struct ResidentPoolOptions {
  std::int64_t epochs = 0;
  std::int64_t batch_size = 0;
  double lr = 0.0;
  TargetTable values;
  ArrayView<const std::uint32_t> valid_positions;
  ArrayView<const float> spatial_coords;
  ArrayView<const float> time_values;
  std::int64_t spatial_size = 0;
  std::int64_t resident_capacity = 0;
  bool early_stop = true;
  std::int64_t early_stop_patience = 0;
  double early_stop_min_delta_rel = 0.0;
  std::int64_t early_stop_warmup_epochs = 0;
  double early_stop_ema_alpha = 0.0;
  bool importance_sampling = false;
  double imp_warmup_frac = 0.0;
  double imp_alpha = 0.0;
  std::int64_t imp_refresh_epochs = 0;
  std::int64_t pool_bytes_per_sample = 0;
  std::optional<double> rrmse_scale;
  bool rotate_pools = false;
};

// ---------------------------------------------------------------------------
// Training loop pieces

// Cosine schedule from `lr` down to min(lr, 1e-4) over `total_steps`.
double cosine_learning_rate(double lr, std::int64_t completed_steps, std::int64_t total_steps);

// A diverged network is no result: the run stops at the step whose loss is
// not finite, and the learning rate is named as the setting to lower (a
// SettingError of "lr", which a configuration's reader names as its file
// and key). `what` names the road ("native training").
[[noreturn]] void refuse_diverging_learning_rate(const char* what, double lr, std::int64_t step, double loss);
// So is a network the writer cannot store, whose loss stayed finite: the
// learning rate it was trained at is named the same way. `why` says which
// weight cannot be stored ("weight component 'decoder' holds a weight beyond
// the float16 range (70000.0 at index 12)"), `bound` what the weights must
// stay ("within the float16 range").
[[noreturn]] void refuse_unstorable_learning_rate(double lr, const std::string& why, const std::string& bound);

// Steps of `epochs` reporting epochs of `steps_per_epoch` steps, at least 1:
// the importance refresh interval. A product past what a step count holds
// (an imp_refresh_epochs of kNeverEpochs on a long epoch) is held at a count
// no run reaches, which a step count can still be added to.
std::int64_t refresh_interval_steps(std::int64_t steps_per_epoch, std::int64_t epochs);

// Early stop on an exponentially smoothed epoch loss. A patience or warm-up
// of kNeverEpochs never stops the run.
class EarlyStopper {
 public:
  EarlyStopper(int patience, double min_delta_rel, int warmup_epochs, double ema_alpha)
      : patience_limit_(patience), min_delta_rel_(min_delta_rel), warmup_epochs_(warmup_epochs), alpha_(ema_alpha) {}
  // Feeds the mean loss of reporting epoch `epoch` (1-based); true: stop now.
  bool update(std::int64_t epoch, double mean_loss);
  std::optional<double> ema() const { return ema_; }
  double best() const { return best_; }
  int patience() const { return patience_; }

 private:
  int patience_limit_;
  double min_delta_rel_;
  int warmup_epochs_;
  double alpha_;
  std::optional<double> ema_;
  double best_ = std::numeric_limits<double>::infinity();
  int patience_ = 0;
};

}  // namespace vesk
