// What the reading of an input's values before training costs: a folder of
// the sample generator's reflectance, as float32 values with NaN for clouds
// or (--type int16) as its int16 values with their nodata value, which make
// the pass read them too, is encoded as `vesklib auto_encode IN OUT
// --xy-tile-size <size / 2>` does it, and the pass that reads every chunk's
// values once before any chunk trains is timed on its own. Prints both
// times and the pass's share of the encode time (the encode includes it).
//
//   bench_value_check [--size 512] [--dates 12] [--bands 4] [--rounds 3]
//                     [--type float32|int16] [--batch-cap 4096]
//                     [--work /tmp/vesk_bench_value_check]

#include <fmt/format.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "../apps/make_sample/sample_cube.hpp"
#include "median.hpp"
#include "options.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder_detail.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The sample's frames as float32 reflectance (NaN for no data), or as their
// int16 values with the sample's nodata value, one file a date.
fs::path make_input(const fs::path& work, int size, int dates, int bands, bool int16) {
  const fs::path dir = work / fmt::format("{}_{}x{}x{}x{}", int16 ? "int16" : "float32", size, size, dates, bands);
  const fs::path done = dir.string() + ".complete";
  if (fs::exists(done)) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  GDALAllRegister();
  vesk::sample::SampleCube cube({.width = size, .height = size, .dates = dates, .bands = bands});
  const auto sample_dates = vesk::sample::sample_dates(dates);
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("GDAL has no GTiff driver");
  std::vector<float> px(static_cast<std::size_t>(size) * size * bands);
  for (int t = 0; t < dates; ++t) {
    std::vector<std::int16_t> stored = cube.frame(t);
    for (std::size_t i = 0; i < px.size(); ++i) {
      px[i] = stored[i] == vesk::sample::kNodata ? std::numeric_limits<float>::quiet_NaN()
                                                 : static_cast<float>(stored[i] * vesk::sample::kScale);
    }
    const auto& d = sample_dates[static_cast<std::size_t>(t)];
    const fs::path file = dir / fmt::format("refl_{:04d}{:02d}{:02d}.tif", d.year, d.month, d.day);
    const GDALDataType type = int16 ? GDT_Int16 : GDT_Float32;
    std::unique_ptr<GDALDataset> ds(driver->Create(file.c_str(), size, size, bands, type, nullptr));
    if (!ds) throw std::runtime_error("cannot create " + file.string());
    double gt[6] = {vesk::sample::kOriginX, vesk::sample::kPixelSize, 0, vesk::sample::kOriginY, 0,
                    -vesk::sample::kPixelSize};
    ds->SetGeoTransform(gt);
    const GSpacing C = bands, item = int16 ? 2 : 4;
    void* data = int16 ? static_cast<void*>(stored.data()) : static_cast<void*>(px.data());
    if (int16) {
      for (int b = 1; b <= bands; ++b) ds->GetRasterBand(b)->SetNoDataValue(vesk::sample::kNodata);
    }
    if (ds->RasterIO(GF_Write, 0, 0, size, size, data, size, size, type, bands, nullptr, C * item, C * item * size,
                     item, nullptr) != CE_None) {
      throw std::runtime_error("cannot write " + file.string());
    }
  }
  std::ofstream(done) << "ok\n";
  return dir;
}

// The pass the run makes before training, over the grid auto_encode plans
// at this tile size.
double time_value_pass(const fs::path& input, std::int64_t tile) {
  auto src = vesk::open_source(input);
  const auto grid = vesk::tiled::chunk_grid(src->T, src->H, src->W, tile, -1);
  const auto jobs = vesk::tiled::plan_read_jobs(grid, src->T, src->H, src->W, 0, 0, std::nullopt, {});
  const auto start = Clock::now();
  // As the run decides: an int16 input with a nodata value is read too.
  if (!vesk::values_need_reading(src->dtype, {1.0}, vesk::pixels_may_lack_data(*src, input, false))) return 0.0;
  for (const auto& job : jobs) {
    (void)vesk::tiled::check_chunk_volume(*src, job, std::vector<double>{1.0}, std::nullopt,
                                          vesk::tiled::ReadDType::float16);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int size = 512, dates = 12, bands = 4, rounds = 3;
  std::string cap = "4096", work = "/tmp/vesk_bench_value_check", type = "float32";
  bench_cli::Options opts("bench_value_check",
                          "The share of a folder's encode time spent reading its values before training.");
  opts.option("--size", "N", size, 16, 8192, "width and height in pixels")
      .option("--dates", "N", dates, 1, 366, "frames")
      .option("--bands", "N", bands, 1, 6, "bands")
      .option("--rounds", "N", rounds, 1, 100, "encodes and passes timed (medians)")
      .option(
          "--type", "TYPE", type, "element type of the files: float32, or int16 with a nodata value",
          [](const std::string& t) { return t == "float32" || t == "int16"; }, "float32 or int16")
      .option("--work", "DIR", work, "folder for the input and the outputs");
  bench_cli::add_batch_cap(opts, cap);
  if (const auto status = opts.parse(argc, argv)) return *status;
  bench_cli::apply_batch_cap(cap);
  vesk::set_library_output(nullptr);

  const bool int16 = type == "int16";
  const fs::path input = make_input(work, size, dates, bands, int16);
  const std::int64_t tile = size / 2;
  std::vector<double> pass, encode;
  for (int r = 0; r < rounds; ++r) {
    pass.push_back(time_value_pass(input, tile));
    const fs::path out = fs::path(work) / "out.vesk";
    fs::remove_all(out);
    fs::remove_all(vesk::tiled::parts_dir_for(out));
    const auto start = Clock::now();
    vesk::auto_encode(input, out, {.xy_tile_size = tile});
    encode.push_back(seconds_since(start));
  }
  const double p = bench_stats::median(pass), e = bench_stats::median(encode);
  std::printf("%s folder %dx%d x %d dates x %d bands (%.1f MB), auto_encode --xy-tile-size %lld\n", type.c_str(), size,
              size, dates, bands, static_cast<double>(size) * size * dates * bands * (int16 ? 2 : 4) / 1e6,
              static_cast<long long>(tile));
  std::printf("value pass   %8.3f s (median of %d)\n", p, rounds);
  std::printf("encode       %8.3f s (median of %d, the pass included)\n", e, rounds);
  std::printf("pass share   %7.1f %% of the encode without it\n", e > p ? 100.0 * p / (e - p) : 100.0);
  return 0;
}
