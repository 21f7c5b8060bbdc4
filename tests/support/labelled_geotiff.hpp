#pragma once

// Float32 GeoTIFF fixtures that say what their bands hold, as real products
// do: band descriptions, units and CF-style metadata items ("long_name",
// "standard_name", "NETCDF_VARNAME"), and grids without a geotransform (a
// curvilinear field keeps only pixel numbers).

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct LabelledBand {
  std::string description{};                     // empty: none
  std::string unit{};                            // empty: none
  std::map<std::string, std::string> metadata{};  // band metadata items
  std::optional<double> scale{};                  // declared scale; none: not declared
};

struct LabelledGeoTiff {
  int width = 8;
  int height = 6;
  std::vector<LabelledBand> bands{LabelledBand{}};
  // GDAL order; none writes no geotransform.
  std::optional<std::array<double, 6>> geotransform = std::array<double, 6>{500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};
  int epsg = 32633;  // 0: no CRS
  std::optional<double> nodata = std::nullopt;
};

// value(band, row, column), counted from 0. Parent folders are created.
void write_labelled_geotiff(const std::filesystem::path& path, const LabelledGeoTiff& spec,
                            const std::function<double(int band, int row, int col)>& value);

}  // namespace vesk::test
