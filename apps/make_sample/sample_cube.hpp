#pragma once

// A synthetic surface-reflectance time series that looks like a harmonised
// 30 m Landsat/Sentinel-2 product: six bands (blue, green, red, NIR, SWIR1,
// SWIR2) as int16 reflectance x 10000 with fill value -9999, on a UTM grid.
//
// The scene is a landscape of farm parcels (winter cereal, summer crop,
// meadows that get mown, fallow), forest, a lake and small settlements. Every
// pixel is a linear mix of spectra, so the seasonal signal comes out the way
// it does in real data: green vegetation raises NIR and lowers red, bare soil
// after harvest does the opposite. Texture spans several scales (landscape
// zones, parcels, within-field variation, canopy grain), each date gets
// residual haze, sensor noise and clouds with their shadows masked as no data
// (with the thin haze and shadow fringes that cloud masks miss).
//
// Every random number comes from a hash of (seed, purpose, position), never
// from a sequential generator, so the cube does not depend on loop order and
// is the same on every machine for a given seed. No dependencies beyond the
// standard library: the generator program and its tests both compile it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::sample {

inline constexpr std::int16_t kNodata = -9999;
inline constexpr double kScale = 1e-4;  // reflectance = value * kScale
inline constexpr std::int16_t kMinValue = -100;
inline constexpr std::int16_t kMaxValue = 16000;
inline constexpr int kMaxBands = 6;
inline constexpr std::array<const char*, kMaxBands> kBandNames = {"blue", "green", "red", "nir", "swir1", "swir2"};
inline constexpr int kEpsg = 32633;  // WGS 84 / UTM zone 33N
inline constexpr double kPixelSize = 30.0;
inline constexpr double kOriginX = 600000.0;   // upper-left corner, metres
inline constexpr double kOriginY = 5300040.0;  // about 47.8 N, 16.3 E
inline constexpr int kYear = 2024;

struct SampleOptions {
  std::uint64_t seed = 14;
  int width = 128;
  int height = 128;
  int dates = 36;
  int bands = 6;
};

// Rejects sizes the generator does not make, naming the option.
inline void check_options(const SampleOptions& o) {
  auto bad = [](const char* name, int v, const char* range) {
    throw std::invalid_argument(std::string("--") + name + " must be " + range + ", got " + std::to_string(v));
  };
  if (o.width < 8 || o.width > 8192) bad("width", o.width, "in [8, 8192]");
  if (o.height < 8 || o.height > 8192) bad("height", o.height, "in [8, 8192]");
  if (o.dates < 1 || o.dates > 366) bad("dates", o.dates, "in [1, 366]");
  if (o.bands < 1 || o.bands > kMaxBands) bad("bands", o.bands, "in [1, 6]");
}

struct SampleDate {
  int year = kYear;
  int month = 1;
  int day = 1;
  int doy = 1;  // day of the year, 1 = 1 January
};

// `n` acquisition dates spread evenly over 2024 and centred in it, so that
// they all fall inside the library's default time range (2024-01-01 to
// 2025-01-01). 36 dates are ten days apart, 8 January to 23 December.
inline std::vector<SampleDate> sample_dates(int n) {
  static constexpr std::array<int, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days_in_year = 366;
  const int step = std::max(1, days_in_year / std::max(1, n));
  const int first = 1 + (days_in_year - step * (n - 1) - 1) / 2;
  std::vector<SampleDate> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    SampleDate d;
    d.doy = first + i * step;
    int rest = d.doy;
    int m = 0;
    while (rest > month_days[static_cast<std::size_t>(m)]) rest -= month_days[static_cast<std::size_t>(m++)];
    d.month = m + 1;
    d.day = rest;
    out.push_back(d);
  }
  return out;
}

// "sample_D20240108_sr.tif": the "_DYYYYMMDD_" form that the folder loader
// reads first; the time of day is left to the loader's default.
inline std::string sample_file_name(const SampleDate& d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "sample_D%04d%02d%02d_sr.tif", d.year, d.month, d.day);
  return buf;
}

