// The chunk grid and the reading side of the tiled encoder: axis splitting,
// read jobs, one chunk slab in physical units, and the read-ahead worker.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace vesk::tiled {

std::string id_text(const ChunkId& id) { return fmt::format("[{}, {}, {}]", id[0], id[1], id[2]); }

std::vector<Bounds> split_axis(std::int64_t length, std::int64_t tile_size, double merge_threshold) {
  std::vector<Bounds> bounds;
  if (length <= 0) return bounds;
  if (tile_size <= 0 || tile_size >= length) {
    bounds.emplace_back(0, length);
    return bounds;
  }
  const std::int64_t n_full = length / tile_size;
  const std::int64_t rem = length % tile_size;
  for (std::int64_t i = 0; i < n_full; ++i) bounds.emplace_back(i * tile_size, (i + 1) * tile_size);
  if (rem > 0) {
    const double threshold = merge_threshold * static_cast<double>(tile_size);
    if (static_cast<double>(rem) < threshold) {
      bounds.back().second = length;
    } else {
      bounds.emplace_back(n_full * tile_size, length);
    }
  }
  return bounds;
}

Grid chunk_grid(std::int64_t T, std::int64_t H, std::int64_t W, std::int64_t xy_tile_size, std::int64_t t_tile_size) {
  Grid g;
  g.rows = xy_tile_size > 0 ? split_axis(H, xy_tile_size) : std::vector<Bounds>{{0, H}};
  g.cols = xy_tile_size > 0 ? split_axis(W, xy_tile_size) : std::vector<Bounds>{{0, W}};
  g.t = (t_tile_size > 0 && T > 1) ? split_axis(T, t_tile_size) : std::vector<Bounds>{{0, T}};
  return g;
}

namespace {

// Short lists in full; long ones (a regular grid of many tiles) as runs of
// equal sizes, "[64 x 15624, 100]", so that the line stays short.
std::string sizes_text(const std::vector<Bounds>& b) {
  constexpr std::size_t kListedInFull = 16;
  std::string out = "[";
  if (b.size() <= kListedInFull) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i) out += ", ";
      out += std::to_string(b[i].second - b[i].first);
    }
    return out + "]";
  }
  for (std::size_t i = 0; i < b.size();) {
    const std::int64_t size = b[i].second - b[i].first;
    std::size_t j = i;
    while (j < b.size() && b[j].second - b[j].first == size) ++j;
    if (i) out += ", ";
    out += j - i > 1 ? fmt::format("{} x {}", size, j - i) : std::to_string(size);
    i = j;
  }
  return out + "]";
}

}  // namespace

std::string tiling_summary(const std::string& source_name, std::int64_t T, std::int64_t H, std::int64_t W,
                           std::int64_t C, const std::string& dtype, const Grid& grid) {
  const std::size_t n_chunks = grid.t.size() * grid.rows.size() * grid.cols.size();
  std::string out =
      fmt::format("[encode_tiled] {} input {}x{}x{}x{} ({}) -> {} t-seg x {} row x {} col = {} chunks\n", source_name,
                  T, H, W, C, dtype, grid.t.size(), grid.rows.size(), grid.cols.size(), n_chunks);
  out += "[encode_tiled]   row sizes: " + sizes_text(grid.rows) + "\n";
  out += "[encode_tiled]   col sizes: " + sizes_text(grid.cols) + "\n";
  if (grid.t.size() > 1) out += "[encode_tiled]   t  sizes: " + sizes_text(grid.t) + "\n";
  return out;
}

