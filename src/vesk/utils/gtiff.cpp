#include "vesk/utils/gtiff.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/utils/gdal_detail.hpp"

namespace vesk {

namespace fs = std::filesystem;
using gdal_detail::QuietGdal;

namespace {

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void check_window(GDALDataset& ds, const fs::path& path, std::int64_t x, std::int64_t y, std::int64_t w,
                  std::int64_t h) {
  const std::int64_t W = ds.GetRasterXSize(), H = ds.GetRasterYSize();
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > W || y + h > H) {
    throw ValueError(path.string() + ": window rows [" + std::to_string(y) + ", " + std::to_string(y + h) +
                     ") columns [" + std::to_string(x) + ", " + std::to_string(x + w) + ") outside the " +
                     std::to_string(H) + "x" + std::to_string(W) + " raster");
  }
}

bool dataset_marks(GDALDataset& ds, const fs::path& path, std::int64_t x, std::int64_t y, std::int64_t w,
                   std::int64_t h, std::vector<std::uint8_t>& marks);
bool band_marks(GDALDataset& ds, const fs::path& path, int b, std::int64_t x, std::int64_t y, std::int64_t w,
                std::int64_t h, std::vector<std::uint8_t>& marks);

// NaN in every band read where the file's mask takes the pixel out, and in
// one band where that band's own mask does.
template <typename F>
void mask_invalid(GDALDataset& ds, const fs::path& path, const int* bands, int nbands, std::int64_t x, std::int64_t y,
                  std::int64_t w, std::int64_t h, F* values, int out_channels) {
  const std::size_t step = static_cast<std::size_t>(out_channels);
  std::vector<std::uint8_t> invalid;
  if (dataset_marks(ds, path, x, y, w, h, invalid)) {
    for (std::size_t i = 0; i < invalid.size(); ++i) {
      if (!invalid[i]) continue;
      for (int k = 0; k < nbands; ++k)
        values[i * step + static_cast<std::size_t>(k)] = std::numeric_limits<F>::quiet_NaN();
    }
  }
  for (int k = 0; k < nbands; ++k) {
    invalid.clear();
    if (!band_marks(ds, path, bands[k], x, y, w, h, invalid)) continue;
    for (std::size_t i = 0; i < invalid.size(); ++i) {
      if (invalid[i]) values[i * step + static_cast<std::size_t>(k)] = std::numeric_limits<F>::quiet_NaN();
    }
  }
}

// `masked`: NaN where the file's mask takes a pixel out (float types only).
void read_bands(GDALDataset& ds, const fs::path& path, const int* bands, int nbands, std::int64_t x, std::int64_t y,
                std::int64_t w, std::int64_t h, void* out, GDALDataType type, int out_channels, int first_channel,
                bool masked) {
  check_window(ds, path, x, y, w, h);
  for (int k = 0; k < nbands; ++k) {
    if (bands[k] < 1 || bands[k] > ds.GetRasterCount()) {
      throw IndexError(path.string() + ": band " + std::to_string(bands[k]) + " outside 1.." +
                       std::to_string(ds.GetRasterCount()));
    }
  }
  const int elem = GDALGetDataTypeSizeBytes(type);
  const GSpacing pixel = static_cast<GSpacing>(elem) * out_channels;
  const GSpacing line = pixel * w;
  auto* base = static_cast<std::uint8_t*>(out) + static_cast<std::size_t>(first_channel) * elem;
  QuietGdal quiet;
  const CPLErr err = ds.RasterIO(GF_Read, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                                 static_cast<int>(h), base, static_cast<int>(w), static_cast<int>(h), type, nbands,
                                 const_cast<int*>(bands), pixel, line, elem, nullptr);
  if (err != CE_None) {
    // GDAL's own message mostly begins with the file's name already.
    const std::string why = QuietGdal::last("cannot read the pixel values");
    throw RuntimeError(why.starts_with(path.string()) ? why : path.string() + ": " + why);
  }
  if (type != GDT_Float32 && type != GDT_Float64) return;
  if (masked && type == GDT_Float32) {
    mask_invalid(ds, path, bands, nbands, x, y, w, h, reinterpret_cast<float*>(base), out_channels);
  } else if (masked) {
    mask_invalid(ds, path, bands, nbands, x, y, w, h, reinterpret_cast<double*>(base), out_channels);
  }
  // GDAL converted signed bytes as unsigned: 128..255 stand for -128..-1.
  for (int k = 0; k < nbands; ++k) {
    if (!gdal_band_signed_byte(*ds.GetRasterBand(bands[k]))) continue;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const std::size_t step = static_cast<std::size_t>(out_channels);
    auto fix = [&](auto* values) {
      for (std::size_t i = 0; i < n; ++i) {
        auto& v = values[i * step + static_cast<std::size_t>(k)];
        if (v >= 128) v -= 256;
      }
    };
    if (type == GDT_Float32) {
      fix(reinterpret_cast<float*>(base));
    } else {
      fix(reinterpret_cast<double*>(base));
    }
  }
}

}  // namespace

bool gdal_band_signed_byte(GDALRasterBand& band) {
  if (band.GetRasterDataType() != GDT_Byte) return false;
  const char* pixel_type = band.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
  return pixel_type != nullptr && EQUAL(pixel_type, "SIGNEDBYTE");
}

bool geotiff_name(std::string_view name) {
  const std::string l = lower(std::string(name));
  return l.ends_with(".tif") || l.ends_with(".tiff");
}

bool apple_double_name(std::string_view name) { return name.starts_with("._"); }

std::string apple_double_note(std::size_t files) {
  if (files == 0) return {};
  return "Skipping " + std::to_string(files) +
         " file(s) whose names begin with \"._\", for their names, whatever they hold (a copy through a Mac leaves "
         "such a file beside each file on a FAT or exFAT disk): rename a raster named so to read it.";
}

namespace {

bool labelled_alpha(GDALRasterBand* b) { return b != nullptr && b->GetColorInterpretation() == GCI_AlphaBand; }

// The values an opaque pixel of an alpha band may hold: 2^NBITS - 1 in a
// band of fewer bits; else 255 (what gdalwarp -dstalpha writes in Byte,
// 32-bit and float bands, and what a Byte alpha keeps when gdal_translate
// -ot retypes it), the largest value of a 16-bit type, and 1 in a float
// band (an alpha rescaled to 0..1, as gdal_translate -scale 0 255 0 1
// leaves it).
std::vector<double> alpha_maxima(GDALRasterBand& b) {
  const GDALDataType type = b.GetRasterDataType();
  if (!GDALDataTypeIsFloating(type)) {
    if (const char* nbits = b.GetMetadataItem("NBITS", "IMAGE_STRUCTURE"); nbits != nullptr) {
      const int n = std::atoi(nbits);
      if (n >= 1 && n < 32) return {std::ldexp(1.0, n) - 1.0};
    }
  }
  if (type == GDT_UInt16) return {255.0, 65535.0};
  if (type == GDT_Int16) return {255.0, 32767.0};
  if (GDALDataTypeIsFloating(type)) return {255.0, 1.0};
  return {255.0};
}

// How far from the edge of a transparent area a resampling kernel leaves
// data under pixels it made transparent (the overshoot of cubic and Lanczos
// kernels below 0 beside an opaque pixel): 3 pixels, Lanczos' radius.
constexpr int kKernelRing = 3;
// How far from a transparent pixel blends and kernels leave values between
// transparent and opaque: gdalwarp -cblend 10 ramps the alpha over 10
// pixels on either side of the cut line (21 pixels from the first
// transparent one to the first opaque one), and resampling kernels reach
// 2-3 pixels beyond, each at the output's resolution.
constexpr int kEdgeReach = 24;
// How far from an opaque pixel a lossy codec (JPEG, WEBP) leaves the data
// it smeared under transparent pixels: its blocks of 16 x 16 (8 x 8, or
// twice that for subsampled colour) straddle the edge, beside a kernel's
// ring. Within kEdgeReach, the rows a strip reads beside it.
constexpr int kLossyRing = 16 + kKernelRing;
static_assert(kLossyRing <= kEdgeReach);
// "Nearly all": the share (in hundredths) of pixels that must keep to an
// edge; the rest is the slack of odd pixels a tool leaves.
constexpr std::uint64_t kNearlyAll = 99;

// How often a band labelled alpha holds one of its candidate maxima, how
// often it lies far outside [0, that maximum] (further than a quarter of
// it, which resampling kernels never overshoot by: cubic leaves -4168
// below a 32767 alpha), and how often between (neither transparent nor at
// the maximum), those within kEdgeReach of a transparent pixel apart.
struct AlphaTally {
  double top = 0;
  std::uint64_t at_top = 0, far = 0, between = 0, between_at_edges = 0;
};

// The values of one band labelled alpha, and what lies under its
// transparent pixels (at 0 or below, or NaN), over a file or over every
// file of an input: sums only, so that the records of files add up to the
// record of their input.
struct AlphaRecord {
  int band = 0;
  std::uint64_t pixels = 0, transparent = 0;
  // Transparent pixels under empty data bands (each other band 0, NaN or
  // its file's nodata value), and those under data within kKernelRing of
  // an opaque pixel (alpha above 0).
  std::uint64_t under_empty = 0, under_data_at_edges = 0;
  // Pixels of files that hold no band but the ones labelled alpha.
  std::uint64_t alone = 0;
  // Files, and those whose other bands all declare a nodata value.
  std::uint64_t files = 0, nodata_files = 0;
  bool floating = false;  // a floating-point band
  int count = 0;          // bands of its file
  double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
  std::vector<AlphaTally> tops;

