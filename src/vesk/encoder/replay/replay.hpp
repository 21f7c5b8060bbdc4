#pragma once

// Pieces shared by the passes that replay the prepared or streamed cube
// through the compressor's model (the residual computation and the sampled
// quality measurement), on the native runtime and on the tcnn_cuda back end:
// reading the layout facts from the metadata, walking grid positions in
// batches, evaluating the model, turning outputs and sources back into
// physical units, the block layout rule and the error tally.
//
// Internal to the encoder: include it only from the compressor's and the back
// ends' .cpp files (and their tests).

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/encoder/compressor.hpp"

namespace vesk::detail {

// Positions per model call of a residual replay, whatever the caller asks.
inline constexpr std::int64_t kResidualBatchCap = 65536;

// How the values of one model output row (block_factor groups of n_bands
// values, block slot major) go back to physical units.
struct OutputDenorm {
  std::int64_t n_bands = 0;
  std::int64_t block_height = 1;
  std::int64_t block_width = 1;
  std::int64_t block_factor = 1;
  // Per output value: the band minimum and the band span (max - min), the
  // per-band vectors written block_factor times end to end.
  std::vector<float> output_dmin;
  std::vector<float> output_scale;
  // The normalised values are logarithms of one plus the value.
  bool use_log = false;

  std::size_t width() const { return output_dmin.size(); }

  // In place on n rows of width() values, in float32: y * scale + dmin, then
  // e^y - 1 when use_log. Model outputs and stored sources take the same
  // steps, so their difference is in physical units.
  void apply(float* rows, std::size_t n) const;

  // The inverse of the training normalisation, (v - min) / band_divisor(min,
  // max): prepared training values back to the source's own values (then
  // e^y - 1 when use_log), computed in double precision.
  std::vector<double> source_dmin;
  std::vector<double> source_div;
  void to_source(float* rows, std::size_t n) const;
};

// The prepared in-memory layout a replay walks, checked against the model's
// output width and the grid recorded in meta_info. `purpose` names the pass in
// the error raised when preparation has not run ("the residual computation").
struct ReplayBatch;
struct PreparedReplay {
  TargetRows values;
  const NDArray<bool>& valid_mask;
  const NDArray<float>& spatial_coords;
  const NDArray<float>& time_values;
  std::int64_t frame_count;
  std::int64_t grid_height;
  std::int64_t grid_width;
  std::int64_t spatial_size;

  // The source rows of a replay from the prepared table (row = frame *
  // spatial_size + cell); the table must outlive the returned step.
  std::function<void(const ReplayBatch&, float*)> source_rows() const;
};
PreparedReplay prepared_replay(const VESKCompressor& c, const OutputDenorm& denorm, std::int64_t n_bands,
                               std::string_view purpose);

// The model configuration's block size, (1, 1) when it has none; RuntimeError
// before build_vesk_model, ValueError for anything but two positive integers.
std::array<std::int64_t, 2> model_block_size(const Json& config);

// Denormalisation of a layout with `n_bands` bands. "data_range" is one
// [minimum, maximum] pair per band or, unless `per_band_only`, a single pair
// for every band; a per-band table must hold exactly n_bands pairs.
OutputDenorm output_denorm(const Json& meta_info, const Json& config, std::int64_t n_bands, bool per_band_only);

// One float32 threshold per band: a single value is repeated; any other count
// than n_bands is a ValueError "residual threshold has K values for N bands".
std::vector<float> residual_thresholds(const ResidualThreshold& threshold, std::int64_t n_bands);

// Integer metadata entry; KeyError when absent, ValueError when not a number.
std::int64_t meta_int(const Json& meta_info, const char* key);

// Truth value of a metadata entry; false when absent.
bool meta_flag(const Json& meta_info, const char* key);

// Number of entries of meta_info["timestamps"] (KeyError when absent).
std::int64_t meta_frame_count(const Json& meta_info);

// Frames, rows and columns of the unpadded cube from "original_shape":
// TypeError when absent, IndexError with fewer than three entries.
std::array<std::int64_t, 3> original_frame_shape(const Json& meta_info);

// n evenly spaced frames of frame_count (first and last included), rounded
// half to even, without repeats, ascending. ValueError for a negative n.
std::vector<std::int64_t> choose_frames(std::int64_t frame_count, int n_frames);

// ValueError unless batch_size >= 1: an empty pass must not pass for success.
void check_batch_size(std::int64_t batch_size);

// model.forward on the rows of `coords`; ValueError unless it gives
// rows * width values.
NDArray<float> evaluate(CompressorModel& model, const NDArray<float>& coords, std::size_t width);

// ---------------------------------------------------------------------------
// One replay: the same steps for every pass and back end, parameterised by how
// the model is evaluated, where the source rows come from and which pixel
// mask applies.

// The grid positions of one batch: the frame and the cell (block grid
// position within the frame) of each.
struct ReplayBatch {
  std::vector<std::int64_t> frames;
  std::vector<std::int64_t> cells;

