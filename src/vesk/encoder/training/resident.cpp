// Training from device-resident pools: the chunk's valid samples are dealt
// into shards by a strided permutation, uploaded as indexed pools and visited
// in complete strided passes, with importance-weighted correction steps drawn
// on the device once the warm-up is over. Also the plan arithmetic shared
// with the streaming trainer.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/replay/replay.hpp"
#include "vesk/encoder/training/pool_plans.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"

namespace vesk {

// ---------------------------------------------------------------------------
// Plan pieces

std::int64_t uniform_index(std::mt19937_64& rng, std::int64_t n) {
  // The distribution includes both ends, hence n - 1. An n of 0 would give an inverted range,
  // which the library does not allow; the driver returns early on an empty sample set and its
  // pools are never empty.
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  return dist(rng);
}

// Stepping by a stride coprime with count, modulo count, reaches every index once before it
// repeats. For count = 12 the draw comes from 3 to 11; a draw of 8 is raised past 9 and 10, which
// share a factor with 12, and ends at 11.
std::int64_t random_stride(std::mt19937_64& rng, std::int64_t count) {
  if (count <= 2) return 1;
  const std::int64_t low = std::max<std::int64_t>(1, count / 4);
  std::uniform_int_distribution<std::int64_t> dist(low, count - 1);
  std::int64_t candidate = dist(rng);
  // The search must end, because both count - 1 and 1 are coprime with count.
  while (std::gcd(candidate, count) != 1) {
    ++candidate;
    if (candidate >= count) candidate = 1;
  }
  return candidate;
}

std::int64_t correction_steps(std::int64_t count, std::int64_t batch_size, double extra_frac) {
  // Written as a negated comparison so that NaN also gives 0 steps.
  if (!(extra_frac > 0.0)) return 0;
  // Both roundings go up, so a positive fraction gives a non-empty pool at least one step: 1000
  // samples in batches of 300 make 4 uniform steps, and 4 * 0.125 = 0.5 becomes 1.
  const double uniform = std::ceil(static_cast<double>(count) / static_cast<double>(batch_size));
  return static_cast<std::int64_t>(std::ceil(uniform * extra_frac));
}

double importance_extra_fraction(bool importance_sampling) {
  const double frac = env_float("VESKLIB_IMPORTANCE_EXTRA_FRAC", 0.125);
  if (!std::isfinite(frac)) throw ValueError("VESKLIB_IMPORTANCE_EXTRA_FRAC must be a finite number");
  // Placed between the two checks: a non-finite value is rejected even with sampling off, while a
  // negative one is then ignored. The 0.0 switches the corrections off in both the plan and the
  // training loop.
  if (!importance_sampling) return 0.0;
  if (frac < 0.0) throw ValueError("VESKLIB_IMPORTANCE_EXTRA_FRAC must be non-negative");
  return frac;
}

std::string with_commas(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  const std::size_t len = digits.size();
  for (std::size_t i = 0; i < len; ++i) {
    // len - i digits are still to be written, so a comma goes wherever that is a multiple of
    // three. The seven digits of 1048576 get commas before i = 1 and i = 4.
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  // The sign is added after grouping so that it is not counted as a digit: -1234 gives "-1,234".
  return n < 0 ? "-" + out : out;
}

ResidentPassPlan plan_resident_passes(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs,
                                      std::int64_t resident_capacity, double imp_warmup_frac,
                                      double importance_extra_frac, std::int64_t pool_bytes_per_sample) {
  if (batch_size < 1) throw ValueError("batch_size must be positive");
  if (resident_capacity < 1) throw ValueError("resident_capacity must be positive");
  if (valid_count < 0) throw ValueError("the valid sample count must not be negative");
  ResidentPassPlan p;
  p.valid_count = valid_count;
  // With no valid samples this becomes 0, and the loop below is then never entered, so a take of 0
  // cannot make it run forever.
  p.resident_capacity = std::min(resident_capacity, valid_count);
  const auto ceil_div = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(a) / static_cast<double>(b)));
  };
  p.importance_extra_frac = importance_extra_frac;
  for (std::int64_t remaining = valid_count; remaining > 0;) {
    // Every pool is full except perhaps the last: 10,000 samples at a capacity of 4,000 give
    // 4,000, 4,000 and 2,000.
    const std::int64_t take = std::min(p.resident_capacity, remaining);
    p.pool_sizes.push_back(take);
    remaining -= take;
  }
  std::int64_t offset = 0;
  for (const std::int64_t size : p.pool_sizes) {
    // Offsets are running sums of the sizes. The driver uses them as starting ordinals in the
    // shuffled sample order, so the shards cannot overlap.
    p.pool_offsets.push_back(offset);
    offset += size;
  }
  // Pools of whole batches give ceil(valid / batch) uniform steps per pass;
  // a capacity that is not a whole number of batches adds a short step per
  // pool, and the plan counts it so that total_steps stays exact.
  std::int64_t per_pool_steps = 0;
  for (const std::int64_t size : p.pool_sizes) per_pool_steps += ceil_div(size, batch_size);
  // For 10 samples, a capacity of 4 and batches of 3, the pools take 2 + 2 + 1 = 5 steps although
  // ceil(10 / 3) is 4. The floor of 1 keeps the division by pass_steps below valid for an empty
  // set.
  p.pass_steps = std::max<std::int64_t>(1, std::max(ceil_div(valid_count, batch_size), per_pool_steps));
  // Smaller sets repeat their passes until the run has at least 2005 uniform steps. With 10 epochs
  // that is 201 steps per epoch, so a pass of 10 steps is made 21 times, giving 210.
  if (valid_count < 1000000) {
    const std::int64_t minimum_steps_per_epoch =
        std::max<std::int64_t>(1, ceil_div(2005, std::max<std::int64_t>(1, epochs)));
    p.passes_per_epoch = std::max<std::int64_t>(1, ceil_div(minimum_steps_per_epoch, p.pass_steps));
  } else {
    p.passes_per_epoch = 1;
  }
  p.uniform_steps_per_epoch = p.pass_steps * p.passes_per_epoch;
  // Rounded up and capped at the number of epochs: 5 epochs with a fraction of 0.25 warm up for 2,
  // and a fraction of 1 or more leaves no epoch for corrections.
  p.warmup_epochs = std::min<std::int64_t>(
      epochs,
      std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(static_cast<double>(epochs) * imp_warmup_frac))));
  for (const std::int64_t size : p.pool_sizes) {
    // Summed pool by pool because the driver rounds up per pool as well; rounding once over the
    // whole set could give a different count.
    p.correction_steps_per_pass += correction_steps(size, batch_size, importance_extra_frac);
  }
  p.active_importance_epochs = std::max<std::int64_t>(0, epochs - p.warmup_epochs);
  // Must equal the number of steps the driver runs without early stopping, since the learning rate
  // schedule and the progress bar are both scaled by it. Change the loops and this sum together.
  p.total_steps = std::max<std::int64_t>(0, epochs) * p.uniform_steps_per_epoch +
                  p.active_importance_epochs * p.passes_per_epoch * p.correction_steps_per_pass;
  // The size of one full pool, not the sum over all pools.
  p.resident_bytes = p.resident_capacity * pool_bytes_per_sample;
  return p;
}

