// What the GeoTIFF helpers read from files as GIS tools leave them: sidecars
// of statistics beside them, masks and alpha bands in place of a nodata
// value, grids written a float step apart, AppleDouble names and complex
// values.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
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
      {"an int16 alpha band", Marked::alpha, P::Int16, 32767},
      {"a uint16 alpha band", Marked::alpha, P::UInt16, 65535},
      {"a uint8 alpha band", Marked::alpha, P::UInt8, 255},
      {"a float32 alpha band", Marked::alpha, P::Float32, 255},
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

// GDAL labels alpha more than masks (the fourth band of every 4-band Byte
// file it creates without a PHOTOMETRIC option): a band labelled alpha is
// the mask only where its values are a mask's. The data band holds nothing
// under its transparent pixels, as gdalwarp leaves it: those pixels are no
// data either way.
TEST(ToolMadeGeoTiffs, ABandLabelledAlphaIsAMaskOnlyWhereItsValuesAreAMasks) {
  constexpr int kW = 10, kH = 10;  // 100 pixels: n in between is n%
  struct Case {
    const char* what;
    test::PixelType type;
    std::vector<std::string> creation_options;
    std::function<double(int i)> alpha;  // of pixel i = row * kW + column
    bool mask;
    const char* line;
    std::optional<double> nodata = std::nullopt;  // of the other bands
  };
  using P = test::PixelType;
  auto zero_or = [](double top) { return [top](int i) { return i % 3 == 0 ? 0.0 : top; }; };
  auto with_between = [](double top, int between, double value) {
    return [=](int i) { return i < between ? value : (i % 3 == 0 ? 0.0 : top); };
  };
  const char* mask_line =
      "band 2 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_2 "
      "undefined FILE keeps it as a band)";
  const char* unit_line =
      "band 2 is labelled alpha but is a float band of values 0-1, which GDAL reads as data, as it reads near-infrared "
      "rescaled to 0..1: stored as a band (gdal_translate -b 1 -mask 2 IN OUT makes it the file's mask)";
  const std::vector<Case> cases = {
      {"uint8 0/255", P::UInt8, {}, zero_or(255), true, mask_line},
      {"uint16 0/65535", P::UInt16, {}, zero_or(65535), true, mask_line},
      {"int16 0/32767", P::Int16, {}, zero_or(32767), true, mask_line},
      {"uint32 0/255", P::UInt32, {}, zero_or(255), true, mask_line},
      {"int32 0/255", P::Int32, {}, zero_or(255), true, mask_line},
      {"float32 0/255", P::Float32, {}, zero_or(255), true, mask_line},
      {"float64 0/255", P::Float64, {}, zero_or(255), true, mask_line},
      {"uint16 of 12 bits 0/4095", P::UInt16, {"NBITS=12"}, zero_or(4095), true, mask_line},
      {"uint8 0/255, 10% in between", P::UInt8, {}, with_between(255, 10, 128), true, mask_line},
      {"uint8 all 255", P::UInt8, {}, [](int) { return 255.0; }, true, mask_line},
      {"uint8 255, 10% in between, none 0: nothing to edge", P::UInt8, {},
       [](int i) { return i < 10 ? 128.0 : 255.0; }, false,
       "band 2 is labelled alpha but holds values 128-255: stored as a band"},
      // Resampled and blended edges lie in between, as many as they are.
      {"uint8 0/255, 11% in between", P::UInt8, {}, with_between(255, 11, 128), true, mask_line},
      {"uint8 0/255, 40% in between", P::UInt8, {}, with_between(255, 40, 128), true, mask_line},
      {"uint8 0/255, 60% in between: most pixels neither 0 nor 255", P::UInt8, {}, with_between(255, 60, 128), false,
       "band 2 is labelled alpha but holds values 0-255: stored as a band"},
      {"uint8 91% 0, one 255, the rest 100: 255 a rarity", P::UInt8, {},
       [](int i) { return i < 91 ? 0.0 : (i == 91 ? 255.0 : 100.0); }, false,
       "band 2 is labelled alpha but holds values 0-255: stored as a band"},
      {"uint8 all 0: no alpha maximum", P::UInt8, {}, [](int) { return 0.0; }, false,
       "band 2 is labelled alpha but holds the value 0: stored as a band"},
      // GDAL masks the other bands by their nodata value and reads the alpha
      // as data: stored, its transparent pixels no data still.
      {"uint8 0/255, the other bands declaring nodata 0",
       P::UInt8,
       {},
       zero_or(255),
       false,
       "band 2 is labelled alpha, but the other bands declare a nodata value, which marks their no data: stored as a "
       "band (gdal_translate -b 1 -mask 2 IN OUT makes it the file's mask)",
       0.0},
      {"uint8 0-200", P::UInt8, {}, [](int i) { return 2.0 * i; }, false,
       "band 2 is labelled alpha but holds values 0-198: stored as a band"},
      // A Byte alpha retyped (gdal_translate -ot UInt16) keeps 255.
      {"uint16 0/255", P::UInt16, {}, zero_or(255), true, mask_line},
      {"int16 0/255", P::Int16, {}, zero_or(255), true, mask_line},
      {"uint16 0/255 and one 65535", P::UInt16, {}, with_between(255, 1, 65535), false,
       "band 2 is labelled alpha but holds values 0-65535: stored as a band"},
      // Cubic and Lanczos kernels overshoot a little; far beyond is no mask.
      {"int16 0/32767 and one -1", P::Int16, {}, with_between(32767, 1, -1), true, mask_line},
      {"int16 0/32767 and one -4168", P::Int16, {}, with_between(32767, 1, -4168), true, mask_line},
      {"int16 0/32767 and one -8200", P::Int16, {}, with_between(32767, 1, -8200), false,
       "band 2 is labelled alpha but holds values -8200 to 32767: stored as a band"},
      {"float32 0/255 and one 300", P::Float32, {}, with_between(255, 1, 300), true, mask_line},
      {"float32 0/255 and one 320", P::Float32, {}, with_between(255, 1, 320), false,
       "band 2 is labelled alpha but holds values 0-320: stored as a band"},
      // An alpha rescaled to 0..1 (gdal_translate -scale 0 255 0 1) looks as
      // near-infrared so rescaled does, and GDAL reads it as data: stored,
      // its transparent pixels no data still.
      {"float32 0/1", P::Float32, {}, zero_or(1), false, unit_line},
      {"float32 0/1, a tenth in between", P::Float32, {}, with_between(1, 10, 0.5), false, unit_line},
      {"float32 0/255 and one 0.5", P::Float32, {}, with_between(255, 1, 0.5), true, mask_line},
      {"uint8 all 200", P::UInt8, {}, [](int) { return 200.0; }, false,
       "band 2 is labelled alpha but holds the value 200: stored as a band"},
      {"float32 0.5-99.5", P::Float32, {}, [](int i) { return i + 0.5; }, false,
       "band 2 is labelled alpha but holds values 0.5-99.5: stored as a band"},
  };
  auto value = [](int, int r, int c) { return 1.0 + 10 * r + c; };  // within every type
  test::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const fs::path tif = dir / (std::string(k.what) + ".tif");
    const test::GeoTiffSpec spec{.width = kW,
                                 .height = kH,
                                 .bands = 1,
                                 .type = k.type,
                                 .nodata = k.nodata,
                                 .creation_options = k.creation_options};
    test::write_geotiff_with_alpha(tif, spec, value, [&](int r, int c) { return k.alpha(r * kW + c); });
    const GeoTiffHeader h = read_geotiff_header(tif);
    EXPECT_EQ(h.count, k.mask ? 1 : 2);
    ASSERT_EQ(h.alpha.size(), 1u);
    EXPECT_EQ(h.alpha[0].band, 2);
    EXPECT_EQ(h.alpha[0].mask, k.mask);
    EXPECT_EQ(alpha_band_line(h.alpha), k.line);
    EXPECT_EQ(h.bands.size(), static_cast<std::size_t>(h.count));

    GdalDatasetPtr ds = open_geotiff(tif);
    EXPECT_EQ(gdal_data_bands(*ds), (k.mask ? std::vector<int>{1} : std::vector<int>{1, 2}));
    std::vector<std::uint8_t> invalid;
    if (!read_invalid_pixels(*ds, tif, 0, 0, kW, kH, invalid)) invalid.assign(kW * kH, 0);
    std::vector<double> window(kW * kH * 2);
    const std::vector<int> bands = gdal_data_bands(*ds);
    read_bands_f64(*ds, tif, bands.data(), static_cast<int>(bands.size()), 0, 0, kW, kH, window.data(), 2, 0);
    for (int i = 0; i < kW * kH; ++i) {
      const std::size_t p = static_cast<std::size_t>(i);
      const double a = k.alpha(i);
      // Transparent (0, or an overshoot below it) over an empty data band,
      // where the band is the mask or holds a mask's values; a band of other
      // values takes out nothing.
      const bool out = !(a > 0) && (k.mask || h.alpha[0].mask_values);
      EXPECT_EQ(invalid[p] != 0, out) << i;
      for (std::size_t b = 0; b < bands.size(); ++b) {
        const double v = window[p * 2 + b];
        if (out) {
          EXPECT_TRUE(std::isnan(v)) << i;
        } else {
          EXPECT_EQ(v, b == 0 ? (a > 0 ? value(0, i / kW, i % kW) : 0.0) : a) << i;
        }
      }
    }
  }
}

