/*
 * Presents a dataset of many chunks as one reader. The constructor gathers the chunks' flags and
 * builds one metadata object; windows, frames and pixel series are passed on to the dataset, while
 * masks, residuals and decimated renders are put together here chunk by chunk. Those methods pick
 * the chunks that meet the request, subtract the start of a chunk's extent to get its local
 * indices, and write the results back at dataset positions. Each holds the chunk's use_mutex for
 * as long as it works with the chunk's reader.
 */
#include "vesk/dataset/chunk_mosaic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/cuda_network.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/reader/runtime_decoder.hpp"

namespace vesk {

namespace {

// Stands for "no data" in renders: the output starts out filled with it, and masked pixels are set
// to it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::int64_t json_int(const Json& v) { return v.is_number_float() ? static_cast<std::int64_t>(v.get<double>()) : v.get<std::int64_t>(); }

// The returned reference points into `d`, which must outlive it.
const Json& require_key(const Json& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) throw KeyError(std::string("'") + key + "'");
  return *it;
}

// Block size of a chunk model; (1, 1) when not given.
std::pair<std::int64_t, std::int64_t> block_size(const VESKReader& r) {
  // Height comes first, then width. A missing config, a missing key or a short array all give (1,
  // 1), which sends the decoders down their per-pixel path.
  const Json* mc = r.model_config();
  if (mc == nullptr) return {1, 1};
  auto it = mc->find("block_size");
  if (it == mc->end() || !it->is_array() || it->size() < 2) return {1, 1};
  return {json_int((*it)[0]), json_int((*it)[1])};
}

// Physical values from normalised outputs (N, B), in place: per-band
// ranges, one range for all bands, or none; then expm1 for log-trained data.
void denormalise(NDArray<float>& raw, const Json& meta, std::int64_t bands) {
  const std::size_t B = static_cast<std::size_t>(bands);
  // The row count comes from the buffer size, so the shape of `raw` does not matter as long as the
  // bands of a point lie side by side. Zero bands give zero rows instead of a division by zero.
  const std::size_t N = B == 0 ? 0 : raw.size() / B;
  auto it = meta.find("data_range");
  if (it != meta.end() && it->is_array() && !it->empty()) {
    const Json& dr = *it;
    // One [low, high] pair per band. With two bands this form and the single range both have two
    // elements, so the type of the first one tells them apart. For [[0, 10], [5, 25]] a raw 0.5
    // becomes 5 in the first band and 15 in the second.
    if (dr.size() == B && dr[0].is_array()) {
      std::vector<float> lo(B), span(B);
      for (std::size_t b = 0; b < B; ++b) {
        lo[b] = dr[b][0].get<float>();
        span[b] = dr[b][1].get<float>() - lo[b];
      }
      for (std::size_t n = 0; n < N; ++n)
        for (std::size_t b = 0; b < B; ++b) raw[n * B + b] = raw[n * B + b] * span[b] + lo[b];
    } else if (dr.size() == 2 && dr[0].is_number()) {
      // One range for all bands, computed in double and narrowed at the end: with [-2, 2] a raw
      // 0.75 becomes 1.
      const double lo = dr[0].get<double>(), hi = dr[1].get<double>();
      const double span = hi - lo;
      for (float& v : raw) v = static_cast<float>(static_cast<double>(v) * span + lo);
    }
  }
  // Has to follow the range step: the range is in log units, and expm1 turns the result back into
  // physical values.
  auto lg = meta.find("use_log");
  if (lg != meta.end() && lg->is_boolean() && lg->get<bool>())
    for (float& v : raw) v = std::expm1(v);
}

// Keeps each point's own slot of its block output: (N, bh*bw*B) -> (N, B).
NDArray<float> pick_block_slots(const NDArray<float>& raw, const std::vector<std::int64_t>& sub_r,
                                const std::vector<std::int64_t>& sub_c, std::int64_t bh, std::int64_t bw,
                                std::int64_t bands) {
  const std::size_t N = sub_r.size(), B = static_cast<std::size_t>(bands);
  // Each row of `raw` holds a whole block: bh*bw slots in row-major order with B values each. With
  // 2 by 2 blocks and 3 bands a row has 12 values, and the point at sub-row 1, sub-column 0 has
  // slot 2, which is values 6 to 8.
  const std::size_t width = static_cast<std::size_t>(bh * bw) * B;
  if (raw.size() != N * width)
    throw ValueError("decoder output of " + std::to_string(raw.size()) + " values cannot hold " + std::to_string(N) +
                     " blocks of " + std::to_string(width));
  NDArray<float> out = NDArray<float>::uninitialized(Shape{N, B});
  for (std::size_t n = 0; n < N; ++n) {
    const std::size_t slot = static_cast<std::size_t>(sub_r[n] * bw + sub_c[n]);
    for (std::size_t b = 0; b < B; ++b) out[n * B + b] = raw[n * width + slot * B + b];
  }
  return out;
}

std::string printable_backend(const std::string& backend) {
  return backend.empty() ? "None" : "'" + backend + "'";
}

}  // namespace

