#include "vesk/encoder/loaders.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <type_traits>

#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/utils/gdal_detail.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// ---- numbers in messages ---------------------------------------------------

std::string repr(double v) { return float_repr(v); }
std::string repr(float v) { return float_repr(v); }

std::string repr(half h) { return float_repr(h); }

std::string range_text(const std::pair<double, double>& r) { return "(" + repr(r.first) + ", " + repr(r.second) + ")"; }

// Why a file with a date was left out: "dated before <start>", "dated after
// <end>" or "dated outside <start> to <end>".
std::string outside_dates_text(const std::optional<DateTime>& start, const std::optional<DateTime>& end) {
  auto text = [](const DateTime& d) { return d.strftime("%Y-%m-%d %H:%M:%S"); };
  if (start && end) return "dated outside " + text(*start) + " to " + text(*end);
  return start ? "dated before " + text(*start) : "dated after " + text(*end);
}

std::string shape_text(std::size_t n, std::size_t h, std::size_t w, std::size_t c) {
  return "(" + std::to_string(n) + ", " + std::to_string(h) + ", " + std::to_string(w) + ", " + std::to_string(c) + ")";
}

// ---- element types ---------------------------------------------------------

// Values are worked on as floats a frame at a time; a half cube is converted
// in and out, and every result is rounded to the element type, so arithmetic
// "in the element type" gives what a float16 array would hold.
template <typename T>
struct Elem;

template <>
struct Elem<float> {
  static float round(float x) { return x; }
  static void round_all(float*, std::size_t) {}
  static void store(const float* src, float* dst, std::size_t n) { std::memcpy(dst, src, n * sizeof(float)); }
  static void load(const float* src, float* dst, std::size_t n) { std::memcpy(dst, src, n * sizeof(float)); }
  static std::string text(float v) { return repr(v); }
};

template <>
struct Elem<half> {
  static float round(float x) { return half(x).to_float(); }
  static void round_all(float* buf, std::size_t n) {
    std::vector<half> tmp(n);
    floats_to_halves(buf, tmp.data(), n);
    halves_to_floats(tmp.data(), buf, n);
  }
  static void store(const float* src, half* dst, std::size_t n) { floats_to_halves(src, dst, n); }
  static void load(const half* src, float* dst, std::size_t n) { halves_to_floats(src, dst, n); }
  static std::string text(float v) { return repr(half(v)); }
};

// Calls f(values, n, frame) for every frame, as floats; changes are written
// back when `write` is true. Float cubes are worked on in place.
template <typename T, typename F>
void for_each_frame(NDArray<T>& vol, bool write, ProgressBar* bar, F&& f) {
  const std::size_t frames = vol.dim(0);
  const std::size_t n = frames ? vol.size() / frames : 0;
  std::vector<float> scratch(std::is_same_v<T, float> ? 0 : n);
  for (std::size_t t = 0; t < frames; ++t) {
    T* frame = vol.data() + t * n;
    if constexpr (std::is_same_v<T, float>) {
      f(frame, n, t);
    } else {
      Elem<T>::load(frame, scratch.data(), n);
      f(scratch.data(), n, t);
      if (write) Elem<T>::store(scratch.data(), frame, n);
    }
    if (bar) bar->update();
  }
}

// ---- GeoTIFF reading -------------------------------------------------------

using gdal_detail::QuietGdal;

// The pixel values of some bands of a file, band-major, in the file's type.
struct RawBlock {
  GDALDataType type = GDT_Unknown;
  bool signed_byte = false;  // Byte bands holding int8 values (gdal_band_signed_byte)
  std::size_t bands = 0, rows = 0, cols = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> invalid;  // one a pixel where the file's mask takes it out; empty without a mask
  // The same for each band read, when the bands are frames (year files): a
  // mask per band takes a pixel out of its own frame only. Empty otherwise.
  std::vector<std::vector<std::uint8_t>> band_invalid;
  std::size_t plane() const { return rows * cols; }
};

template <typename F>
void visit_raw(const RawBlock& b, F&& f) {
  const void* p = b.bytes.data();
  switch (b.type) {
    case GDT_Byte:
      if (b.signed_byte) {
        f(static_cast<const std::int8_t*>(p));
      } else {
        f(static_cast<const std::uint8_t*>(p));
      }
      break;
    case GDT_UInt16:
      f(static_cast<const std::uint16_t*>(p));
      break;
    case GDT_Int16:
      f(static_cast<const std::int16_t*>(p));
      break;
    case GDT_UInt32:
      f(static_cast<const std::uint32_t*>(p));
      break;
    case GDT_Int32:
      f(static_cast<const std::int32_t*>(p));
      break;
    case GDT_UInt64:
      f(static_cast<const std::uint64_t*>(p));
      break;
    case GDT_Int64:
      f(static_cast<const std::int64_t*>(p));
      break;
    case GDT_Float32:
      f(static_cast<const float*>(p));
      break;
    case GDT_Float64:
      f(static_cast<const double*>(p));
      break;
    default:
      throw ValueError(std::string("unsupported pixel type ") + GDALGetDataTypeName(b.type));
  }
}

// One GeoTIFF file open for reading (with the GeoTIFF driver alone).
class Raster {
 public:
  explicit Raster(const fs::path& path) : path_(path) {
    std::string why;
    ds_ = gdal_detail::open_gtiff_only(path, why);
    if (!ds_) throw RuntimeError(why);
    if (ds_->GetRasterXSize() <= 0 || ds_->GetRasterYSize() <= 0) throw ValueError("the raster has no pixels");
    srs_ = gdal_spatial_ref(*ds_);  // before the rest of the georeferencing: see gdal_spatial_ref
    if (std::string complex = complex_type_refusal(*ds_); !complex.empty()) throw ValueError(complex);
    bands_ = gdal_data_bands(*ds_);
  }

  std::size_t width() const { return static_cast<std::size_t>(ds_->GetRasterXSize()); }
  std::size_t height() const { return static_cast<std::size_t>(ds_->GetRasterYSize()); }
  // Data bands: an alpha band that is a mask is the file's mask (see read).
  std::size_t band_count() const { return bands_.size(); }

  // How the file's bands labelled alpha are read (alpha_band_line); empty
  // without such a band.
  std::string alpha_line() const { return alpha_band_line(alpha_bands(*ds_)); }

  // "3 bands", with how a band labelled alpha is read when there is one: a
  // mask is no band.
  std::string bands_text() const {
    const std::string alpha = alpha_line();
    return std::to_string(band_count()) + " bands" + (alpha.empty() ? "" : " (" + alpha + ")");
  }

  // The CRS, or null without one. Owned by the open file.
  const OGRSpatialReference* spatial_ref() const { return srs_; }

  // WKT of the CRS in GDAL's default form; empty without a CRS.
  std::string crs_wkt() const { return srs_ ? gdal_wkt(*srs_) : std::string(); }

