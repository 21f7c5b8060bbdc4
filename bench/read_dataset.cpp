// Read paths of a 4 x 4-chunk container through the dataset layer on the CPU:
// the time series of one pixel with its chunks loaded and from a cold open
// (opening the container, loading the chunks the pixel needs, answering),
// and a whole frame across all chunks on one thread and on every core.
//
//   bench_read_dataset                full runs
//   bench_read_dataset --quick        shorter timing runs
//
// The frame lines also give the process's processor time per frame: on a
// machine other jobs share, the wall-clock speed-up is bounded by the cores
// left over, while extra processor time is what parallel reading wastes.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

#include "options.hpp"
#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/work_pool.hpp"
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
  bool quick = false;
  bench_cli::Options opts("bench_read_dataset",
                          "Pixel series and frame reads of a 4 x 4-chunk container through the dataset layer, frames "
                          "on one thread\nand on every core.");
  opts.flag("--quick", quick, "shorter timing runs");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const fs::path dir = fs::temp_directory_path() / "vesk_bench_read_dataset";
  fs::create_directories(dir);
  const fs::path path = dir / "grid.vesk";
  write_fixture(path);
  const int cores = native::detail::usable_cores();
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
    // Chunk decoders take their thread count when their chunk loads, from
    // the loading thread's OpenMP setting: every chunk is loaded here, on
    // this thread, by a pixel series at its centre.
    auto load_chunks = [&](VESKDataset& ds, int decoder_threads) {
      omp_set_num_threads(decoder_threads);
      for (int y = 0; y < kGrid; ++y)
        for (int x = 0; x < kGrid; ++x) (void)ds.series(y * kChunk + kChunk / 2, x * kChunk + kChunk / 2);
      omp_set_num_threads(cores);
    };
    // One thread for everything; the defaults (chunks and each chunk's
    // decoding spread over the shared pool); chunks spread over the cores
    // with single-threaded decoders, which shows the chunk-level share.
    VESKDataset one(path, {.max_cached_readers = kGrid * kGrid, .threads = 1});
    VESKDataset all(path, {.max_cached_readers = kGrid * kGrid});
    VESKDataset chunks(path, {.max_cached_readers = kGrid * kGrid, .threads = cores});
    load_chunks(one, 1);
    load_chunks(all, cores);
    load_chunks(chunks, 1);
    struct Run {
      VESKDataset* ds;
      std::vector<double> wall, cpu;
    };
    Run runs[] = {{&one, {}, {}}, {&all, {}, {}}, {&chunks, {}, {}}};
    for (Run& r : runs) (void)r.ds->read(0);
    // Interleaved, so that a slower spell of a shared machine touches all three.
    for (int i = 0; i < (quick ? 5 : 21); ++i)
      for (Run& r : runs) {
        const double t0 = now(), p0 = cpu_seconds();
        (void)r.ds->read(i % kT);
        r.wall.push_back(now() - t0);
        r.cpu.push_back(cpu_seconds() - p0);
      }
    const double m1 = median_ms(runs[0].wall), mn = median_ms(runs[1].wall), mc = median_ms(runs[2].wall);
    fmt::print("full frame {} x {} px : one thread {:.1f} ms, {} cores {:.1f} ms, speed-up {:.2f}, efficiency {:.0f}%"
               "  (target >= 70%)\n",
               kChunk * kGrid, kChunk * kGrid, m1, cores, mn, m1 / mn, 100.0 * m1 / mn / cores);
    fmt::print("  chunks over {} workers, 1-thread decoders: {:.1f} ms, speed-up {:.2f}\n", cores, mc, m1 / mc);
    fmt::print("  processor time per frame : one thread {:.1f} ms, {} cores {:.1f} ms, chunks only {:.1f} ms\n",
               median_ms(runs[0].cpu), cores, median_ms(runs[1].cpu), median_ms(runs[2].cpu));
    // What the machine gives for this work: one independent one-thread
    // dataset per core, all reading frames at once. Cores that share a
    // physical core, or a host busy elsewhere, make each copy slower; no way
    // of spreading one frame over the cores can beat this.
    std::vector<std::vector<double>> each(static_cast<std::size_t>(cores));
    std::atomic<int> ready{0};
    std::vector<std::thread> copies;
    for (int k = 0; k < cores; ++k)
      copies.emplace_back([&, k] {
        VESKDataset own(path, {.max_cached_readers = kGrid * kGrid, .threads = 1});
        load_chunks(own, 1);
        (void)own.read(0);
        ++ready;
        while (ready.load() < cores) std::this_thread::yield();
        for (int i = 0; i < (quick ? 5 : 21); ++i) {
          const double t0 = now();
          (void)own.read(i % kT);
          each[static_cast<std::size_t>(k)].push_back(now() - t0);
        }
      });
    for (auto& c : copies) c.join();
    std::vector<double> all_copies;
    for (const auto& e : each) all_copies.insert(all_copies.end(), e.begin(), e.end());
    const double mcopy = median_ms(all_copies);
    fmt::print("  machine: {} independent one-thread copies at once {:.1f} ms each, so at most a speed-up of {:.2f} "
               "(efficiency {:.0f}%)\n",
               cores, mcopy, cores * m1 / mcopy, 100.0 * m1 / mcopy);
  }
  return 0;
}
