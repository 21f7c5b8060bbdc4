/*
 * Writes small Zarr V2 stores from a ZarrStoreSpec through GDAL's multidimensional API. The
 * dimensions come first, then the coordinate arrays that index them, then the data variables one
 * frame at a time. Values are stored raw; scale, offset and fill value go along as metadata for
 * the reader to apply. Failures of the checked GDAL calls become exceptions, and closing the
 * dataset at the end completes the store on disk.
 */
#include "support/zarr_store.hpp"

#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace vesk::test {

double default_zarr_value(const ZarrStoreSpec& spec, std::int64_t t, std::int64_t r, std::int64_t c) {
  // The fill pattern wins over the field and shifts by one column with each frame: (0, 8, 9) sums
  // to 17 and is missing, and in frame 1 it is (1, 8, 8).
  if (spec.fill_value && (t + r + c) % 17 == 0) return *spec.fill_value;
  // Pixel centres as fractions of the grid, so the field keeps its shape at any size: column 0 of
  // 64 gives 0.5 / 64, about 0.008.
  const double x = (double(c) + 0.5) / double(spec.width), y = (double(r) + 0.5) / double(spec.height);
  // One cycle takes 48 frames, with the peak at t = 12 and the trough at t = 36.
  const double season = std::sin(2.0 * M_PI * double(t) / 48.0);
  // Stored units: with scale 0.1 and offset 250 the physical values span
  // about 250 to 350.
  return std::round(500.0 + 300.0 * x * y + 150.0 * std::cos(3.0 * x) + 100.0 * season * (0.5 + y));
}

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("writing the Zarr fixture failed: ") + what);
}

GDALDataType gdal_type(const std::string& name) {
  if (name == "uint8") return GDT_Byte;
  if (name == "uint16") return GDT_UInt16;
  if (name == "int16") return GDT_Int16;
  if (name == "int32") return GDT_Int32;
  if (name == "float32") return GDT_Float32;
  if (name == "float64") return GDT_Float64;
  throw std::invalid_argument("unknown fixture dtype " + name);
}

// Writes from index 0 as many values as v holds, so a caller's list should be as long as the
// dimension. A longer one is refused by GDAL.
void write_1d(GDALMDArray& a, const std::vector<double>& v) {
  const GUInt64 start[1] = {0};
  const size_t count[1] = {v.size()};
  check(a.Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), v.data()), "coordinate");
}

}  // namespace