std::vector<ReadJob> plan_read_jobs(const Grid& grid, std::int64_t T, std::int64_t H, std::int64_t W,
                                    std::int64_t overlap, std::int64_t t_overlap,
                                    const std::optional<std::set<std::array<std::int64_t, 2>>>& only_set,
                                    const std::set<ChunkId>& reuse) {
  std::vector<ReadJob> jobs;
  const bool segmented = grid.t.size() > 1;
  for (std::size_t ti = 0; ti < grid.t.size(); ++ti) {
    const auto [ts, te] = grid.t[ti];
    const std::int64_t tsh = segmented ? std::max<std::int64_t>(ts - t_overlap, 0) : ts;
    const std::int64_t teh = segmented ? std::min<std::int64_t>(te + t_overlap, T) : te;
    for (std::size_t ri = 0; ri < grid.rows.size(); ++ri) {
      const auto [rs, re] = grid.rows[ri];
      for (std::size_t ci = 0; ci < grid.cols.size(); ++ci) {
        const auto [cs, ce] = grid.cols[ci];
        const std::array<std::int64_t, 2> tile{static_cast<std::int64_t>(ri), static_cast<std::int64_t>(ci)};
        if (only_set && !only_set->count(tile)) continue;
        const ChunkId id{static_cast<std::int64_t>(ti), tile[0], tile[1]};
        if (reuse.count(id)) continue;
        jobs.push_back(ReadJob{id,
                               {tsh, teh, std::max<std::int64_t>(rs - overlap, 0), std::min(re + overlap, H),
                                std::max<std::int64_t>(cs - overlap, 0), std::min(ce + overlap, W)}});
      }
    }
  }
  return jobs;
}

// ---------------------------------------------------------------- reading ----

namespace {

// Magnitudes from here on become infinite when rounded to float16.
constexpr float kHalfOverflow = 65520.0f;
// float16's smallest normal number, 2^-14: below it float16 keeps a fixed
// step of 2^-24 and so fewer significant digits the smaller the values. A
// band all of whose values lie below it (mixing ratios of 1e-7 kg/kg) would
// train on a handful of levels: such a chunk is kept in float32.
constexpr float kHalfSmallestNormal = 6.103515625e-05f;
// float16 keeps 11 significant bits: a band whose span is narrow beside its
// magnitude (kelvin of 280.2 to 282 on steps of 0.25, 1000.01 to 1000.1 all
// on 1000) would train on a few levels of its span. Below this many steps of
// its span the chunk is kept in float32; at it, rounding moves a value by at
// most 1/2048 of the span, a tenth of what training leaves.
constexpr double kHalfLevelsKept = 1024.0;

// The float16 step of the values just below magnitude `m` > 0: a power of two
// is itself held exactly, and the values under it lie one binade lower.
double half_step_below(double m) {
  int e = std::ilogb(m);
  if (std::ldexp(1.0, e) == m) --e;
  return std::ldexp(1.0, std::max(e, -14) - 10);
}

// The float16 step near the largest magnitude of [low, high], and how many
// of them the span covers.
double half_step(double low, double high) {
  const double peak = std::max(std::fabs(low), std::fabs(high));
  return peak > 0.0 ? half_step_below(peak) : 0.0;
}
double half_levels(double low, double high) {
  const double step = half_step(low, high);
  return step > 0.0 ? (high - low) / step : std::numeric_limits<double>::infinity();
}

// Whether float16 holds finite `x` exactly, from its bits: at most 11
// significant bits, within float16's normal numbers (2^-14 up to 65504) or
// a multiple of 2^-24 below them. Asked of every kept value while the slab
// may stay float16, so it converts nothing.
bool held_by_half(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  bits &= 0x7FFFFFFFu;
  if (bits == 0) return true;
  const std::uint32_t biased = bits >> 23;
  // 2^-24, float16's least step, up to below 2^16.
  if (biased < 103 || biased > 142) return false;
  // Of float32's 23 fraction bits float16 keeps 10, fewer below 2^-14.
  const std::uint32_t dropped = biased >= 113 ? 13 : 13 + (113 - biased);
  return (bits & ((1u << dropped) - 1)) == 0;
}

// Infinities never get here (reading turns them into NaN, and values beyond
// float16 keep the chunk in float32), so only NaN needs a stored value.
template <typename T>
void replace_nan(NDArray<T>& vol) {
  for (T& x : vol) {
    if (std::isnan(static_cast<float>(x))) x = T(0.0f);
  }
}

template <typename T>
void nan_mask(const NDArray<T>& vol, std::size_t pixels, std::size_t C, bool all_bands, NDArray<bool>& mask) {
  const T* p = vol.data();
  for (std::size_t i = 0; i < pixels; ++i) {
    bool any = false, all = C > 0;
    for (std::size_t b = 0; b < C; ++b) {
      const bool n = std::isnan(static_cast<float>(p[i * C + b]));
      any = any || n;
      all = all && n;
    }
    if (all_bands ? all : any) mask[i] = true;
  }
}

// How one chunk's frames are made physical: the source's no-data value, the
// scale and the valid range, all as the slab gets them.
struct FrameRules {
  std::size_t bands = 0;
  bool has_nodata = false;
  float nodata_value = 0.0f;
  std::vector<float> scale;                         // empty, one, or one per band
  const std::vector<double>* data_scale = nullptr;  // as given, for the range test past float32
  std::optional<std::array<double, 2>> valid_range;
  bool keep_channel_nan = false;