void CompositeModelSentinel::operator()() const {
  throw NotImplementedError(
      "MultiChunkReaderShim.model is not directly callable. Use shim.reconstruct_window(...) for batched inference.");
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

MultiChunkReaderShim::MultiChunkReaderShim(std::shared_ptr<VESKDataset> dataset) : ds_(std::move(dataset)) {
  // Comes before anything else, since the rest of the constructor reads through the pointer.
  if (!ds_) throw ValueError("MultiChunkReaderShim needs an open dataset");
  mode_ = ds_->mode();
  if (mode_ == "native_wgpu" || mode_ == "native_cuda") {
    device_ = "gpu";
  } else if (mode_ == "tcnn_cuda") {
    device_ = "cuda";
  } else {
    device_ = "cpu";
  }

  // `is_static` starts true and is cleared by a masked chunk whose mask is not static; chunks
  // without a mask have no say. When no chunk has a mask, mask_is_static_ still ends up false.
  bool residuals = false, mask = false, is_static = true;
  for (const ChunkEntry& entry : ds_->manifest().chunks) {
    ChunkFlags flags;
    try {
      // The container is shared with the dataset, so its mutex is held for this one read and let
      // go before the next chunk.
      std::lock_guard lock(ds_->container_mutex());
      flags = ds_->container().peek_chunk_flags(entry.file);
    } catch (const std::exception& e) {
      // Running out of resources says nothing about the chunk itself, so it ends the construction
      // instead of being logged as unreadable flags.
      if (is_resource_failure(e)) throw;
      vesk::lib_warn("Warning: flags of chunk {} cannot be read ({}); it adds no mask or residual flag\n", entry.file,
                     e.what());
      continue;
    }
    residuals = residuals || flags.has_residuals;
    if (flags.has_mask) {
      mask = true;
      is_static = is_static && flags.mask_is_static;
    }
  }
  has_residuals_ = residuals;
  if (mask) mask_vol_ = CompositeMaskSentinel{};
  mask_is_static_ = mask && is_static;

  const Meta& m = ds_->meta();
  Json transform = nullptr;
  if (m.transform) transform = Json(m.transform->to_list());
  std::vector<std::string> timestamps;
  if (m.time && m.time->values) timestamps = *m.time->values;
  // The range the dataset places its frames on; a recorded bound keeps its
  // stored text.
  std::optional<std::string> g_start, g_end;
  // An empty recorded bound counts as missing, and the dataset's time range then supplies it. Each
  // end is settled on its own, so a recorded start can stand beside a derived end.
  if (m.time && m.time->global_start && !m.time->global_start->empty()) g_start = *m.time->global_start;
  if (m.time && m.time->global_end && !m.time->global_end->empty()) g_end = *m.time->global_end;
  if (const auto& range = ds_->time_range()) {
    if (!g_start) g_start = range->first.isoformat();
    if (!g_end) g_end = range->second.isoformat();
  }

  Json d = Json::object();
  d["shape"] = Json::array({m.n_frames(), m.height(), m.width(), m.n_bands()});
  d["height"] = m.height();
  d["width"] = m.width();
  d["n_bands"] = m.n_bands();
  d["dtype"] = m.dtype;
  d["timestamps"] = Json(timestamps);
  // The dates, like the transform below, are left out when unknown, while "crs" is present as
  // null; code reading this object must look the former up before using them.
  if (g_start) d["global_start_date"] = *g_start;
  if (g_end) d["global_end_date"] = *g_end;
  d["crs"] = m.crs ? Json(*m.crs) : Json(nullptr);
  if (m.transform) {
    d["transform"] = transform;
    d["trans_matrix"] = transform;
  }
  // The first band's factor speaks for the whole dataset; 1.0 when no bands are described.
  d["scale_factor"] = m.bands.empty() ? 1.0 : m.bands.front().scale_factor;
  // Fixed whatever the chunks hold. Decoding does not rely on these entries: the decimated render
  // takes range, log flag, block size and norm mode from each chunk's own metadata and model
  // config.
  d["data_range"] = Json::array({0.0, 1.0});
  d["use_log"] = m.use_log;
  d["block_size"] = Json::array({1, 1});
  d["norm_mode"] = 2;
  // A single reader holds these as its chunk describes them; the mosaic has
  // no one chunk's, so they are null, present for code that reads either.
  d["local_xyz_params"] = nullptr;
  d["local_planar_params"] = nullptr;
  d["bounds"] = nullptr;
  // The dataset's own: each reads its frame back by time, also where the
  // range misses the frames (unclamped, so no two dates share one time).
  d["t_norms"] = Json(ds_->t_norms());
  dataset_meta_ = std::move(d);
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

NDArray<float> MultiChunkReaderShim::reconstruct_window(const ShimWindowOptions& o) {
  // An empty window returns early with the full band axis, even when one band was asked for.
  if (o.height <= 0 || o.width <= 0) return NDArray<float>(Shape{0, 0, static_cast<std::size_t>(ds_->n_bands())});
  // PixelWindow is filled column before row and width before height, the reverse of the array's
  // axes.
  NDArray<float> out = ds_->extract({.window = PixelWindow{o.col_off, o.row_off, o.width, o.height},
                                     .t_idx = o.t_idx,
                                     .t_norm = o.t_norm});
  // A negative index keeps all bands, and a single-band result is returned as it is whatever the
  // index.
  if (o.band_idx >= 0 && out.dim(2) > 1) {
    // One band, its axis kept; a band past the end leaves an empty axis.
    const std::size_t C = out.dim(2);
    // Also guards the copy below: for a band past the end `one` has no elements, so the loop does
    // not run and nothing is read out of range. reconstruct_single_frame throws IndexError in that
    // case instead.
    const bool inside = static_cast<std::size_t>(o.band_idx) < C;
    NDArray<float> one(Shape{out.dim(0), out.dim(1), inside ? std::size_t{1} : std::size_t{0}});
    for (std::size_t k = 0; k < one.size(); ++k) one[k] = out[k * C + static_cast<std::size_t>(o.band_idx)];
    return one;
  }
  return out;
}

NDArray<float> MultiChunkReaderShim::reconstruct_single_frame(std::int64_t t_idx, const ShimFrameOptions& o) {
  NDArray<float> frame = ds_->read(t_idx, {.apply_mask = o.apply_mask, .add_residuals = o.add_residuals});
  const std::size_t C = frame.dim(2);
  // -1 stands for "all bands", which returns the frame with its three axes. A chosen band, or the
  // sole band of a one-band dataset, comes back as (height, width) without the band axis.
  std::int64_t band = -1;
  if (o.band_idx >= 0 && C > 1) {
    if (static_cast<std::size_t>(o.band_idx) >= C)
      throw IndexError("band index " + std::to_string(o.band_idx) + " out of range [0, " + std::to_string(C) + ")");
    band = o.band_idx;
  } else if (C == 1) {
    band = 0;
  }
  if (band < 0) return frame;
  NDArray<float> out = NDArray<float>::uninitialized(Shape{frame.dim(0), frame.dim(1)});
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = frame[k * C + static_cast<std::size_t>(band)];
  return out;
}

NDArray<float> MultiChunkReaderShim::reconstruct_pixel_series(std::int64_t row, std::int64_t col) {
  return ds_->series(row, col);
}

// ---------------------------------------------------------------------------
// Masks and residuals
// ---------------------------------------------------------------------------

NDArray<bool> MultiChunkReaderShim::get_mask(std::int64_t t_idx) {
  const std::size_t H = static_cast<std::size_t>(ds_->height()), W = static_cast<std::size_t>(ds_->width());
  // True means no data, and it is what remains where no chunk covers the pixel at this time. A
  // chunk that covers it writes its own mask value, or false when it carries no mask.
  NDArray<bool> out(Shape{H, W}, true);
  const auto& chunks = ds_->manifest().chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // `time`, `y` and `x` bound the chunk's core, which this method fills; the `ext_` ranges bound
    // what its reader holds, and their starts are the origin of local indices. With a core from
    // row 100 and an extent from row 96, dataset row 100 is local row 4.
    const ChunkPlacement& p = ds_->placement(i);
    if (!(p.time[0] <= t_idx && t_idx < p.time[1])) continue;
    auto chunk = ds_->lock_chunk(i);
    // Declared after `chunk`, so the mutex is unlocked before the reference that keeps it alive is
    // dropped. Swapping the two could destroy a locked mutex if the chunk has left the pool
    // meanwhile.
    std::lock_guard use(chunk->use_mutex);
    VESKReader& r = chunk->reader;
    std::shared_ptr<const NDArray<bool>> frame;
    if (r.has_mask()) frame = r.get_mask(t_idx - p.ext_time[0]);
    for (std::int64_t y = p.y[0]; y < p.y[1]; ++y)
      for (std::int64_t x = p.x[0]; x < p.x[1]; ++x) {
        bool v = false;
        if (frame) {
          const std::int64_t ly = y - p.ext_y[0], lx = x - p.ext_x[0];
          if (ly >= static_cast<std::int64_t>(frame->dim(0)) || lx >= static_cast<std::int64_t>(frame->dim(1)))
            throw ValueError("mask frame of chunk " + chunks[i].file + " does not cover its core");
          v = (*frame)(static_cast<std::size_t>(ly), static_cast<std::size_t>(lx));
        }
        out(static_cast<std::size_t>(y), static_cast<std::size_t>(x)) = v;
      }
  }
  return out;
}

NDArray<bool> MultiChunkReaderShim::get_mask_decimated(std::optional<std::int64_t> t_idx,
                                                       std::span<const std::int64_t> row_idx,
                                                       std::span<const std::int64_t> col_idx) {
  // Starts out false, unlike get_mask: a requested pixel that no chunk covers, or a call without a
  // frame, reads as unmasked.
  NDArray<bool> out(Shape{row_idx.size(), col_idx.size()}, false);
  if (!t_idx) return out;
  const std::int64_t t = *t_idx;
  const auto& chunks = ds_->manifest().chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkPlacement& p = ds_->placement(i);
    if (!(p.time[0] <= t && t < p.time[1])) continue;
    // `yp` and `xp` are positions in the output, `lr` and `lc` the matching local indices. For
    // rows {0, 50, 120}, a core of [100, 200) and an extent from 96, `yp` is {2} and `lr` is {24}.
    std::vector<std::size_t> yp, xp;
    std::vector<std::int64_t> lr, lc;
    for (std::size_t k = 0; k < row_idx.size(); ++k)
      if (p.y[0] <= row_idx[k] && row_idx[k] < p.y[1]) yp.push_back(k), lr.push_back(row_idx[k] - p.ext_y[0]);
    for (std::size_t k = 0; k < col_idx.size(); ++k)
      if (p.x[0] <= col_idx[k] && col_idx[k] < p.x[1]) xp.push_back(k), lc.push_back(col_idx[k] - p.ext_x[0]);
    // Tested before lock_chunk, so a chunk that adds nothing is not asked for.
    if (yp.empty() || xp.empty()) continue;
    auto chunk = ds_->lock_chunk(i);
    std::lock_guard use(chunk->use_mutex);
    VESKReader& r = chunk->reader;
    if (!r.has_mask()) continue;
    const NDArray<bool> sub = r.get_mask_decimated(t - p.ext_time[0], lr, lc);
    for (std::size_t a = 0; a < yp.size(); ++a)
      for (std::size_t b = 0; b < xp.size(); ++b) out(yp[a], xp[b]) = sub(a, b);
  }
  return out;
}