  // Whether the file places its pixels anywhere: a grid without a
  // geotransform (curvilinear, or plain pixels) is not georeferenced, and a
  // CRS it may name places nothing.
  bool has_geotransform() const {
    std::array<double, 6> gt{};
    QuietGdal quiet;
    return ds_->GetGeoTransform(gt.data()) == CE_None;
  }

  // The CRS of a georeferenced file; null without one or without a
  // geotransform. Owned by the open file.
  const OGRSpatialReference* grid_spatial_ref() const { return has_geotransform() ? srs_ : nullptr; }

  // What the file says of each band's quantity, in band order.
  std::vector<BandLabels> band_labels() const { return read_band_labels(*ds_); }

  // GDAL order; the identity transform when the file has none.
  std::array<double, 6> geotransform() const {
    std::array<double, 6> gt{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    QuietGdal quiet;
    if (ds_->GetGeoTransform(gt.data()) != CE_None) gt = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    return gt;
  }

  // The sample type of the first band as an array type name ("uint16",
  // "float32", ...); empty for a type without such a name.
  std::string sample_type_name() const {
    if (band_count() == 0) return {};
    if (std::string name = gdal_band_dtype(*ds_, bands_.front()); !name.empty()) return name;
    switch (ds_->GetRasterBand(bands_.front())->GetRasterDataType()) {
      case GDT_UInt64:
        return "uint64";
      case GDT_Int64:
        return "int64";
      default:
        return {};
    }
  }

  // The scaling each band declares, in band order.
  std::vector<BandScaling> band_scaling() const { return read_band_scaling(*ds_); }

  // The nodata value of data band `k` (from 0), if it has one: each band of
  // each file is masked by its own.
  std::optional<double> nodata(std::size_t k) const {
    if (k >= band_count()) return std::nullopt;
    return gdal_band_nodata(*ds_, bands_[k]);
  }

  // Data bands 1..n as one band-major block in the file's data type, with
  // the pixels the file's masks take out: of every band read together, or,
  // when `bands_are_frames`, of each band alone besides the file's mask.
  RawBlock read(std::size_t n, bool bands_are_frames = false) const {
    if (n > band_count()) throw ValueError("the file has " + bands_text() + ", " + std::to_string(n) + " are needed");
    RawBlock b;
    b.bands = n;
    b.rows = height();
    b.cols = width();
    if (n == 0) return b;
    b.type = ds_->GetRasterBand(bands_.front())->GetRasterDataType();
    b.signed_byte = gdal_band_signed_byte(*ds_->GetRasterBand(bands_.front()));
    // Complex types are refused as the file is opened.
    if (b.type == GDT_Unknown) throw ValueError(std::string("unsupported pixel type ") + GDALGetDataTypeName(b.type));
    const std::size_t elem = static_cast<std::size_t>(GDALGetDataTypeSizeBytes(b.type));
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / elem;
    if (b.cols > limit / b.rows || b.plane() > limit / n) throw ValueError("the raster is too large to read");
    b.bytes.resize(b.plane() * n * elem);
    std::vector<int> band_map(bands_.begin(), bands_.begin() + static_cast<std::ptrdiff_t>(n));
    {
      QuietGdal quiet;
      const CPLErr err = ds_->RasterIO(GF_Read, 0, 0, static_cast<int>(b.cols), static_cast<int>(b.rows),
                                       b.bytes.data(), static_cast<int>(b.cols), static_cast<int>(b.rows), b.type,
                                       static_cast<int>(n), band_map.data(), 0, 0, 0, nullptr);
      if (err != CE_None) throw RuntimeError(QuietGdal::last("cannot read the pixel values"));
    }
    const auto cols = static_cast<std::int64_t>(b.cols), rows = static_cast<std::int64_t>(b.rows);
    if (!bands_are_frames) {
      read_invalid_pixels(*ds_, path_, 0, 0, cols, rows, b.invalid, band_map);
      return b;
    }
    for (const int band : band_map) {
      b.band_invalid.emplace_back();
      read_invalid_pixels(*ds_, path_, 0, 0, cols, rows, b.band_invalid.back(), {band});
    }
    return b;
  }

 private:
  fs::path path_;
  GdalDatasetPtr ds_;
  const OGRSpatialReference* srs_ = nullptr;
  std::vector<int> bands_;  // GDAL numbers of the data bands
};

// Says once for a whole load, not once per file, how the bands labelled
// alpha of the first file that has such bands are read.
class AlphaLine {
 public:
  void see(const Raster& r) {
    if (said_) return;
    const std::string line = r.alpha_line();
    if (line.empty()) return;
    vesk::lib_warn("{}\n", line);
    said_ = true;
  }

 private:
  bool said_ = false;
};

// Frames read under one scale factor hold one kind of number only when their
// files declare one scaling: a file that declares another than the earliest
// is refused, naming both files and what each declares. Given the bands'
// labels (`earliest_labels` and `labels` both), their units are compared as
// well: the earliest file's unit is the one stored for every frame.
void check_same_scaling(const std::vector<BandScaling>& earliest, const fs::path& earliest_path,
                        const std::vector<BandScaling>& scaling, std::size_t bands,
                        const std::vector<BandLabels>* earliest_labels = nullptr,
                        const std::vector<BandLabels>* labels = nullptr) {
  const std::string scales = scaling_difference(earliest, scaling, bands);
  const std::string units = earliest_labels && labels ? unit_difference(*earliest_labels, *labels, bands) : "";
  if (scales.empty() && units.empty()) return;
  // Say what differs: a frame of another unit only holds the same numbers
  // under another name, not numbers of another scale.
  const std::string what = units.empty()    ? "its band scaling differs from that"
                           : scales.empty() ? "its band unit differs from that"
                                            : "its band scaling and unit differ from those";
  throw ValueError(what + " of the earliest file " + earliest_path.string() + ": " + scales +
                   (scales.empty() || units.empty() ? "" : ", ") + units);
}

// The names and quantity labels of the first `n` bands, as "band_names" and
// "band_labels" (one record per band with the keys of the stored band
// record it fills: "description", "unit", "standard_name"), for the stored
// band records.
void put_band_labels(Json& meta, const std::vector<BandLabels>& labels, std::size_t n) {
  std::vector<BandLabels> used(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(std::min(n, labels.size())));
  used.resize(n);
  Json records = Json::array();
  for (const BandLabels& l : used) {
    Json r = Json::object();
    if (l.long_name) r["description"] = *l.long_name;
    if (l.unit) r["unit"] = *l.unit;
    if (l.standard_name) r["standard_name"] = *l.standard_name;
    records.push_back(std::move(r));
  }
  meta["band_names"] = band_names_from_labels(used);
  meta["band_labels"] = std::move(records);
}

// The sample type of the source files, for the stored dataset record.
void put_sample_type(Json& meta, const std::string& name) {
  if (!name.empty()) meta["src_dtype"] = name;
}

// [a, b, c, d, e, f] with x = a*col + b*row + c and y = d*col + e*row + f.
Json affine_list(const std::array<double, 6>& gt) { return Json::array({gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]}); }

