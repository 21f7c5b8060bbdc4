#pragma once

// Small GeoTIFF fixtures written with GDAL inside a test: a few pixels, any
// number of bands, a CRS, a geotransform and an optional nodata value.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

enum class PixelType { UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64, Int64 };

struct GeoTiffSpec {
  int width = 4;
  int height = 3;
  int bands = 1;
  PixelType type = PixelType::Float32;
  // GDAL order: origin x, pixel width, row rotation, origin y, column rotation, pixel height.
  std::array<double, 6> geotransform{500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0};
  // EPSG code of the CRS; 0 writes no CRS.
  int epsg = 32633;
  std::optional<double> nodata = std::nullopt;
  // Band metadata: physical value = stored value x scale + offset.
  std::optional<double> scale = std::nullopt;
  std::optional<double> offset = std::nullopt;
  // The unit of every band's physical values; empty: none.
  std::string unit = {};
  // One per band when not empty.
  std::vector<std::string> band_descriptions = {};
  // GDAL creation options such as "COMPRESS=LZW" or "TILED=YES".
  std::vector<std::string> creation_options = {};
};

// `values` holds bands x rows x columns numbers, band-major; GDAL converts
// them to the pixel type. Parent folders are created. Failures throw.
void write_geotiff(const std::filesystem::path& path, const GeoTiffSpec& spec, const std::vector<double>& values);

// The same with each value given by `value(band, row, column)`, counted from 0.
void write_geotiff(const std::filesystem::path& path, const GeoTiffSpec& spec,
                   const std::function<double(int band, int row, int col)>& value);

// A file with a ".tif" name that no raster reader accepts.
void write_not_a_geotiff(const std::filesystem::path& path);

// Gives the GeoTIFF `tif` a sidecar ("<tif>.aux.xml") whose projection text
// GDAL cannot turn into a CRS: GDAL reports the failure when it first reads
// the file's georeferencing and then gives the file no CRS, as it does when
// the projection library fails under a tight memory limit.
void write_unbuildable_crs_sidecar(const std::filesystem::path& tif);

// Gives the GeoTIFF `tif` a sidecar ("<tif>.aux.xml") whose projection text
// `srs` stands in for the file's own CRS. An empty `srs` makes GDAL give the
// file no CRS without reporting a failure while the file's georeferencing
// keys still name one, as GDAL does when the projection library cannot start
// under a tight memory limit.
void write_crs_sidecar(const std::filesystem::path& tif, const std::string& srs);

}  // namespace vesk::test
