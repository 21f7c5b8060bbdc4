#pragma once

// Pieces shared by the passes that replay the prepared or streamed cube
// through the compressor's model (the residual computation and the sampled
// quality measurement): reading the layout facts from the metadata, turning
// model outputs back into physical units and tallying errors.
//
// Internal to the encoder: include it only from the compressor's .cpp files.

#include <array>
#include <cstdint>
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

  // The inverse of the training normalisation, (v - min) / (max - min + 1e-6):
  // prepared training values back to the source's own values (then e^y - 1
  // when use_log), computed in double precision.
  std::vector<double> source_dmin;
  std::vector<double> source_div;
  void to_source(float* rows, std::size_t n) const;
};

// The prepared in-memory layout a replay walks, checked against the model's
// output width and the grid recorded in meta_info. `purpose` names the pass in
// the error raised when preparation has not run ("the residual computation").
struct PreparedReplay {
  TargetRows values;
  const NDArray<bool>& valid_mask;
  const NDArray<float>& spatial_coords;
  const NDArray<float>& time_values;
  std::int64_t frame_count;
  std::int64_t grid_height;
  std::int64_t grid_width;
  std::int64_t spatial_size;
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

// The model inputs (x, y, t) of the n consecutive positions of one frame from
// position `first`, the frame taken at `time`.
NDArray<float> consecutive_coords(const NDArray<float>& spatial_coords, std::size_t first, std::size_t n, float time);

// Turns `difference`, the target rows of the coords.dim(0) positions in
// `coords` (normalised, denorm.width() values each), into the model's error
// there: target minus prediction, both in physical units.
void subtract_prediction(CompressorModel& model, const NDArray<float>& coords, const OutputDenorm& denorm,
                         std::vector<float>& difference);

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
