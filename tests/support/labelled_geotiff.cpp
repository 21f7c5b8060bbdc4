/*
 * Writes a Float32 GeoTIFF whose bands carry descriptions, units, scales and metadata items taken
 * from the spec. The dataset is created with one band per LabelledBand, georeferenced if asked,
 * and then filled band by band from the callback. The file is complete only once the function
 * returns, because closing the dataset flushes it.
 */
#include "support/labelled_geotiff.hpp"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace vesk::test {

void write_labelled_geotiff(const std::filesystem::path& path, const LabelledGeoTiff& spec,
                            const std::function<double(int band, int row, int col)>& value) {
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAllRegister(); });
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("write_labelled_geotiff: GDAL has no GTiff driver");
  const int n = static_cast<int>(spec.bands.size());
  GDALDataset* ds = driver->Create(path.c_str(), spec.width, spec.height, n, GDT_Float32, nullptr);
  if (!ds) throw std::runtime_error("write_labelled_geotiff: cannot create " + path.string());
  // Closes the dataset on return and also when a band write throws.
  std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> guard(ds, [](GDALDataset* d) { GDALClose(d); });
  // Without this call the file stores no geotransform, which is how a grid known by pixel numbers
  // alone is made.
  if (spec.geotransform) {
    std::array<double, 6> gt = *spec.geotransform;
    ds->SetGeoTransform(gt.data());
  }
  if (spec.epsg != 0) {
    OGRSpatialReference srs;
    srs.importFromEPSG(spec.epsg);
    ds->SetSpatialRef(&srs);
  }
  // One band's buffer, reused because each pass overwrites all of it before writing.
  std::vector<float> plane(static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.height));
  for (int b = 0; b < n; ++b) {
    GDALRasterBand* band = ds->GetRasterBand(b + 1);
    const LabelledBand& l = spec.bands[static_cast<std::size_t>(b)];
    // Empty or absent labels are not set at all, so a reader sees them as undeclared.
    if (!l.description.empty()) band->SetDescription(l.description.c_str());
    if (!l.unit.empty()) band->SetUnitType(l.unit.c_str());
    if (l.scale) band->SetScale(*l.scale);
    for (const auto& [k, v] : l.metadata) band->SetMetadataItem(k.c_str(), v.c_str());
    if (spec.nodata) band->SetNoDataValue(*spec.nodata);
    // Pixels are row-major: with a width of 8, row 2, column 3 is element 19.
    for (int r = 0; r < spec.height; ++r)
      for (int c = 0; c < spec.width; ++c)
        plane[static_cast<std::size_t>(r * spec.width + c)] = static_cast<float>(value(b, r, c));
    if (band->RasterIO(GF_Write, 0, 0, spec.width, spec.height, plane.data(), spec.width, spec.height, GDT_Float32, 0,
                       0) != CE_None) {
      throw std::runtime_error("write_labelled_geotiff: cannot write " + path.string());
    }
  }
}

}  // namespace vesk::test
