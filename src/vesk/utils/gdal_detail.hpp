#pragma once

// GDAL plumbing shared by the .cpp files that read outside rasters. Internal:
// it pulls in GDAL's headers, so only .cpp files include it.

#include <cpl_error.h>
#include <gdal_priv.h>

#include <filesystem>
#include <mutex>
#include <string>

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

// Opens `path` read-only with the GeoTIFF driver alone, so a ".tif" that is
// really another format (a virtual raster pointing at other files, say) is
// refused rather than followed. Null when GDAL refuses; `why` then holds
// GDAL's message, or a fallback.
inline GdalDatasetPtr open_gtiff_only(const std::filesystem::path& path, std::string& why) {
  register_gdal();
  QuietGdal quiet;
  static const char* const kDrivers[] = {"GTiff", nullptr};
  GdalDatasetPtr ds(GDALDataset::FromHandle(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, kDrivers, nullptr, nullptr)));
  if (!ds) why = QuietGdal::last("cannot open the file as a GeoTIFF");
  return ds;
}

}  // namespace vesk::gdal_detail