  // The data_scale entry of band `b` (one for every band, or one each).
  std::size_t scale_index(std::size_t b) const { return scale.size() == 1 ? 0 : b; }
  double scale_of(std::size_t b) const { return scale.empty() ? 1.0 : (*data_scale)[scale_index(b)]; }
};

FrameRules frame_rules(const DataSource& src, const std::optional<std::vector<double>>& data_scale,
                       const std::optional<std::array<double, 2>>& valid_range) {
  FrameRules r;
  r.bands = static_cast<std::size_t>(src.C);
  if (data_scale) {
    for (double s : *data_scale) r.scale.push_back(static_cast<float>(s));
    if (r.scale.size() != 1 && r.scale.size() != r.bands) {
      throw ValueError(fmt::format("data_scale has {} values for {} bands", r.scale.size(), r.bands));
    }
    r.data_scale = &*data_scale;
  }
  // A source that scales its values (its `scales`) has taken out its nodata
  // values itself, compared as stored: here they would be compared after
  // the scale, with values they do not belong to.
  // One whose files' nodata values read NaN has nothing left to compare.
  r.has_nodata = src.nodata.has_value() && !src.scales && !src.nodata_read_as_nan;
  r.nodata_value = r.has_nodata ? static_cast<float>(*src.nodata) : 0.0f;
  r.valid_range = valid_range;
  r.keep_channel_nan = src.keep_channel_nan;
  return r;
}

// What one band of a chunk keeps: the values of the pixels that are data
// (every band of the pixel valid, or the band itself for sources that keep a
// band's gaps apart), as read and as scaled.
struct KeptBand {
  float raw_peak = 0.0f;  // largest magnitude as read
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  // Every kept value is one float16 holds exactly (counts, classes, whole
  // numbers up to 2048): rounding them loses nothing, whatever the span.
  bool half_exact = true;
  float stored_peak = 0.0f;   // largest finite magnitude of the band in the slab
  KeptMagnitudes magnitudes;  // as scaled
  // Values that are data in the band itself, whatever the other bands of
  // their pixel are, and values that are not.
  std::uint64_t own = 0, gaps = 0;
  bool any() const { return low <= high; }
};

struct ChunkValues {
  std::vector<KeptBand> bands;
  std::size_t infinite = 0;
  std::uint64_t pixels_kept = 0;  // data in every band

  // The largest finite magnitude the slab holds.
  float stored_peak() const {
    float peak = 0.0f;
    for (const KeptBand& b : bands) peak = std::max(peak, b.stored_peak);
    return peak;
  }

