// Quality metrics: the record every accuracy measurement produces, and the
// sampled measurement of the stored model on evenly spaced frames and, in
// each frame, at most a fixed number of evenly spaced valid positions.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/compressor_replay.hpp"

namespace vesk {
namespace {

// Shared default of both limits read in compute_quality_metrics_native: the batch cap and the
// samples per frame.
constexpr long long kQualityLimitDefault = 1048576;

// A positive limit from the environment, read now.
std::int64_t positive_limit(const char* name) {
  // Zero is refused as well as negative values: a batch of zero would keep the batch loop from
  // ever advancing.
  const long long value = env_int(name, kQualityLimitDefault);
  if (value <= 0) throw ValueError(std::string(name) + " must be positive");
  return value;
}

// The sample positions of one frame: all valid positions when there are at
// most `max_samples`, otherwise `max_samples` of them evenly spaced by exact
// integer arithmetic (index i * count / max_samples of the valid list).
std::vector<std::int64_t> sample_positions(const bool* frame_mask, std::size_t mask_len, std::uint64_t spatial_size,
                                           std::uint64_t max_samples) {
  // Counts first, so that the full list of positions is built only when it is needed. With no
  // valid position, count equals valid and the empty list is returned before any division by
  // count.
  const std::uint64_t valid = static_cast<std::uint64_t>(std::count(frame_mask, frame_mask + mask_len, true));
  const std::uint64_t count = std::min(valid, max_samples);
  std::vector<std::int64_t> out;
  out.reserve(count);
  // Shortcut for large frames without gaps: position and list index coincide, so no list is built.
  // With 10 positions and 4 samples it yields 0, 2, 5, 7.
  if (valid == spatial_size && count < spatial_size) {
    // Fully valid: the valid list is 0 .. S-1 itself.
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(static_cast<std::int64_t>(i * spatial_size / count));
    return out;
  }
  std::vector<std::int64_t> listed;
  listed.reserve(valid);
  for (std::size_t p = 0; p < mask_len; ++p) {
    if (frame_mask[p]) listed.push_back(static_cast<std::int64_t>(p));
  }
  // Nothing to thin out: every valid position is used, in ascending order.
  if (count == valid) return listed;
  // Because count is smaller than valid here, the indices strictly increase and no position is
  // taken twice. The first valid position is always included; the last one is not.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(listed[i * valid / count]);
  return out;
}

// Per-band error sums of the sampled block slots. A non-finite error (a
// no-data target or a non-finite prediction) is left out of its band only; a
// slot counts as valid when any of its bands was counted.
struct BandErrors {
  // Sums are kept in double although the errors arrive as float, which limits rounding loss over
  // many samples. `band_count` counts finite errors per band, while `valid_total` counts slots, so
  // no band's count exceeds the total.
  std::vector<double> sse, sae, max_error;
  std::vector<std::int64_t> band_count;
  std::int64_t valid_total = 0;

  explicit BandErrors(std::size_t bands)
      : sse(bands, 0.0), sae(bands, 0.0), max_error(bands, 0.0), band_count(bands, 0) {}