namespace detail {

inline std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

inline std::uint64_t hash(std::uint64_t seed, std::uint64_t a, std::int64_t b = 0, std::int64_t c = 0,
                          std::int64_t d = 0) {
  std::uint64_t h = mix64(seed);
  h = mix64(h ^ a);
  h = mix64(h ^ static_cast<std::uint64_t>(b));
  h = mix64(h ^ static_cast<std::uint64_t>(c));
  return mix64(h ^ static_cast<std::uint64_t>(d));
}

// [0, 1) with 53 random bits.
inline double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

inline double gaussian(std::uint64_t h) {
  const double u1 = 1.0 - unit(mix64(h));  // (0, 1]
  const double u2 = unit(mix64(h ^ 0xD1B54A32D192ED03ULL));
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

inline double fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

// Smooth value noise in [-1, 1] on a unit lattice.
inline double value_noise(std::uint64_t seed, std::uint64_t layer, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  const auto ix = static_cast<std::int64_t>(fx), iy = static_cast<std::int64_t>(fy);
  const double tx = fade(x - fx), ty = fade(y - fy);
  auto at = [&](std::int64_t i, std::int64_t j) { return 2.0 * unit(hash(seed, layer, i, j)) - 1.0; };
  const double a = at(ix, iy) + tx * (at(ix + 1, iy) - at(ix, iy));
  const double b = at(ix, iy + 1) + tx * (at(ix + 1, iy + 1) - at(ix, iy + 1));
  return a + ty * (b - a);
}

// Octaves of value noise: the first has features of `cell` pixels, each next
// one half the size and half the amplitude. Roughly in [-1, 1].
inline double fbm(std::uint64_t seed, std::uint64_t layer, double x, double y, double cell, int octaves) {
  double sum = 0.0, norm = 0.0, amp = 1.0;
  for (int o = 0; o < octaves; ++o) {
    sum += amp * value_noise(seed, layer * 64 + static_cast<std::uint64_t>(o), x / cell, y / cell);
    norm += amp;
    amp *= 0.5;
    cell *= 0.5;
  }
  return sum / norm;
}

inline double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The value below which a fraction `q` of `v` lies.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0.0;
  const auto k = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

using Spectrum = std::array<double, kMaxBands>;

// Typical reflectances of the landscape's materials.
inline constexpr Spectrum kCropCanopy = {0.030, 0.070, 0.035, 0.420, 0.200, 0.090};
inline constexpr Spectrum kForestCanopy = {0.025, 0.050, 0.028, 0.320, 0.160, 0.070};
inline constexpr Spectrum kBareSoil = {0.070, 0.100, 0.140, 0.210, 0.300, 0.260};
inline constexpr Spectrum kLitter = {0.060, 0.090, 0.120, 0.270, 0.330, 0.230};
inline constexpr Spectrum kWater = {0.045, 0.055, 0.035, 0.018, 0.008, 0.005};
inline constexpr Spectrum kBuilt = {0.090, 0.100, 0.110, 0.180, 0.210, 0.190};
// Additive path radiance left over by the atmospheric correction: strongest
// in blue, negligible in SWIR.
inline constexpr Spectrum kHazeWeight = {1.0, 0.75, 0.5, 0.3, 0.1, 0.05};
inline constexpr Spectrum kNoiseSd = {0.0025, 0.0025, 0.0030, 0.0040, 0.0040, 0.0035};

// Streams of the hash, one per purpose.
enum Stream : std::uint64_t {
  kZone = 1,
  kUrban,
  kFieldTexture,
  kSoilTexture,
  kEvergreen,
  kForestTiming,
  kPixelTiming,
  kCanopyGrain,
  kParcelPoint,
  kParcelClass,
  kParcelParam,
  kDateCloud,
  kDateHaze,
  kSensorNoise,
  kCloudField = 1000,
};

// One season of green cover: a double logistic between `vmin` and `vmax`,
// plus optional mowing cuts and an autumn emergence of the next crop.
struct Phenology {
  float vmin = 0, vmax = 0, sos = 0, eos = 0, rise = 8, fall = 10;
  float mow1 = -1, mow2 = -1;        // days of the year of cuts, -1 when none
  float autumn = 0, autumn_sos = 0;  // emergence of a crop sown in autumn
  float litter = 0;                  // background: 0 bare soil, 1 dry litter
  float brightness = 1;              // soil brightness factor

  double cover(double doy) const {
    double v = vmin + (vmax - vmin) * (logistic((doy - sos) / rise) - logistic((doy - eos) / fall));
    for (float m : {mow1, mow2}) {
      if (m > 0 && doy >= m) v -= 0.35 * std::exp(-(doy - m) / 18.0) * logistic((eos - doy) / 10.0);
    }
    if (autumn > 0) v += autumn * logistic((doy - autumn_sos) / 8.0);
    return clamp01(v);
  }
};

struct PixelModel {
  float w_water = 0, w_forest = 0, w_built = 0;  // the rest is farmland
  Phenology crop, forest;
  float canopy_grain = 1;  // crown shadows and gaps
  float built_brightness = 1;
};

}  // namespace detail

class SampleCube {
 public:
  explicit SampleCube(const SampleOptions& options) : opt_(options) {
    check_options(opt_);
    dates_ = sample_dates(opt_.dates);
    build_landscape();
    plan_clouds();
  }

