// What the GeoTIFF helpers read from files as GIS tools leave them: sidecars
// of statistics beside them, masks and alpha bands in place of a nodata
// value, grids written a float step apart, AppleDouble names and complex
// values.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

fs::path sidecar_of(const fs::path& tif) { return fs::path(tif.string() + ".aux.xml"); }

TEST(ToolMadeGeoTiffs, ASidecarDeclaresOnlyTheScaleItHolds) {
  enum class Sidecar { none, statistics, scale_0_001, scale_1 };
  struct Case {
    const char* what;
    test::PixelType type;
    std::optional<double> own;  // the scale the file itself declares
    Sidecar sidecar;
    std::optional<double> read;
  };
  using P = test::PixelType;
  const std::optional<double> none;
  const std::vector<Case> cases = {
      {"int16, no scale, statistics", P::Int16, none, Sidecar::statistics, none},
      {"uint16, no scale, statistics", P::UInt16, none, Sidecar::statistics, none},
      {"uint8, no scale, statistics", P::UInt8, none, Sidecar::statistics, none},
      {"int16, scale 0.0001, statistics", P::Int16, 0.0001, Sidecar::statistics, 0.0001},
      {"int16, no scale, a sidecar scale 0.001", P::Int16, none, Sidecar::scale_0_001, 0.001},
      {"int16, no scale, a sidecar scale 1", P::Int16, none, Sidecar::scale_1, 1.0},
      {"float32, no scale, statistics", P::Float32, none, Sidecar::statistics, none},
      {"float64, a sidecar scale 1", P::Float64, none, Sidecar::scale_1, none},
      {"float32, scale 0.5, statistics", P::Float32, 0.5, Sidecar::statistics, 0.5},
  };
  test::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path tif = dir / (std::string(k.what) + ".tif");
    test::write_geotiff(tif, {.width = 6, .height = 5, .bands = 2, .type = k.type, .scale = k.own},
                        [](int b, int r, int c) { return 10 * b + r + c; });
    if (k.sidecar == Sidecar::statistics) test::add_statistics_sidecar(tif);
    if (k.sidecar == Sidecar::scale_0_001) test::add_scale_sidecar(tif, 0.001);
    // GDAL writes no scale of 1 (its default) itself: other programs do.
    if (k.sidecar == Sidecar::scale_1) {
      std::ofstream(sidecar_of(tif)) << "<PAMDataset>\n  <PAMRasterBand band=\"1\">\n    <Scale>1</Scale>\n"
                                        "  </PAMRasterBand>\n  <PAMRasterBand band=\"2\">\n    <Scale>1</Scale>\n"
                                        "  </PAMRasterBand>\n</PAMDataset>\n";
    }
    ASSERT_EQ(fs::exists(sidecar_of(tif)), k.sidecar != Sidecar::none);
    const GeoTiffHeader h = read_geotiff_header(tif);
    ASSERT_EQ(h.scaling.size(), 2u);
    for (const BandScaling& s : h.scaling) {
      EXPECT_EQ(s.scale, k.read);
      EXPECT_EQ(s.offset.value_or(0.0), 0.0);
    }
  }
}

// Reading never writes: a sidecar the reading would leave could not be
// written in a read-only folder, and would change the next read.
TEST(ToolMadeGeoTiffs, ReadingLeavesNoSidecar) {
  test::TempDir dir;
  const fs::path tif = dir / "scene.tif";
  test::write_geotiff(tif, {.width = 6, .height = 5, .type = test::PixelType::Int16}, [](int, int, int) { return 3; });
  test::add_statistics_sidecar(tif);
  const std::string before = test::read_text(sidecar_of(tif));
  const GeoTiffHeader h = read_geotiff_header(tif);
  GdalDatasetPtr ds = open_geotiff(tif);
  std::vector<float> values(30);
  const std::vector<int> bands = gdal_data_bands(*ds);
  read_bands_f32(*ds, tif, bands.data(), 1, 0, 0, 6, 5, values.data(), 1, 0);
  ds.reset();
  EXPECT_EQ(test::read_text(sidecar_of(tif)), before);
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"scene.tif", "scene.tif.aux.xml"}));
}

