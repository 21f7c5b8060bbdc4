/*
 * Turns a GeoTiffSpec and its pixel values into a GeoTIFF through GDAL, and writes the broken or
 * misleading companions that tests of error handling need. The callback overload only gathers
 * values in band-major order and hands them to the vector overload, which does all the GDAL work.
 * There the dataset is created first, then given its georeferencing, then each band's metadata and
 * pixels, and is closed last. The sidecar writers never open the GeoTIFF; they put a small XML
 * file next to it.
 */
#include "support/geotiff.hpp"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vesk::test {

namespace {

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when PixelType grows. GDT_Unknown is reached only by a value outside the enum.
GDALDataType gdal_type(PixelType t) {
  switch (t) {
    case PixelType::UInt8:
      return GDT_Byte;
    case PixelType::Int16:
      return GDT_Int16;
    case PixelType::UInt16:
      return GDT_UInt16;
    case PixelType::Int32:
      return GDT_Int32;
    case PixelType::UInt32:
      return GDT_UInt32;
    case PixelType::Int64:
      return GDT_Int64;
    case PixelType::Float32:
      return GDT_Float32;
    case PixelType::Float64:
      return GDT_Float64;
  }
  return GDT_Unknown;
}

// Lets unique_ptr close the dataset on every way out, including the throws between creation and
// the final reset.
struct DatasetClose {
  void operator()(GDALDataset* ds) const { GDALClose(GDALDataset::ToHandle(ds)); }
};

}  // namespace

void write_geotiff(const std::filesystem::path& path, const GeoTiffSpec& spec, const std::vector<double>& values) {
  // Driver registration is process-wide, so one call serves all later fixtures, from whichever
  // thread comes first.
  static std::once_flag registered;
  std::call_once(registered, [] { GDALAllRegister(); });
  // Pixels in one band: 4 x 3 gives 12, so a spec with 2 bands needs exactly 24 values.
  const std::size_t plane = static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.height);
  if (values.size() != plane * static_cast<std::size_t>(spec.bands)) {
    throw std::invalid_argument("write_geotiff: " + std::to_string(values.size()) + " values for " +
                                std::to_string(spec.bands) + " bands of " + std::to_string(plane) + " pixels");
  }
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("write_geotiff: GDAL has no GTiff driver");

  // GDAL takes a null-terminated list of C strings. The pointers borrow from `spec`, which
  // outlives the call.
  std::vector<char*> options;
  for (const auto& o : spec.creation_options) options.push_back(const_cast<char*>(o.c_str()));
  options.push_back(nullptr);
  std::unique_ptr<GDALDataset, DatasetClose> ds(
      driver->Create(path.c_str(), spec.width, spec.height, spec.bands, gdal_type(spec.type), options.data()));
  if (!ds) throw std::runtime_error("write_geotiff: cannot create " + path.string() + ": " + CPLGetLastErrorMsg());

  // A local copy, as `spec` is const and the array is passed by mutable pointer.
  std::array<double, 6> gt = spec.geotransform;
  if (ds->SetGeoTransform(gt.data()) != CE_None) throw std::runtime_error("write_geotiff: geotransform");
  if (spec.epsg != 0) {
    OGRSpatialReference srs;
    if (srs.importFromEPSG(spec.epsg) != OGRERR_NONE) throw std::runtime_error("write_geotiff: EPSG code");
    if (ds->SetSpatialRef(&srs) != CE_None) throw std::runtime_error("write_geotiff: CRS");
  }
  for (int b = 0; b < spec.bands; ++b) {
    // GDAL counts bands from 1, the spec and the values from 0.
    GDALRasterBand* band = ds->GetRasterBand(b + 1);
    if (spec.nodata && band->SetNoDataValue(*spec.nodata) != CE_None) {
      throw std::runtime_error("write_geotiff: nodata value");
    }
    if (spec.scale && band->SetScale(*spec.scale) != CE_None) throw std::runtime_error("write_geotiff: scale");
    if (spec.offset && band->SetOffset(*spec.offset) != CE_None) throw std::runtime_error("write_geotiff: offset");
    if (!spec.unit.empty() && band->SetUnitType(spec.unit.c_str()) != CE_None) {
      throw std::runtime_error("write_geotiff: unit");
    }
    // A list shorter than the band count leaves the remaining bands without a description; surplus
    // entries are ignored.
    if (static_cast<std::size_t>(b) < spec.band_descriptions.size()) {
      band->SetDescription(spec.band_descriptions[static_cast<std::size_t>(b)].c_str());
    }
    // RasterIO takes a mutable buffer for both directions but only reads it when writing. In a 4 x
    // 3 file, band index 1 starts at value 12.
    auto* data = const_cast<double*>(values.data() + plane * static_cast<std::size_t>(b));
    if (band->RasterIO(GF_Write, 0, 0, spec.width, spec.height, data, spec.width, spec.height, GDT_Float64, 0, 0,
                       nullptr) != CE_None) {
      throw std::runtime_error("write_geotiff: cannot write band " + std::to_string(b + 1));
    }
  }
  // Closing writes the file out; GDAL reports a failure only through its error state.
  CPLErrorReset();
  ds.reset();
  // Warnings raised while closing are let through; only failures and worse throw.
  if (CPLGetLastErrorType() >= CE_Failure) {
    throw std::runtime_error("write_geotiff: cannot finish " + path.string() + ": " + CPLGetLastErrorMsg());
  }
}

void write_geotiff(const std::filesystem::path& path, const GeoTiffSpec& spec,
                   const std::function<double(int, int, int)>& value) {
  std::vector<double> values;
  values.reserve(static_cast<std::size_t>(spec.width) * static_cast<std::size_t>(spec.height) *
                 static_cast<std::size_t>(spec.bands));
  // The loop order must match the layout the other overload expects: in a 4 x 3 file, value(1, 2,
  // 3) lands at 12 + 2 * 4 + 3 = 23.
  for (int b = 0; b < spec.bands; ++b) {
    for (int r = 0; r < spec.height; ++r) {
      for (int c = 0; c < spec.width; ++c) values.push_back(value(b, r, c));
    }
  }
  write_geotiff(path, spec, values);
}

void write_not_a_geotiff(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "this is not a raster file\n";
}

void write_unbuildable_crs_sidecar(const std::filesystem::path& tif) {
  // Appending keeps the original extension, so "a.tif" becomes "a.tif.aux.xml", the name GDAL
  // looks for.
  std::filesystem::path sidecar = tif;
  sidecar += ".aux.xml";
  // A projected CRS without its projection: well-formed text, no CRS.
  std::ofstream(sidecar) << "<PAMDataset>\n  <SRS>PROJCS[\"broken\",GEOGCS[\"none\"],UNIT[\"metre\",1]]</SRS>\n"
                            "</PAMDataset>\n";
}

// `srs` goes into the XML as it is, so characters such as "&" or "<" must already be escaped. A
// sidecar that exists is overwritten.
void write_crs_sidecar(const std::filesystem::path& tif, const std::string& srs) {
  std::filesystem::path sidecar = tif;
  sidecar += ".aux.xml";
  std::ofstream(sidecar) << "<PAMDataset>\n  <SRS>" << srs << "</SRS>\n</PAMDataset>\n";
}

}  // namespace vesk::test