  void add(const AlphaRecord& o) {
    pixels += o.pixels;
    transparent += o.transparent;
    under_empty += o.under_empty;
    under_data_at_edges += o.under_data_at_edges;
    alone += o.alone;
    files += o.files;
    nodata_files += o.nodata_files;
    floating = floating || o.floating;
    count = std::max(count, o.count);
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    for (const AlphaTally& t : o.tops) {
      auto it = std::find_if(tops.begin(), tops.end(), [&](const AlphaTally& u) { return u.top == t.top; });
      if (it == tops.end()) {
        tops.push_back(t);
      } else {
        it->at_top += t.at_top;
        it->far += t.far;
        it->between += t.between;
        it->between_at_edges += t.between_at_edges;
      }
    }
  }
};

// What a file holds that decides how its bands labelled alpha are read.
struct FileAlpha {
  std::vector<AlphaRecord> bands;
};

// Sets out[i] where a set flag of `in` (w x h, row-major) lies within
// `reach` pixels (Chebyshev) of pixel i: a max filter along the rows, then
// along the columns, each a sliding count.
void dilate(const std::vector<std::uint8_t>& in, int w, int h, int reach, std::vector<std::uint8_t>& out,
            std::vector<std::uint8_t>& along_rows) {
  const std::size_t W = static_cast<std::size_t>(w);
  along_rows.assign(in.size(), 0);
  for (int r = 0; r < h; ++r) {
    const std::uint8_t* row = in.data() + static_cast<std::size_t>(r) * W;
    std::uint8_t* dst = along_rows.data() + static_cast<std::size_t>(r) * W;
    int count = 0;
    for (int c = 0; c < std::min(reach, w); ++c) count += row[c];
    for (int c = 0; c < w; ++c) {
      if (c + reach < w) count += row[c + reach];
      if (c - reach - 1 >= 0) count -= row[c - reach - 1];
      dst[c] = count > 0 ? 1 : 0;
    }
  }
  out.assign(in.size(), 0);
  std::vector<int> counts(W, 0);
  auto add_row = [&](int r, int sign) {
    const std::uint8_t* row = along_rows.data() + static_cast<std::size_t>(r) * W;
    for (std::size_t c = 0; c < W; ++c) counts[c] += sign * row[c];
  };
  for (int r = 0; r < std::min(reach, h); ++r) add_row(r, 1);
  for (int r = 0; r < h; ++r) {
    if (r + reach < h) add_row(r + reach, 1);
    if (r - reach - 1 >= 0) add_row(r - reach - 1, -1);
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(r) * W;
    for (std::size_t c = 0; c < W; ++c) dst[c] = counts[c] > 0 ? 1 : 0;
  }
}

RuntimeError band_read_error(GDALDataset& ds, int number, const char* what) {
  return RuntimeError(std::string(ds.GetDescription()) + ": band " + std::to_string(number) + what + ": " +
                      QuietGdal::last("cannot read the band"));
}

// GDAL converts signed bytes as unsigned: 128..255 stand for -128..-1.
void signed_bytes_as_such(GDALRasterBand& band, std::vector<double>& values) {
  if (!gdal_band_signed_byte(band)) return;
  for (double& v : values) {
    if (v >= 128) v -= 256;
  }
}

// Reads rows [y, y + n) of band `number` as float64 into `out` (w * n
// values), signed bytes as such.
void read_rows(GDALDataset& ds, int number, int y, int n, std::vector<double>& out, const char* what) {
  GDALRasterBand& band = *ds.GetRasterBand(number);
  const int w = ds.GetRasterXSize();
  out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(n));
  if (band.RasterIO(GF_Read, 0, y, w, n, out.data(), w, n, GDT_Float64, 0, 0, nullptr) != CE_None) {
    throw band_read_error(ds, number, what);
  }
  signed_bytes_as_such(band, out);
}

// Whether a value of a band holds nothing: 0, NaN, or the band's
// nodata value, compared as the readers compare it (a float32 band's as
// GDAL does, so a six-digit extreme matches the value it stands for).
struct EmptyValue {
  std::optional<double> nodata;
  bool single = false;
  EmptyValue(GDALDataset& ds, int band)
      : nodata(gdal_band_nodata(ds, band)), single(ds.GetRasterBand(band)->GetRasterDataType() == GDT_Float32) {}
  bool operator()(double v) const {
    if (v == 0 || std::isnan(v)) return true;
    if (!nodata) return false;
    if (std::isnan(*nodata)) return false;
    return v == *nodata || (single && is_float32_fill(static_cast<float>(v), static_cast<float>(*nodata)));
  }
};

// Clears each set flag of `empty` where `values` of band `band` hold
// something (EmptyValue); whether any flag is left set.
bool keep_empty(GDALDataset& ds, int band, const std::vector<double>& values, std::vector<std::uint8_t>& empty) {
  const EmptyValue is_empty(ds, band);
  bool any = false;
  for (std::size_t i = 0; i < empty.size(); ++i) {
    if (empty[i] && !is_empty(values[i])) empty[i] = 0;
    any = any || empty[i] != 0;
  }
  return any;
}

// Flags (w * n, 1 = empty) the pixels of rows [y, y + n) where every band
// of `others` holds nothing (EmptyValue).
void empty_pixels(GDALDataset& ds, const std::vector<int>& others, int y, int n, std::vector<std::uint8_t>& empty,
                  std::vector<double>& scratch) {
  empty.assign(static_cast<std::size_t>(ds.GetRasterXSize()) * static_cast<std::size_t>(n), 1);
  for (const int b : others) {
    read_rows(ds, b, y, n, scratch, "");
    keep_empty(ds, b, scratch, empty);
  }
}

// Whether the file's pixels went through a lossy codec (JPEG, WEBP), as
// GDAL reports its compression.
bool lossy_compression(GDALDataset& ds) {
  const char* c = ds.GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE");
  if (c == nullptr) return false;
  const std::string name = lower(c);
  if (name.find("jpeg") != std::string::npos) return true;
  if (name.find("webp") == std::string::npos) return false;
  const char* lossless = ds.GetMetadataItem("WEBP_LOSSLESS", "IMAGE_STRUCTURE");
  return lossless == nullptr || lower(lossless) != "true";
}