  std::size_t size() const { return frames.size(); }
  bool empty() const { return frames.empty(); }
  void clear() {
    frames.clear();
    cells.clear();
  }
  void push(std::int64_t frame, std::int64_t cell) {
    frames.push_back(frame);
    cells.push_back(cell);
  }
};

// Walks the grid positions [begin, end) (position = frame * spatial_size +
// cell) in runs of `batch` consecutive positions and calls visit(batch) once
// per run with the positions `mask` marks valid, every position when mask is
// null; a run without a valid position is visited empty.
template <typename Visit>
void for_each_batch(std::int64_t begin, std::int64_t end, std::int64_t batch, std::int64_t spatial_size,
                    const NDArray<bool>* mask, ReplayBatch& out, Visit&& visit) {
  for (std::int64_t start = begin; start < end; start += batch) {
    const std::int64_t stop = std::min(start + batch, end);
    out.clear();
    for (std::int64_t g = start; g < stop; ++g) {
      if (mask == nullptr || (*mask)[static_cast<std::size_t>(g)]) out.push(g / spatial_size, g % spatial_size);
    }
    visit(out);
  }
}

// The block layout rule: a grid position stands for block_height x
// block_width pixels of the unpadded cube (slot s at row s / block_width,
// column s % block_width of the block). A slot takes part only when its pixel
// lies inside the cube (not padding) and, with a pixel mask, has data. The
// flat pixel index is (frame * height + row) * width + column.
struct BlockGrid {
  std::int64_t grid_width = 1;
  std::int64_t height = 0;  // pixel rows of the unpadded cube
  std::int64_t width = 0;   // pixel columns
  std::int64_t block_height = 1;
  std::int64_t block_width = 1;
  // frames x height x width, or null when every pixel inside has data.
  const NDArray<bool>* pixel_mask = nullptr;

  BlockSlotInfo slot_info(std::span<const std::int64_t> frames, std::span<const std::int64_t> cells) const;
};

// What a back end supplies to a replay.
struct ReplaySteps {
  // The model's outputs at the coordinate rows (n x (D + 1)): n * width
  // normalised values (replay_batch refuses any other count).
  std::function<NDArray<float>(const NDArray<float>& coords)> forward;
  // Writes the normalised source rows of the batch (n * width values).
  std::function<void(const ReplayBatch& batch, float* rows)> source_rows;
  // Where the block slots of the batch land (the rule of BlockGrid).
  std::function<BlockSlotInfo(const ReplayBatch& batch)> slots;
  // The source rows go back to physical units by the exact inverse of the
  // training normalisation (OutputDenorm::to_source) rather than by the
  // model outputs' own float32 steps (OutputDenorm::apply).
  bool exact_source = false;
};

// The native model's part of a replay: the CPU network's forward (evaluate),
// the source rows from `source_rows`, the training layout's slot map
// (native_block_slot_info), source rows by the model outputs' own steps.
ReplaySteps native_replay_steps(VESKCompressor& c, std::size_t width,
                                std::function<void(const ReplayBatch&, float*)> source_rows);

// The model inputs of a batch: the cell's spatial columns, then the frame's
// time. IndexError when a position lies outside the tables.
NDArray<float> batch_coords(const NDArray<float>& spatial_coords, const NDArray<float>& time_values,
                            const ReplayBatch& batch);

// Replays one non-empty batch: evaluates the model at its positions, turns
// outputs and source rows into physical units and adds the errors (source
// minus model) of the slots that take part to the tally. `errors` is scratch.
class ResidualTally;
void replay_batch(const ReplaySteps& steps, const NDArray<float>& spatial_coords, const NDArray<float>& time_values,
                  const OutputDenorm& denorm, const ReplayBatch& batch, ResidualTally& tally,
                  std::vector<float>& errors);

// The error sums, counts and outlier track of one residual computation.
//
// A value is counted when it belongs to a valid pixel and its error (source
// minus model) is finite; a non-finite error is missing data and takes no
// part anywhere. A counted value whose magnitude is below its band's
// threshold stays with the model (its error remains after correction);
// every other counted value escapes into the track (position
// pixel * n_bands + band, exact error) and is delivered without error.
// A pixel counts in the total when at least one of its values counted.
class ResidualTally {
 public:
  explicit ResidualTally(std::vector<float> thresholds);

  // The n_bands errors of one valid pixel.
  void add(const float* errors, std::int64_t pixel_index);

  // Prints "<label>N values (P<suffix>" with P the share of all values of the
  // unpadded cube in percent, leaves the "model" and "residual" records on
  // the compressor and returns the track, in the order the values came.
  ResidualResult finish(VESKCompressor& compressor, std::int64_t original_total_pixels, std::string_view label,
                        std::string_view suffix);

  // The pieces of finish for callers that keep the records elsewhere.
  std::size_t track_size() const { return positions_.size(); }
  void print_share(std::int64_t original_total_pixels, std::string_view label, std::string_view suffix) const;
  // The accuracy of the model alone, and after the track corrects its values
  // exactly; null when nothing was counted.
  Json model_record(const std::string& source = "model") const;
  Json residual_record() const;
  // The model's error sums, per band, for callers that write their own record.
  const std::vector<double>& model_sse() const { return model_sse_; }
  const std::vector<double>& model_sae() const { return model_sae_; }
  const std::vector<double>& model_max() const { return model_max_; }
  const std::vector<std::int64_t>& band_counts() const { return band_count_; }
  std::int64_t valid_total() const { return valid_total_; }
  // Hands the track over (the tally keeps none of it).
  ResidualResult take_track();

 private:
  std::vector<float> thresholds_;
  std::int64_t n_bands_;
  std::vector<double> model_sse_, model_sae_, model_max_;
  std::vector<double> residual_sse_, residual_sae_, residual_max_;
  std::vector<std::int64_t> band_count_;
  std::int64_t valid_total_ = 0;
  std::vector<std::int64_t> positions_;
  std::vector<float> values_;
};

}  // namespace vesk::detail
