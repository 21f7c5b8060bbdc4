// Two small GeoTIFFs of one layout built from fuzz choices (1-5 bands of
// Byte, UInt16, Int16 or Float32, up to 64 x 64, a band labelled alpha or
// none, creation options, each file its own nodata value or none), their
// pixels a scene with a transparent area (a rectangle, a diagonal, scattered
// pixels or none), a blend ramp beside it, data or nothing under it, and
// single pixels edited after. Then, for each file judged by itself, for the
// first file judged as an input, and for both judged as one input: the
// verdicts, data bands, header and invalid pixels (whole file and a window)
// must keep every band and pixel that holds data. Checked against what the
// files hold, read back here:
// - a band labelled alpha read as a mask meets every condition of a mask
//   (values, a band beside it, other bands that do not all declare a
//   nodata value in every file, no float band reaching 1, empty data bands
//   under nearly all of its transparent pixels but a kernel's ring, values
//   between at the edges), and says whether its values are a mask's as the
//   files hold them;
// - gdal_data_bands leaves out exactly the bands read as masks;
// - a pixel is invalid exactly where a mask is transparent, or where a
//   band labelled alpha and stored, whose values are a mask's over the
//   input or in the pixel's file, is transparent and every other band
//   holds nothing (0, NaN or its file's nodata value);
// - a window reads the invalid pixels of the whole file there, and its data
//   bands read NaN there and what the file holds elsewhere.

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "vesk/utils/gtiff.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

constexpr int kKernelRing = 3;  // as the verdict allows data under transparent pixels beside opaque ones
constexpr int kEdgeReach = 24;  // and values between within this reach of transparent ones

struct Layout {
  int bands = 1, width = 1, height = 1;
  GDALDataType type = GDT_Byte;
  int alpha = 0;    // band labelled alpha by the writer, from 1; 0: none (GDAL may label one itself)
  int pattern = 1;  // band that gets the alpha's pattern of values
  int options = 0;  // creation options
};

// What one file of the layout holds, as read back from it.
struct FileData {
  fs::path path;
  int W = 0, H = 0;
  std::vector<std::vector<double>> band;  // band[b - 1][row * W + col]
  std::vector<std::optional<double>> nodata;
  std::vector<GDALDataType> types;
  std::vector<int> labelled;  // bands labelled alpha, in order
};

double type_low(GDALDataType t) {
  switch (t) {
    case GDT_Byte:
    case GDT_UInt16:
      return 0;
    case GDT_Int16:
      return -32768;
    default:
      return -std::numeric_limits<float>::max();
  }
}

double type_high(GDALDataType t) {
  switch (t) {
    case GDT_Byte:
      return 255;
    case GDT_UInt16:
      return 65535;
    case GDT_Int16:
      return 32767;
    default:
      return std::numeric_limits<float>::max();
  }
}

// A value the type holds, near what was asked.
double held(GDALDataType t, double v) {
  if (t == GDT_Float32) return static_cast<double>(static_cast<float>(v));
  if (std::isnan(v)) return 0;
  return std::clamp(std::round(v), type_low(t), type_high(t));
}

// A value of the type from four fuzz bytes: raw (any float32, any integer
// of the type) or small (-5 to 515, where masks and nodata values lie).
double value_from(GDALDataType t, bool raw, std::uint32_t u) {
  if (!raw) return held(t, static_cast<double>(u % 521) - 5.0);
  if (t == GDT_Float32) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
  }
  const double range = type_high(t) - type_low(t) + 1;
  return type_low(t) + std::fmod(static_cast<double>(u), range);
}

