// The residual computation: every valid value of the cube is replayed through
// the model in physical units, the values the model misses by at least their
// band's threshold become the sparse outlier track, and the model's accuracy
// before and after that correction is left on the compressor.
//
// Two replays feed one tally (replay/replay.hpp): the in-memory one walks
// the prepared rows in batches of consecutive rows and sends only the valid
// ones to the model; the streaming one reads the source a time chunk at a
// time and replays every block position of every frame.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/replay/replay.hpp"

namespace vesk {
namespace {

// The per-pixel shortcut is on unless VESKLIB_RESIDUAL_FAST_PATH is exactly "0".
bool fast_path_enabled() {
  const char* value = std::getenv("VESKLIB_RESIDUAL_FAST_PATH");
  return value == nullptr || std::strcmp(value, "0") != 0;
}

void check_tables(const NDArray<float>& spatial_coords, std::int64_t spatial_size) {
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) != 2) {
    throw ValueError("xyz_cache must hold two columns (x, y), got shape " + shape_str(spatial_coords.shape()));
  }
  if (static_cast<std::int64_t>(spatial_coords.dim(0)) < spatial_size) {
    throw IndexError(fmt::format("xyz_cache has {} positions, a frame has {}", spatial_coords.dim(0), spatial_size));
  }
}

}  // namespace

ResidualResult VESKCompressor::compute_residuals_native(const ResidualThreshold& threshold, std::int64_t batch_size) {
  if (!model) throw RuntimeError("Build and train the Native model before computing residuals.");
  const std::int64_t n_bands = detail::meta_int(meta_info, "n_bands");
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, config, n_bands, false);
  const std::vector<float> thresholds = detail::residual_thresholds(threshold, n_bands);
  detail::check_batch_size(batch_size);

  const detail::PreparedReplay prep = detail::prepared_replay(*this, denorm, n_bands, "the residual computation");
  const NDArray<bool>& valid_mask = prep.valid_mask;
  const NDArray<float>& spatial_coords = prep.spatial_coords;
  const NDArray<float>& time_values = prep.time_values;
  const std::size_t width = denorm.width();
  const std::int64_t frame_count = prep.frame_count;
  const std::int64_t grid_height = prep.grid_height;
  const std::int64_t grid_width = prep.grid_width;
  const std::int64_t spatial_size = prep.spatial_size;
  const std::int64_t total_pixels = frame_count * spatial_size;
  const auto original = detail::original_frame_shape(meta_info);
  const std::int64_t original_total_pixels = original[0] * original[1] * original[2];
  const std::int64_t batch_size_cap = std::min(batch_size, detail::kResidualBatchCap);
  check_tables(spatial_coords, spatial_size);
  // Every frame's pixels are one row each: a shorter table would silently
  // leave trailing frames without residuals, a longer one leave rows unread.
  if (static_cast<std::int64_t>(valid_mask.size()) != total_pixels) {
    throw ValueError(fmt::format("the prepared data holds {} rows, but {} timestamps x {} positions are {}",
                                 valid_mask.size(), frame_count, spatial_size, total_pixels));
  }

  // Rows are the unpadded cube's pixels in frame, row, column order and the
  // row mask is the pixel mask: a row number is then a pixel index and the
  // block slot map can be skipped.
  const bool one_pixel =
      denorm.block_factor == 1 && original[0] == frame_count && original[1] == grid_height &&
      original[2] == grid_width && native_pixel_mask && native_pixel_mask->shape() == valid_mask.shape() &&
      std::equal(valid_mask.begin(), valid_mask.end(), native_pixel_mask->begin()) && fast_path_enabled();

  detail::ResidualTally tally(thresholds);
  vesk::lib_print(" -> Total Pixels to scan: {}\n", total_pixels);
  std::fflush(stdout);

  detail::ReplaySteps steps = detail::native_replay_steps(*this, width, prep.source_rows());
  if (one_pixel) {
    // No padding and no other mask: every slot the row mask let through is
    // its own row's pixel.
    steps.slots = [grid = detail::BlockGrid{.grid_width = grid_width, .height = grid_height, .width = grid_width}](
                      const detail::ReplayBatch& b) { return grid.slot_info(b.frames, b.cells); };
  }
  detail::ReplayBatch batch;
  std::vector<float> errors;
  ProgressBar bar("Native Residual Stream", total_pixels > 0 ? (total_pixels + batch_size_cap - 1) / batch_size_cap : 0,
                  {.unit = "batch"});
  detail::for_each_batch(
      0, total_pixels, batch_size_cap, spatial_size, &valid_mask, batch, [&](const detail::ReplayBatch& b) {
        if (!b.empty()) {
          for (std::size_t i = 0; i < b.size(); ++i) {
            if (b.frames[i] >= static_cast<std::int64_t>(time_values.size())) {
              throw IndexError(fmt::format("time_lut has {} frames; row {} lies in frame {}", time_values.size(),
                                           b.frames[i] * spatial_size + b.cells[i], b.frames[i]));
            }
          }
          detail::replay_batch(steps, spatial_coords, time_values, denorm, b, tally, errors);
        }
        bar.update();
      });
  bar.close();
  return tally.finish(*this, original_total_pixels, " -> Outlier escape track: ", "% of values)");
}

