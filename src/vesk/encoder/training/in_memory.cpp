// In-memory native training: the trainer the compressor builds by default,
// the set-up of a run (checks, batch size, loss weights, step counts), the
// hand-over to device-resident pools on GPU trainers, and the training loop
// fed by the batch producer thread.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/replay/replay.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"

namespace vesk {
namespace {

// The compressor's view of a trainer adapter; the training loops step the
// adapter itself through native_trainer().
class NativeTrainerModel final : public CompressorModel {
 public:
  // The trainer must not be null, since the forwarding methods below dereference it unchecked;
  // default_trainer_factory() passes a freshly made one.
  explicit NativeTrainerModel(std::shared_ptr<NativeTrainer> trainer) : trainer_(std::move(trainer)) {}

  NDArray<float> forward(ArrayView<const float> coords) override { return trainer_->forward(coords); }
  std::string device() const override { return trainer_->device(); }
  std::optional<std::string> fallback_reason() const override { return trainer_->fallback_reason(); }
  std::int64_t initialize_weights(std::int64_t seed) override { return trainer_->initialize_weights(seed); }
  std::string adapter_name() const override { return trainer_->adapter_name(); }
  bool cooperative_matrix_enabled() const override { return trainer_->cooperative_matrix_enabled(); }
  bool fused_mlp_enabled() const override { return trainer_->fused_mlp_enabled(); }
  std::int64_t fused_mlp_min_batch() const override { return trainer_->fused_mlp_min_batch(); }
  // Hands out shared ownership, so fit_native() trains the same object that forward() later
  // evaluates, and its copy of the pointer keeps the trainer alive for the whole run.
  std::shared_ptr<NativeTrainer> native_trainer() const override { return trainer_; }

