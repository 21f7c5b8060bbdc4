// Peak memory of streaming training: writes a float32 Zarr store larger than
// a memory budget, trains one chunk's network from it through the streaming
// trainer and prints the process's peak resident memory during training next
// to the store's in-memory size and the budget.
//
//   bench_zarr_streaming [frames=480] [side=384] [budget_mb=160] [folder=/tmp]
//
// Run with OMP_NUM_THREADS set on a shared machine. glibc's adaptive mmap
// threshold lets freed pool-sized buffers return to the heap, where the
// peak creeps up with the number of pools; MALLOC_MMAP_THRESHOLD_=1048576
// shows the working set itself (flat in the store size).

#include <gdal_priv.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "options.hpp"
#include "vesk/encoder/compressor.hpp"

namespace fs = std::filesystem;

namespace {

// Finds the first line that starts with `key` and parses what follows: std::stol skips the blanks
// and stops at the unit, so "VmRSS:   2048 kB" gives 2048. The key includes the colon. Gives -1
// when no line matches or the file cannot be opened.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

// Writes the cube one frame at a time, so the writer's own buffer is a single frame however long
// the store is.
void write_store(const fs::path& path, std::int64_t frames, std::int64_t side) {
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("Zarr");
  // GDAL option lists end with a null pointer.
  const char* options[] = {"FORMAT=ZARR_V2", nullptr};
  std::unique_ptr<GDALDataset> ds(
      driver->CreateMultiDimensional(path.string().c_str(), nullptr, const_cast<char**>(options)));
  {
    // The group, dimensions and arrays live in this inner scope, so their handles are released
    // before ds.reset() closes the dataset below.
    auto root = ds->GetRootGroup();
    auto dt = root->CreateDimension("time", GDAL_DIM_TYPE_TEMPORAL, "", frames);
    auto dy = root->CreateDimension("latitude", GDAL_DIM_TYPE_HORIZONTAL_Y, "", side);
    auto dx = root->CreateDimension("longitude", GDAL_DIM_TYPE_HORIZONTAL_X, "", side);
    // Writes a whole coordinate axis from index 0; the null step and stride mean consecutive
    // elements. The vector must be as long as the array's dimension.
    auto write_1d = [](GDALMDArray& a, const std::vector<double>& v) {
      const GUInt64 start[1] = {0};
      const size_t count[1] = {v.size()};
      (void)a.Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), v.data());
    };
    auto tv = root->CreateMDArray("time", {dt}, GDALExtendedDataType::Create(GDT_Float64));
    tv->SetUnit("hours since 2021-01-01 00:00:00");
    std::vector<double> t(static_cast<std::size_t>(frames)), lat(static_cast<std::size_t>(side)), lon(lat.size());
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = double(i);
    for (std::size_t i = 0; i < lat.size(); ++i) {
      // Latitude falls with the row, so row 0 is the northern edge: 60.0, 59.99, and 56.17 at row
      // 383.
      lat[i] = 60.0 - 0.01 * double(i);
      lon[i] = 5.0 + 0.01 * double(i);
    }
    write_1d(*tv, t);
    // Ties the axis values to the dimension; without this the array would be just another variable
    // in the group.
    dt->SetIndexingVariable(tv);
    auto la = root->CreateMDArray("latitude", {dy}, GDALExtendedDataType::Create(GDT_Float64));
    auto lo = root->CreateMDArray("longitude", {dx}, GDALExtendedDataType::Create(GDT_Float64));
    write_1d(*la, lat);
    write_1d(*lo, lon);
    dy->SetIndexingVariable(la);
    dx->SetIndexingVariable(lo);
    // A block holds 24 whole frames, for example "BLOCKSIZE=24,384,384". The pool size in main
    // counts on this 24.
    const std::string block = "BLOCKSIZE=24," + std::to_string(side) + "," + std::to_string(side);
    // Points into `block`, which therefore has to outlive the CreateMDArray call.
    const char* array_options[] = {block.c_str(), nullptr};
    auto v = root->CreateMDArray("ssrd", {dt, dy, dx}, GDALExtendedDataType::Create(GDT_Float32),
                                 const_cast<char**>(array_options));
    // Outside the data, whose smallest value is about 0.5e6, so no written pixel counts as
    // missing.
    v->SetNoDataValue(-1.0);
    std::vector<float> frame(static_cast<std::size_t>(side * side));
    for (std::int64_t f = 0; f < frames; ++f) {
      for (std::int64_t r = 0; r < side; ++r) {
        for (std::int64_t c = 0; c < side; ++c) {
          // Values run from 0.5e6 to 3.5e6, inside the valid_range of 0 to 4.0e6 that main passes
          // to the loader.
          frame[std::size_t(r * side + c)] =
              float(2.0e6 + 1.5e6 * std::sin(double(c) / 40.0) * std::cos(double(r) / 50.0 + double(f) / 24.0));
        }
      }
      const GUInt64 start[3] = {GUInt64(f), 0, 0};
      const size_t count[3] = {1, size_t(side), size_t(side)};
      (void)v->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), frame.data());
    }
  }
  // Closing the dataset flushes what GDAL still holds, so the store is complete before training
  // opens it.
  ds.reset();
}

}  // namespace