void write_zarr_store(const std::filesystem::path& path, const ZarrStoreSpec& spec) {
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("Zarr");
  check(driver != nullptr, "no Zarr driver");
  const char* options[] = {"FORMAT=ZARR_V2", nullptr};
  std::unique_ptr<GDALDataset> ds(
      driver->CreateMultiDimensional(path.string().c_str(), nullptr, const_cast<char**>(options)));
  check(ds != nullptr, "create");
  {
    // The group, dimensions and arrays live in this block only, so their shared pointers are gone
    // before the dataset is closed.
    auto root = ds->GetRootGroup();
    const bool projected = spec.projected_epsg.has_value();
    const std::string yname = projected ? "y" : "latitude", xname = projected ? "x" : "longitude";
    auto dt = root->CreateDimension("time", GDAL_DIM_TYPE_TEMPORAL, "", spec.frames);
    auto dy = root->CreateDimension(yname, GDAL_DIM_TYPE_HORIZONTAL_Y, "", spec.height);
    auto dx = root->CreateDimension(xname, GDAL_DIM_TYPE_HORIZONTAL_X, "", spec.width);
    check(dt && dy && dx, "dimensions");

    auto tv = root->CreateMDArray("time", {dt}, GDALExtendedDataType::Create(GDT_Float64));
    check(tv != nullptr, "time");
    tv->SetUnit(spec.time_units);
    auto cal = tv->CreateAttribute("calendar", {}, GDALExtendedDataType::CreateString());
    cal->Write("proleptic_gregorian");
    std::vector<double> times = spec.times;
    // The defaults step in only for an empty list; a given list is written as it stands.
    if (times.empty()) {
      for (std::int64_t i = 0; i < spec.frames; ++i) times.push_back(double(i));
    }
    write_1d(*tv, times);
    dt->SetIndexingVariable(tv);

    std::vector<double> lats = spec.latitudes, lons = spec.longitudes;
    if (lats.empty()) {
      // For a height of 64 this runs from 65.875 down to 50.125, the centres of cells that span 66
      // to 50. A projected grid without its own coordinates gets the same numbers.
      for (std::int64_t i = 0; i < spec.height; ++i)
        lats.push_back(50.0 + double(spec.height) / 4.0 - 0.125 - 0.25 * double(i));
    }
    if (lons.empty()) {
      for (std::int64_t i = 0; i < spec.width; ++i) lons.push_back(10.125 + 0.25 * double(i));
    }
    auto la = root->CreateMDArray(yname, {dy}, GDALExtendedDataType::Create(GDT_Float64));
    auto lo = root->CreateMDArray(xname, {dx}, GDALExtendedDataType::Create(GDT_Float64));
    check(la && lo, "coordinates");
    write_1d(*la, lats);
    write_1d(*lo, lons);
    dy->SetIndexingVariable(la);
    dx->SetIndexingVariable(lo);

    const GDALDataType type = gdal_type(spec.dtype);
    // A chunk holds time_chunk whole frames. The defaults give "24,64,64", so 100 frames take five
    // chunks, the last with four frames in use.
    const std::string chunk = "BLOCKSIZE=" + std::to_string(spec.time_chunk) + "," + std::to_string(spec.height) + "," +
                              std::to_string(spec.width);
    // Points into the string chunk, which must therefore live as long as write_var is used.
    const char* array_options[] = {chunk.c_str(), "COMPRESS=ZLIB", nullptr};
    auto write_var = [&](const std::string& name, bool data) {
      auto v = root->CreateMDArray(name, {dt, dy, dx}, GDALExtendedDataType::Create(type),
                                   const_cast<char**>(array_options));
      check(v != nullptr, "variable");
      // These calls only describe the values. A stored 500 with scale 0.1 and offset 250 stands
      // for 300.
      if (spec.fill_value) v->SetNoDataValue(*spec.fill_value);
      if (spec.scale_factor) v->SetScale(*spec.scale_factor);
      if (spec.add_offset) v->SetOffset(*spec.add_offset);
      if (!spec.units.empty()) v->SetUnit(spec.units);
      if (!spec.long_name.empty()) {
        auto ln = v->CreateAttribute("long_name", {}, GDALExtendedDataType::CreateString());
        ln->Write(spec.long_name.c_str());
      }
      if (projected) {
        OGRSpatialReference srs;
        srs.importFromEPSG(*spec.projected_epsg);
        v->SetSpatialRef(&srs);
      }
      const std::size_t frame = std::size_t(spec.height * spec.width);
      // One frame's buffer serves all frames, which is enough because each pass overwrites it
      // fully.
      std::vector<double> buf(frame);
      for (std::int64_t t = 0; t < spec.frames; ++t) {
        for (std::int64_t r = 0; r < spec.height; ++r) {
          for (std::int64_t c = 0; c < spec.width; ++c) {
            buf[std::size_t(r * spec.width + c)] =
                !data ? 0.0 : (spec.value ? spec.value(t, r, c) : default_zarr_value(spec, t, r, c));
          }
        }
        const GUInt64 start[3] = {GUInt64(t), 0, 0};
        const size_t count[3] = {1, size_t(spec.height), size_t(spec.width)};
        // The buffer is always float64; GDAL converts it to the variable's stored type.
        check(v->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), buf.data()), "data");
      }
    };
    write_var(spec.variable, true);
    for (const auto& name : spec.extra_variables) write_var(name, false);
  }
  // Closing flushes pending chunks and metadata, so the store can be read as soon as the function
  // returns.
  ds.reset();
}

}  // namespace vesk::test