struct Extent {
  double left, bottom, right, top;
};

// Rotation terms are ignored: the extent of a north-up grid. A grid stored
// south-up (or without georeferencing, where rows count downwards from 0)
// still gives bottom <= top and left <= right.
Extent extent_of(const Raster& r) {
  const auto gt = r.geotransform();
  const double w = static_cast<double>(r.width()), h = static_cast<double>(r.height());
  const double x0 = gt[0], x1 = gt[0] + gt[1] * w, y0 = gt[3], y1 = gt[3] + gt[5] * h;
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// ---- conversions -----------------------------------------------------------

// Band `band` of the block, converted to the element type, into `out` with
// the given stride between pixels. Cells equal to the nodata value become
// NaN: compared on the converted values (`nodata_in_element_type`) or on the
// raw values as read from the file.
// When `infinities` is given, values that are infinite in the element type
// (in the file, or beyond the element type's range) become NaN as well and
// are counted there.
template <typename T>
void convert_band(const RawBlock& raw, std::size_t band, const std::optional<double>& nodata,
                  bool nodata_in_element_type, float* out, std::size_t stride, std::size_t* infinities = nullptr) {
  const std::size_t n = raw.plane();
  std::vector<float> tmp(n);
  std::vector<std::uint8_t> marks;
  visit_raw(raw, [&](const auto* p) {
    const auto* src = p + band * n;
    for (std::size_t i = 0; i < n; ++i) tmp[i] = static_cast<float>(src[i]);
    if (nodata && !nodata_in_element_type && !std::isnan(*nodata)) {
      marks.assign(n, 0);
      const double nd = *nodata;
      // A float file holds its no-data value in its own precision (1e20 is
      // not a float); integers compare exactly.
      using Raw = std::remove_cv_t<std::remove_pointer_t<decltype(src)>>;
      if constexpr (std::is_floating_point_v<Raw>) {
        const Raw nd_raw = static_cast<Raw>(nd);
        if constexpr (std::is_same_v<Raw, float>) {
          for (std::size_t i = 0; i < n; ++i) marks[i] = is_float32_fill(src[i], nd_raw);
        } else {
          for (std::size_t i = 0; i < n; ++i) marks[i] = src[i] == nd_raw;
        }
      } else {
        for (std::size_t i = 0; i < n; ++i) marks[i] = static_cast<double>(src[i]) == nd;
      }
    }
  });
  Elem<T>::round_all(tmp.data(), n);
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Pixels the file's mask takes out are no data as its nodata value is.
  const std::vector<std::uint8_t>& invalid = raw.band_invalid.empty() ? raw.invalid : raw.band_invalid[band];
  for (std::size_t i = 0; i < invalid.size(); ++i) {
    if (invalid[i]) tmp[i] = kNaN;
  }
  if (nodata && !std::isnan(*nodata)) {
    if (nodata_in_element_type) {
      const float nd = Elem<T>::round(static_cast<float>(*nodata));
      for (std::size_t i = 0; i < n; ++i) {
        if (is_float32_fill(tmp[i], nd)) tmp[i] = kNaN;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (marks[i]) tmp[i] = kNaN;
      }
    }
  }
  if (infinities) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isinf(tmp[i])) {
        tmp[i] = kNaN;
        ++*infinities;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) out[i * stride] = tmp[i];
}

// ---- whole-cube passes -----------------------------------------------------

template <typename T>
void apply_scale(NDArray<T>& vol, double factor) {
  const float s = Elem<T>::round(static_cast<float>(factor));
  for_each_frame(vol, true, nullptr, [&](float* v, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) v[i] *= s;
    Elem<T>::round_all(v, n);
  });
}

template <typename T>
void apply_valid_range(NDArray<T>& vol, const std::pair<double, double>& range, const std::string& label) {
  const float lo = Elem<T>::round(static_cast<float>(range.first));
  const float hi = Elem<T>::round(static_cast<float>(range.second));
  ProgressBar bar(label, static_cast<std::int64_t>(vol.dim(0)));
  for_each_frame(vol, true, &bar, [&](float* v, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) {
      if (v[i] < lo || v[i] > hi) v[i] = std::numeric_limits<float>::quiet_NaN();
    }
  });
  bar.close();
}

// The process-wide generator of the percentile sample: unseeded by design, so
// that repeated loads draw different samples.
std::mt19937_64& sample_rng(std::unique_lock<std::mutex>& lock) {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  lock = std::unique_lock<std::mutex>(mutex);
  return rng;
}

template <typename T>
void apply_p99_removal(NDArray<T>& vol) {
  vesk::lib_cout() << "Calculating P99...\n";
  // Every value joins the sample independently with probability 1 %; the
  // gaps between chosen values are drawn instead of one number per value.
  std::vector<float> sample;
  {
    std::unique_lock<std::mutex> lock;
    auto& rng = sample_rng(lock);
    std::geometric_distribution<std::size_t> gap(0.01);
    const std::size_t n = vol.size();
    for (std::size_t i = gap(rng); i < n; i += gap(rng) + 1) {
      float v;
      if constexpr (std::is_same_v<T, float>) {
        v = vol[i];
      } else {
        v = vol[i].to_float();
      }
      if (!std::isnan(v)) sample.push_back(v);
    }
  }
  const double p999 = sample.empty() ? std::numeric_limits<double>::quiet_NaN()
                                     : nanpercentile(std::span<const float>(sample), 99.9);
  const float threshold = Elem<T>::round(static_cast<float>(p999));
  vesk::lib_cout() << "P99 Threshold: " << Elem<T>::text(threshold) << '\n';
  if (std::isnan(threshold)) return;
  for_each_frame(vol, true, nullptr, [&](float* v, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) {
      if (v[i] > threshold) v[i] = std::numeric_limits<float>::quiet_NaN();
    }
  });
}

template <typename T>
void replace_infinities(NDArray<T>& vol) {
  for_each_frame(vol, true, nullptr, [](float* v, std::size_t n, std::size_t) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isinf(v[i])) v[i] = std::numeric_limits<float>::quiet_NaN();
    }
  });
}

// True where any band is NaN. A value is no data when it equals the file's
// no-data value or is not finite, and both are NaN by now; an exact 0 is a
// measurement like any other (rain that did not fall, a dark pixel).
template <typename T>
NDArray<bool> nodata_mask(NDArray<T>& vol) {
  const std::size_t c = vol.dim(3);
  NDArray<bool> mask({vol.dim(0), vol.dim(1), vol.dim(2)});
  ProgressBar bar("Computing Mask", static_cast<std::int64_t>(vol.dim(0)));
  for_each_frame(vol, false, &bar, [&](float* v, std::size_t n, std::size_t t) {
    bool* m = mask.data() + t * (n / c);
    for (std::size_t p = 0; p < n / c; ++p) {
      bool any_nan = false;
      for (std::size_t k = 0; k < c; ++k) any_nan |= std::isnan(v[p * c + k]);
      m[p] = any_nan;
    }
  });
  bar.close();
  return mask;
}

