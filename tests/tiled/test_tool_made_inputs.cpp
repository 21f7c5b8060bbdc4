// The one-call compression of folders as GIS tools leave them: the plan, the
// container and the values read back are those of the folder as written.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <functional>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/gdal_tools.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/input_checks.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kSize = 32;

double value_of(int t, int r, int c) { return 1000 + 10 * r + c + 7 * t; }
bool nodata_at(int t, int r, int c) { return (r + 2 * c + t) % 5 == 0; }

fs::path scene(const fs::path& dir, int t) { return dir / fmt::format("scene_D2024{:02d}15_sr.tif", t + 2); }

VESKConfig estimate(const fs::path& in, const fs::path& out, std::string* plan) {
  VESKConfig c;
  *plan = printed([&] { c = estimate_config(in, out); });
  return c;
}


// Int16 files that declare no scale, read x 0.0001 by default: sidecars of
// statistics (gdalinfo -stats, a desktop GIS showing them) change nothing.
TEST(TiledToolMadeInputs, StatisticsSidecarsLeaveThePlanAndTheContainer) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  enum class Beside { none, every_file, one_file, a_scale };
  for (const Beside beside : {Beside::none, Beside::every_file, Beside::one_file, Beside::a_scale}) {
    SCOPED_TRACE(static_cast<int>(beside));
    test::TempDir dir;
    for (int t = 0; t < 3; ++t) {
      test::write_geotiff(scene(dir / "in", t), {.width = kSize, .height = kSize, .type = test::PixelType::Int16},
                          [t](int, int r, int c) { return value_of(t, r, c); });
      if (beside == Beside::every_file || (beside == Beside::one_file && t == 1)) {
        test::add_statistics_sidecar(scene(dir / "in", t));
      }
      if (beside == Beside::a_scale) test::add_scale_sidecar(scene(dir / "in", t), 0.001);
    }
    std::string plan;
    VESKConfig c = estimate(dir / "in", dir / "out.vesk", &plan);
    const double scale = beside == Beside::a_scale ? 0.001 : 0.0001;
    EXPECT_THAT(plan,
                HasSubstr(beside == Beside::a_scale
                              ? "  Scale:   values x 0.001  (the files' band scale)"
                              : "  Scale:   values x 0.0001  (the default for the type: the files declare no scale)"));
    ASSERT_TRUE(c.data_scale);
    EXPECT_EQ(std::get<double>(*c.data_scale), scale);
    if (beside == Beside::none || beside == Beside::a_scale) continue;  // the plan alone differed
    test::train_briefly(c);
    std::string written;
    printed([&] { written = compress(c); });
    auto ds = vesk::open(written);
    ASSERT_EQ(ds->meta().bands.size(), 1u);
    EXPECT_EQ(ds->meta().bands[0].scale_factor, 0.0001);
    // Reflectances near 0.1, not 1000.
    const NDArray<float> frame = ds->read(1);
    EXPECT_NEAR(frame.data()[0], value_of(1, 0, 0) * 0.0001, 0.01);
  }
}

