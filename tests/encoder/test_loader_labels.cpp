// The library road keeps what the input says of itself: a folder of dated
// GeoTIFFs loaded by the compressor and saved with save_vesk stores the band
// descriptions as band names with their units, long and standard names,
// records day-only dates as such, and stores a grid without geotransform
// without transform and CRS, also when an earlier folder was placed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "encoder/gpu_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/labelled_geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/format/container.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

// Loads `in`, trains a few steps and saves; returns the stored metadata.
Meta encode_folder(const fs::path& in, const fs::path& out, int bands, double scale_factor = 1.0) {
  const test::RuntimeRegistryGuard one_thread;
  const test::ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "256");
  std::optional<VESKCompressor> c;
  printed([&] {
    c.emplace(CompressorOptions{.train_mode = "native_cpu"});
    c->load_dataset_folder(in, {.expected_bands = bands, .scale_factor = scale_factor});
    c->prepare_training_data_optimized();
    c->build_vesk_model({.xy_hash_size = 10,
                         .xy_base_resolution = 4,
                         .xy_n_levels = 2,
                         .xy_per_level_scale = 1.6,
                         .xy_features_per_level = 2,
                         .t_hash_size = 8,
                         .t_base_resolution = 2,
                         .t_n_levels = 2,
                         .t_per_level_scale = 1.6,
                         .t_features_per_level = 2,
                         .spatial_scale = 1.0,
                         .decoder_hidden = 8,
                         .n_hidden_layers = 1});
    c->fit({.epochs = 2, .lr = 0.01, .early_stop = false});
    c->save_vesk(out);
  });
  return Container(out).meta;
}

TEST(LibraryRoadLabels, BandRecordsAndDayOnlyDatesFromTheFiles) {
  test::TempDir dir;
  const test::LabelledGeoTiff spec{
      .width = 10,
      .height = 8,
      .bands = {{.description = "red", .unit = "1", .metadata = {{"long_name", "red surface reflectance"}}},
                {.description = "nir",
                 .unit = "1",
                 .metadata = {{"standard_name", "surface_bidirectional_reflectance"}}},
                {.description = "qa", .unit = "", .metadata = {}}},
      .nodata = -9999.0};
  for (const char* day : {"20240110", "20240120", "20240130"}) {
    test::write_labelled_geotiff(dir / "in" / fmt::format("scene_D{}_sr.tif", day), spec,
                                 [](int b, int r, int c) { return 0.1 + 0.2 * b + 0.01 * r + 0.005 * c; });
  }
  // Only the first two bands are loaded: the third's record is not stored.
  const Meta meta = encode_folder(dir / "in", dir / "out.vesk", 2);
  ASSERT_EQ(meta.bands.size(), 2u);
  EXPECT_EQ(meta.bands[0].name, "red");
  EXPECT_EQ(meta.bands[0].unit, "1");
  EXPECT_EQ(meta.bands[0].description, "red surface reflectance");
  EXPECT_FALSE(meta.bands[0].standard_name.has_value());
  EXPECT_EQ(meta.bands[1].name, "nir");
  EXPECT_EQ(meta.bands[1].standard_name, "surface_bidirectional_reflectance");
  EXPECT_FALSE(meta.bands[1].description.has_value());
  ASSERT_TRUE(meta.time && meta.time->values);
  EXPECT_EQ(meta.time->values->front(), "2024-01-10T10:30:00Z");
  EXPECT_TRUE(meta.time->dates_only);
  ASSERT_TRUE(meta.transform.has_value());
  EXPECT_EQ(meta.transform->c(), 500000.0);
  EXPECT_TRUE(meta.crs.has_value());
}

TEST(LibraryRoadLabels, GridWithoutGeotransformHasNoTransformAndNoCrs) {
  test::TempDir dir;
  const test::LabelledGeoTiff spec{.width = 10,
                                   .height = 8,
                                   .bands = {{.metadata = {{"NETCDF_VARNAME", "pr"}, {"units", "mm"}}}},
                                   .geotransform = std::nullopt,
                                   .epsg = 4326};
  for (const char* stamp : {"20240110T060000", "20240110T070000"}) {
    test::write_labelled_geotiff(dir / "in" / fmt::format("pr_D{}_.tif", stamp), spec,
                                 [](int, int r, int c) { return r == 0 ? 0.0 : 0.1 * (r + c); });
  }
  const Meta meta = encode_folder(dir / "in", dir / "out.vesk", 1);
  EXPECT_FALSE(meta.transform.has_value());
  EXPECT_FALSE(meta.crs.has_value());
  ASSERT_EQ(meta.bands.size(), 1u);
  EXPECT_EQ(meta.bands[0].name, "pr");
  EXPECT_EQ(meta.bands[0].unit, "mm");
  ASSERT_TRUE(meta.time);
  EXPECT_FALSE(meta.time->dates_only);

  // A folder that mixes placed and unplaced grids is refused, naming the file.
  test::LabelledGeoTiff placed = spec;
  placed.geotransform = std::array<double, 6>{0.0, 1.0, 0.0, 0.0, 0.0, -1.0};
  test::write_labelled_geotiff(dir / "in" / "pr_D20240110T080000_.tif", placed, [](int, int, int) { return 1.0; });
  VESKCompressor c = test::quiet_compressor("native_cpu");
  try {
    printed([&] { c.load_dataset_folder(dir / "in", {.scale_factor = 1.0}); });
    ADD_FAILURE() << "a geotransform in one file of an unplaced folder was taken";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("pr_D20240110T080000_.tif"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("geotransform"), std::string::npos) << e.what();
  }
}