NDArray<bool> MultiChunkReaderShim::get_pixel_mask_series(std::int64_t row, std::int64_t col) {
  const std::size_t T = static_cast<std::size_t>(ds_->n_timestamps());
  // Times that no chunk covers at this pixel stay true, that is, without data.
  NDArray<bool> out(Shape{T}, true);
  const auto& chunks = ds_->manifest().chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkPlacement& p = ds_->placement(i);
    // Tests position alone, so every time segment over this pixel takes part and fills its own
    // range of the series.
    if (!(p.y[0] <= row && row < p.y[1] && p.x[0] <= col && col < p.x[1])) continue;
    auto chunk = ds_->lock_chunk(i);
    std::lock_guard use(chunk->use_mutex);
    VESKReader& r = chunk->reader;
    if (!r.has_mask()) {
      for (std::int64_t t = p.time[0]; t < p.time[1]; ++t) out[static_cast<std::size_t>(t)] = false;
      continue;
    }
    const NDArray<bool> s = r.get_pixel_mask_series(row - p.ext_y[0], col - p.ext_x[0]);
    for (std::int64_t t = p.time[0]; t < p.time[1]; ++t) {
      const std::int64_t lt = t - p.ext_time[0];
      // Where the chunk's series is shorter than its time range, the remaining times keep their
      // true and read as masked.
      if (lt < static_cast<std::int64_t>(s.size())) out[static_cast<std::size_t>(t)] = s[static_cast<std::size_t>(lt)];
    }
  }
  return out;
}

