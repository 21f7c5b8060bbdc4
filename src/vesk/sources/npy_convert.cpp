#include "vesk/sources/npy_convert.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <set>
#include <span>

#include "vesk/core/errors.hpp"
#include "vesk/core/float_fill.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/affine.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {

namespace fs = std::filesystem;

Json json_nodata(const std::optional<double>& value) {
  if (!value) return Json();
  if (std::isnan(*value)) return "NaN";
  return *value;
}

bool same_nodata(const std::optional<double>& left, const std::optional<double>& right) {
  if (!left) return !right;
  if (!right) return false;
  if (std::isnan(*left) && std::isnan(*right)) return true;
  return *left == *right;
}

namespace {

struct Signature {
  GeoTiffHeader header;
  std::vector<std::string> band_names;
};

void fsync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void check_finite(const Signature& s, const fs::path& path) {
  for (double v : s.header.transform) {
    if (!std::isfinite(v)) throw ValueError(path.string() + ": the geotransform holds a non-finite number");
  }
  if (s.header.has_transform &&
      Affine::from_iterable(std::span<const double>(s.header.transform.data(), 6)).singular()) {
    throw ValueError(path.string() + ": the geotransform is singular (a*e - b*d is 0): it maps no area");
  }
  if (s.header.nodata && std::isinf(*s.header.nodata)) {
    throw ValueError(path.string() + ": an infinite nodata value cannot be stored");
  }
}

// What a frame holds where its file's mask (read_invalid_pixels) takes a
// pixel out, so that the series reads it as no data: the files' nodata
// value, else NaN in a float series. An integer series whose files declare
// none has no value of their type to spare once a mask takes out a pixel of
// any file (a band may use its whole range): its frames are then stored in
// the next wider signed type, and the value one below the lowest of the
// files' type marks those pixels, every value of the files kept as it is.
// 64-bit files have no wider type: the lowest int64 is the mark, and a frame
// that holds it as data is refused.
struct MaskFill {
  std::optional<double> value;
  bool declared = false;    // `value` is the series' nodata value, the files declaring none
  bool from_range = false;  // `value` is one the files' type holds as data too
  std::string stored_dtype;  // of the frames
};

template <typename From, typename To>
void widen_as(const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    From v;
    std::memcpy(&v, src + i * sizeof(From), sizeof(From));
    const To w = static_cast<To>(v);
    std::memcpy(dst + i * sizeof(To), &w, sizeof(To));
  }
}

// The files' type, the wider type its frames are stored in, the mark of a
// masked pixel, and the copy of `n` elements of the one into the other (a
// signed byte as int8), each value unchanged.
struct Widening {
  const char* files;
  const char* stored;
  std::int64_t mark;
  void (*copy)(const std::uint8_t* src, std::uint8_t* dst, std::size_t n);
};
constexpr Widening kWidenings[] = {
    {"uint8", "int16", -1, widen_as<std::uint8_t, std::int16_t>},
    {"int8", "int16", -129, widen_as<std::int8_t, std::int16_t>},
    {"uint16", "int32", -1, widen_as<std::uint16_t, std::int32_t>},
    {"int16", "int32", -32769, widen_as<std::int16_t, std::int32_t>},
    {"uint32", "int64", -1, widen_as<std::uint32_t, std::int64_t>},
    {"int32", "int64", -2147483649LL, widen_as<std::int32_t, std::int64_t>}};

RuntimeError pixel_read_error(const fs::path& tif) {
  const char* why = CPLGetLastErrorMsg();
  return RuntimeError(tif.string() + ": cannot read the pixel values" +
                      (why != nullptr && *why != '\0' ? std::string(" (") + why + ")" : std::string()));
}

// Reads every value and mask of the data bands of `tif`, keeping nothing, in
// strips of bounded size: a file cut short since it was written still opens
// with its header whole, and only reading its pixels finds it out.
void check_pixels_readable(const fs::path& tif) {
  GdalDatasetPtr ds = open_geotiff(tif);
  const std::vector<int> bands = gdal_data_bands(*ds);
  const int width = ds->GetRasterXSize(), height = ds->GetRasterYSize();
  const std::size_t row_values = static_cast<std::size_t>(width) * bands.size();
  if (row_values == 0 || height <= 0) return;
  const int rows = static_cast<int>(std::clamp<std::size_t>((std::size_t{4} << 20) / row_values, 1, height));
  std::vector<double> strip(row_values * static_cast<std::size_t>(rows));
  for (int y = 0; y < height; y += rows) {
    const int n = std::min(rows, height - y);
    CPLErrorReset();
    if (ds->RasterIO(GF_Read, 0, y, width, n, strip.data(), width, n, GDT_Float64, static_cast<int>(bands.size()),
                     const_cast<int*>(bands.data()), 0, 0, 0, nullptr) != CE_None) {
      throw pixel_read_error(tif);
    }
  }
  std::vector<std::uint8_t> invalid;
  read_invalid_pixels(*ds, tif, 0, 0, width, height, invalid);
}

