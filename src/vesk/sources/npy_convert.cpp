#include "vesk/sources/npy_convert.hpp"

#include <fcntl.h>
#include <gdal_priv.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <iostream>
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
    for (int b = 1; b <= sig.header.count; ++b) {
      const char* desc = ds->GetRasterBand(b)->GetDescription();
      sig.band_names.push_back((desc && *desc) ? std::string(desc) : "B" + std::to_string(b));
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
    } else {
      const GeoTiffHeader& a = reference->header;
      const GeoTiffHeader& b = sig.header;
      std::vector<std::string> fields;
      if (a.height != b.height) fields.push_back("height");
      if (a.width != b.width) fields.push_back("width");
      if (a.count != b.count) fields.push_back("count");
      if (a.dtype != b.dtype) fields.push_back("dtype");
      if (a.crs != b.crs) fields.push_back("crs");
      if (a.transform != b.transform) fields.push_back("transform");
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
        std::vector<int> bands(static_cast<std::size_t>(C));
        for (int b = 0; b < C; ++b) bands[static_cast<std::size_t>(b)] = b + 1;
        const GDALDataType gtype = ds->GetRasterBand(1)->GetRasterDataType();
        const int elem = GDALGetDataTypeSizeBytes(gtype);
        auto* dst = const_cast<std::uint8_t*>(m.bytes().data());
        const GSpacing pixel = static_cast<GSpacing>(elem) * C;
        const CPLErr err =
            ds->RasterIO(GF_Read, 0, 0, static_cast<int>(sig.header.width), static_cast<int>(sig.header.height), dst,
                         static_cast<int>(sig.header.width), static_cast<int>(sig.header.height), gtype, C,
                         bands.data(), pixel, pixel * sig.header.width, elem, nullptr);
        if (err != CE_None) throw RuntimeError(tif.string() + ": cannot read the pixel values");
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
  meta["nodata"] = json_nodata(r.nodata);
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
