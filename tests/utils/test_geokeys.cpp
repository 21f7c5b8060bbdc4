// The CRS a GeoTIFF's own georeferencing keys name, read from the file without
// GDAL: every TIFF layout GDAL writes gives the code GDAL itself reads.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {
namespace {

TEST(GeoKeys, NameTheCrsOfEveryTiffLayout) {
  struct Case {
    const char* what;
    int epsg;
    std::vector<std::string> creation_options;
    std::optional<std::string> named;
  };
  const std::vector<Case> cases = {
      {"a projected CRS", 32633, {}, "EPSG:32633"},
      {"a geographic CRS", 4326, {}, "EPSG:4326"},
      {"no CRS", 0, {}, std::nullopt},
      {"big-endian", 32633, {"ENDIANNESS=BIG"}, "EPSG:32633"},
      {"BigTIFF", 32633, {"BIGTIFF=YES"}, "EPSG:32633"},
      {"big-endian BigTIFF", 3035, {"BIGTIFF=YES", "ENDIANNESS=BIG"}, "EPSG:3035"},
      {"tiled and compressed", 32633, {"TILED=YES", "COMPRESS=DEFLATE"}, "EPSG:32633"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The label doubles as the file name, so it must be unique among the cases and usable as a
    // name.
    const auto file = dir / (std::string(c.what) + ".tif");
    // An epsg of 0 leaves the file without a CRS, which is why that case expects nullopt and not a
    // code.
    test::write_geotiff(file, {.width = 5, .height = 4, .epsg = c.epsg, .creation_options = c.creation_options},
                        [](int, int, int) { return 1.0; });
    // Both readers are held to the same expected value, so a layout that geokeys_crs misparses
    // fails here even when read_geotiff_header gets it right.
    EXPECT_EQ(geokeys_crs(file), c.named);
    EXPECT_EQ(read_geotiff_header(file).crs, c.named);
  }
  // A file that is no TIFF and a path that does not exist both give nullopt, the same answer as a
  // TIFF without a CRS, and not an exception.
  const auto not_tiff = dir / "not.tif";
  test::write_not_a_geotiff(not_tiff);
  EXPECT_EQ(geokeys_crs(not_tiff), std::nullopt);
  EXPECT_EQ(geokeys_crs(dir / "missing.tif"), std::nullopt);
}

}  // namespace
}  // namespace vesk