bool any_pixel_masked(GDALDataset& d, const fs::path& f) {
  std::vector<std::uint8_t> invalid;
  return read_invalid_pixels(d, f, 0, 0, d.GetRasterXSize(), d.GetRasterYSize(), invalid) &&
         std::any_of(invalid.begin(), invalid.end(), [](std::uint8_t v) { return v != 0; });
}

// The nodata value each data band of a file declares.
std::vector<std::optional<double>> band_nodata(GDALDataset& ds) {
  std::vector<std::optional<double>> out;
  for (const int b : gdal_data_bands(ds)) out.push_back(gdal_band_nodata(ds, b));
  return out;
}

// Whether `v` of a band of `type` is the nodata value `nd`, as the readers
// compare them.
bool is_nodata_value(double v, double nd, GDALDataType type) {
  if (type == GDT_Float32) return is_float32_fill(static_cast<float>(v), static_cast<float>(nd));
  return v == nd;
}

// The bands (from 0) whose pixels of their own nodata value the series must
// mark itself: bands that declare a value other than `series` (the first
// file's), NaN aside, which no series holds as data.
std::vector<std::size_t> bands_to_mark(const std::vector<std::optional<double>>& own,
                                       const std::optional<double>& series) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < own.size(); ++k) {
    if (own[k] && !std::isnan(*own[k]) && !same_nodata(own[k], series)) out.push_back(k);
  }
  return out;
}

// Every data band of the file as float64, pixel-interleaved.
std::vector<double> read_all_f64(GDALDataset& ds, const fs::path& tif, const std::vector<int>& bands) {
  const int w = ds.GetRasterXSize(), h = ds.GetRasterYSize();
  std::vector<double> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * bands.size());
  const GSpacing pixel = static_cast<GSpacing>(sizeof(double) * bands.size());
  CPLErrorReset();
  if (ds.RasterIO(GF_Read, 0, 0, w, h, v.data(), w, h, GDT_Float64, static_cast<int>(bands.size()),
                  const_cast<int*>(bands.data()), pixel, pixel * w, sizeof(double), nullptr) != CE_None) {
    throw pixel_read_error(tif);
  }
  return v;
}

std::string nodata_text(const std::optional<double>& v) { return v ? fmt::format("{}", *v) : std::string("none"); }

bool mask_needs_a_mark(const GeoTiffHeader& reference) {
  return !reference.nodata && reference.dtype != "float32" && reference.dtype != "float64";
}

MaskFill mask_fill(const GeoTiffHeader& reference, bool any_masked, const fs::path& first) {
  MaskFill f;
  f.stored_dtype = reference.dtype;
  if (reference.nodata) {
    f.value = reference.nodata;
    return f;
  }
  if (!mask_needs_a_mark(reference)) {
    f.value = std::nan("");
    return f;
  }
  if (!any_masked) return f;
  f.declared = true;
  for (const Widening& w : kWidenings) {
    if (reference.dtype == w.files) {
      f.value = static_cast<double>(w.mark);
      f.stored_dtype = w.stored;
      return f;
    }
  }
  if (reference.dtype == "int64") {
    f.value = static_cast<double>(std::numeric_limits<std::int64_t>::lowest());
    f.from_range = true;
    return f;
  }
  throw ValueError(first.string() + ": masked pixels of " + reference.dtype +
                   " files without a nodata value cannot be marked in an NPY series; give the files a nodata value");
}

// `value` as one element of the stored type of `band`.
std::vector<std::uint8_t> element_bytes(double value, GDALRasterBand& band) {
  const GDALDataType type = band.GetRasterDataType();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(GDALGetDataTypeSizeBytes(type)));
  if (gdal_band_signed_byte(band)) {
    out[0] = static_cast<std::uint8_t>(static_cast<std::int8_t>(value));
  } else {
    GDALCopyWords64(&value, GDT_Float64, 0, out.data(), type, 0, 1);
  }
  return out;
}