std::optional<NDArray<float>> MultiChunkReaderShim::get_residual(std::int64_t t_idx) {
  // Relies on the flags gathered at construction, which spares a visit to the chunks. A chunk
  // whose flags could not be read has no part in them.
  if (!has_residuals_) return std::nullopt;
  const std::size_t H = static_cast<std::size_t>(ds_->height()), W = static_cast<std::size_t>(ds_->width()),
                    C = static_cast<std::size_t>(ds_->n_bands());
  std::optional<NDArray<float>> out;  // allocated once a chunk contributes
  const auto& chunks = ds_->manifest().chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkPlacement& p = ds_->placement(i);
    if (!(p.time[0] <= t_idx && t_idx < p.time[1])) continue;
    auto chunk = ds_->lock_chunk(i);
    std::lock_guard use(chunk->use_mutex);
    VESKReader& r = chunk->reader;
    if (!r.has_residuals()) continue;
    const auto res = r.get_residual(t_idx - p.ext_time[0]);
    if (!res) continue;
    // A frame with two axes, or with one band, has one value per pixel, which the copy below
    // repeats for all bands.
    const std::size_t rc = res->ndim() == 3 ? res->dim(2) : 1;
    // The copy indexes the frame as a flat array, so a frame that is too narrow would silently
    // yield values of the next row; its size is checked before anything is written.
    if (static_cast<std::int64_t>(res->dim(0)) < p.y[1] - p.ext_y[0] ||
        static_cast<std::int64_t>(res->dim(1)) < p.x[1] - p.ext_x[0])
      throw ValueError("residual frame of chunk " + chunks[i].file + " does not cover its core");
    if (!out) out.emplace(Shape{H, W, C});
    const std::size_t rw = res->dim(1);
    for (std::int64_t y = p.y[0]; y < p.y[1]; ++y)
      for (std::int64_t x = p.x[0]; x < p.x[1]; ++x) {
        // Flat position of the pixel's first band. For local row 2, column 3 in a frame 10 wide
        // with 3 bands: (2 * 10 + 3) * 3 = 69.
        const std::size_t src = (static_cast<std::size_t>(y - p.ext_y[0]) * rw + static_cast<std::size_t>(x - p.ext_x[0])) * rc;
        float* dst = out->data() + (static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)) * C;
        for (std::size_t b = 0; b < C; ++b) dst[b] = (*res)[src + (rc == 1 ? 0 : b)];
      }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Decimated rendering
// ---------------------------------------------------------------------------

double MultiChunkReaderShim::chunk_t_val(const VESKReader& chunk_reader, std::optional<std::int64_t> t_idx,
                                         std::optional<double> t_norm, AxisBounds tb) const {
  const Json* dm = chunk_reader.dataset_meta();
  // A frame index takes precedence over `t_norm`. The chunk's own recorded time is used when its
  // list reaches that far; otherwise frames are taken as evenly spaced over `tb`.
  if (t_idx) {
    const std::int64_t local_t = *t_idx - tb[0];
    if (dm) {
      auto it = dm->find("t_norms");
      if (it != dm->end() && it->is_array() && local_t >= 0 && local_t < static_cast<std::int64_t>(it->size()))
        return (*it)[static_cast<std::size_t>(local_t)].get<double>();
    }
    // With `tb` = [10, 15), frame 12 gives 2 / 4 = 0.5. The lower bound of 1 avoids dividing by
    // zero for a chunk of one frame, whose time is then 0.
    return static_cast<double>(local_t) / static_cast<double>(std::max<std::int64_t>(tb[1] - tb[0] - 1, 1));
  }
  if (!t_norm) return 0.0;
  if (dm == nullptr) throw KeyError("'global_start_date'");
  // `t_norm` is on the dataset's time scale, while the network expects its chunk's; the dataset's
  // range and the chunk's metadata convert between the two.
  return chunk_network_time(ds_->time_range(), *dm, *t_norm);
}