// Reads each band labelled alpha and the other bands in strips of rows, a
// strip with kEdgeReach rows beside it on either side, so that a large file
// costs a strip of a few bands in memory, never a plane. The other bands
// are read only where a strip holds a transparent pixel.
FileAlpha tally_file(GDALDataset& ds, const std::vector<int>& labelled) {
  FileAlpha out;
  std::vector<int> others;
  // Every other band declares a nodata value: GDAL then masks them by it
  // (GMF_NODATA), never by a band labelled alpha.
  bool nodata = true;
  for (int b = 1; b <= ds.GetRasterCount(); ++b) {
    if (std::find(labelled.begin(), labelled.end(), b) != labelled.end()) continue;
    others.push_back(b);
    nodata = nodata && (ds.GetRasterBand(b)->GetMaskFlags() & GMF_NODATA) != 0;
  }
  nodata = nodata && !others.empty();
  for (const int b : labelled) {
    AlphaRecord r;
    r.band = b;
    r.files = 1;
    r.nodata_files = nodata ? 1 : 0;
    r.count = ds.GetRasterCount();
    r.floating = GDALDataTypeIsFloating(ds.GetRasterBand(b)->GetRasterDataType()) != 0;
    for (const double top : alpha_maxima(*ds.GetRasterBand(b))) r.tops.push_back({top});
    out.bands.push_back(std::move(r));
  }
  // Under a transparent pixel beside an opaque one, a lossy codec leaves
  // what it smeared from the opaque side: nothing a writer put there.
  const bool lossy = lossy_compression(ds);
  const int ring = lossy ? kLossyRing : kKernelRing;
  const int w = ds.GetRasterXSize(), h = ds.GetRasterYSize();
  if (w <= 0 || h <= 0) return out;
  const std::size_t W = static_cast<std::size_t>(w);
  // About a million pixels a strip, and no fewer rows than the rows read
  // beside it, so that a very wide file reads its alpha at most three times.
  const int rows = std::max(1, std::min(h, std::max(kEdgeReach, (1 << 20) / std::max(w, 1))));
  std::vector<double> alpha, scratch;
  std::vector<std::uint8_t> transparent, opaque, near_transparent, near_opaque, along_rows, empty;
  QuietGdal quiet;
  for (int y = 0; y < h; y += rows) {
    const int n = std::min(rows, h - y);
    const int lo = std::max(0, y - kEdgeReach), hi = std::min(h, y + n + kEdgeReach);
    const std::size_t first = static_cast<std::size_t>(y - lo) * W, last = first + static_cast<std::size_t>(n) * W;
    bool empty_read = false;
    for (AlphaRecord& rec : out.bands) {
      read_rows(ds, rec.band, lo, hi - lo, alpha, " (labelled alpha)");
      transparent.assign(alpha.size(), 0);
      bool any_transparent = false, strip_transparent = false;
      for (std::size_t i = 0; i < alpha.size(); ++i) {
        const double v = alpha[i];
        const bool clear = !(v > 0);  // 0, below (a kernel's overshoot) or NaN
        transparent[i] = clear ? 1 : 0;
        any_transparent = any_transparent || clear;
        if (clear && i >= first && i < last) strip_transparent = true;
      }
      rec.pixels += last - first;
      if (others.empty()) rec.alone += last - first;
      if (any_transparent) dilate(transparent, w, hi - lo, kEdgeReach, near_transparent, along_rows);
      if (strip_transparent) {
        opaque.resize(transparent.size());
        for (std::size_t i = 0; i < transparent.size(); ++i) opaque[i] = transparent[i] ^ 1;
        dilate(opaque, w, hi - lo, ring, near_opaque, along_rows);
      }
      if (strip_transparent && !others.empty() && !empty_read) {
        empty_pixels(ds, others, y, n, empty, scratch);
        empty_read = true;
      }
      for (std::size_t i = first; i < last; ++i) {
        const double v = alpha[i];
        if (transparent[i]) {
          ++rec.transparent;
          if (!others.empty()) {
            if (empty[i - first] || (lossy && near_opaque[i])) {
              ++rec.under_empty;
            } else if (near_opaque[i]) {
              ++rec.under_data_at_edges;
            }
          }
        }
        if (std::isnan(v)) continue;  // no value of a mask
        rec.min = std::min(rec.min, v);
        rec.max = std::max(rec.max, v);
        for (AlphaTally& t : rec.tops) {
          if (v == t.top) {
            ++t.at_top;
            continue;
          }
          if (v < -t.top / 4 || v > t.top + t.top / 4) ++t.far;
          if (v > 0) {
            ++t.between;
            if (any_transparent && near_transparent[i]) ++t.between_at_edges;
          }
        }
      }
    }
  }
  return out;
}

double share_of(std::uint64_t n, std::uint64_t of) { return of == 0 ? 0.0 : static_cast<double>(n) / of; }

// Whether the values of a band labelled alpha are a mask's (most of its
// pixels transparent or opaque, at its maximum (the candidate it holds
// most), the opaque ones no rarity among those not transparent, nothing far
// outside [0, maximum], and values between only beside transparent
// pixels); its tally at that maximum where they are, else null.
const AlphaTally* mask_maximum(const AlphaRecord& r) {
  const AlphaTally* best = nullptr;
  for (const AlphaTally& t : r.tops) {
    if (best == nullptr || t.at_top > best->at_top) best = &t;
  }
  if (best == nullptr || best->at_top == 0 || best->far != 0) return nullptr;
  const std::uint64_t opaque = best->at_top, rest = r.pixels - r.transparent;
  if (!((r.transparent + opaque) * 2 > r.pixels && opaque * 4 >= rest)) return nullptr;
  // Values between without a transparent pixel to edge: no mask's values.
  if (r.transparent == 0 && best->between != 0) return nullptr;
  return best;
}

// A band labelled alpha is the mask only where GDAL would read it as one
// and it holds nothing the mask does not say. GDAL reads it as data where
// the other bands declare a nodata value in every file (it masks them by
// that value) and where it is a float band that reaches 1, as near-infrared
// rescaled to 0..1 does as well as an alpha so rescaled. Otherwise: a
// mask's values (mask_maximum); a file with other bands to mask; data bands
// that hold nothing under at least half of its transparent pixels and under
// nearly all of them but a kernel's ring beside opaque pixels (every GDAL
// tool that adds an alpha leaves the data bands empty where it is 0, and so
// does resampling them); and its values between at the edges of its
// transparent areas, as blends and resampling kernels leave them. A flag,
// classes, a probability or a water band hold data under their zeros;
// near-infrared at a swath edge holds its values between all over the
// scene. Whatever fails is said (AlphaBand::why), and the band is stored: a
// true alpha stored costs a band, a data band dropped costs its data.
AlphaBand verdict_of(const AlphaRecord& r) {
  AlphaBand out;
  out.band = r.band;
  out.bands = r.count;
  out.nodata = r.files != 0 && r.nodata_files == r.files;
  if (r.min <= r.max) {  // else every value was NaN
    out.min = r.min;
    out.max = r.max;
  }
  const AlphaTally* best = mask_maximum(r);
  out.mask_values = best != nullptr;
  if (best != nullptr) out.opaque = best->top;
  if (out.nodata) {
    out.why = AlphaBand::Why::nodata;
    return out;
  }
  if (best == nullptr) {
    out.why = AlphaBand::Why::values;
    return out;
  }
  if (r.alone != 0) {
    out.why = AlphaBand::Why::alone;
    return out;
  }
  if (r.floating && r.max == 1.0) {
    out.why = AlphaBand::Why::unit_float;
    return out;
  }
  if (r.under_empty * 2 < r.transparent) {
    out.why = AlphaBand::Why::data_under;
    out.share = share_of(r.transparent - r.under_empty, r.transparent);
    return out;
  }
  const std::uint64_t at_edges = r.under_empty + r.under_data_at_edges;
  if (at_edges * 100 < r.transparent * kNearlyAll) {
    out.why = AlphaBand::Why::data_inside;
    out.share = share_of(r.transparent - at_edges, r.transparent);
    return out;
  }
  if (best->between_at_edges * 100 < best->between * kNearlyAll) {
    out.why = AlphaBand::Why::between_inside;
    out.share = share_of(best->between - best->between_at_edges, best->between);
    return out;
  }
  out.why = AlphaBand::Why::none;
  out.mask = true;
  return out;
}

std::vector<AlphaBand> verdicts_of(const FileAlpha& f) {
  std::vector<AlphaBand> out;
  for (const AlphaRecord& r : f.bands) out.push_back(verdict_of(r));
  return out;
}

// The records of the files read so far. Chunk reads open one file many
// times and ask at every window; a file written again since is read again.
struct AlphaKey {
  std::string path;
  std::uintmax_t size = 0;
  std::int64_t modified = 0;
  auto operator<=>(const AlphaKey&) const = default;
};

struct AlphaEntry {
  std::mutex reading;
  std::optional<FileAlpha> record;
};

// Entries by file, each file once: a version of a file replaces the one read
// before it. Bounded by the memory they take, the oldest forgotten first, so
// that a run reads each of its files once however many it has (a record is
// a few hundred bytes: the bound holds some hundred thousand files), and a
// long process that reads ever new files holds no more than that.
template <typename V>
class FileEntries {
 public:
  static constexpr std::size_t kBytes = std::size_t{48} << 20;

  V* find(const AlphaKey& key) {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  V& at(const AlphaKey& key) {
    if (V* v = find(key)) return *v;
    // Older versions of the file sort right before or after it.
    for (auto it = map_.lower_bound(AlphaKey{key.path, 0, std::numeric_limits<std::int64_t>::min()});
         it != map_.end() && it->first.path == key.path;) {
      it = forget(it);
    }
    order_.push_back(key);
    const auto added = map_.emplace(key, Slot{V{}, std::prev(order_.end())}).first;
    bytes_ += cost(key);
    while (bytes_ > kBytes && order_.front() != key) forget(map_.find(order_.front()));
    return added->second.value;
  }

 private:
  struct Slot {
    V value;
    typename std::list<AlphaKey>::iterator order;  // its place in `order_`
  };
  using Entry = typename std::map<AlphaKey, Slot>::iterator;

  Entry forget(Entry it) {
    bytes_ -= cost(it->first);
    order_.erase(it->second.order);
    return map_.erase(it);
  }

  static std::size_t cost(const AlphaKey& k) { return k.path.size() + 256; }
  std::map<AlphaKey, Slot> map_;
  std::list<AlphaKey> order_;  // the keys of `map_`, oldest first
  std::size_t bytes_ = 0;
};

std::optional<AlphaKey> alpha_key(const fs::path& file) {
  std::error_code ec;
  const fs::path path = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto modified = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return AlphaKey{path.string(), size,
                  static_cast<std::int64_t>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count())};
}

