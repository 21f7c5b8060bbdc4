// The library road records the range its frames trained over, and every
// reader places a frame where it trained: by index and by time alike, also
// in a file written before the range was recorded.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "encoder/gpu_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/zarr_store.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/dates.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

// Year files of 73 int16 bands, each band its own level, so that frames differ.
void write_year_file(const fs::path& path, int year) {
  // Values rise by 100 per band and repeat after 12 bands, so neighbouring bands always differ. An
  // odd year adds 40, which keeps the same band of 2020 and 2021 apart. The largest value is 1100
  // + 40 + 3 + 3 = 1146, which fits int16 and stays far from the nodata value.
  test::write_geotiff(path,
                      {.width = 4, .height = 4, .bands = 73, .type = test::PixelType::Int16, .nodata = -9999.0},
                      [year](int b, int r, int c) { return 100.0 * (b % 12) + 40.0 * (year % 2) + r + c; });
}

// Writes one small two-band file per day string. The level depends on the position in the list,
// not on the date: each later file lies 0.05 higher at the same band and pixel.
void write_dated_files(const fs::path& dir, const std::vector<std::string>& days) {
  for (std::size_t k = 0; k < days.size(); ++k) {
    test::write_geotiff(dir / fmt::format("scene_D{}_sr.tif", days[k]), {.width = 6, .height = 5, .bands = 2},
                        [k](int b, int r, int c) { return 0.1 + 0.05 * double(k) + 0.2 * b + 0.01 * r + 0.005 * c; });
  }
}

// One way of loading a folder: how its input files are written, the options of the load, and the
// range the saved container is expected to record.
struct Road {
  const char* name;
  std::function<void(const fs::path&)> write;
  LoadDatasetFolderOptions options;
  DateTime start, end;  // the range training placed the frames on
};

// Loads, trains a few steps and saves the container twice: as written now,
// and as the writers before wrote it, with no range recorded. Returns the
// normalised times training used.
std::vector<double> encode_both_ways(const Road& road, const fs::path& in, const fs::path& now, const fs::path& before) {
  // Both guards live until the function returns, so they cover the load, the training and both
  // saves.
  const test::RuntimeRegistryGuard one_thread;
  const test::ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "256");
  std::vector<double> trained;
  printed([&] {
    VESKCompressor c(CompressorOptions{.train_mode = "native_cpu"});
    c.load_dataset_folder(in, road.options);
    // Copied out before training and saving, so that the readers are later compared with what the
    // load itself placed, not with anything read back from a file.
    trained = c.meta_info["t_norms"].get<std::vector<double>>();
    c.prepare_training_data_optimized();
    c.build_vesk_model({.xy_hash_size = 10,
                        .xy_base_resolution = 4,
                        .xy_n_levels = 2,
                        .xy_per_level_scale = 1.6,
                        .xy_features_per_level = 2,
                        .t_hash_size = 10,
                        .t_base_resolution = 8,
                        .t_n_levels = 3,
                        .t_per_level_scale = 2.0,
                        .t_features_per_level = 2,
                        .spatial_scale = 1.0,
                        .decoder_hidden = 8,
                        .n_hidden_layers = 1});
    // One epoch is enough, because the test compares one read of the model with another and never
    // with the source values.
    c.fit({.epochs = 1, .lr = 0.01, .early_stop = false});
    c.save_vesk(now);
    // The same trained compressor is saved again after the reset, so the two containers come from
    // identical weights and differ in whether a range is recorded.
    c.loaded_time_range.reset();
    c.save_vesk(before);
  });
  return trained;
}

