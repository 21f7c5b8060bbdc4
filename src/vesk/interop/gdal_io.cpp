/*
 * Wraps the GDAL steps that exports share, from driver lookup and georeferencing to in-memory
 * names and closing, and turns GDAL's return codes and last-error state into exceptions. That
 * state outlives the call that set it, so it has to be cleared before a step whose outcome is read
 * from it.
 */
#include "vesk/interop/gdal_io.hpp"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"

namespace vesk::interop_detail {

void ensure_gdal() {
  static std::once_flag once;
  // Threads that arrive during the first registration wait until it is complete.
  std::call_once(once, [] { GDALAllRegister(); });
}

// GDAL's driver manager owns the driver, so callers must not delete it.
GDALDriver& driver(const char* name) {
  ensure_gdal();
  GDALDriver* d = GetGDALDriverManager()->GetDriverByName(name);
  if (d == nullptr) {
    throw ImportError(std::string("GDAL was built without its ") + name +
                      " driver; install a GDAL with it (Debian: gdal-bin, libgdal-dev)");
  }
  return *d;
}

OGRSpatialReference parse_crs(const std::string& text) {
  ensure_gdal();
  OGRSpatialReference srs;
  // Keeps x or longitude first, as in a geotransform; by its authority's definition EPSG:4326
  // would put latitude first.
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  const char* const options[] = {"ALLOW_NETWORK_ACCESS=NO", "ALLOW_FILE_ACCESS=NO", nullptr};
  CPLErrorReset();
  if (text.empty() || srs.SetFromUserInput(text.c_str(), options) != OGRERR_NONE) {
    throw ValueError("not a coordinate reference system GDAL can read: '" + text + "'");
  }
  return srs;
}

void set_georeference(GDALDataset& ds, const std::optional<std::string>& crs, const std::optional<Affine>& transform,
                      const std::string& what) {
  // GDAL stores any number, and readers then place every pixel at infinity
  // or nowhere; the container writer refuses the same.
  if (transform) {
    const std::vector<double> t = transform->to_list();
    if (!std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v); })) {
      throw ValueError(what + ": the geotransform " + json_dumps(Json(t)) +
                       " holds a number that is not finite; a geotransform needs six finite numbers");
    }
  }
  if (crs) {
    const OGRSpatialReference srs = parse_crs(*crs);
    if (ds.SetSpatialRef(&srs) != CE_None) throw RuntimeError(what + ": " + last_error("cannot set the CRS"));
  }
  if (transform) {
    std::array<double, 6> gt = transform->to_gdal();
    if (ds.SetGeoTransform(gt.data()) != CE_None) {
      throw RuntimeError(what + ": " + last_error("cannot set the geotransform"));
    }
  }
}

std::string unique_mem_path(const std::string& suffix) {
  // The atomic count separates calls from different threads, and the counter's address separates
  // two copies of this code loaded in one process.
  static std::atomic<unsigned long long> counter{0};
  return "/vsimem/vesk_interop_" + std::to_string(reinterpret_cast<std::uintptr_t>(&counter)) + "_" +
         std::to_string(++counter) + suffix;
}

std::string last_error(const std::string& fallback) {
  const char* msg = CPLGetLastErrorMsg();
  return (msg != nullptr && *msg != '\0') ? std::string(msg) : fallback;
}

void DatasetCloser::operator()(GDALDataset* ds) const {
  if (ds != nullptr) GDALClose(GDALDataset::ToHandle(ds));
}

void close_checked(DatasetPtr& ds, const std::string& what) {
  // Releasing first leaves ds empty, so its deleter cannot close the dataset again when the check
  // below throws.
  GDALDataset* raw = ds.release();
  if (raw == nullptr) return;
  CPLErrorReset();
  GDALClose(GDALDataset::ToHandle(raw));
  // Warnings rank below CE_Failure and pass.
  if (CPLGetLastErrorType() >= CE_Failure) throw RuntimeError(what + ": " + last_error("writing failed"));
}

// Declare the guard before the dataset that uses the path: locals are destroyed in reverse order,
// so the dataset then closes before its file is removed.
MemFileGuard::~MemFileGuard() {
  if (!path.empty()) VSIUnlink(path.c_str());
}

}  // namespace vesk::interop_detail
