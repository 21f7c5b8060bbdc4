/*
 * Turns decoded float frames into 8-bit images, either as a band composite, a greyscale picture or
 * a colormapped index, with an optional labelled colorbar. The composite renderer picks the path
 * from the mode and the band count; its index path goes through the single-band renderers, which
 * settle the limits, colour the pixels and fetch a bar from the cache. Two objects owned by the
 * caller carry state from frame to frame: the stretch bounds, filled by the first frame that
 * yields a usable sample, and the colorbar cache. The sample-grid helpers at the end stand apart
 * from the rendering.
 */
#include "vesk/viewer/frame_colouring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/core/text.hpp"
#include "vesk/viewer/colormap.hpp"

namespace vesk::viewer {

const std::vector<std::string>& default_stretch_modes() {
  static const std::vector<std::string> modes = {"None",      "Linear",    "Linear 1%",
                                                 "Linear 2%", "Linear 5%", "Optimized Linear"};
  return modes;
}

// Percentage cut from each end of the sample. "None" and "Optimized Linear" have no entry because
// the first skips stretching and the second is handled before the table is consulted.
const std::map<std::string, double>& default_stretch_pcts() {
  static const std::map<std::string, double> pcts = {
      {"Linear", 0.0}, {"Linear 1%", 1.0}, {"Linear 2%", 2.0}, {"Linear 5%", 5.0}};
  return pcts;
}

// ---- contrast stretch -------------------------------------------------------

std::vector<float> stretch_sample(const float* pixels, std::size_t n_pixels, std::size_t bands) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n_pixels; ++i) {
    const float* p = pixels + i * bands;
    bool finite = true, nonzero = false;
    for (std::size_t b = 0; b < bands; ++b) {
      finite = finite && std::isfinite(p[b]);
      nonzero = nonzero || p[b] != 0.0f;
    }
    // A pixel is kept or dropped whole, so the output stays interleaved by band. One zero band is
    // fine; only a pixel that is zero in all bands counts as fill and is left out.
    if (finite && nonzero) out.insert(out.end(), p, p + bands);
  }
  return out;
}

// Returns the low and high value that will map to 0 and 1. The sample is taken as one flat list,
// so interleaved bands share a single pair of bounds. An empty sample throws, so callers must
// check first.
std::pair<double, double> compute_stretch_bounds(std::span<const float> sample, std::string_view mode,
                                                 const std::map<std::string, double>& pcts) {
  if (sample.empty()) throw ValueError("a contrast stretch needs at least one sample value");
  const ArrayView<const float> view(sample.data(), Shape{sample.size()});
  // Draws a line through the 2.5th and 99th percentiles and extends it to fractions 0 and 1. With
  // percentiles 25 and 990 the slope is 965 / 0.965 = 1000, giving bounds 0 and 1000.
  if (mode == "Optimized Linear") {
    const double lower_frac = 0.025, upper_frac = 0.99;
    const double qs[2] = {lower_frac * 100, upper_frac * 100};
    const auto p = percentile(view, std::span<const double>(qs, 2));
    const double slope = (p[1] - p[0]) / (upper_frac - lower_frac);
    return {p[0] - lower_frac * slope, p[1] + (1.0 - upper_frac) * slope};
  }
  const auto it = pcts.find(std::string(mode));
  // A mode without an entry falls back to 2 percent, that is, the 2nd and 98th percentiles.
  const double clip = it == pcts.end() ? 2.0 : it->second;
  const double qs[2] = {clip, 100.0 - clip};
  const auto p = percentile(view, std::span<const double>(qs, 2));
  return {p[0], p[1]};
}

// ---- colorbars ----------------------------------------------------------------

int colorbar_bucket(double height) {
  // Snapping to multiples of 32 lets frames of similar height share a cached bar. Height 80 is 2.5
  // steps and gives 64; 112 is 3.5 steps and gives 128.
  const double b = std::nearbyint(height / 32.0) * 32.0;  // default rounding: halves to even
  return std::max(64, static_cast<int>(b));
}