constexpr std::size_t kAllChannels = std::numeric_limits<std::size_t>::max();

// Sets frames [first, first + count) to NaN in one channel or in all of them.
template <typename T>
void fill_frames_nan(NDArray<T>& vol, std::size_t first, std::size_t count, std::size_t channel) {
  const std::size_t c = vol.dim(3);
  const std::size_t plane = vol.dim(1) * vol.dim(2);
  T nan_value;
  if constexpr (std::is_same_v<T, float>) {
    nan_value = std::numeric_limits<float>::quiet_NaN();
  } else {
    nan_value = half(std::numeric_limits<float>::quiet_NaN());
  }
  for (std::size_t t = first; t < first + count; ++t) {
    T* frame = vol.data() + t * plane * c;
    for (std::size_t p = 0; p < plane; ++p) {
      for (std::size_t k = 0; k < c; ++k) {
        if (channel == kAllChannels || k == channel) frame[p * c + k] = nan_value;
      }
    }
  }
}

template <typename T>
NDArray<T> allocate_volume(std::size_t n, std::size_t h, std::size_t w, std::size_t c) {
  std::size_t total = 1;
  for (std::size_t d : {n, h, w, c}) {
    if (d != 0 && total > std::numeric_limits<std::size_t>::max() / sizeof(T) / d) {
      throw ValueError("a cube of shape " + shape_text(n, h, w, c) + " is too large");
    }
    total *= d;
  }
  return NDArray<T>({n, h, w, c});
}

// ---- discovery -------------------------------------------------------------

bool hidden(const fs::path& p) {
  const std::string name = p.filename().string();
  return !name.empty() && name[0] == '.';
}

bool is_file(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_regular_file(ec);
}

// GeoTIFF files (".tif" or ".tiff", any letter case) below `folder` at any
// depth, skipping entries whose names begin with a dot. Sorted by path so that files of equal date load in a fixed order.
// `apple_double`, when given, counts the AppleDouble files ("._<name>.tif")
// among those skipped.
std::vector<fs::path> find_tifs_recursive(const fs::path& folder, std::size_t* apple_double = nullptr) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (hidden(it->path())) {
      if (it->is_directory(ec)) {
        it.disable_recursion_pending();
      } else if (const std::string name = it->path().filename().string();
                 apple_double && apple_double_name(name) && geotiff_name(name) && is_file(*it)) {
        ++*apple_double;
      }
      continue;
    }
    if (is_file(*it) && geotiff_name(it->path().filename().string())) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Entries directly in `folder` whose names start with `prefix` and end in
// ".tif" or ".tiff" (any letter case), not hidden, sorted by name. The
// AppleDouble files ("._<name>.tif") left out are named in one note.
std::vector<fs::path> list_tifs(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> out;
  std::size_t apple_double = 0;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (apple_double_name(name) && name.compare(2, prefix.size(), prefix) == 0 && geotiff_name(name) && is_file(*it)) {
      ++apple_double;
    }
    if (hidden(it->path()) || !is_file(*it)) continue;
    if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        geotiff_name(name)) {
      out.push_back(it->path());
    }
  }
  if (apple_double > 0) vesk::lib_warn("{}\n", apple_double_note(apple_double));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> split_underscores(const std::string& s) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find('_', start);
    tokens.push_back(s.substr(start, pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return tokens;
}

// A decimal integer token ("2020", "+2020", "-5"); nothing for anything else.
// Values too large for 64 bits come out as the largest value, which is no year.
std::optional<std::int64_t> parse_decimal(const std::string& token) {
  std::size_t i = (!token.empty() && (token[0] == '+' || token[0] == '-')) ? 1 : 0;
  if (i == token.size()) return std::nullopt;
  for (std::size_t k = i; k < token.size(); ++k) {
    if (token[k] < '0' || token[k] > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(token.data() + i, token.data() + token.size(), v);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) v = std::numeric_limits<std::int64_t>::max();
  return token[0] == '-' ? -v : v;
}

// A year file holds one band per frame of its year.
constexpr int kBandsPerYear = kYearFileFrames;

Json timestamps_json(const std::vector<DateTime>& dates) {
  Json out = Json::array();
  for (const auto& d : dates) out.push_back(d.strftime("%Y-%m-%d %H:%M:%S"));
  return out;
}

Json bounds_json(const Extent& e) { return Json::array({e.left, e.bottom, e.right, e.top}); }

enum class ExtentUnits { geographic, projected, pixels };

// Longitude and latitude only where the CRS says so; projected metres and
// bare pixel grids are printed as x and y with what they are.
void print_extent(const Extent& e, ExtentUnits units = ExtentUnits::geographic) {
  if (units == ExtentUnits::geographic) {
    vesk::lib_cout() << "Geographic Extent: lon[" << repr(e.left) << ", " << repr(e.right) << "], lat[" << repr(e.bottom)
              << ", " << repr(e.top) << "]\n";
    return;
  }
  vesk::lib_cout() << "Extent: x[" << repr(e.left) << ", " << repr(e.right) << "], y[" << repr(e.bottom) << ", "
            << repr(e.top) << "]"
            << (units == ExtentUnits::projected ? " (projected CRS units)" : " (pixels: no georeferencing)") << '\n';
}

// Equal up to rounding noise of the text forms GDAL writers use.
bool same_geotransform(const std::array<double, 6>& a, const std::array<double, 6>& b) {
  const double pixel = std::max({std::fabs(a[1]), std::fabs(a[5]), std::fabs(b[1]), std::fabs(b[5]), 1e-300});
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::fabs(a[i] - b[i]) > 1e-6 * pixel) return false;
  }
  return true;
}

std::string gt_text(const std::array<double, 6>& gt) {
  std::string s = "(";
  for (std::size_t i = 0; i < 6; ++i) s += (i ? ", " : "") + repr(gt[i]);
  return s + ")";
}

// Both absent, or the same reference system whatever the WKT spelling.
bool same_crs(const OGRSpatialReference* a, const OGRSpatialReference* b) {
  if (!a || !b) return !a && !b;
  return a->IsSame(b);
}

std::string file_error(const fs::path& path, const std::exception& e) {
  return "Could not load file: " + path.string() + " (" + e.what() + ")";
}

// ---- standard layout -------------------------------------------------------

struct FileRecord {
  fs::path path;
  DateTime date;
};