std::vector<std::string> ResidentPassPlan::report_lines(std::int64_t epochs) const {
  std::vector<std::string> lines;
  const std::string pools =
      resident_capacity < valid_count
          ? fmt::format("{} of {} samples per pool", with_commas(resident_capacity), with_commas(valid_count))
          : fmt::format("all {} samples", with_commas(valid_count));
  lines.push_back(fmt::format("Native resident GPU passes: {}, {}, {} pool(s)/pass", pools, format_mb(resident_bytes),
                              pool_sizes.size()));
  lines.push_back(fmt::format("Native epoch coverage: {} complete pass(es), {} uniform steps/epoch", passes_per_epoch,
                              uniform_steps_per_epoch));
  if (importance_extra_frac > 0.0) {
    lines.push_back(
        fmt::format("Native importance correction: starts after {} epoch(s), +{:.1f}% weighted steps per resident pool",
                    warmup_epochs, importance_extra_frac * 100.0));
  }
  // Pass the same epochs the plan was built with: the importance count is what remains after
  // subtracting this from total_steps.
  const std::int64_t uniform_total = std::max<std::int64_t>(0, epochs) * uniform_steps_per_epoch;
  lines.push_back(
      fmt::format("Native optimizer steps: {} uniform + {} importance", uniform_total, total_steps - uniform_total));
  return lines;
}

