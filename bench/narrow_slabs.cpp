// What a chunk kept in float32 costs: the tiled encoder reads a chunk's slab
// in float16 unless float16 would hold a band on too few levels of its span
// (kelvin of 280.2 to 282 lies on steps of 0.25), and then keeps the chunk in
// float32. The same generated cube is encoded twice, each in a child process
// so that its peak resident memory is its own: once as reflectances of 0.02
// to 0.6 (float16 slabs) and once as kelvin of 280.2 to 282 (float32 slabs).
// The bench prints both peaks, their difference and the size of one float16
// slab of the plan's largest chunk, the most a chunk kept in float32 adds
// (twice that with the next chunk read ahead in float32 too).
//
//   bench_narrow_slabs [--size 512] [--dates 24] [--bands 4] [--tile 256]
//                      [--epochs 1] [--work /tmp/vesk_bench_narrow]

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "child_encode.hpp"
#include "options.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace fs = std::filesystem;

namespace {

// A smooth cube between `low` and `high`, band b a little apart from b - 1.
class BandCube : public vesk::DataSource {
 public:
  BandCube(std::int64_t t, std::int64_t size, std::int64_t bands, double low, double high) : low_(low), high_(high) {
    T = t;
    H = size;
    W = size;
    C = bands;
    name = "bench";
    dtype = "float32";
  }
  vesk::NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override {
    check_window(r0, r1, c0, c1);
    vesk::NDArray<float> out(
        vesk::Shape{static_cast<std::size_t>(r1 - r0), static_cast<std::size_t>(c1 - c0), static_cast<std::size_t>(C)});
    std::size_t i = 0;
    for (std::int64_t r = r0; r < r1; ++r) {
      for (std::int64_t c = c0; c < c1; ++c) {
        for (std::int64_t b = 0; b < C; ++b) {
          const double s = 0.5 + 0.45 * std::sin(0.05 * static_cast<double>(r) + 0.3 * static_cast<double>(t + b)) *
                                     std::cos(0.04 * static_cast<double>(c) - 0.2 * static_cast<double>(t));
          out[i++] = static_cast<float>(low_ + (high_ - low_) * s);
        }
      }
    }
    return out;
  }

 private:
  double low_, high_;
};

struct Run {
  double peak_mb = 0.0;
  bool float32_said = false;
};

// One encode in a child process: its peak resident memory, and whether it
// said that a chunk is kept in float32.
Run run_child(const fs::path& work, const char* label, std::int64_t t, std::int64_t size, std::int64_t bands,
              std::int64_t tile, int epochs, double low, double high) {
  const fs::path out = work / fmt::format("{}.vesk", label);
  const fs::path log = work / fmt::format("{}.log", label);
  // A small network: the bench weighs the slabs, not training.
  const vesk::Json network = vesk::bench::bench_network_override({.xy_hash_size = 14,
                                                                  .xy_n_levels = 4,
                                                                  .t_hash_size = 10,
                                                                  .t_n_levels = 2,
                                                                  .decoder_hidden = 16,
                                                                  .n_hidden_layers = 1,
                                                                  .epochs = epochs,
                                                                  .batch_size = 4096});
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(log.c_str(), "w", stdout)) _exit(3);
    vesk::set_library_output(stdout);
    try {
      vesk::tiled::encode_tiled_source(std::make_unique<BandCube>(t, size, bands, low, high), work / "in", out,
                                       {.xy_tile_size = tile, .params_override = network, .bake_preview = false});
      std::fflush(stdout);
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "encode failed: %s\n", e.what());
      _exit(2);
    }
  }
  const rusage usage = vesk::bench::wait_for_encode(pid, label);
  Run r;
  r.peak_mb = vesk::bench::peak_mb(usage);
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("reading it as float32") != std::string::npos) r.float32_said = true;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size = 512, dates = 24, bands = 4, tile = 256;
  int epochs = 1;
  std::string work = "/tmp/vesk_bench_narrow";
  bench_cli::Options opts("bench_narrow_slabs",
                          "Peak memory of a tiled encode whose chunks keep float16 slabs beside one whose narrow "
                          "bands keep them in float32.");
  opts.option("--size", "N", size, 16, 16384, "rows and columns of the cube")
      .option("--dates", "N", dates, 1, 10000, "frames")
      .option("--bands", "N", bands, 1, 64, "bands")
      .option("--tile", "N", tile, 16, 16384, "xy_tile_size")
      .option("--epochs", "N", epochs, 1, 1000, "epochs a chunk trains")
      .option("--work", "DIR", work, "working folder (emptied first)");
  if (const auto status = opts.parse(argc, argv)) return *status;

  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(fs::path(work) / "in");

  const Run wide = run_child(work, "reflectance", dates, size, bands, tile, epochs, 0.02, 0.6);
  const Run narrow = run_child(work, "kelvin", dates, size, bands, tile, epochs, 280.2, 282.0);
  const double chunk = static_cast<double>(std::min(tile, size));
  const double half_slab_mb = static_cast<double>(dates) * chunk * chunk * static_cast<double>(bands) * 2.0 / 1048576.0;

  std::printf("cube %lld x %lld x %lld frames x %lld bands, chunks of %lld x %lld, %d epoch(s)\n",
              static_cast<long long>(size), static_cast<long long>(size), static_cast<long long>(dates),
              static_cast<long long>(bands), static_cast<long long>(tile), static_cast<long long>(tile), epochs);
  std::printf("%-34s %10s %s\n", "input", "peak MB", "slab");
  std::printf("%-34s %10.1f %s\n", "reflectance 0.02 to 0.6", wide.peak_mb, wide.float32_said ? "float32" : "float16");
  std::printf("%-34s %10.1f %s\n", "kelvin 280.2 to 282", narrow.peak_mb, narrow.float32_said ? "float32" : "float16");
  std::printf("difference %.1f MB; one float16 slab of a chunk %.1f MB (%.2f of it)\n", narrow.peak_mb - wide.peak_mb,
              half_slab_mb, (narrow.peak_mb - wide.peak_mb) / half_slab_mb);
  fs::remove_all(work, ec);
  return 0;
}
