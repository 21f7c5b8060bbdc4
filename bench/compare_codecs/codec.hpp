#pragma once

// The side-by-side codec benchmark: one cube, several ways of storing it, the
// same measurements for each. Every way of storing is a Codec; the benchmark
// encodes with it into a folder of its own, then reads frames and pixel series
// back from that folder only.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace bench {

// A cube as float32 (T, H, W, C), NaN where there is no data, in the units the
// files declare (their scale and offset applied).
struct Cube {
  std::size_t t = 0, h = 0, w = 0, c = 0;
  std::vector<float> values;
  std::vector<std::filesystem::path> files;
  std::uintmax_t source_bytes = 0;
  std::string wkt;
  std::array<double, 6> geotransform{};
  // How the files stored the values, per band: the codec that keeps that
  // encoding restores them exactly.
  bool int16_source = false;
  std::vector<double> scale, offset, nodata;
  std::vector<bool> has_nodata;

  std::size_t frame_size() const { return h * w * c; }
  std::size_t float32_bytes() const { return values.size() * sizeof(float); }
  const float* frame(std::size_t i) const { return values.data() + i * frame_size(); }
};

// Reads every ".tif" below `folder` (names beginning with a dot skipped), one
// frame per file in file-name order, which is date order for dated names of
// one pattern. All files must share the first file's size and band count.
Cube load_cube(const std::filesystem::path& folder);

class Codec {
 public:
  virtual ~Codec() = default;
  // Row label and its setting, e.g. "GeoTIFF LERC_ZSTD", "MAX_Z_ERROR=0.01".
  virtual std::string name() const = 0;
  virtual std::string settings() const = 0;
  virtual bool lossless() const { return false; }
  // Our container at its reference setting: its measured max error and RMSE
  // become the tolerances of the lossy peers.
  virtual bool sets_tolerance() const { return false; }

  // Stores `cube` in the empty folder `dir`. The cube outlives the codec's
  // reads; they may take its shape and georeferencing from it, never values.
  virtual void encode(const Cube& cube, const std::filesystem::path& dir) = 0;
  // Frame `t`: H x W x C values, NaN where there is no data.
  virtual void decode_frame(const std::filesystem::path& dir, std::size_t t, std::span<float> out) = 0;
  // The series of pixel (row, col): T x C values.
  virtual void read_series(const std::filesystem::path& dir, std::size_t row, std::size_t col,
                           std::span<float> out) = 0;
};

enum class GeoTiffKind {
  kZstdFloat32,   // lossless: float32, ZSTD, floating-point predictor
  kZstdAsStored,  // lossless: the files' own int16 encoding, ZSTD, horizontal predictor
  kLercZstd,      // LERC_ZSTD with MAX_Z_ERROR
};

// One GeoTIFF per frame, band-interleaved, tiled.
std::unique_ptr<Codec> make_geotiff_codec(GeoTiffKind kind, double max_z_error = 0.0);

// ZFP fixed-accuracy; null when the benchmark was built without ZFP.
std::unique_ptr<Codec> make_zfp_codec(double tolerance);
bool zfp_available();

// Our .vesk container at its quality settings (empty until it is wired in);
// `status` says why there are none.
std::vector<std::unique_ptr<Codec>> make_container_codecs(std::string& status);

}  // namespace bench