NDArray<float> MultiChunkReaderShim::decode_grid_native(VESKReader& cr, std::span<const std::int64_t> local_rows,
                                                        std::span<const std::int64_t> local_cols, double t_val_f,
                                                        std::int64_t bh, std::int64_t bw) {
  const Json* meta = cr.dataset_meta();
  if (meta == nullptr) throw RuntimeError("chunk reader has no loaded chunk");
  auto nm = meta->find("norm_mode");
  // Coordinates here are plain fractions of the chunk's width and height, with no geographic
  // transform. That is right for mode 3 alone, so the others are refused rather than decoded at
  // wrong places.
  if (nm == meta->end() || !nm->is_number() || nm->get<double>() != 3.0)
    throw NotImplementedError("native viewer render supports norm_mode=3 only");
  const std::int64_t bands = json_int(require_key(*meta, "n_bands"));
  const Json& shape = require_key(*meta, "shape");
  const std::int64_t Hc = json_int(shape.at(1)), Wc = json_int(shape.at(2));
  const bool block = bh != 1 || bw != 1;
  const std::size_t R = local_rows.size(), Cn = local_cols.size(), N = R * Cn;
  if (N == 0) return NDArray<float>(Shape{R, Cn, static_cast<std::size_t>(bands)});
  NDArray<float> coords = NDArray<float>::uninitialized(Shape{N, 3});
  std::vector<std::int64_t> sub_r, sub_c;
  if (block) sub_r.resize(N), sub_c.resize(N);
  // Blocks along each axis, rounded up so that a partial block at the edge counts: 10 rows in
  // blocks of 4 make 3.
  const std::int64_t Hb = (Hc + bh - 1) / bh, Wb = (Wc + bw - 1) / bw;
  // Rounds down for negative numbers too, where C++ division rounds toward zero: -1 by 4 gives -1,
  // which leaves sub-row 3, a valid slot. Plain division would give 0 and sub-row -1.
  auto floordiv = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  const auto tv = static_cast<float>(t_val_f);
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j < Cn; ++j) {
      const std::size_t n = i * Cn + j;
      const std::int64_t gr = local_rows[i], gc = local_cols[j];
      double x, y;
      if (block) {
        // All pixels of a block share the coordinates of the block's centre, and `sub_r` and
        // `sub_c` remember which slot of the output is theirs. With 10 rows and blocks of 4, row 9
        // lies in block 2 at sub-row 1, and y is 2.5 / 3, about 0.833.
        const std::int64_t br = floordiv(gr, bh), bc = floordiv(gc, bw);
        sub_r[n] = gr - br * bh;
        sub_c[n] = gc - bc * bw;
        x = (static_cast<double>(bc) + 0.5) / static_cast<double>(Wb);
        y = (static_cast<double>(br) + 0.5) / static_cast<double>(Hb);
      } else {
        x = (static_cast<double>(gc) + 0.5) / static_cast<double>(Wc);
        y = (static_cast<double>(gr) + 0.5) / static_cast<double>(Hc);
      }
      // Columns are x, y, time: x comes from the column index and goes first. Clamping draws
      // positions outside the chunk to its border.
      coords(n, 0) = static_cast<float>(std::clamp(x, 0.0, 1.0));
      coords(n, 1) = static_cast<float>(std::clamp(y, 0.0, 1.0));
      coords(n, 2) = tv;
    }
  NativeDecoder* model = cr.native_model();
  if (model == nullptr) throw RuntimeError("chunk reader has no native model");
  NDArray<float> raw = model->forward(coords.view());
  if (block) {
    // Checks the output size itself, so the test in the other branch is for per-pixel models.
    raw = pick_block_slots(raw, sub_r, sub_c, bh, bw, bands);
  } else if (raw.size() != N * static_cast<std::size_t>(bands)) {
    throw ValueError("decoder output of " + std::to_string(raw.size()) + " values cannot be reshaped to (" +
                     std::to_string(N) + ", " + std::to_string(bands) + ")");
  }
  // Runs after the slots are picked, since it expects exactly `bands` values per point.
  denormalise(raw, *meta, bands);
  raw.reshape(Shape{R, Cn, static_cast<std::size_t>(bands)});
  return raw;
}

