// Shared pieces of the model replays: layout facts from the metadata,
// denormalisation, thresholds, the replay of one batch with its block layout
// rule, and the residual tally.

#include "vesk/encoder/replay/replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "vesk/core/band_span.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/ndarray_ops.hpp"

namespace vesk::detail {
namespace {

// Integers pass through and floats are cut toward zero, so 3.9 becomes 3 and -3.9 becomes -3.
// Booleans count as 1 or 0. Strings, null, lists and objects reach the throw, as do NaN and
// infinite floats.
std::int64_t json_integer(const Json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Casting a double outside the int64 range is undefined. The bound sits a little under 2^63
    // (about 9.22e18), so a value that passes it fits.
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw ValueError(what + " must be an integer, got " + v.dump());
}

double json_real(const Json& v, const std::string& what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw ValueError(what + " must be a number, got " + v.dump());
}

// The first two values of a [minimum, maximum] pair.
std::pair<double, double> range_pair(const Json& pair, const std::string& what) {
  if (!pair.is_array()) throw TypeError(what + " must be a [minimum, maximum] pair, got " + pair.dump());
  if (pair.size() < 2) throw IndexError(what + " must hold a minimum and a maximum, got " + pair.dump());
  return {json_real(pair[0], what), json_real(pair[1], what)};
}

}  // namespace

void OutputDenorm::apply(float* rows, std::size_t n) const {
  const std::size_t w = width();
  const float* scale = output_scale.data();
  const float* offset = output_dmin.data();
  for (std::size_t i = 0; i < n; ++i) {
    float* row = rows + i * w;
    for (std::size_t j = 0; j < w; ++j) {
      const float scaled = row[j] * scale[j];
      row[j] = scaled + offset[j];
    }
    // The logarithm is undone after scaling because it was the scaled quantity: with scale 2 and
    // minimum 0, an output of 0.5 becomes 1.0 and then e - 1, about 1.718. The float argument
    // selects the float32 overload.
    if (use_log) {
      for (std::size_t j = 0; j < w; ++j) row[j] = std::expm1(row[j]);
    }
  }
}

void OutputDenorm::to_source(float* rows, std::size_t n) const {
  const std::size_t w = width();
  for (std::size_t i = 0; i < n; ++i) {
    float* row = rows + i * w;
    for (std::size_t j = 0; j < w; ++j) {
      // Unlike apply, the product, the sum and the exponential all run in double; the store into
      // the row is the one rounding to float32.
      const double v = static_cast<double>(row[j]) * source_div[j] + source_dmin[j];
      row[j] = static_cast<float>(use_log ? std::expm1(v) : v);
    }
  }
}

std::vector<std::int64_t> choose_frames(std::int64_t frame_count, int n_frames) {
  // Asking for more frames than exist yields each frame once. With 6 frames and n_frames 3 the
  // points 0, 2.5 and 5 round to 0, 2 and 5.
  const std::int64_t n = std::min<std::int64_t>(frame_count, n_frames);
  // This test has to come before the cast to size_t below, which would turn a negative count into
  // a huge one.
  if (n < 0) throw ValueError(fmt::format("n_frames must not be negative, got {}", n_frames));
  std::vector<std::int64_t> frames =
      linspace_rint(0.0, static_cast<double>(frame_count - 1), static_cast<std::size_t>(n));
  // std::unique removes adjacent repeats only, so the list is sorted first.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

std::array<std::int64_t, 2> model_block_size(const Json& config) {
  if (config.is_null()) throw RuntimeError("the model configuration is not built yet (call build_vesk_model first)");
  // A configuration that is neither null nor an object also falls back to one pixel per grid
  // position.
  if (!config.is_object() || !config.contains("block_size")) return {1, 1};
  const Json& b = config["block_size"];
  if (!b.is_array() || b.size() != 2) throw ValueError("config 'block_size' must hold exactly two values");
  const std::int64_t bh = json_integer(b[0], "config 'block_size'");
  const std::int64_t bw = json_integer(b[1], "config 'block_size'");
  // json_integer truncates, so an entry such as 0.5 arrives here as 0 and is refused. Later code
  // divides by the block width and sizes rows by the product.
  if (bh < 1 || bw < 1) throw ValueError(fmt::format("config 'block_size' must be positive, got [{}, {}]", bh, bw));
  return {bh, bw};
}

OutputDenorm output_denorm(const Json& meta_info, const Json& config, std::int64_t n_bands, bool per_band_only) {
  if (n_bands < 1) throw ValueError(fmt::format("the band count must be positive, got {}", n_bands));
  if (!meta_info.is_object() || !meta_info.contains("data_range")) throw KeyError("'data_range'");
  const Json& data_range = meta_info["data_range"];
  if (!data_range.is_array()) throw TypeError("meta_info 'data_range' must be a list, got " + data_range.dump());

  std::vector<float> dmin, dmax;
  std::vector<double> lows, highs;
  // The first entry alone decides the form: a list means one pair per band, anything else a single
  // shared pair. An empty list takes the second branch and ends in an IndexError there, either
  // from per_band_only or from range_pair.
  if (!data_range.empty() && data_range[0].is_array()) {
    for (std::size_t k = 0; k < data_range.size(); ++k) {
      const auto [lo, hi] = range_pair(data_range[k], fmt::format("meta_info 'data_range' entry {}", k));
      dmin.push_back(static_cast<float>(lo));
      dmax.push_back(static_cast<float>(hi));
      lows.push_back(lo);
      highs.push_back(hi);
    }
    if (dmin.size() != static_cast<std::size_t>(n_bands)) {
      throw ValueError(fmt::format("meta_info 'data_range' has {} pairs for {} bands", dmin.size(),
                                   static_cast<long long>(n_bands)));
    }
  } else {
    if (per_band_only) {
      throw IndexError("meta_info 'data_range' must hold one [minimum, maximum] pair per band for a streamed cube");
    }
    const auto [lo, hi] = range_pair(data_range, "meta_info 'data_range'");
    dmin.assign(static_cast<std::size_t>(n_bands), static_cast<float>(lo));
    dmax.assign(static_cast<std::size_t>(n_bands), static_cast<float>(hi));
    lows.assign(static_cast<std::size_t>(n_bands), lo);
    highs.assign(static_cast<std::size_t>(n_bands), hi);
  }

  OutputDenorm d;
  d.n_bands = n_bands;
  const auto [bh, bw] = model_block_size(config);
  d.block_height = bh;
  d.block_width = bw;
  d.block_factor = bh * bw;
  // Slots form the outer loop and bands the inner one, the slot-major order in which replay_batch
  // cuts its rows. Ranges [0, 10] and [5, 25] with a 1 x 2 block give minima 0, 5, 0, 5 and spans
  // 10, 20, 10, 20, hence a width of 4.
  for (std::int64_t s = 0; s < d.block_factor; ++s) {
    for (std::size_t b = 0; b < dmin.size(); ++b) {
      d.output_dmin.push_back(dmin[b]);
      // This is the plain span, without band_divisor. A band whose minimum equals its maximum gets
      // scale 0, so apply turns its finite outputs into the minimum.
      d.output_scale.push_back(dmax[b] - dmin[b]);
      // Training subtracted the float32 minimum and divided by the float32
      // span (band_divisor); undone in double precision.
      const float low = static_cast<float>(lows[b]), high = static_cast<float>(highs[b]);
      d.source_dmin.push_back(low);
      d.source_div.push_back(band_divisor(low, high));
    }
  }
  d.use_log = meta_flag(meta_info, "use_log");
  return d;
}

// Thresholds are narrowed to float32 because ResidualTally::add compares in that type. Both
// residual passes call output_denorm first, which rejects a band count below 1, so the cast to
// size_t is sound there.
std::vector<float> residual_thresholds(const ResidualThreshold& threshold, std::int64_t n_bands) {
  const std::size_t bands = static_cast<std::size_t>(n_bands);
  if (const double* one = std::get_if<double>(&threshold)) return std::vector<float>(bands, static_cast<float>(*one));
  const auto& list = std::get<std::vector<double>>(threshold);
  std::vector<float> out(list.begin(), list.end());
  if (out.size() == 1) out.assign(bands, out[0]);
  if (out.size() != bands) {
    throw ValueError(fmt::format("residual threshold has {} values for {} bands", out.size(), bands));
  }
  return out;
}

std::int64_t meta_int(const Json& meta_info, const char* key) {
  if (!meta_info.is_object() || !meta_info.contains(key)) throw KeyError(std::string("'") + key + "'");
  return json_integer(meta_info[key], std::string("meta_info '") + key + "'");
}

bool meta_flag(const Json& meta_info, const char* key) {
  if (!meta_info.is_object() || !meta_info.contains(key)) return false;
  const Json& v = meta_info[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

std::int64_t meta_frame_count(const Json& meta_info) {
  if (!meta_info.is_object() || !meta_info.contains("timestamps")) throw KeyError("'timestamps'");
  const Json& t = meta_info["timestamps"];
  if (!t.is_array()) throw TypeError("meta_info 'timestamps' must be a list, got " + t.dump());
  return static_cast<std::int64_t>(t.size());
}

std::array<std::int64_t, 3> original_frame_shape(const Json& meta_info) {
  if (!meta_info.is_object() || !meta_info.contains("original_shape") || !meta_info["original_shape"].is_array()) {
    throw TypeError("meta_info has no 'original_shape' [T, H, W, C]; prepare the training data first");
  }
  const Json& s = meta_info["original_shape"];
  // Entries after the third, such as a band count, are ignored.
  if (s.size() < 3) throw IndexError("meta_info 'original_shape' needs at least three entries, got " + s.dump());
  std::array<std::int64_t, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    out[k] = json_integer(s[k], "meta_info 'original_shape'");
    // Zero is allowed: print_share copes with a cube that has no pixels. Negative sizes are
    // refused one by one because two of them would multiply to a plausible pixel count.
    if (out[k] < 0) throw ValueError("meta_info 'original_shape' has a negative entry: " + s.dump());
  }
  return out;
}

// for_each_batch advances by this amount, so a zero would keep its loop on the same start, and the
// residual passes also divide by it to size a progress bar.
void check_batch_size(std::int64_t batch_size) {
  if (batch_size < 1) throw ValueError(fmt::format("batch_size must be positive, got {}", batch_size));
}

NDArray<float> evaluate(CompressorModel& model, const NDArray<float>& coords, std::size_t width) {
  const std::size_t n = coords.dim(0);
  NDArray<float> out = model.forward(coords.view());
  // Callers walk the result through raw pointers as n rows of width values, so the total must
  // match. The array's shape itself is not compared.
  if (out.size() != n * width) {
    throw ValueError(
        fmt::format("the model returned {} values for {} coordinates of {} outputs each", out.size(), n, width));
  }
  return out;
}

NDArray<float> batch_coords(const NDArray<float>& spatial_coords, const NDArray<float>& time_values,
                            const ReplayBatch& batch) {
  const std::size_t n = batch.size();
  const std::size_t d = spatial_coords.dim(1);
  // Leaving the memory uninitialised is fine because the loop fills each row completely: d spatial
  // columns from the copy, then the time in column d. With d = 2, row i occupies elements 3i to 3i
  // + 2.
  NDArray<float> coords = NDArray<float>::uninitialized({n, d + 1});
  for (std::size_t i = 0; i < n; ++i) {
    // A negative index wraps to a huge unsigned value, so the single upper bound test below
    // catches it too; the message still prints the signed original.
    const auto cell = static_cast<std::size_t>(batch.cells[i]);
    const auto frame = static_cast<std::size_t>(batch.frames[i]);
    if (cell >= spatial_coords.dim(0) || frame >= time_values.size()) {
      throw IndexError(fmt::format("frame {}, cell {} lies outside the coordinate tables ({} positions, {} frames)",
                                   batch.frames[i], batch.cells[i], spatial_coords.dim(0), time_values.size()));
    }
    std::copy_n(spatial_coords.data() + cell * d, d, coords.data() + i * (d + 1));
    coords[i * (d + 1) + d] = time_values[frame];
  }
  return coords;
}

BlockSlotInfo BlockGrid::slot_info(std::span<const std::int64_t> frames, std::span<const std::int64_t> cells) const {
  if (frames.size() != cells.size()) {
    throw ValueError(fmt::format("{} frames for {} cells", frames.size(), cells.size()));
  }
  const std::int64_t block_factor = block_height * block_width;
  const std::size_t n = frames.size();
  const std::size_t bf = static_cast<std::size_t>(block_factor);
  BlockSlotInfo out{NDArray<bool>(Shape{n, bf}, false), NDArray<std::int64_t>(Shape{n, bf})};
  const std::int64_t mask_size = pixel_mask ? static_cast<std::int64_t>(pixel_mask->size()) : 0;
  for (std::size_t q = 0; q < n; ++q) {
    const std::int64_t s = cells[q];
    std::int64_t block_row = s / grid_width, block_col = s % grid_width;
    // C++ division truncates toward zero. For cell -1 in a grid 4 wide it gives row 0 and column
    // -1, which this step turns into row -1 and column 3.
    if (block_col < 0) {  // floor division and remainder
      block_col += grid_width;
      --block_row;
    }
    for (std::int64_t slot = 0; slot < block_factor; ++slot) {
      // With a grid 3 wide and 2 x 2 blocks, cell 4 is block row 1, column 1, and its slot 3 is
      // pixel row 3, column 3. In frame 2 of a cube 4 high and 5 wide that is pixel (2 * 4 + 3) *
      // 5 + 3 = 58.
      const std::int64_t row = block_row * block_height + slot / block_width;
      const std::int64_t col = block_col * block_width + slot % block_width;
      bool inside = row < height && col < width;
      const std::int64_t pixel = (frames[q] * height + row) * width + col;
      if (pixel_mask != nullptr && inside) {
        // The last frame's padding slots can point past the mask: clamp.
        const std::int64_t at = std::min(pixel, mask_size - 1);
        // An empty mask makes the clamped index -1, so the test on its sign rejects the slot
        // before the mask is read.
        inside = at >= 0 && (*pixel_mask)[static_cast<std::size_t>(at)];
      }
      out.valid_slots[q * bf + static_cast<std::size_t>(slot)] = inside;
      // The index is stored for padding slots as well, where it can equal another pixel's. In a
      // cube 5 wide, row 2, column 5 has the same index as row 3, column 0, so readers must check
      // valid_slots first.
      out.pixel_indices[q * bf + static_cast<std::size_t>(slot)] = pixel;
    }
  }
  return out;
}

ReplaySteps native_replay_steps(VESKCompressor& c, std::size_t width,
                                std::function<void(const ReplayBatch&, float*)> source_rows) {
  ReplaySteps steps;
  // The steps hold a reference to the compressor and look up its model at each call. The
  // compressor must outlive them and its model must be set by then, which both residual passes
  // check at their start.
  steps.forward = [&c, width](const NDArray<float>& coords) { return evaluate(*c.model, coords, width); };
  steps.source_rows = std::move(source_rows);
  steps.slots = [&c](const ReplayBatch& b) { return c.native_block_slot_info(b.frames, b.cells); };
  return steps;
}

void replay_batch(const ReplaySteps& steps, const NDArray<float>& spatial_coords, const NDArray<float>& time_values,
                  const OutputDenorm& denorm, const ReplayBatch& batch, ResidualTally& tally,
                  std::vector<float>& errors) {
  const std::size_t n = batch.size();
  const std::size_t width = denorm.width();
  // Prediction and source go through separate buffers that share one layout, n rows of width
  // values, so they can be subtracted element by element afterwards.
  NDArray<float> prediction = steps.forward(batch_coords(spatial_coords, time_values, batch));
  if (prediction.size() != n * width) {
    throw ValueError(
        fmt::format("the model gave {} values for {} positions of {} outputs each", prediction.size(), n, width));
  }
  denorm.apply(prediction.data(), n);
  // The buffer is sized before source_rows writes through its raw pointer. It first holds the
  // source rows and then, after the subtraction, the errors; reusing it across batches saves
  // allocations.
  errors.resize(n * width);
  steps.source_rows(batch, errors.data());
  if (steps.exact_source) {
    denorm.to_source(errors.data(), n);
  } else {
    // Taking the model's own float32 steps gives both sides the same rounding. With scale 8 and
    // minimum 0, a source of 0.5 and an output of 0.25 become 4 and 2, an error of 2.
    denorm.apply(errors.data(), n);
  }
  // The sign matters to whoever applies the track: an error is added to the model's value to
  // recover the source. A NaN in the source carries through to here and is left for the tally to
  // skip.
  for (std::size_t k = 0; k < n * width; ++k) errors[k] -= prediction[k];

  // Each model row holds block_factor slots of n_bands values, slot major.
  const BlockSlotInfo slots = steps.slots(batch);
  const std::size_t n_slots = n * static_cast<std::size_t>(denorm.block_factor);
  const std::size_t bands = static_cast<std::size_t>(denorm.n_bands);
  // The loop below indexes both maps through raw pointers, so a map of another size must stop
  // here.
  if (slots.valid_slots.size() != n_slots || slots.pixel_indices.size() != n_slots) {
    throw ValueError(fmt::format("the block slot map holds {} slots for {} positions of {} slots each",
                                 slots.valid_slots.size(), n, denorm.block_factor));
  }
  const bool* valid = slots.valid_slots.data();
  const std::int64_t* pixels = slots.pixel_indices.data();
  for (std::size_t k = 0; k < n_slots; ++k) {
    // Slot k runs over all rows in turn. With 4 slots per row and 3 bands, k = 5 is slot 1 of row
    // 1, whose errors start at 15 = 12 + 3.
    if (valid[k]) tally.add(errors.data() + k * bands, pixels[k]);
  }
}

// ---------------------------------------------------------------------------

ResidualTally::ResidualTally(std::vector<float> thresholds)
    : thresholds_(std::move(thresholds)),
      n_bands_(static_cast<std::int64_t>(thresholds_.size())),
      model_sse_(thresholds_.size(), 0.0),
      model_sae_(thresholds_.size(), 0.0),
      model_max_(thresholds_.size(), 0.0),
      residual_sse_(thresholds_.size(), 0.0),
      residual_sae_(thresholds_.size(), 0.0),
      residual_max_(thresholds_.size(), 0.0),
      band_count_(thresholds_.size(), 0) {}

void ResidualTally::add(const float* errors, std::int64_t pixel_index) {
  bool counted = false;
  for (std::int64_t b = 0; b < n_bands_; ++b) {
    const float error = errors[b];
    // This must precede the threshold test: a NaN fails every comparison, so it would be filed in
    // the track and would also spoil the sums.
    if (!std::isfinite(error)) continue;
    counted = true;
    const std::size_t k = static_cast<std::size_t>(b);
    ++band_count_[k];
    // Squaring in double keeps large float32 errors from overflowing and limits rounding in the
    // running sums.
    const double wide = error;
    const double magnitude = std::fabs(wide);
    model_sse_[k] += wide * wide;
    model_sae_[k] += magnitude;
    model_max_[k] = std::max(model_max_[k], magnitude);
    // The comparison stays in float32: an error equal to the threshold (or a
    // NaN threshold) escapes.
    if (std::fabs(error) < thresholds_[k]) {
      // These sums cover just the errors left in place. At a threshold of 0.5, an error of 0.25
      // adds 0.0625 here, while -0.5 goes to the track and adds nothing.
      residual_sse_[k] += wide * wide;
      residual_sae_[k] += magnitude;
      residual_max_[k] = std::max(residual_max_[k], magnitude);
    } else {
      // Pixel 58 of a 3-band cube, band 1, gets position 175. Positions and values are appended
      // together, so equal indices belong to the same entry.
      positions_.push_back(pixel_index * n_bands_ + b);
      values_.push_back(error);
    }
  }
  // Pixels are counted once however many bands were finite, while band_count_ counts per band:
  // errors of 1 and NaN raise the total by one but only the first band's count.
  if (counted) ++valid_total_;
}

void ResidualTally::print_share(std::int64_t original_total_pixels, std::string_view label,
                                std::string_view suffix) const {
  const std::size_t n = positions_.size();
  // The share is taken of all values in the cube, including those without data: 5 entries in 100
  // pixels of 2 bands print as 2.5000. The floor of 1 avoids dividing by zero for an empty cube.
  const std::int64_t denominator = std::max<std::int64_t>(original_total_pixels * n_bands_, 1);
  // The format opens a parenthesis that the suffix has to close.
  vesk::lib_print("{}{} values ({:.4f}{}\n", label, n, 100.0 * static_cast<double>(n) / static_cast<double>(denominator),
             suffix);
  std::fflush(stdout);
}

Json ResidualTally::model_record(const std::string& source) const {
  return VESKCompressor::finalize_array_metrics(model_sse_, model_sae_, model_max_, valid_total_, source, band_count_);
}

Json ResidualTally::residual_record() const {
  // The counts are the same as in model_record, so values in the track still count, with an error
  // of zero.
  return VESKCompressor::finalize_array_metrics(residual_sse_, residual_sae_, residual_max_, valid_total_, "residual",
                                                band_count_);
}

ResidualResult ResidualTally::take_track() {
  const std::size_t n = positions_.size();
  // The arrays are built before the vectors are cleared. The sums and counts survive, so records
  // can still be made afterwards, but a second call returns an empty track.
  ResidualResult result{NDArray<std::int64_t>(Shape{n}, positions_), NDArray<float>(Shape{n}, values_)};
  positions_.clear();
  values_.clear();
  return result;
}

ResidualResult ResidualTally::finish(VESKCompressor& compressor, std::int64_t original_total_pixels,
                                     std::string_view label, std::string_view suffix) {
  // The share is read from the track's length, so it has to be printed before take_track empties
  // it.
  print_share(original_total_pixels, label, suffix);
  compressor.quality_metrics_base = model_record();
  compressor.quality_metrics_resid = residual_record();
  return take_track();
}

std::function<void(const ReplayBatch&, float*)> PreparedReplay::source_rows() const {
  // The closure keeps a pointer to this PreparedReplay, so the object must stay alive and in place
  // while the steps are in use.
  return [this](const ReplayBatch& b, float* rows) {
    const std::size_t width = values.cols();
    for (std::size_t i = 0; i < b.size(); ++i) {
      // With 12 cells per frame, frame 2 and cell 5 read row 29. prepared_replay has matched the
      // column count to the denormalisation width, so the rows fit the buffer that replay_batch
      // sized.
      values.row(static_cast<std::size_t>(b.frames[i] * spatial_size + b.cells[i]), rows + i * width);
    }
  };
}

PreparedReplay prepared_replay(const VESKCompressor& c, const OutputDenorm& denorm, std::int64_t n_bands,
                               std::string_view purpose) {
  if (!c.cpu_values || !c.cpu_mask || !c.xyz_cache || !c.time_lut) {
    throw RuntimeError(fmt::format("{} needs the prepared training data; call prepare_training_data_optimized first",
                                   purpose));
  }
  // The mask and both coordinate tables are bound by reference to the compressor's own members, so
  // it must outlive the result and keep those tables. The four zeros are filled in below.
  PreparedReplay r{TargetRows(*c.cpu_values), *c.cpu_mask, *c.xyz_cache, *c.time_lut, 0, 0, 0, 0};
  const std::size_t width = denorm.width();
  if (r.values.cols() != width) {
    throw ValueError(fmt::format("cpu_values rows hold {} values; the model layout has {} ({} block pixels x {} bands)",
                                 r.values.cols(), width, denorm.block_factor, n_bands));
  }
  if (r.valid_mask.size() != r.values.rows()) {
    throw ValueError(
        fmt::format("cpu_mask has {} entries for {} rows of cpu_values", r.valid_mask.size(), r.values.rows()));
  }
  // The frame count comes from the metadata and is not compared with the table here;
  // compute_residuals_native checks that frames times positions equals the number of rows.
  r.frame_count = meta_frame_count(c.meta_info);
  r.grid_height = meta_int(c.meta_info, "height");
  r.grid_width = meta_int(c.meta_info, "width");
  // Each side is tested separately because two negative ones would give a positive spatial_size.
  if (r.grid_height < 0 || r.grid_width < 0) {
    throw ValueError(fmt::format("meta_info 'height' and 'width' must not be negative, got {} and {}", r.grid_height,
                                 r.grid_width));
  }
  r.spatial_size = r.grid_height * r.grid_width;
  return r;
}

}  // namespace vesk::detail
