// Loads the benchmark cube straight from a folder of GeoTIFFs with GDAL.

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "codec.hpp"

namespace bench {
namespace fs = std::filesystem;

namespace {

// Adds GDAL's last message to the text when there is one, so an empty message leaves no dangling
// colon. It must be called before another GDAL call can replace that message.
std::string gdal_error(const std::string& what) {
  const char* msg = CPLGetLastErrorMsg();
  return what + (msg && *msg ? std::string(": ") + msg : std::string());
}

std::vector<fs::path> find_tifs(const fs::path& folder) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone would still let the iterator descend into a hidden folder and
      // collect its files, so the descent is cancelled too.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && name.ends_with(".tif")) out.push_back(it->path());
  }
  // Compares file names without their folders, so frames from several subfolders merge into one
  // sequence: b/2021-01.tif comes before a/2021-02.tif.
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

}  // namespace

Cube load_cube(const fs::path& folder) {
  if (!fs::is_directory(folder)) throw std::runtime_error("data folder '" + folder.string() + "' does not exist");
  Cube cube;
  cube.files = find_tifs(folder);
  if (cube.files.empty()) throw std::runtime_error("no .tif file below '" + folder.string() + "'");
  cube.t = cube.files.size();

  for (std::size_t i = 0; i < cube.t; ++i) {
    const fs::path& path = cube.files[i];
    cube.source_bytes += fs::file_size(path);
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds) throw std::runtime_error(gdal_error("cannot open '" + path.string() + "'"));
    const auto w = static_cast<std::size_t>(ds->GetRasterXSize()), h = static_cast<std::size_t>(ds->GetRasterYSize());
    const auto c = static_cast<std::size_t>(ds->GetRasterCount());
    if (i == 0) {
      if (c == 0) throw std::runtime_error("'" + path.string() + "' has no bands");
      cube.w = w;
      cube.h = h;
      cube.c = c;
      // Without georeferencing, fall back to the identity transform: x is the column and y is the
      // row.
      if (ds->GetGeoTransform(cube.geotransform.data()) != CE_None) cube.geotransform = {0, 1, 0, 0, 0, 1};
      if (const OGRSpatialReference* srs = ds->GetSpatialRef()) {
        char* wkt = nullptr;
        // GDAL allocates the string and the caller must release it, hence the copy into cube.wkt
        // before CPLFree.
        srs->exportToWkt(&wkt);
        cube.wkt = wkt ? wkt : "";
        CPLFree(wkt);
      }
      // Starts true and is ANDed over the bands, so a single band of another type clears it.
      cube.int16_source = true;
      for (std::size_t b = 1; b <= c; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b));
        int ok = 0;
        const double scale = band->GetScale(&ok);
        // GDAL clears ok when the band declares no scale; 1 here and 0 for the offset then leave
        // the values unchanged.
        cube.scale.push_back(ok ? scale : 1.0);
        const double offset = band->GetOffset(&ok);
        cube.offset.push_back(ok ? offset : 0.0);
        const double nodata = band->GetNoDataValue(&ok);
        cube.nodata.push_back(nodata);
        cube.has_nodata.push_back(ok != 0);
        cube.int16_source = cube.int16_source && band->GetRasterDataType() == GDT_Int16;
      }
      // The size needs the first file's shape, so the whole cube is allocated here once and each
      // frame is then written into its own slice.
      cube.values.assign(cube.t * cube.frame_size(), 0.0f);
    } else if (w != cube.w || h != cube.h || c != cube.c) {
      throw std::runtime_error("'" + path.string() + "' is " + std::to_string(w) + "x" + std::to_string(h) + "x" +
                               std::to_string(c) + ", the first file " + std::to_string(cube.w) + "x" +
                               std::to_string(cube.h) + "x" + std::to_string(cube.c));
    }

    std::vector<double> raw(cube.frame_size());
    const auto C = static_cast<GSpacing>(cube.c);
    const auto W = static_cast<int>(cube.w), H = static_cast<int>(cube.h);
    // Spacings are in bytes and give pixel-interleaved doubles: with 3 bands and 100 columns, 24
    // between pixels, 2400 between rows and 8 between bands.
    if (ds->RasterIO(GF_Read, 0, 0, W, H, raw.data(), W, H, GDT_Float64, static_cast<int>(cube.c), nullptr, C * 8,
                     C * 8 * W, 8, nullptr) != CE_None) {
      throw std::runtime_error(gdal_error("cannot read '" + path.string() + "'"));
    }
    float* out = cube.values.data() + i * cube.frame_size();
    for (std::size_t k = 0; k < raw.size(); ++k) {
      // Bands vary fastest, so with 3 bands index 7 is band 1 of pixel 2.
      const std::size_t b = k % cube.c;
      const double v = raw[k];
      // The no-data value is in stored units, so it is compared before scale and offset are
      // applied. A stored 5000 with scale 0.0001 and offset 0 becomes 0.5.
      const bool missing = std::isnan(v) || (cube.has_nodata[b] && v == cube.nodata[b]);
      out[k] = missing ? std::nanf("") : static_cast<float>(v * cube.scale[b] + cube.offset[b]);
    }
  }
  return cube;
}

}  // namespace bench