// Looks the bar up by colormap, exact limits and height bucket, and draws it only on a miss. The
// result is shared with the cache, hence const; its height is the bucket, not the requested
// height.
std::shared_ptr<const Image> ColorbarCache::get(const std::string& cmap_name, double vmin, double vmax, double height) {
  const int bucket = colorbar_bucket(height);
  const auto key = std::make_tuple(cmap_name, vmin, vmax, bucket);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  const Colormap& cmap = Colormap::get(cmap_name);
  const int cb_width = std::max(12, static_cast<int>(bucket * 0.03));
  const int text_width = 120;
  auto img = std::make_shared<Image>(cb_width + text_width, bucket, 3, 0);
  for (int y = 0; y < bucket; ++y) {
    // Single-precision ramp from 1 at the top to 0 at the bottom.
    const float g = bucket == 1 ? 1.0f : static_cast<float>(1.0 - static_cast<double>(y) / (bucket - 1));
    const auto c = cmap.rgb8(g);
    for (int x = 0; x < cb_width; ++x) std::copy(c.begin(), c.end(), img->at(x, y));
  }
  // Labels are optional: if the font or the drawing fails, the bar is still cached and returned,
  // so later calls with the same key get it as it is, without another warning.
  try {
    std::filesystem::path font = find_font_file(font_name);
    if (font.empty()) font = default_font_file();
    // 42-pixel labels, the lower one 50 rows above the bottom. Bars of the
    // two smallest buckets cannot hold two such labels apart (the lower one
    // would cover the upper and lose its sign), so there the text shrinks
    // until both fit.
    const int text_px = std::min(42, (bucket - 18) / 2);
    // At bucket 64 the text is 23 pixels: the upper label covers rows 5 to 27 and the lower one
    // starts at row 33. From bucket 128 on the full 42 pixels apply.
    draw_text(*img, fmt::format("{:.3g}", vmax), cb_width + 5, 5, text_px, {255, 255, 255}, font);
    draw_text(*img, fmt::format("{:.3g}", vmin), cb_width + 5, bucket - (text_px + 8), text_px, {255, 255, 255}, font);
  } catch (const std::exception& e) {
    vesk::lib_print("Warning: Could not add colorbar text labels: {}\n", e.what());
  }
  cache_.emplace(key, img);
  return img;
}

// ---- single-band colormap rendering ---------------------------------------------

namespace {

struct Limits {
  double vmin, vmax;
};

// Each end is settled on its own: a given limit wins, otherwise the array's extreme ignoring NaN
// is used. An empty array has no extreme, so it gets 0 and 1.
Limits settle_limits(const NDArray<float>& arr, std::optional<double> vmin, std::optional<double> vmax) {
  Limits l{};
  if (vmin) {
    l.vmin = *vmin;
  } else {
    l.vmin = arr.size() == 0 ? 0.0 : static_cast<double>(nanmin(arr));
  }
  if (vmax) {
    l.vmax = *vmax;
  } else {
    l.vmax = arr.size() == 0 ? 1.0 : static_cast<double>(nanmax(arr));
  }
  return l;
}

// Starts from a black image and writes only pixels that have a value. Pixel i of the array owns
// the three bytes from 3 * i, so both must keep the same row order.
Image colour_frame(const NDArray<float>& arr, const std::string& cmap_name, const Limits& l) {
  if (arr.ndim() != 2)
    throw ValueError("a colormapped frame must be two-dimensional, got shape " + shape_str(arr.shape()));
  const int h = static_cast<int>(arr.shape()[0]), w = static_cast<int>(arr.shape()[1]);
  const Colormap& cmap = Colormap::get(cmap_name);
  Image img(w, h, 3, 0);
  const float* src = arr.data();
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (std::isnan(src[i])) continue;  // no value: black
    const auto c = cmap.rgb8(normalize_clip(src[i], l.vmin, l.vmax));
    std::copy(c.begin(), c.end(), img.pixels.data() + 3 * i);
  }
  return img;
}

}  // namespace

Image render_without_colorbar(const NDArray<float>& arr, const std::string& cmap_name, std::optional<double> vmin,
                              std::optional<double> vmax) {
  // Checked here as well as in colour_frame, so that a wrong shape is rejected before the limits
  // are searched for.
  if (arr.ndim() != 2)
    throw ValueError("a colormapped frame must be two-dimensional, got shape " + shape_str(arr.shape()));
  return colour_frame(arr, cmap_name, settle_limits(arr, vmin, vmax));
}

Image render_with_colorbar(const NDArray<float>& arr, ColorbarCache& cache, const std::string& cmap_name,
                           std::optional<double> vmin, std::optional<double> vmax) {
  if (arr.ndim() != 2)
    throw ValueError("a colormapped frame must be two-dimensional, got shape " + shape_str(arr.shape()));
  // The frame and the bar must use the same settled limits, or the labels would not match the
  // colours.
  const Limits l = settle_limits(arr, vmin, vmax);
  const Image frame = colour_frame(arr, cmap_name, l);
  const auto cbar = cache.get(cmap_name, l.vmin, l.vmax, frame.height);
  const int pad = std::max(4, static_cast<int>(frame.width * 0.01));
  const int out_w = frame.width + pad + cbar->width;
  // The bar's bucketed height can differ from the frame's, so the taller one sets the output
  // height. An 80-row frame gets a 64-row bar pasted at row 8; a 20-row frame sits at the top of a
  // 64-row output with black below.
  const int out_h = std::max(frame.height, cbar->height);
  Image out(out_w, out_h, 3, 0);
  paste(out, frame, 0, 0);
  paste(out, *cbar, frame.width + pad, (out_h - cbar->height) / 2);
  return out;
}