// The pixels within `reach` (Chebyshev) of a set flag: a sliding count
// along the rows, then along the columns.
std::vector<std::uint8_t> near(const std::vector<std::uint8_t>& flags, int W, int H, int reach) {
  const auto spread = [reach](const std::vector<std::uint8_t>& in, int lines, int length, int step, int stride) {
    std::vector<std::uint8_t> out(in.size(), 0);
    std::vector<int> sum(static_cast<std::size_t>(length) + 1);
    for (int l = 0; l < lines; ++l) {
      for (int k = 0; k < length; ++k) {
        sum[static_cast<std::size_t>(k) + 1] =
            sum[static_cast<std::size_t>(k)] + in[static_cast<std::size_t>(l * stride + k * step)];
      }
      for (int k = 0; k < length; ++k) {
        const int lo = std::max(0, k - reach), hi = std::min(length, k + reach + 1);
        out[static_cast<std::size_t>(l * stride + k * step)] =
            sum[static_cast<std::size_t>(hi)] > sum[static_cast<std::size_t>(lo)] ? 1 : 0;
      }
    }
    return out;
  };
  return spread(spread(flags, H, W, 1, W), W, H, W, 1);
}

Layout layout_of(fuzz::Choices& ch) {
  Layout l;
  l.bands = ch.in(1, 5);
  const GDALDataType types[] = {GDT_Byte, GDT_UInt16, GDT_Int16, GDT_Float32};
  l.type = types[ch.in(0, 3)];
  l.width = ch.in(1, 64);
  l.height = ch.in(1, 64);
  l.alpha = ch.in(0, l.bands);
  l.pattern = l.alpha > 0 ? l.alpha : l.bands;
  l.options = ch.in(0, 4);
  return l;
}

// Values of one file: a scene, then single pixels edited.
std::vector<std::vector<double>> scene_of(fuzz::Choices& ch, const Layout& l) {
  const int W = l.width, H = l.height;
  const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  const GDALDataType t = l.type;
  std::mt19937 gen(ch.u32());

  // Where the alpha pattern is transparent.
  std::vector<std::uint8_t> clear(n, 0);
  switch (ch.in(0, 3)) {
    case 0: {
      const int x0 = ch.in(0, W - 1), y0 = ch.in(0, H - 1);
      const int x1 = ch.in(x0, W), y1 = ch.in(y0, H);
      for (int r = y0; r < y1; ++r)
        for (int c = x0; c < x1; ++c) clear[static_cast<std::size_t>(r * W + c)] = 1;
      break;
    }
    case 1: {
      const int cut = ch.in(0, W + H);
      for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) clear[static_cast<std::size_t>(r * W + c)] = r + c < cut;
      break;
    }
    case 2: {
      const int share = ch.byte();
      for (auto& f : clear) f = static_cast<int>(gen() % 256) < share;
      break;
    }
    default:
      break;
  }
  const double opaque_choices[] = {255, type_high(t), 1, value_from(t, true, ch.u32())};
  const double opaque = held(t, opaque_choices[ch.in(0, 3)]);
  const double clear_choices[] = {0, -1, std::numeric_limits<double>::quiet_NaN(), -opaque / 8};
  const double transparent = held(t, clear_choices[ch.in(0, 3)]);
  // A blend ramp on the opaque side of the transparent area.
  const int ramp = ch.in(0, 12);
  std::vector<int> distance(n, 0);
  {
    std::vector<std::uint8_t> reached = clear;
    for (int d = 1; d <= ramp; ++d) {
      const std::vector<std::uint8_t> next = near(reached, W, H, 1);
      for (std::size_t i = 0; i < n; ++i) {
        if (next[i] && !reached[i]) distance[i] = d;
      }
      reached = next;
    }
  }
  const int under = ch.in(0, 2);  // 0: nothing under the transparent area, 1: data, 2: some data
  const double empty_choices[] = {0, std::numeric_limits<double>::quiet_NaN(), value_from(t, false, ch.u32())};
  const double empty = held(t, empty_choices[ch.in(0, 2)]);

  std::vector<std::vector<double>> out(static_cast<std::size_t>(l.bands), std::vector<double>(n, 0));
  for (int b = 1; b <= l.bands; ++b) {
    std::vector<double>& v = out[static_cast<std::size_t>(b - 1)];
    if (b == l.pattern) {
      for (std::size_t i = 0; i < n; ++i) {
        v[i] = clear[i] ? transparent : distance[i] > 0 ? held(t, opaque * distance[i] / (ramp + 1.0)) : opaque;
      }
      continue;
    }
    const int kind = ch.in(0, 3);  // constant, any value of the type, small counts, mostly zeros
    const double base = value_from(t, ch.flip(), ch.u32());
    for (std::size_t i = 0; i < n; ++i) {
      double x = base;
      if (kind == 1) x = value_from(t, true, static_cast<std::uint32_t>(gen()));
      if (kind == 2) x = 1 + static_cast<double>(gen() % 10);
      if (kind == 3) x = gen() % 2 ? 0.0 : base;
      const bool data_here = under == 1 || (under == 2 && gen() % 4 == 0);
      v[i] = held(t, clear[i] && !data_here ? empty : x);
    }
  }
  const int edits = ch.byte() % 64;
  for (int e = 0; e < edits; ++e) {
    const std::uint8_t flags = ch.byte();
    const int c = ch.byte() % W, r = ch.byte() % H;
    const double v = value_from(t, (flags & 0x10u) != 0, ch.u32());
    out[static_cast<std::size_t>(flags % l.bands)][static_cast<std::size_t>(r * W + c)] = held(t, v);
  }
  return out;
}