template <typename T>
LoadedDataset load_standard(const fs::path& folder, const LoadFolderOptions& opt) {
  if (opt.expected_bands < 1) throw ValueError("expected_bands must be at least 1");
  check_global_range(opt.global_start_date, opt.global_end_date);
  Json meta = Json::object();
  vesk::lib_cout() << "Scanning folder: " << folder.string() << "...\n";

  std::vector<FileRecord> records;
  std::vector<fs::path> undated, out_of_range;
  std::size_t apple_double = 0;
  const std::vector<fs::path> found = find_tifs_recursive(folder, &apple_double);
  if (apple_double > 0) vesk::lib_warn("{}\n", apple_double_note(apple_double));
  for (const fs::path& path : found) {
    std::optional<DateTime> date;
    try {
      date = extract_date_from_filename(path.filename().string());
    } catch (const ValueError& e) {
      throw ValueError(path.string() + ": " + e.what());
    }
    if (!date) {
      undated.push_back(path);
      continue;
    }
    if ((opt.global_start_date && *date < *opt.global_start_date) ||
        (opt.global_end_date && *date > *opt.global_end_date)) {
      out_of_range.push_back(path);
      continue;
    }
    records.push_back({path, *date});
  }
  // A file left out for want of a date, or for a date outside the range, is
  // input the user may not know is missing: all of them are named, one line
  // per reason (also when that leaves nothing to load).
  if (!undated.empty()) vesk::lib_warn("{}\n", skipped_files_line("with no date in the name", undated));
  if (!out_of_range.empty()) {
    vesk::lib_warn("{}\n", skipped_files_line(outside_dates_text(opt.global_start_date, opt.global_end_date), out_of_range));
  }
  if (records.empty()) {
    throw ValueError(
        "No valid files found with format *_DYYYYMMDD_*.tif (names holding a date as _D20240110_, "
        "_D20240110T103000_, 2024-01-10, 20240110 or A2024010)");
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const FileRecord& a, const FileRecord& b) { return a.date < b.date; });
  // Two frames with one timestamp cannot be told apart by the time axis.
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].date == records[i - 1].date) {
      throw ValueError("Two files have the same date " + records[i].date.strftime("%Y-%m-%d %H:%M:%S") + ": " +
                       records[i - 1].path.string() + " and " + records[i].path.string());
    }
  }
  std::vector<DateTime> dates;
  for (const auto& r : records) dates.push_back(r.date);
  // Before any file is read: frames the range would fold into one time stop the load.
  const std::vector<double> t_norms = normalize_frame_times(dates, opt.global_start_date, opt.global_end_date);
  vesk::lib_cout() << "Found " << records.size() << " valid timestamps.\n";

  Json timestamps = Json::array();
  for (const auto& r : records) timestamps.push_back(r.date.strftime("%Y-%m-%d %H:%M:%S"));
  meta["timestamps"] = std::move(timestamps);
  meta["t_norms"] = t_norms;
  // Names that give a day only: the time of day above is a default.
  if (std::none_of(records.begin(), records.end(),
                   [](const FileRecord& r) { return filename_has_time_of_day(r.path.filename().string()); })) {
    meta["dates_only"] = true;
  }

  std::size_t H = 0, W = 0;
  std::string sample_type;
  std::array<double, 6> first_gt{};
  std::optional<OGRSpatialReference> first_srs;
  bool geographic = false;
  bool georeferenced = true;
  const auto C = static_cast<std::size_t>(opt.expected_bands);
  std::vector<BandScaling> first_scaling;
  std::vector<BandLabels> first_labels;
  // Under the files' own scale every frame must declare the earliest's
  // scaling and units; a scale factor of the caller's own sets the files'
  // aside.
  bool files_scale = false;
  {
    // One verdict on bands labelled alpha for every file loaded, before any is read.
    std::vector<fs::path> paths;
    for (const auto& r : records) paths.push_back(r.path);
    judge_input_alpha(paths);
  }
  AlphaLine alpha_line;
  try {
    const Raster first(records.front().path);
    alpha_line.see(first);
    first_scaling = first.band_scaling();
    first_scaling.resize(std::min(first_scaling.size(), C));
    files_scale = unit_holds_under(opt.scale_factor, first_scaling);
    const auto gt = first.geotransform();
    first_gt = gt;
    georeferenced = first.has_geotransform();
    if (const OGRSpatialReference* srs = first.grid_spatial_ref()) {
      first_srs.emplace(*srs);
      geographic = srs->IsGeographic();
    }
    // A grid that is not georeferenced is stored without transform and CRS,
    // so nothing downstream takes pixel numbers for coordinates.
    meta["crs"] = georeferenced ? first.crs_wkt() : std::string();
    if (georeferenced) meta["transform"] = affine_list(gt);
    W = first.width();
    H = first.height();
    meta["width"] = W;
    meta["height"] = H;
    meta["n_bands"] = opt.expected_bands;
    if (georeferenced) meta["trans_matrix"] = affine_list(gt);
    first_labels = first.band_labels();
    first_labels.resize(std::min(first_labels.size(), C));
    std::vector<BandLabels> labels = first_labels;
    if (!files_scale) {
      const std::string line =
          scaling_set_aside_line("scale_factor " + repr(opt.scale_factor), {opt.scale_factor}, first_scaling, labels);
      if (!line.empty()) vesk::lib_warn("{}\n", line);
      // A unit names the numbers under the files' own scale only.
      for (BandLabels& l : labels) l.unit.reset();
    }
    put_band_labels(meta, labels, C);
    sample_type = first.sample_type_name();
  } catch (const std::runtime_error& e) {
    throw RuntimeError(file_error(records.front().path, e));
  } catch (const ValueError& e) {
    throw ValueError(file_error(records.front().path, e));
  }

  const std::size_t N = records.size();
  vesk::lib_cout() << "Allocating Memory: " << shape_text(N, H, W, C) << '\n';
  NDArray<T> vol = allocate_volume<T>(N, H, W, C);
  const std::size_t frame_size = H * W * C;

  std::optional<Extent> extent;
  std::vector<fs::path> skipped;
  std::vector<float> frame(frame_size);
  std::size_t infinities = 0;
  const fs::path& first_path = records.front().path;
  ProgressBar bar("Loading Tiffs", static_cast<std::int64_t>(N));
  for (std::size_t i = 0; i < N; ++i) {
    const fs::path& path = records[i].path;
    try {
      const Raster r(path);
      alpha_line.see(r);
      if (r.band_count() < C) throw ValueError("the file has " + r.bands_text() + ", " + std::to_string(C) + " are needed");
      const bool same_grid = r.height() == H && r.width() == W;
      const Extent e = extent_of(r);
      std::size_t frame_infinities = 0;
      if (same_grid) {
        const RawBlock raw = r.read(C);
        for (std::size_t k = 0; k < C; ++k) {
          convert_band<T>(raw, k, r.nodata(k), false, frame.data() + k, C, &frame_infinities);
        }
      }
      if (!extent) {
        extent = e;
      } else {
        extent->left = std::min(extent->left, e.left);
        extent->right = std::max(extent->right, e.right);
        extent->bottom = std::min(extent->bottom, e.bottom);
        extent->top = std::max(extent->top, e.top);
      }
      if (!same_grid) {
        throw ValueError("its grid of " + std::to_string(r.height()) + " x " + std::to_string(r.width()) +
                         " pixels differs from the " + std::to_string(H) + " x " + std::to_string(W) +
                         " pixels of the earliest file " + first_path.string());
      }
      // Same size is not the same grid: pixels of a shifted or otherwise
      // georeferenced file would be stacked onto other places.
      if (!same_geotransform(r.geotransform(), first_gt)) {
        throw ValueError("its geotransform " + gt_text(r.geotransform()) + " differs from " + gt_text(first_gt) +
                         " of the earliest file " + first_path.string());
      }
      if (r.has_geotransform() != georeferenced) {
        throw ValueError(std::string(georeferenced ? "it has no geotransform" : "it has a geotransform") +
                         ", unlike the earliest file " + first_path.string());
      }
      if (!same_crs(r.grid_spatial_ref(), first_srs ? &*first_srs : nullptr)) {
        if (georeferenced) {
          auto text = [](const OGRSpatialReference* srs) {
            return srs ? std::optional<std::string>(gdal_crs_text(*srs)) : std::nullopt;
          };
          const auto why =
              crs_read_failure(path, first_path, text(first_srs ? &*first_srs : nullptr), text(r.grid_spatial_ref()));
          if (why) throw ResourceError(*why);
        }
        throw ValueError("its CRS differs from the CRS of the earliest file " + first_path.string());
      }
      if (files_scale) {
        const std::vector<BandLabels> labels = r.band_labels();
        check_same_scaling(first_scaling, first_path, r.band_scaling(), C, &first_labels, &labels);
      }
      Elem<T>::store(frame.data(), vol.data() + i * frame_size, frame_size);
      infinities += frame_infinities;
    } catch (const std::exception& e) {
      // A failure of the moment is not the file's: it is never skipped as
      // unreadable, which would train on a frame of no data.
      if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) throw;
      if (is_resource_failure(e)) throw ResourceError(file_error(path, e));
      if (!opt.skip_unreadable_files) {
        if (dynamic_cast<const ValueError*>(&e)) throw ValueError(file_error(path, e));
        throw RuntimeError(file_error(path, e));
      }
      vesk::lib_warn("\n[Critical] Could not open file: {} ({})\n", path.string(), e.what());
      fill_frames_nan(vol, i, 1, kAllChannels);
      skipped.push_back(path);
    }
    bar.update();
  }
  bar.close();
  if (infinities) vesk::lib_cout() << "Infinite values set to no data: " << infinities << '\n';

  if (opt.scale_factor != 1.0) apply_scale(vol, opt.scale_factor);
  if (opt.valid_range) {
    vesk::lib_cout() << "Masking values outside range " << range_text(*opt.valid_range) << "...\n";
    apply_valid_range(vol, *opt.valid_range, "Masking Outliers");
  }
  if (opt.p99_removal) apply_p99_removal(vol);
  frame = {};

  vesk::lib_cout() << "Generating NoData mask...\n";
  NDArray<bool> mask = nodata_mask(vol);
  if (extent) {
    meta["bounds"] = bounds_json(*extent);
    print_extent(*extent, geographic ? ExtentUnits::geographic
                                     : (first_srs ? ExtentUnits::projected : ExtentUnits::pixels));
  }
  put_sample_type(meta, sample_type);
  LoadedDataset loaded{std::move(vol), std::move(mask), std::move(meta), std::move(skipped), std::move(undated),
                       infinities};
  loaded.time_range = {opt.global_start_date.value_or(default_start()), opt.global_end_date.value_or(default_end())};
  return loaded;
}