// ---- display modes ------------------------------------------------------------------

namespace {

bool names_red(const std::string& raw) {
  const std::string n = lower(raw);
  // Red-edge bands would otherwise match the prefix test below. "infrared" does not match either,
  // because "red" must start the name or follow a space or underscore.
  if (n.find("edge") != std::string::npos) return false;
  return n == "red" || n == "r" || n.rfind("red", 0) == 0 || n.find("_red") != std::string::npos ||
         n.find(" red") != std::string::npos;
}

bool names_nir(const std::string& raw) {
  const std::string n = lower(raw);
  return n == "nir" || n.rfind("nir", 0) == 0 || n.find("_nir") != std::string::npos ||
         n.find(" nir") != std::string::npos || n.find("near infrared") != std::string::npos ||
         n.find("near-infrared") != std::string::npos || n.find("near_infrared") != std::string::npos;
}

// NaN -> 0, clip to [0, 1], times 255 truncated.
inline std::uint8_t to8(float v) {
  if (std::isnan(v)) return 0;
  const float c = std::min(1.0f, std::max(0.0f, v));
  // Truncation means 0.5 gives 127, and 255 is reached only at 1.0.
  return static_cast<std::uint8_t>(c * 255.0f);
}

}  // namespace

NdviBands ndvi_bands_from_names(const std::vector<std::string>& band_names) {
  std::optional<std::size_t> red, nir;
  for (std::size_t i = 0; i < band_names.size(); ++i) {
    // The first matching name wins for each band. If either is missing, or one name matches both,
    // the default pair is returned instead of a half-guessed one.
    if (!red && names_red(band_names[i])) red = i;
    if (!nir && names_nir(band_names[i])) nir = i;
  }
  if (red && nir && *red != *nir) return {*red, *nir};
  return {};
}

