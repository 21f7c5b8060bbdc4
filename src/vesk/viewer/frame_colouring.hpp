#pragma once

// How a decoded frame becomes a picture: the contrast stretch of RGB
// composites, greyscale and NDVI pictures, colormapped single-band frames
// with a colorbar beside them, and the cache of colorbar pictures. These are
// the rules behind the viewer's display modes, kept apart from Tk so that
// they can be checked value by value.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vesk/core/ndarray.hpp"
#include "vesk/viewer/image.hpp"

namespace vesk::viewer {

// The contrast-stretch names in menu order, and the clip percentage of the
// four percentile stretches.
const std::vector<std::string>& default_stretch_modes();
const std::map<std::string, double>& default_stretch_pcts();

// ---- contrast stretch -------------------------------------------------------

// The band values of every pixel whose bands are all finite and not all 0,
// pixel after pixel. `pixels` holds n_pixels rows of `bands` values.
std::vector<float> stretch_sample(const float* pixels, std::size_t n_pixels, std::size_t bands);

// Lower and upper bound of a non-empty sample for the named stretch:
// "Optimized Linear" extends the line through (0.025, P(2.5)) and (0.99, P(99))
// to 0 and 1; every other name clips its percentage (2.0 when it has none) at
// both ends.
std::pair<double, double> compute_stretch_bounds(std::span<const float> sample, std::string_view mode,
                                                 const std::map<std::string, double>& pcts);

// ---- colorbars ----------------------------------------------------------------

// Height bucket of a colorbar: the height to the nearest multiple of 32
// (halves to even), at least 64.
int colorbar_bucket(double height);

// Vertical colorbars by (colormap, vmin, vmax, height bucket): drawn once,
// kept for the life of the cache. A bar is a strip of the whole colormap (1
// at the top), 3% of its height wide (at least 12 pixels), beside a black
// 120-pixel label area with vmax at the top and vmin near the bottom in
// ".3g" form, 42 pixels high (smaller on bars too short for two such labels).
class ColorbarCache {
 public:
  // The font file looked up by name for the labels; the default font serves
  // when it cannot be found.
  std::string font_name = "arial.ttf";

  std::shared_ptr<const Image> get(const std::string& cmap_name, double vmin, double vmax, double height);
  std::size_t size() const { return cache_.size(); }

 private:
  std::map<std::tuple<std::string, double, double, int>, std::shared_ptr<const Image>> cache_;
};

// ---- single-band colormap rendering ---------------------------------------------

// `arr` is (H, W): colours of the named map over [vmin, vmax] (clipped; NaN
// limits taken from the data, 0 and 1 for an empty array), NaN drawn black.
Image render_without_colorbar(const NDArray<float>& arr, const std::string& cmap_name = "viridis",
                              std::optional<double> vmin = std::nullopt, std::optional<double> vmax = std::nullopt);
// The same frame with the cached colorbar to its right, on black.
Image render_with_colorbar(const NDArray<float>& arr, ColorbarCache& cache, const std::string& cmap_name = "viridis",
                           std::optional<double> vmin = std::nullopt, std::optional<double> vmax = std::nullopt);

// ---- display modes ------------------------------------------------------------------

// Band positions read by NDVI: red and near-infrared from band names that
// say so ("red", "nir", "near infrared", ...), else bands 0 and 1.
struct NdviBands {
  std::size_t red = 0;
  std::size_t nir = 1;
};
NdviBands ndvi_bands_from_names(const std::vector<std::string>& band_names);

struct CompositeSettings {
  std::vector<std::int64_t> bands_idx;  // empty: 0, 1, 2
  std::string stretch_mode = "Linear 2%";
  std::map<std::string, double> stretch_pcts = default_stretch_pcts();
  bool show_colorbar = true;
  NdviBands ndvi;
};

// The stretch bounds shared by all RGB composites until cleared.
struct StretchBounds {
  std::optional<double> vmin;
  std::optional<double> vmax;
  void clear() { vmin.reset(), vmax.reset(); }
};

// The picture of a decoded frame (H, W, C) or (H, W) in "RGB" or "NDVI" mode.
// RGB composites compute `bounds` when absent (printing the "Stretch [" line);
// a ValueError "Unknown mode X" for another mode.
Image render_composite_image(const NDArray<float>& vals, std::string_view mode, const NDArray<bool>* nodata,
                             const CompositeSettings& settings, StretchBounds& bounds, ColorbarCache& cbar_cache);

// ---- sample grid --------------------------------------------------------------------

// `count` indices evenly spaced from `first` to `last_exclusive - 1`, rounded
// half to even; one index is `first`.
std::vector<std::int64_t> sample_indices(std::int64_t first, std::int64_t last_exclusive, std::int64_t count);
// Samples along an axis of `extent` pixels: at least 1, at most `max_dim`.
std::int64_t sample_count(std::int64_t extent, std::int64_t max_dim);

}  // namespace vesk::viewer
