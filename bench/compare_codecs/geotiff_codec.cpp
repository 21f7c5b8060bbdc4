// GeoTIFF peers: one file per frame, as such series are usually stored and
// delivered, band-interleaved and tiled.

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "codec.hpp"

namespace bench {
namespace fs = std::filesystem;

namespace {

// Builds the text for the exceptions below from GDAL's last message, so it has to run before
// further GDAL calls.
std::string gdal_error(const std::string& what) {
  const char* msg = CPLGetLastErrorMsg();
  return what + (msg && *msg ? std::string(": ") + msg : std::string());
}

// Encode must come before the reads: it records the cube, from which they take the frame size, the
// band count and, for the int16 kind, the scale, offset and no-data value. The kind chosen at
// construction decides both the creation options and the conversion used on the way back.
class GeoTiffCodec : public Codec {
 public:
  GeoTiffCodec(GeoTiffKind kind, double max_z_error) : kind_(kind), max_z_error_(max_z_error) {}

  std::string name() const override {
    switch (kind_) {
      case GeoTiffKind::kZstdFloat32:
        return "GeoTIFF ZSTD, float32";
      case GeoTiffKind::kZstdAsStored:
        return "GeoTIFF ZSTD, int16 as stored";
      case GeoTiffKind::kLercZstd:
        return "GeoTIFF LERC_ZSTD";
    }
    return "";
  }
  std::string settings() const override {
    switch (kind_) {
      case GeoTiffKind::kZstdFloat32:
        return "PREDICTOR=3";
      case GeoTiffKind::kZstdAsStored:
        return "PREDICTOR=2";
      case GeoTiffKind::kLercZstd:
        // Six digits are enough for the label; the encoder gets the tolerance with 17, which
        // restore a double exactly.
        return fmt::format("MAX_Z_ERROR={:.6g}", max_z_error_);
    }
    return "";
  }
  bool lossless() const override { return kind_ != GeoTiffKind::kLercZstd; }

  void encode(const Cube& cube, const fs::path& dir) override {
    cube_ = &cube;
    if (kind_ == GeoTiffKind::kZstdAsStored && !cube.int16_source) {
      throw std::runtime_error("the source is not int16: nothing to keep as stored");
    }
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (!driver) throw std::runtime_error("GDAL has no GTiff driver");
    // TIFF tile sides must be multiples of 16, so the longer image side is rounded up to one and
    // capped at 256. A side of 100 gives 112, while 1000 gives 1008 and so 256.
    const int block = static_cast<int>(std::min<std::size_t>(256, (std::max(cube.w, cube.h) + 15) / 16 * 16));
    // CSLSetNameValue may move the list, so its result is assigned back each time. The list is
    // plain C memory: the throws inside the frame loop have to free it first.
    char** co = nullptr;
    co = CSLSetNameValue(co, "TILED", "YES");
    co = CSLSetNameValue(co, "BLOCKXSIZE", std::to_string(block).c_str());
    co = CSLSetNameValue(co, "BLOCKYSIZE", std::to_string(block).c_str());
    co = CSLSetNameValue(co, "INTERLEAVE", "BAND");
    switch (kind_) {
      case GeoTiffKind::kZstdFloat32:
        co = CSLSetNameValue(co, "COMPRESS", "ZSTD");
        co = CSLSetNameValue(co, "PREDICTOR", "3");
        break;
      case GeoTiffKind::kZstdAsStored:
        co = CSLSetNameValue(co, "COMPRESS", "ZSTD");
        co = CSLSetNameValue(co, "PREDICTOR", "2");
        break;
      case GeoTiffKind::kLercZstd:
        co = CSLSetNameValue(co, "COMPRESS", "LERC_ZSTD");
        co = CSLSetNameValue(co, "MAX_Z_ERROR", fmt::format("{:.17g}", max_z_error_).c_str());
        break;
    }
    const bool as_int16 = kind_ == GeoTiffKind::kZstdAsStored;
    const GDALDataType type = as_int16 ? GDT_Int16 : GDT_Float32;
    const int W = static_cast<int>(cube.w), H = static_cast<int>(cube.h), C = static_cast<int>(cube.c);
    // Scratch space for one frame, reused over the loop; it stays empty for the float32 kinds,
    // which are written straight from the cube.
    std::vector<std::int16_t> ints(as_int16 ? cube.frame_size() : 0);
    for (std::size_t t = 0; t < cube.t; ++t) {
      const fs::path path = frame_path(dir, t);
      // The check after the write looks at GDAL's last error, so a failure left over from earlier
      // work must not be blamed on this frame.
      CPLErrorReset();
      std::unique_ptr<GDALDataset> ds(driver->Create(path.c_str(), W, H, C, type, co));
      if (!ds) {
        CSLDestroy(co);
        throw std::runtime_error(gdal_error("cannot create '" + path.string() + "'"));
      }
      ds->SetGeoTransform(const_cast<double*>(cube.geotransform.data()));
      if (!cube.wkt.empty()) ds->SetProjection(cube.wkt.c_str());
      const float* frame = cube.frame(t);
      // RasterIO takes one non-const pointer for both directions; with GF_Write it reads from the
      // buffer, so the cube stays unchanged.
      void* data = const_cast<float*>(frame);
      int elem = 4;
      if (as_int16) {
        for (std::size_t k = 0; k < ints.size(); ++k) {
          const std::size_t b = k % cube.c;
          // Inverts the loader's value * scale + offset, with NaN going back to the band's no-data
          // value. Rounding matters because the cube holds float32: 0.1234 at scale 0.0001 divides
          // to roughly 1234, and truncation could turn that into 1233.
          ints[k] = std::isnan(frame[k])
                        ? static_cast<std::int16_t>(cube.nodata[b])
                        : static_cast<std::int16_t>(std::lround((frame[k] - cube.offset[b]) / cube.scale[b]));
        }
        data = ints.data();
        elem = 2;
      }
      for (int b = 1; b <= C; ++b) {
        if (as_int16) {
          ds->GetRasterBand(b)->SetNoDataValue(cube.nodata[static_cast<std::size_t>(b - 1)]);
        } else {
          ds->GetRasterBand(b)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
        }
      }
      // Spacings in bytes again: 3 bands of int16 at 100 columns give 6 between pixels, 600
      // between rows and 2 between bands. GSpacing keeps the products in 64 bits.
      const bool ok = ds->RasterIO(GF_Write, 0, 0, W, H, data, W, H, type, C, nullptr, GSpacing{C} * elem,
                                   GSpacing{C} * elem * W, elem, nullptr) == CE_None;
      // Closing the dataset flushes blocks GDAL still holds, so compression and disk errors may
      // appear only now. The destructor returns nothing, which is why the error state is checked
      // afterwards as well as ok.
      ds.reset();
      if (!ok || CPLGetLastErrorType() == CE_Failure) {
        CSLDestroy(co);
        throw std::runtime_error(gdal_error("cannot write '" + path.string() + "'"));
      }
    }
    CSLDestroy(co);
  }