std::optional<AlphaKey> alpha_key(GDALDataset& ds) { return alpha_key(fs::path(ds.GetDescription())); }

std::vector<int> labelled_bands(GDALDataset& ds) {
  std::vector<int> labelled;
  for (int b = 1; b <= ds.GetRasterCount(); ++b) {
    if (labelled_alpha(ds.GetRasterBand(b))) labelled.push_back(b);
  }
  return labelled;
}

std::mutex alpha_mutex;

FileEntries<std::shared_ptr<AlphaEntry>>& alpha_records() {
  static FileEntries<std::shared_ptr<AlphaEntry>> records;
  return records;
}

// The record of a file read before (of a file without a band labelled
// alpha too), else none.
std::optional<FileAlpha> known_file_alpha(const AlphaKey& key) {
  std::shared_ptr<AlphaEntry> entry;
  {
    std::lock_guard lock(alpha_mutex);
    const auto* found = alpha_records().find(key);
    if (found == nullptr) return std::nullopt;
    entry = *found;
  }
  std::lock_guard reading(entry->reading);
  return entry->record;
}

// The file's own record, read once per version of the file.
FileAlpha file_alpha(GDALDataset& ds, const std::optional<AlphaKey>& key, const std::vector<int>& labelled) {
  if (!key) return tally_file(ds, labelled);  // not a file on disk: nothing to key it by
  std::shared_ptr<AlphaEntry> entry;
  {
    std::lock_guard lock(alpha_mutex);
    auto& slot = alpha_records().at(*key);
    if (!slot) slot = std::make_shared<AlphaEntry>();
    entry = slot;
  }
  // One thread reads a file; the others of that file wait for its record.
  std::lock_guard reading(entry->reading);
  if (!entry->record) entry->record = tally_file(ds, labelled);
  return *entry->record;
}

// The verdicts of the inputs judged so far (judge_input_alpha), by file.
FileEntries<std::shared_ptr<const std::vector<AlphaBand>>>& input_verdicts() {
  static FileEntries<std::shared_ptr<const std::vector<AlphaBand>>> verdicts;
  return verdicts;
}

std::string alpha_value_text(double v) {
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<std::int64_t>(v));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// "40 %": whole percents, but never 0 or 100 where the share is neither.
std::string percent_text(double share) {
  double p = std::round(share * 100);
  if (p == 0 && share > 0) p = 1;
  if (p == 100 && share < 1) p = 99;
  return std::to_string(static_cast<int>(p)) + " %";
}

}  // namespace

namespace {

// The verdict of the bands `labelled` of `ds`, the file `key` names: its
// input's where judge_input_alpha judged one, else its own.
std::vector<AlphaBand> alpha_verdict(GDALDataset& ds, const std::optional<AlphaKey>& key,
                                     const std::vector<int>& labelled) {
  if (key) {
    std::shared_ptr<const std::vector<AlphaBand>> input;
    {
      std::lock_guard lock(alpha_mutex);
      if (const auto* found = input_verdicts().find(*key)) input = *found;
    }
    if (input) {
      std::vector<AlphaBand> out;
      for (const int b : labelled) {
        const auto it = std::find_if(input->begin(), input->end(), [b](const AlphaBand& a) { return a.band == b; });
        if (it == input->end()) break;
        out.push_back(*it);
      }
      if (out.size() == labelled.size()) return out;
    }
  }
  return verdicts_of(file_alpha(ds, key, labelled));
}

}  // namespace

std::vector<AlphaBand> alpha_bands(GDALDataset& ds) {
  const std::vector<int> labelled = labelled_bands(ds);
  if (labelled.empty()) return {};
  return alpha_verdict(ds, alpha_key(ds), labelled);
}

std::vector<AlphaBand> judge_input_alpha(const std::vector<fs::path>& files) {
  std::vector<AlphaRecord> merged;
  std::vector<AlphaKey> keys;
  for (const fs::path& file : files) {
    const std::optional<AlphaKey> key = alpha_key(file);
    std::optional<FileAlpha> known = key ? known_file_alpha(*key) : std::nullopt;
    if (!known) {
      std::string why;
      GdalDatasetPtr ds = gdal_detail::open_gtiff_only(file, why);
      if (!ds) continue;  // the reading of the file names why
      known = file_alpha(*ds, key, labelled_bands(*ds));
    }
    const FileAlpha& f = *known;
    if (f.bands.empty()) continue;
    if (key) keys.push_back(*key);
    for (const AlphaRecord& r : f.bands) {
      auto it = std::find_if(merged.begin(), merged.end(), [&](const AlphaRecord& m) { return m.band == r.band; });
      if (it == merged.end()) {
        merged.push_back(r);
      } else {
        it->add(r);
      }
    }
  }
  std::sort(merged.begin(), merged.end(), [](const AlphaRecord& a, const AlphaRecord& b) { return a.band < b.band; });
  auto verdict = std::make_shared<std::vector<AlphaBand>>();
  for (const AlphaRecord& r : merged) verdict->push_back(verdict_of(r));
  std::lock_guard lock(alpha_mutex);
  auto& verdicts = input_verdicts();
  for (const AlphaKey& k : keys) verdicts.at(k) = verdict;
  return *verdict;
}

namespace {

// The command that turns the verdict of `a` the other way, as GDAL's own
// tools do it: a mask labelled a band of values again, or a band with a
// mask's values beside other bands made the file's mask. Empty where none
// applies.
std::string verdict_change(const AlphaBand& a, const std::vector<AlphaBand>& labelled) {
  const std::string n = std::to_string(a.band);
  if (a.mask) return " (gdal_edit.py -colorinterp_" + n + " undefined FILE keeps it as a band)";
  if (!a.mask_values || a.why == AlphaBand::Why::alone) return {};
  std::string keep;
  for (int b = 1; b <= a.bands; ++b) {
    if (std::none_of(labelled.begin(), labelled.end(), [b](const AlphaBand& l) { return l.band == b; }))
      keep += " -b " + std::to_string(b);
  }
  if (keep.empty()) return {};
  return " (gdal_translate" + keep + " -mask " + n + " IN OUT makes it the file's mask)";
}

}  // namespace

std::string alpha_band_line(const std::vector<AlphaBand>& bands) {
  std::string out;
  for (const AlphaBand& a : bands) {
    if (!out.empty()) out += "; ";
    out += "band " + std::to_string(a.band);
    // "0-200", but "-1 to 200": a minus sign beside the dash would read as a range of its own.
    const std::string range = alpha_value_text(a.min) + (a.min < 0 ? " to " : "-") + alpha_value_text(a.max);
    const std::string held = a.min == a.max ? "the value " + alpha_value_text(a.min) : "values " + range;
    // "its 0 pixels", or where a kernel left values below 0 as well "its pixels at 0 or below".
    const std::string zeros = a.min < 0 ? "its pixels at 0 or below" : "its 0 pixels";
    switch (a.mask ? AlphaBand::Why::none : a.why) {
      case AlphaBand::Why::none:
        out += " is an alpha band: read as the mask of the other bands, not stored";
        break;
      case AlphaBand::Why::alone:
        out += " is labelled alpha but its file holds no other band: stored as a band";
        break;
      case AlphaBand::Why::nodata:
        out +=
            " is labelled alpha, but the other bands declare a nodata value, which marks their no data: stored as "
            "a band";
        break;
      case AlphaBand::Why::unit_float:
        out += " is labelled alpha but is a float band of " + held +
               ", which GDAL reads as data, as it reads near-infrared rescaled to 0..1: stored as a band";
        break;
      case AlphaBand::Why::data_under:
        out += " is labelled alpha but data lie under " + percent_text(a.share) + " of " + zeros + ": stored as a band";
        break;
      case AlphaBand::Why::data_inside:
        out += " is labelled alpha but data lie under " + percent_text(a.share) + " of " + zeros +
               ", away from the edges of its transparent areas: stored as a band";
        break;
      case AlphaBand::Why::between_inside:
        out += " is labelled alpha but " + percent_text(a.share) + " of its values between 0 and " +
               alpha_value_text(a.opaque) + " lie away from the edges of " + zeros + ": stored as a band";
        break;
      case AlphaBand::Why::values:
        out += " is labelled alpha but holds " + held + ": stored as a band";
        break;
    }
    out += verdict_change(a, bands);
  }
  return out;
}

namespace {

// The bands of `ds` but the alpha bands among `alphas` that are masks.
std::vector<int> bands_but_masks(GDALDataset& ds, const std::vector<AlphaBand>& alphas) {
  std::vector<int> out;
  for (int b = 1; b <= ds.GetRasterCount(); ++b) {
    const bool mask =
        std::any_of(alphas.begin(), alphas.end(), [b](const AlphaBand& a) { return a.band == b && a.mask; });
    if (!mask) out.push_back(b);
  }
  return out;
}

}  // namespace