// Dispatches on mode and band count: "RGB" with three or more bands is a composite, "RGB" with
// fewer or "NDVI" with one is greyscale, other "NDVI" frames are an index. A null nodata means no
// mask; bounds is read and may be filled.
Image render_composite_image(const NDArray<float>& vals_in, std::string_view mode, const NDArray<bool>* nodata,
                             const CompositeSettings& settings, StretchBounds& bounds, ColorbarCache& cbar_cache) {
  if (vals_in.ndim() != 2 && vals_in.ndim() != 3) {
    throw ValueError("a decoded frame must have two or three axes, got shape " + shape_str(vals_in.shape()));
  }
  const std::size_t H = vals_in.shape()[0], W = vals_in.shape()[1];
  // Bands are interleaved, so band b of pixel i is at i * C + b; a two-axis frame is treated as
  // having one band.
  const std::size_t C = vals_in.ndim() == 3 ? vals_in.shape()[2] : 1;
  if (nodata && (nodata->ndim() != 2 || nodata->shape()[0] != H || nodata->shape()[1] != W)) {
    throw ValueError("the no-data grid must match the frame's rows and columns");
  }
  const float* v = vals_in.data();
  const bool* nd = nodata ? nodata->data() : nullptr;
  const int w = static_cast<int>(W), h = static_cast<int>(H);

  if (mode == "RGB" && C >= 3) {
    std::vector<std::size_t> bands;
    if (settings.bands_idx.empty()) {
      bands = {0, 1, 2};
    } else {
      for (auto b : settings.bands_idx) {
        // Rejected before the cast, which would turn a negative index into a huge one and silently
        // select the last band. Indices that are too large are clamped: 7 in a four-band frame
        // reads band 3.
        if (b < 0) throw IndexError(fmt::format("band index {} is negative", b));
        bands.push_back(std::min(static_cast<std::size_t>(b), C - 1));
      }
    }
    if (bands.size() != 3) throw ValueError("an RGB composite needs exactly three bands");
    std::vector<float> rgb(H * W * 3);
    for (std::size_t i = 0; i < H * W; ++i)
      for (std::size_t k = 0; k < 3; ++k) rgb[3 * i + k] = v[i * C + bands[k]];
    if (settings.stretch_mode != "None") {
      // Bounds already set are reused, so frames rendered with the same object share one scale. To
      // get a fresh stretch, the caller must clear at least one end.
      if (!bounds.vmax || !bounds.vmin) {
        std::vector<float> sub;
        // Every tenth row and column is enough for percentiles: a 1000 by 1000 frame contributes
        // at most 10,000 pixels.
        for (std::size_t r = 0; r < H; r += 10) {
          for (std::size_t c = 0; c < W; c += 10) {
            const std::size_t i = r * W + c;
            if (nd && nd[i]) continue;
            sub.insert(sub.end(), rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3);
          }
        }
        const auto s = stretch_sample(sub.data(), sub.size() / 3, 3);
        // Without a usable pixel the bounds stay as they were, so the next frame tries again and
        // this one falls back to 0 and 1 for a missing end.
        if (!s.empty()) {
          const auto [lo, hi] = compute_stretch_bounds(s, settings.stretch_mode, settings.stretch_pcts);
          bounds.vmin = lo;
          bounds.vmax = hi;
          vesk::lib_print("Stretch [{}]: [{:.4f}, {:.4f}]\n", settings.stretch_mode, lo, hi);
        }
      }
      const double vmax = bounds.vmax.value_or(1.0), vmin = bounds.vmin.value_or(0.0);
      // The floor keeps a constant sample, where both bounds are equal, from dividing by zero.
      const double div = std::max(vmax - vmin, 1e-6);
      for (auto& x : rgb) x = static_cast<float>((x - vmin) / div);
    }
    Image img(w, h, 3);
    for (std::size_t i = 0; i < H * W; ++i) {
      for (std::size_t k = 0; k < 3; ++k) img.pixels[3 * i + k] = (nd && nd[i]) ? 0 : to8(rgb[3 * i + k]);
    }
    return img;
  }
  if (mode == "RGB" || (mode == "NDVI" && C < 2)) {
    // Greyscale of band 0, scaled by this frame's own valid range.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < H * W; ++i) {
      const float g = v[i * C];
      if (!std::isfinite(g) || (nd && nd[i])) continue;
      lo = std::min(lo, static_cast<double>(g));
      hi = std::max(hi, static_cast<double>(g));
    }
    // True only when no valid pixel was found, since lo is then still infinity and hi minus
    // infinity.
    if (!(lo <= hi)) lo = 0.0, hi = 1.0;
    Image img(w, h, 1);
    for (std::size_t i = 0; i < H * W; ++i) {
      // The small term avoids 0 / 0 in a constant frame, which comes out black. In a range of 10
      // to 20, the value 15 becomes just under 0.5 and so 127.
      const float g = static_cast<float>((v[i * C] - lo) / (hi - lo + 1e-6));
      img.pixels[i] = (nd && nd[i]) ? 0 : to8(g);
    }
    return img;
  }
  if (mode == "NDVI") {
    // One-band frames have already returned above, so the fallback bands 0 and 1 exist.
    const std::size_t red_b = settings.ndvi.red < C ? settings.ndvi.red : 0;
    const std::size_t nir_b = settings.ndvi.nir < C ? settings.ndvi.nir : 1;
    NDArray<float> ndvi(Shape{H, W});
    float* o = ndvi.data();
    for (std::size_t i = 0; i < H * W; ++i) {
      const float red = v[i * C + red_b], nir = v[i * C + nir_b];
      // Masked pixels become NaN, which colour_frame leaves black. The small term makes two zero
      // bands give 0 instead of NaN; red 0.1 and nir 0.5 give about 0.67.
      o[i] = (nd && nd[i]) ? std::numeric_limits<float>::quiet_NaN() : (nir - red) / (nir + red + 1e-8f);
    }
    // Fixed limits keep colours comparable between frames and let frames of the same height bucket
    // reuse one cached bar.
    if (settings.show_colorbar) return render_with_colorbar(ndvi, cbar_cache, "RdYlGn", -1.0, 1.0);
    return render_without_colorbar(ndvi, "RdYlGn", -1.0, 1.0);
  }
  throw ValueError("Unknown mode " + std::string(mode));
}

// ---- sample grid --------------------------------------------------------------------

std::int64_t sample_count(std::int64_t extent, std::int64_t max_dim) {
  // Never more samples than positions, but at least one even for an empty extent: 5000 with a
  // maximum of 1000 gives 1000, and 300 gives 300.
  return std::max<std::int64_t>(1, std::min(extent, max_dim));
}

std::vector<std::int64_t> sample_indices(std::int64_t first, std::int64_t last_exclusive, std::int64_t count) {
  // The end handed over is the last valid index, not the exclusive bound. The count must not be
  // negative, because the cast would make it enormous; sample_count always gives a suitable one.
  return linspace_rint(static_cast<double>(first), static_cast<double>(last_exclusive - 1),
                       static_cast<std::size_t>(count));
}

}  // namespace vesk::viewer