  const SampleOptions& options() const { return opt_; }
  const std::vector<SampleDate>& dates() const { return dates_; }
  // The fraction of the image that date `t` was meant to lose to clouds
  // (their shadows come on top).
  double cloud_cover(int t) const { return cloud_cover_.at(static_cast<std::size_t>(t)); }

  // Date `t` as int16 values in (row, column, band) order: reflectance x
  // 10000, kNodata under clouds and cloud shadows.
  std::vector<std::int16_t> frame(int t) const {
    using namespace detail;
    if (t < 0 || t >= opt_.dates) throw std::out_of_range("date index " + std::to_string(t) + " out of range");
    const auto W = static_cast<std::size_t>(opt_.width), H = static_cast<std::size_t>(opt_.height);
    const auto C = static_cast<std::size_t>(opt_.bands);
    const double doy = dates_[static_cast<std::size_t>(t)].doy;
    const std::uint64_t seed = opt_.seed;
    // 0 in mid-January, 1 in mid-July.
    const double summer = 0.5 - 0.5 * std::cos(6.283185307179586 * (doy - 15.0) / 366.0);
    const double soil_moisture = 0.82 + 0.18 * summer;  // wet soil is darker

    // Clouds: a field thresholded at the quantile that gives the planned
    // cover; shadows are the same field shifted away from the sun.
    const double cover = cloud_cover_[static_cast<std::size_t>(t)];
    std::vector<double> cloud(W * H, -1.0);
    double threshold = 2.0;  // above any value: no cloud
    if (cover > 0.0) {
      for (std::size_t r = 0; r < H; ++r)
        for (std::size_t c = 0; c < W; ++c)
          cloud[r * W + c] = fbm(seed, kCloudField + static_cast<std::uint64_t>(t), static_cast<double>(c),
                                 static_cast<double>(r), 48.0, 5);
      threshold = quantile(cloud, 1.0 - cover);
    }
    const int sdx = 6, sdy = 4;  // shadow offset in pixels
    auto cloud_at = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
      if (r < 0 || c < 0 || r >= static_cast<std::ptrdiff_t>(H) || c >= static_cast<std::ptrdiff_t>(W)) return -1.0;
      return cloud[static_cast<std::size_t>(r) * W + static_cast<std::size_t>(c)];
    };
    const double haze_base = 0.01 * unit(hash(seed, kDateHaze, t));

    std::vector<std::int16_t> out(W * H * C);
    for (std::size_t r = 0; r < H; ++r) {
      for (std::size_t c = 0; c < W; ++c) {
        std::int16_t* px = &out[(r * W + c) * C];
        const auto ri = static_cast<std::ptrdiff_t>(r), ci = static_cast<std::ptrdiff_t>(c);
        const double here = cloud_at(ri, ci);
        const double caster = cloud_at(ri - sdy, ci - sdx);
        if (here >= threshold || caster >= threshold) {
          std::fill(px, px + C, kNodata);
          continue;
        }
        // Thin cloud edges and shadow fringes that the mask lets through.
        const double thin = clamp01((here - (threshold - 0.12)) / 0.12);
        const double fringe = clamp01((caster - (threshold - 0.06)) / 0.06);

        const PixelModel& m = pixels_[r * W + c];
        const double v_crop = m.crop.cover(doy);
        const double v_forest = m.forest.cover(doy);
        const double w_crop = 1.0 - m.w_water - m.w_forest - m.w_built;
        for (std::size_t b = 0; b < C; ++b) {
          const double soil = kBareSoil[b] * m.crop.brightness * soil_moisture;
          const double crop_bg = soil + m.crop.litter * (kLitter[b] - soil);
          const double crop = v_crop * kCropCanopy[b] + (1.0 - v_crop) * crop_bg;
          const double forest = m.canopy_grain * (v_forest * kForestCanopy[b] + (1.0 - v_forest) * kLitter[b] * 0.8);
          const double water = kWater[b] + summer * (b == 1 ? 0.01 : b == 3 ? 0.012 : 0.0);  // summer algae
          const double built = m.built_brightness * kBuilt[b] + 0.1 * summer * (kCropCanopy[b] - kBuilt[b]);
          double refl = w_crop * crop + m.w_forest * forest + m.w_water * water + m.w_built * built;
          refl *= 1.0 - 0.15 * fringe;
          refl += kHazeWeight[b] * (haze_base + 0.05 * thin);
          refl += kNoiseSd[b] * gaussian(hash(seed, kSensorNoise, t, static_cast<std::int64_t>(r * W + c),
                                              static_cast<std::int64_t>(b)));
          const double dn = std::round(refl / kScale);
          px[b] = static_cast<std::int16_t>(std::clamp(dn, double{kMinValue}, double{kMaxValue}));
        }
      }
    }
    return out;
  }

