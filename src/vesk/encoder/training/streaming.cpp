// Streaming training: the cube stays in its out-of-core source. An I/O
// thread reads pools of randomly chosen time chunks one pool ahead; the
// training thread trains each pool for a few passes, from a resident device
// pool on GPU trainers with room for it, otherwise from host batches that a
// per-pool batch thread gathers into reusable buffers.
//
// Host memory is bounded by two pools (the one in training and the one
// being read or waiting) plus the transient copies of one read: the loader
// starts a read only when no pool is waiting.
//
// Every thread started here is joined before the driver returns, also on
// errors; a thread's failure travels to the training thread as a queue item
// and is raised there, and the training thread's waits poll the thread's
// state so that a producer that ends without delivering cannot hang it.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>

#include <pthread.h>

#include "vesk/core/bounded_queue.hpp"
#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/core/text.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/replay/replay.hpp"
#include "vesk/encoder/training/pool_plans.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"

namespace vesk {

// For 1,000,000 pixels, batches of 4096, 10 epochs and a warm-up of 0.25 this gives 245 steps per
// epoch, 2450 in total, a report every 245 steps and 612 warm-up steps (612.5 cut down).
StreamingStepPlan plan_streaming_steps(std::int64_t total_pixels, std::int64_t batch_size, std::int64_t epochs,
                                       double imp_warmup_frac) {
  if (batch_size < 1 || epochs < 1) throw ValueError("epochs and batch_size must be positive");
  StreamingStepPlan p;
  p.steps_per_epoch = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(static_cast<double>(total_pixels) / static_cast<double>(batch_size))));
  // Small cubes are raised to 2005 steps. With 10 steps per epoch and 10 epochs, 100 becomes 2005
  // and the reporting interval 200, so reporting epochs are longer than passes over the data, and
  // the last 5 steps do not complete one.
  p.total_steps = std::max<std::int64_t>(p.steps_per_epoch * epochs, 2005);
  p.reporting_steps = std::max<std::int64_t>(1, p.total_steps / epochs);
  p.warmup_steps = static_cast<std::int64_t>(static_cast<double>(p.total_steps) * imp_warmup_frac);
  return p;
}

// Picks whole time chunks without repetition within one pool. Frames ascend inside a chunk, but
// the chunks follow draw order, so the returned list is generally not sorted.
std::vector<std::int64_t> draw_pool_frames(std::mt19937_64& rng, std::int64_t frame_count, std::int64_t chunk_size_t,
                                           std::int64_t chunks_in_pool) {
  // Rounds up so that a partial last chunk counts: 100 frames in chunks of 16 make 7 chunks. The
  // minimum of 1 keeps the draw valid for zero frames, which then gives an empty list.
  const std::int64_t chunk_count = std::max<std::int64_t>((frame_count + chunk_size_t - 1) / chunk_size_t, 1);
  const std::int64_t k = std::min(chunks_in_pool, chunk_count);
  // Partial Fisher-Yates: k distinct chunks, in draw order.
  std::vector<std::int64_t> chunks(static_cast<std::size_t>(chunk_count));
  for (std::int64_t i = 0; i < chunk_count; ++i) chunks[static_cast<std::size_t>(i)] = i;
  std::vector<std::int64_t> frames;
  for (std::int64_t i = 0; i < k; ++i) {
    // Entries before i are already chosen. The partner must come from i to the end of the list,
    // which is why no chunk is drawn twice.
    const std::int64_t j = i + uniform_index(rng, chunk_count - i);
    std::swap(chunks[static_cast<std::size_t>(i)], chunks[static_cast<std::size_t>(j)]);
    const std::int64_t first = chunks[static_cast<std::size_t>(i)] * chunk_size_t;
    // The last chunk may be short: with 100 frames in chunks of 16, chunk 6 covers frames 96 to
    // 99.
    for (std::int64_t f = first; f < std::min(first + chunk_size_t, frame_count); ++f) frames.push_back(f);
  }
  return frames;
}