// Writes the store first, then resets the peak counter, trains and reads the peak, so that the
// cost of writing stays out of the measured maximum. The exit status is 0 when the peak is at or
// under the budget and 1 otherwise.
int main(int argc, char** argv) {
  std::int64_t frames = 480, side = 384;
  double budget_mb = 160.0;
  std::string folder_arg = fs::temp_directory_path().string();
  bench_cli::Options opts("bench_zarr_streaming",
                          "Peak resident memory of streaming training from a float32 Zarr store larger than a memory "
                          "budget;\nexits 1 when the peak is over the budget.");
  opts.positional("frames", frames, 1, 1000000, "frames of the store")
      .positional("side", side, 1, 100000, "pixels a side of every frame")
      .positional("budget_mb", budget_mb, 0.0, "memory budget in MB")
      .positional("folder", folder_arg, "folder the store is written to");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const fs::path folder = folder_arg;
  const fs::path store = folder / "vesk-bench-stream.zarr";
  // Removes what an earlier run left under the same name, since the store is created anew.
  fs::remove_all(store);
  write_store(store, frames, side);
  // The defaults give 480 x 384 x 384 x 4 bytes = 270 MB, well over the default budget of 160 MB.
  const double cube_mb = double(frames) * double(side * side) * 4.0 / 1048576.0;

  // Peak memory from here on only.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Writing 5 to clear_refs has just set the kernel's high-water mark back to the current resident
  // size, so this is the level from which VmHWM starts.
  const long rss_before = status_kb("VmRSS:");

  vesk::VESKCompressor c({.train_dtype = "float32", .train_mode = "native_cpu"});
  c.load_dataset_zarr_streaming(store.string(), {.valid_range = std::pair{0.0, 4.0e6}});
  // Two blocks of 24 frames each; pool_mb below repeats the 48 as a literal, so a change here or
  // to the block size must reach it too.
  c.streaming_chunks_in_pool = 2;      // pools of 48 frames
  c.streaming_pool_refresh_every = 1;  // a new pool after one pass
  c.prepare_training_data_optimized();
  c.build_vesk_model({.xy_hash_size = 16,
                      .xy_base_resolution = 8,
                      .xy_n_levels = 8,
                      .xy_per_level_scale = 1.5,
                      .xy_features_per_level = 2,
                      .t_hash_size = 14,
                      .t_base_resolution = 4,
                      .t_n_levels = 4,
                      .t_per_level_scale = 1.5,
                      .t_features_per_level = 2,
                      .spatial_scale = 1.0,
                      .decoder_hidden = 32,
                      .n_hidden_layers = 1});
  const auto t0 = std::chrono::steady_clock::now();
  // One epoch without early stopping, so the run length does not depend on how the loss develops.
  c.fit({.epochs = 1, .batch_size = 16384, .early_stop = false});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read straight after fit, before the report and the cleanup can add to it. It covers loading,
  // preparation and model building as well as the training steps.
  const long peak = status_kb("VmHWM:");
  // 48 frames of 384 x 384 float32 values are 27 MB.
  const double pool_mb = 48.0 * double(side * side) * 4.0 / 1048576.0;

  std::printf("\nstore: %lld frames of %lld x %lld float32 = %.0f MB in memory\n", (long long)frames, (long long)side,
              (long long)side, cube_mb);
  std::printf("pool: 48 frames = %.1f MB; budget %.0f MB\n", pool_mb, budget_mb);
  std::printf("resident before training: %.1f MB; peak during training: %.1f MB (%.0f%% of the cube) in %.1f s\n",
              rss_before / 1024.0, peak / 1024.0, 100.0 * (peak / 1024.0) / cube_mb, seconds);
  std::printf("peak %s the budget\n", peak / 1024.0 <= budget_mb ? "within" : "OVER");
  fs::remove_all(store);
  return peak / 1024.0 <= budget_mb ? 0 : 1;
}