// The band is read once per file, not at every window; a file written again
// is judged again.
TEST(ToolMadeGeoTiffs, AnAlphaBandIsJudgedOncePerVersionOfItsFile) {
  test::TempDir dir;
  const fs::path tif = dir / "rgbn.tif";
  auto value = [](int b, int r, int c) { return b == 3 ? 20.0 * r + c : 10.0 * b + r; };
  test::write_geotiff(tif, {.width = 6, .height = 5, .bands = 4, .type = test::PixelType::UInt8}, value);
  ASSERT_EQ(read_geotiff_header(tif).alpha.size(), 1u);
  EXPECT_EQ(read_geotiff_header(tif).count, 4);
  const auto written = fs::last_write_time(tif);
  // The same bytes but for the alpha band, 0/255 now, and the pixel it
  // makes transparent emptied; size and time kept.
  auto rewrite_alpha = [&] {
    GdalDatasetPtr ds(GDALDataset::FromHandle(GDALOpen(tif.c_str(), GA_Update)));
    ASSERT_TRUE(ds);
    std::vector<std::uint8_t> opaque(30, 255);
    opaque[7] = 0;
    ASSERT_EQ(ds->GetRasterBand(4)->RasterIO(GF_Write, 0, 0, 6, 5, opaque.data(), 6, 5, GDT_Byte, 0, 0), CE_None);
    std::uint8_t nothing = 0;
    for (int b = 1; b <= 3; ++b) {
      ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Write, 1, 1, 1, 1, &nothing, 1, 1, GDT_Byte, 0, 0), CE_None);
    }
  };
  const auto size = fs::file_size(tif);
  rewrite_alpha();
  ASSERT_EQ(fs::file_size(tif), size);
  fs::last_write_time(tif, written);
  // Windows of many threads at once take the verdict on the file as it was.
  std::vector<std::thread> readers;
  std::vector<std::vector<int>> seen(4);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    readers.emplace_back([&, t] {
      GdalDatasetPtr ds = open_geotiff(tif);
      seen[t] = gdal_data_bands(*ds);
    });
  }
  for (std::thread& r : readers) r.join();
  for (const std::vector<int>& bands : seen) EXPECT_EQ(bands, (std::vector<int>{1, 2, 3, 4}));
  // Written again: judged again.
  fs::last_write_time(tif, written + std::chrono::seconds(1));
  const GeoTiffHeader again = read_geotiff_header(tif);
  EXPECT_EQ(again.count, 3);
  EXPECT_EQ(alpha_band_line(again.alpha),
            "band 4 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_4 "
            "undefined FILE keeps it as a band)");
}

