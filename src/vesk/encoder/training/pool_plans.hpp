#pragma once

// Plans and small pieces of the two trainers that take a whole native run
// over: training from device-resident pools in strided passes, and streaming
// training from pools of time chunks read by a background thread. The
// arithmetic lives here, apart from the drivers, so that it can be checked on
// tables of sizes without a device.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace vesk {

// A stride coprime with `count` for a full-period strided visit: 1 for
// count <= 2 (no draw), else one draw from [max(1, count / 4), count) raised
// until coprime.
std::int64_t random_stride(std::mt19937_64& rng, std::int64_t count);

// One uniform draw from [0, n) (n >= 1).
std::int64_t uniform_index(std::mt19937_64& rng, std::int64_t n);

// Importance correction steps after one uniform pass over `count` samples:
// 0 when `extra_frac` <= 0, else ceil(ceil(count / batch_size) * extra_frac).
std::int64_t correction_steps(std::int64_t count, std::int64_t batch_size, double extra_frac);

// VESKLIB_IMPORTANCE_EXTRA_FRAC (default 0.125), read now; 0.0 when importance
// sampling is off. A value that is not a finite number is a ValueError naming
// the variable; a negative one too while importance sampling is on.
double importance_extra_fraction(bool importance_sampling);

// The plan of a resident-pool run.
struct ResidentPassPlan {
  std::int64_t valid_count = 0;
  std::int64_t resident_capacity = 0;  // samples per pool, at most valid_count
  std::int64_t pass_steps = 0;         // uniform steps of one pass over all pools
  std::int64_t passes_per_epoch = 0;
  std::int64_t uniform_steps_per_epoch = 0;
  std::int64_t warmup_epochs = 0;
  double importance_extra_frac = 0.0;
  std::vector<std::int64_t> pool_sizes;
  std::vector<std::int64_t> pool_offsets;
  std::int64_t correction_steps_per_pass = 0;
  std::int64_t active_importance_epochs = 0;
  std::int64_t total_steps = 0;
  std::int64_t resident_bytes = 0;
  // The three or four lines printed before training.
  std::vector<std::string> report_lines(std::int64_t epochs) const;
};

// ValueError for a batch size or capacity below 1. A capacity below the
// valid count should be a multiple of the batch size (the in-memory loop
// guarantees it); otherwise the pass steps are counted per pool.
ResidentPassPlan plan_resident_passes(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs,
                                      std::int64_t resident_capacity, double imp_warmup_frac,
                                      double importance_extra_frac, std::int64_t pool_bytes_per_sample);

// Step budget of a streaming run over total_pixels samples.
struct StreamingStepPlan {
  std::int64_t steps_per_epoch = 0;  // max(1, ceil(total_pixels / batch_size))
  std::int64_t total_steps = 0;      // max(steps_per_epoch * epochs, 2005)
  std::int64_t reporting_steps = 0;  // max(1, total_steps / epochs)
  std::int64_t warmup_steps = 0;     // floor(total_steps * imp_warmup_frac)
};
StreamingStepPlan plan_streaming_steps(std::int64_t total_pixels, std::int64_t batch_size, std::int64_t epochs,
                                       double imp_warmup_frac);

// The frames of one streaming pool: min(chunks_in_pool, chunk count) distinct
// time chunks of chunk_size_t frames drawn without replacement (in draw
// order); every chunk, the shorter last one included, can be drawn.
std::vector<std::int64_t> draw_pool_frames(std::mt19937_64& rng, std::int64_t frame_count, std::int64_t chunk_size_t,
                                           std::int64_t chunks_in_pool);

// `n` with a comma between groups of three digits: 1048576 -> "1,048,576".
std::string with_commas(std::int64_t n);

}  // namespace vesk
