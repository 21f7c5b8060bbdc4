#include "vesk/sources/npy_convert.hpp"

#include <fcntl.h>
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
// none has no number to spare: it takes the lowest value of its type (the
// highest of an unsigned type) as its nodata value, once a mask takes out a
// pixel of any file, and a frame that holds that value as data is refused.
struct MaskFill {
  std::optional<double> value;
  bool declared = false;  // `value` is the series' nodata value, the files declaring none
};

bool any_pixel_masked(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    GdalDatasetPtr d = open_geotiff(f);
    std::vector<std::uint8_t> invalid;
    if (read_invalid_pixels(*d, f, 0, 0, d->GetRasterXSize(), d->GetRasterYSize(), invalid) &&
        std::any_of(invalid.begin(), invalid.end(), [](std::uint8_t v) { return v != 0; })) {
      return true;
    }
  }
  return false;
}

std::optional<double> type_extreme(const std::string& dtype) {
  if (dtype == "int8") return std::numeric_limits<std::int8_t>::lowest();
  if (dtype == "uint8") return std::numeric_limits<std::uint8_t>::max();
  if (dtype == "int16") return std::numeric_limits<std::int16_t>::lowest();
  if (dtype == "uint16") return std::numeric_limits<std::uint16_t>::max();
  if (dtype == "int32") return std::numeric_limits<std::int32_t>::lowest();
  if (dtype == "uint32") return std::numeric_limits<std::uint32_t>::max();
  if (dtype == "int64") return static_cast<double>(std::numeric_limits<std::int64_t>::lowest());
  return std::nullopt;  // the largest uint64 is no double
}

MaskFill mask_fill(const GeoTiffHeader& reference, const std::vector<fs::path>& files) {
  if (reference.nodata) return {reference.nodata, false};
  if (reference.dtype == "float32" || reference.dtype == "float64") return {std::nan(""), false};
  if (!any_pixel_masked(files)) return {};
  const std::optional<double> extreme = type_extreme(reference.dtype);
  if (!extreme) {
    throw ValueError(files.front().string() + ": masked pixels of " + reference.dtype +
                     " files without a nodata value cannot be marked in an NPY series; give the files a nodata value");
  }
  return {extreme, true};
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

}  // namespace