// Pixels an internal mask takes out (gdal_translate -mask 1 -a_nodata none)
// are no data in the container, as pixels of the nodata value were.
TEST(TiledToolMadeInputs, MaskedPixelsAreNoDataInTheContainer) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  test::TempDir dir;
  for (int t = 0; t < 3; ++t) {
    const fs::path tif = scene(dir / "in", t);
    test::write_geotiff(
        tif, {.width = kSize, .height = kSize, .type = test::PixelType::Int16, .nodata = -9999.0, .scale = 0.0001},
        [t](int, int r, int c) { return nodata_at(t, r, c) ? -9999.0 : value_of(t, r, c); });
    test::replace_nodata_with_mask(tif, test::MaskPlace::internal);
  }
  std::string plan;
  VESKConfig c = estimate(dir / "in", dir / "out.vesk", &plan);
  test::train_briefly(c);
  std::string written;
  printed([&] { written = compress(c); });
  auto ds = vesk::open(written);
  for (int t = 0; t < 3; ++t) {
    const NDArray<float> frame = ds->read(t);
    for (int r = 0; r < kSize; ++r) {
      for (int col = 0; col < kSize; ++col) {
        const float v = frame.data()[r * kSize + col];
        EXPECT_EQ(std::isnan(v), nodata_at(t, r, col)) << t << ": " << r << "," << col;
      }
    }
  }
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// GDAL labels alpha the fourth band of any 4-band Byte file it creates
// without a PHOTOMETRIC option: red, green, blue and near-infrared written
// so keep their fourth band, and its 0 values are values. An alpha band as
// gdalwarp -dstalpha adds it stays the mask of the others. Either way one
// line of the plan and one of the run say so.
TEST(TiledToolMadeInputs, AFourthByteBandLabelledAlphaIsStoredUnlessItIsAMask) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  auto nir = [](int t, int r, int c) { return static_cast<double>((7 * r + 3 * c + t) % 201); };  // 0-200
  auto colour = [](int t, int b, int r, int c) { return 40.0 + 30 * b + r + c + t; };
  for (const bool mask : {false, true}) {
    SCOPED_TRACE(mask ? "an alpha band of 0 and 255" : "near-infrared of 0-200");
    test::TempDir dir;
    for (int t = 0; t < 3; ++t) {
      if (mask) {
        test::write_geotiff_with_alpha(
            scene(dir / "in", t), {.width = kSize, .height = kSize, .bands = 3, .type = test::PixelType::UInt8},
            [t, &colour](int b, int r, int c) { return colour(t, b, r, c); },
            [t](int r, int c) { return nodata_at(t, r, c) ? 0.0 : 255.0; });
      } else {
        test::write_geotiff(scene(dir / "in", t),
                            {.width = kSize,
                             .height = kSize,
                             .bands = 4,
                             .type = test::PixelType::UInt8,
                             .band_descriptions = {"blue", "green", "red", "nir"}},
                            [&](int b, int r, int c) { return b == 3 ? nir(t, r, c) : colour(t, b, r, c); });
      }
    }
    const std::string line =
        mask ? "band 4 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_4 "
               "undefined FILE keeps it as a band)"
             : "band 4 is labelled alpha but holds values 0-200: stored as a band";
    const int bands = mask ? 3 : 4;
    std::string plan;
    VESKConfig c = estimate(dir / "in", dir / "out.vesk", &plan);
    EXPECT_THAT(plan, HasSubstr(fmt::format("  Shape:   32 x 32 x {} bands", bands)));
    EXPECT_THAT(plan, HasSubstr("  Note:    " + line + "\n"));
    EXPECT_EQ(count_of(plan, line), 1u);
    test::train_briefly(c);
    std::string written;
    const std::string run = printed([&] { written = compress(c); });
    EXPECT_THAT(run, HasSubstr("[encode_tiled] " + line + "\n"));
    EXPECT_EQ(count_of(run, line), 1u);  // once for the folder, not once per file
    auto ds = vesk::open(written);
    ASSERT_EQ(ds->meta().bands.size(), static_cast<std::size_t>(bands));
    if (!mask) {
      EXPECT_EQ(ds->meta().bands[3].name, "nir");
    }
    for (int t = 0; t < 3; ++t) {
      const NDArray<float> frame = ds->read(t);
      ASSERT_EQ(frame.shape(), (Shape{kSize, kSize, static_cast<std::size_t>(bands)}));
      double sum = 0, want = 0;
      int n = 0;
      for (int r = 0; r < kSize; ++r) {
        for (int col = 0; col < kSize; ++col) {
          const std::size_t p = static_cast<std::size_t>(r * kSize + col) * static_cast<std::size_t>(bands);
          // Only the mask takes pixels out: a near-infrared 0 is a value.
          EXPECT_EQ(std::isnan(frame.data()[p]), mask && nodata_at(t, r, col)) << t << ": " << r << "," << col;
          if (mask) continue;
          sum += frame.data()[p + 3];
          want += nir(t, r, col) / 255.0;  // uint8 is stored x 1/255
          ++n;
        }
      }
      if (!mask) {
        EXPECT_NEAR(sum / n, want / n, 0.1) << t;
      }
    }
  }
}

