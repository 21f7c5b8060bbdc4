// Quality metrics: the record every accuracy measurement produces, and the
// sampled measurement of the stored model on evenly spaced frames and, in
// each frame, at most a fixed number of evenly spaced valid positions.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/replay/replay.hpp"

namespace vesk {
namespace {

// Per-band RMSE, mean absolute error and largest error are gathered into a JSON record. The two
// measuring methods choose frames, fill a ReplayBatch with frame and cell pairs, and let
// replay_batch run the model and add the errors to one tally shared by all frames, so the figures
// are pooled over samples and not averaged per frame. They differ in where targets come from: one
// uses the prepared data and its valid mask, the other reads a frame at a time from the streaming
// source. Both need a built model first. finalize_array_metrics makes the same kind of record from
// sums that the caller already has.
constexpr long long kQualityLimitDefault = 1048576;

// A positive limit from the environment, read now.
std::int64_t positive_limit(const char* name) {
  const long long value = env_int(name, kQualityLimitDefault);
  // Zero has to be refused because one of these limits becomes the step of the batch loop, which
  // would then not advance.
  if (value <= 0) throw ValueError(std::string(name) + " must be positive");
  return value;
}

// The sample positions of one frame: all valid positions when there are at
// most `max_samples`, otherwise `max_samples` of them evenly spaced by exact
// integer arithmetic (index i * count / max_samples of the valid list).
std::vector<std::int64_t> sample_positions(const bool* frame_mask, std::size_t mask_len, std::uint64_t spatial_size,
                                           std::uint64_t max_samples) {
  // The mask can be shorter than a frame, so valid equals spatial_size only when the mask covers
  // the whole frame and every entry is set.
  const std::uint64_t valid = static_cast<std::uint64_t>(std::count(frame_mask, frame_mask + mask_len, true));
  const std::uint64_t count = std::min(valid, max_samples);
  std::vector<std::int64_t> out;
  out.reserve(count);
  // Sampling a full frame needs no list of positions, which saves building one entry per cell. Ten
  // cells and four samples give 0, 2, 5 and 7.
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
  // Also covers a frame with nothing valid, which returns an empty list.
  if (count == valid) return listed;
  // Multiplying before dividing keeps the spacing even, and since count is below valid the indices
  // are distinct and in range. Five valid positions and two samples pick list entries 0 and 2.
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(listed[i * valid / count]);
  return out;
}

// A tally that only measures: nothing escapes an infinite threshold, and a
// non-finite error (a no-data target or a non-finite prediction) is left out
// of its band only.
detail::ResidualTally measuring_tally(std::int64_t n_bands) {
  return detail::ResidualTally(
      std::vector<float>(static_cast<std::size_t>(n_bands), std::numeric_limits<float>::infinity()));
}

}  // namespace

// The bands are defined by the length of sse; the other spans may be longer, and their surplus is
// ignored. A count of zero or less returns a null record, so callers must be ready for one.
Json VESKCompressor::finalize_array_metrics(std::span<const double> sse, std::span<const double> sae,
                                            std::span<const double> max_error, std::int64_t count,
                                            const std::string& source, std::span<const std::int64_t> band_counts) {
  if (count <= 0) return Json();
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
    // Without separate band counts, every band is divided by the shared count.
    const std::int64_t own = band_counts.empty() ? count : band_counts[b];
    // A band with no samples is divided by 1, which avoids 0/0 and the NaN it would put in the
    // record.
    const double divisor = static_cast<double>(std::max<std::int64_t>(own, 1));
    Json entry = Json::object();
    // Errors of 1 and 7 sum to sse 50 and sae 8; over two samples that gives rmse 5 and mae 4,
    // with max 7.
    entry["rmse"] = std::sqrt(sse[b] / divisor);
    entry["mae"] = sae[b] / divisor;
    entry["max"] = max_error[b];
    // Written just where the band differs from the record's own n_valid, so a reader should fall
    // back to that value when the field is absent.
    if (own != count) entry["n_valid"] = own;
    bands.push_back(std::move(entry));
  }
  record["bands"] = std::move(bands);
  return record;
}