  // Why float16 would not keep the values so far, if it would not: values
  // past its range (rounding makes them infinities, then the largest half),
  // the first band (from 0) below its normal numbers (fewer significant
  // digits than it holds any normal number), or the first whose kept values
  // it would hold on fewer than kHalfLevelsKept levels of their span (with
  // `log_values` of their log1p too, which preparation rounds to the slab's
  // type). The frames before fitted float16: the peak and the span so far,
  // which only grow, then passed every test.
  std::optional<std::string> float16_shortfall(bool log_values) const {
    const float peak = stored_peak();
    if (peak >= kHalfOverflow) return fmt::format("values up to {:.6g} do not fit float16", peak);
    for (std::size_t b = 0; b < bands.size(); ++b) {
      if (bands[b].stored_peak > 0.0f && bands[b].stored_peak < kHalfSmallestNormal) {
        return fmt::format("band {} holds values only up to {:.6g}, below float16's normal numbers", b + 1,
                           bands[b].stored_peak);
      }
    }
    const auto few_levels = [](std::size_t b, const KeptBand& k, double low, double high,
                               const char* of) -> std::optional<std::string> {
      const double levels = half_levels(low, high);
      if (levels >= kHalfLevelsKept) return std::nullopt;
      return fmt::format(
          "band {} spans {:.6g} to {:.6g}, which float16 would hold on {:.3g} levels (steps of {:.3g}{}, "
          "fewer than {:.0f})",
          b + 1, k.low, k.high, levels, half_step(low, high), of, kHalfLevelsKept);
    };
    for (std::size_t b = 0; b < bands.size(); ++b) {
      const KeptBand& k = bands[b];
      if (!k.any()) continue;
      if (!k.half_exact) {
        if (auto why = few_levels(b, k, k.low, k.high, "")) return why;
      }
      // log1p of a value at or below -1 is no number: preparation leaves it
      // out, and it says nothing of the levels.
      if (log_values && k.low > -1.0) {
        if (auto why = few_levels(b, k, std::log1p(k.low), std::log1p(k.high), " in its log1p")) return why;
      }
    }
    return std::nullopt;
  }
};

// One frame (pixels x bands, in place) made physical: the no-data value,
// values outside the valid range and infinities become NaN. `mask` (one flag a
// pixel, may be null) is set where every band equals the no-data value.
void prepare_frame(float* v, std::size_t pixels, const FrameRules& r, bool* mask, ChunkValues& out) {
  const std::size_t Cn = r.bands;
  const float lo = r.valid_range ? static_cast<float>((*r.valid_range)[0]) : 0.0f;
  const float hi = r.valid_range ? static_cast<float>((*r.valid_range)[1]) : 0.0f;
  std::vector<unsigned char> kept(Cn);
  std::vector<float> raws(Cn);
  for (std::size_t p = 0; p < pixels; ++p) {
    float* px = v + p * Cn;
    bool all_nodata = Cn > 0, pixel_kept = true;
    for (std::size_t b = 0; b < Cn; ++b) {
      float& x = px[b];
      // A value equal to the no-data value is no data in its band as well
      // (never trained, never counted as data when the precision is chosen);
      // the NaN rule of the mask then masks its pixel.
      if (r.has_nodata && is_float32_fill(x, r.nodata_value)) {
        x = std::numeric_limits<float>::quiet_NaN();
      } else {
        all_nodata = false;
      }
      const float raw = x;
      raws[b] = raw;
      const bool finite_raw = std::isfinite(raw);
      float scaled = r.scale.empty() ? raw : raw * r.scale[r.scale_index(b)];
      // Values outside the valid range are no data, whatever the scale made
      // of them. The range is held as written: a product past the float32
      // range is compared in double, so a bound past float32 still takes it
      // out.
      bool outside = false;
      if (r.valid_range) {
        outside = scaled < lo || scaled > hi;
        if (!outside && finite_raw && std::isinf(scaled)) {
          const double wide = static_cast<double>(raw) * r.scale_of(b);
          outside = wide < (*r.valid_range)[0] || wide > (*r.valid_range)[1];
        }
      }
      kept[b] = finite_raw && !outside ? 1 : 0;
      if (kept[b] == 0) {
        pixel_kept = false;
        ++out.bands[b].gaps;
      } else {
        ++out.bands[b].own;
      }
      if (outside) {
        scaled = std::numeric_limits<float>::quiet_NaN();
      } else if (std::isinf(scaled)) {
        // Any other infinity is no measurement either (rather than the
        // largest finite value the network would then learn); a product
        // past the float32 range of a value the run keeps is refused by the
        // checks of the chunk.
        scaled = std::numeric_limits<float>::quiet_NaN();
        ++out.infinite;
      }
      x = scaled;
      if (std::isfinite(scaled)) out.bands[b].stored_peak = std::max(out.bands[b].stored_peak, std::fabs(scaled));
    }
    if (mask) mask[p] = all_nodata;
    if (pixel_kept) ++out.pixels_kept;
    // A pixel is no data when any of its bands is: the values of its other
    // bands are not trained, so they are not judged either.
    if (!r.keep_channel_nan && !pixel_kept) continue;
    for (std::size_t b = 0; b < Cn; ++b) {
      if (kept[b] == 0) continue;
      KeptBand& k = out.bands[b];
      k.raw_peak = std::max(k.raw_peak, std::fabs(raws[b]));
      if (std::isfinite(px[b])) {
        k.low = std::min(k.low, static_cast<double>(px[b]));
        k.high = std::max(k.high, static_cast<double>(px[b]));
        k.magnitudes.add(px[b]);
        if (k.half_exact && !held_by_half(px[b])) k.half_exact = false;
      }
    }
  }
}

// Only the data tell whether the values of floating-point files come back:
// a scale that stores the largest a band keeps as 0 stores all of it so, one
// that takes a kept value past the float32 range makes it no data, a band
// whose kept values span nearly the float32 range reads back as infinities
// (training and reading work in float32 on the span), and one whose data lie
// far below a fill reads them back as noise. A valid range takes values out,
// and what it keeps is judged as any band's values are: one that keeps a
// fill says nothing of the data beside it. Returns the measures of each
// band's values (check_kept_magnitudes).
std::vector<std::optional<FarValues>> check_chunk_values(const ChunkValues& values, const FrameRules& rules,
                                                         const std::string& where, bool half_slab) {
  std::vector<std::optional<FarValues>> measures;
  for (std::size_t b = 0; b < values.bands.size(); ++b) {
    const KeptBand& k = values.bands[b];
    const std::string band = fmt::format("band {} in {}", b + 1, where);
    const std::optional<double> scale = rules.scale.empty() ? std::nullopt : std::optional<double>(rules.scale_of(b));
    if (scale) check_scaled_chunk_band(*scale, band, k.raw_peak, half_slab);
    if (k.any()) check_kept_span(band, k.low, k.high, scale);
    measures.push_back(check_kept_magnitudes(band, k.magnitudes, scale, b + 1));
  }
  return measures;
}

std::string where_of(const std::string& progress_label) {
  return progress_label.empty() ? std::string("the chunk") : progress_label;
}

}  // namespace

