#pragma once

// HLS surface reflectance: the band table of the L30 (Landsat 8/9) and S30
// (Sentinel-2) products, granule names and assets, and the tile source that
// serves the granules of one MGRS tile as frames of ten canonical channels.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "vesk/sources/sources.hpp"

namespace vesk {

inline constexpr std::int64_t SENSOR_L30 = 0;
inline constexpr std::int64_t SENSOR_S30 = 1;
inline constexpr double HLS_SCALE = 1e-4;
inline constexpr int HLS_FILL = -9999;
inline constexpr unsigned FMASK_INVALID_BITS = 15;  // cirrus, cloud, adjacent, shadow
// Asset files smaller than this are taken as incomplete downloads.
inline constexpr std::uintmax_t HLS_MIN_ASSET_BYTES = 50000;

std::string sensor_name(std::int64_t sensor_id);  // "L30" / "S30"

struct HlsBand {
  std::string name;
  std::string common_name;
  std::optional<std::string> l30_asset;
  std::optional<std::string> s30_asset;
  double center_wavelength = 0.0;
  std::string unit = "1";
  bool operator==(const HlsBand&) const = default;
};

// Canonical channel order: the six shared bands, then the four S30-only ones.
const std::vector<HlsBand>& hls_bands();
const std::vector<std::string>& canonical_band_names();
const std::vector<std::string>& l30_band_names();
const std::vector<std::string>& s30_band_names();
const std::vector<SensorInfo>& hls_sensors();

// (sensor id, tile, acquisition time) of a granule name or path such as
// "HLS.S30.T33UUP.2021123T101559.v2.0"; ValueError "not an HLS granule id: <name>".
std::tuple<std::int64_t, std::string, DateTime> parse_hls_granule_id(const std::string& name);

// Whether `name` begins with a granule id, as a granule folder's name or one
// of its files' does ("HLS.S30.T33UUP.2021123T101559.v2.0.B02.tif").
bool hls_granule_name(const std::string& name);

// The first folder named as a granule under `root`, at most three folders
// deep (shallowest first, in sorted order, symbolic links not followed):
// for telling that a folder read as something else holds an HLS tile. None
// when there is none.
std::optional<std::filesystem::path> find_hls_granule_folder(const std::filesystem::path& root);

// Which of the ten channels a sensor supplies; ValueError "unknown HLS sensor_id=<id>".
std::array<bool, 10> channel_availability(std::int64_t sensor_id);

// The one file "*.<asset>.tif" directly in `granule_dir`, its extension
// ".tif" or ".tiff" in any letter case. None is a FileNotFoundError
// "<asset> not found in <dir>"; two are a ValueError naming both.
std::filesystem::path hls_asset_path(const std::filesystem::path& granule_dir, const std::string& asset);

// Whether the folder holds "Fmask" and every band asset of the sensor, each at
// least HLS_MIN_ASSET_BYTES long. Two files for one asset are a ValueError.
bool hls_granule_complete(const std::filesystem::path& granule_dir, std::int64_t sensor_id);

struct HlsGranule {
  std::filesystem::path dir;
  std::int64_t sensor_id = 0;
  std::string tile;
  DateTime acquired;
};

struct HlsTileOptions {
  std::optional<int> year = std::nullopt;
  std::optional<DateTime> start = std::nullopt;  // inclusive
  std::optional<DateTime> end = std::nullopt;    // inclusive
  // (row0, row1, col0, col1) in the full tile grid, ends exclusive.
  std::optional<std::vector<std::int64_t>> spatial_window = std::nullopt;
};

// A granule folder that lacks files its sensor needs: when it was acquired
// and which assets ("B8A", "Fmask") it lacks.
struct HlsLackingGranule {
  std::filesystem::path dir;
  DateTime acquired;
  std::vector<std::string> missing;
};

// What a scan passed over, for saying why a folder gave no granule: granule
// folders skipped as incomplete downloads (a file of theirs smaller than
// HLS_MIN_ASSET_BYTES; the first such file and its size), granule folders
// skipped for lacking files, in the order walked, and HLS files lying
// outside any granule folder, as bulk downloads leave them.
struct HlsScanNotes {
  std::size_t small_granules = 0;
  std::optional<std::pair<std::filesystem::path, std::uintmax_t>> first_small_file;
  std::vector<HlsLackingGranule> lacking;
  std::size_t loose_files = 0;
  std::optional<std::filesystem::path> first_loose_file;
};

// Complete granule folders under `root` (walked without following symbolic
// links, in sorted order), filtered by year and time range, sorted by
// (acquisition time, sensor). Two folders for one (sensor, tile, time) are a
// ValueError naming both. When others were found, granule folders skipped as
// incomplete downloads are counted in one warning line, and those skipped for
// lacking files in another that names each, its date and the files it lacks
// (a date missing from the series is otherwise unseen); `notes`, when given,
// receives what was passed over.
std::vector<HlsGranule> scan_hls_granules(const std::filesystem::path& root, const HlsTileOptions& options = {},
                                          HlsScanNotes* notes = nullptr);

// One MGRS tile of HLS granules: frame t is granule t, ten channels of
// reflectance (stored value x 1e-4, float32), NaN for fill values, for pixels
// that the Fmask layer flags (bits 0-3 or 255) and for channels the sensor
// lacks (keep_channel_nan). Every granule file must share the grid of the
// first granule's B02 file. Files are opened per read and closed.
class HlsTileSource : public DataSource {
 public:
  explicit HlsTileSource(std::filesystem::path root, const HlsTileOptions& options = {});
  NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                             std::int64_t c1) override;
  std::string class_name() const override { return "HlsTileSource"; }

  std::filesystem::path root;
  HlsTileOptions options;
  std::string tile;
  std::int64_t row0 = 0;
  std::int64_t col0 = 0;
  const std::vector<HlsGranule>& granules() const { return granules_; }

 private:
  // Asset name -> file of granule t, found and checked against the grid on
  // the granule's first read, so later windows of it cost only their pixels.
  const std::map<std::string, std::filesystem::path>& granule_files(std::size_t t);

  std::vector<HlsGranule> granules_;
  GeoTiffHeader grid_;  // of the full tile
  std::filesystem::path grid_path_;
  std::mutex files_mutex_;
  std::vector<std::optional<std::map<std::string, std::filesystem::path>>> files_;
};

}  // namespace vesk