// A mask per band (CreateMaskBand(0) on each band), beside the file or
// inside it, takes a pixel out of its own band; a reader of one mark per
// pixel takes it out when any band read has it out.
TEST(ToolMadeGeoTiffs, AMaskPerBandTakesPixelsOutOfItsBand) {
  auto out_at = [](int b, int r, int c) { return (r + c + b) % 4 == 0; };
  auto value = [](int b, int r, int c) { return 100.0 * b + 10 * r + c; };
  constexpr int kW = 6, kH = 5;
  test::TempDir dir;
  for (const test::MaskPlace place : {test::MaskPlace::beside, test::MaskPlace::internal}) {
    for (const test::PixelType type : {test::PixelType::Int16, test::PixelType::Float32}) {
      SCOPED_TRACE(std::string(place == test::MaskPlace::beside ? "beside" : "inside") +
                   (type == test::PixelType::Int16 ? ", int16" : ", float32"));
      const fs::path tif = dir / ("masked_" + std::to_string(static_cast<int>(place)) + "_" +
                                  std::to_string(static_cast<int>(type)) + ".tif");
      test::write_geotiff(tif, {.width = kW, .height = kH, .bands = 3, .type = type}, value);
      test::add_per_band_masks(tif, place, out_at);
      GdalDatasetPtr ds = open_geotiff(tif);
      ASSERT_EQ(gdal_data_bands(*ds), (std::vector<int>{1, 2, 3}));
      // A window off the origin.
      const int x = 1, y = 1, w = 4, h = 3;
      std::vector<float> window(static_cast<std::size_t>(w * h * 3));
      const int bands[] = {1, 2, 3};
      read_bands_f32(*ds, tif, bands, 3, x, y, w, h, window.data(), 3, 0);
      std::vector<double> wide(window.size());
      read_bands_f64(*ds, tif, bands, 3, x, y, w, h, wide.data(), 3, 0);
      std::vector<std::uint8_t> all, second;
      ASSERT_TRUE(read_invalid_pixels(*ds, tif, x, y, w, h, all));
      ASSERT_TRUE(read_invalid_pixels(*ds, tif, x, y, w, h, second, {2}));
      std::vector<std::vector<float>> one(3, std::vector<float>(static_cast<std::size_t>(w * h)));
      std::vector<std::uint8_t> scratch;
      for (int b = 0; b < 3; ++b) read_band_f32_via_native(*ds, tif, b + 1, x, y, w, h, one[b].data(), scratch);
      for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
          const std::size_t p = static_cast<std::size_t>(r * w + c);
          bool any = false;
          for (int b = 0; b < 3; ++b) {
            const bool out = out_at(b, r + y, c + x);
            any = any || out;
            const float v = window[p * 3 + static_cast<std::size_t>(b)];
            const auto want = static_cast<float>(value(b, r + y, c + x));
            EXPECT_EQ(std::isnan(v), out) << b << ": " << r << "," << c;
            EXPECT_EQ(std::isnan(wide[p * 3 + static_cast<std::size_t>(b)]), out) << b << ": " << r << "," << c;
            EXPECT_EQ(std::isnan(one[b][p]), out) << b << ": " << r << "," << c;
            if (!out) {
              EXPECT_EQ(v, want);
              EXPECT_EQ(one[b][p], want);
            }
          }
          EXPECT_EQ(all[p] != 0, any) << r << "," << c;
          EXPECT_EQ(second[p] != 0, out_at(1, r + y, c + x)) << r << "," << c;
        }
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
  // Skipped for the name alone: a raster named so is skipped as well, and
  // the note says so rather than that the file holds none.
  EXPECT_THAT(apple_double_note(3), HasSubstr("for their names, whatever they hold"));
  EXPECT_THAT(apple_double_note(3), HasSubstr("rename a raster named so to read it"));
  EXPECT_THAT(apple_double_note(3), ::testing::Not(HasSubstr("no raster")));
}

}  // namespace
}  // namespace vesk