TEST(RecordedTimeRange, EveryFolderRoadReadsEachFrameWhereItTrained) {
  const Road roads[] = {
      {"standard", [](const fs::path& d) { write_dated_files(d, {"20240210", "20240320", "20240405", "20240517", "20240622", "20240730"}); },
       {.expected_bands = 2, .scale_factor = 1.0}, default_start(), default_end()},
      // One frame before the default range trains clamped onto its start.
      {"standard_one_clamped", [](const fs::path& d) { write_dated_files(d, {"20231120", "20240210", "20240405", "20240622"}); },
       {.expected_bands = 2, .scale_factor = 1.0}, default_start(), default_end()},
      {"kelvra",
       [](const fs::path& d) {
         // The expected ends fit 73 bands at steps of five days: the last band falls 72 x 5 = 360
         // days after 1 January, which is 27 December in 2021 and 26 December in the leap year
         // 2020.
         write_year_file(d / "Kelvra_LAI_h25v05_2020_v1.tif", 2020);
         write_year_file(d / "Kelvra_LAI_h25v05_2021_v1.tif", 2021);
       },
       {.mode = "kelvra", .scale_factor = 0.01}, DateTime(2020, 1, 1), DateTime(2021, 12, 27)},
      {"kelvra_lai_fpar",
       [](const fs::path& d) {
         write_year_file(d / "LAI/h25v05/LAI_h25v05_2020_v1.tif", 2020);
         write_year_file(d / "FPAR/h25v05/FPAR_h25v05_2020_v1.tif", 2020);
       },
       {.mode = "kelvra_lai_fpar", .tile_name = "h25v05", .scale_factor = 0.01}, DateTime(2020, 1, 1),
       DateTime(2020, 12, 26)},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    test::TempDir dir;
    road.write(dir / "in");
    const std::vector<double> trained = encode_both_ways(road, dir / "in", dir / "now.vesk", dir / "before.vesk");

    const Meta recorded = Container(dir / "now.vesk").meta;
    ASSERT_TRUE(recorded.time.has_value());
    EXPECT_EQ(recorded.time->global_start, road.start.isoformat() + "Z");
    EXPECT_EQ(recorded.time->global_end, road.end.isoformat() + "Z");
    // The older form still has a time block, which is dereferenced here; just the range inside it
    // is absent.
    EXPECT_FALSE(Container(dir / "before.vesk").meta.time->global_start.has_value());

    // Both files are held to the same trained times, so a reader has to recover the placement even
    // when no range was recorded.
    for (const char* file : {"now.vesk", "before.vesk"}) {
      SCOPED_TRACE(file);
      auto ds = std::make_shared<VESKDataset>(dir / file);
      const std::size_t T = trained.size();
      // Fatal on a mismatch, since the loop below indexes both lists with the same k.
      ASSERT_EQ(ds->t_norms().size(), T);
      auto reader = ds->chunk_reader(std::size_t{0});
      const Json& by_index = reader->dataset_meta()->at("t_norms");
      ASSERT_EQ(by_index.size(), T);
      for (std::size_t k = 0; k < T; ++k) {
        // By index the chunk's reader, by time the dataset: both where training put the frame.
        EXPECT_NEAR(by_index[k].get<double>(), trained[k], 1e-12) << "frame " << k;
        // The dataset's listed time need not equal the trained one. It is first mapped to the time
        // the network sees, and that result must match, with a slightly wider tolerance for the
        // extra arithmetic.
        EXPECT_NEAR(chunk_network_time(ds->meta(), *reader->dataset_meta(), ds->t_norms()[k]), trained[k], 1e-9)
            << "frame " << k;
        if (k > 0) {
          // Listed times must rise strictly even on the road with a clamped frame; two equal times
          // could not tell two frames apart when reading by time.
          EXPECT_LT(ds->t_norms()[k - 1], ds->t_norms()[k]) << "frame " << k;
        }
      }
      // The adapter lists the dataset's times and global dates.
      MultiChunkReaderShim shim(ds);
      EXPECT_EQ(shim.dataset_meta()["t_norms"], Json(ds->t_norms()));
      // And a window read at a frame's listed time is that frame.
      for (const std::size_t k : {std::size_t{0}, T / 2, T - 1}) {
        const NDArray<float> frame = ds->read(static_cast<std::int64_t>(k));
        const std::vector<std::int64_t> shape = ds->shape();
        const NDArray<float> at_time =
            ds->extract({.window = PixelWindow{0, 0, shape[2], shape[1]}, .t_norm = ds->t_norms()[k]});
        ASSERT_EQ(frame.size(), at_time.size());
        for (std::size_t i = 0; i < frame.size(); ++i) {
          // Missing values are skipped because NaN compares equal to nothing. The tolerance grows
          // with the value: 1e-4 at 0, and 1e-3 at 9.
          if (std::isnan(frame[i])) continue;
          ASSERT_NEAR(at_time[i], frame[i], 1e-4 * (1.0 + std::fabs(frame[i]))) << "frame " << k << " value " << i;
        }
      }
    }
  }
}