std::optional<double> nodata_of(fuzz::Choices& ch, GDALDataType t) {
  switch (ch.in(0, 5)) {
    case 1:
      return 0.0;
    case 2:
      return type_high(t) == std::numeric_limits<float>::max() ? 1e20 : type_high(t);
    case 3:
      return held(t, -9999);
    case 4:
      return t == GDT_Float32 ? std::numeric_limits<double>::quiet_NaN() : held(t, 255);
    case 5:
      return value_from(t, ch.flip(), ch.u32());
    default:
      return std::nullopt;
  }
}

// Each file written gets a modification time of its own, so that a record
// kept for an earlier file of the same name and size is never taken for it.
void write_file(const fs::path& path, const Layout& l, const std::vector<std::vector<double>>& values,
                const std::optional<double>& nodata) {
  static const auto base = fs::file_time_type::clock::now();
  static std::int64_t written = 0;
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.string() + ".aux.xml"), ec);
  CPLStringList options;
  switch (l.options) {
    case 1:
      options.AddString("PHOTOMETRIC=MINISBLACK");
      break;
    case 2:
      options.AddString("ALPHA=YES");
      break;
    case 3:
      options.AddString("TILED=YES");
      options.AddString("BLOCKXSIZE=16");
      options.AddString("BLOCKYSIZE=16");
      break;
    case 4:
      options.AddString("INTERLEAVE=BAND");
      break;
    default:
      break;
  }
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (driver == nullptr) fuzz::broken("no GTiff driver");
  GDALDataset* ds = driver->Create(path.c_str(), l.width, l.height, l.bands, l.type, options.List());
  if (ds == nullptr) fuzz::broken("cannot create " + path.string() + ": " + CPLGetLastErrorMsg());
  for (int b = 1; b <= l.bands; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    std::vector<double> v = values[static_cast<std::size_t>(b - 1)];
    if (band->RasterIO(GF_Write, 0, 0, l.width, l.height, v.data(), l.width, l.height, GDT_Float64, 0, 0, nullptr) !=
        CE_None) {
      fuzz::broken("cannot write band " + std::to_string(b));
    }
    if (b == l.alpha) band->SetColorInterpretation(GCI_AlphaBand);
    if (nodata) band->SetNoDataValue(*nodata);
  }
  GDALClose(ds);
  fs::last_write_time(path, base + std::chrono::seconds(++written), ec);
  if (ec) fuzz::broken("cannot set the time of " + path.string());
}

FileData read_back(const fs::path& path) {
  FileData f;
  f.path = path;
  GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
  if (ds == nullptr) fuzz::broken("cannot open " + path.string());
  f.W = ds->GetRasterXSize();
  f.H = ds->GetRasterYSize();
  for (int b = 1; b <= ds->GetRasterCount(); ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    std::vector<double> v(static_cast<std::size_t>(f.W) * static_cast<std::size_t>(f.H));
    if (band->RasterIO(GF_Read, 0, 0, f.W, f.H, v.data(), f.W, f.H, GDT_Float64, 0, 0, nullptr) != CE_None) {
      fuzz::broken("cannot read band " + std::to_string(b));
    }
    f.band.push_back(std::move(v));
    int has = 0;
    const double nd = band->GetNoDataValue(&has);
    f.nodata.push_back(has ? std::optional<double>(nd) : std::nullopt);
    f.types.push_back(band->GetRasterDataType());
    if (band->GetColorInterpretation() == GCI_AlphaBand) f.labelled.push_back(b);
  }
  GDALClose(ds);
  return f;
}