NDArray<float> MultiChunkReaderShim::decode_grid_tcnn(VESKReader& cr, std::span<const std::int64_t> local_rows,
                                                      std::span<const std::int64_t> local_cols, double t_val_f,
                                                      std::int64_t bh, std::int64_t bw) {
  const Json* meta = cr.dataset_meta();
  if (meta == nullptr) throw RuntimeError("chunk reader has no loaded chunk");
  const std::int64_t bands = json_int(require_key(*meta, "n_bands"));
  const bool block = bh != 1 || bw != 1;
  const std::size_t R = local_rows.size(), Cn = local_cols.size(), N = R * Cn;
  const Json& shape = require_key(*meta, "shape");
  if (N == 0) return NDArray<float>(Shape{R, Cn, static_cast<std::size_t>(bands)});
  auto nm_it = meta->find("norm_mode");
  const bool mode3 = nm_it != meta->end() && nm_it->is_number() && nm_it->get<double>() == 3.0;
  // A missing or non-numeric mode counts as 2, the planar one.
  const std::int64_t mode = nm_it != meta->end() && nm_it->is_number() ? json_int(*nm_it) : 2;

  // Index grid (pixel or block indices) and block slots.
  std::vector<double> rows(N), cols(N);
  std::vector<std::int64_t> sub_r, sub_c;
  if (block) sub_r.resize(N), sub_c.resize(N);
  const std::int64_t Hc = json_int(shape.at(1)), Wc = json_int(shape.at(2));
  auto floordiv = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j < Cn; ++j) {
      const std::size_t n = i * Cn + j;
      std::int64_t r = local_rows[i], c = local_cols[j];
      if (block) {
        const std::int64_t br = floordiv(r, bh), bc = floordiv(c, bw);
        sub_r[n] = r - br * bh, sub_c[n] = c - bc * bw;
        // From here on `rows` and `cols` hold block indices for block models and pixel indices
        // otherwise; the divisors in mode 3 are chosen to match.
        r = br, c = bc;
      }
      rows[n] = static_cast<double>(r), cols[n] = static_cast<double>(c);
    }

  // Number of spatial coordinates, which is also the column that takes the time: 2 for the planar
  // modes, 3 when positions are points on a sphere.
  std::size_t d = 2;
  NDArray<float> input;
  auto clamp01 = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
  if (mode3) {
    const double div_h = block ? static_cast<double>((Hc + bh - 1) / bh) : static_cast<double>(Hc);
    const double div_w = block ? static_cast<double>((Wc + bw - 1) / bw) : static_cast<double>(Wc);
    input = NDArray<float>::uninitialized(Shape{N, 3});
    for (std::size_t n = 0; n < N; ++n) {
      input(n, 0) = clamp01((cols[n] + 0.5) / div_w);
      input(n, 1) = clamp01((rows[n] + 0.5) / div_h);
    }
  } else {
    auto tr_it = meta->find("transform");
    if (tr_it == meta->end() || tr_it->is_null())
      throw RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
    const Json& tr = *tr_it;
    const double a = tr.at(0).get<double>(), b = tr.at(1).get<double>(), c = tr.at(2).get<double>(),
                 dd = tr.at(3).get<double>(), e = tr.at(4).get<double>(), f = tr.at(5).get<double>();
    // World position of each pixel centre, rotation terms included.
    std::vector<double> lon(N), lat(N);
    for (std::size_t n = 0; n < N; ++n) {
      // Affine transform taken at the centre of the cell, hence the added halves. With c = 10, a =
      // 0.5 and b = 0, column 3 lies at 10 + 3.5 * 0.5 = 11.75.
      lon[n] = c + (cols[n] + 0.5) * a + (rows[n] + 0.5) * b;
      lat[n] = f + (cols[n] + 0.5) * dd + (rows[n] + 0.5) * e;
    }
    if (mode == 2) {
      auto pp = meta->find("local_planar_params");
      if (pp == meta->end() || pp->is_null()) throw RuntimeError("local_planar_params are required for norm_mode=2");
      // Minimum and span stretch the positions to [0, 1]: with lon_min 10 and lon_span 4,
      // longitude 11 becomes 0.25. Anything outside is clamped to the nearest end.
      const double lon_min = require_key(*pp, "lon_min").get<double>(), lon_span = require_key(*pp, "lon_span").get<double>();
      const double lat_min = require_key(*pp, "lat_min").get<double>(), lat_span = require_key(*pp, "lat_span").get<double>();
      input = NDArray<float>::uninitialized(Shape{N, 3});
      for (std::size_t n = 0; n < N; ++n) {
        input(n, 0) = clamp01((lon[n] - lon_min) / lon_span);
        input(n, 1) = clamp01((lat[n] - lat_min) / lat_span);
      }
    } else {
      d = 3;
      input = NDArray<float>::uninitialized(Shape{N, 4});
      auto xp = meta->find("local_xyz_params");
      // Mode 1 without stored parameters falls back to the whole-sphere scaling, as do the modes
      // other than 1, 2 and 3.
      const bool local = mode == 1 && xp != meta->end() && !xp->is_null();
      for (std::size_t n = 0; n < N; ++n) {
        // Longitude and latitude in degrees become a point on the unit sphere.
        const double lr = lon[n] * std::numbers::pi / 180.0, la = lat[n] * std::numbers::pi / 180.0;
        const double rx = std::cos(la) * std::cos(lr), ry = std::cos(la) * std::sin(lr), rz = std::sin(la);
        if (local) {
          input(n, 0) = clamp01((rx - require_key(*xp, "x_min").get<double>()) / require_key(*xp, "x_span").get<double>());
          input(n, 1) = clamp01((ry - require_key(*xp, "y_min").get<double>()) / require_key(*xp, "y_span").get<double>());
          input(n, 2) = clamp01((rz - require_key(*xp, "z_min").get<double>()) / require_key(*xp, "z_span").get<double>());
        } else {
          // Sphere coordinates run from -1 to 1 and are moved to [0, 1]: longitude 0, latitude 0
          // is the point (1, 0, 0) and becomes (1, 0.5, 0.5).
          input(n, 0) = static_cast<float>((rx + 1.0) * 0.5);
          input(n, 1) = static_cast<float>((ry + 1.0) * 0.5);
          input(n, 2) = static_cast<float>((rz + 1.0) * 0.5);
        }
      }
    }
  }
  const auto tv = static_cast<float>(t_val_f);
  // The time is the same for the whole grid and fills the last column, which the branches above
  // left unset.
  for (std::size_t n = 0; n < N; ++n) input(n, d) = tv;

  ReaderNetwork* net = cr.cuda_model();
  if (net == nullptr) throw RuntimeError("chunk reader has no CUDA network");
  net->eval();
  // Upper limit on the points per network call, so that a large grid is not passed on at once:
  // 5,000,000 points take three calls, the last one shorter.
  constexpr std::size_t kBatch = 2097152;
  const std::size_t width = static_cast<std::size_t>(bands * bh * bw);
  NDArray<float> raw = NDArray<float>::uninitialized(Shape{N, width});
  for (std::size_t start = 0; start < N; start += kBatch) {
    const std::size_t end = std::min(start + kBatch, N);
    // A view into `input` at the batch's first row, without a copy; a row has d + 1 values.
    ArrayView<const float> part(input.data() + start * (d + 1), Shape{end - start, d + 1});
    const NDArray<float> o = net->forward(part);
    // Checked before the copy, which would otherwise run past `raw` or leave part of its
    // uninitialised memory unfilled.
    if (o.size() != (end - start) * width)
      throw ValueError("network output of " + std::to_string(o.size()) + " values, expected " +
                       std::to_string((end - start) * width));
    std::copy(o.begin(), o.end(), raw.data() + start * width);
  }
  if (block) raw = pick_block_slots(raw, sub_r, sub_c, bh, bw, bands);
  denormalise(raw, *meta, bands);
  raw.reshape(Shape{R, Cn, static_cast<std::size_t>(bands)});
  return raw;
}