// Folders as GDAL's tools and Create defaults leave them, encoded and read
// back: the alpha of thumbnails of warped scenes (bilinear, its edges in
// between) and of a blended cut is the mask of every date, its transparent
// pixels no data; the near-infrared of Create defaults, one date of it at the
// swath edge (91% zero, its saturated pixels at 255 there alone), is a band of
// every date, the pixels beyond the edge no data.
TEST(TiledToolMadeInputs, FoldersOfToolMadeAlphaBandsEncodeEveryDateUnderOneVerdict) {
  if (const std::string why = test::missing_gdal_tools({"gdalwarp", "gdal_translate"}); !why.empty()) {
    GTEST_SKIP() << why;
  }
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  const std::array<double, 6> turned{500000.0, 25.0, 8.0, 4200000.0, 8.0, -25.0};
  auto run = [](std::vector<std::string> argv) { test::run_gdal_tool(argv); };
  auto source_scene = [&](const fs::path& tif, int t) {
    test::write_geotiff(tif,
                        {.width = 64, .height = 64, .bands = 3, .type = test::PixelType::UInt8,
                         .geotransform = turned, .nodata = 0.0},
                        [t](int b, int r, int c) { return r % 8 == 3 + t ? 0.0 : 20.0 + 40 * b + (r * 3 + c + t) % 30; });
  };
  const std::vector<std::string> grid{"-t_srs", "EPSG:32633", "-te", "500000", "4198900", "502100", "4200500",
                                      "-tr", "20", "20"};
  auto thumbnails = [&](const fs::path& in) {
    for (int t = 0; t < 3; ++t) {
      const fs::path src = in.parent_path() / ("src" + std::to_string(t) + ".tif");
      const fs::path warped = in.parent_path() / ("warped" + std::to_string(t) + ".tif");
      source_scene(src, t);
      std::vector<std::string> argv{"gdalwarp", "-q", "-overwrite", "-dstalpha"};
      if (t == 2) {  // a blended cut, more ragged than the others
        const fs::path cut = in.parent_path() / "cut.geojson";
        std::ofstream(cut) << R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"EPSG:32633"}},)"
                           << R"("features":[{"type":"Feature","properties":{},"geometry":{"type":"Polygon",)"
                           << R"("coordinates":[[[500300,4199700],[501500,4199500],[501700,4198500],)"
                           << R"([500500,4198300],[500300,4199700]]]}}]})";
        argv.insert(argv.end(), {"-cutline", cut.string(), "-cblend", "3"});
      }
      argv.insert(argv.end(), grid.begin(), grid.end());
      argv.insert(argv.end(), {src.string(), warped.string()});
      run(argv);
      fs::create_directories(in);
      run({"gdal_translate", "-q", "-outsize", "50%", "50%", "-r", "bilinear", warped.string(), scene(in, t).string()});
    }
  };
  auto swath_edge = [&](const fs::path& in) {
    for (int t = 0; t < 3; ++t) {
      test::write_geotiff(scene(in, t), {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8},
                          [t](int b, int r, int c) {
                            const int p = r * kSize + c;
                            if (t == 1 && p < kSize * kSize * 91 / 100) return 0.0;
                            if (b < 3) return 30.0 + 50 * b + (r + c) % 20;
                            if (t == 1 && p % 3 == 0) return 255.0;  // saturated
                            return 1.0 + (7 * r + 13 * c + t) % 134;
                          });
    }
  };
  // Four 0/1 flags, Create defaults: a pixel 0 in every band is a value.
  auto flags = [&](const fs::path& in) {
    for (int t = 0; t < 3; ++t) {
      test::write_geotiff(scene(in, t), {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8},
                          [t](int b, int r, int c) { return (r * (b + 3) + c * (b + 5) + t) % 7 == 0 ? 1.0 : 0.0; });
    }
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& in)> make;
    bool mask;
    const char* line;  // empty: the mask's
    bool zeros_out;    // whether a pixel 0 in band 4 and in every band is no data
  };
  const std::vector<Case> cases = {
      {"bilinear thumbnails of gdalwarp -dstalpha, one a blended cut", thumbnails, true, "", true},
      {"RGB and near-infrared, one date at the swath edge", swath_edge, false,
       "band 4 is labelled alpha but holds values 0-255: stored as a band", true},
      {"four 0/1 flags", flags, false, "band 4 is labelled alpha but holds values 0-1: stored as a band", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::TempDir dir;
    k.make(dir / "in");
    const std::string line =
        k.mask
            ? "band 4 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_4 "
              "undefined FILE keeps it as a band)"
            : k.line;
    const std::size_t bands = k.mask ? 3 : 4;
    std::string plan;
    VESKConfig c = estimate(dir / "in", dir / "out.vesk", &plan);
    EXPECT_THAT(plan, HasSubstr("  Note:    " + line + "\n"));
    test::train_briefly(c);
    std::string written;
    printed([&] { written = compress(c); });
    auto ds = vesk::open(written);
    ASSERT_EQ(ds->meta().bands.size(), bands);
    ASSERT_EQ(ds->n_timestamps(), 3);
    for (int t = 0; t < 3; ++t) {
      SCOPED_TRACE(t);
      GdalDatasetPtr file = open_geotiff(scene(dir / "in", t));
      const int w = file->GetRasterXSize(), h = file->GetRasterYSize();
      std::vector<double> fourth(static_cast<std::size_t>(w * h));
      ASSERT_EQ(file->GetRasterBand(4)->RasterIO(GF_Read, 0, 0, w, h, fourth.data(), w, h, GDT_Float64, 0, 0), CE_None);
      const NDArray<float> frame = ds->read(t);
      ASSERT_EQ(frame.shape(), (Shape{static_cast<std::size_t>(h), static_cast<std::size_t>(w), bands}));
      std::size_t wrong = 0, transparent = 0;
      for (std::size_t p = 0; p < fourth.size(); ++p) {
        // A mask's transparent pixel, or one beyond the swath's edge, 0 in
        // every band; no pixel of flags.
        const bool out = k.zeros_out && fourth[p] == 0;
        transparent += out;
        for (std::size_t b = 0; b < bands; ++b) wrong += std::isnan(frame.data()[p * bands + b]) != out;
      }
      EXPECT_EQ(wrong, 0u);
      if (k.mask) {
        EXPECT_GT(transparent, 0u);
      }
    }
  }
}