template <typename T>
std::vector<std::uint8_t> bytes_of(T value) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// The mark of a widened series as one element of its stored type.
std::vector<std::uint8_t> mark_bytes(std::int64_t mark, const std::string& stored) {
  if (stored == "int16") return bytes_of(static_cast<std::int16_t>(mark));
  if (stored == "int32") return bytes_of(static_cast<std::int32_t>(mark));
  return bytes_of(mark);
}

// `n` elements of the files' type `files` copied to `dst` in the type
// kWidenings stores them in.
void widen(const std::string& files, const std::uint8_t* src, std::uint8_t* dst, std::size_t n) {
  for (const Widening& w : kWidenings) {
    if (files == w.files) return w.copy(src, dst, n);
  }
  throw AssertionError("no wider type for " + files);
}

// The band scales and offsets the files declare, one entry per band (null
// for a band without), or null when no band declares one.
Json scaling_list(const std::vector<BandScaling>& scaling, std::optional<double> BandScaling::*field) {
  if (std::none_of(scaling.begin(), scaling.end(), [&](const BandScaling& b) { return (b.*field).has_value(); })) {
    return Json();
  }
  Json out = Json::array();
  for (const BandScaling& b : scaling) out.push_back(b.*field ? Json(*(b.*field)) : Json());
  return out;
}

// What a failed run made in the output folder, taken out again: the frames
// it wrote, its ".part" files and the folders it created (while empty).
struct RunLeftovers {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;  // deepest first

  void remove() noexcept {
    std::error_code ec;
    for (const fs::path& f : files) fs::remove(f, ec);
    for (const fs::path& d : folders) fs::remove(d, ec);  // a folder something else filled stays
  }
};