// ---- Kelvra yearly stacks --------------------------------------------------

struct YearRecord {
  fs::path path;
  std::int64_t year;
};

void put_georeferencing(Json& meta, const Raster& r) {
  const std::string wkt = r.crs_wkt();
  const auto gt = r.geotransform();
  meta["crs"] = wkt.empty() ? std::string("EPSG:4326") : wkt;
  meta["transform"] = affine_list(gt);
  meta["width"] = r.width();
  meta["height"] = r.height();
  meta["trans_matrix"] = affine_list(gt);
}

// The range of the year-file loaders: an absent bound is the first or last
// frame's date, so only a given one clamps.
std::pair<DateTime, DateTime> year_file_range(const std::vector<DateTime>& dates, const std::optional<DateTime>& start,
                                              const std::optional<DateTime>& end) {
  return {start ? *start : dates.front(), end ? *end : dates.back()};
}

void warn_short_stack(const fs::path& path, std::size_t bands) {
  vesk::lib_cout() << "Warning: " << path.string() << " holds " << bands << " bands instead of " << kBandsPerYear
            << "; its remaining frames are marked as no data.\n";
}

template <typename T>
LoadedDataset load_kelvra(const fs::path& folder, const LoadKelvraOptions& opt) {
  check_global_range(opt.global_start_date, opt.global_end_date);
  Json meta = Json::object();
  vesk::lib_cout() << "Scanning Kelvra folder: " << folder.string() << "...\n";
  const std::vector<fs::path> files = list_tifs(folder, "Kelvra_");
  if (files.empty()) throw ValueError("No 'Kelvra_*.tif' files found.");

  std::vector<YearRecord> records;
  for (const fs::path& path : files) {
    const std::string name = path.filename().string();
    const auto tokens = split_underscores(name);
    const std::optional<std::int64_t> year = tokens.size() >= 4 ? parse_decimal(tokens[3]) : std::nullopt;
    if (!year) {
      vesk::lib_cout() << "Skipping invalid filename: " << name << '\n';
      continue;
    }
    records.push_back({path, *year});
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const YearRecord& a, const YearRecord& b) { return a.year < b.year; });
  vesk::lib_cout() << "Found " << records.size() << " Kelvra year-files.\n";
  if (records.empty()) {
    throw IndexError("no Kelvra year file in " + folder.string() + " has a year as the fourth '_' token of its name");
  }

  std::vector<DateTime> dates;
  for (const auto& r : records) append_year_file_dates(r.year, dates);

  std::size_t H = 0, W = 0;
  std::string sample_type;
  // Files without a CRS are reported as EPSG:4326, so their extent is too.
  ExtentUnits units = ExtentUnits::geographic;
  {
    std::vector<fs::path> paths;
    for (const auto& r : records) paths.push_back(r.path);
    judge_input_alpha(paths);
  }
  AlphaLine alpha_line;
  try {
    const Raster first(records.front().path);
    alpha_line.see(first);
    put_georeferencing(meta, first);
    if (const OGRSpatialReference* srs = first.spatial_ref(); srs && !srs->IsGeographic()) {
      units = ExtentUnits::projected;
    }
    sample_type = first.sample_type_name();
    H = first.height();
    W = first.width();
  } catch (const std::runtime_error& e) {
    throw RuntimeError(file_error(records.front().path, e));
  }
  meta["timestamps"] = timestamps_json(dates);
  const std::pair<DateTime, DateTime> range = year_file_range(dates, opt.global_start_date, opt.global_end_date);
  meta["t_norms"] = normalize_frame_times(dates, range.first, range.second);
  meta["n_bands"] = 1;

  const std::size_t N = dates.size();
  vesk::lib_cout() << "Allocating Memory for Kelvra: " << shape_text(N, H, W, 1) << '\n';
  NDArray<T> vol = allocate_volume<T>(N, H, W, 1);
  const std::size_t plane = H * W;

  std::optional<Extent> extent;
  ProgressBar bar("Loading Kelvra Years", static_cast<std::int64_t>(records.size()));
  std::vector<float> frame(plane);
  for (std::size_t k = 0; k < records.size(); ++k) {
    const fs::path& path = records[k].path;
    try {
      const Raster r(path);
      alpha_line.see(r);
      if (r.height() != H || r.width() != W) {
        throw ValueError("its grid of " + std::to_string(r.height()) + " x " + std::to_string(r.width()) +
                         " pixels differs from the " + std::to_string(H) + " x " + std::to_string(W) +
                         " pixels of the first year file");
      }
      const std::size_t bands = std::min<std::size_t>(r.band_count(), kBandsPerYear);
      const RawBlock raw = r.read(bands, true);
      if (!extent) extent = extent_of(r);
      const std::size_t first_frame = static_cast<std::size_t>(kBandsPerYear) * k;
      for (std::size_t b = 0; b < bands; ++b) {
        convert_band<T>(raw, b, r.nodata(b), true, frame.data(), 1);
        Elem<T>::store(frame.data(), vol.data() + (first_frame + b) * plane, plane);
      }
      if (bands < static_cast<std::size_t>(kBandsPerYear)) {
        warn_short_stack(path, bands);
        fill_frames_nan(vol, first_frame + bands, kBandsPerYear - bands, 0);
      }
    } catch (const ValueError& e) {
      throw ValueError(file_error(path, e));
    } catch (const std::runtime_error& e) {
      throw RuntimeError(file_error(path, e));
    }
    bar.update();
  }
  bar.close();

  replace_infinities(vol);
  if (opt.scale_factor != 1.0) {
    vesk::lib_cout() << "Applying Scale Factor: " << repr(opt.scale_factor) << '\n';
    apply_scale(vol, opt.scale_factor);
  }
  if (opt.valid_range) {
    vesk::lib_cout() << "Masking values outside range " << range_text(*opt.valid_range) << "...\n";
    apply_valid_range(vol, *opt.valid_range, "Masking Outliers");
  }
  vesk::lib_cout() << "Generating NoData mask...\n";
  NDArray<bool> mask = nodata_mask(vol);
  meta["bounds"] = bounds_json(*extent);
  print_extent(*extent, units);
  put_sample_type(meta, sample_type);
  LoadedDataset loaded{std::move(vol), std::move(mask), std::move(meta), {}, {}, 0};
  loaded.time_range = range;
  return loaded;
}