 private:
  std::shared_ptr<NativeTrainer> trainer_;
};

// Compared with the mask size, not with the highest index: a mask of exactly this many entries
// ends at index 4294967294, which still fits in 32 bits.
constexpr std::uint64_t kMaxUint32Samples = 4294967295ULL;
// Decides only whether a CPU run prints the slowness warning; it changes nothing in the training
// itself.
constexpr std::int64_t kSlowCpuSamples = 10000000;
// Steps between two updates of the progress bar's loss text, and also one of the reasons to read
// the loss back from the trainer.
constexpr std::int64_t kDisplayPeriod = 100;

// The fallback applies only to an unset variable. One that is set but empty gives an empty string,
// which is no off word, so an empty VESKLIB_NATIVE_RESIDENT_POOL leaves the pools enabled.
std::string stripped_lower_env(const char* name, const char* fallback) {
  const char* raw = std::getenv(name);
  return lower(strip(raw != nullptr ? raw : fallback));
}

// Expects text already stripped and in lower case, as stripped_lower_env() returns it. Any word
// outside this list counts as on.
bool is_off_word(const std::string& s) { return s == "0" || s == "false" || s == "no" || s == "off"; }

// Reads a whole number that may have been stored as a float: 512 and 512.0 both give 512, and
// 512.9 is cut to 512. A missing key raises KeyError, and a value that is not a number raises
// ValueError.
std::int64_t meta_int(const Json& meta, const char* key) {
  if (!meta.is_object() || !meta.contains(key)) throw KeyError(std::string("'") + key + "'");
  const Json& v = meta[key];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound lies a little below the largest 64-bit integer (about 9.22e18), because converting
    // a double outside the integer's range is undefined behaviour.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  throw ValueError(fmt::format("meta_info '{}' must be an integer, got {}", key, v.dump()));
}

}  // namespace

// The returned function captures nothing and builds a new trainer on each call, so two models made
// by it never share weights.
TrainerFactory default_trainer_factory() {
  return [](const Json& config, const std::string& device) -> std::shared_ptr<CompressorModel> {
    return std::make_shared<NativeTrainerModel>(std::make_shared<NativeTrainer>(config, device));
  };
}

// Reduces the trainer to the plain numbers that native_training_batch_size() needs, so batch
// sizing can run without a live trainer.
TrainerLimits trainer_limits(const NativeTrainer& trainer) {
  return {.device = trainer.device(),
          .storage_limit_bytes = trainer.storage_limit_bytes(),
          .training_scratch_bytes_per_query = trainer.training_scratch_bytes_per_query()};
}

// Returns true once at least one step has been trained on the host route, also after an early
// stop, and false when no sample is valid. Unusable settings and failed steps leave as exceptions.
// The order of the sections matters: valid positions come before the loss weights, which average
// over them, and the final batch size comes before the step counts.
bool VESKCompressor::fit_native(const FitOptions& o) {
  // ---- entry checks ----------------------------------------------------------
  if (!model) throw RuntimeError("Build the model before calling fit().");
  // Tested before the in-memory arrays, because a streaming fit takes its own route and must not
  // be refused for lacking them.
  if (streaming_source) return fit_native_streaming(o);
  if (!cpu_values || !cpu_mask || !xyz_cache || !time_lut) {
    throw RuntimeError("Prepare in-memory training data before native fit().");
  }
  // The local shared pointer keeps the trainer alive while the reference below is in use, whatever
  // happens to the model meanwhile.
  const std::shared_ptr<NativeTrainer> trainer_ref = model->native_trainer();
  if (!trainer_ref) throw RuntimeError("the compressor's model cannot be trained: it holds no native trainer");
  NativeTrainer& trainer = *trainer_ref;

  const std::string loss_type = upper(o.loss_type);
  if (loss_type != "MSE" && loss_type != "MSE_RRMSE") {
    throw ValueError("native training currently supports loss_type='MSE' or 'MSE_RRMSE'");
  }
  if (o.lr_hash && *o.lr_hash != o.lr) vesk::lib_print("Native training uses one Adam learning rate; lr_hash is ignored.\n");
  // Written as a negated range test so that NaN is refused too: each comparison with NaN is false,
  // which makes the negation true.
  if (!(o.imp_warmup_frac >= 0.0 && o.imp_warmup_frac <= 1.0)) {
    throw ValueError("imp_warmup_frac must be between 0 and 1");
  }
  if (o.imp_alpha < 0.0) throw ValueError("imp_alpha must be non-negative");
  if (o.imp_refresh_epochs <= 0) throw ValueError("imp_refresh_epochs must be positive");
  const std::int64_t requested_batch_size = o.batch_size;
  if (requested_batch_size <= 0) throw ValueError("batch_size must be positive");
  if (o.epochs <= 0) throw ValueError("epochs must be positive");
  const std::int64_t epochs = o.epochs;

  // First of two reductions of the batch size. This one depends on the device alone; the workload
  // cap further down also needs the number of valid samples, which is not known yet.
  const BatchSizeChoice device_batch = native_training_batch_size(trainer_limits(trainer), requested_batch_size);
  std::int64_t batch_size = device_batch.batch_size;
  if (device_batch.reason && !device_batch.reason->empty()) {
    vesk::lib_print("Native batch size auto-adjusted to {} (requested {}; {}).\n", batch_size, requested_batch_size,
               *device_batch.reason);
  }
  std::fflush(stdout);

  // ---- host arrays and valid positions -----------------------------------------
  const Volume& values = *cpu_values;
  // The table only points into the volume, so cpu_values must stay in place, unreplaced, until
  // this function returns.
  const TargetTable value_table(values);
  const NDArray<bool>& valid_mask = *cpu_mask;
  const NDArray<float>& spatial_coords = *xyz_cache;
  const NDArray<float>& time_values = *time_lut;
  // One mask entry per target row is what makes every position collected below a valid row index.
  if (valid_mask.size() != value_table.rows()) {
    throw ValueError(
        fmt::format("the training mask has {} entries for {} target rows", valid_mask.size(), value_table.rows()));
  }

  // The mask is walked twice: this pass counts, so the position array can be allocated at its
  // exact size, and the next one fills it. A mask of {true, false, true} gives a count of 2 and
  // the positions 0 and 2.
  std::size_t valid_count_u = 0;
  for (const bool v : valid_mask) valid_count_u += v ? 1 : 0;
  // Leaves before the trainer has been touched, so its weights and loss weights are the same as
  // before the call.
  if (valid_count_u == 0) {
    vesk::lib_print("Warning: No valid pixels found! Skipping training.\n");
    std::fflush(stdout);
    return false;
  }
  // 32-bit positions halve the index memory whenever every sample index fits.
  const bool narrow_positions = valid_mask.size() <= kMaxUint32Samples;
  NDArray<std::uint32_t> positions_u32;
  NDArray<std::int64_t> positions_i64;
  if (narrow_positions) {
    positions_u32 = NDArray<std::uint32_t>::uninitialized(Shape{valid_count_u});
  } else {
    positions_i64 = NDArray<std::int64_t>::uninitialized(Shape{valid_count_u});
  }
  for (std::size_t i = 0, k = 0; i < valid_mask.size(); ++i) {
    if (!valid_mask[i]) continue;
    if (narrow_positions) {
      positions_u32[k++] = static_cast<std::uint32_t>(i);
    } else {
      positions_i64[k++] = static_cast<std::int64_t>(i);
    }
  }
  // Later code reads positions through this one type whatever their width; only the resident pools
  // take the 32-bit array itself.
  const PositionList valid_positions = narrow_positions ? PositionList(positions_u32) : PositionList(positions_i64);
  // Samples in one frame. It is the divisor that splits a sample index into a spatial slot
  // (remainder) and a frame (quotient), so it must match the layout of the target rows.
  const std::int64_t spatial_size = meta_int(meta_info, "height") * meta_int(meta_info, "width");

  // ---- loss weights --------------------------------------------------------------
  std::optional<double> rrmse_scale;
  if (loss_type == "MSE_RRMSE") {
    if (!meta_info.is_object() || !meta_info.contains("data_range")) throw KeyError("'data_range'");
    RrmseLossWeights rrmse = native_rrmse_loss_weights(value_table, valid_positions, meta_info["data_range"],
                                                       detail::meta_flag(meta_info, "use_log"));
    trainer.set_loss_weights(rrmse.weights.view());
    rrmse_scale = rrmse.relative_scale;
    // Copied to double only because vector_text() takes a vector of doubles; the trainer has
    // already been given the float weights.
    std::vector<double> weights(rrmse.weights.begin(), rrmse.weights.end());
    vesk::lib_print("Native loss: band-wise relative MSE (power={}, weights={})\n", vector_text(rrmse.band_power, 4),
               vector_text(weights, 3));
  } else {
    // Set explicitly rather than left alone, because the same trainer may still carry the band
    // weights of an earlier MSE_RRMSE fit.
    const NDArray<float> ones(Shape{static_cast<std::size_t>(trainer.output_dim())}, 1.0f);
    trainer.set_loss_weights(ones.view());
  }

  // ---- batch size and step counts -------------------------------------------------
  const auto valid_count = static_cast<std::int64_t>(valid_count_u);
  const BatchSizeChoice workload = native_workload_batch_size(batch_size, valid_count, epochs);
  if (workload.reason && !workload.reason->empty()) {
    // Printed before batch_size is overwritten, since the message shows both the old and the new
    // value.
    vesk::lib_print("Native batch size workload-adjusted to {} (from {}; {}).\n", workload.batch_size, batch_size,
               *workload.reason);
    batch_size = workload.batch_size;
  }
  // Must follow the last change to batch_size: the steps per pass are derived from it, and the
  // producer is given both numbers and relies on them agreeing.
  const TrainingStepCounts steps = native_training_steps(valid_count, batch_size, epochs);
  vesk::lib_print("Native Training Start: backend=native_{}, epochs={}, LR={}, batch={}\n", trainer.device(), o.epochs,
             float_repr(o.lr), batch_size);
  // The progress bar counts steps, not epochs: say how the two relate.
  vesk::lib_print("Native training steps: {} ({} epochs x {} steps per pass over the valid samples{})\n", steps.total_steps,
             epochs, steps.sampling_steps_per_pass,
             steps.total_steps > steps.sampling_steps_per_pass * epochs ? ", raised to the minimum step count" : "");
  std::fflush(stdout);

  // ---- resident pools on GPU trainers ----------------------------------------------
  if (trainer.device() == "cpu" && valid_count > kSlowCpuSamples) {
    vesk::lib_print("Warning: native CPU training is a compatibility fallback and may be slow.\n");
  }
  const std::string resident_setting = stripped_lower_env("VESKLIB_NATIVE_RESIDENT_POOL", "1");
  const bool gpu_trainer = trainer.device() == "wgpu" || trainer.device() == "cuda";
  if (gpu_trainer && !is_off_word(resident_setting)) {
    const ResidentPoolPlan plan =
        plan_resident_pool(trainer.storage_limit_bytes(), static_cast<std::int64_t>(value_table.cols()),
                           train_dtype_str == "float16", valid_count, static_cast<std::int64_t>(value_table.nbytes()));
    // A pool smaller than one batch is of no use. The mask size test also guarantees that
    // positions_u32 was the array filled above, since narrow_positions uses the same bound.
    if (plan.resident_capacity >= batch_size && valid_mask.size() <= kMaxUint32Samples) {
      std::int64_t capacity = plan.resident_capacity;
      // The pool holds whole batches unless it holds every valid position.
      if (capacity < valid_count) capacity = std::max(batch_size, capacity / batch_size * batch_size);
      std::optional<std::string> pool_error;
      // Success returns from here, so nothing below runs after a pool fit. Only a RuntimeError
      // leads on to host batches; errors of unrelated types go to the caller.
      try {
        return fit_native_resident_pools(ResidentPoolOptions{.epochs = epochs,
                                                             .batch_size = batch_size,
                                                             .lr = o.lr,
                                                             .values = value_table,
                                                             .valid_positions = positions_u32.view(),
                                                             .spatial_coords = spatial_coords.view(),
                                                             .time_values = time_values.view(),
                                                             .spatial_size = spatial_size,
                                                             .resident_capacity = capacity,
                                                             .early_stop = o.early_stop,
                                                             .early_stop_patience = o.early_stop_patience,
                                                             .early_stop_min_delta_rel = o.early_stop_min_delta_rel,
                                                             .early_stop_warmup_epochs = o.early_stop_warmup_epochs,
                                                             .early_stop_ema_alpha = o.early_stop_ema_alpha,
                                                             .importance_sampling = o.importance_sampling,
                                                             .imp_warmup_frac = o.imp_warmup_frac,
                                                             .imp_alpha = o.imp_alpha,
                                                             .imp_refresh_epochs = o.imp_refresh_epochs,
                                                             .pool_bytes_per_sample = plan.bytes_per_sample,
                                                             .rrmse_scale = rrmse_scale,
                                                             .rotate_pools = plan.rotate_pools});
      } catch (const RuntimeError& e) {
        // The text is copied because the exception object ends with this handler, while the
        // message is printed after the pools have been released.
        pool_error = e.what();
      }
      // The device pools failed: release what they hold and train from host
      // batches with the weights the attempt left.
      try {
        trainer.clear_training_pools();
      } catch (const RuntimeError&) {
        // The pools are gone with the failed attempt either way; the first
        // error is the one reported below.
      }
      vesk::lib_print("Native resident GPU pool unavailable; using CPU batches: {}\n", *pool_error);
      std::fflush(stdout);
    } else if (plan.persistent_bytes > plan.persistent_budget) {
      vesk::lib_print("Native persistent pools exceed budget ({} > {:.0f} MB); using threaded host streaming.\n",
                 format_mb(plan.persistent_bytes), plan.persistent_max_mb);
    } else if (valid_mask.size() > kMaxUint32Samples) {
      vesk::lib_print("Native indexed persistent pools require uint32 sample indices; using threaded host streaming.\n");
    }
  }

  // ---- host streaming set-up ---------------------------------------------------------
  VolumeDType stream_dtype = VolumeDType::float32;
  // Only CUDA trainers stream float16 targets by default. The four words tested here choose
  // float32, and anything else, an empty value included, means float16.
  if (trainer.device() == "cuda") {
    const std::string t = stripped_lower_env("VESKLIB_CUDA_STREAM_TARGET_DTYPE", "float16");
    stream_dtype =
        (t == "float32" || t == "f32" || t == "off" || t == "0") ? VolumeDType::float32 : VolumeDType::float16;
  }
  // stream_values may point into the mirror, so the mirror has to outlive the producer that reads
  // it. Locals are destroyed in reverse order, and the producer is declared later, so its thread
  // is joined first.
  const std::optional<NDArray<half>> mirror = native_stream_values(value_table, stream_dtype);
  const TargetTable stream_values = mirror ? TargetTable(*mirror) : value_table;
  const std::int64_t prep_workers = native_stream_prep_threads();
  const std::int64_t buffer_count = native_stream_buffer_count();
  // This build's native runtime has no fused batch gather, so batches are
  // always gathered on the host (VESKLIB_NATIVE_FUSED_GATHER has no effect).

  const bool importance_on = o.importance_sampling;
  // Cut to a whole step: 2005 steps with a fraction of 0.25 give 501. A fraction of 0 asks for a
  // sampler before the first step, and a fraction of 1 is reached only when training is over.
  const auto importance_warmup_steps =
      static_cast<std::int64_t>(static_cast<double>(steps.total_steps) * o.imp_warmup_frac);
  const std::int64_t importance_refresh_steps =
      refresh_interval_steps(steps.reporting_steps_per_epoch, o.imp_refresh_epochs);
  if (importance_on) {
    vesk::lib_print("Native importance sampling: warmup={} steps, error^{:g}, refresh={} steps\n", importance_warmup_steps,
               o.imp_alpha, importance_refresh_steps);
    std::fflush(stdout);
  }

  HostBatchProducer producer(ProducerSetup{.valid_positions = valid_positions,
                                           .batch_size = batch_size,
                                           .sampling_steps_per_pass = steps.sampling_steps_per_pass,
                                           .total_steps = steps.total_steps,
                                           .stream_values = stream_values,
                                           .spatial_coords = spatial_coords.view(),
                                           .time_values = time_values.view(),
                                           .spatial_size = spatial_size,
                                           .prep_workers = prep_workers},
                             static_cast<std::size_t>(buffer_count), stream_dtype, value_table.cols());
  // From here on the producer fills buffers ahead of the loop, until each of them is either queued
  // or being trained on.
  producer.start();

  // ---- the loop ------------------------------------------------------------------------
  // The producer object joins its thread on every way out, also when the
  // progress bar or a step fails.
  const std::int64_t total_steps = steps.total_steps;
  const std::int64_t epoch_steps_n = steps.reporting_steps_per_epoch;
  std::int64_t completed_steps = 0;
  double epoch_loss = 0.0;
  // Counts the steps whose loss was read in this epoch, not the steps run, because the mean is
  // taken over the readings.
  std::int64_t epoch_steps = 0;
  EarlyStopper stopper(o.early_stop_patience, o.early_stop_min_delta_rel, o.early_stop_warmup_epochs,
                       o.early_stop_ema_alpha);
  // The first sampler is due when the warm-up ends and further ones follow at the fixed interval:
  // a warm-up of 501 and an interval of 100 give steps 501, 601 and 701.
  std::int64_t next_importance_refresh = importance_warmup_steps;
  NDArray<float> widened;
  ProgressBar pbar("Training native_" + trainer.device(), total_steps);

  std::exception_ptr failure;
  try {
    while (completed_steps < total_steps) {
      if (importance_on && completed_steps >= next_importance_refresh) {
        // Computed outside the producer's lock; batches already queued keep
        // the draw they were made with.
        auto sampler = std::make_shared<const ImportanceSampler>(native_importance_sampler(
            TargetRows(values), valid_positions, spatial_coords, time_values, spatial_size, batch_size, o.imp_alpha));
        producer.publish_sampler(std::move(sampler));
        next_importance_refresh += importance_refresh_steps;
      }
      // Based on the steps already finished, so the first step uses the full learning rate.
      const double current_lr = cosine_learning_rate(o.lr, completed_steps, total_steps);

      HostBatch* batch = producer.next();
      // A null batch marks the regular end of production. A producer failure does not arrive this
      // way: next() rethrows it, and the handler after the loop takes it.
      if (batch == nullptr) break;
      const std::int64_t next_step = completed_steps + 1;
      // The loss is asked for only where it is used: on display steps, at the end of an epoch and
      // on the last step. With 250 steps per epoch, the first epoch's mean is over the readings at
      // steps 100, 200 and 250.
      const bool read_loss =
          next_step % kDisplayPeriod == 0 || next_step % epoch_steps_n == 0 || next_step == total_steps;
      std::optional<double> loss;
      try {
        loss = train_on_host_batch(trainer, *batch, current_lr, read_loss, widened);
      } catch (...) {
        // The buffer must go back on the failure path as well, because the producer owns a fixed
        // set and makes no new ones.
        producer.recycle(batch);
        throw;
      }
      producer.recycle(batch);

      completed_steps = next_step;
      if (loss) {
        epoch_loss += *loss;
        ++epoch_steps;
      }
      pbar.update(1);
      // A diverged network is no result: stop at once and say so, rather
      // than let the early stop end the run as if it had converged.
      if (loss && !std::isfinite(*loss)) {
        refuse_diverging_learning_rate("native training", o.lr, completed_steps, *loss);
      }
      if (completed_steps % kDisplayPeriod == 0) {
        // Shows nan rather than an outdated number if the trainer returned no loss for this step.
        const double shown = loss.value_or(std::numeric_limits<double>::quiet_NaN());
        if (!rrmse_scale) {
          pbar.set_postfix(fmt::format("loss={:.2e}, lr={:.2e}", shown, current_lr));
        } else {
          // The loss times the relative scale is a mean squared relative error, so its root is a
          // fraction: a loss of 0.001 with a scale of 2.5 gives 0.05, shown as 5.00%.
          pbar.set_postfix(
              fmt::format("loss={:.2e}, rrmse={:.2f}%", shown, 100.0 * std::sqrt(std::max(shown * *rrmse_scale, 0.0))));
        }
      }
      if (completed_steps % epoch_steps_n != 0) continue;

      // Epochs are counted from 1 here, in reporting steps. When the total was raised to the
      // minimum, such an epoch spans more than one pass over the samples.
      const std::int64_t epoch = completed_steps / epoch_steps_n;
      const double mean_loss = epoch_loss / static_cast<double>(std::max<std::int64_t>(epoch_steps, 1));
      epoch_loss = 0.0;
      epoch_steps = 0;
      if (o.early_stop && stopper.update(epoch, mean_loss)) break;
    }
  } catch (...) {
    // Held back so that the producer is stopped and the progress bar closed before the error
    // leaves the function.
    failure = std::current_exception();
  }

  // Needed after an early stop too, when the producer may still be waiting for a free buffer or a
  // place in the queue.
  producer.stop();
  pbar.close();
  if (failure) std::rethrow_exception(failure);
  return completed_steps > 0;
}

}  // namespace vesk