bool is_labelled(const FileData& f, int b) {
  return std::find(f.labelled.begin(), f.labelled.end(), b) != f.labelled.end();
}

// Whether band b holds nothing at pixel i: 0, NaN or the file's nodata
// value (in float32 precision for a float32 band).
bool empty_at(const FileData& f, int b, std::size_t i) {
  const double v = f.band[static_cast<std::size_t>(b - 1)][i];
  if (v == 0 || std::isnan(v)) return true;
  const std::optional<double>& nd = f.nodata[static_cast<std::size_t>(b - 1)];
  if (!nd || std::isnan(*nd)) return false;
  if (v == *nd) return true;
  return f.types[static_cast<std::size_t>(b - 1)] == GDT_Float32 && static_cast<float>(v) == static_cast<float>(*nd);
}

// Every band not labelled alpha holds nothing at pixel i (false when there is none).
bool others_empty(const FileData& f, std::size_t i) {
  bool any = false;
  for (int b = 1; b <= static_cast<int>(f.band.size()); ++b) {
    if (is_labelled(f, b)) continue;
    any = true;
    if (!empty_at(f, b, i)) return false;
  }
  return any;
}

// The counts a mask must meet, of band `a` over `files` for the opaque value `top`.
struct Counts {
  std::uint64_t pixels = 0, transparent = 0, under_empty = 0, at_ring = 0, alone = 0;
  std::uint64_t at_top = 0, far = 0, between = 0, between_at_edges = 0;
  double min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
};

Counts counts_of(const std::vector<const FileData*>& files, int a, double top) {
  Counts k;
  for (const FileData* f : files) {
    const std::vector<double>& v = f->band[static_cast<std::size_t>(a - 1)];
    const std::size_t n = v.size();
    std::vector<std::uint8_t> clear(n), opaque(n);
    for (std::size_t i = 0; i < n; ++i) {
      clear[i] = !(v[i] > 0);
      opaque[i] = v[i] > 0;
    }
    const std::vector<std::uint8_t> ring = near(opaque, f->W, f->H, kKernelRing);
    const std::vector<std::uint8_t> edges = near(clear, f->W, f->H, kEdgeReach);
    const bool alone = f->labelled.size() == f->band.size();
    k.pixels += n;
    if (alone) k.alone += n;
    for (std::size_t i = 0; i < n; ++i) {
      if (clear[i]) {
        ++k.transparent;
        if (!alone) {
          if (others_empty(*f, i)) {
            ++k.under_empty;
          } else if (ring[i]) {
            ++k.at_ring;
          }
        }
      }
      if (std::isnan(v[i])) continue;
      k.min = std::min(k.min, v[i]);
      k.max = std::max(k.max, v[i]);
      if (v[i] == top) {
        ++k.at_top;
        continue;
      }
      if (v[i] < -top / 4 || v[i] > top + top / 4) ++k.far;
      if (v[i] > 0) {
        ++k.between;
        if (edges[i]) ++k.between_at_edges;
      }
    }
  }
  return k;
}

// The opaque values a band of type `t` labelled alpha may hold, in the
// order the verdict tries them.
std::vector<double> maxima_of(GDALDataType t) {
  if (t == GDT_UInt16) return {255, 65535};
  if (t == GDT_Int16) return {255, 32767};
  if (t == GDT_Float32) return {255, 1};
  return {255};
}