namespace {

using namespace std::chrono_literals;
// Limits a single blocking wait on a queue, so that a waiting thread gets back to its stop or done
// flag.
constexpr auto kQueueWait = 100ms;
constexpr auto kFullWait = 50ms;

struct EndMark {};

// Linux limits a thread name to 15 characters plus the terminator and rejects longer ones, hence
// the cut. Both thread names used here are therefore shown as "vesk-native-str".
void name_this_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

// One pool as the loader delivers it.
struct PoolItem {
  // Source frame numbers in the order of the frames in values: local frame k of the pool is
  // time_indices[k].
  std::vector<std::int64_t> time_indices;
  NDArray<float> values;  // transformed frames, frame-major rows
};
using PoolMessage = std::variant<std::shared_ptr<PoolItem>, std::exception_ptr, EndMark>;

// The thread "vesk-native-stream-io".
class PoolLoader {
 public:
  using ReadPool = std::function<NDArray<float>(const std::vector<std::int64_t>&)>;

  PoolLoader(ReadPool read, std::int64_t frame_count, std::int64_t chunk_size_t, std::int64_t chunks_in_pool)
      : read_(std::move(read)),
        frame_count_(frame_count),
        chunk_size_t_(chunk_size_t),
        chunks_in_pool_(chunks_in_pool),
        queue_(1) {
    // Started in the constructor body, when the queue, mutex and flags that run() uses already
    // exist.
    thread_ = start_thread("the stream reading thread", [this] { run(); });
  }
  ~PoolLoader() { stop(); }
  PoolLoader(const PoolLoader&) = delete;
  PoolLoader& operator=(const PoolLoader&) = delete;