fs::path convert_tif_folder_to_npy(const fs::path& input_folder, const fs::path& output_folder,
                                   const ConvertNpyOptions& options) {
  const fs::path source_dir = fs::weakly_canonical(fs::absolute(input_folder));
  const fs::path destination = fs::weakly_canonical(fs::absolute(output_folder));
  if (source_dir == destination) throw ValueError("input and output folders must be different");
  const ProbeResult info = probe(source_dir);
  fs::create_directories(destination);

  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const fs::path& f : info.input_files) {
    names.push_back(f.stem().string() + ".npy");
    if (!seen.insert(lower(names.back())).second) {
      throw ValueError("input TIFF filenames do not map to unique NPY filenames");
    }
  }

  const fs::path metadata_path = destination / METADATA_FILENAME;
  bool stale_metadata_removed = false;
  std::optional<Signature> reference;
  MaskFill fill;
  Json frames = Json::array();
  const std::size_t n = info.input_files.size();
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& tif = info.input_files[i];
    const std::string& out_name = names[i];
    const fs::path out_path = destination / out_name;
    const fs::path tmp_path = destination / ("." + out_name + ".part");

    GdalDatasetPtr ds = open_geotiff(tif);
    Signature sig;
    sig.header = read_geotiff_header(*ds);
    const std::vector<int> data_bands = gdal_data_bands(*ds);
    for (const int b : data_bands) {
      const char* desc = ds->GetRasterBand(b)->GetDescription();
      sig.band_names.push_back((desc && *desc) ? std::string(desc) : "B" + std::to_string(sig.band_names.size() + 1));
      if (gdal_band_dtype(*ds, b) != sig.header.dtype) {
        throw ValueError(tif.string() + ": all bands must use the same dtype");
      }
    }
    const auto npy_type = npy_dtype_from_name(sig.header.dtype);
    if (sig.header.dtype.empty() || !npy_type) {
      throw ValueError(tif.string() + ": unsupported element type for an NPY series");
    }
    if (!reference) {
      check_finite(sig, tif);  // refused before any frame is written
      reference = sig;
      fill = mask_fill(sig.header, info.input_files);
    } else {
      const GeoTiffHeader& a = reference->header;
      const GeoTiffHeader& b = sig.header;
      std::vector<std::string> fields;
      if (a.height != b.height) fields.push_back("height");
      if (a.width != b.width) fields.push_back("width");
      if (a.count != b.count) fields.push_back("count");
      if (a.dtype != b.dtype) fields.push_back("dtype");
      if (a.crs != b.crs) fields.push_back("crs");
      if (!same_grid_transform(a.transform, b.transform)) fields.push_back("transform");
      if (reference->band_names != sig.band_names) fields.push_back("band_names");
      if (!same_nodata(a.nodata, b.nodata)) fields.push_back("nodata");
      if (!fields.empty()) {
        std::string list;
        for (const auto& f : fields) list += (list.empty() ? "" : ", ") + f;
        throw ValueError(tif.string() + ": metadata differs from the first TIFF: " + list);
      }
    }
    const Shape shape{static_cast<std::size_t>(sig.header.height), static_cast<std::size_t>(sig.header.width),
                      static_cast<std::size_t>(sig.header.count)};

    bool reuse = false;
    std::error_code ec;
    if (fs::exists(out_path, ec) && !options.overwrite) {
      try {
        const NpyMap m = NpyMap::open(out_path);
        reuse = m.shape() == shape && m.dtype() == *npy_type;
      } catch (const std::exception&) {
        reuse = false;
      }
      if (!reuse) {
        throw FileExistsError(out_path.string() + " exists but does not match the source; use --overwrite");
      }
    }
    if (!reuse) {
      // An earlier description may list this frame with other contents; it
      // goes before the frame changes, so a failed run leaves no description
      // rather than a wrong one.
      if (!stale_metadata_removed) {
        fs::remove(metadata_path);
        stale_metadata_removed = true;
      }
      fs::remove(tmp_path, ec);
      {
        NpyMap m = NpyMap::create(tmp_path, *npy_type, shape);
        const int C = static_cast<int>(sig.header.count);
        std::vector<int> bands = data_bands;
        const GDALDataType gtype = ds->GetRasterBand(bands.front())->GetRasterDataType();
        const int elem = GDALGetDataTypeSizeBytes(gtype);
        auto* dst = const_cast<std::uint8_t*>(m.bytes().data());
        const GSpacing pixel = static_cast<GSpacing>(elem) * C;
        const CPLErr err =
            ds->RasterIO(GF_Read, 0, 0, static_cast<int>(sig.header.width), static_cast<int>(sig.header.height), dst,
                         static_cast<int>(sig.header.width), static_cast<int>(sig.header.height), gtype, C,
                         bands.data(), pixel, pixel * sig.header.width, elem, nullptr);
        if (err != CE_None) throw RuntimeError(tif.string() + ": cannot read the pixel values");
        std::vector<std::uint8_t> invalid;
        const bool masked = read_invalid_pixels(*ds, tif, 0, 0, sig.header.width, sig.header.height, invalid);
        if (masked || fill.declared) {
          if (!fill.value) throw ValueError(tif.string() + ": its mask takes out pixels the series cannot mark");
          const std::vector<std::uint8_t> bytes = element_bytes(*fill.value, *ds->GetRasterBand(bands.front()));
          const std::size_t e = bytes.size(), pixels = shape[0] * shape[1], c = shape[2];
          for (std::size_t p = 0; p < pixels; ++p) {
            std::uint8_t* px = dst + p * c * e;
            if (masked && invalid[p]) {
              for (std::size_t k = 0; k < c; ++k) std::memcpy(px + k * e, bytes.data(), e);
              continue;
            }
            for (std::size_t k = 0; fill.declared && k < c; ++k) {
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
    }
    ds.reset();
    frames.push_back(
        Json{{"file", out_name}, {"date", info.dates[i].isoformat('T')}, {"source_file", tif.filename().string()}});
    vesk::lib_cout() << "[tif2npy] " << (i + 1) << "/" << n << " " << (reuse ? "skipped" : "written") << ": " << out_name
              << std::endl;
  }
  if (!reference) throw AssertionError("no reference TIFF after conversion");

  const GeoTiffHeader& r = reference->header;
  Json meta = Json::object();
  meta["format"] = "vesklib-npy-series";
  meta["format_version"] = NPY_SERIES_FORMAT_VERSION;
  meta["layout"] = "HWC";
  meta["shape"] = Json::array({static_cast<std::int64_t>(n), r.height, r.width, r.count});
  meta["dtype"] = r.dtype;
  meta["crs"] = r.crs ? Json(*r.crs) : Json();
  meta["transform"] = Json::array();
  for (double v : r.transform) meta["transform"].push_back(v);
  meta["nodata"] = json_nodata(fill.declared ? fill.value : r.nodata);
  meta["band_names"] = reference->band_names;
  meta["frames"] = frames;
  // Dates read from names that give a day only carry a default time of day;
  // an encoder of this folder must know it as one of the GeoTIFF folder
  // does. Written only when true, as the time record writes it.
  if (names_give_days_only(info.input_files)) meta["dates_only"] = true;

  const fs::path tmp_meta = destination / (std::string(".") + METADATA_FILENAME + ".part");
  {
    const std::string text = json_dumps(meta, 2) + "\n";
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
  vesk::lib_cout() << "[tif2npy] dataset ready: " << metadata_path.string() << std::endl;
  return metadata_path;
}

}  // namespace vesk
