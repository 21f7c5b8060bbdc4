// Read paths of a 4 x 4-chunk container through the dataset layer on the CPU:
// the time series of one pixel with its chunks loaded and from a cold open
// (opening the container, loading the chunks the pixel needs, answering),
// and a whole frame across all chunks on one worker and on every core.
//
//   bench_read_dataset                full runs
//   bench_read_dataset --quick        shorter timing runs
//   bench_read_dataset --shared-pool  chunk decoders at their default thread
//                                     count, so that the frame's workers are
//                                     concurrent callers of the engine's pool
//
// Otherwise each chunk decoder runs single-threaded (OMP_NUM_THREADS=1 unless
// the caller sets it) so that the frame timing shows how the dataset spreads
// chunks over cores. The decoders' default is read when the program loads,
// so the bench restarts itself with the setting in place.
//
// The frame lines also give the process's processor time per frame: on a
// machine other jobs share, the wall-clock speed-up is bounded by the cores
// left over, while extra processor time is what parallel reading wastes.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "synthetic_chunk.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

constexpr int kT = 24, kChunk = 128, kGrid = 4, kC = 4, kOverlap = 8;

// One trained chunk blob, reused for every chunk.
std::vector<std::uint8_t> chunk_blob() {
  return bench::synthetic_chunk_blob(kC, std::size_t{1} << 13, 10);
}

void write_fixture(const fs::path& path) {
  const int H = kChunk * kGrid, W = kChunk * kGrid;
  Meta meta;
  meta.shape = {kT, H, W, kC};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  for (int b = 0; b < kC; ++b) meta.bands.push_back(BandInfo{.name = "b" + std::to_string(b)});
  meta.transform = Affine(30, 0, 600000, 0, -30, 4500000);
  meta.crs = "EPSG:32633";
  std::vector<std::string> dates;
  for (int t = 0; t < kT; ++t) dates.push_back(DateTime(2023, 1, 1).add_days(8 * t).str());
  meta.time = TimeInfo{.values = dates, .global_start = dates.front(), .global_end = dates.back()};
  Manifest m;
  m.chunk_grid = {{"time", {.n = 1, .size = kT}}, {"y", {.n = kGrid, .size = kChunk}}, {"x", {.n = kGrid, .size = kChunk}}};
  m.overlap = kOverlap;
  const std::vector<std::uint8_t> blob = chunk_blob();
  std::vector<NamedBytes> members;
  for (int y = 0; y < kGrid; ++y)
    for (int x = 0; x < kGrid; ++x) {
      ChunkEntry e;
      e.id = {0, y, x};
      e.bounds = {{"time", {0, kT}}, {"y", {y * kChunk, (y + 1) * kChunk}}, {"x", {x * kChunk, (x + 1) * kChunk}}};
      e.file = encode_chunk_filename(e.id, {"time", "y", "x"});
      e.size_bytes = static_cast<std::int64_t>(blob.size());
      m.chunks.push_back(e);
      members.emplace_back(e.file, blob);
    }
  write_container(path, meta, m, members);
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return 1e3 * v[v.size() / 2];
}

// Processor time of the whole process so far, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double p90_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return 1e3 * v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, shared_pool = false;
  for (int a = 1; a < argc; ++a) {
    quick = quick || std::strcmp(argv[a], "--quick") == 0;
    shared_pool = shared_pool || std::strcmp(argv[a], "--shared-pool") == 0;
  }
  if (!shared_pool && !std::getenv("OMP_NUM_THREADS")) {
    setenv("OMP_NUM_THREADS", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("bench_read_dataset: restarting with OMP_NUM_THREADS=1");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / "vesk_bench_read_dataset";
  fs::create_directories(dir);
  const fs::path path = dir / "grid.vesk";
  write_fixture(path);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  fmt::print("== {} x {} chunks of {} x {} px (halo {}), {} frames, {} bands, container {:.1f} KiB, {} cores ==\n",
             kGrid, kGrid, kChunk, kChunk, kOverlap, kT, kC, static_cast<double>(fs::file_size(path)) / 1024.0, cores);

  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pix(0, kChunk * kGrid - 1);

  {
    VESKDataset ds(path, {.max_cached_readers = kGrid * kGrid});
    (void)ds.read(0);  // every chunk loaded
    std::vector<double> warm;
    for (int i = 0; i < (quick ? 300 : 3000); ++i) {
      const int r = pix(rng), c = pix(rng);
      const double t0 = now();
      const NDArray<float> s = ds.series(r, c);
      warm.push_back(now() - t0);
      if (s.size() != static_cast<std::size_t>(kT * kC)) return 1;
    }
    fmt::print("pixel series, chunks loaded : median {:.3f} ms, p90 {:.3f} ms  (target <= 1 ms)\n", median_ms(warm),
               p90_ms(warm));
  }
  {
    std::vector<double> cold, cold_core;
    for (int i = 0; i < (quick ? 20 : 100); ++i) {
      const int r = pix(rng), c = pix(rng);
      const double t0 = now();
      VESKDataset ds(path);
      const NDArray<float> s = ds.series(r, c);
      const double dt = now() - t0;
      cold.push_back(dt);
      // Pixels at least a halo away from every chunk border need one chunk.
      const int rr = r % kChunk, cc = c % kChunk;
      if (rr >= kOverlap && rr < kChunk - kOverlap && cc >= kOverlap && cc < kChunk - kOverlap) cold_core.push_back(dt);
    }
    fmt::print("pixel series, cold open     : median {:.3f} ms, p90 {:.3f} ms  (target <= 5 ms)\n", median_ms(cold),
               p90_ms(cold));
    if (!cold_core.empty())
      fmt::print("  of which one-chunk pixels : median {:.3f} ms over {} runs\n", median_ms(cold_core), cold_core.size());
  }
  {
    VESKDataset one(path, {.max_cached_readers = kGrid * kGrid, .threads = 1});
    VESKDataset all(path, {.max_cached_readers = kGrid * kGrid, .threads = cores});
    (void)one.read(0);
    (void)all.read(0);
    std::vector<double> t1, tn, c1, cn;
    for (int i = 0; i < (quick ? 5 : 21); ++i) {
      double t0 = now(), p0 = cpu_seconds();
      (void)one.read(i % kT);
      t1.push_back(now() - t0);
      c1.push_back(cpu_seconds() - p0);
      t0 = now(), p0 = cpu_seconds();
      (void)all.read(i % kT);
      tn.push_back(now() - t0);
      cn.push_back(cpu_seconds() - p0);
    }
    const double m1 = median_ms(t1), mn = median_ms(tn);
    const double speedup = m1 / mn;
    const int used = std::min(cores, kGrid * kGrid);
    fmt::print("full frame {} x {} px ({}) : 1 worker {:.1f} ms, {} workers {:.1f} ms, speed-up {:.2f}, efficiency {:.0f}%"
               "  (target >= 70%)\n",
               kChunk * kGrid, kChunk * kGrid, shared_pool ? "pool-parallel decoders" : "1-thread decoders", m1, used,
               mn, speedup, 100.0 * speedup / used);
    fmt::print("  processor time per frame   : 1 worker {:.1f} ms, {} workers {:.1f} ms\n", median_ms(c1), used,
               median_ms(cn));
  }
  return 0;
}