// ---- paired LAI and FPAR tiles ---------------------------------------------

std::string years_text(const std::vector<int>& years) {
  std::string s = "[";
  for (std::size_t i = 0; i < years.size(); ++i) s += (i ? ", " : "") + std::to_string(years[i]);
  return s + "]";
}

template <typename T>
LoadedDataset load_kelvra_pair(const fs::path& folder, std::string_view tile, const LoadKelvraPairOptions& opt) {
  check_global_range(opt.global_start_date, opt.global_end_date);
  Json meta = Json::object();
  vesk::lib_cout() << "Scanning Kelvra Pair (LAI + FPAR) for Tile: " << tile << "...\n";

  double s_lai = 1.0, s_fpar = 1.0;
  if (const auto* list = std::get_if<std::vector<double>>(&opt.scale_factor)) {
    if (list->size() < 2) throw ValueError("scale_factor list must have at least 2 elements [scale_lai, scale_fpar].");
    s_lai = (*list)[0];
    s_fpar = (*list)[1];
    vesk::lib_cout() << " -> Using separate scale factors: LAI=" << repr(s_lai) << ", FPAR=" << repr(s_fpar) << '\n';
  } else {
    s_lai = s_fpar = std::get<double>(opt.scale_factor);
    vesk::lib_cout() << " -> Using unified scale factor: " << repr(s_lai) << '\n';
  }

  const fs::path lai_dir = folder / "LAI" / fs::path(std::string(tile));
  const fs::path fpar_dir = folder / "FPAR" / fs::path(std::string(tile));
  std::error_code ec;
  if (!fs::exists(lai_dir, ec)) throw FileNotFoundError("LAI directory not found: " + lai_dir.string());
  if (!fs::exists(fpar_dir, ec)) throw FileNotFoundError("FPAR directory not found: " + fpar_dir.string());
  const auto lai_files = VESKDatasetLoader::get_files_with_year(lai_dir);
  const auto fpar_files = VESKDatasetLoader::get_files_with_year(fpar_dir);

  std::vector<int> years;
  for (const auto& [year, path] : lai_files) {
    if (fpar_files.count(year)) years.push_back(year);
  }
  if (years.empty())
    throw ValueError("No matching years found between LAI and FPAR for tile " + std::string(tile) + ".");
  if (opt.year_range) {
    const auto [first, last] = *opt.year_range;
    std::erase_if(years, [first = first, last = last](int y) { return y < first || y > last; });
    if (years.empty()) {
      throw ValueError("year_range=(" + std::to_string(first) + ", " + std::to_string(last) +
                       ") excludes all years on disk.");
    }
  }
  vesk::lib_cout() << "Found " << years.size() << " matched years: " << years_text(years) << '\n';

  std::vector<DateTime> dates;
  for (int y : years) append_year_file_dates(y, dates);

  std::size_t H = 0, W = 0;
  std::string sample_type;
  const fs::path& first_lai = lai_files.at(years.front());
  // The LAI files are one input to the verdict on bands labelled alpha, the FPAR files another.
  for (const auto* files : {&lai_files, &fpar_files}) {
    std::vector<fs::path> paths;
    for (const auto& [year, path] : *files) paths.push_back(path);
    judge_input_alpha(paths);
  }
  AlphaLine alpha_line;
  try {
    const Raster first(first_lai);
    alpha_line.see(first);
    put_georeferencing(meta, first);
    sample_type = first.sample_type_name();
    H = first.height();
    W = first.width();
  } catch (const std::runtime_error& e) {
    throw RuntimeError(file_error(first_lai, e));
  }
  meta["timestamps"] = timestamps_json(dates);
  const std::pair<DateTime, DateTime> range = year_file_range(dates, opt.global_start_date, opt.global_end_date);
  meta["t_norms"] = normalize_frame_times(dates, range.first, range.second);
  meta["n_bands"] = 2;

  const std::size_t N = dates.size();
  vesk::lib_cout() << "Allocating Memory: " << shape_text(N, H, W, 2) << '\n';
  NDArray<T> vol = allocate_volume<T>(N, H, W, 2);
  const std::size_t plane = H * W;

  std::optional<Extent> extent;
  {
    ProgressBar bar("Loading Tile " + std::string(tile), static_cast<std::int64_t>(years.size()));
    std::vector<float> band(plane);
    std::vector<T> converted(plane);
    for (std::size_t i = 0; i < years.size(); ++i) {
      const std::size_t first_frame = static_cast<std::size_t>(kBandsPerYear) * i;
      for (std::size_t channel = 0; channel < 2; ++channel) {
        const fs::path& path = (channel == 0 ? lai_files : fpar_files).at(years[i]);
        const double scale = channel == 0 ? s_lai : s_fpar;
        try {
          const Raster r(path);
          alpha_line.see(r);
          if (r.height() != H || r.width() != W) {
            throw ValueError("its grid of " + std::to_string(r.height()) + " x " + std::to_string(r.width()) +
                             " pixels differs from the " + std::to_string(H) + " x " + std::to_string(W) +
                             " pixels of the first LAI file");
          }
          const std::size_t bands = std::min<std::size_t>(r.band_count(), kBandsPerYear);
          const RawBlock raw = r.read(bands, true);
          if (channel == 0 && i == 0) extent = extent_of(r);
          const float s = Elem<T>::round(static_cast<float>(scale));
          for (std::size_t b = 0; b < bands; ++b) {
            convert_band<T>(raw, b, r.nodata(b), false, band.data(), 1);
            for (float& v : band) v *= s;
            Elem<T>::round_all(band.data(), plane);
            T* dst = vol.data() + (first_frame + b) * plane * 2 + channel;
            Elem<T>::store(band.data(), converted.data(), plane);
            for (std::size_t p = 0; p < plane; ++p) dst[p * 2] = converted[p];
          }
          if (bands < static_cast<std::size_t>(kBandsPerYear)) {
            warn_short_stack(path, bands);
            fill_frames_nan(vol, first_frame + bands, kBandsPerYear - bands, channel);
          }
        } catch (const ValueError& e) {
          throw ValueError(file_error(path, e));
        } catch (const std::runtime_error& e) {
          throw RuntimeError(file_error(path, e));
        }
      }
      bar.update();
    }
  }

  if (opt.valid_range) apply_valid_range(vol, *opt.valid_range, "Range-mask (per frame)");

  vesk::lib_cout() << "Generating Union Mask...\n";
  NDArray<bool> mask = nodata_mask(vol);
  meta["bounds"] = bounds_json(*extent);
  put_sample_type(meta, sample_type);
  LoadedDataset loaded{std::move(vol), std::move(mask), std::move(meta), {}, {}, 0};
  loaded.time_range = range;
  return loaded;
}

}  // namespace

