#pragma once

// Writes a SampleCube as a folder of dated GeoTIFFs, one multi-band file per
// date, in the layout the folder loader reads. Shared by the generator program
// and its tests; include it from one translation unit per program (it pulls
// in GDAL).

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "sample_cube.hpp"
#include "vesk/core/atomic_file.hpp"

namespace vesk::sample {

struct WriteSummary {
  std::vector<std::filesystem::path> files;
  std::uintmax_t bytes = 0;
  double nodata_fraction = 0.0;  // of all pixels of all dates
};

namespace detail {

inline std::string gdal_error(const std::string& what) {
  const char* msg = CPLGetLastErrorMsg();
  return what + (msg && *msg ? std::string(": ") + msg : std::string());
}

// Every ".tif" the folder loader would pick up below `dir` (it walks
// subfolders and skips names that begin with a dot).
inline std::vector<std::filesystem::path> loadable_tifs(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && name.size() > 4 && name.ends_with(".tif")) out.push_back(it->path());
  }
  return out;
}

inline void write_frame(const std::filesystem::path& target, const SampleCube& cube,
                        const std::vector<std::int16_t>& px, const std::string& wkt) {
  const auto& o = cube.options();
  vesk::AtomicFile file(target);
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("GDAL has no GTiff driver");
  char** co = nullptr;
  co = CSLSetNameValue(co, "COMPRESS", "DEFLATE");
  co = CSLSetNameValue(co, "PREDICTOR", "2");
  co = CSLSetNameValue(co, "INTERLEAVE", "BAND");
  CPLErrorReset();
  std::unique_ptr<GDALDataset> ds(driver->Create(file.tmp_path().c_str(), o.width, o.height, o.bands, GDT_Int16, co));
  CSLDestroy(co);
  if (!ds) throw std::runtime_error(gdal_error("cannot create '" + file.tmp_path().string() + "'"));

  double gt[6] = {kOriginX, kPixelSize, 0.0, kOriginY, 0.0, -kPixelSize};
  bool ok = ds->SetGeoTransform(gt) == CE_None && ds->SetProjection(wkt.c_str()) == CE_None;
  for (int b = 1; ok && b <= o.bands; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b);
    band->SetDescription(kBandNames[static_cast<std::size_t>(b - 1)]);
    ok = band->SetNoDataValue(kNodata) == CE_None && band->SetScale(kScale) == CE_None &&
         band->SetOffset(0.0) == CE_None;
  }
  const auto C = static_cast<GSpacing>(o.bands);
  ok = ok && ds->RasterIO(GF_Write, 0, 0, o.width, o.height, const_cast<std::int16_t*>(px.data()), o.width, o.height,
                          GDT_Int16, o.bands, nullptr, C * 2, C * 2 * o.width, 2, nullptr) == CE_None;
  if (!ok) throw std::runtime_error(gdal_error("cannot write '" + file.tmp_path().string() + "'"));
  // Closing flushes the last blocks; a failure shows up only in the error state.
  ds.reset();
  if (CPLGetLastErrorType() == CE_Failure) {
    throw std::runtime_error(gdal_error("cannot write '" + file.tmp_path().string() + "'"));
  }
  file.commit();
}

}  // namespace detail

// Fails when `out` holds a GeoTIFF the loader would read that this sample
// does not replace: it would join the series as an extra date.
inline void check_output_folder(const SampleCube& cube, const std::filesystem::path& out) {
  std::set<std::string> ours;
  for (const auto& d : cube.dates()) ours.insert(sample_file_name(d));
  std::vector<std::filesystem::path> strays;
  for (const auto& p : detail::loadable_tifs(out)) {
    if (p.parent_path() != out || !ours.count(p.filename().string())) strays.push_back(p);
  }
  if (!strays.empty()) {
    throw std::runtime_error("output folder '" + out.string() + "' already holds " + std::to_string(strays.size()) +
                             " other GeoTIFF file(s), e.g. '" + strays.front().string() +
                             "', that would be read as extra dates: remove them or choose another --out");
  }
}

// Writes every date of `cube` into `out` (created when missing), after
// check_output_folder. A file of the same name is replaced atomically.
// `on_file` is called after each file.
inline WriteSummary write_sample_folder(const SampleCube& cube, const std::filesystem::path& out,
                                        const std::function<void(const std::filesystem::path&)>& on_file = {}) {
  namespace fs = std::filesystem;
  const auto& dates = cube.dates();
  check_output_folder(cube, out);
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) throw std::runtime_error("cannot create folder '" + out.string() + "': " + ec.message());

  OGRSpatialReference srs;
  if (srs.importFromEPSG(kEpsg) != OGRERR_NONE) {
    throw std::runtime_error(detail::gdal_error("cannot build the CRS EPSG:" + std::to_string(kEpsg)));
  }
  char* wkt_c = nullptr;
  srs.exportToWkt(&wkt_c);
  const std::string wkt = wkt_c ? wkt_c : "";
  CPLFree(wkt_c);

  WriteSummary summary;
  std::size_t nodata = 0, pixels = 0;
  const auto C = static_cast<std::size_t>(cube.options().bands);
  for (std::size_t t = 0; t < dates.size(); ++t) {
    const auto px = cube.frame(static_cast<int>(t));
    for (std::size_t i = 0; i < px.size(); i += C) nodata += px[i] == kNodata;
    pixels += px.size() / C;
    const fs::path target = out / sample_file_name(dates[t]);
    detail::write_frame(target, cube, px, wkt);
    summary.bytes += fs::file_size(target);
    summary.files.push_back(target);
    if (on_file) on_file(target);
  }
  summary.nodata_fraction = pixels ? static_cast<double>(nodata) / static_cast<double>(pixels) : 0.0;
  return summary;
}

}  // namespace vesk::sample
