// Collection queries over 4 adjacent members (2 x 2 tiles, each a container
// of 2 x 2 chunks): 10,000 random points at every frame and at one frame, and
// box queries over the whole mosaic, on one thread and with the defaults on
// every core (one worker per member, each member's decoders on its share of
// the cores).
//
//   bench_collection_query          full runs
//   bench_collection_query --quick  shorter timing runs
//
// Chunk decoders take their thread count when their model loads, from the
// loading thread's OpenMP setting; member workers give theirs cores / workers.
// The one-thread collection therefore loads its models with the setting at 1.

#include <fmt/format.h>
#include <omp.h>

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

#include "synthetic_chunk.hpp"
#include "options.hpp"
#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/collection.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/work_pool.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

constexpr int kT = 12, kChunk = 192, kGrid = 2, kC = 4, kOverlap = 8, kTiles = 2;
constexpr double kRes = 30.0, kX0 = 600000.0, kY0 = 4500000.0;
constexpr int kTilePx = kChunk * kGrid;

// One trained chunk blob, reused for every chunk.
std::vector<std::uint8_t> chunk_blob() { return bench::synthetic_chunk_blob(kC, std::size_t{1} << 12, 5); }

void write_tile(const fs::path& path, int row, int col, const std::vector<std::uint8_t>& blob) {
  Meta meta;
  meta.shape = {kT, kTilePx, kTilePx, kC};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  for (int b = 0; b < kC; ++b) meta.bands.push_back(BandInfo{.name = "b" + std::to_string(b)});
  meta.transform = Affine(kRes, 0, kX0 + col * kTilePx * kRes, 0, -kRes, kY0 - row * kTilePx * kRes);
  meta.crs = "EPSG:32633";
  std::vector<std::string> dates;
  for (int t = 0; t < kT; ++t) dates.push_back(DateTime(2023, 1, 1).add_days(8 * t).isoformat());
  meta.time = TimeInfo{.values = dates, .global_start = dates.front(), .global_end = dates.back()};
  Manifest m;
  m.chunk_grid = {
      {"time", {.n = 1, .size = kT}}, {"y", {.n = kGrid, .size = kChunk}}, {"x", {.n = kGrid, .size = kChunk}}};
  m.overlap = kOverlap;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  bench_cli::Options opts("bench_collection_query",
                          "Point and box queries over a collection of 4 members (2 x 2 tiles of 2 x 2 chunks) on one "
                          "thread and on\nevery core.");
  opts.flag("--quick", quick, "shorter timing runs");
  if (const auto status = opts.parse(argc, argv)) return *status;
  const fs::path dir = fs::temp_directory_path() / "vesk_bench_collection_query";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<std::uint8_t> blob = chunk_blob();
  for (int r = 0; r < kTiles; ++r)
    for (int c = 0; c < kTiles; ++c) write_tile(dir / fmt::format("tile_{}_{}.vesk", r, c), r, c, blob);
  const int cores = native::detail::usable_cores();
  const int members = kTiles * kTiles;
  fmt::print("== {} members of {} x {} px ({} x {} chunks, halo {}), {} frames, {} bands, {} cores ==\n", members,
             kTilePx, kTilePx, kGrid, kGrid, kOverlap, kT, kC, cores);

  std::mt19937 rng(11);
  const double span = kTiles * kTilePx * kRes;
  std::uniform_real_distribution<double> ux(kX0, kX0 + span), uy(kY0 - span, kY0);
  const std::size_t n_points = 10000;
  NDArray<double> pts(Shape{n_points, 2});
  for (std::size_t k = 0; k < n_points; ++k) pts(k, 0) = ux(rng), pts(k, 1) = uy(rng);

  VESKCollection serial(std::nullopt, {.mode = "native_cpu", .workers = 1});
  serial.add(dir);
  VESKCollection parallel(std::nullopt, {.mode = "native_cpu"});
  parallel.add(dir);
  const int workers = static_cast<int>(parallel.workers());
  const auto b = *serial.bounds();
  // Every chunk model loaded (and kept by each collection's pool), the
  // parallel collection's on its workers, as its own queries would.
  omp_set_num_threads(1);
  (void)serial.prefetch({.bbox = std::vector<double>(b.begin(), b.end()), .time = std::nullopt});
  omp_set_num_threads(cores);
  (void)parallel.prefetch({.bbox = std::vector<double>(b.begin(), b.end()), .time = std::nullopt});

  const int runs = quick ? 5 : 15;
  // One thread and every core, taken in turns so that a slower spell of a
  // shared machine touches both; medians. Each timed query follows an
  // untimed one of its own collection, as when a collection answers queries
  // in a row: otherwise every query would start with the caches holding the
  // other collection's chunk tables (`cold`).
  auto compare = [&](auto&& one, auto&& all, bool cold = false) {
    std::vector<double> t1, tn;
    for (int i = 0; i < runs; ++i) {
      if (!cold) one();
      double t0 = now();
      one();
      t1.push_back(now() - t0);
      if (!cold) all();
      t0 = now();
      all();
      tn.push_back(now() - t0);
    }
    return std::pair{median(t1), median(tn)};
  };
  // One line per query: one thread, every core, speed-up and efficiency
  // (speed-up per core).
  auto report = [&](const std::string& what, std::pair<double, double> t, double units, const char* unit, bool target) {
    const auto [t1, tn] = t;
    fmt::print(
        "{}: one thread {:.1f} ms ({:.2f} {}), {} cores ({} workers) {:.1f} ms ({:.2f} {}), speed-up {:.2f}, "
        "efficiency {:.0f}%{}\n",
        what, 1e3 * t1, units / t1, unit, cores, workers, 1e3 * tn, units / tn, unit, t1 / tn, 100.0 * t1 / tn / cores,
        target ? "  (target >= 70%)" : "");
  };
  {
    const CollectionQuery every{.points = pts};
    const auto t = compare([&] { (void)serial.query(every); }, [&] { (void)parallel.query(every); });
    report(fmt::format("points, {} random x {} frames", n_points, kT), t, n_points / 1e6, "M points/s", true);
    const auto [c1, cn] = compare([&] { (void)serial.query(every); }, [&] { (void)parallel.query(every); }, true);
    fmt::print(
        "  each right after the other collection's query: one thread {:.1f} ms, {} cores {:.1f} ms, efficiency "
        "{:.0f}%\n",
        1e3 * c1, cores, 1e3 * cn, 100.0 * c1 / cn / cores);
    // Ten times the points: each parallel run lasts long enough that the
    // moments threads wait to be scheduled weigh less.
    NDArray<double> many(Shape{10 * n_points, 2});
    for (std::size_t k = 0; k < many.dim(0); ++k) many(k, 0) = ux(rng), many(k, 1) = uy(rng);
    const CollectionQuery more{.points = many};
    report(fmt::format("points, {} random x {} frames", 10 * n_points, kT),
           compare([&] { (void)serial.query(more); }, [&] { (void)parallel.query(more); }), 10 * n_points / 1e6,
           "M points/s", false);
    const CollectionQuery one{.points = pts, .time = TimeValue{std::int64_t{3}}};
    report(fmt::format("points, {} random x 1 frame  ", n_points),
           compare([&] { (void)serial.query(one); }, [&] { (void)parallel.query(one); }), n_points / 1e6, "M points/s",
           false);
    // What the machine gives for this work: one independent one-thread
    // collection per core, all querying at once. Cores that share a
    // physical core, or a host busy elsewhere, make each copy slower; no
    // way of spreading one query over the cores can beat this.
    std::vector<std::vector<double>> each(static_cast<std::size_t>(cores));
    std::atomic<int> ready{0};
    std::vector<std::thread> copies;
    for (int k = 0; k < cores; ++k)
      copies.emplace_back([&, k] {
        omp_set_num_threads(1);
        VESKCollection own(std::nullopt, {.mode = "native_cpu", .workers = 1});
        own.add(dir);
        (void)own.prefetch({.bbox = std::vector<double>(b.begin(), b.end()), .time = std::nullopt});
        (void)own.query(every);
        ++ready;
        while (ready.load() < cores) std::this_thread::yield();
        for (int i = 0; i < runs; ++i) {
          const double t0 = now();
          (void)own.query(every);
          each[static_cast<std::size_t>(k)].push_back(now() - t0);
        }
      });
    for (auto& c : copies) c.join();
    std::vector<double> all;
    for (const auto& e : each) all.insert(all.end(), e.begin(), e.end());
    const double tc = median(all);
    fmt::print(
        "  machine: {} independent one-thread copies at once {:.1f} ms each, so at most a speed-up of {:.2f} "
        "(efficiency {:.0f}%) for this query\n",
        cores, 1e3 * tc, cores * t.first / tc, 100.0 * t.first / tc);
  }
  {
    // The whole mosaic at native resolution, one frame, in windows of
    // 256 x 256 px: windows straddling tile borders read two or four
    // members, the others one.
    const std::vector<double> box(b.begin(), b.end());
    const double mpx = static_cast<double>(kTiles * kTilePx) * (kTiles * kTilePx) / 1e6;
    CollectionQuery q{.bbox = box, .time = TimeValue{std::int64_t{5}}, .chunk_shape = {1, 256, 256}};
    report(fmt::format("box {} x {} px, 1 frame, native", kTiles * kTilePx, kTiles * kTilePx),
           compare([&] { (void)serial.query(q); }, [&] { (void)parallel.query(q); }), mpx, "Mpx/s", false);
    // Windows centred on the tile corner: every window reads all members.
    CollectionQuery qc = q;
    qc.chunk_shape = {1, 768, 768};
    report("box, one window over all members",
           compare([&] { (void)serial.query(qc); }, [&] { (void)parallel.query(qc); }), mpx, "Mpx/s", false);
    CollectionQuery qq = q;
    qq.resolution = std::vector<double>{4 * kRes};
    report("box, 4x coarser", compare([&] { (void)serial.query(qq); }, [&] { (void)parallel.query(qq); }), mpx / 16,
           "Mpx/s of output", false);
  }
  fs::remove_all(dir);
  return 0;
}