bool MultiChunkReaderShim::first_report(std::size_t chunk, Section section) {
  std::lock_guard lock(reported_->mutex);
  // emplace reports whether the pair was new, so the first call for a chunk and section returns
  // true and later ones false. That limits the warnings to one each over repeated renders.
  return reported_->seen.emplace(chunk, section).second;
}

NDArray<float> MultiChunkReaderShim::render_decimated_window(const DecimatedOptions& o) {
  const std::size_t R = o.row_idx.size(), Cn = o.col_idx.size();
  const std::size_t B = static_cast<std::size_t>(ds_->n_bands());
  if (R == 0 || Cn == 0) return NDArray<float>(Shape{0, 0, B});
  // Pixels that no chunk reaches keep this value. Without overlap the chunks write here directly;
  // with overlap they add weighted values to `acc` and weights to `wsum`, and the division at the
  // end fills `out`.
  NDArray<float> out(Shape{R, Cn, B}, kNaN);
  const std::int64_t overlap = std::max<std::int64_t>(ds_->manifest().overlap, 0);
  NDArray<float> acc, wsum;
  if (overlap > 0) acc = NDArray<float>(Shape{R, Cn, B}), wsum = NDArray<float>(Shape{R, Cn});
  const auto& chunks = ds_->manifest().chunks;
  // A render by time takes the chunks, masks and residuals of the frame
  // nearest that time, as the dataset's window does: the chunks of other
  // time segments know nothing of it.
  std::optional<std::int64_t> frame = o.t_idx;
  // With neither an index nor a time, `frame` stays empty: no chunk is skipped for its time, and
  // masks and residuals are not applied.
  if (!frame && o.t_norm) frame = nearest_frame(ds_->t_norms(), *o.t_norm);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkPlacement& p = ds_->placement(i);
    if (frame && !(p.time[0] <= *frame && *frame < p.time[1])) continue;
    // Chosen by extent, not by core as for the masks, so neighbours both decode the strip they
    // share. `lr` and `lc` are local indices for the reader, while `gr` and `gc` keep the dataset
    // indices for the blend weights.
    std::vector<std::size_t> yp, xp;
    std::vector<std::int64_t> lr, lc, gr, gc;
    for (std::size_t k = 0; k < R; ++k)
      if (p.ext_y[0] <= o.row_idx[k] && o.row_idx[k] < p.ext_y[1])
        yp.push_back(k), lr.push_back(o.row_idx[k] - p.ext_y[0]), gr.push_back(o.row_idx[k]);
    for (std::size_t k = 0; k < Cn; ++k)
      if (p.ext_x[0] <= o.col_idx[k] && o.col_idx[k] < p.ext_x[1])
        xp.push_back(k), lc.push_back(o.col_idx[k] - p.ext_x[0]), gc.push_back(o.col_idx[k]);
    if (yp.empty() || xp.empty()) continue;
    {
      // This inner block ends before the reader is released below, so by then the method holds
      // neither the chunk's lock nor a reference of its own.
      auto chunk = ds_->lock_chunk(i);
      std::lock_guard use(chunk->use_mutex);
      VESKReader& cr = chunk->reader;
      const auto [bh, bw] = block_size(cr);
      // Gets the caller's `t_idx` and not `frame`: a render by time is decoded at the very time
      // asked for, and the nearest frame serves just to choose chunks, mask and residuals.
      const double t_val = chunk_t_val(cr, o.t_idx, o.t_norm, p.ext_time);
      NDArray<float> buf;
      if (cr.backend() == "native") {
        buf = decode_grid_native(cr, lr, lc, t_val, bh, bw);
      } else if (cr.backend() == "tcnn") {
        buf = decode_grid_tcnn(cr, lr, lc, t_val, bh, bw);
      } else {
        throw RuntimeError("Unsupported viewer decode backend: " + printable_backend(cr.backend()));
      }
      const std::size_t ny = yp.size(), nx = xp.size();
      if (o.apply_mask && cr.has_mask() && frame) {
        try {
          const NDArray<bool> m = cr.get_mask_decimated(*frame - p.ext_time[0], lr, lc);
          for (std::size_t a = 0; a < ny; ++a)
            for (std::size_t b = 0; b < nx; ++b)
              if (m(a, b))
                for (std::size_t c = 0; c < B; ++c) buf(a, b, c) = kNaN;
        } catch (const std::exception& e) {
          // Only damage is read past: a lack of memory would leave no-data
          // pixels showing values.
          if (is_resource_failure(e)) throw;
          if (first_report(i, Section::mask))
            vesk::lib_warn("Warning: mask of chunk {} not applied: {}\n", chunks[i].file, e.what());
        }
      }
      // Follows the mask step; a masked pixel stays masked, as adding a residual to NaN gives NaN.
      if (o.add_residuals && cr.has_residuals() && frame) {
        try {
          const auto res = cr.get_residual(*frame - p.ext_time[0]);
          if (res) {
            const std::size_t rc = res->ndim() == 3 ? res->dim(2) : 1;
            const std::size_t rh = res->dim(0), rw = res->dim(1);
            // The residuals are gathered here in full before `buf` changes. If the frame turns out
            // too small halfway, the chunk is shown without residuals instead of with part of
            // them.
            NDArray<float> add(Shape{ny, nx, B});
            for (std::size_t a = 0; a < ny; ++a)
              for (std::size_t b = 0; b < nx; ++b) {
                const auto y = static_cast<std::size_t>(lr[a]), x = static_cast<std::size_t>(lc[b]);
                if (y >= rh || x >= rw) throw IndexError("residual frame smaller than the chunk");
                for (std::size_t c = 0; c < B; ++c) add(a, b, c) = (*res)[(y * rw + x) * rc + (rc == 1 ? 0 : c)];
              }
            for (std::size_t k = 0; k < buf.size(); ++k) buf[k] += add[k];
          }
        } catch (const std::exception& e) {
          if (is_resource_failure(e)) throw;
          if (first_report(i, Section::residuals))
            vesk::lib_warn("Warning: residuals of chunk {} not added: {}\n", chunks[i].file, e.what());
        }
      }
      if (overlap > 0) {
        // One weight per row and one per column; their product weighs the pixel, so 0.5 and 0.4
        // give 0.2.
        const NDArray<float> wy = feather_1d(gr, p.y[0], p.y[1], p.ext_y[0], p.ext_y[1]);
        const NDArray<float> wx = feather_1d(gc, p.x[0], p.x[1], p.ext_x[0], p.ext_x[1]);
        for (std::size_t a = 0; a < ny; ++a)
          for (std::size_t b = 0; b < nx; ++b) {
            float w = wy[a] * wx[b];
            for (std::size_t c = 0; c < B; ++c)
              if (!std::isfinite(buf(a, b, c))) w = 0.0f;
            if (!(w > 0.0f)) continue;
            for (std::size_t c = 0; c < B; ++c) acc(yp[a], xp[b], c) += w * buf(a, b, c);
            wsum(yp[a], xp[b]) += w;
          }
      } else {
        // Nothing to blend without overlap, so values are copied as they are, NaN included.
        for (std::size_t a = 0; a < ny; ++a)
          for (std::size_t b = 0; b < nx; ++b)
            for (std::size_t c = 0; c < B; ++c) out(yp[a], xp[b], c) = buf(a, b, c);
      }
    }
    if (!o.retain_readers) {
      // Out of the cache: freed once no other holder pins it.
      auto released = ds_->release_chunk_reader(chunks[i].id);
      // Resetting a reader that someone else still holds would empty it under them, so it is done
      // when this is the last reference.
      if (released && released.use_count() == 1) released->reset();
    }
  }
  if (overlap > 0) {
    for (std::size_t a = 0; a < R; ++a)
      for (std::size_t b = 0; b < Cn; ++b) {
        // Dividing by the summed weights makes them count as shares: 10 at weight 0.25 and 20 at
        // 0.75 give 17.5, and a value from one chunk alone comes back whole whatever its weight.
        // Where the sum is zero the pixel stays NaN.
        const float w = wsum(a, b);
        if (w > 0.0f)
          for (std::size_t c = 0; c < B; ++c) out(a, b, c) = acc(a, b, c) / w;
      }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lifecycle and coordinates
// ---------------------------------------------------------------------------

void MultiChunkReaderShim::reset() {
  // A close that fails is logged and not passed on, so the caller's own clean-up can go on.
  try {
    ds_->close();
  } catch (const std::exception& e) {
    vesk::lib_warn("Warning: closing the dataset failed: {}\n", e.what());
  }
}

std::pair<std::int64_t, std::int64_t> MultiChunkReaderShim::lonlat_to_rowcol(double lon, double lat) const {
  if (!ds_->meta().transform) throw ValueError("dataset has no transform; lonlat unavailable");
  const auto pixel = ds_->meta().transform->map_world_to_pixel(lon, lat);
  if (!pixel) throw ValueError("dataset transform is singular; lonlat unavailable");
  // The transform yields column before row, and the result is returned row first. nearbyint sends
  // ties to the even number in the default rounding mode, so 2.5 gives 2 and 3.5 gives 4. The
  // result is not checked against the dataset's size, so a position outside it gives indices out
  // of range.
  const auto [col, row] = *pixel;
  return {static_cast<std::int64_t>(std::nearbyint(row)), static_cast<std::int64_t>(std::nearbyint(col))};
}

void MultiChunkReaderShim::coords_from_rowcol() const {
  throw NotImplementedError(
      "MultiChunkReaderShim._coords_from_rowcol: composite chunks have per-chunk coord spaces. Use "
      "reconstruct_window() instead.");
}

}  // namespace vesk