// ---------------------------------------------------------------------------
// The driver

namespace {

// Rows `selected` of `values` as a contiguous (n, C) array of T.
template <typename T>
NDArray<T> gather_rows(const TargetTable& values, const std::vector<std::uint32_t>& selected) {
  const std::size_t cols = values.cols();
  NDArray<T> out = NDArray<T>::uninitialized(Shape{selected.size(), cols});
  T* dst = out.data();
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const std::size_t row = selected[i];
    // Checked before the row is read, because the positions come from the caller.
    if (row >= values.rows()) {
      throw IndexError(fmt::format("valid position {} is outside the {} training rows", row, values.rows()));
    }
    for (std::size_t c = 0; c < cols; ++c) {
      // A null f32 pointer means the table holds half floats. Those are widened to float first,
      // which loses nothing, and then converted to T.
      const float v =
          values.f32() != nullptr ? values.f32()[row * cols + c] : static_cast<float>(values.f16()[row * cols + c]);
      dst[i * cols + c] = T(v);
    }
  }
  return out;
}

}  // namespace

// Prints the plan, uploads the shards, then runs epochs of passes over the pools. Each pool visit
// is one complete strided walk in batches, followed by importance-weighted steps once the warm-up
// is over. Returns false when no step was run, as with an empty sample set.
bool VESKCompressor::fit_native_resident_pools(const ResidentPoolOptions& o) {
  if (!model) throw RuntimeError("Build the model before calling fit().");
  const std::shared_ptr<NativeTrainer> trainer_ref = model->native_trainer();
  if (!trainer_ref) throw RuntimeError("the compressor's model cannot be trained: it holds no native trainer");
  NativeTrainer& trainer = *trainer_ref;

  const std::int64_t valid_count = static_cast<std::int64_t>(o.valid_positions.size());
  const std::int64_t batch_size = o.batch_size;
  const std::int64_t epochs = o.epochs;
  const double extra_frac = importance_extra_fraction(o.importance_sampling);
  const ResidentPassPlan plan = plan_resident_passes(valid_count, batch_size, epochs, o.resident_capacity,
                                                     o.imp_warmup_frac, extra_frac, o.pool_bytes_per_sample);
  for (const std::string& line : plan.report_lines(epochs)) vesk::lib_print("{}\n", line);
  std::fflush(stdout);
  // Leaves before the random draws and the modulo by valid_count, neither of which works with zero
  // samples.
  if (valid_count == 0) return false;

  const std::size_t n_pools = plan.pool_sizes.size();
  // The seed is fixed, so the sequence of draws depends on their order: adding or moving a draw
  // changes every later stride and offset.
  std::mt19937_64 rng(29071);
  trainer.clear_training_pools();
  // Drawn once for the whole run. All shards are cut from this one permutation, so together they
  // hold each valid position once, and a shard uploaded again under rotation gets the same
  // samples.
  const std::int64_t upload_stride = random_stride(rng, valid_count);
  const std::int64_t upload_offset = uniform_index(rng, valid_count);
  std::optional<std::size_t> gpu_pool_index;
  std::vector<bool> uploaded(n_pools, false), cdf_initialized(n_pools, false);
  const bool rotate = o.rotate_pools;
  const bool f16_targets = train_dtype_str == "float16";

  // Makes the given pool the selected one, uploading it only if it is not already on the device.
  // Without rotation the trainer's pool index equals pool_index; with rotation the single resident
  // shard has index 0.
  const auto upload_pool_shard = [&](std::size_t pool_index) {
    if (!rotate) {
      if (uploaded.at(pool_index)) {
        trainer.select_training_pool(static_cast<std::int64_t>(pool_index));
        return;
      }
    } else {
      if (gpu_pool_index == pool_index) {
        trainer.select_training_pool(0);
        return;
      }
      // The old shard is dropped before the new one is built, so that two are not held at once.
      trainer.clear_training_pools();
    }
    const std::int64_t pool_count = plan.pool_sizes.at(pool_index);
    const std::uint64_t first = static_cast<std::uint64_t>(plan.pool_offsets.at(pool_index));
    const std::uint64_t stride = static_cast<std::uint64_t>(upload_stride);
    const std::uint64_t offset = static_cast<std::uint64_t>(upload_offset);
    const std::uint64_t count = static_cast<std::uint64_t>(valid_count);
    std::vector<std::uint32_t> selected(static_cast<std::size_t>(pool_count));
    for (std::size_t k = 0; k < selected.size(); ++k) {
      // With 10 samples, stride 3 and offset 4, a shard starting at ordinal 4 picks 16 % 10 = 6,
      // then 19 % 10 = 9. The sum stays below count squared, so it fits 64 bits for counts up to
      // 2^32.
      const std::uint64_t ordinal = ((first + k) * stride + offset) % count;
      selected[k] = o.valid_positions.data()[ordinal];
    }
    const std::int64_t grid_width = detail::meta_int(meta_info, "width");
    const ArrayView<const std::uint32_t> index_view(selected.data(), Shape{selected.size()});
    if (f16_targets) {
      const NDArray<half> targets = gather_rows<half>(o.values, selected);
      trainer.append_indexed_training_pool(index_view, targets.view(), o.time_values, o.spatial_size, grid_width,
                                           train_dtype_str);
    } else {
      const NDArray<float> targets = gather_rows<float>(o.values, selected);
      trainer.append_indexed_training_pool(index_view, targets.view(), o.time_values, o.spatial_size, grid_width,
                                           train_dtype_str);
    }
    gpu_pool_index = pool_index;
    uploaded[pool_index] = true;
    // A fresh upload needs its CDF built again before weighted steps draw from it, so under
    // rotation with several shards this happens on each visit in the importance phase.
    cdf_initialized[pool_index] = false;
    trainer.select_training_pool(rotate ? 0 : static_cast<std::int64_t>(pool_index));
    trainer.set_training_pool_importance_alpha(o.imp_alpha);
    vesk::lib_print("  Persistent pool {}/{} uploaded ({} samples{})\n", pool_index + 1, n_pools, with_commas(pool_count),
               rotate ? ", rotating" : "");
    std::fflush(stdout);
  };

  if (rotate) {
    vesk::lib_print("Native rotating GPU pools: one shard resident at a time, {} shard(s), {} each\n", n_pools,
               format_mb(plan.resident_bytes));
    std::fflush(stdout);
  } else {
    // Uploading in index order is what makes the trainer's pool indices match; later calls then
    // only select.
    for (std::size_t p = 0; p < n_pools; ++p) upload_pool_shard(p);
  }

  const double lr = o.lr;
  const std::int64_t total_steps = plan.total_steps;
  std::int64_t completed_steps = 0;
  EarlyStopper stopper(static_cast<int>(o.early_stop_patience), o.early_stop_min_delta_rel,
                       static_cast<int>(o.early_stop_warmup_epochs), o.early_stop_ema_alpha);
  ProgressBar pbar("Training native_" + trainer.device(), total_steps);
  // At least 1, since it is used as a divisor below.
  const std::int64_t refresh_every = std::max<std::int64_t>(1, o.imp_refresh_epochs);

  for (std::int64_t epoch = 0; epoch < epochs; ++epoch) {
    double epoch_loss = 0.0;
    std::int64_t epoch_loss_count = 0;
    const bool importance_active = epoch >= plan.warmup_epochs && extra_frac > 0.0;
    for (std::int64_t pass = 0; pass < plan.passes_per_epoch; ++pass) {
      for (std::size_t p = 0; p < n_pools; ++p) {
        const std::int64_t n = plan.pool_sizes[p];
        upload_pool_shard(p);
        // A new stride and offset for each visit, so batches are composed differently from pass to
        // pass while still covering the pool once.
        const std::int64_t pool_stride = random_stride(rng, n);
        const std::int64_t pool_offset = uniform_index(rng, n);
        for (std::int64_t cursor = 0; cursor < n;) {
          const std::int64_t count = std::min(n - cursor, batch_size);
          // Start of this batch on the walk, cursor strides after pool_offset. With n = 10, stride
          // 3, offset 4 and batches of 4, the starts are 4, 6 and 8, and the last batch holds 2
          // samples.
          const std::int64_t start =
              static_cast<std::int64_t>((static_cast<std::uint64_t>(pool_offset) +
                                         static_cast<std::uint64_t>(cursor) * static_cast<std::uint64_t>(pool_stride)) %
                                        static_cast<std::uint64_t>(n));
          const std::int64_t next_step = completed_steps + 1;
          // Marks the final uniform step of the epoch, so that each epoch measures at least one
          // loss for the early stopper.
          const bool last_uniform = pass == plan.passes_per_epoch - 1 && p + 1 == n_pools && cursor + count >= n;
          const double rate = cosine_learning_rate(lr, completed_steps, total_steps);
          // Only these steps return a loss; the others are issued through the asynchronous call
          // and report none.
          if (next_step % 100 == 0 || last_uniform) {
            const double loss = trainer.train_step_from_pool_range(start, pool_stride, count, rate);
            epoch_loss += loss;
            ++epoch_loss_count;
            if (o.rrmse_scale) {
              pbar.set_postfix(fmt::format("loss={:.2e}, rrmse={:.2f}%", loss,
                                           100.0 * std::sqrt(std::max(0.0, loss * *o.rrmse_scale))));
            } else {
              pbar.set_postfix(fmt::format("loss={:.2e}, lr={:.2e}", loss, rate));
            }
          } else {
            trainer.train_step_from_pool_range_async(start, pool_stride, count, rate);
          }
          ++completed_steps;
          pbar.update(1);
          cursor += count;
        }
        if (importance_active) {
          // Within a refresh epoch this runs on every pass. The epoch number is absolute: with a
          // warm-up of 2 and a refresh interval of 3, a pool that stays resident is refreshed in
          // epochs 2, 3, 6 and so on.
          if (!cdf_initialized[p] || epoch % refresh_every == 0) {
            trainer.refresh_training_pool_cdf();
            cdf_initialized[p] = true;
          }
          const std::int64_t corrections = correction_steps(n, batch_size, extra_frac);
          for (std::int64_t k = 0; k < corrections; ++k) {
            // The batch is capped at the pool size, and these steps advance the same learning rate
            // schedule as the uniform ones.
            trainer.train_step_from_pool_async(std::min(n, batch_size),
                                               cosine_learning_rate(lr, completed_steps, total_steps), true);
            ++completed_steps;
            pbar.update(1);
          }
        }
      }
    }
    if (o.early_stop && epoch_loss_count > 0) {
      // The stopper sees the mean of the sampled uniform losses, not of every step, and counts
      // epochs from 1.
      if (stopper.update(epoch + 1, epoch_loss / static_cast<double>(epoch_loss_count))) break;
    }
  }
  pbar.close();
  return completed_steps > 0;
}

}  // namespace vesk