ResidualResult VESKCompressor::compute_residuals_native_streaming(const ResidualThreshold& threshold,
                                                                  std::int64_t batch_size) {
  if (!model) throw RuntimeError("Build and train the Native model before computing residuals.");
  if (!streaming_source) throw RuntimeError("the streaming residual computation needs a streaming source");
  StreamingSource& source = *streaming_source;
  const std::int64_t n_bands = source.n_bands();
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, config, n_bands, true);
  const std::vector<float> thresholds = detail::residual_thresholds(threshold, n_bands);
  const std::int64_t frame_count = source.n_timesteps();
  const std::int64_t grid_height = detail::meta_int(meta_info, "height");
  const std::int64_t grid_width = detail::meta_int(meta_info, "width");
  if (frame_count < 0 || grid_height < 0 || grid_width < 0) {
    throw ValueError(
        fmt::format("negative streaming layout: {} frames of {} x {} positions", frame_count, grid_height, grid_width));
  }
  const std::int64_t spatial_size = grid_height * grid_width;
  const auto original = detail::original_frame_shape(meta_info);
  const std::int64_t original_total_pixels = original[0] * original[1] * original[2];
  detail::check_batch_size(batch_size);
  const std::int64_t batch = std::min(batch_size, detail::kResidualBatchCap);
  const std::int64_t chunk_size = std::max<std::int64_t>(1, streaming_chunk_size.value_or(kDefaultStreamingChunk));

  if (!xyz_cache || !time_lut) {
    throw RuntimeError(
        "the streaming residual computation needs the coordinate tables; call prepare_training_data_optimized first");
  }
  const NDArray<float>& spatial_coords = *xyz_cache;
  const NDArray<float>& time_values = *time_lut;
  check_tables(spatial_coords, spatial_size);
  if (static_cast<std::int64_t>(time_values.size()) < frame_count) {
    throw IndexError(fmt::format("time_lut has {} frames, the streaming source {}", time_values.size(), frame_count));
  }

  const std::size_t width = denorm.width();
  detail::ResidualTally tally(thresholds);
  std::vector<std::int64_t> chunk_frames;
  detail::ReplayBatch batch_rows;
  std::vector<float> errors;
  ProgressBar bar("Native Streaming Residual", frame_count > 0 ? (frame_count + chunk_size - 1) / chunk_size : 0,
                  {.unit = "chunk"});
  for (std::int64_t frame_start = 0; frame_start < frame_count; frame_start += chunk_size) {
    const std::int64_t frame_end = std::min(frame_start + chunk_size, frame_count);
    chunk_frames.clear();
    for (std::int64_t f = frame_start; f < frame_end; ++f) chunk_frames.push_back(f);
    const NDArray<float> pool = transform_native_streaming_pool(source.read_timesteps(chunk_frames));
    const std::size_t frame_values = static_cast<std::size_t>(spatial_size) * width;
    if (pool.size() != chunk_frames.size() * frame_values) {
      throw ValueError(fmt::format("frames {} to {} of the streaming source gave {} values; the layout needs {}",
                                   frame_start, frame_end - 1, pool.size(), chunk_frames.size() * frame_values));
    }
    // The pool holds the chunk's frames, each a row per cell.
    const detail::ReplaySteps steps =
        detail::native_replay_steps(*this, width, [&](const detail::ReplayBatch& b, float* rows) {
          for (std::size_t i = 0; i < b.size(); ++i) {
            const std::size_t row = static_cast<std::size_t>((b.frames[i] - frame_start) * spatial_size + b.cells[i]);
            std::copy_n(pool.data() + row * width, width, rows + i * width);
          }
        });
    for (const std::int64_t f : chunk_frames) {
      detail::for_each_batch(f * spatial_size, (f + 1) * spatial_size, batch, spatial_size, nullptr, batch_rows,
                             [&](const detail::ReplayBatch& b) {
                               detail::replay_batch(steps, spatial_coords, time_values, denorm, b, tally, errors);
                             });
    }
    bar.update();
  }
  bar.close();
  return tally.finish(*this, original_total_pixels, " -> Streaming outlier track: ", "%)");
}

}  // namespace vesk