// Whether band `a` holds a mask's values over `files`: at the candidate
// maximum it holds most, more than half of the pixels transparent or at it,
// a quarter of the others at it, nothing far outside, and values between
// only with a transparent pixel beside.
bool mask_values_of(const std::vector<const FileData*>& files, int a) {
  const GDALDataType t = files.front()->types[static_cast<std::size_t>(a - 1)];
  std::optional<Counts> best;
  for (const double top : maxima_of(t)) {
    const Counts k = counts_of(files, a, top);
    if (!best || k.at_top > best->at_top) best = k;
  }
  const Counts& k = *best;
  if (k.at_top == 0 || k.far != 0) return false;
  const std::uint64_t rest = k.pixels - k.transparent;
  if (!((k.transparent + k.at_top) * 2 > k.pixels && k.at_top * 4 >= rest)) return false;
  return !(k.transparent == 0 && k.between != 0);
}

// Every band not labelled alpha of every file declares a nodata value.
bool others_declare_nodata(const std::vector<const FileData*>& files) {
  for (const FileData* f : files) {
    bool any = false;
    for (int b = 1; b <= static_cast<int>(f->band.size()); ++b) {
      if (is_labelled(*f, b)) continue;
      any = true;
      if (!f->nodata[static_cast<std::size_t>(b - 1)]) return false;
    }
    if (!any) return false;
  }
  return true;
}

std::string where(const std::vector<const FileData*>& files) {
  std::string s;
  for (const FileData* f : files) s += (s.empty() ? "" : " + ") + f->path.filename().string();
  return s;
}

// A verdict of a band labelled alpha against what `files` hold.
void check_verdict(const std::vector<const FileData*>& files, const AlphaBand& a) {
  const FileData& first = *files.front();
  const Counts k = counts_of(files, a.band, a.opaque);
  const std::string at = fmt::format("band {} of {}", a.band, where(files));
  if (k.min <= k.max && (a.min != k.min || a.max != k.max)) {
    fuzz::broken(fmt::format("{}: verdict says values {}-{}, the files hold {}-{}", at, a.min, a.max, k.min, k.max));
  }
  if (a.mask_values != mask_values_of(files, a.band)) {
    fuzz::broken(fmt::format("{}: verdict says its values are {}a mask's", at, a.mask_values ? "" : "not "));
  }
  if (!a.mask) return;
  const GDALDataType t = first.types[static_cast<std::size_t>(a.band - 1)];
  const bool candidate = a.opaque == 255 || (t == GDT_UInt16 && a.opaque == 65535) ||
                         (t == GDT_Int16 && a.opaque == 32767) || (t == GDT_Float32 && a.opaque == 1);
  const std::uint64_t rest = k.pixels - k.transparent;
  std::string fault;
  if (!candidate)
    fault = fmt::format("opaque value {} is no alpha maximum of its type", a.opaque);
  else if (k.alone != 0)
    fault = "its file holds no other band";
  else if (others_declare_nodata(files))
    fault = "the other bands declare a nodata value in every file: GDAL masks them by it";
  else if (t == GDT_Float32 && k.max == 1)
    fault = "a float band reaching 1, which GDAL reads as data";
  else if (k.at_top == 0 || k.far != 0)
    fault = fmt::format("{} at its maximum, {} far outside", k.at_top, k.far);
  else if (!((k.transparent + k.at_top) * 2 > k.pixels && k.at_top * 4 >= rest))
    fault = fmt::format("{} transparent and {} opaque of {} pixels", k.transparent, k.at_top, k.pixels);
  else if (k.transparent == 0 && k.between != 0)
    fault = "values between without a transparent pixel";
  else if (k.under_empty * 2 < k.transparent)
    fault = fmt::format("only {} of {} transparent pixels under empty bands", k.under_empty, k.transparent);
  else if ((k.under_empty + k.at_ring) * 100 < k.transparent * 99)
    fault = fmt::format("data under {} of {} transparent pixels away from opaque ones",
                        k.transparent - k.under_empty - k.at_ring, k.transparent);
  else if (k.between_at_edges * 100 < k.between * 99)
    fault =
        fmt::format("{} of {} values between away from transparent pixels", k.between - k.between_at_edges, k.between);
  if (!fault.empty()) fuzz::broken(at + " read as a mask, but " + fault);
}