TEST(ToolMadeGeoTiffs, GridsLessThanAMillionthOfAPixelApartAreOneGrid) {
  struct Case {
    const char* what;
    std::array<double, 6> geotransform;  // GDAL order
    bool same;
  };
  const std::vector<Case> cases = {
      {"the same grid", {500000.0, 30.0, 0.0, 4200000.0, 0.0, -30.0}, true},
      {"a pixel size one float step larger", {500000.0, 30.000000000000004, 0.0, 4200000.0, 0.0, -30.0}, true},
      {"a pixel height one float step smaller", {500000.0, 30.0, 0.0, 4200000.0, 0.0, -29.999999999999996}, true},
      {"an origin 1e-9 m off", {500000.000000001, 30.0, 0.0, 4199999.999999999, 0.0, -30.0}, true},
      {"an origin 2e-5 m off", {500000.00002, 30.0, 0.0, 4200000.0, 0.0, -30.0}, true},
      {"an origin 1 mm off", {500000.001, 30.0, 0.0, 4200000.0, 0.0, -30.0}, false},
      {"an origin one pixel off", {500030.0, 30.0, 0.0, 4200000.0, 0.0, -30.0}, false},
      {"a pixel size 1 mm larger", {500000.0, 30.001, 0.0, 4200000.0, 0.0, -30.0}, false},
      {"a rotation", {500000.0, 30.0, 0.01, 4200000.0, 0.0, -30.0}, false},
  };
  test::TempDir dir;
  const fs::path first = dir / "first.tif";
  test::write_geotiff(first, {.width = 6, .height = 5}, [](int, int, int) { return 1.0; });
  const GeoTiffHeader reference = read_geotiff_header(first);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path other = dir / (std::string(k.what) + ".tif");
    test::write_geotiff(other, {.width = 6, .height = 5, .geotransform = k.geotransform},
                        [](int, int, int) { return 1.0; });
    const GeoTiffHeader h = read_geotiff_header(other);
    EXPECT_EQ(same_grid_transform(reference.transform, h.transform), k.same);
    const std::string diff = header_difference(reference, h);
    if (k.same) {
      EXPECT_EQ(diff, "");
    } else {
      EXPECT_THAT(diff, HasSubstr("transform ("));
    }
  }
}