ChunkVolume read_chunk_volume(DataSource& src, std::int64_t t0, std::int64_t t1, std::int64_t r0, std::int64_t r1,
                              std::int64_t c0, std::int64_t c1, const std::optional<std::vector<double>>& data_scale,
                              const std::optional<std::array<double, 2>>& valid_range,
                              const std::string& progress_label, ReadDType dtype, bool log_values) {
  const std::int64_t h = r1 - r0, w = c1 - c0, t_seg = t1 - t0, C = src.C;
  if (h < 0 || w < 0 || t_seg < 0 || C < 0) {
    throw ValueError(
        fmt::format("negative chunk extent: frames [{}, {}), rows [{}, {}), columns [{}, {})", t0, t1, r0, r1, c0, c1));
  }
  const auto Tn = static_cast<std::size_t>(t_seg), hn = static_cast<std::size_t>(h), wn = static_cast<std::size_t>(w),
             Cn = static_cast<std::size_t>(C);
  const std::size_t frame_pixels = hn * wn, frame_values = frame_pixels * Cn;
  const FrameRules rules = frame_rules(src, data_scale, valid_range);

  ChunkVolume out;
  bool as_half = dtype == ReadDType::float16;
  if (as_half) {
    out.values = NDArray<half>(Shape{Tn, hn, wn, Cn});
  } else {
    out.values = NDArray<float>(Shape{Tn, hn, wn, Cn});
  }
  out.mask = NDArray<bool>(Shape{Tn, hn, wn}, false);

  std::optional<ProgressBar> bar;
  if (!progress_label.empty()) {
    bar.emplace("Reading " + src.name + " " + progress_label, t_seg, ProgressOptions{.unit = "frame"});
  }
  ChunkValues values;
  values.bands.resize(Cn);

  for (std::size_t i = 0; i < Tn; ++i) {
    NDArray<float> a = src.read_window(t0 + static_cast<std::int64_t>(i), r0, r1, c0, c1);
    if (a.size() != frame_values) {
      throw ValueError(
          fmt::format("{} returned {} values for a {}x{}x{} window", src.class_name(), a.size(), hn, wn, Cn));
    }
    float* v = a.data();
    prepare_frame(v, frame_pixels, rules, rules.has_nodata ? out.mask.data() + i * frame_pixels : nullptr, values);
    if (as_half) {
      // Where float16 would not keep the values, the chunk continues in
      // float32 instead.
      if (const std::optional<std::string> why = values.float16_shortfall(log_values)) {
        const std::string chunk = progress_label.empty() ? std::string("chunk") : progress_label;
        vesk::lib_print("[encode_tiled] {}: {}; reading it as float32\n", chunk, *why);
        std::fflush(stdout);
        const NDArray<half>& halves = std::get<NDArray<half>>(out.values);
        NDArray<float> wide(Shape{Tn, hn, wn, Cn});
        halves_to_floats(halves.data(), wide.data(), i * frame_values);
        out.values = std::move(wide);
        as_half = false;
      }
    }
    if (as_half) {
      floats_to_halves(v, std::get<NDArray<half>>(out.values).data() + i * frame_values, frame_values);
    } else {
      std::memcpy(std::get<NDArray<float>>(out.values).data() + i * frame_values, v, frame_values * sizeof(float));
    }
    if (bar) bar->update(1);
  }
  if (bar) bar->close();
  // Judged as the float16 slab the plan chose unless its values overflow.
  check_chunk_values(values, rules, where_of(progress_label),
                     dtype == ReadDType::float16 && values.stored_peak() < kHalfOverflow);
  if (values.infinite > 0) {
    vesk::lib_print("[encode_tiled] {}: {} infinite values set to no data\n",
                    progress_label.empty() ? std::string("chunk") : progress_label, values.infinite);
    std::fflush(stdout);
  }

  std::visit(
      [&](auto& vol) {
        nan_mask(vol, Tn * frame_pixels, Cn, src.keep_channel_nan, out.mask);
        if (!src.keep_channel_nan) replace_nan(vol);
      },
      out.values);
  return out;
}