// The pixels the file's bands labelled alpha take out, by `verdict`.
std::vector<std::uint8_t> expected_invalid(const FileData& f, const std::vector<AlphaBand>& verdict) {
  const std::size_t n = static_cast<std::size_t>(f.W) * static_cast<std::size_t>(f.H);
  std::vector<std::uint8_t> out(n, 0);
  for (const AlphaBand& a : verdict) {
    const std::vector<double>& v = f.band[static_cast<std::size_t>(a.band - 1)];
    // A stored band of flags, classes or near-infrared takes out nothing.
    const bool takes_out = a.mask || a.mask_values || mask_values_of({&f}, a.band);
    if (!takes_out) continue;
    for (std::size_t i = 0; i < n; ++i) {
      if (v[i] > 0) continue;
      if (a.mask || others_empty(f, i)) out[i] = 1;
    }
  }
  return out;
}

std::string pixel_text(const FileData& f, std::size_t i) {
  std::string s = fmt::format("pixel ({}, {}):", i % static_cast<std::size_t>(f.W), i / static_cast<std::size_t>(f.W));
  for (std::size_t b = 0; b < f.band.size(); ++b) s += fmt::format(" {}", f.band[b][i]);
  return s;
}

// What every reader of the file gives, with `expected` the verdict it must take.
void check_file(const FileData& f, const std::vector<AlphaBand>& expected, fuzz::Choices& ch) {
  GdalDatasetPtr ds = open_geotiff(f.path);
  const std::vector<AlphaBand> alphas = alpha_bands(*ds);
  const std::string at = f.path.filename().string();
  if (alphas != expected) fuzz::broken(at + ": alpha_bands gives another verdict than its input's");
  std::vector<int> judged;
  for (const AlphaBand& a : alphas) judged.push_back(a.band);
  if (judged != f.labelled) fuzz::broken(at + ": the bands judged are not the bands labelled alpha");

  const std::vector<int> data = gdal_data_bands(*ds);
  std::vector<int> unmasked;
  for (int b = 1; b <= static_cast<int>(f.band.size()); ++b) {
    const bool mask =
        std::any_of(alphas.begin(), alphas.end(), [b](const AlphaBand& a) { return a.band == b && a.mask; });
    if (!mask) unmasked.push_back(b);
  }
  if (data != unmasked) fuzz::broken(at + ": gdal_data_bands leaves out a band that is no mask, or keeps a mask");

  if (!data.empty()) {
    const GeoTiffHeader h = read_geotiff_header(*ds);
    if (h.count != static_cast<std::int64_t>(data.size()) || h.alpha != alphas || h.width != f.W || h.height != f.H) {
      fuzz::broken(at + ": the header disagrees with the bands and verdict");
    }
  }

  const std::vector<std::uint8_t> want = expected_invalid(f, alphas);
  std::vector<std::uint8_t> whole;
  const bool any = read_invalid_pixels(*ds, f.path, 0, 0, f.W, f.H, whole);
  if (!any) whole.assign(want.size(), 0);
  if (whole.size() != want.size()) fuzz::broken(at + ": invalid pixels of another size than the file");
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (whole[i] && !want[i]) fuzz::broken(at + ": data lost at " + pixel_text(f, i));
    if (!whole[i] && want[i]) fuzz::broken(at + ": no data kept at " + pixel_text(f, i));
  }

  const int x = ch.in(0, f.W - 1), y = ch.in(0, f.H - 1);
  const int w = ch.in(1, f.W - x), hgt = ch.in(1, f.H - y);
  std::vector<std::uint8_t> part;
  const bool any_part = read_invalid_pixels(*ds, f.path, x, y, w, hgt, part);
  if (any_part != any) fuzz::broken(at + ": a window and the whole file disagree on having a mask");
  if (!any_part) part.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt), 0);
  if (part.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(hgt)) {
    fuzz::broken(at + ": invalid pixels of another size than the window");
  }
  for (int r = 0; r < hgt; ++r) {
    for (int c = 0; c < w; ++c) {
      const std::size_t i = static_cast<std::size_t>((y + r) * f.W + (x + c));
      if (part[static_cast<std::size_t>(r * w + c)] != whole[i]) {
        fuzz::broken(
            fmt::format("{}: window {}x{} at ({}, {}) reads another mask at {}", at, w, hgt, x, y, pixel_text(f, i)));
      }
    }
  }

  // The readers of values: the data bands of the window read NaN at its
  // invalid pixels and what the file holds at the others.
  const std::size_t n = part.size(), nb = data.size();
  std::vector<double> f64(n * nb);
  read_bands_f64(*ds, f.path, data.data(), static_cast<int>(nb), x, y, w, hgt, f64.data(), static_cast<int>(nb), 0);
  std::vector<float> f32(n);
  std::vector<std::uint8_t> scratch;
  for (std::size_t k = 0; k < nb; ++k) {
    read_band_f32_via_native(*ds, f.path, data[k], x, y, w, hgt, f32.data(), scratch);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = (static_cast<std::size_t>(y) + j / static_cast<std::size_t>(w)) * f.W +
                            static_cast<std::size_t>(x) + j % static_cast<std::size_t>(w);
      const double held_value = f.band[static_cast<std::size_t>(data[k] - 1)][i];
      const double want64 = part[j] ? std::numeric_limits<double>::quiet_NaN() : held_value;
      const float want32 = static_cast<float>(want64);
      const double got64 = f64[j * nb + k];
      const float got32 = f32[j];
      const bool ok64 = std::isnan(want64) ? std::isnan(got64) : got64 == want64;
      const bool ok32 = std::isnan(want32) ? std::isnan(got32) : got32 == want32;
      if (!ok64 || !ok32) {
        fuzz::broken(fmt::format("{}: band {} reads {} (float64) and {} (float32) where {} at {}", at, data[k], got64,
                                 got32, part[j] ? "it is invalid" : "it holds data", pixel_text(f, i)));
      }
    }
  }
}