  // `difference` holds `slots` rows of one error per band (prediction
  // subtracted from the target, both denormalised).
  void add(const BlockSlotInfo& info, std::size_t slots, const float* difference) {
    // Worked example with two bands: the slots {0.5, NaN} and {-1, 2} give band 0 sse 1.25, sae
    // 1.5, max 1 and count 2, band 1 sse 4, sae 2, max 2 and count 1, and valid_total 2.
    // `valid_slots` must hold at least `slots` entries.
    const std::size_t bands = sse.size();
    const bool* valid = info.valid_slots.data();
    for (std::size_t k = 0; k < slots; ++k) {
      // Slots marked invalid by the slot info are skipped whole, even where their errors are
      // finite.
      if (!valid[k]) continue;
      const float* errors = difference + k * bands;
      bool counted = false;
      for (std::size_t b = 0; b < bands; ++b) {
        if (!std::isfinite(errors[b])) continue;
        counted = true;
        const double wide = errors[b];
        const double magnitude = std::fabs(wide);
        sse[b] += wide * wide;
        sae[b] += magnitude;
        max_error[b] = std::max(max_error[b], magnitude);
        ++band_count[b];
      }
      if (counted) ++valid_total;
    }
  }
};

}  // namespace

// Turns accumulated sums into the JSON record. `count` is the total of valid slots; `band_counts`
// is either empty, and then every band is divided by `count`, or gives each band its own divisor.
Json VESKCompressor::finalize_array_metrics(std::span<const double> sse, std::span<const double> sae,
                                            std::span<const double> max_error, std::int64_t count,
                                            const std::string& source, std::span<const std::int64_t> band_counts) {
  // Nothing was measured: the result is a JSON null, not a record full of zeros. Callers have to
  // test for it.
  if (count <= 0) return Json();
  // The loop below indexes all spans by the length of `sse`, so shorter ones are refused first.
  if (sae.size() < sse.size() || max_error.size() < sse.size() ||
      (!band_counts.empty() && band_counts.size() < sse.size())) {
    throw IndexError(fmt::format("metric sums for {} bands are incomplete (sae {}, max {}, counts {})", sse.size(),
                                 sae.size(), max_error.size(), band_counts.size()));
  }
  Json record = Json::object();
  record["unit"] = "physical";
  record["source"] = source;
  record["n_valid"] = count;
  Json bands = Json::array();
  for (std::size_t b = 0; b < sse.size(); ++b) {
    const std::int64_t own = band_counts.empty() ? count : band_counts[b];
    // A band without a single counted value divides its zero sums by 1, giving errors of 0 instead
    // of NaN. Its n_valid of 0 shows that these zeros are not a measurement.
    const double divisor = static_cast<double>(std::max<std::int64_t>(own, 1));
    Json entry = Json::object();
    entry["rmse"] = std::sqrt(sse[b] / divisor);
    entry["mae"] = sae[b] / divisor;
    entry["max"] = max_error[b];
    // Written only where a band's count differs from the record's total. With sse {1.25, 4}, count
    // 2 and band counts {2, 1}, band 0 gets rmse 0.79 and no n_valid, while band 1 gets rmse 2 and
    // n_valid 1.
    if (own != count) entry["n_valid"] = own;
    bands.push_back(std::move(entry));
  }
  record["bands"] = std::move(bands);
  return record;
}

// Measures the model against the prepared in-memory targets. For each chosen frame it samples
// valid positions, evaluates them in batches, and adds the errors to one BandErrors for all
// frames. It returns JSON null when no slot was counted.
Json VESKCompressor::compute_quality_metrics_native(int n_frames, std::int64_t batch_size) {
  if (!model) throw RuntimeError("Build and train the Native model before measuring its quality.");
  const std::int64_t n_bands = detail::meta_int(meta_info, "n_bands");
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, config, n_bands, false);
  const detail::PreparedReplay prep = detail::prepared_replay(*this, denorm, n_bands, "the quality measurement");
  const TargetRows& values = prep.values;
  const NDArray<bool>& valid_mask = prep.valid_mask;
  const NDArray<float>& spatial_coords = prep.spatial_coords;
  const NDArray<float>& time_values = prep.time_values;
  const std::size_t width = denorm.width();
  const std::int64_t frame_count = prep.frame_count;
  const std::int64_t spatial_size = prep.spatial_size;
  const std::vector<std::int64_t> frames = detail::choose_frames(frame_count, n_frames);

  const std::int64_t batch_cap = positive_limit("VESKLIB_NATIVE_QUALITY_BATCH_MAX");
  detail::check_batch_size(batch_size);
  // The environment limit only lowers the caller's batch size. Batch size affects memory per step,
  // not which positions are sampled.
  const std::int64_t batch = std::min(batch_size, batch_cap);
  const std::size_t bands = static_cast<std::size_t>(n_bands);
  BandErrors errors(bands);
  const std::int64_t max_spatial_samples = positive_limit("VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME");