std::vector<int> gdal_data_bands(GDALDataset& ds) { return bands_but_masks(ds, alpha_bands(ds)); }

namespace {

void read_mask_window(GDALRasterBand* band, const fs::path& path, std::int64_t x, std::int64_t y, std::int64_t w,
                      std::int64_t h, void* buffer, GDALDataType type) {
  QuietGdal quiet;
  if (band->RasterIO(GF_Read, static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h),
                     buffer, static_cast<int>(w), static_cast<int>(h), type, 0, 0, nullptr) != CE_None) {
    const std::string why = QuietGdal::last("cannot read the mask");
    throw RuntimeError(why.starts_with(path.string()) ? why : path.string() + ": " + why);
  }
}

// Adds to `marks` (w * h flags) the pixels where the GDAL mask band `mask` is 0.
void mark_masked(GDALRasterBand* mask, const fs::path& path, std::int64_t x, std::int64_t y, std::int64_t w,
                 std::int64_t h, std::vector<std::uint8_t>& marks) {
  std::vector<std::uint8_t> m(marks.size());
  read_mask_window(mask, path, x, y, w, h, m.data(), GDT_Byte);
  for (std::size_t i = 0; i < m.size(); ++i) marks[i] |= m[i] == 0 ? 1 : 0;
}

// The mask of band `b` when it has one of its own (a mask per band: GDAL
// reports no flag for it), else null.
GDALRasterBand* own_mask(GDALDataset& ds, int b) {
  GDALRasterBand* band = b >= 1 && b <= ds.GetRasterCount() ? ds.GetRasterBand(b) : nullptr;
  return band != nullptr && band->GetMaskFlags() == 0 ? band->GetMaskBand() : nullptr;
}

// Band `b` over the window as float64 into `out` (resized to w * h),
// signed bytes as such.
void read_window_f64(GDALDataset& ds, const fs::path& path, int b, std::int64_t x, std::int64_t y, std::int64_t w,
                     std::int64_t h, std::vector<double>& out) {
  GDALRasterBand* band = ds.GetRasterBand(b);
  out.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  read_mask_window(band, path, x, y, w, h, out.data(), GDT_Float64);
  signed_bytes_as_such(*band, out);
}

// Adds to `marks` the pixels of the window where the band labelled alpha
// `alpha`, stored as a band, is transparent (0 or below, or NaN) and every
// band of `others` holds nothing (0, NaN or its nodata value): a pixel that
// holds no value anywhere, as a tool that adds an alpha leaves it. The
// other bands are read only where the window holds such an alpha pixel.
void mark_empty_transparent(GDALDataset& ds, const fs::path& path, int alpha, const std::vector<int>& others,
                            std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h,
                            std::vector<std::uint8_t>& marks) {
  std::vector<double> values;
  read_window_f64(ds, path, alpha, x, y, w, h, values);
  std::vector<std::uint8_t> out(values.size());
  bool any = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = values[i] > 0 ? 0 : 1;
    any = any || out[i] != 0;
  }
  for (auto b = others.begin(); any && b != others.end(); ++b) {
    read_window_f64(ds, path, *b, x, y, w, h, values);
    any = keep_empty(ds, *b, values, out);
  }
  if (!any) return;
  for (std::size_t i = 0; i < out.size(); ++i) marks[i] |= out[i];
}

// Whether band `b` labelled alpha holds a mask's values in this file, judged
// by the file alone: a date whose band is a mask among dates of
// near-infrared has its empty transparent pixels taken out, the others none
// (unless the band holds a mask's values over the whole input).
bool own_mask_values(GDALDataset& ds, const std::optional<AlphaKey>& key, const std::vector<int>& labelled, int b) {
  const FileAlpha f = file_alpha(ds, key, labelled);
  const auto it = std::find_if(f.bands.begin(), f.bands.end(), [b](const AlphaRecord& r) { return r.band == b; });
  return it != f.bands.end() && mask_maximum(*it) != nullptr;
}

// Marks (1 = invalid) the pixels the file's masks of every band take out:
// its per-dataset mask, its alpha bands that are masks, and where a band
// labelled alpha is stored as a band, the pixels it makes transparent that
// hold nothing in the other bands. False, `marks` untouched, without such
// a mask.
bool dataset_marks(GDALDataset& ds, const fs::path& path, std::int64_t x, std::int64_t y, std::int64_t w,
                   std::int64_t h, std::vector<std::uint8_t>& marks) {
  const std::vector<int> labelled = labelled_bands(ds);
  // The file is keyed once for its verdict and its own record.
  const std::optional<AlphaKey> key = labelled.empty() ? std::nullopt : alpha_key(ds);
  const std::vector<AlphaBand> judged = labelled.empty() ? std::vector<AlphaBand>{} : alpha_verdict(ds, key, labelled);
  std::vector<GDALRasterBand*> alphas;
  std::vector<int> stored, others;
  for (int b = 1; b <= ds.GetRasterCount(); ++b) {
    const auto it = std::find_if(judged.begin(), judged.end(), [b](const AlphaBand& a) { return a.band == b; });
    if (it == judged.end()) {
      others.push_back(b);
    } else if (it->mask) {
      alphas.push_back(ds.GetRasterBand(b));
    } else if (it->mask_values || own_mask_values(ds, key, labelled, b)) {
      // A flag, classes or near-infrared: a pixel 0 in every band is a value.
      stored.push_back(b);
    }
  }
  // A band labelled alpha alone in its file is a band of values, its zeros too.
  if (others.empty()) stored.clear();
  const std::vector<int> data = bands_but_masks(ds, judged);
  // GDAL takes an alpha band for the mask of the others only in some
  // layouts and types (grey and alpha, RGBA; unsigned 8 or 16 bits): the
  // alpha band gdalwarp adds to two int16 bands it leaves unused. So every
  // alpha band that is a mask is read below as itself, whatever GDAL makes
  // of it, and one that holds values is no mask, whatever GDAL makes of it.
  GDALRasterBand* dataset_mask = nullptr;
  if (!data.empty()) {
    GDALRasterBand* first = ds.GetRasterBand(data.front());
    const int flags = first->GetMaskFlags();
    if ((flags & GMF_PER_DATASET) != 0 && (flags & GMF_ALPHA) == 0) dataset_mask = first->GetMaskBand();
  }
  if (alphas.empty() && dataset_mask == nullptr && stored.empty()) return false;
  check_window(ds, path, x, y, w, h);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  marks.assign(n, 0);
  if (dataset_mask != nullptr) mark_masked(dataset_mask, path, x, y, w, h, marks);
  std::vector<double> a;
  for (GDALRasterBand* band : alphas) {
    a.resize(n);
    read_mask_window(band, path, x, y, w, h, a.data(), GDT_Float64);
    for (std::size_t i = 0; i < n; ++i) marks[i] |= a[i] > 0.0 ? 0 : 1;  // 0 (or NaN) is transparent
  }
  for (const int b : stored) mark_empty_transparent(ds, path, b, others, x, y, w, h, marks);
  return true;
}

// Adds to `marks` (w * h flags, or empty: then made) the pixels the mask of
// band `b` alone takes out. False, `marks` untouched, when it has none.
bool band_marks(GDALDataset& ds, const fs::path& path, int b, std::int64_t x, std::int64_t y, std::int64_t w,
                std::int64_t h, std::vector<std::uint8_t>& marks) {
  GDALRasterBand* mask = own_mask(ds, b);
  if (mask == nullptr) return false;
  check_window(ds, path, x, y, w, h);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (marks.size() != n) marks.assign(n, 0);
  mark_masked(mask, path, x, y, w, h, marks);
  return true;
}

}  // namespace

bool read_invalid_pixels(GDALDataset& ds, const fs::path& path, std::int64_t x, std::int64_t y, std::int64_t w,
                         std::int64_t h, std::vector<std::uint8_t>& invalid, const std::vector<int>& bands) {
  std::vector<std::uint8_t> marks;
  bool any = dataset_marks(ds, path, x, y, w, h, marks);
  for (const int b : bands.empty() ? gdal_data_bands(ds) : bands)
    any = band_marks(ds, path, b, x, y, w, h, marks) || any;
  if (!any) return false;
  invalid = std::move(marks);
  return true;
}

std::string skipped_files_line(std::string_view why, const std::vector<fs::path>& files) {
  if (files.empty()) return {};
  std::string line = "Skipping " + std::to_string(files.size()) + " file(s) " + std::string(why) + ":";
  for (std::size_t i = 0; i < files.size(); ++i) line += (i ? ", " : " ") + files[i].string();
  return line;
}