ChunkData check_chunk_volume(DataSource& src, const ReadJob& job, const std::optional<std::vector<double>>& data_scale,
                             const std::optional<std::array<double, 2>>& valid_range, ReadDType dtype) {
  const auto& e = job.extent;
  const std::size_t pixels = static_cast<std::size_t>(std::max<std::int64_t>(e[3] - e[2], 0)) *
                             static_cast<std::size_t>(std::max<std::int64_t>(e[5] - e[4], 0));
  const FrameRules rules = frame_rules(src, data_scale, valid_range);
  ChunkValues values;
  values.bands.resize(rules.bands);
  for (std::int64_t t = e[0]; t < e[1]; ++t) {
    NDArray<float> a = src.read_window(t, e[2], e[3], e[4], e[5]);
    if (a.size() != pixels * rules.bands) {
      throw ValueError(fmt::format("{} returned {} values for a {}x{}x{} window", src.class_name(), a.size(),
                                   e[3] - e[2], e[5] - e[4], rules.bands));
    }
    prepare_frame(a.data(), pixels, rules, nullptr, values);
  }
  // The slab of a float16 read holds values past float16 in float32. (A
  // band below float16's normal numbers is kept in float32 too, but one
  // whose largest value float16 stores as 0 is refused as before.)
  const bool half_slab = dtype == ReadDType::float16 && values.stored_peak() < kHalfOverflow;
  ChunkData data;
  data.band_values = check_chunk_values(values, rules, "chunk " + id_text(job.id), half_slab);
  data.pixel_has_data = values.pixels_kept > 0;
  for (const KeptBand& k : values.bands) {
    data.band_has_data.push_back(k.own > 0);
    data.band_has_gaps.push_back(k.gaps > 0);
    data.band_least.push_back(k.low);
  }
  return data;
}

// --------------------------------------------------------------- read-ahead ----

