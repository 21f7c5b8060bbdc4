#pragma once

// Small Zarr v2 stores with consolidated metadata, written through GDAL's
// multidimensional API for the Zarr source and loader tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct ZarrStoreSpec {
  std::string variable = "t2m";
  std::int64_t frames = 100;
  std::int64_t height = 64;
  std::int64_t width = 64;
  // Stored element type: "uint8", "uint16", "int16", "int32", "float32" or
  // "float64".
  std::string dtype = "int16";
  std::string time_units = "hours since 2020-01-01 00:00:00";
  // Raw values of the time coordinate; 0, 1, ... frames-1 when empty.
  std::vector<double> times;
  // Coordinates; when empty: latitudes from 50 + height/4 down in 0.25
  // steps (centres), longitudes from 10.125 up in 0.25 steps.
  std::vector<double> latitudes;
  std::vector<double> longitudes;
  // Projected grid instead: "x"/"y" coordinates and this EPSG code as CRS.
  std::optional<int> projected_epsg;
  std::optional<double> fill_value = -9999.0;
  std::optional<double> scale_factor = 0.1;
  std::optional<double> add_offset = 250.0;
  std::string units = "K";
  std::string long_name = "air temperature";
  // Further data variables (same shape, zeros).
  std::vector<std::string> extra_variables;
  std::int64_t time_chunk = 24;
  // Stored value of (frame, row, column); a smooth pattern by default with
  // the fill value on a sparse diagonal pattern.
  std::function<double(std::int64_t, std::int64_t, std::int64_t)> value;
};

// Writes the store at `path` (which must not exist yet).
void write_zarr_store(const std::filesystem::path& path, const ZarrStoreSpec& spec);

// The default stored value: a smooth field, fill value where (t + r + c) % 17 == 0.
double default_zarr_value(const ZarrStoreSpec& spec, std::int64_t t, std::int64_t r, std::int64_t c);

}  // namespace vesk::test