  // May be called more than once: the driver calls it before returning and the destructor calls it
  // again. The join waits for a read in progress to finish, as the flag is only looked at between
  // reads.
  void stop() {
    stop_ = true;
    room_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The next pool, nullptr at the end marker; a loader failure is raised here.
  std::shared_ptr<PoolItem> next() {
    for (;;) {
      std::optional<PoolMessage> m = queue_.get(kQueueWait);
      // The loader may deliver its last message and set done_ just after the wait timed out.
      // Looking once more after seeing done_ keeps that message from being lost.
      if (!m && done_.load()) m = queue_.try_get();
      if (!m) {
        if (done_.load()) throw RuntimeError("the streaming pool loader ended without delivering a pool");
        continue;
      }
      // Taking a message empties the one-place queue, so the loader can start reading the next
      // pool while this one is trained.
      room_.notify_one();
      if (auto* pool = std::get_if<std::shared_ptr<PoolItem>>(&*m)) return std::move(*pool);
      if (auto* error = std::get_if<std::exception_ptr>(&*m)) std::rethrow_exception(*error);
      return nullptr;
    }
  }

 private:
  // Tries until the message is accepted or stop() is called. Without the stop check, a loader
  // facing a full queue that nobody reads would block the join.
  bool put(PoolMessage m) {
    while (!stop_.load()) {
      if (queue_.put(m, kQueueWait)) return true;
    }
    return false;
  }

  void run() {
    name_this_thread("vesk-native-stream-io");
    std::exception_ptr failure;
    try {
      // The seed is fixed, so runs with the same frame count and chunk settings start from the
      // same random sequence.
      std::mt19937_64 rng(711);
      while (!stop_.load()) {
        {
          // Read the next pool only once none is waiting; woken when the
          // training thread takes one, re-checking the stop flag meanwhile.
          std::unique_lock lock(room_mutex_);
          while (!stop_.load() && queue_.size() >= queue_.capacity()) room_.wait_for(lock, kFullWait);
        }
        // The wait above also ends on a stop request, and then no further read should begin.
        if (stop_.load()) break;
        auto item = std::make_shared<PoolItem>();
        item->time_indices = draw_pool_frames(rng, frame_count_, chunk_size_t_, chunks_in_pool_);
        // Runs the reader on this thread, so the training thread does not wait for input while a
        // pool is ready in the queue.
        item->values = read_(item->time_indices);
        if (!put(std::move(item))) break;
      }
    } catch (...) {
      // An exception that left the thread function would end the process, so it is kept and sent
      // as a message.
      failure = std::current_exception();
    }
    // The failure goes ahead of the end mark so that next() raises it before it could report a
    // normal end.
    if (failure) put(failure);
    put(EndMark{});
    // Set after the last put, so a consumer that sees it knows that nothing more will arrive.
    // Setting it earlier would let next() report an early end while a message was still on its
    // way.
    done_ = true;
  }

  ReadPool read_;
  std::int64_t frame_count_, chunk_size_t_, chunks_in_pool_;
  BoundedQueue<PoolMessage> queue_;
  std::mutex room_mutex_;
  // Signalled by next() and stop() without holding room_mutex_, so a signal can fall between the
  // loader's check and its wait. The kFullWait timeout covers that case.
  std::condition_variable room_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// What a batch thread reads; never written while it runs.
struct PoolState {
  NDArray<float> values;  // (pool_size, channels)
  // The pool's values in the target type of the host batches, if a separate copy was made. It must
  // be set before the batch thread starts, since the state is read without a lock.
  std::optional<NDArray<half>> mirror;
  // Rows holding at least one value; left empty when every row does.
  std::vector<std::uint32_t> positions;
  // Number of rows that may be drawn: the length of positions, or the whole pool when that list is
  // empty. It is 0 for a pool without any finite value.
  std::int64_t valid_rows = 0;
  // Also true for a pool with no valid row at all, because its list is empty too; valid_rows must
  // be tested for 0 first.
  bool all_valid() const { return positions.empty(); }
  // Turns a draw from 0 to valid_rows - 1 into a pool row. With positions {0, 2, 5}, draw 1 gives
  // row 2; without a list, the draw is the row.
  std::uint32_t row(std::int64_t i) const {
    return all_valid() ? static_cast<std::uint32_t>(i) : positions[static_cast<std::size_t>(i)];
  }
  NDArray<float> time_values;            // per local frame
  // Null means that rows are drawn uniformly.
  std::shared_ptr<const ImportanceSampler> sampler;
  std::int64_t spatial_size = 1;
  TargetTable table() const { return mirror ? TargetTable(*mirror) : TargetTable(values); }
};

// The thread "vesk-native-stream-batches" of one pool and its queues.
class BatchBuilder {
 public:
  // Allocates the buffers once and starts the thread that fills them. spatial_coords is kept by
  // reference and must outlive this object, while the pool state is shared and stays alive with
  // it.
  BatchBuilder(std::shared_ptr<const PoolState> state, const NDArray<float>& spatial_coords, std::int64_t batch_size,
               std::int64_t steps, std::int64_t workers, std::size_t buffer_count, VolumeDType target_dtype,
               std::size_t channels, std::uint64_t seed)
      : state_(std::move(state)),
        spatial_coords_(spatial_coords),
        batch_size_(batch_size),
        steps_(steps),
        workers_(workers),
        seed_(seed),
        pending_(buffer_count),
        free_(buffer_count) {
    const std::size_t B = static_cast<std::size_t>(batch_size);
    for (std::size_t i = 0; i < buffer_count; ++i) {
      auto batch = make_host_batch(B, channels, target_dtype);
      // All buffers begin in the free queue. Its capacity equals their number, so handing one back
      // always finds room.
      free_.put(batch.get());
      buffers_.push_back(std::move(batch));
    }
    thread_ = start_thread("the stream batch thread", [this] { run(); });
  }
  ~BatchBuilder() { stop(); }
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // The next filled batch, nullptr at the end marker; a failure is raised here.
  HostBatch* next() {
    for (;;) {
      std::optional<Message> m = pending_.get(kQueueWait);
      if (!m && done_.load()) m = pending_.try_get();
      if (!m) {
        if (done_.load()) throw RuntimeError("the streaming batch builder ended without delivering a batch");
        continue;
      }
      if (auto* batch = std::get_if<HostBatch*>(&*m)) return *batch;
      if (auto* error = std::get_if<std::exception_ptr>(&*m)) std::rethrow_exception(*error);
      return nullptr;
    }
  }
  void recycle(HostBatch* batch) { free_.put(batch); }

 private:
  using Message = std::variant<HostBatch*, std::exception_ptr, EndMark>;

  bool put(Message m) {
    while (!stop_.load()) {
      if (pending_.put(m, kQueueWait)) return true;
    }
    return false;
  }

  void run() {
    name_this_thread("vesk-native-stream-batches");
    std::exception_ptr failure;
    try {
      std::mt19937_64 rng(seed_);
      std::optional<GatherPool> pool;
      if (workers_ > 1) {
        // The helper threads only speed up gathering, so failing to start them is not an error;
        // fill_native_stream_batch() then gets a null pool.
        try {
          pool.emplace(static_cast<std::size_t>(workers_), "vesk-stream-gather");
        } catch (const RuntimeError&) {
          // No thread to spare: this thread gathers every batch itself.
        }
      }
      const PoolState& st = *state_;
      const TargetTable table = st.table();
      const std::int64_t valid = st.valid_rows;
      // Must precede the distribution below, whose range 0 to valid - 1 would be invalid for zero
      // rows.
      if (valid == 0) throw ValueError("a streaming pool without valid samples cannot be sampled");
      std::vector<std::uint32_t> selected(static_cast<std::size_t>(batch_size_));
      std::uniform_int_distribution<std::int64_t> uniform(0, valid - 1);
      for (std::int64_t step = 0; step < steps_ && !stop_.load(); ++step) {
        if (st.sampler) {
          // The sampler's draws are places among the valid rows, just like the uniform ones, so
          // they go through row() as well.
          const NDArray<std::int64_t> drawn = sample_hierarchical_cdf(rng, *st.sampler, batch_size_, valid);
          for (std::size_t i = 0; i < selected.size(); ++i) {
            selected[i] = st.row(drawn[i]);
          }
        } else {
          for (auto& s : selected) s = st.row(uniform(rng));
        }
        HostBatch* batch = nullptr;
        // Waiting for a free buffer is what limits how far this thread runs ahead of training: at
        // most buffer_count batches exist at a time.
        while (!stop_.load() && batch == nullptr) {
          if (auto b = free_.get(kQueueWait)) batch = *b;
        }
        if (batch == nullptr) break;
        fill_native_stream_batch(PositionList(selected), table, spatial_coords_.view(), st.time_values.view(),
                                 st.spatial_size, batch->coords, batch->targets, pool ? &*pool : nullptr, workers_);
        // A refused message means that stop() was called, so the buffer goes back to the free
        // queue and the loop ends.
        if (!put(batch)) {
          free_.put(batch);
          break;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Same order as in the loader: failure, end mark, then done_, which next() relies on.
    if (failure) put(failure);
    put(EndMark{});
    done_ = true;
  }

  std::shared_ptr<const PoolState> state_;
  const NDArray<float>& spatial_coords_;
  std::int64_t batch_size_, steps_, workers_;
  std::uint64_t seed_;
  // Owns the batches; the two queues pass only raw pointers to them.
  std::vector<std::unique_ptr<HostBatch>> buffers_;
  BoundedQueue<Message> pending_;
  BoundedQueue<HostBatch*> free_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// Checks the settings, plans the steps, then takes pools from the loader until the plan is used
// up, early stopping ends it or no valid data turns up. Each pool is trained either from device
// memory or through a BatchBuilder. Returns whether any step was completed; errors are raised
// after the loader thread has been joined.
bool VESKCompressor::fit_native_streaming(const FitOptions& o) {
  if (!model) throw RuntimeError("Build the model before calling fit().");
  if (!streaming_source) throw RuntimeError("native streaming training needs a streaming source");
  const std::shared_ptr<NativeTrainer> trainer_ref = model->native_trainer();
  if (!trainer_ref) throw RuntimeError("the compressor's model cannot be trained: it holds no native trainer");
  NativeTrainer& trainer = *trainer_ref;

  // ---- set-up checks: nothing is read or started before they pass ----
  if (upper(o.loss_type) != "MSE") throw ValueError("native streaming currently supports loss_type='MSE' only");
  if (o.lr_hash && !(*o.lr_hash == o.lr)) {
    vesk::lib_print("Native training uses one Adam learning rate; lr_hash is ignored.\n");
  }
  if (o.epochs <= 0 || o.batch_size <= 0) throw ValueError("epochs and batch_size must be positive");
  // Written as a negated range test so that NaN is refused too.
  if (!(o.imp_warmup_frac >= 0.0 && o.imp_warmup_frac <= 1.0)) {
    throw ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (o.imp_alpha < 0.0 || o.imp_refresh_epochs <= 0) {
    throw ValueError("importance alpha must be non-negative and refresh positive");
  }
  const std::shared_ptr<StreamingSource> source = streaming_source;
  const std::int64_t requested_batch_size = o.batch_size;
  // The batch size is settled in two stages, first by the device limits, then by the workload. The
  // step plan must come after both because it divides by the final size.
  const BatchSizeChoice device_batch = native_training_batch_size(trainer_limits(trainer), requested_batch_size);
  std::int64_t batch_size = device_batch.batch_size;
  if (device_batch.reason && !device_batch.reason->empty()) {
    vesk::lib_print("Native batch size auto-adjusted to {} (requested {}; {}).\n", batch_size, requested_batch_size,
               *device_batch.reason);
  }
  const std::int64_t frame_count = source->n_timesteps();
  const std::int64_t height = detail::meta_int(meta_info, "height");
  const std::int64_t width = detail::meta_int(meta_info, "width");
  const auto [block_height, block_width] = detail::model_block_size(config);
  // One sample covers a whole model block: 4 bands with 2 x 2 blocks make 16 channels.
  const std::int64_t channel_count = source->n_bands() * block_height * block_width;
  const std::int64_t spatial_size = height * width;
  const std::int64_t total_pixels = frame_count * spatial_size;
  const BatchSizeChoice workload = native_workload_batch_size(batch_size, total_pixels, o.epochs);
  if (workload.reason && !workload.reason->empty()) {
    vesk::lib_print("Native batch size workload-adjusted to {} (from {}; {}).\n", workload.batch_size, batch_size,
               *workload.reason);
    batch_size = workload.batch_size;
  }
  const StreamingStepPlan steps = plan_streaming_steps(total_pixels, batch_size, o.epochs, o.imp_warmup_frac);
  const std::int64_t total_steps = steps.total_steps;
  const std::int64_t chunk_size_t = streaming_chunk_size.value_or(kDefaultStreamingChunk);
  const std::int64_t chunks_in_pool = streaming_chunks_in_pool.value_or(32);
  const std::int64_t pool_reuse = streaming_pool_refresh_every.value_or(16);
  if (chunk_size_t <= 0 || chunks_in_pool <= 0 || pool_reuse <= 0) {
    throw ValueError("native streaming pool settings must be positive");
  }
  if (!xyz_cache || !time_lut) {
    throw RuntimeError(
        "native streaming training needs the coordinate tables; call prepare_training_data_optimized first");
  }
  const NDArray<float>& spatial_coords = *xyz_cache;
  const NDArray<float>& time_table = *time_lut;
  // Samples index these tables by cell and by source frame, so tables shorter than the source
  // would be read past their end.
  if (static_cast<std::int64_t>(spatial_coords.ndim() == 2 ? spatial_coords.dim(0) : 0) < spatial_size ||
      static_cast<std::int64_t>(time_table.size()) < frame_count) {
    throw ValueError("the coordinate tables do not match the streaming source; prepare the training data again");
  }
  const std::string device_name = trainer.device();
  const bool gpu = device_name == "wgpu" || device_name == "cuda";
  {
    // Replaces loss weights that an earlier use of this trainer may have left. A runtime without
    // loss weights accepts this call because all values are 1.
    const NDArray<float> ones(Shape{static_cast<std::size_t>(trainer.output_dim())}, 1.0f);
    trainer.set_loss_weights(ones.view());
  }
  vesk::lib_print("Native Streaming Start: backend=native_{}, steps={}, batch={}, pool reuse={} passes\n", device_name,
             total_steps, batch_size, pool_reuse);
  std::fflush(stdout);

  // ---- the run ----
  PoolLoader loader(
      [this, source](const std::vector<std::int64_t>& frames) {
        // Called on the loader's thread, so reading and transforming both happen there. The
        // captured pointer keeps the source alive for as long as the loader may use it.
        return transform_native_streaming_pool(source->read_timesteps(frames));
      },
      frame_count, chunk_size_t, chunks_in_pool);

  std::int64_t completed_steps = 0;
  double epoch_loss = 0.0;
  std::int64_t epoch_step_count = 0;
  EarlyStopper stopper(o.early_stop_patience, o.early_stop_min_delta_rel, o.early_stop_warmup_epochs,
                       o.early_stop_ema_alpha);
  ProgressBar pbar("Streaming native_" + device_name, total_steps);
  const std::int64_t chunk_count = std::max<std::int64_t>((frame_count + chunk_size_t - 1) / chunk_size_t, 1);
  std::int64_t empty_pools = 0;
  NDArray<float> widened;

  // Errors are held back so that the loader is stopped and the progress bar closed before they are
  // raised.
  std::exception_ptr failure;
  try {
    while (completed_steps < total_steps) {
      const std::shared_ptr<PoolItem> item = loader.next();
      if (!item) break;
      // ---- pool values ----
      auto state = std::make_shared<PoolState>();
      state->spatial_size = spatial_size;
      const std::size_t local_frames = item->time_indices.size();
      const std::size_t pool_size = local_frames * static_cast<std::size_t>(spatial_size);
      const std::size_t channels = static_cast<std::size_t>(channel_count);
      if (item->values.size() != pool_size * channels) {
        throw ValueError(fmt::format("a streamed pool of {} frames holds {} values; the layout needs {}", local_frames,
                                     item->values.size(), pool_size * channels));
      }
      // Rows are stored as 32-bit numbers. A pool of 256 frames with 4096 x 4096 cells has
      // 4294967296 rows, one more than this check allows.
      if (pool_size > 4294967295ULL) {
        throw ValueError(fmt::format(
            "a streaming pool of {} samples exceeds 32-bit positions; lower streaming_chunks_in_pool", pool_size));
      }
      state->values = std::move(item->values);
      state->values.reshape(Shape{pool_size, channels});
      state->time_values = NDArray<float>::uninitialized(Shape{local_frames});
      for (std::size_t k = 0; k < local_frames; ++k) {
        // Rows refer to frames by their place in the pool, so the time of each local frame is
        // looked up once here.
        state->time_values[k] = time_table[static_cast<std::size_t>(item->time_indices[k])];
      }
      // No-data samples (every value NaN) are never drawn. A pool without
      // gaps keeps no position list: it would cost as much as the pool.
      std::size_t first_gap = pool_size;
      // Stops at the first row without a finite value, so the second scan and its list are needed
      // only if there is such a row. One finite channel is enough to keep a row.
      for (std::size_t row = 0; row < pool_size && first_gap == pool_size; ++row) {
        const float* r = state->values.data() + row * channels;
        if (!std::any_of(r, r + channels, [](float v) { return std::isfinite(v); })) first_gap = row;
      }
      if (first_gap < pool_size) {
        state->positions.reserve(pool_size);
        for (std::size_t row = 0; row < pool_size; ++row) {
          const float* r = state->values.data() + row * channels;
          if (std::any_of(r, r + channels, [](float v) { return std::isfinite(v); })) {
            state->positions.push_back(static_cast<std::uint32_t>(row));
          }
        }
        state->valid_rows = static_cast<std::int64_t>(state->positions.size());
        if (state->valid_rows == 0) state->positions.clear();
      } else {
        state->valid_rows = static_cast<std::int64_t>(pool_size);
      }
      const std::int64_t valid_rows = state->valid_rows;
      if (valid_rows == 0) {
        // Counts empty pools in a row; a pool with valid data sets the count back to 0. With 7
        // chunks, the seventh empty pool in succession ends the run.
        if (++empty_pools >= chunk_count) {
          vesk::lib_print("Warning: No valid pixels found! Skipping training.\n");
          break;
        }
        continue;
      }
      empty_pools = 0;

      // ---- resident pool on GPU trainers with room for a batch ----
      bool resident = false;
      std::int64_t resident_count = 0;
      if (gpu) {
        // Four bytes for each of the 3 coordinates, the channels and 2 further values: 84 bytes
        // with 16 channels. A limit of 512 MB then holds 6391320 samples.
        const std::int64_t bytes_per_sample = 4 * (3 + channel_count + 2);
        const std::int64_t storage_limit = trainer.storage_limit_bytes();
        const double limit_fraction = env_amount("VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", 0.5);
        const double max_pool_mb = env_amount("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", 512.0);
        const double by_fraction = std::floor(static_cast<double>(storage_limit) * limit_fraction);
        const double by_size = std::floor(max_pool_mb * 1048576.0);
        // The last bound keeps the result small enough for the conversion to a 64-bit integer,
        // however large the environment settings are.
        const double pool_limit = std::min({by_fraction, by_size, 9.0e18});
        resident_count = std::min<std::int64_t>(
            valid_rows, static_cast<std::int64_t>(pool_limit) / std::max<std::int64_t>(1, bytes_per_sample));
      }
      // A pool that cannot fill one batch is not uploaded. This also covers the CPU, where the
      // count stays 0, and a GPU that reports no storage limit.
      if (resident_count >= batch_size) {
        // The seed depends on the progress, so successive pools are sampled differently while a
        // repeated run draws alike.
        std::mt19937_64 resident_rng(29000 + static_cast<std::uint64_t>(completed_steps));
        std::uniform_int_distribution<std::int64_t> pick(0, valid_rows - 1);
        const std::size_t n = static_cast<std::size_t>(resident_count);
        NDArray<float> coords = NDArray<float>::uninitialized(Shape{n, 3});
        NDArray<float> targets = NDArray<float>::uninitialized(Shape{n, channels});
        for (std::size_t i = 0; i < n; ++i) {
          // Drawn with replacement: a row may be uploaded twice and another not at all, even when
          // there is room for every valid row.
          const std::uint64_t row = state->row(pick(resident_rng));
          // Rows are ordered frame by frame. With 100 cells per frame, row 250 is cell 50 of local
          // frame 2.
          const std::uint64_t frame = row / static_cast<std::uint64_t>(spatial_size);
          const std::uint64_t cell = row % static_cast<std::uint64_t>(spatial_size);
          coords(i, 0) = spatial_coords(cell, 0);
          coords(i, 1) = spatial_coords(cell, 1);
          coords(i, 2) = state->time_values[frame];
          std::copy_n(state->values.data() + row * channels, channels, targets.data() + i * channels);
        }
        trainer.upload_training_pool(coords.view(), targets.view());
        trainer.set_training_pool_importance_alpha(o.imp_alpha);
        resident = true;
      }
      // Decided once per pool: a pool begun before the end of the warm-up is drawn uniformly to
      // its last step. Resident pools use the device's own CDF instead.
      if (!resident && o.importance_sampling && completed_steps >= steps.warmup_steps) {
        std::vector<std::uint32_t> every_row;
        // A pool without gaps keeps no position list, but the sampler needs one, so a temporary
        // list of all rows is made.
        if (state->all_valid()) {
          every_row.resize(pool_size);
          for (std::size_t r = 0; r < pool_size; ++r) every_row[r] = static_cast<std::uint32_t>(r);
        }
        state->sampler = std::make_shared<const ImportanceSampler>(native_importance_sampler(
            TargetRows(state->values), PositionList(state->all_valid() ? every_row : state->positions),
            spatial_coords, state->time_values, spatial_size, batch_size, o.imp_alpha));
      }
      // A resident pool is counted by its uploaded samples, a host pool by all its rows, gaps
      // included.
      const std::int64_t n_for_steps = resident ? resident_count : static_cast<std::int64_t>(pool_size);
      // Batches per pass, rounded up, times the number of passes, cut to the steps still left. For
      // 1,000,000 rows, batches of 4096 and 16 passes this is 245 * 16 = 3920.
      const std::int64_t steps_for_pool =
          std::min(std::max<std::int64_t>(1, (n_for_steps + batch_size - 1) / batch_size) * pool_reuse,
                   total_steps - completed_steps);

      std::unique_ptr<BatchBuilder> builder;
      if (!resident) {
        VolumeDType target_dtype = VolumeDType::float32;
        if (device_name == "cuda") {
          const std::string t = lower(env_str("VESKLIB_CUDA_STREAM_TARGET_DTYPE", "float16"));
          if (!(t == "float32" || t == "f32" || t == "off" || t == "0")) target_dtype = VolumeDType::float16;
        }
        const std::int64_t prep_workers = native_stream_prep_threads();
        const std::int64_t buffer_count = native_stream_buffer_count();
        // Filled in before the builder exists, because its thread starts in the constructor and
        // reads the state from then on.
        state->mirror = native_stream_values(TargetTable(state->values), target_dtype);
        builder = std::make_unique<BatchBuilder>(state, spatial_coords, batch_size, steps_for_pool, prep_workers,
                                                 static_cast<std::size_t>(buffer_count), target_dtype, channels,
                                                 17000 + static_cast<std::uint64_t>(completed_steps));
      }
      const std::int64_t refresh_interval = refresh_interval_steps(steps.reporting_steps, o.imp_refresh_epochs);
      // Importance sampling starts after the first reporting interval on this pool, or after its
      // last step if that is sooner, but not before the warm-up ends. A pool begun at step 3920
      // with intervals of 245 and a warm-up of 612 is first refreshed at 4165.
      std::int64_t refresh_at =
          std::max(completed_steps + std::min(steps_for_pool, steps.reporting_steps), steps.warmup_steps);
      // Starts as false for each pool, since its CDF has not been refreshed yet; steps draw
      // without importance until then.
      bool resident_importance = false;

      // ---- steps on this pool ----
      bool stop_run = false;
      for (std::int64_t pool_steps = 0; completed_steps < total_steps && pool_steps < steps_for_pool;) {
        const double current_lr = cosine_learning_rate(o.lr, completed_steps, total_steps);
        const std::int64_t next_step = completed_steps + 1;
        // The loss is asked for every 100th step, at the end of each reporting interval and at the
        // last step. Other resident steps are only queued.
        const bool read_loss =
            next_step % 100 == 0 || next_step % steps.reporting_steps == 0 || next_step == total_steps;
        std::optional<double> loss;
        if (resident) {
          if (o.importance_sampling && completed_steps >= refresh_at) {
            trainer.refresh_training_pool_cdf();
            resident_importance = true;
            // Advanced from the planned step and not from the current one, so the refreshes keep
            // their spacing.
            refresh_at += refresh_interval;
          }
          if (read_loss) {
            loss = trainer.train_step_from_pool(batch_size, current_lr, resident_importance);
          } else {
            trainer.train_step_from_pool_async(batch_size, current_lr, resident_importance);
          }
        } else {
          HostBatch* batch = builder->next();
          // The builder makes exactly steps_for_pool batches, so an early end mark just leaves
          // this pool and goes on to the next.
          if (batch == nullptr) break;
          try {
            loss = train_on_host_batch(trainer, *batch, current_lr, read_loss, widened);
          } catch (...) {
            builder->recycle(batch);
            throw;
          }
          builder->recycle(batch);
        }
        ++completed_steps;
        ++pool_steps;
        if (loss) {
          epoch_loss += *loss;
          ++epoch_step_count;
          pbar.set_postfix(fmt::format("loss={:.2e}, lr={:.2e}", *loss, current_lr));
        }
        pbar.update(1);
        // Only losses that were read can be tested, so a divergence in between shows up at the
        // next step that reads one.
        if (loss && !std::isfinite(*loss)) {
          refuse_diverging_learning_rate("native streaming training", o.lr, completed_steps, *loss);
        }
        if (completed_steps % steps.reporting_steps != 0) continue;
        const std::int64_t epoch = completed_steps / steps.reporting_steps;
        // The mean covers just the steps whose loss was read. The minimum of 1 prevents a division
        // by zero if there was none.
        const double mean_loss = epoch_loss / static_cast<double>(std::max<std::int64_t>(1, epoch_step_count));
        epoch_loss = 0.0;
        epoch_step_count = 0;
        if (!o.early_stop) continue;
        if (stopper.update(epoch, mean_loss)) {
          // Marks the plan as finished, so the return value is true; stop_run then leaves the
          // outer loop once the builder has been stopped.
          completed_steps = total_steps;
          stop_run = true;
          break;
        }
      }
      // Joins the batch thread before the next pool is taken. When an exception skips this line,
      // the builder's destructor does the same.
      if (builder) builder->stop();
      if (stop_run) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Joined here on both the normal and the error route, so the rethrow below happens with no
  // loader thread running.
  loader.stop();
  pbar.close();
  if (failure) std::rethrow_exception(failure);
  return completed_steps > 0;
}

}  // namespace vesk