  // Checked once here because the inner loop reads columns 0 and 1 of this table for arbitrary
  // positions of a frame.
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) != 2 ||
      static_cast<std::int64_t>(spatial_coords.dim(0)) < spatial_size) {
    throw IndexError(fmt::format("xyz_cache of shape {} does not cover the {} positions of a frame",
                                 shape_str(spatial_coords.shape()), spatial_size));
  }

  const std::size_t block_factor = static_cast<std::size_t>(denorm.block_factor);
  const std::size_t mask_rows = valid_mask.size();
  std::vector<std::int64_t> frame_indices, spatial_indices;
  std::vector<float> difference;
  for (const std::int64_t frame_index : frames) {
    // Targets and mask are flat over time and space, so frame f starts at f * spatial_size. With
    // 100 positions per frame, frame 3 starts at row 300.
    const std::size_t frame_start = static_cast<std::size_t>(frame_index * spatial_size);
    // Restricts the mask to the rows that exist. If it has 350 rows, the frame starting at 300 is
    // sampled from its first 50 positions, and a frame starting beyond the end gets length 0.
    const std::size_t mask_len =
        frame_start < mask_rows ? std::min(static_cast<std::size_t>(spatial_size), mask_rows - frame_start) : 0;
    const std::vector<std::int64_t> frame_valid =
        sample_positions(valid_mask.data() + std::min(frame_start, mask_rows), mask_len,
                         static_cast<std::uint64_t>(spatial_size), static_cast<std::uint64_t>(max_spatial_samples));
    // Tested before the time table, so a frame without valid positions needs no entry there.
    if (frame_valid.empty()) continue;
    if (frame_index >= static_cast<std::int64_t>(time_values.size())) {
      throw IndexError(fmt::format("time_lut has {} frames; frame {} was sampled", time_values.size(), frame_index));
    }
    const float time = time_values[static_cast<std::size_t>(frame_index)];

    for (std::size_t start = 0; start < frame_valid.size(); start += static_cast<std::size_t>(batch)) {
      // The last batch takes what remains: 10 positions with a batch of 4 run as 4, 4 and 2.
      const std::size_t n = std::min(frame_valid.size() - start, static_cast<std::size_t>(batch));
      spatial_indices.assign(frame_valid.begin() + static_cast<std::ptrdiff_t>(start),
                             frame_valid.begin() + static_cast<std::ptrdiff_t>(start + n));
      frame_indices.assign(n, frame_index);
      NDArray<float> coords(Shape{n, 3});
      // Row i has to mean the same position in `coords`, `difference` and the two index lists,
      // since predictions, targets and slot info are matched by row alone. The third column is the
      // frame's time, constant within a batch.
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t cell = static_cast<std::size_t>(spatial_indices[i]);
        coords(i, 0) = spatial_coords(cell, 0);
        coords(i, 1) = spatial_coords(cell, 1);
        coords(i, 2) = time;
      }
      // The buffer first receives the targets; subtract_prediction then works on it in place, so
      // afterwards it holds errors and the targets are gone.
      difference.resize(n * width);
      for (std::size_t i = 0; i < n; ++i) {
        values.row(frame_start + static_cast<std::size_t>(spatial_indices[i]), difference.data() + i * width);
      }
      detail::subtract_prediction(*model, coords, denorm, difference);

      // One row of `width` floats is read as block_factor slots of `bands` errors each, which
      // relies on width being block_factor * bands. With a factor of 4 and 2 bands, a row of 8
      // floats supplies 4 slots.
      errors.add(native_block_slot_info(frame_indices, spatial_indices), n * block_factor, difference.data());
    }
  }

  if (errors.valid_total == 0) return Json();
  Json record = Json::object();
  record["unit"] = "physical";
  // The text reports the number of frames chosen, including those skipped because they had no
  // valid position.
  record["source"] = fmt::format("sampled({} {}, up to {} spatial queries/frame)", frames.size(),
                                 frames.size() == 1 ? "frame" : "frames", max_spatial_samples);
  record["n_valid"] = errors.valid_total;
  Json entries = Json::array();
  for (std::size_t b = 0; b < bands; ++b) {
    const double divisor = static_cast<double>(std::max<std::int64_t>(errors.band_count[b], 1));
    Json entry = Json::object();
    entry["rmse"] = std::sqrt(errors.sse[b] / divisor);
    entry["mae"] = errors.sae[b] / divisor;
    entry["max"] = errors.max_error[b];
    // Here each band carries its count, unlike in finalize_array_metrics, which leaves it out when
    // it equals the total.
    entry["n_valid"] = errors.band_count[b];
    entries.push_back(std::move(entry));
  }
  record["bands"] = std::move(entries);
  return record;
}