// Int16 temperatures declared in hundredths of a degree: the unit names the
// numbers under the files' own scale only. A load under the default scale
// factor keeps no unit and says once what it sets aside, on both back ends;
// under the files' scale the unit stays and every file must declare that
// scale and unit, a file of another being refused with both files and both
// values, by the load and by declared_scale_factor alike.
TEST(LibraryRoadLabels, TheUnitGoesWithTheFilesScaleOnly) {
  test::TempDir dir;
  auto write_folder = [&](const fs::path& folder, const std::vector<double>& scales,
                          const std::vector<std::string>& units = {"degC", "degC", "degC", "degC"}) {
    for (std::size_t d = 0; d < scales.size(); ++d) {
      const test::GeoTiffSpec spec{
          .width = 6, .height = 4, .type = test::PixelType::Int16, .scale = scales[d], .unit = units[d]};
      test::write_geotiff(folder / fmt::format("tas_D202407{:02d}_.tif", d + 1), spec,
                          [d](int, int r, int c) { return 1790.0 + r + c + static_cast<double>(d); });
    }
  };
  write_folder(dir / "tas", {0.01, 0.01, 0.01, 0.01});
  write_folder(dir / "mixed", {0.01, 0.01, 0.1, 0.1});
  write_folder(dir / "units", {0.01, 0.01, 0.01, 0.01}, {"degC", "degC", "K", "K"});
  write_folder(dir / "both", {0.01, 0.01, 0.1, 0.1}, {"degC", "degC", "K", "K"});
  const std::string said_default =
      "scale_factor 0.1 sets aside the band scale 0.01 and the unit \"degC\" that the files declare\n";
  struct Case {
    const char* what;
    const char* folder;
    std::optional<double> scale_factor;  // none: the default
    std::optional<std::string> unit;
    std::string said;     // empty: nothing said of a scale set aside
    std::string refused;  // empty: loaded
  };
  const std::vector<Case> cases = {
      {"the default scale factor", "tas", std::nullopt, std::nullopt, said_default, ""},
      {"the files' scale", "tas", 0.01, "degC", "", ""},
      {"frames of two scales under the default", "mixed", std::nullopt, std::nullopt, said_default, ""},
      {"frames of two scales under the files' scale", "mixed", 0.01, std::nullopt, "",
       "its band scaling differs from that of the earliest file " + (dir / "mixed" / "tas_D20240701_.tif").string() +
           ": band 1 scale 0.1 != 0.01"},
      {"frames of two units under the default", "units", std::nullopt, std::nullopt, said_default, ""},
      {"frames of two units under the files' scale", "units", 0.01, std::nullopt, "",
       "its band unit differs from that of the earliest file " + (dir / "units" / "tas_D20240701_.tif").string() +
           ": band 1 unit K != degC"},
      {"frames of two scales and units under the files' scale", "both", 0.01, std::nullopt, "",
       "its band scaling and unit differ from those of the earliest file " +
           (dir / "both" / "tas_D20240701_.tif").string() + ": band 1 scale 0.1 != 0.01, band 1 unit K != degC"},
  };
  auto check = [&](auto& c, const Case& k) {
    LoadDatasetFolderOptions options{.expected_bands = 1};
    if (k.scale_factor) options.scale_factor = *k.scale_factor;
    if (!k.refused.empty()) {
      const std::string err = test::error_text<ValueError>([&] { c.load_dataset_folder(dir / k.folder, options); });
      EXPECT_NE(err.find((dir / k.folder / "tas_D20240703_.tif").string()), std::string::npos) << err;
      EXPECT_NE(err.find(k.refused), std::string::npos) << err;
      return;
    }
    const std::string out = printed([&] { c.load_dataset_folder(dir / k.folder, options); });
    const Json& record = c.meta_info["band_labels"].at(0);
    EXPECT_EQ(record.contains("unit") ? std::optional(record["unit"].template get<std::string>()) : std::nullopt,
              k.unit);
    EXPECT_EQ(c.meta_info["scale_factor"], k.scale_factor.value_or(0.1));
    if (k.said.empty()) {
      EXPECT_EQ(out.find("sets aside"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(k.said), std::string::npos) << out;
      EXPECT_EQ(out.find("sets aside"), out.rfind("sets aside")) << out;
    }
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The scale the files declare, asked before a load under it, refuses
    // what that load refuses, with the same words.
    if (k.scale_factor) {
      if (k.refused.empty()) {
        EXPECT_EQ(declared_scale_factor(dir / k.folder), k.scale_factor);
      } else {
        const std::string err = test::error_text<ValueError>([&] { declared_scale_factor(dir / k.folder); });
        EXPECT_NE(err.find((dir / k.folder / "tas_D20240703_.tif").string()), std::string::npos) << err;
        EXPECT_NE(err.find(k.refused), std::string::npos) << err;
      }
    }
    {
      SCOPED_TRACE("native back end");
      VESKCompressor c = test::quiet_compressor("native_cpu");
      check(c, k);
    }
    {
      SCOPED_TRACE("CUDA back end on its CPU stand-in");
      gpu::BackendHooksGuard guard(gpu::cpu_hooks());
      std::optional<gpu::VESKCompressor> c;
      printed([&] { c.emplace(); });
      check(*c, k);
    }
  }
  // The container stores tenths of the files' numbers without a unit.
  const Meta meta = encode_folder(dir / "tas", dir / "tas.vesk", 1, 0.1);
  ASSERT_EQ(meta.bands.size(), 1u);
  EXPECT_EQ(meta.bands[0].scale_factor, 0.1);
  EXPECT_FALSE(meta.bands[0].unit.has_value());
}

// Loads a placed folder, then an unplaced one, on one compressor; the
// second cube's records hold no geotransform.
template <typename Compressor>
void expect_second_load_unplaced(Compressor& c, const fs::path& placed, const fs::path& unplaced) {
  printed([&] { c.load_dataset_folder(placed, {.scale_factor = 1.0}); });
  ASSERT_TRUE(c.meta_info.contains("transform"));
  ASSERT_TRUE(c.trans_matrix.has_value());
  printed([&] { c.load_dataset_folder(unplaced, {.scale_factor = 1.0}); });
  EXPECT_FALSE(c.meta_info.contains("transform")) << c.meta_info.dump();
  EXPECT_FALSE(c.meta_info.contains("trans_matrix")) << c.meta_info.dump();
  EXPECT_FALSE(c.trans_matrix.has_value());
  EXPECT_EQ(c.meta_info.value("crs", std::string()), "");
  // And back: the placed folder's georeference returns whole.
  printed([&] { c.load_dataset_folder(placed, {.scale_factor = 1.0}); });
  ASSERT_TRUE(c.trans_matrix.has_value());
  EXPECT_EQ(*c.trans_matrix, (std::vector<double>{30.0, 0.0, 500000.0, 0.0, -30.0, 4200000.0}));
  EXPECT_EQ(c.meta_info["transform"], c.meta_info["trans_matrix"]);
}

TEST(LibraryRoadLabels, ASecondFolderLoadReplacesTheGeoreference) {
  test::TempDir dir;
  test::LabelledGeoTiff spec{.width = 6, .height = 4};
  test::LabelledGeoTiff unplaced_spec = spec;
  unplaced_spec.geotransform = std::nullopt;
  unplaced_spec.epsg = 0;
  for (const char* day : {"20240101", "20240102"}) {
    test::write_labelled_geotiff(dir / "placed" / fmt::format("x_D{}_.tif", day), spec,
                                 [](int, int r, int c) { return 0.1 * (r + c); });
    test::write_labelled_geotiff(dir / "unplaced" / fmt::format("x_D{}_.tif", day), unplaced_spec,
                                 [](int, int r, int c) { return 0.2 * (r + c); });
  }
  {
    SCOPED_TRACE("native back end");
    VESKCompressor c = test::quiet_compressor("native_cpu");
    expect_second_load_unplaced(c, dir / "placed", dir / "unplaced");
  }
  {
    SCOPED_TRACE("CUDA back end on its CPU stand-in");
    gpu::BackendHooksGuard guard(gpu::cpu_hooks());
    std::optional<gpu::VESKCompressor> c;
    printed([&] { c.emplace(); });
    expect_second_load_unplaced(*c, dir / "placed", dir / "unplaced");
  }
}

}  // namespace
}  // namespace vesk