// Measures on the prepared training data. A null record comes back when no sample was counted, for
// instance when the chosen frames hold no valid position.
Json VESKCompressor::compute_quality_metrics_native(int n_frames, std::int64_t batch_size) {
  if (!model) throw RuntimeError("Build and train the Native model before measuring its quality.");
  const std::int64_t n_bands = detail::meta_int(meta_info, "n_bands");
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, config, n_bands, false);
  const detail::PreparedReplay prep = detail::prepared_replay(*this, denorm, n_bands, "the quality measurement");
  const NDArray<bool>& valid_mask = prep.valid_mask;
  const NDArray<float>& spatial_coords = prep.spatial_coords;
  const NDArray<float>& time_values = prep.time_values;
  const std::size_t width = denorm.width();
  const std::int64_t frame_count = prep.frame_count;
  const std::int64_t spatial_size = prep.spatial_size;
  const std::vector<std::int64_t> frames = detail::choose_frames(frame_count, n_frames);

  const std::int64_t batch_cap = positive_limit("VESKLIB_NATIVE_QUALITY_BATCH_MAX");
  detail::check_batch_size(batch_size);
  // The environment limit can lower the caller's batch size but not raise it.
  const std::int64_t batch = std::min(batch_size, batch_cap);
  const std::size_t bands = static_cast<std::size_t>(n_bands);
  detail::ResidualTally tally = measuring_tally(n_bands);
  const std::int64_t max_spatial_samples = positive_limit("VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME");

  // Cell numbers up to spatial_size - 1 are used as rows of this table during replay, so its
  // extent is settled before any batch runs.
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) != 2 ||
      static_cast<std::int64_t>(spatial_coords.dim(0)) < spatial_size) {
    throw IndexError(fmt::format("xyz_cache of shape {} does not cover the {} positions of a frame",
                                 shape_str(spatial_coords.shape()), spatial_size));
  }

  const std::size_t mask_rows = valid_mask.size();
  // Built once, because the prepared rows serve all frames; the streaming method has to rebuild
  // its steps for each frame it loads.
  const detail::ReplaySteps steps = detail::native_replay_steps(*this, width, prep.source_rows());
  // The batch and the error buffer live outside the loops so that their storage can be reused from
  // one batch to the next.
  detail::ReplayBatch replay;
  std::vector<float> errors;
  for (const std::int64_t frame_index : frames) {
    const std::size_t frame_start = static_cast<std::size_t>(frame_index * spatial_size);
    // The mask may end inside or before a frame. With 250 mask entries and 100 cells per frame,
    // frame 2 has 50 entries to look at and frame 3 has none.
    const std::size_t mask_len =
        frame_start < mask_rows ? std::min(static_cast<std::size_t>(spatial_size), mask_rows - frame_start) : 0;
    const std::vector<std::int64_t> frame_valid =
        sample_positions(valid_mask.data() + std::min(frame_start, mask_rows), mask_len,
                         static_cast<std::uint64_t>(spatial_size), static_cast<std::uint64_t>(max_spatial_samples));
    // Skipping comes before the time check, so a frame without valid positions does not need an
    // entry in the time table.
    if (frame_valid.empty()) continue;
    if (frame_index >= static_cast<std::int64_t>(time_values.size())) {
      throw IndexError(fmt::format("time_lut has {} frames; frame {} was sampled", time_values.size(), frame_index));
    }
    // The samples of a frame go to the model in batches, in their order.
    for (std::size_t start = 0; start < frame_valid.size(); start += static_cast<std::size_t>(batch)) {
      const std::size_t n = std::min(frame_valid.size() - start, static_cast<std::size_t>(batch));
      // The batch is reused, so samples left from the previous round would be measured twice
      // without this.
      replay.clear();
      for (std::size_t i = start; i < start + n; ++i) replay.push(frame_index, frame_valid[i]);
      detail::replay_batch(steps, spatial_coords, time_values, denorm, replay, tally, errors);
    }
  }

  // Tests what the tally counted and not how many positions were sent, since samples with
  // non-finite errors are left out.
  if (tally.valid_total() == 0) return Json();
  Json record = Json::object();
  record["unit"] = "physical";
  // The frame number in this text is how many were chosen, including frames skipped for having
  // nothing valid.
  record["source"] = fmt::format("sampled({} {}, up to {} spatial queries/frame)", frames.size(),
                                 frames.size() == 1 ? "frame" : "frames", max_spatial_samples);
  record["n_valid"] = tally.valid_total();
  Json entries = Json::array();
  for (std::size_t b = 0; b < bands; ++b) {
    const double divisor = static_cast<double>(std::max<std::int64_t>(tally.band_counts()[b], 1));
    Json entry = Json::object();
    entry["rmse"] = std::sqrt(tally.model_sse()[b] / divisor);
    entry["mae"] = tally.model_sae()[b] / divisor;
    entry["max"] = tally.model_max()[b];
    // Written for every band, unlike in finalize_array_metrics, because each band can lose
    // different samples to non-finite values.
    entry["n_valid"] = tally.band_counts()[b];
    entries.push_back(std::move(entry));
  }
  record["bands"] = std::move(entries);
  return record;
}