void GdalDatasetClose::operator()(GDALDataset* ds) const {
  if (ds) GDALClose(GDALDataset::ToHandle(ds));
}

GdalDatasetPtr open_geotiff(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw FileNotFoundError(path.string() + " not found");
  std::string why;
  GdalDatasetPtr ds = gdal_detail::open_gtiff_only(path, why);
  if (!ds) throw RuntimeError(path.string() + ": " + why);
  return ds;
}

std::string gdal_band_dtype(GDALDataset& ds, int band) {
  GDALRasterBand* b = ds.GetRasterBand(band);
  if (!b) return {};
  switch (b->GetRasterDataType()) {
    case GDT_Byte:
      return gdal_band_signed_byte(*b) ? "int8" : "uint8";
#if GDAL_VERSION_NUM >= 3070000
    case GDT_Int8:
      return "int8";
#endif
    case GDT_UInt16:
      return "uint16";
    case GDT_Int16:
      return "int16";
    case GDT_UInt32:
      return "uint32";
    case GDT_Int32:
      return "int32";
    case GDT_Float32:
      return "float32";
    case GDT_Float64:
      return "float64";
#if GDAL_VERSION_NUM >= 3050000
    // Named so that a container made from them records its input's type.
    case GDT_Int64:
      return "int64";
    case GDT_UInt64:
      return "uint64";
#endif
    default:
      return {};
  }
}

const OGRSpatialReference* gdal_spatial_ref(GDALDataset& ds) {
  QuietGdal quiet;
  const OGRSpatialReference* srs = ds.GetSpatialRef();
  if (srs && !srs->IsEmpty()) return srs;
  // No CRS after a failure GDAL reported is a CRS lost, not a file without
  // one: taken for none, it would make a file differ from itself.
  if (CPLGetLastErrorType() >= CE_Failure) {
    throw RuntimeError("GDAL could not build its CRS: " + QuietGdal::last("no reason given"));
  }
  return nullptr;
}

std::string gdal_wkt(const OGRSpatialReference& srs) {
  QuietGdal quiet;
  char* wkt = nullptr;
  const OGRErr err = srs.exportToWkt(&wkt);
  std::string out = err == OGRERR_NONE && wkt ? wkt : "";
  CPLFree(wkt);
  if (out.empty()) throw RuntimeError("GDAL could not write its CRS as WKT: " + QuietGdal::last("no reason given"));
  return out;
}

std::string gdal_crs_text(const OGRSpatialReference& srs) {
  const char* auth = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  if (auth && code && *auth && *code) return std::string(auth) + ":" + code;
  return gdal_wkt(srs);
}

std::optional<std::string> gdal_crs_text(GDALDataset& ds) {
  try {
    const OGRSpatialReference* srs = gdal_spatial_ref(ds);
    if (!srs) return std::nullopt;
    return gdal_crs_text(*srs);
  } catch (const RuntimeError& e) {
    throw RuntimeError(std::string(ds.GetDescription()) + ": " + e.what());
  }
}

namespace {

// The GeoKeyDirectory tag (34735, unsigned shorts) of the first image of a
// classic or big TIFF; empty when there is none or the file cannot be read
// as a TIFF.
std::vector<std::uint16_t> read_geokey_directory(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  auto bytes = [&](std::uint64_t at, std::uint64_t n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    f.clear();
    f.seekg(static_cast<std::streamoff>(at));
    if (!f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n))) b.clear();
    return b;
  };
  const std::vector<std::uint8_t> head = bytes(0, 16);
  if (head.size() != 16 || head[0] != head[1] || (head[0] != 'I' && head[0] != 'M')) return {};
  const bool little = head[0] == 'I';
  auto get = [little](const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[little ? i : n - 1 - i]) << (8 * i);
    return v;
  };
  const std::uint64_t magic = get(&head[2], 2);
  if (magic != 42 && magic != 43) return {};
  const bool big = magic == 43;
  const int word = big ? 8 : 4;  // the size of a count or an offset in an entry
  const std::uint64_t ifd = big ? get(&head[8], 8) : get(&head[4], 4);
  const std::vector<std::uint8_t> count = bytes(ifd, big ? 8 : 2);
  if (count.empty()) return {};
  const std::uint64_t entries = get(count.data(), big ? 8 : 2);
  const std::uint64_t entry_size = big ? 20 : 12;
  if (entries == 0 || entries > 4096) return {};
  const std::vector<std::uint8_t> table = bytes(ifd + count.size(), entries * entry_size);
  for (std::uint64_t e = 0; e < entries && !table.empty(); ++e) {
    const std::uint8_t* p = &table[e * entry_size];
    if (get(p, 2) != 34735) continue;
    const std::uint64_t n = get(p + 4, word);
    if (get(p + 2, 2) != 3 || n == 0 || n > 65536) return {};  // SHORT values only
    const std::vector<std::uint8_t> data = 2 * n <= static_cast<std::uint64_t>(word)
                                               ? std::vector<std::uint8_t>(p + 4 + word, p + 4 + word + 2 * n)
                                               : bytes(get(p + 4 + word, word), 2 * n);
    if (data.empty()) return {};
    std::vector<std::uint16_t> keys(n);
    for (std::uint64_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint16_t>(get(&data[2 * i], 2));
    return keys;
  }
  return {};
}

}  // namespace

std::optional<std::string> geokeys_crs(const fs::path& path) {
  const std::vector<std::uint16_t> dir = read_geokey_directory(path);
  if (dir.size() < 4) return std::nullopt;
  // Header (version, revision, minor revision, number of keys), then four
  // shorts a key: id, where its value is (0: the value itself), count, value.
  const std::size_t n = std::min<std::size_t>(dir[3], (dir.size() - 4) / 4);
  std::optional<std::uint16_t> model, projected, geographic;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint16_t* key = &dir[4 + 4 * k];
    if (key[1] != 0) continue;
    if (key[0] == 1024) model = key[3];       // GTModelTypeGeoKey
    if (key[0] == 2048) geographic = key[3];  // GeographicTypeGeoKey
    if (key[0] == 3072) projected = key[3];   // ProjectedCSTypeGeoKey
  }
  // 32767 is "defined by the other keys"; 0 and 32768 up are no code.
  auto coded = [](const std::optional<std::uint16_t>& v) { return v && *v > 0 && *v < 32767; };
  if (coded(projected)) return "EPSG:" + std::to_string(*projected);
  if (model != 1 && coded(geographic)) return "EPSG:" + std::to_string(*geographic);
  if (model == 1 || model == 2 || model == 3 || projected || geographic) return "a CRS of their own";
  return std::nullopt;
}

std::optional<std::string> crs_read_failure(const fs::path& path, const fs::path& reference_path,
                                            const std::optional<std::string>& before,
                                            const std::optional<std::string>& now) {
  if (before == now) return std::nullopt;
  std::error_code ec;
  const bool same_file = fs::equivalent(path, reference_path, ec) && !ec;
  if (!now) {
    if (const auto named = geokeys_crs(path)) {
      return "its CRS could not be read now (GDAL gave none where its georeferencing keys name " + *named + ")";
    }
    if (same_file) return "its CRS could not be read now (GDAL gave none where it gave " + *before + " before)";
  } else if (!before && same_file) {
    return "its CRS could not be read before (GDAL gave none where it gives " + *now + " now)";
  } else if (same_file) {
    // One file has one CRS: read otherwise (a WKT without its code when the
    // projection library ran short of memory), it was not read right.
    return "its CRS could not be read as before (GDAL gives " + *now + " where it gave " + *before + " before)";
  }
  return std::nullopt;
}

std::optional<double> gdal_band_nodata(GDALDataset& ds, int band) {
  GDALRasterBand* b = ds.GetRasterBand(band);
  if (!b) return std::nullopt;
  int has = 0;
  const double v = b->GetNoDataValue(&has);
  return has ? std::optional<double>(v) : std::nullopt;
}