const Shape& volume_shape(const Volume& volume) {
  return std::visit([](const auto& v) -> const Shape& { return v.shape(); }, volume);
}

LoadedDataset VESKDatasetLoader::load_folder(const fs::path& folder_path, const LoadFolderOptions& options) const {
  return dtype_np_ == VolumeDType::float16 ? load_standard<half>(folder_path, options)
                                           : load_standard<float>(folder_path, options);
}

LoadedDataset VESKDatasetLoader::load_folder_Kelvra(const fs::path& folder_path,
                                                    const LoadKelvraOptions& options) const {
  return dtype_np_ == VolumeDType::float16 ? load_kelvra<half>(folder_path, options)
                                           : load_kelvra<float>(folder_path, options);
}

LoadedDataset VESKDatasetLoader::load_folder_Kelvra_LAI_FPAR(const fs::path& folder_path, std::string_view tile_name,
                                                             const LoadKelvraPairOptions& options) const {
  return dtype_np_ == VolumeDType::float16 ? load_kelvra_pair<half>(folder_path, tile_name, options)
                                           : load_kelvra_pair<float>(folder_path, tile_name, options);
}

std::optional<double> declared_scale_factor(const fs::path& folder, int bands) {
  std::vector<std::pair<DateTime, fs::path>> dated;
  for (const fs::path& path : find_tifs_recursive(folder)) {
    std::optional<DateTime> date;
    try {
      date = extract_date_from_filename(path.filename().string());
    } catch (const ValueError&) {
      continue;  // the load itself names such a file
    }
    if (date) dated.emplace_back(*date, path);
  }
  if (dated.empty()) return std::nullopt;
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  {
    std::vector<fs::path> paths;
    for (const auto& d : dated) paths.push_back(d.second);
    judge_input_alpha(paths);
  }
  const std::size_t n = static_cast<std::size_t>(std::max(bands, 1));
  struct Declared {
    std::vector<BandScaling> scaling;
    std::vector<BandLabels> labels;
  };
  auto declared_of = [n](const fs::path& path) {
    const Raster raster(path);
    Declared d{raster.band_scaling(), raster.band_labels()};
    d.scaling.resize(std::min(d.scaling.size(), n));
    d.labels.resize(std::min(d.labels.size(), n));
    return d;
  };
  // The earliest file declares the scale; every other must declare the same
  // scaling and units, as the load under that scale requires.
  const fs::path& earliest = dated.front().second;
  std::optional<double> scale;
  Declared first;
  for (std::size_t i = 0; i < dated.size(); ++i) {
    const fs::path& path = dated[i].second;
    try {
      if (i == 0) {
        first = declared_of(path);
        try {
          scale = single_declared_scale(first.scaling);
        } catch (const ValueError& e) {
          throw ValueError(e.what() + stored_alpha_clause(path));
        }
      } else {
        const Declared d = declared_of(path);
        check_same_scaling(first.scaling, earliest, d.scaling, n, &first.labels, &d.labels);
      }
    } catch (const ValueError& e) {
      throw ValueError(file_error(path, e));
    } catch (const std::runtime_error& e) {
      throw RuntimeError(file_error(path, e));
    }
  }
  return scale;
}

std::map<int, fs::path> VESKDatasetLoader::get_files_with_year(const fs::path& directory) {
  std::map<int, fs::path> out;
  for (const fs::path& path : list_tifs(directory, "")) {
    for (const std::string& token : split_underscores(path.filename().string())) {
      const bool four_digits =
          token.size() == 4 && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (four_digits && (token.compare(0, 2, "19") == 0 || token.compare(0, 2, "20") == 0)) {
        out[std::stoi(token)] = path;
        break;
      }
    }
  }
  return out;
}

}  // namespace vesk