// A configuration saved with a residual threshold for every band of the
// files of an RGBA folder retyped with gdal_translate -ot UInt16, whose
// alpha band is read as the mask (3 data bands), is refused once the input
// is opened, by the dry run and by compress, naming the setting, its count,
// the band count and why: nothing is made, nothing trains. One value, or
// one per data band, is taken; so is any list while residuals are off.
TEST(TiledToolMadeInputs, AResidualThresholdOfAnotherBandCountIsRefusedBeforeAnyChunkTrains) {
  if (const std::string why = test::missing_gdal_tools({"gdal_translate"}); !why.empty()) GTEST_SKIP() << why;
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  test::TempDir dir;
  for (int t = 0; t < 2; ++t) {
    // As the tools leave an alpha: the colours are 0 where it is.
    const fs::path rgba = dir / fmt::format("rgba{}.tif", t);
    test::write_geotiff_with_alpha(
        rgba, {.width = kSize, .height = kSize, .bands = 3, .type = test::PixelType::UInt8},
        [t](int b, int r, int c) { return nodata_at(t, r, c) ? 0.0 : 40.0 + 30 * b + r + c + t; },
        [t](int r, int c) { return nodata_at(t, r, c) ? 0.0 : 255.0; });
    fs::create_directories(dir / "in");
    test::run_gdal_tool({"gdal_translate", "-q", "-ot", "UInt16", rgba.string(), scene(dir / "in", t).string()});
  }
  const std::string note =
      "band 4 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_4 "
      "undefined FILE keeps it as a band)";
  const fs::path out = dir / "new" / "out.vesk";
  std::string plan;
  VESKConfig c = estimate(dir / "in", out, &plan);
  ASSERT_THAT(plan, HasSubstr("  Shape:   32 x 32 x 3 bands"));
  ASSERT_THAT(plan, HasSubstr("  Note:    " + note + "\n"));
  test::train_briefly(c);
  c.save_residuals = true;
  c.residual_threshold = std::vector<double>{0.5, 0.5, 0.5, 0.5};
  const std::string refusal =
      "residual_threshold: [0.5, 0.5, 0.5, 0.5] is not allowed: it has 4 values for the 3 bands of the input (" + note +
      "); it must be one number or a list of 3 numbers, one per band of the input";
  const TiledCall call = tiled_call(c);
  EXPECT_EQ(test::error_text<ValueError>([&] { check_encode_run(call.input_path, call.output_path, call.options); }),
            refusal);
  const fs::path saved = dir / "saved.yaml";
  c.save_yaml(saved);
  std::string run;
  EXPECT_EQ(test::error_text<ValueError>([&] { compress(saved); }, &run),
            saved.string() + ": configuration output." + refusal);
  EXPECT_THAT(run, Not(HasSubstr("[encode_tiled] chunk")));
  EXPECT_FALSE(fs::exists(dir / "new"));
  // What the residual pass takes, and a list it never reads.
  for (const auto& [save, threshold] :
       std::vector<std::pair<bool, BandValues>>{{true, 0.5},
                                                {true, std::vector<double>{0.5}},
                                                {true, std::vector<double>{0.5, 0.6, 0.7}},
                                                {false, std::vector<double>{0.5, 0.5, 0.5, 0.5}}}) {
    c.save_residuals = save;
    c.residual_threshold = threshold;
    const TiledCall taken = tiled_call(c);
    EXPECT_NO_THROW(check_encode_run(taken.input_path, taken.output_path, taken.options)) << save;
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// auto_encode prints the plan, whose notes say how the input's files are
// read, and then encodes: the encoding does not say it a second time.
TEST(TiledToolMadeInputs, ThePlanOfAutoEncodeSaysTheAlphaLineForTheRun) {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "1024"};
  test::TempDir dir;
  for (int t = 0; t < 2; ++t) {
    test::write_geotiff(scene(dir / "in", t), {.width = kSize, .height = kSize, .bands = 4, .type = test::PixelType::UInt8},
                        [t](int b, int r, int c) { return 10.0 * b + r + c + t; });
  }
  std::string plan;
  VESKConfig c = estimate(dir / "in", dir / "out.vesk", &plan);
  EXPECT_THAT(plan, HasSubstr("band 4 is labelled alpha but holds values"));
  test::train_briefly(c);
  const std::string run = printed([&] {
    const InputNotesSaid by_the_plan;
    compress(c);
  });
  EXPECT_THAT(run, HasSubstr("[encode_tiled] done."));
  EXPECT_THAT(run, Not(HasSubstr("alpha")));
}

}  // namespace
}  // namespace vesk