// Every block position of evenly spaced frames read one at a time from the
// streaming source. No-data values (non-finite targets) and non-finite
// predictions are left out per band, so the record never holds NaN.
Json VESKCompressor::compute_quality_metrics_native_streaming(int n_frames, std::int64_t batch_size) {
  // All preconditions are tested before the first frame is read from the source, so a missing
  // table or a bad argument fails early.
  if (!model) throw RuntimeError("Build and train the Native model before measuring its quality.");
  if (!streaming_source) throw RuntimeError("the streaming quality measurement needs a streaming source");
  detail::check_batch_size(batch_size);
  if (n_frames < 0) throw ValueError(fmt::format("n_frames must not be negative, got {}", n_frames));
  StreamingSource& source = *streaming_source;
  // The band count comes from the attached source here, whereas the in-memory measurement takes it
  // from the metadata.
  const std::int64_t n_bands = source.n_bands();
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, config, n_bands, true);
  const std::int64_t frame_count = source.n_timesteps();
  const std::int64_t spatial_size = detail::meta_int(meta_info, "height") * detail::meta_int(meta_info, "width");
  const std::vector<std::int64_t> frames = detail::choose_frames(frame_count, n_frames);
  // A fixed cap applies here; the environment limits of the in-memory measurement are not
  // consulted, and positions within a frame are not thinned out.
  const std::int64_t batch = std::min<std::int64_t>(batch_size, 65536);
  if (!xyz_cache || !time_lut) {
    throw RuntimeError(
        "the streaming quality measurement needs the coordinate tables; call prepare_training_data_optimized first");
  }
  const NDArray<float>& spatial_coords = *xyz_cache;
  const NDArray<float>& time_values = *time_lut;
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) != 2 ||
      static_cast<std::int64_t>(spatial_coords.dim(0)) < spatial_size) {
    throw IndexError(fmt::format("xyz_cache of shape {} does not cover the {} positions of a frame",
                                 shape_str(spatial_coords.shape()), spatial_size));
  }
  // Any frame of the source may be chosen, so the table has to cover all of them. This makes the
  // time lookup in the loop valid without a further check.
  if (static_cast<std::int64_t>(time_values.size()) < frame_count) {
    throw IndexError(fmt::format("time_lut has {} frames, the streaming source {}", time_values.size(), frame_count));
  }

  const std::size_t width = denorm.width();
  const std::size_t bands = static_cast<std::size_t>(n_bands);
  const std::size_t block_factor = static_cast<std::size_t>(denorm.block_factor);
  BandErrors errors(bands);
  std::vector<std::int64_t> frame_indices, spatial_indices;
  std::vector<float> difference;
  for (const std::int64_t frame_index : frames) {
    const std::int64_t one[1] = {frame_index};
    // A single frame is requested per pass, so memory use does not grow with the number of frames
    // measured.
    const NDArray<float> frame = transform_native_streaming_pool(source.read_timesteps(one));
    const std::size_t frame_values = static_cast<std::size_t>(spatial_size) * width;
    // The batches below copy by raw offset, so the transformed frame must have exactly `width`
    // values for each position.
    if (frame.size() != frame_values) {
      throw ValueError(fmt::format("frame {} of the streaming source gave {} values; the layout needs {}", frame_index,
                                   frame.size(), frame_values));
    }
    const float time = time_values[static_cast<std::size_t>(frame_index)];
    for (std::int64_t start = 0; start < spatial_size; start += batch) {
      const std::size_t first = static_cast<std::size_t>(start);
      // The final batch is cut at the end of the frame: 150000 positions run as 65536, 65536 and
      // 18928.
      const std::size_t n = static_cast<std::size_t>(std::min(start + batch, spatial_size) - start);
      const NDArray<float> coords = detail::consecutive_coords(spatial_coords, first, n, time);
      frame_indices.assign(n, frame_index);
      spatial_indices.resize(n);
      // Positions are consecutive, start .. start + n - 1, matching the coordinate rows and the
      // slice of the frame copied next.
      std::iota(spatial_indices.begin(), spatial_indices.end(), start);
      // Copied because subtract_prediction overwrites its buffer, while `frame` is constant and
      // still needed by later batches.
      difference.assign(frame.data() + first * width, frame.data() + (first + n) * width);
      detail::subtract_prediction(*model, coords, denorm, difference);
      errors.add(native_block_slot_info(frame_indices, spatial_indices), n * block_factor, difference.data());
    }
  }
  const std::string source_text =
      fmt::format("streaming-sampled({} {})", frames.size(), frames.size() == 1 ? "frame" : "frames");
  // The per-band counts are passed along because missing values can differ between bands. If no
  // slot was counted, valid_total is 0 and the result is JSON null.
  return finalize_array_metrics(errors.sse, errors.sae, errors.max_error, errors.valid_total, source_text,
                                errors.band_count);
}

}  // namespace vesk