// A folder of this process for the two files, removed at exit.
struct ScratchDir {
  fs::path path = fs::temp_directory_path() / fmt::format("vesk-fuzz-alpha-{}", ::getpid());
  ScratchDir() { fs::create_directories(path); }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& scratch_dir() {
  static const ScratchDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    GDALAllRegister();
    CPLPushErrorHandler(CPLQuietErrorHandler);
    return true;
  }();
  (void)ready;
  fuzz::Choices ch(data, size);
  const Layout l = layout_of(ch);
  const fs::path a_path = scratch_dir() / "a.tif", b_path = scratch_dir() / "b.tif";
  const std::optional<double> a_nodata = nodata_of(ch, l.type);
  const std::optional<double> b_nodata = nodata_of(ch, l.type);
  const auto a_values = scene_of(ch, l);
  const auto b_values = scene_of(ch, l);
  write_file(a_path, l, a_values, a_nodata);
  write_file(b_path, l, b_values, b_nodata);
  const FileData a = read_back(a_path), b = read_back(b_path);
  if (a.labelled != b.labelled) fuzz::broken("two files of one layout labelled otherwise");

  try {
    // Each file by itself.
    std::vector<std::vector<AlphaBand>> own;
    for (const FileData* f : {&a, &b}) {
      GdalDatasetPtr ds = open_geotiff(f->path);
      own.push_back(alpha_bands(*ds));
      for (const AlphaBand& v : own.back()) check_verdict({f}, v);
      check_file(*f, own.back(), ch);
    }
    // The first file as an input of its own: the verdict it has by itself.
    const std::vector<AlphaBand> one = judge_input_alpha({a.path});
    if (one != own[0]) fuzz::broken("an input of one file judged otherwise than the file by itself");
    check_file(a, one, ch);
    // Both as one input: one verdict, over the pixels of both.
    const std::vector<AlphaBand> both = judge_input_alpha({a.path, b.path});
    for (const AlphaBand& v : both) check_verdict({&a, &b}, v);
    check_file(a, both, ch);
    check_file(b, both, ch);
  } catch (const std::exception& e) {
    fuzz::broken(std::string("a file of ") + std::to_string(l.bands) + " bands threw: " + e.what());
  }
  return 0;
}