namespace {

std::optional<std::string> non_empty(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string s(text);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && std::isspace(static_cast<unsigned char>(s[lead]))) ++lead;
  s.erase(0, lead);
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::vector<BandLabels> read_band_labels(GDALDataset& ds) {
  std::vector<BandLabels> out;
  QuietGdal quiet;
  for (const int b : gdal_data_bands(ds)) {
    GDALRasterBand* band = ds.GetRasterBand(b);
    BandLabels l;
    if (band == nullptr) {
      out.push_back(l);
      continue;
    }
    // A band converted from NetCDF names its variable and carries the
    // variable's attributes as metadata items; the same items may also sit
    // on the dataset as "<variable>#<attribute>".
    const std::optional<std::string> variable = non_empty(band->GetMetadataItem("NETCDF_VARNAME"));
    auto item = [&](const char* key) -> std::optional<std::string> {
      if (auto v = non_empty(band->GetMetadataItem(key))) return v;
      if (variable) return non_empty(ds.GetMetadataItem((*variable + "#" + key).c_str()));
      return std::nullopt;
    };
    l.name = non_empty(band->GetDescription());
    if (!l.name) l.name = variable;
    l.unit = non_empty(band->GetUnitType());
    if (!l.unit) l.unit = item("units");
    l.long_name = item("long_name");
    l.standard_name = item("standard_name");
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// The ".aux.xml" sidecar GDAL read beside a file; empty without one.
std::string pam_sidecar(GDALDataset& ds) {
  std::string out;
  char** files = ds.GetFileList();
  for (char** f = files; f != nullptr && *f != nullptr; ++f) {
    if (lower(*f).ends_with(".aux.xml")) {
      out = *f;
      break;
    }
  }
  CSLDestroy(files);
  return out;
}

// Which bands (GDAL numbers) a sidecar describes, and whether it declares
// their scale.
std::map<int, bool> sidecar_declares_scale(const std::string& sidecar) {
  std::map<int, bool> out;
  QuietGdal quiet;
  CPLXMLNode* root = CPLParseXMLFile(sidecar.c_str());
  if (root == nullptr) return out;  // GDAL could not read it either
  CPLXMLNode* pam = CPLGetXMLNode(root, "=PAMDataset");
  for (CPLXMLNode* n = pam != nullptr ? pam->psChild : nullptr; n != nullptr; n = n->psNext) {
    if (n->eType != CXT_Element || !EQUAL(n->pszValue, "PAMRasterBand")) continue;
    out[std::atoi(CPLGetXMLValue(n, "band", "0"))] = CPLGetXMLNode(n, "Scale") != nullptr;
  }
  CPLDestroyXMLNode(root);
  return out;
}

bool float_band(GDALRasterBand& b) {
  const GDALDataType t = b.GetRasterDataType();
  return t == GDT_Float32 || t == GDT_Float64;
}

}  // namespace

std::vector<BandScaling> read_band_scaling(GDALDataset& ds) {
  std::vector<BandScaling> out;
  const std::vector<int> bands = gdal_data_bands(ds);
  for (const int b : bands) {
    GDALRasterBand* band = ds.GetRasterBand(b);
    BandScaling s;
    int has_scale = 0, has_offset = 0;
    const double scale = band->GetScale(&has_scale);
    const double offset = band->GetOffset(&has_offset);
    if (has_scale) s.scale = scale;
    if (has_offset) s.offset = offset;
    out.push_back(s);
  }
  // GDAL (3.6) gives a band without a scale of its own scale 1 and offset 0
  // as soon as a sidecar describes the band at all: a sidecar of statistics
  // would then turn integers read x 1/10000 by default into integers read
  // x 1, and a folder where some files have one into a folder of two scales.
  // An offset of 0 is no offset, so only such a scale of 1 may be the
  // sidecar's doing; on an integer band it is then read again from the file
  // alone.
  std::vector<std::size_t> suspect;
  if (const std::string sidecar = pam_sidecar(ds); !sidecar.empty()) {
    const std::map<int, bool> declares = sidecar_declares_scale(sidecar);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const auto it = declares.find(bands[i]);
      if (it != declares.end() && !it->second && out[i].scale == 1.0 && !float_band(*ds.GetRasterBand(bands[i]))) {
        suspect.push_back(i);
      }
    }
  }
  if (!suspect.empty()) {
    const std::string path = ds.GetDescription();
    // Thread-local, so other threads keep reading sidecars; held until the
    // file is closed again, as GDAL looks for the sidecar only when a band's
    // scale is first asked for.
    CPLConfigOptionSetter no_sidecar("GDAL_PAM_ENABLED", "NO", false);
    std::string why;
    GdalDatasetPtr own = gdal_detail::open_gtiff_only(path, why);
    if (!own) throw RuntimeError(path + ": cannot be read again without its sidecar: " + why);
    for (const std::size_t i : suspect) {
      GDALRasterBand* band = own->GetRasterBand(bands[i]);
      int has_scale = 0;
      const double scale = band != nullptr ? band->GetScale(&has_scale) : 1.0;
      out[i].scale = has_scale ? std::optional<double>(scale) : std::nullopt;
    }
  }
  // A float band without a scale is read x 1: a declared 1 is that scale.
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (out[i].scale == 1.0 && float_band(*ds.GetRasterBand(bands[i]))) out[i].scale.reset();
  }
  return out;
}

namespace {

std::string value_text(const std::optional<double>& v) { return v ? float_repr(*v) : std::string("none"); }

bool same_value(const std::optional<double>& a, const std::optional<double>& b) {
  if (a && b && std::isnan(*a) && std::isnan(*b)) return true;
  return a == b;
}

// An offset of 0 shifts nothing: it is no offset.
std::optional<double> declared_offset(const BandScaling& b) {
  return b.offset && *b.offset != 0.0 ? b.offset : std::nullopt;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::optional<double> single_declared_scale(const std::vector<BandScaling>& bands) {
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const BandScaling& b = bands[i];
    if (const auto offset = declared_offset(b)) {
      // Say the way out: the refusal alone leaves a user with CF-packed files
      // (scale_factor and add_offset kept by gdal_translate) nowhere to go.
      throw ValueError("band " + std::to_string(i + 1) + " declares the offset " + float_repr(*offset) +
                       ", which a scale factor cannot express: `gdal_translate -unscale -ot Float32` writes "
                       "the physical values (stored number x scale + offset) to a file read as it is; a data_scale "
                       "of your own (data.data_scale) alone would read the stored numbers x that scale, the offset "
                       "set aside");
    }
    // A band without a scale holds other numbers than one with a scale: one
    // factor for both would misread one of them.
    if (i > 0 && !same_value(bands.front().scale, b.scale)) {
      throw ValueError("its bands declare different scales (" + value_text(bands.front().scale) + " and " +
                       value_text(b.scale) + ")");
    }
  }
  return bands.empty() ? std::nullopt : bands.front().scale;
}

std::optional<double> single_declared_scale(const std::vector<BandScaling>& bands, const fs::path& file) {
  try {
    return single_declared_scale(bands);
  } catch (const ValueError& e) {
    throw ValueError(file.string() + ": " + e.what() + stored_alpha_clause(file));
  }
}

std::string stored_alpha_clause(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  std::string why;
  GdalDatasetPtr ds = gdal_detail::open_gtiff_only(file, why);
  if (!ds) return {};
  const std::vector<AlphaBand> alphas = alpha_bands(*ds);
  // A mask is no band of the comparison: only a band of values can be its reason.
  if (std::none_of(alphas.begin(), alphas.end(), [](const AlphaBand& a) { return !a.mask; })) return {};
  return "; " + alpha_band_line(alphas);
}

std::string scaling_difference(const std::vector<BandScaling>& reference, const std::vector<BandScaling>& other,
                               std::size_t bands) {
  std::string out;
  auto add = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
  const BandScaling none;
  for (std::size_t i = 0; i < bands; ++i) {
    const BandScaling& a = i < reference.size() ? reference[i] : none;
    const BandScaling& b = i < other.size() ? other[i] : none;
    const std::string band = "band " + std::to_string(i + 1);
    if (!same_value(a.scale, b.scale)) add(band + " scale " + value_text(b.scale) + " != " + value_text(a.scale));
    const auto oa = declared_offset(a), ob = declared_offset(b);
    if (!same_value(oa, ob)) add(band + " offset " + value_text(ob) + " != " + value_text(oa));
  }
  return out;
}

std::string unit_difference(const std::vector<BandLabels>& reference, const std::vector<BandLabels>& other,
                            std::size_t bands) {
  std::string out;
  for (std::size_t i = 0; i < bands; ++i) {
    const std::optional<std::string> a = i < reference.size() ? reference[i].unit : std::nullopt;
    const std::optional<std::string> b = i < other.size() ? other[i].unit : std::nullopt;
    if (a == b) continue;
    out += (out.empty() ? "" : ", ") +
           ("band " + std::to_string(i + 1) + " unit " + b.value_or("none") + " != " + a.value_or("none"));
  }
  return out;
}

std::string declared_difference(const std::vector<BandScaling>& reference_scaling,
                                const std::vector<BandLabels>& reference_labels,
                                const std::vector<BandScaling>& scaling, const std::vector<BandLabels>& labels,
                                std::size_t bands) {
  std::string out = scaling_difference(reference_scaling, scaling, bands);
  const std::string units = unit_difference(reference_labels, labels, bands);
  if (!units.empty()) out += (out.empty() ? "" : ", ") + units;
  return out;
}

bool unit_holds_under(double scale, const std::vector<BandScaling>& scaling) {
  try {
    return scale == single_declared_scale(scaling).value_or(1.0);
  } catch (const ValueError&) {
    return false;
  }
}

std::string scaling_set_aside_line(std::string_view whose, const std::vector<double>& scales,
                                   const std::vector<BandScaling>& scaling, const std::vector<BandLabels>& labels) {
  std::vector<std::string> set_scales, offsets, units;
  auto note = [](std::vector<std::string>& list, std::string text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  };
  const std::size_t n = std::max(scaling.size(), labels.size());
  for (std::size_t b = 0; b < n; ++b) {
    if (scales.size() != 1 && b >= scales.size()) break;
    const double own = scales.size() == 1 ? scales.front() : scales[b];
    if (b < scaling.size()) {
      if (scaling[b].scale && *scaling[b].scale != own) note(set_scales, float_repr(*scaling[b].scale));
      if (const auto offset = declared_offset(scaling[b])) note(offsets, float_repr(*offset));
    }
    if (b < labels.size() && labels[b].unit && !unit_holds_under(own, scaling)) {
      note(units, "\"" + *labels[b].unit + "\"");
    }
  }
  std::vector<std::string> items;
  auto item = [&](const char* one, const char* several, const std::vector<std::string>& values) {
    if (!values.empty()) items.push_back((values.size() == 1 ? one : several) + listed(values));
  };
  item("the band scale ", "the band scales ", set_scales);
  item("the offset ", "the offsets ", offsets);
  item("the unit ", "the units ", units);
  if (items.empty()) return {};
  return std::string(whose) + " sets aside " + listed(items) + " that the files declare";
}

std::vector<std::string> band_names_from_labels(const std::vector<BandLabels>& labels) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::string n = labels[i].name.value_or("B" + std::to_string(i + 1));
    if (std::find(names.begin(), names.end(), n) != names.end()) n += "_" + std::to_string(i + 1);
    names.push_back(std::move(n));
  }
  return names;
}

