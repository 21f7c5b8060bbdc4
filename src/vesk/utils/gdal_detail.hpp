#pragma once

// GDAL plumbing shared by the .cpp files that read outside rasters. Internal:
// it pulls in GDAL's headers, so only .cpp files include it.

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vesk/utils/gtiff.hpp"

namespace vesk::gdal_detail {

inline void register_gdal() {
  static std::once_flag once;
  std::call_once(once, [] { GDALAllRegister(); });
}

// Keeps GDAL's messages off the console while a file is handled; the last
// message is what an error reports. GDAL's handler stack is per thread.
class QuietGdal {
 public:
  QuietGdal() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
  }
  ~QuietGdal() { CPLPopErrorHandler(); }
  QuietGdal(const QuietGdal&) = delete;
  QuietGdal& operator=(const QuietGdal&) = delete;
  static std::string last(const char* fallback) {
    const char* msg = CPLGetLastErrorMsg();
    return (msg && *msg) ? std::string(msg) : std::string(fallback);
  }
};

// Whether GDAL sets aside its listing of `folder`, the files beside a file
// of it then looked for by their names: the folder holds more entries than
// GDAL_READDIR_LIMIT_ON_OPEN (1000 by default). Counted once for each
// version of the folder (its modification time changes as entries come and
// go); false where the caller set GDAL_DISABLE_READDIR_ON_OPEN itself.
inline bool folder_listing_set_aside(const std::filesystem::path& folder) {
  const int limit = std::atoi(CPLGetConfigOption("GDAL_READDIR_LIMIT_ON_OPEN", "1000"));
  if (limit <= 0 || CPLGetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", nullptr) != nullptr) return false;
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(dir, ec);
  if (ec) return false;
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::filesystem::file_time_type, bool>> known;
  {
    std::lock_guard lock(mutex);
    if (const auto it = known.find(dir.string()); it != known.end() && it->second.first == modified) {
      return it->second.second;
    }
  }
  const CPLStringList names(VSIReadDirEx(dir.c_str(), limit), TRUE);
  const bool large = names.Count() > limit;
  std::lock_guard lock(mutex);
  if (known.size() >= 1024) known.erase(known.begin());  // a long process that meets ever new folders
  known[dir.string()] = {modified, large};
  return large;
}

// Opens `path` read-only with the GeoTIFF driver alone, so a ".tif" that is
// really another format (a virtual raster pointing at other files, say) is
// refused rather than followed. Null when GDAL refuses; `why` then holds
// GDAL's message, or a fallback.
inline GdalDatasetPtr open_gtiff_only(const std::filesystem::path& path, std::string& why) {
  register_gdal();
  QuietGdal quiet;
  // GDAL lists a file's folder when it first looks for the files beside it
  // (a sidecar, a mask: at the first read of its georeferencing), and reads
  // every name of a large folder only to set the listing aside: in such a
  // folder the file is opened without it and that look made here, so that
  // the same files are found, by their names, without reading thousands of
  // names for each file of the folder.
  static const char* const kDrivers[] = {"GTiff", nullptr};
  const auto open = [&] {
    return GdalDatasetPtr(GDALDataset::FromHandle(GDALOpenEx(
        path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, kDrivers, nullptr, nullptr)));
  };
  GdalDatasetPtr ds;
  if (folder_listing_set_aside(path.parent_path())) {
    const CPLConfigOptionSetter unlisted("GDAL_DISABLE_READDIR_ON_OPEN", "TRUE", false);
    ds = open();
    if (ds) {
      CPLErrorReset();
      const OGRSpatialReference* srs = ds->GetSpatialRef();
      // GDAL reports a CRS it cannot build only at this first read of the
      // georeferencing: such a file is opened again as usual, so that the
      // reader's own first read meets the failure (see gdal_spatial_ref).
      if ((srs == nullptr || srs->IsEmpty()) && CPLGetLastErrorType() >= CE_Failure) ds.reset();
    }
    CPLErrorReset();
  }
  if (!ds) ds = open();
  if (!ds) why = QuietGdal::last("cannot open the file as a GeoTIFF");
  return ds;
}

}  // namespace vesk::gdal_detail