// Every block position of evenly spaced frames read one at a time from the
// streaming source. No-data values (non-finite targets) and non-finite
// predictions are left out per band, so the record never holds NaN.
Json VESKCompressor::compute_quality_metrics_native_streaming(int n_frames, std::int64_t batch_size) {
  if (!model) throw RuntimeError("Build and train the Native model before measuring its quality.");
  if (!streaming_source) throw RuntimeError("the streaming quality measurement needs a streaming source");
  detail::check_batch_size(batch_size);
  // Refused along with the other argument checks, before the streaming source is asked for
  // anything.
  if (n_frames < 0) throw ValueError(fmt::format("n_frames must not be negative, got {}", n_frames));
  StreamingSource& source = *streaming_source;
  const std::int64_t n_bands = source.n_bands();
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, config, n_bands, true);
  const std::int64_t frame_count = source.n_timesteps();
  const std::int64_t spatial_size = detail::meta_int(meta_info, "height") * detail::meta_int(meta_info, "width");
  const std::vector<std::int64_t> frames = detail::choose_frames(frame_count, n_frames);
  const std::int64_t batch = std::min(batch_size, detail::kResidualBatchCap);
  // The tables are read from the compressor itself here, so preparation must have run even though
  // the targets come from the source.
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
  // Checked once against all the source's frames, so a short table fails before the first frame is
  // read, whichever frames were chosen.
  if (static_cast<std::int64_t>(time_values.size()) < frame_count) {
    throw IndexError(fmt::format("time_lut has {} frames, the streaming source {}", time_values.size(), frame_count));
  }

  const std::size_t width = denorm.width();
  detail::ResidualTally tally = measuring_tally(n_bands);
  detail::ReplayBatch replay;
  std::vector<float> errors;
  for (const std::int64_t frame_index : frames) {
    const std::int64_t one[1] = {frame_index};
    // Requests a single timestep per pass, so the loop holds one transformed frame at a time. It
    // goes through the pool transform before its values are compared with the model.
    const NDArray<float> frame = transform_native_streaming_pool(source.read_timesteps(one));
    const std::size_t frame_values = static_cast<std::size_t>(spatial_size) * width;
    // The copy below indexes the frame without bounds checks, so a source whose layout disagrees
    // with the metadata must stop here.
    if (frame.size() != frame_values) {
      throw ValueError(fmt::format("frame {} of the streaming source gave {} values; the layout needs {}", frame_index,
                                   frame.size(), frame_values));
    }
    // The frame holds a row per cell.
    const detail::ReplaySteps steps =
        detail::native_replay_steps(*this, width, [&](const detail::ReplayBatch& b, float* rows) {
          for (std::size_t i = 0; i < b.size(); ++i) {
            // Cell numbers count within the frame, so with a width of 3, cell 5 copies values 15
            // to 17 into row i of the batch.
            std::copy_n(frame.data() + static_cast<std::size_t>(b.cells[i]) * width, width, rows + i * width);
          }
        });
    // The range is given in positions counted over all frames: with 100 cells, frame 2 covers 200
    // up to but not including 300.
    detail::for_each_batch(frame_index * spatial_size, (frame_index + 1) * spatial_size, batch, spatial_size, nullptr,
                           replay, [&](const detail::ReplayBatch& b) {
                             detail::replay_batch(steps, spatial_coords, time_values, denorm, b, tally, errors);
                           });
  }
  const std::string source_text =
      fmt::format("streaming-sampled({} {})", frames.size(), frames.size() == 1 ? "frame" : "frames");
  return tally.model_record(source_text);
}

}  // namespace vesk
