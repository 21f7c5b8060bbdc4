// The reconstruction queries: windows and frames, pixel series and point sets,
// on the native runtime and on the CUDA network. Every query checks its
// arguments against the chunk first, evaluates, then converts to physical
// units, adds the residual correction, sets no-data values to NaN and, for
// windows, selects a band, in this order.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_args.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {

namespace {

using detail::text_of;
using detail::to_int;
using detail::to_real;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Upper limit for the shape entries and block sizes that query_geometry accepts.
constexpr std::int64_t kMaxExtent = MAX_EXTENT;

// Returns a reference into d, so the result must not be used after the metadata object is replaced
// or changed.
const Json& require_key(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

std::string size_text(std::int64_t h, std::int64_t w) { return std::to_string(h) + "x" + std::to_string(w); }

// Normalised centre of cell `index` on an axis of `cells` cells, computed in
// single precision the way the runtime builds its own window coordinates, so
// that every query evaluates a pixel at the very same position.
float cell_centre(std::int64_t index, std::int64_t cells) {
  // The half moves the position from the cell's edge to its middle: on an axis of 4 cells, index 0
  // gives 0.125 and index 3 gives 0.875. Computing in double and narrowing at the end could differ
  // in the last bit, so keep the types and the order of operations.
  const float v = (static_cast<float>(index) + 0.5f) / static_cast<float>(cells);
  return std::clamp(v, 0.0f, 1.0f);
}

// The batch loop in forward_point_coords advances by this number, so zero would keep it from
// ending. The queries call this before evaluation so that a bad value is reported before any
// network work.
void check_chunk_size(std::int64_t chunk_size) {
  if (chunk_size <= 0) {
    throw ValueError("chunk_size must be a positive number of positions per evaluation, got " +
                     std::to_string(chunk_size));
  }
}

// Valid rows are 0..H-1 and valid columns 0..W-1; empty lists pass. evaluate_points relies on this
// check, because it divides and takes remainders of the indices to find block offsets, and a
// negative index would give a negative offset.
void check_points(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols, std::int64_t H,
                  std::int64_t W) {
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  const auto bad = [&] { return ValueError("point coordinates out of bounds (" + size_text(H, W) + ")"); };
  for (std::int64_t r : rows) {
    if (r < 0) throw bad();
  }
  for (std::int64_t r : rows) {
    if (r >= H) throw bad();
  }
  for (std::int64_t c : cols) {
    if (c < 0) throw bad();
  }
  for (std::int64_t c : cols) {
    if (c >= W) throw bad();
  }
}

// The callers copy network values by computed offsets, so a result of another shape has to be
// refused before it is read.
void check_output(const NDArray<float>& out, std::size_t rows, std::int64_t out_dim) {
  if (out.ndim() != 2 || out.dim(0) != rows || out.dim(1) != static_cast<std::size_t>(out_dim)) {
    throw ValueError("decoder returned values of shape " + shape_str(out.shape()) + " for " + std::to_string(rows) +
                     " positions of " + std::to_string(out_dim) + " values");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared checks
// ---------------------------------------------------------------------------

void VESKReader::require_model() const {
  // The public queries call this first, so a missing model is reported ahead of any argument
  // error.
  if (!has_model()) throw RuntimeError("Model not loaded.");
}

VESKReader::QueryGeometry VESKReader::query_geometry() const {
  // Both objects are tested here because the helpers that run later, such as t_norms and
  // require_norm_mode_3, dereference dataset_meta_ without a test of their own. A query therefore
  // has to obtain its geometry before it calls them.
  if (!dataset_meta_ || !model_config_) throw RuntimeError("dataset_meta missing. Call load() first.");
  const Json& shape = require_key(*dataset_meta_, "shape");
  if (!shape.is_array() || shape.size() != 4) {
    throw ValueError("dataset_meta shape must hold exactly four entries (T, H, W, C), got " + text_of(shape));
  }
  QueryGeometry g;
  // The pointers follow the order of the shape entries, so one loop can convert and check T, H, W
  // and C alike.
  std::int64_t* dims[4] = {&g.T, &g.H, &g.W, &g.C};
  for (std::size_t k = 0; k < 4; ++k) {
    *dims[k] = to_int(shape[k], "shape entry");
    // Far beyond any chunk, and small enough that index arithmetic on it
    // cannot overflow.
    if (*dims[k] < 0 || *dims[k] > kMaxExtent) {
      throw ValueError("dataset_meta shape entries must lie in 0.." + std::to_string(kMaxExtent) + ", got " +
                       text_of(shape));
    }
  }
  const Json& mc = *model_config_;
  // A missing n_bands or block_size leaves the starting value of the geometry in place. The band
  // count used by the queries comes from the model configuration, not from C.
  if (auto it = mc.find("n_bands"); it != mc.end()) g.bands = to_int(*it, "n_bands");
  if (g.bands < 1) throw ValueError("model_config n_bands must be positive, got " + std::to_string(g.bands));
  if (auto it = mc.find("block_size"); it != mc.end()) {
    if (!it->is_array()) throw TypeError("block_size must be a list, got " + text_of(*it));
    // The first entry is the block height and the second the width; further entries are ignored.
    if (it->size() < 2) throw IndexError("block_size needs two entries, got " + text_of(*it));
    g.bh = to_int((*it)[0], "block_size entry");
    g.bw = to_int((*it)[1], "block_size entry");
    // The lower bound keeps the divisions and remainders by the block size defined. The upper
    // bound keeps the sums that round a window up to whole blocks from overflowing.
    if (g.bh < 1 || g.bw < 1 || g.bh > kMaxExtent || g.bw > kMaxExtent) {
      throw ValueError("block_size entries must be positive, got " + text_of(*it));
    }
  }
  return g;
}

void VESKReader::require_norm_mode_3() const {
  auto it = dataset_meta_->find("norm_mode");
  // The comparison is made as a double, so both 3 and 3.0 are accepted. A missing key or a value
  // that is not a number is refused in the same way as another mode.
  const bool ok = it != dataset_meta_->end() && it->is_number() && !it->is_boolean() && it->get<double>() == 3.0;
  if (ok) return;
  if (backend_ == "tcnn") throw NotImplementedError("mode='tcnn_cuda' currently supports norm_mode=3 only");
  throw NotImplementedError("mode='" + mode_ + "' supports norm_mode=3 only");
}

const Json& VESKReader::t_norms() const {
  const Json& tn = require_key(*dataset_meta_, "t_norms");
  if (!tn.is_array()) throw TypeError("t_norms must be a list, got " + text_of(tn));
  return tn;
}

double VESKReader::frame_time(std::int64_t t_idx, std::int64_t T) const {
  // The index has to pass two limits, the chunk's frame count and the length of t_norms, because
  // the two come from separate metadata entries and may differ. With T = 10 and 8 stored times,
  // frame 9 passes this test and fails the next.
  if (t_idx < 0 || t_idx >= T) {
    throw IndexError("t_idx " + std::to_string(t_idx) + " out of range for a chunk of " + std::to_string(T) +
                     " frames");
  }
  const Json& tn = t_norms();
  if (static_cast<std::size_t>(t_idx) >= tn.size()) {
    throw IndexError("t_norms holds " + std::to_string(tn.size()) + " times; frame " + std::to_string(t_idx) +
                     " has none");
  }
  return to_real(tn[static_cast<std::size_t>(t_idx)], "t_norms entry");
}

std::vector<float> VESKReader::all_frame_times(std::int64_t T) const {
  const Json& tn = t_norms();
  // A whole series needs exactly one time per frame, so a longer list is refused as well as a
  // shorter one. frame_time is less strict and asks just for the entry it reads.
  if (static_cast<std::int64_t>(tn.size()) != T) {
    throw ValueError("t_norms holds " + std::to_string(tn.size()) + " times for a chunk of " + std::to_string(T) +
                     " frames");
  }
  std::vector<float> times(tn.size());
  for (std::size_t t = 0; t < tn.size(); ++t) times[t] = static_cast<float>(to_real(tn[t], "t_norms entry"));
  return times;
}

// Yields the time at which the network runs and the frame whose mask and residual apply. t_norm
// takes precedence when both times are given, and t_idx is then not looked at. With t_norm the
// frame is either the one the caller names or the nearest observed one; with t_idx it is that
// index itself.
VESKReader::QueryTime VESKReader::query_time(std::optional<std::int64_t> t_idx, std::optional<double> t_norm,
                                             std::int64_t T, std::optional<std::int64_t> t_norm_frame) const {
  if (t_norm) {
    if (!std::isfinite(*t_norm)) throw ValueError("t_norm must be a finite number, got " + std::to_string(*t_norm));
    if (t_norm_frame) {
      (void)frame_time(*t_norm_frame, T);  // an observed frame of the chunk
      return {*t_norm, *t_norm_frame};
    }
    // The network runs at t_norm itself; mask and residual come from the
    // nearest observed frame, the earlier one on a tie.
    const Json& tn = t_norms();
    // Taking the shorter of the two lengths ensures that the frame found has a stored time and
    // also lies inside the chunk. The cast is valid because query_geometry has refused a negative
    // T.
    const std::size_t n = std::min(tn.size(), static_cast<std::size_t>(T));
    if (n == 0) throw ValueError("the chunk has no observed frame for t_norm " + std::to_string(*t_norm));
    std::vector<double> times(n);
    for (std::size_t i = 0; i < n; ++i) times[i] = to_real(tn[i], "t_norms entry");
    return {*t_norm, nearest_frame(times, *t_norm).value_or(0)};
  }
  if (!t_idx) throw ValueError("provide t_idx or t_norm");
  return {frame_time(*t_idx, T), *t_idx};
}

// ---------------------------------------------------------------------------
// Evaluation
// ---------------------------------------------------------------------------

bool VESKReader::concurrent_queries() const {
  // Modes other than native_cpu answer false. In that mode the loaded model decides, and the null
  // test has to come before the call on it.
  return mode_ == "native_cpu" && native_model_ && native_model_->concurrent_queries();
}

void VESKReader::note_device() {
  // The device is read back after a native evaluation. Comparing first means that repeated queries
  // on one device read device_ without writing to it.
  const std::string& d = native_model_->last_device();
  if (device_ != d) device_ = d;
}

// off_c and off_r name the first cell, div_w and div_h the number of cells on the full axes, and
// width and rows the size of the window. A cell is a pixel, or a whole block for a blocked model.
// The result has one row per cell, row by row through the window, with out_dim values each.
NDArray<float> VESKReader::evaluate_cells(const QueryGeometry& g, std::int64_t off_c, std::int64_t off_r,
                                          std::int64_t div_w, std::int64_t div_h, std::int64_t width, std::int64_t rows,
                                          double t_val, std::int64_t chunk_size) {
  const std::int64_t n = width * rows;
  if (backend_ != "tcnn") {
    // The native runtime builds the coordinates itself and takes the window in one call, so
    // chunk_size has no effect on this path.
    NDArray<float> out = native_model_->forward_window(off_c, off_r, static_cast<double>(div_w),
                                                       static_cast<double>(div_h), width, n, t_val);
    note_device();
    check_output(out, static_cast<std::size_t>(n), g.out_dim());
    return out;
  }
  // The CUDA network gets the cell centres as coordinate rows, in batches.
  NDArray<float> coords = NDArray<float>::uninitialized({static_cast<std::size_t>(n), 3});
  const auto t = static_cast<float>(t_val);
  float* c = coords.data();
  // The order of these loops fixes the order of the result rows: columns run fastest, which is
  // what the callers assume when they reshape or index the output. A coordinate row is x, y, t, so
  // the column comes before the row.
  for (std::int64_t r = 0; r < rows; ++r) {
    const float y = cell_centre(off_r + r, div_h);
    for (std::int64_t k = 0; k < width; ++k, c += 3) {
      c[0] = cell_centre(off_c + k, div_w);
      c[1] = y;
      c[2] = t;
    }
  }
  return forward_point_coords(coords, g.out_dim(), chunk_size);
}

NDArray<float> VESKReader::forward_point_coords(const NDArray<float>& coords, std::int64_t out_dim,
                                                std::int64_t chunk_size) {
  check_chunk_size(chunk_size);
  // With no coordinate rows the loop below does not run, the network is not called, and the result
  // is an empty array that still has out_dim columns.
  const std::size_t n = coords.ndim() ? coords.dim(0) : 0;
  const std::size_t cols = coords.ndim() > 1 ? coords.dim(1) : 0;
  NDArray<float> out = NDArray<float>::uninitialized({n, static_cast<std::size_t>(out_dim)});
  const bool cuda = backend_ == "tcnn";
  if (cuda) cuda_model_->eval();
  const auto step = static_cast<std::size_t>(chunk_size);
  for (std::size_t start = 0; start < n; start += step) {
    // The last batch may be shorter: 10 rows with a chunk_size of 4 are evaluated as 4, 4 and 2.
    const std::size_t stop = std::min(start + step, n);
    const ArrayView<const float> batch(coords.data() + start * cols, Shape{stop - start, cols});
    NDArray<float> res = cuda ? cuda_model_->forward(batch) : native_model_->forward(batch);
    if (!cuda) note_device();
    // This has to precede the copy, which takes its length from the result: a result with too many
    // rows would be written past the end of out.
    check_output(res, stop - start, out_dim);
    std::memcpy(out.data() + start * static_cast<std::size_t>(out_dim), res.data(), res.nbytes());
  }
  return out;
}

// Coordinate rows (x, y, t) of every point at every time, point-major, and the
// unfolded (N, K, bands) network values.
NDArray<float> VESKReader::evaluate_points(const QueryGeometry& g, std::span<const std::int64_t> rows,
                                           std::span<const std::int64_t> cols, std::span<const float> times,
                                           std::int64_t chunk_size, bool one_native_call) {
  const std::size_t n = rows.size();
  const std::size_t k = times.size();
  NDArray<float> coords = NDArray<float>::uninitialized({n * k, 3});
  float* c = coords.data();
  for (std::size_t i = 0; i < n; ++i) {
    // A blocked model is evaluated at the centre of the block, so pixels of one block share a
    // coordinate. With blocks 4 wide and 4 blocks on the axis, column 9 falls in block 2 and gets
    // x = 2.5 / 4 = 0.625.
    const float x = g.blocked() ? cell_centre(cols[i] / g.bw, g.w_blk()) : cell_centre(cols[i], g.W);
    const float y = g.blocked() ? cell_centre(rows[i] / g.bh, g.h_blk()) : cell_centre(rows[i], g.H);
    for (std::size_t j = 0; j < k; ++j, c += 3) {
      c[0] = x;
      c[1] = y;
      c[2] = times[j];
    }
  }
  // A pixel series goes to the native runtime in one call whatever the batch
  // size; everything else is evaluated in batches of chunk_size rows.
  const std::int64_t step = one_native_call && backend_ != "tcnn"
                                ? std::max<std::int64_t>(chunk_size, static_cast<std::int64_t>(n * k))
                                : chunk_size;
  // The step stays positive even when there are no rows to evaluate, since it is at least
  // chunk_size. The batch check inside the call therefore still passes for an empty series.
  const NDArray<float> raw = forward_point_coords(coords, g.out_dim(), step);
  // Without blocks a network row holds the bands of one pixel, so the values are already in the
  // wanted order and just the shape changes.
  if (!g.blocked()) return raw.reshaped({n, k, static_cast<std::size_t>(g.bands)});
  NDArray<float> values = NDArray<float>::uninitialized({n, k, static_cast<std::size_t>(g.bands)});
  const auto bands = static_cast<std::size_t>(g.bands);
  const auto out_dim = static_cast<std::size_t>(g.out_dim());
  for (std::size_t i = 0; i < n; ++i) {
    // A network row holds the pixels of its block row by row, each with its bands together. For
    // 4x4 blocks and 3 bands, row 6 and column 9 lie at (2, 1) inside their block, so the slot is
    // (2 * 4 + 1) * 3 = 27.
    const auto slot = static_cast<std::size_t>(((rows[i] % g.bh) * g.bw + cols[i] % g.bw) * g.bands);
    for (std::size_t j = 0; j < k; ++j) {
      std::memcpy(values.data() + (i * k + j) * bands, raw.data() + (i * k + j) * out_dim + slot,
                  bands * sizeof(float));
    }
  }
  return values;
}

// ---------------------------------------------------------------------------
// Windows and frames
// ---------------------------------------------------------------------------

NDArray<float> VESKReader::reconstruct_window(const WindowOptions& options) {
  require_model();
  return reconstruct_window_impl(options);
}

NDArray<float> VESKReader::reconstruct_single_frame(std::int64_t t_idx, const FrameOptions& options) {
  require_model();
  const QueryGeometry g = query_geometry();
  // A frame is the window that covers the whole chunk, so it goes through the same checks and
  // steps. A chunk with H or W of 0 is refused there, because a window needs a positive size.
  return reconstruct_window({.t_idx = t_idx,
                             .row_off = 0,
                             .col_off = 0,
                             .height = g.H,
                             .width = g.W,
                             .band_idx = options.band_idx,
                             .chunk_size = options.chunk_size,
                             .apply_mask = options.apply_mask,
                             .add_residuals = options.add_residuals});
}

NDArray<float> VESKReader::reconstruct_window_impl(const WindowOptions& o) {
  const QueryGeometry g = query_geometry();
  require_norm_mode_3();
  // Written so that no sum of caller values can overflow.
  if (o.row_off < 0 || o.col_off < 0 || o.height <= 0 || o.width <= 0 || o.height > g.H - o.row_off ||
      o.width > g.W - o.col_off) {
    throw ValueError("window out of bounds (" + size_text(g.H, g.W) + ")");
  }
  const QueryTime qt = query_time(o.t_idx, o.t_norm, g.T, o.t_norm_frame);
  // Bands count from 1 and -1 asks for the full set, so 0 is refused. Testing this now avoids
  // evaluating a window whose band cannot be returned.
  if (o.band_idx != -1 && (o.band_idx < 1 || o.band_idx > g.bands)) {
    throw IndexError("band_idx " + std::to_string(o.band_idx) + " out of range: the model has bands 1.." +
                     std::to_string(g.bands) + " (-1 for all)");
  }
  check_chunk_size(o.chunk_size);

  const auto h = static_cast<std::size_t>(o.height);
  const auto w = static_cast<std::size_t>(o.width);
  const auto bands = static_cast<std::size_t>(g.bands);
  NDArray<float> frame;
  if (!g.blocked()) {
    // Cells are pixels here, so the window offsets and the chunk size are passed on unchanged, and
    // the rows come back in the order that the reshape needs.
    frame = evaluate_cells(g, o.col_off, o.row_off, g.W, g.H, o.width, o.height, qt.t_val, o.chunk_size);
    frame.reshape({h, w, bands});
  } else {
    // Every block the window touches is evaluated once; the window is cut out
    // of the pixel mosaic of those blocks.
    const std::int64_t br0 = o.row_off / g.bh;
    // br0 is the first block row touched and br1 the one after the last, rounded up. With row_off
    // 5, height 6 and blocks of 4, br0 is 1 and br1 is 14 / 4 = 3, so block rows 1 and 2 supply
    // pixel rows 4 to 11.
    const std::int64_t br1 = (o.row_off + o.height + g.bh - 1) / g.bh;
    const std::int64_t bc0 = o.col_off / g.bw;
    const std::int64_t bc1 = (o.col_off + o.width + g.bw - 1) / g.bw;
    const std::int64_t n_bc = bc1 - bc0;
    const NDArray<float> out =
        evaluate_cells(g, bc0, br0, g.w_blk(), g.h_blk(), n_bc, br1 - br0, qt.t_val, o.chunk_size);
    // Offset of the window inside the mosaic, whose first pixel is the corner of the first block.
    // In the example above it is 5 - 4 = 1.
    const std::int64_t rs0 = o.row_off - br0 * g.bh;
    const std::int64_t cs0 = o.col_off - bc0 * g.bw;
    const auto out_dim = static_cast<std::size_t>(g.out_dim());
    frame = NDArray<float>::uninitialized({h, w, bands});
    for (std::size_t i = 0; i < h; ++i) {
      const std::int64_t r = rs0 + static_cast<std::int64_t>(i);
      for (std::size_t j = 0; j < w; ++j) {
        const std::int64_t c = cs0 + static_cast<std::int64_t>(j);
        // The cell picks the block and the slot picks the pixel inside it. For mosaic position r =
        // 6, c = 9 with 4x4 blocks and n_bc = 3, the cell is 1 * 3 + 2 = 5 and the slot is (2 * 4
        // + 1) * bands. n_bc is the number of blocks evaluated per row, not the number on the
        // chunk's axis.
        const auto cell = static_cast<std::size_t>((r / g.bh) * n_bc + c / g.bw);
        const auto slot = static_cast<std::size_t>(((r % g.bh) * g.bw + c % g.bw) * g.bands);
        std::memcpy(frame.data() + (i * w + j) * bands, out.data() + cell * out_dim + slot, bands * sizeof(float));
      }
    }
  }
  denorm(frame, *dataset_meta_);

  const auto H = static_cast<std::size_t>(g.H);
  const auto W = static_cast<std::size_t>(g.W);
  const auto r0 = static_cast<std::size_t>(o.row_off);
  const auto c0 = static_cast<std::size_t>(o.col_off);
  if (o.add_residuals && has_residuals_) {
    // A null frame leaves the values uncorrected. The pointer rf holds the frame for the duration
    // of the sum, which runs after get_residual has given up the cache lock.
    if (auto rf = get_residual(qt.frame)) {
      if (rf->shape() != Shape{H, W, bands}) {
        throw ValueError("residual frame of shape " + shape_str(rf->shape()) + " does not fit the chunk");
      }
      float* f = frame.data();
      for (std::size_t i = 0; i < h; ++i) {
        // The residual covers the full chunk, so each window row starts at its own offset in it.
        // With W = 100, 3 bands, r0 = 2 and c0 = 5, window row 1 starts at (3 * 100 + 5) * 3 =
        // 915.
        const float* src = rf->data() + ((r0 + i) * W + c0) * bands;
        for (std::size_t k = 0; k < w * bands; ++k) f[i * w * bands + k] += src[k];
      }
    }
  }
  if (o.apply_mask && has_mask()) {
    if (auto mf = get_mask(qt.frame)) {
      // The loop below walks the mask through a raw pointer with stride W, so a frame of another
      // size must be refused first.
      if (mf->shape() != Shape{H, W}) {
        throw ValueError("mask frame of shape " + shape_str(mf->shape()) + " does not fit the chunk");
      }
      for (std::size_t i = 0; i < h; ++i) {
        const bool* m = mf->data() + (r0 + i) * W + c0;
        for (std::size_t j = 0; j < w; ++j) {
          // A true flag means no data, and it applies to the pixel's whole set of bands.
          if (m[j]) std::fill_n(frame.data() + (i * w + j) * bands, bands, kNaN);
        }
      }
    }
  }
  // The band is selected last because the residual frame is laid out with every band of a pixel
  // side by side, and the sum above relies on the window having the same layout.
  if (o.band_idx == -1) return frame;
  NDArray<float> plane = NDArray<float>::uninitialized({h, w});
  const auto b = static_cast<std::size_t>(o.band_idx - 1);
  for (std::size_t p = 0; p < h * w; ++p) plane[p] = frame[p * bands + b];
  return plane;
}

// ---------------------------------------------------------------------------
// Pixel series
// ---------------------------------------------------------------------------

NDArray<float> VESKReader::reconstruct_pixel_series(std::int64_t row, std::int64_t col, const SeriesOptions& options) {
  require_model();
  const QueryGeometry g = query_geometry();
  require_norm_mode_3();
  if (row < 0 || row >= g.H || col < 0 || col >= g.W) {
    throw IndexError("pixel (row " + std::to_string(row) + ", col " + std::to_string(col) + ") out of bounds (" +
                     size_text(g.H, g.W) + ")");
  }
  check_chunk_size(options.chunk_size);
  // The count of times is checked against T here, which the reshape to T rows below depends on.
  const std::vector<float> times = all_frame_times(g.T);

  const std::int64_t rows[1] = {row};
  const std::int64_t cols[1] = {col};
  // A single pixel is passed as a point set of size one. The last argument asks for one native
  // call over the full series.
  NDArray<float> series = evaluate_points(g, rows, cols, times, options.chunk_size, true);
  const auto T = static_cast<std::size_t>(g.T);
  const auto bands = static_cast<std::size_t>(g.bands);
  series.reshape({T, bands});
  denorm(series, *dataset_meta_);

  if (options.add_residuals && has_residuals_) {
    if (auto rs = residual_pixel_series(row, col)) {
      if (rs->shape() != Shape{T, bands}) {
        throw ValueError("residual series of shape " + shape_str(rs->shape()) + " does not fit the chunk");
      }
      for (std::size_t k = 0; k < series.size(); ++k) series[k] += (*rs)[k];
    }
  }
  if (options.apply_mask && has_mask()) {
    const NDArray<bool> ms = get_pixel_mask_series(row, col);
    // The mask series holds either one flag per frame or a single flag that stands for the whole
    // series. For a chunk of one frame both readings agree.
    if (ms.size() == T) {
      for (std::size_t t = 0; t < T; ++t) {
        if (ms[t]) std::fill_n(series.data() + t * bands, bands, kNaN);
      }
    } else if (ms.size() == 1 && ms[0]) {
      series.fill(kNaN);
    }
  }
  return series;
}

// ---------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------

NDArray<float> VESKReader::reconstruct_points(std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                              const PointsOptions& options) {
  require_model();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  const QueryGeometry g = query_geometry();
  check_points(rows, cols, g.H, g.W);
  // No frame is named here, so a query by t_norm takes its mask and residual from the nearest
  // observed frame.
  const QueryTime qt = query_time(options.t_idx, options.t_norm, g.T);
  check_chunk_size(options.chunk_size);

  const float t = static_cast<float>(qt.t_val);
  // The one time is viewed as a span over the local t, which outlives the call. The result has
  // shape (n, 1, bands), so the reshape below drops the middle axis without moving values.
  NDArray<float> values = evaluate_points(g, rows, cols, std::span<const float>(&t, 1), options.chunk_size, false);
  const std::size_t n = rows.size();
  const auto bands = static_cast<std::size_t>(g.bands);
  values.reshape({n, bands});
  denorm(values, *dataset_meta_);

  if (options.add_residuals && has_residuals_) {
    if (auto res = residual_points(qt.frame, rows, cols)) {
      if (res->shape() != Shape{n, bands}) {
        throw ValueError("point residuals of shape " + shape_str(res->shape()) + " do not fit the query");
      }
      for (std::size_t k = 0; k < values.size(); ++k) values[k] += (*res)[k];
    }
  }
  if (options.apply_mask && has_mask()) {
    const NDArray<bool> m = get_mask_points(qt.frame, rows, cols);
    for (std::size_t i = 0; i < std::min(n, m.size()); ++i) {
      if (m[i]) std::fill_n(values.data() + i * bands, bands, kNaN);
    }
  }
  return values;
}

NDArray<float> VESKReader::reconstruct_points_times(std::span<const std::int64_t> rows,
                                                    std::span<const std::int64_t> cols,
                                                    std::span<const std::int64_t> t_indices,
                                                    const PointSetOptions& options) {
  require_model();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  if (t_indices.empty()) throw ValueError("t_indices must be a non-empty one-dimensional sequence");
  const QueryGeometry g = query_geometry();
  check_points(rows, cols, g.H, g.W);
  // Done before frame_time is called, so an index outside the chunk is reported as a ValueError,
  // where frame_time would raise an IndexError. The indices need not be sorted, and a repeated one
  // is evaluated again for its own place in the result.
  for (std::int64_t t : t_indices) {
    if (t < 0 || t >= g.T) {
      throw ValueError("time indices out of bounds (0.." + std::to_string(g.T - 1) + ")");
    }
  }
  check_chunk_size(options.chunk_size);
  std::vector<float> times(t_indices.size());
  for (std::size_t j = 0; j < t_indices.size(); ++j) times[j] = static_cast<float>(frame_time(t_indices[j], g.T));

  NDArray<float> values = evaluate_points(g, rows, cols, times, options.chunk_size, false);
  denorm(values, *dataset_meta_);

  const std::size_t n = rows.size();
  const std::size_t k = t_indices.size();
  const auto bands = static_cast<std::size_t>(g.bands);
  // The residual and mask lookups for points answer for one frame at a time, so time is the outer
  // loop although the values are stored point by point.
  for (std::size_t j = 0; j < k; ++j) {
    if (options.add_residuals && has_residuals_) {
      if (auto res = residual_points(t_indices[j], rows, cols)) {
        if (res->shape() != Shape{n, bands}) {
          throw ValueError("point residuals of shape " + shape_str(res->shape()) + " do not fit the query");
        }
        for (std::size_t i = 0; i < n; ++i) {
          // The two arrays have different layouts: values has k times per point, while res holds a
          // single time. With k = 3 and 2 bands, point 2 at time 1 starts at (2 * 3 + 1) * 2 = 14
          // in values and at 4 in res.
          for (std::size_t b = 0; b < bands; ++b) values[(i * k + j) * bands + b] += (*res)[i * bands + b];
        }
      }
    }
    if (options.apply_mask && has_mask()) {
      const NDArray<bool> m = get_mask_points(t_indices[j], rows, cols);
      for (std::size_t i = 0; i < std::min(n, m.size()); ++i) {
        if (m[i]) std::fill_n(values.data() + (i * k + j) * bands, bands, kNaN);
      }
    }
  }
  return values;
}

NDArray<float> VESKReader::reconstruct_point_series(std::span<const std::int64_t> rows,
                                                    std::span<const std::int64_t> cols,
                                                    const PointSetOptions& options) {
  require_model();
  if (rows.size() != cols.size()) throw ValueError("rows and cols must have the same shape");
  const QueryGeometry g = query_geometry();
  check_points(rows, cols, g.H, g.W);
  check_chunk_size(options.chunk_size);
  const std::vector<float> times = all_frame_times(g.T);

  // Unlike the series of a single pixel, this set is evaluated in batches of chunk_size rows on
  // the native runtime too. The result has shape (n, T, bands).
  NDArray<float> values = evaluate_points(g, rows, cols, times, options.chunk_size, false);
  denorm(values, *dataset_meta_);

  const std::size_t n = rows.size();
  const auto T = static_cast<std::size_t>(g.T);
  const auto bands = static_cast<std::size_t>(g.bands);
  if (options.add_residuals && has_residuals_) {
    for (std::size_t i = 0; i < n; ++i) {
      auto rs = residual_pixel_series(rows[i], cols[i]);
      // An empty answer means that there is no residual data at all, not that this point lacks
      // some, so the remaining points need no lookup.
      if (!rs) break;
      if (rs->shape() != Shape{T, bands}) {
        throw ValueError("residual series of shape " + shape_str(rs->shape()) + " does not fit the chunk");
      }
      for (std::size_t k = 0; k < T * bands; ++k) values[i * T * bands + k] += (*rs)[k];
    }
  }
  if (options.apply_mask && has_mask() && n > 0) {
    const NDArray<bool> m = get_point_mask_series(rows, cols);
    // One flag per point and frame is required, and a single flag per point is not accepted as it
    // is for a pixel series.
    if (m.size() != n * T) {
      throw ValueError("point mask series of shape " + shape_str(m.shape()) + " does not fit the query");
    }
    for (std::size_t p = 0; p < n * T; ++p) {
      // Flags and values are both ordered point by point, so one running index serves both. With T
      // = 10, p = 23 is frame 3 of point 2.
      if (m[p]) std::fill_n(values.data() + p * bands, bands, kNaN);
    }
  }
  return values;
}

}  // namespace vesk