std::string complex_type_refusal(GDALDataset& ds) {
  for (const int b : gdal_data_bands(ds)) {
    const GDALDataType t = ds.GetRasterBand(b)->GetRasterDataType();
    if (GDALDataTypeIsComplex(t)) {
      return std::string("element type ") + GDALGetDataTypeName(t) +
             " holds complex numbers, which are not read: only real element types are";
    }
  }
  return {};
}

GeoTiffHeader read_geotiff_header(GDALDataset& ds) {
  GeoTiffHeader h;
  h.height = ds.GetRasterYSize();
  h.width = ds.GetRasterXSize();
  if (ds.GetRasterCount() < 1) throw IndexError(std::string(ds.GetDescription()) + ": the raster has no band");
  // First of the georeferencing (which a band's colour interpretation reads
  // as well): GDAL says why a CRS failed only then.
  h.crs = gdal_crs_text(ds);
  const std::vector<int> data = gdal_data_bands(ds);
  h.count = static_cast<std::int64_t>(data.size());
  if (h.count < 1) throw IndexError(std::string(ds.GetDescription()) + ": the raster has no band but alpha");
  if (const std::string why = complex_type_refusal(ds); !why.empty()) {
    throw ValueError(std::string(ds.GetDescription()) + ": " + why);
  }
  h.dtype = gdal_band_dtype(ds, data.front());
  double gt[6];
  QuietGdal quiet;
  if (ds.GetGeoTransform(gt) == CE_None) {
    h.transform = {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
  } else {
    // Without a geotransform a CRS places nothing: the grid is pixels only.
    h.has_transform = false;
    h.crs.reset();
  }
  h.nodata = gdal_band_nodata(ds, data.front());
  h.bands = read_band_labels(ds);
  h.scaling = read_band_scaling(ds);
  h.alpha = alpha_bands(ds);
  return h;
}

GeoTiffHeader read_geotiff_header(const fs::path& path) {
  GdalDatasetPtr ds = open_geotiff(path);
  return read_geotiff_header(*ds);
}

bool same_grid_transform(const AffineCoefficients& a, const AffineCoefficients& b) {
  double pixel = 0.0;
  for (const std::size_t i : {0u, 1u, 3u, 4u}) pixel = std::max({pixel, std::fabs(a[i]), std::fabs(b[i])});
  const double tolerance = 1e-6 * pixel;
  for (std::size_t i = 0; i < 6; ++i) {
    if (!(std::fabs(a[i] - b[i]) <= tolerance)) return false;
  }
  return true;
}

std::string alpha_difference(const GeoTiffHeader& a, const GeoTiffHeader& b) {
  if (a.alpha.empty() && b.alpha.empty()) return {};
  auto told = [](const GeoTiffHeader& h) {
    return h.alpha.empty() ? std::string("no band is labelled alpha") : alpha_band_line(h.alpha);
  };
  return "here " + told(b) + "; there " + told(a);
}

std::string header_difference(const GeoTiffHeader& a, const GeoTiffHeader& b) {
  std::string out;
  auto add = [&](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
  if (a.height != b.height || a.width != b.width) {
    add("size " + std::to_string(b.height) + "x" + std::to_string(b.width) + " != " + std::to_string(a.height) + "x" +
        std::to_string(a.width));
  }
  if (a.count != b.count) {
    const std::string alpha = alpha_difference(a, b);
    add("bands " + std::to_string(b.count) + " != " + std::to_string(a.count) +
        (alpha.empty() ? "" : " (" + alpha + ")"));
  }
  if (a.dtype != b.dtype) add("dtype " + b.dtype + " != " + a.dtype);
  if (a.has_transform != b.has_transform) {
    add(std::string("geotransform ") + (b.has_transform ? "present" : "none") +
        " != " + (a.has_transform ? "present" : "none"));
  } else if (!same_grid_transform(a.transform, b.transform)) {
    std::string ta, tb;
    for (int i = 0; i < 6; ++i) {
      ta += (i ? ", " : "") + num(a.transform[i]);
      tb += (i ? ", " : "") + num(b.transform[i]);
    }
    add("transform (" + tb + ") != (" + ta + ")");
  }
  if (a.crs != b.crs) add("crs " + b.crs.value_or("none") + " != " + a.crs.value_or("none"));
  return out;
}

void read_bands_f32(GDALDataset& ds, const fs::path& path, const int* bands, int nbands, std::int64_t x, std::int64_t y,
                    std::int64_t w, std::int64_t h, float* out, int out_channels, int first_channel) {
  read_bands(ds, path, bands, nbands, x, y, w, h, out, GDT_Float32, out_channels, first_channel, true);
}

void read_bands_f64(GDALDataset& ds, const fs::path& path, const int* bands, int nbands, std::int64_t x, std::int64_t y,
                    std::int64_t w, std::int64_t h, double* out, int out_channels, int first_channel) {
  read_bands(ds, path, bands, nbands, x, y, w, h, out, GDT_Float64, out_channels, first_channel, true);
}

int read_band_native(GDALDataset& ds, const fs::path& path, int band, std::int64_t x, std::int64_t y, std::int64_t w,
                     std::int64_t h, std::vector<std::uint8_t>& scratch) {
  GDALRasterBand* b = band >= 1 && band <= ds.GetRasterCount() ? ds.GetRasterBand(band) : nullptr;
  if (!b)
    throw IndexError(path.string() + ": band " + std::to_string(band) + " outside 1.." +
                     std::to_string(ds.GetRasterCount()));
  const GDALDataType type = b->GetRasterDataType();
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const std::size_t bytes = n * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type));
  if (scratch.size() < bytes) scratch.resize(bytes);
  read_bands(ds, path, &band, 1, x, y, w, h, scratch.data(), type, 1, 0, false);
  return gdal_band_signed_byte(*b) ? kSignedByteType : type;
}

void read_band_f32_via_native(GDALDataset& ds, const fs::path& path, int band, std::int64_t x, std::int64_t y,
                              std::int64_t w, std::int64_t h, float* out, std::vector<std::uint8_t>& scratch) {
  GDALRasterBand* b = band >= 1 && band <= ds.GetRasterCount() ? ds.GetRasterBand(band) : nullptr;
  const GDALDataType type = b ? b->GetRasterDataType() : GDT_Unknown;
  if (b && (type == GDT_Float32 || GDALDataTypeIsComplex(type) || type == GDT_Unknown)) {
    read_bands_f32(ds, path, &band, 1, x, y, w, h, out, 1, 0);
    return;
  }
  const int stored = read_band_native(ds, path, band, x, y, w, h, scratch);
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (stored == kSignedByteType) {
    const auto* v = reinterpret_cast<const std::int8_t*>(scratch.data());
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v[i]);
  } else {
    const auto t = static_cast<GDALDataType>(stored);
    GDALCopyWords64(scratch.data(), t, GDALGetDataTypeSizeBytes(t), out, GDT_Float32, 4, static_cast<GPtrDiff_t>(n));
  }
  mask_invalid(ds, path, &band, 1, x, y, w, h, out, 1);
}

}  // namespace vesk