  void decode_frame(const fs::path& dir, std::size_t t, std::span<float> out) override {
    read_window(frame_path(dir, t), 0, 0, cube_->w, cube_->h, out.data());
  }

  void read_series(const fs::path& dir, std::size_t row, std::size_t col, std::span<float> out) override {
    // Opens one file per date and reads a 1 x 1 window from it. The window takes x before y, so
    // col is passed ahead of row.
    for (std::size_t t = 0; t < cube_->t; ++t)
      read_window(frame_path(dir, t), col, row, 1, 1, out.data() + t * cube_->c);
  }

 private:
  // Shared by encode and both reads, so they agree on the names; frame 7 is frame_0007.tif.
  static fs::path frame_path(const fs::path& dir, std::size_t t) { return dir / fmt::format("frame_{:04d}.tif", t); }

  // Reads a window of all bands, pixel-interleaved, as the cube's values.
  void read_window(const fs::path& path, std::size_t x, std::size_t y, std::size_t w, std::size_t h, float* out) const {
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!ds) throw std::runtime_error(gdal_error("cannot open '" + path.string() + "'"));
    const int C = static_cast<int>(cube_->c), W = static_cast<int>(w), H = static_cast<int>(h);
    const auto X = static_cast<int>(x), Y = static_cast<int>(y);
    // These kinds hold scaled float32 with NaN for gaps, so the pixels go directly into the
    // caller's buffer without conversion.
    if (kind_ != GeoTiffKind::kZstdAsStored) {
      if (ds->RasterIO(GF_Read, X, Y, W, H, out, W, H, GDT_Float32, C, nullptr, GSpacing{C} * 4, GSpacing{C} * 4 * W, 4,
                       nullptr) != CE_None) {
        throw std::runtime_error(gdal_error("cannot read '" + path.string() + "'"));
      }
      return;
    }
    std::vector<std::int16_t> ints(w * h * cube_->c);
    if (ds->RasterIO(GF_Read, X, Y, W, H, ints.data(), W, H, GDT_Int16, C, nullptr, GSpacing{C} * 2,
                     GSpacing{C} * 2 * W, 2, nullptr) != CE_None) {
      throw std::runtime_error(gdal_error("cannot read '" + path.string() + "'"));
    }
    // The same conversion as the loader's, so that the values come back bit for bit.
    for (std::size_t k = 0; k < ints.size(); ++k) {
      const std::size_t b = k % cube_->c;
      const double v = ints[k];
      out[k] = v == cube_->nodata[b] ? std::nanf("") : static_cast<float>(v * cube_->scale[b] + cube_->offset[b]);
    }
  }

  GeoTiffKind kind_;
  double max_z_error_;
  // Borrowed from encode's argument, not owned; it is null until encode has run.
  const Cube* cube_ = nullptr;
};

}  // namespace

std::unique_ptr<Codec> make_geotiff_codec(GeoTiffKind kind, double max_z_error) {
  return std::make_unique<GeoTiffCodec>(kind, max_z_error);
}

}  // namespace bench
