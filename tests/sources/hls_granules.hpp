#pragma once

// A synthetic HLS granule folder with the real naming scheme, written with
// GDAL: for the HLS source's tests and for the roads that read HLS tiles.

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/geotiff.hpp"
#include "vesk/sources/hls.hpp"

namespace vesk::test {

// Large enough that every asset passes the incomplete-download size test.
inline constexpr int kGrid = 224;

inline int asset_code(const std::string& asset) {
  if (asset == "B8A") return 80;
  return std::stoi(asset.substr(1));
}

// One granule folder "HLS.<sensor>.<tile>.<stamp>.v2.0" with its band files
// and Fmask. Band values: 100 * asset + row + column (+ 10000 for S30), with
// the fill value at (3, 3); Fmask: cloud at (0, 0), snow at (0, 1), fill at (0, 2).
inline std::filesystem::path make_granule(const std::filesystem::path& parent, const std::string& sensor,
                                          const std::string& tile, const std::string& stamp,
                                          PixelType band_type = PixelType::Int16,
                                          PixelType mask_type = PixelType::UInt8) {
  const std::string id = "HLS." + sensor + "." + tile + "." + stamp + ".v2.0";
  const std::filesystem::path dir = parent / id;
  const bool s30 = sensor == "S30";
  std::vector<std::string> assets;
  for (const HlsBand& b : hls_bands()) {
    const auto& a = s30 ? b.s30_asset : b.l30_asset;
    if (a) assets.push_back(*a);
  }
  GeoTiffSpec band{.width = kGrid, .height = kGrid, .bands = 1, .type = band_type};
  for (const std::string& a : assets) {
    const int code = asset_code(a) + (s30 ? 100 : 0);
    const bool floating = band_type == PixelType::Float32 || band_type == PixelType::Float64;
    write_geotiff(dir / (id + "." + a + ".tif"), band, [code, floating](int, int r, int c) {
      if (r == 3 && c == 3) return -9999.0;
      // Floating-point files may hold values that are no number at all.
      if (floating && r == 4 && c == 4) return std::nan("");
      if (floating && r == 4 && c == 5) return HUGE_VAL;
      return 100.0 * code + r + c;
    });
  }
  GeoTiffSpec mask{.width = kGrid, .height = kGrid, .bands = 1, .type = mask_type};
  write_geotiff(dir / (id + ".Fmask.tif"), mask, [](int, int r, int c) {
    if (r != 0) return 64.0;  // aerosol bits only
    return c == 0 ? 2.0 : c == 1 ? 16.0 : c == 2 ? 255.0 : 0.0;
  });
  return dir;
}

}  // namespace vesk::test
