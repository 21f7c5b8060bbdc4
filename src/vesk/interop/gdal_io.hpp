#pragma once

// GDAL pieces shared by the overview and the export functions. Included by
// their .cpp files only: it keeps GDAL out of the public headers.

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/format/affine.hpp"

namespace vesk::interop_detail {

// Registers GDAL's drivers once per process.
void ensure_gdal();

// The driver of that name; an ImportError when this GDAL lacks it.
GDALDriver& driver(const char* name);

// A CRS text as users give it (authority code, WKT, PROJ string). It comes
// from containers and callers, so GDAL is not allowed to open files or the
// network to resolve it. A ValueError naming the text when it is not a CRS.
OGRSpatialReference parse_crs(const std::string& text);

// Sets the CRS (when given) and the geotransform (when given) of `ds`;
// failures are RuntimeErrors naming `what`. A geotransform with a
// coefficient that is not finite is a ValueError naming `what`, before
// anything is set.
void set_georeference(GDALDataset& ds, const std::optional<std::string>& crs, const std::optional<Affine>& transform,
                      const std::string& what);

// A unique "/vsimem/..." name ending in `suffix`.
std::string unique_mem_path(const std::string& suffix);

// GDAL's last error message, or `fallback` when it has none.
std::string last_error(const std::string& fallback);

struct DatasetCloser {
  void operator()(GDALDataset* ds) const;
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Closes the dataset and reports a failure of the close (which is where
// GDAL flushes a GeoTIFF) as a RuntimeError naming `what`.
void close_checked(DatasetPtr& ds, const std::string& what);

// Removes an in-memory file when it goes away.
struct MemFileGuard {
  std::string path;
  ~MemFileGuard();
};

}  // namespace vesk::interop_detail