// The one worker thread: it runs the read it is asked for, one at a time, and
// leaves the result (or the error) for the owner to take.
struct ChunkPrefetcher::Worker {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::size_t> request;  // asked for, not started
  bool stop = false;
  bool done = false;
  ChunkVolume result;
  std::exception_ptr error;
  std::thread thread;
};

ChunkPrefetcher::ChunkPrefetcher(std::vector<ReadJob> jobs, DataSource& src,
                                 std::optional<std::vector<double>> data_scale,
                                 std::optional<std::array<double, 2>> valid_range, bool enabled, ReadDType dtype,
                                 bool log_values)
    : jobs_(std::move(jobs)), src_(src), enabled_(enabled) {
  reader_ = [&src, data_scale = std::move(data_scale), valid_range, dtype, log_values](const ReadJob& job) {
    const auto& e = job.extent;
    return read_chunk_volume(src, e[0], e[1], e[2], e[3], e[4], e[5], data_scale, valid_range,
                             "chunk " + id_text(job.id), dtype, log_values);
  };
}

ChunkPrefetcher::~ChunkPrefetcher() { close(); }

void ChunkPrefetcher::submit(std::size_t index) {
  {
    std::lock_guard lock(worker_->m);
    worker_->request = index;
  }
  worker_->cv.notify_all();
}

ChunkVolume ChunkPrefetcher::take(std::size_t index) {
  if (!worker_) return reader_(jobs_[index]);
  std::unique_lock lock(worker_->m);
  worker_->cv.wait(lock, [&] { return worker_->done; });
  worker_->done = false;
  if (worker_->error) std::rethrow_exception(std::exchange(worker_->error, nullptr));
  return std::exchange(worker_->result, ChunkVolume{});
}

std::optional<std::pair<ChunkId, ChunkVolume>> ChunkPrefetcher::next() {
  if (finished_) return std::nullopt;
  if (!started_) {
    started_ = true;
    if (enabled_) {
      worker_ = std::make_unique<Worker>();
      Worker* w = worker_.get();
      try {
        w->thread = start_thread("the chunk read-ahead thread", [this, w] {
          for (;;) {
            std::size_t index;
            {
              std::unique_lock lock(w->m);
              w->cv.wait(lock, [&] { return w->stop || w->request.has_value(); });
              if (w->stop) return;  // a request not started yet is dropped
              index = *std::exchange(w->request, std::nullopt);
            }
            ChunkVolume result;
            std::exception_ptr error;
            try {
              result = reader_(jobs_[index]);
            } catch (...) {
              error = std::current_exception();
            }
            {
              std::lock_guard lock(w->m);
              w->result = std::move(result);
              w->error = error;
              w->done = true;
            }
            w->cv.notify_all();
          }
        });
      } catch (const RuntimeError&) {
        // No thread to spare (an address-space or thread limit): chunks are
        // read when they are asked for, on the caller's thread.
        worker_.reset();
      }
      if (worker_ && !jobs_.empty()) submit(0);
    }
  }
  try {
    if (next_job_ >= jobs_.size()) {
      finish();
      return std::nullopt;
    }
    const std::size_t index = next_job_;
    ChunkVolume loaded = take(index);
    ++next_job_;
    if (worker_ && next_job_ < jobs_.size()) submit(next_job_);
    return std::make_pair(jobs_[index].id, std::move(loaded));
  } catch (...) {
    finish();
    throw;
  }
}

void ChunkPrefetcher::close() {
  if (!started_) {
    finished_ = true;
    return;
  }
  finish();
}

void ChunkPrefetcher::finish() noexcept {
  if (finished_) return;
  finished_ = true;
  if (worker_) {
    {
      std::lock_guard lock(worker_->m);
      worker_->request.reset();
      worker_->stop = true;
    }
    worker_->cv.notify_all();
    if (worker_->thread.joinable()) worker_->thread.join();
    worker_.reset();
  }
  if (closer_) {
    try {
      closer_();
    } catch (...) {
      // A closing hook must not replace the error being handled.
    }
  } else {
    src_.close();
  }
}

}  // namespace vesk::tiled