// Creates `destination` and the folders above it that are missing, and
// lists in `made` those it created.
void create_folders(const fs::path& destination, RunLeftovers& made) {
  std::error_code ec;
  for (fs::path p = destination; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    made.folders.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(destination);
}

// The conversion once the output folder exists; every file it makes there
// is listed in `made` as soon as it exists.
fs::path convert_into(const ProbeResult& info, const fs::path& destination, const ConvertNpyOptions& options,
                      RunLeftovers& made) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const fs::path& f : info.input_files) {
    names.push_back(f.stem().string() + ".npy");
    if (!seen.insert(lower(names.back())).second) {
      throw ValueError("input TIFF filenames do not map to unique NPY filenames");
    }
  }

  // Every file is checked, and every frame in the way, before any is
  // written: a refusal leaves the output folder as it was.
  std::optional<Signature> reference;
  bool any_masked = false;
  // Each file's nodata value of each band marks its own pixels, whatever the
  // first file declares: the series marks them with its one value.
  std::vector<std::vector<std::optional<double>>> declared(info.input_files.size());
  bool alpha_said = false;  // once for the folder, by the first file that has a band labelled alpha
  const std::size_t n = info.input_files.size();
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& tif = info.input_files[i];
    GdalDatasetPtr ds = open_geotiff(tif);
    Signature sig;
    sig.header = read_geotiff_header(*ds);
    if (!alpha_said && !sig.header.alpha.empty()) {
      vesk::lib_cout() << "[tif2npy] " << alpha_band_line(sig.header.alpha) << std::endl;
      alpha_said = true;
    }
    for (const int b : gdal_data_bands(*ds)) {
      const char* desc = ds->GetRasterBand(b)->GetDescription();
      sig.band_names.push_back((desc && *desc) ? std::string(desc) : "B" + std::to_string(sig.band_names.size() + 1));
      if (gdal_band_dtype(*ds, b) != sig.header.dtype) {
        throw ValueError(tif.string() + ": all bands must use the same dtype");
      }
    }
    if (sig.header.dtype.empty() || !npy_dtype_from_name(sig.header.dtype)) {
      throw ValueError(tif.string() + ": unsupported element type for an NPY series");
    }
    if (!reference) {
      check_finite(sig, tif);
      reference = sig;
    } else {
      const GeoTiffHeader& a = reference->header;
      const GeoTiffHeader& b = sig.header;
      std::vector<std::string> fields;
      if (a.height != b.height) fields.push_back("height");
      if (a.width != b.width) fields.push_back("width");
      if (a.count != b.count) {
        const std::string alpha = alpha_difference(a, b);
        fields.push_back(alpha.empty() ? "count" : "count (" + alpha + ")");
      }
      if (a.dtype != b.dtype) fields.push_back("dtype");
      if (a.crs != b.crs) fields.push_back("crs");
      if (!same_grid_transform(a.transform, b.transform)) fields.push_back("transform");
      if (reference->band_names != sig.band_names) fields.push_back("band_names");
      // The series is read under the first file's scaling.
      const std::string scaling = scaling_difference(a.scaling, b.scaling, static_cast<std::size_t>(a.count));
      if (!scaling.empty()) fields.push_back(scaling);
      if (!fields.empty()) {
        std::string list;
        for (const auto& f : fields) list += (list.empty() ? "" : ", ") + f;
        throw ValueError(tif.string() + ": metadata differs from the first TIFF: " + list);
      }
    }
    declared[i] = band_nodata(*ds);
    if (!any_masked && mask_needs_a_mark(reference->header)) {
      any_masked = !bands_to_mark(declared[i], reference->header.nodata).empty() || any_pixel_masked(*ds, tif);
    }
  }
  if (!reference) throw AssertionError("no reference TIFF after conversion");
  const GeoTiffHeader& r = reference->header;
  const MaskFill fill = mask_fill(r, any_masked, info.input_files.front());
  // A file that declares another value than the first, or none, may hold the
  // series' value as data, which the series would read as no data: such a
  // file is refused before anything is written.
  const bool fill_is_data_value =
      fill.value && !std::isnan(*fill.value) && fill.stored_dtype == r.dtype && !fill.from_range;
  for (std::size_t i = 0; i < n && fill_is_data_value; ++i) {
    std::vector<std::size_t> others;
    for (std::size_t k = 0; k < declared[i].size(); ++k) {
      if (!same_nodata(declared[i][k], fill.value)) others.push_back(k);
    }
    if (others.empty()) continue;
    const fs::path& tif = info.input_files[i];
    GdalDatasetPtr ds = open_geotiff(tif);
    const std::vector<int> bands = gdal_data_bands(*ds);
    const GDALDataType type = ds->GetRasterBand(bands.front())->GetRasterDataType();
    const std::vector<double> v = read_all_f64(*ds, tif, bands);
    const std::size_t c = bands.size();
    for (std::size_t p = 0; p < v.size() / c; ++p) {
      for (const std::size_t k : others) {
        const double x = v[p * c + k];
        const auto& own = declared[i][k];
        if (own && is_nodata_value(x, *own, type)) continue;
        if (!is_nodata_value(x, *fill.value, type)) continue;
        throw ValueError(fmt::format(
            "{}: band {} holds {} as data, the nodata value of {}, which an NPY series holds for every file (this "
            "file declares {}); give the files one nodata value",
            tif.string(), k + 1, nodata_text(fill.value), info.input_files.front().string(), nodata_text(own)));
      }
    }
  }
  const NpyDtype stored_type = *npy_dtype_from_name(fill.stored_dtype);
  const bool widened = fill.stored_dtype != r.dtype;
  const Shape shape{static_cast<std::size_t>(r.height), static_cast<std::size_t>(r.width),
                    static_cast<std::size_t>(r.count)};

  std::vector<char> reuse(n, 0);
  for (std::size_t i = 0; i < n && !options.overwrite; ++i) {
    const fs::path out_path = destination / names[i];
    std::error_code ec;
    if (!fs::exists(out_path, ec)) continue;
    try {
      const NpyMap m = NpyMap::open(out_path);
      reuse[i] = m.shape() == shape && m.dtype() == stored_type ? 1 : 0;
    } catch (const std::exception&) {
      reuse[i] = 0;
    }
    if (!reuse[i]) {
      throw FileExistsError(out_path.string() +
                            " exists but does not match the source; ConvertNpyOptions::overwrite rewrites it");
    }
  }

  // Onto an earlier series, every source is read before anything changes:
  // a frame kept or replaced stands for its source only while that source
  // reads, and a source that cannot be read, found midway, would leave the
  // earlier series without its description or some of its frames.
  const fs::path metadata_path = destination / METADATA_FILENAME;
  std::error_code earlier_ec;
  bool earlier = fs::exists(metadata_path, earlier_ec);
  for (std::size_t i = 0; i < n && !earlier; ++i) earlier = fs::exists(destination / names[i], earlier_ec);
  if (earlier) {
    for (const fs::path& tif : info.input_files) check_pixels_readable(tif);
  }

  bool stale_metadata_removed = false;
  Json frames = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& tif = info.input_files[i];
    const std::string& out_name = names[i];
    const fs::path out_path = destination / out_name;
    const fs::path tmp_path = destination / ("." + out_name + ".part");
    if (!reuse[i]) {
      // An earlier description may list a frame this run replaces; it goes
      // before the frame changes, so a run that stops leaves no description
      // rather than a wrong one. A frame written where none was is taken
      // out again when the run fails, and leaves the description right.
      std::error_code exists_ec;
      if (!stale_metadata_removed && fs::exists(out_path, exists_ec)) {
        fs::remove(metadata_path);
        stale_metadata_removed = true;
      }
      GdalDatasetPtr ds = open_geotiff(tif);
      const std::vector<int> bands = gdal_data_bands(*ds);
      if (static_cast<std::int64_t>(bands.size()) != r.count || ds->GetRasterXSize() != r.width ||
          ds->GetRasterYSize() != r.height || gdal_band_dtype(*ds, bands.front()) != r.dtype) {
        throw ValueError(tif.string() + ": the file changed while it was converted");
      }
      std::error_code ec;
      fs::remove(tmp_path, ec);
      made.files.push_back(tmp_path);
      {
        NpyMap m = NpyMap::create(tmp_path, stored_type, shape);
        const int C = static_cast<int>(r.count);
        const GDALDataType gtype = ds->GetRasterBand(bands.front())->GetRasterDataType();
        const int elem = GDALGetDataTypeSizeBytes(gtype);
        auto* dst = const_cast<std::uint8_t*>(m.bytes().data());
        const std::size_t pixels = shape[0] * shape[1], c = shape[2], values = pixels * c;
        // A widened frame is read in the files' type and then copied wider.
        std::vector<std::uint8_t> raw(widened ? values * static_cast<std::size_t>(elem) : 0);
        const GSpacing pixel = static_cast<GSpacing>(elem) * C;
        CPLErrorReset();
        const CPLErr err =
            ds->RasterIO(GF_Read, 0, 0, static_cast<int>(r.width), static_cast<int>(r.height),
                         widened ? raw.data() : dst, static_cast<int>(r.width), static_cast<int>(r.height), gtype, C,
                         const_cast<int*>(bands.data()), pixel, pixel * r.width, elem, nullptr);
        if (err != CE_None) throw pixel_read_error(tif);
        if (widened) widen(r.dtype, raw.data(), dst, values);
        std::vector<std::uint8_t> invalid;
        const bool masked = read_invalid_pixels(*ds, tif, 0, 0, r.width, r.height, invalid) &&
                            std::any_of(invalid.begin(), invalid.end(), [](std::uint8_t v) { return v != 0; });
        // Pixels of this file's own nodata values where they are not the series' value.
        const std::vector<std::size_t> own_marks = bands_to_mark(declared[i], r.nodata);
        if (!own_marks.empty()) {
          if (!fill.value) throw ValueError(tif.string() + ": its nodata value marks pixels the series cannot mark");
          const std::vector<double> v = read_all_f64(*ds, tif, bands);
          const std::vector<std::uint8_t> bytes =
              widened ? mark_bytes(static_cast<std::int64_t>(*fill.value), fill.stored_dtype)
                      : element_bytes(*fill.value, *ds->GetRasterBand(bands.front()));
          const std::size_t e = bytes.size();
          for (std::size_t p = 0; p < pixels; ++p) {
            for (const std::size_t k : own_marks) {
              if (is_nodata_value(v[p * c + k], *declared[i][k], gtype))
                std::memcpy(dst + (p * c + k) * e, bytes.data(), e);
            }
          }
        }
        if (masked || fill.from_range) {
          if (!fill.value) throw ValueError(tif.string() + ": its mask takes out pixels the series cannot mark");
          const std::vector<std::uint8_t> bytes =
              widened ? mark_bytes(static_cast<std::int64_t>(*fill.value), fill.stored_dtype)
                      : element_bytes(*fill.value, *ds->GetRasterBand(bands.front()));
          const std::size_t e = bytes.size();
          for (std::size_t p = 0; p < pixels; ++p) {
            std::uint8_t* px = dst + p * c * e;
            if (masked && invalid[p]) {
              for (std::size_t k = 0; k < c; ++k) std::memcpy(px + k * e, bytes.data(), e);
              continue;
            }
            for (std::size_t k = 0; fill.from_range && k < c; ++k) {
              if (std::memcmp(px + k * e, bytes.data(), e) == 0) {
                throw ValueError(tif.string() + ": holds the value " +
                                 std::to_string(static_cast<std::int64_t>(*fill.value)) +
                                 " as data, which the series takes as its nodata value for the pixels its files' "
                                 "masks take out (the files declare none); give the files a nodata value");
              }
            }
          }
        }
        m.close();  // flushes
      }
      fsync_path(tmp_path);
      fs::rename(tmp_path, out_path);
      made.files.push_back(out_path);
    }
    frames.push_back(
        Json{{"file", out_name}, {"date", info.dates[i].isoformat('T')}, {"source_file", tif.filename().string()}});
    vesk::lib_cout() << "[tif2npy] " << (i + 1) << "/" << n << " " << (reuse[i] ? "skipped" : "written") << ": "
                     << out_name << std::endl;
  }

  Json meta = Json::object();
  meta["format"] = "vesklib-npy-series";
  meta["format_version"] = NPY_SERIES_FORMAT_VERSION;
  meta["layout"] = "HWC";
  meta["shape"] = Json::array({static_cast<std::int64_t>(n), r.height, r.width, r.count});
  meta["dtype"] = fill.stored_dtype;
  // What the frames' type stands for where it is not the files' own: the
  // scale a type implies, the type a container records, the range checks.
  if (widened) meta["source_dtype"] = r.dtype;
  meta["crs"] = r.crs ? Json(*r.crs) : Json();
  meta["transform"] = Json::array();
  for (double v : r.transform) meta["transform"].push_back(v);
  meta["nodata"] = json_nodata(fill.declared ? fill.value : r.nodata);
  meta["band_names"] = reference->band_names;
  // Written only when a band declares them, as a folder of files without
  // any reads the same as one written before they were recorded.
  if (Json scales = scaling_list(r.scaling, &BandScaling::scale); !scales.is_null()) meta["band_scales"] = scales;
  if (Json offsets = scaling_list(r.scaling, &BandScaling::offset); !offsets.is_null()) {
    meta["band_offsets"] = offsets;
  }
  // Only a series whose values older readers would take wrongly says so.
  if (meta.contains("source_dtype") || meta.contains("band_scales") || meta.contains("band_offsets")) {
    meta["format_version"] = NPY_SERIES_RECORDED_TYPES_FORMAT_VERSION;
  }
  meta["frames"] = frames;
  // Dates read from names that give a day only carry a default time of day;
  // an encoder of this folder must know it as one of the GeoTIFF folder
  // does. Written only when true, as the time record writes it.
  if (names_give_days_only(info.input_files)) meta["dates_only"] = true;

  const fs::path tmp_meta = destination / (std::string(".") + METADATA_FILENAME + ".part");
  {
    const std::string text = json_dumps(meta, 2) + "\n";
    made.files.push_back(tmp_meta);
    const int fd = ::open(tmp_meta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw RuntimeError(tmp_meta.string() + ": " + std::strerror(errno));
    std::size_t off = 0;
    while (off < text.size()) {
      const ssize_t w = ::write(fd, text.data() + off, text.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        throw RuntimeError(tmp_meta.string() + ": " + std::strerror(e));
      }
      off += static_cast<std::size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
  }
  fs::rename(tmp_meta, metadata_path);
  made = {};  // the series is complete: nothing of it is taken out again
  vesk::lib_cout() << "[tif2npy] dataset ready: " << metadata_path.string() << std::endl;
  return metadata_path;
}

}  // namespace

fs::path convert_tif_folder_to_npy(const fs::path& input_folder, const fs::path& output_folder,
                                   const ConvertNpyOptions& options) {
  const fs::path source_dir = fs::weakly_canonical(fs::absolute(input_folder));
  const fs::path destination = fs::weakly_canonical(fs::absolute(output_folder));
  if (source_dir == destination) throw ValueError("input and output folders must be different");
  const ProbeResult info = probe(source_dir);
  // Said as every other reader of a folder says it.
  if (info.apple_double_files > 0) vesk::lib_warn("[tif2npy] {}\n", apple_double_note(info.apple_double_files));
  RunLeftovers made;
  create_folders(destination, made);
  try {
    return convert_into(info, destination, options, made);
  } catch (...) {
    made.remove();
    throw;
  }
}

}  // namespace vesk