 private:
  void build_landscape() {
    using namespace detail;
    const auto W = static_cast<std::size_t>(opt_.width), H = static_cast<std::size_t>(opt_.height);
    const std::uint64_t seed = opt_.seed;
    // Landscape zones from a large-scale field: the lowest 8 % is a lake, the
    // highest 30 % forest, the rest farmland with a few settlements. Quantiles
    // keep that mix for every seed and size.
    std::vector<double> zone(W * H), urban(W * H);
    for (std::size_t r = 0; r < H; ++r) {
      for (std::size_t c = 0; c < W; ++c) {
        const auto x = static_cast<double>(c), y = static_cast<double>(r);
        zone[r * W + c] = fbm(seed, kZone, x, y, 96.0, 5);
        urban[r * W + c] = fbm(seed, kUrban, x, y, 24.0, 3);
      }
    }
    const double q_water = quantile(zone, 0.08), q_forest = quantile(zone, 0.70);
    const double q_built = quantile(urban, 0.95);
    // Mixed pixels along edges: a linear ramp about one pixel wide.
    const double edge = 0.008;

    pixels_.resize(W * H);
    const double parcel = 22.0;  // parcel size in pixels
    for (std::size_t r = 0; r < H; ++r) {
      for (std::size_t c = 0; c < W; ++c) {
        const auto x = static_cast<double>(c), y = static_cast<double>(r);
        PixelModel& m = pixels_[r * W + c];
        const double z = zone[r * W + c];

        // Farm parcels: cells of a jittered grid, each pixel belongs to the
        // nearest cell point; pixels near a border get a hedge.
        const auto gx = static_cast<std::int64_t>(std::floor(x / parcel));
        const auto gy = static_cast<std::int64_t>(std::floor(y / parcel));
        double d1 = 1e30, d2 = 1e30;
        std::int64_t px = 0, py = 0;
        for (std::int64_t j = gy - 1; j <= gy + 1; ++j) {
          for (std::int64_t i = gx - 1; i <= gx + 1; ++i) {
            const double cx = (static_cast<double>(i) + 0.1 + 0.8 * unit(hash(seed, kParcelPoint, i, j, 0))) * parcel;
            const double cy = (static_cast<double>(j) + 0.1 + 0.8 * unit(hash(seed, kParcelPoint, i, j, 1))) * parcel;
            const double d = std::hypot(x - cx, y - cy);
            if (d < d1) {
              d2 = d1;
              d1 = d;
              px = i;
              py = j;
            } else if (d < d2) {
              d2 = d;
            }
          }
        }
        const double hedge = 0.6 * clamp01(1.0 - (d2 - d1) / 1.5);

        const double a_water = clamp01(0.5 + (q_water - z) / edge);
        const double a_forest = std::max(clamp01(0.5 + (z - q_forest) / edge), hedge);
        const double a_built = clamp01(0.5 + (urban[r * W + c] - q_built) / (2.0 * edge));
        m.w_water = static_cast<float>(a_water);
        m.w_forest = static_cast<float>((1.0 - a_water) * a_forest);
        m.w_built = static_cast<float>((1.0 - a_water) * (1.0 - a_forest) * a_built);

        const double jitter = 3.0 * fbm(seed, kPixelTiming, x, y, 6.0, 2);
        const double field_tex = fbm(seed, kFieldTexture, x, y, 12.0, 3);
        const double soil_tex = fbm(seed, kSoilTexture, x, y, 16.0, 3);
        m.crop = parcel_phenology(px, py, jitter, field_tex, soil_tex);

        const double evergreen = clamp01(0.4 + 1.2 * fbm(seed, kEvergreen, x, y, 24.0, 3));
        const double timing = 10.0 * fbm(seed, kForestTiming, x, y, 64.0, 2) + jitter;
        Phenology& f = m.forest;
        f.vmin = static_cast<float>(0.3 + 0.5 * evergreen);
        f.vmax = 0.92f;
        f.sos = static_cast<float>(115.0 + timing);
        f.eos = static_cast<float>(290.0 + 0.5 * timing);
        f.rise = 9.0f;
        f.fall = 12.0f;
        m.canopy_grain = static_cast<float>(1.0 + 0.10 * fbm(seed, kCanopyGrain, x, y, 3.0, 2));
        m.built_brightness = static_cast<float>(1.0 + 0.25 * fbm(seed, kCanopyGrain, x + 1000.0, y, 2.0, 2));
      }
    }
  }