// A file whose no-data pixels are marked by a mask or an alpha band, as
// gdal_translate -mask and gdalwarp -dstalpha write them: those pixels read
// NaN as pixels of the nodata value are no data, and an alpha band is no band
// of values.
TEST(ToolMadeGeoTiffs, MasksAndAlphaBandsMarkNoData) {
  enum class Marked { nodata, internal_mask, mask_file, alpha };
  struct Case {
    const char* what;
    Marked marked;
    test::PixelType type;
    double alpha_valid;  // an alpha band's value for a valid pixel
  };
  using P = test::PixelType;
  const std::vector<Case> cases = {
      {"a nodata value", Marked::nodata, P::Int16, 0},
      {"an internal mask", Marked::internal_mask, P::Int16, 0},
      {"a mask file", Marked::mask_file, P::Int16, 0},
      {"an int16 alpha band", Marked::alpha, P::Int16, 255},
      {"a uint16 alpha band", Marked::alpha, P::UInt16, 65535},
      {"a uint8 alpha band", Marked::alpha, P::UInt8, 255},
      {"a float32 alpha band", Marked::alpha, P::Float32, 1},
  };
  auto invalid_at = [](int r, int c) { return (r + 2 * c) % 5 == 0; };
  auto value = [&](int b, int r, int c) { return invalid_at(r, c) ? 99.0 : 10.0 * b + r + c; };
  test::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path tif = dir / (std::string(k.what) + ".tif");
    const test::GeoTiffSpec spec{.width = 7, .height = 6, .bands = 2, .type = k.type, .scale = 0.01};
    if (k.marked == Marked::alpha) {
      test::write_geotiff_with_alpha(tif, spec, value,
                                     [&](int r, int c) { return invalid_at(r, c) ? 0 : k.alpha_valid; });
    } else {
      test::GeoTiffSpec with_nodata = spec;
      with_nodata.nodata = 99.0;
      test::write_geotiff(tif, with_nodata, value);
      if (k.marked != Marked::nodata) {
        test::replace_nodata_with_mask(
            tif, k.marked == Marked::internal_mask ? test::MaskPlace::internal : test::MaskPlace::beside);
      }
    }
    const GeoTiffHeader h = read_geotiff_header(tif);
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(h.bands.size(), 2u);
    ASSERT_EQ(h.scaling.size(), 2u);
    EXPECT_EQ(single_declared_scale(h.scaling), 0.01);
    EXPECT_EQ(h.nodata.has_value(), k.marked == Marked::nodata);

    GdalDatasetPtr ds = open_geotiff(tif);
    EXPECT_EQ(gdal_data_bands(*ds), (std::vector<int>{1, 2}));
    std::vector<std::uint8_t> invalid;
    const bool has_mask = read_invalid_pixels(*ds, tif, 1, 1, 5, 4, invalid);
    EXPECT_EQ(has_mask, k.marked != Marked::nodata);
    std::vector<float> window(5 * 4 * 2);
    read_bands_f32(*ds, tif, gdal_data_bands(*ds).data(), 2, 1, 1, 5, 4, window.data(), 2, 0);
    std::vector<float> one(5 * 4);
    std::vector<std::uint8_t> scratch;
    read_band_f32_via_native(*ds, tif, 2, 1, 1, 5, 4, one.data(), scratch);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 5; ++c) {
        const std::size_t i = static_cast<std::size_t>(r * 5 + c);
        const bool masked = k.marked != Marked::nodata && invalid_at(r + 1, c + 1);
        if (has_mask) {
          EXPECT_EQ(invalid[i] != 0, masked) << r << "," << c;
        }
        for (int b = 0; b < 2; ++b) {
          const float got = window[i * 2 + static_cast<std::size_t>(b)];
          if (masked) {
            EXPECT_TRUE(std::isnan(got)) << r << "," << c;
          } else {
            EXPECT_EQ(got, static_cast<float>(value(b, r + 1, c + 1))) << r << "," << c;
          }
        }
        EXPECT_EQ(std::isnan(one[i]), masked) << r << "," << c;
      }
    }
  }
}

// GDAL hands over only the real part of a complex value read as a number.
TEST(ToolMadeGeoTiffs, ComplexValuesAreRefusedNamingTheFileAndTheType) {
  test::TempDir dir;
  for (const char* type : {"CInt16", "CInt32", "CFloat32", "CFloat64"}) {
    SCOPED_TRACE(type);
    const fs::path tif = dir / (std::string("scene_") + type + ".tif");
    test::write_complex_geotiff(tif, {.width = 4, .height = 3}, type, [](int, int r, int c) { return r + c; });
    try {
      read_geotiff_header(tif);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), tif.string() + ": element type " + type +
                                           " holds complex numbers, which are not read: only real element types are");
    }
  }
}

TEST(ToolMadeGeoTiffs, AppleDoubleNamesAndTheirNote) {
  for (const char* name : {"._scene_D20240110.tif", "._x.TIFF", "._"}) EXPECT_TRUE(apple_double_name(name)) << name;
  for (const char* name : {"scene_D20240110.tif", ".scene.tif", "_._x.tif", "a._x.tif", ""}) {
    EXPECT_FALSE(apple_double_name(name)) << name;
  }
  EXPECT_EQ(apple_double_note(0), "");
  EXPECT_THAT(apple_double_note(3), HasSubstr("Skipping 3 file(s) whose names begin with \"._\""));
}

}  // namespace
}  // namespace vesk