// Dates the caller assigns after a load without dates slice and place the
// next load exactly as if assigned before the first, on either compressor and
// on each loading road; the range the first load found is no caller's date.
template <typename Compressor>
void expect_assigned_dates_honoured(const std::function<void(std::optional<Compressor>&)>& make,
                                    const std::function<void(Compressor&)>& load, DateTime start, DateTime end,
                                    std::size_t frames_in_range) {
  // The compressors start empty and are built in place by make, so the helper works for both types
  // without moving or copying one.
  std::optional<Compressor> before, between;
  make(before);
  make(between);
  before->global_start_date = start;
  before->global_end_date = end;
  printed([&] { load(*before); });
  printed([&] { load(*between); });
  // The first load ran without dates. Had it written its own range into these fields, the next
  // load would mistake that range for the caller's.
  EXPECT_FALSE(between->global_start_date.has_value());
  EXPECT_FALSE(between->global_end_date.has_value());
  between->global_start_date = start;
  between->global_end_date = end;
  printed([&] { load(*between); });
  // Checked against a fixed count first: if both compressors ignored the dates, their lists would
  // still agree with each other.
  ASSERT_EQ(between->meta_info["timestamps"].size(), frames_in_range);
  EXPECT_EQ(between->meta_info["timestamps"], before->meta_info["timestamps"]);
  EXPECT_EQ(between->meta_info["t_norms"], before->meta_info["t_norms"]);
  const Meta outer = between->build_outer_meta({static_cast<std::int64_t>(frames_in_range), 1, 1, 1});
  ASSERT_TRUE(outer.time.has_value());
  EXPECT_EQ(outer.time->global_start, start.isoformat() + "Z");
  EXPECT_EQ(outer.time->global_end, end.isoformat() + "Z");
}

TEST(RecordedTimeRange, DatesAssignedBetweenTwoLoadsSliceAndPlaceTheSecond) {
  test::TempDir dir;
  write_dated_files(dir / "folder", {"20240110", "20240112", "20240301"});
  test::ZarrStoreSpec spec;
  spec.frames = 6;
  spec.height = 3;
  spec.width = 4;
  spec.time_units = "days since 2021-03-01 00:00:00";
  test::write_zarr_store(dir / "s.zarr", spec);
  const LoadDatasetFolderOptions folder{.expected_bands = 2, .scale_factor = 1.0};
  const std::pair<double, double> valid{250.0, 400.0};
  // The bounds carry the time of day 10:30 and two frames are expected, so frames lying exactly on
  // either bound count as inside. The file of 1 March falls out.
  const DateTime folder_start(2024, 1, 10, 10, 30), folder_end(2024, 1, 12, 10, 30);
  const DateTime zarr_start(2021, 3, 2), zarr_end(2021, 3, 4, 1);  // frames of 2, 3 and 4 March
  const auto native = [](std::optional<VESKCompressor>& c) { c.emplace(test::quiet_compressor("native_cpu")); };
  const auto cuda = [](std::optional<gpu::VESKCompressor>& c) { printed([&] { c.emplace(); }); };
  {
    SCOPED_TRACE("native back end, folder");
    expect_assigned_dates_honoured<VESKCompressor>(
        native, [&](VESKCompressor& k) { k.load_dataset_folder(dir / "folder", folder); }, folder_start, folder_end,
        2);
  }
  {
    SCOPED_TRACE("native back end, Zarr");
    expect_assigned_dates_honoured<VESKCompressor>(
        native, [&](VESKCompressor& k) { k.load_dataset_zarr((dir / "s.zarr").string(), {.valid_range = valid}); },
        zarr_start, zarr_end, 3);
  }
  // Installed before the first CUDA compressor is built and kept to the end of the test, so both
  // cases below run on the CPU hooks.
  gpu::BackendHooksGuard guard(gpu::cpu_hooks());
  {
    SCOPED_TRACE("CUDA back end, folder");
    expect_assigned_dates_honoured<gpu::VESKCompressor>(
        cuda, [&](gpu::VESKCompressor& k) { k.load_dataset_folder(dir / "folder", folder); }, folder_start,
        folder_end, 2);
  }
  {
    SCOPED_TRACE("CUDA back end, Zarr streaming");
    expect_assigned_dates_honoured<gpu::VESKCompressor>(
        cuda,
        [&](gpu::VESKCompressor& k) {
          k.load_dataset_zarr_streaming((dir / "s.zarr").string(), {.valid_range = valid});
        },
        zarr_start, zarr_end, 3);
  }
}

}  // namespace
}  // namespace vesk