  detail::Phenology parcel_phenology(std::int64_t px, std::int64_t py, double jitter, double field_tex,
                                     double soil_tex) const {
    using namespace detail;
    const std::uint64_t seed = opt_.seed;
    auto param = [&](int k) { return unit(hash(seed, kParcelParam, px, py, k)); };
    const double kind = unit(hash(seed, kParcelClass, px, py));
    const double shift = 16.0 * (param(0) - 0.5) + jitter;
    Phenology p;
    p.brightness = static_cast<float>((0.8 + 0.4 * param(1)) * (1.0 + 0.15 * soil_tex));
    const double vmax = std::clamp(0.75 + 0.2 * param(2) + 0.12 * field_tex, 0.3, 0.98);
    if (kind < 0.35) {  // winter cereal: green in spring, harvested in July, next crop emerges in autumn
      p.vmin = 0.15f;
      p.sos = static_cast<float>(95.0 + shift);
      p.eos = static_cast<float>(190.0 + shift);
      p.rise = 9.0f;
      p.fall = 4.0f;
      p.autumn = 0.2f;
      p.autumn_sos = static_cast<float>(290.0 + shift);
    } else if (kind < 0.65) {  // summer crop: bare until June, harvested in September
      p.vmin = 0.02f;
      p.sos = static_cast<float>(160.0 + shift);
      p.eos = static_cast<float>(265.0 + shift);
      p.rise = 7.0f;
      p.fall = 5.0f;
    } else if (kind < 0.90) {  // meadow: long season, mown twice
      p.vmin = 0.35f;
      p.sos = static_cast<float>(100.0 + shift);
      p.eos = static_cast<float>(300.0 + shift);
      p.rise = 12.0f;
      p.fall = 15.0f;
      p.mow1 = static_cast<float>(150.0 + 25.0 * param(3));
      p.mow2 = static_cast<float>(215.0 + 25.0 * param(4));
      p.litter = 0.7f;
    } else {  // fallow: sparse weeds on bare soil
      p.vmin = 0.05f;
      p.sos = static_cast<float>(120.0 + shift);
      p.eos = static_cast<float>(250.0 + shift);
      p.litter = 0.4f;
      p.vmax = static_cast<float>(0.25 * vmax);
      return p;
    }
    p.vmax = static_cast<float>(vmax);
    return p;
  }

  void plan_clouds() {
    using namespace detail;
    for (int t = 0; t < opt_.dates; ++t) {
      const double doy = dates_[static_cast<std::size_t>(t)].doy;
      const double winter = 0.5 + 0.5 * std::cos(6.283185307179586 * (doy - 15.0) / 366.0);
      const double u_clear = unit(hash(opt_.seed, kDateCloud, t, 0));
      const double u_cover = unit(hash(opt_.seed, kDateCloud, t, 1));
      double cover = 0.0;
      // Winter is cloudier: 15 % of winter dates and 30 % of summer dates are clear.
      if (u_clear >= 0.3 - 0.15 * winter) cover = std::min(0.85, -std::log(1.0 - u_cover) * (0.12 + 0.25 * winter));
      cloud_cover_.push_back(cover);
    }
  }

  SampleOptions opt_;
  std::vector<SampleDate> dates_;
  std::vector<detail::PixelModel> pixels_;
  std::vector<double> cloud_cover_;
};

}  // namespace vesk::sample
