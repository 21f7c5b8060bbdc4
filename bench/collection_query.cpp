// Collection queries over 4 adjacent members (2 x 2 tiles, each a container
// of 2 x 2 chunks): 10,000 random points at every frame, serially and with
// one worker per member, and box queries over the whole mosaic.
//
//   bench_collection_query          full runs
//   bench_collection_query --quick  shorter timing runs
//
// Chunk decoders run single-threaded (OMP_NUM_THREADS=1 unless the caller
// sets it), so the serial figure is one core and the parallel efficiency
// shows how member workers spread over cores. With OMP_NUM_THREADS=8 (say)
// decoders bring teams of their own: models loaded by member workers get
// cores / workers threads each.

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

#include "vesk/core/datetime.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/collection.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/work_pool.hpp"
#include "synthetic_chunk.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

constexpr int kT = 12, kChunk = 192, kGrid = 2, kC = 4, kOverlap = 8, kTiles = 2;
constexpr double kRes = 30.0, kX0 = 600000.0, kY0 = 4500000.0;
constexpr int kTilePx = kChunk * kGrid;

// One trained chunk blob, reused for every chunk.
std::vector<std::uint8_t> chunk_blob() {
  return bench::synthetic_chunk_blob(kC, std::size_t{1} << 12, 5);
}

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

template <typename F>
double time_median(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    f();
    t.push_back(now() - t0);
  }
  return median(t);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  setenv("OMP_NUM_THREADS", "1", 0);  // kept when the caller sets it
  const fs::path dir = fs::temp_directory_path() / "vesk_bench_collection_query";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::vector<std::uint8_t> blob = chunk_blob();
  for (int r = 0; r < kTiles; ++r)
    for (int c = 0; c < kTiles; ++c) write_tile(dir / fmt::format("tile_{}_{}.vesk", r, c), r, c, blob);
  const int cores = native::detail::usable_cores();
  const int members = kTiles * kTiles;
  const char* omp = std::getenv("OMP_NUM_THREADS");
  fmt::print(
      "== {} members of {} x {} px ({} x {} chunks, halo {}), {} frames, {} bands, {} cores, "
      "OMP_NUM_THREADS={} ==\n",
      members, kTilePx, kTilePx, kGrid, kGrid, kOverlap, kT, kC, cores, omp && *omp ? omp : "(unset)");

  std::mt19937 rng(11);
  const double span = kTiles * kTilePx * kRes;
  std::uniform_real_distribution<double> ux(kX0, kX0 + span), uy(kY0 - span, kY0);
  const std::size_t n_points = 10000;
  NDArray<double> pts(Shape{n_points, 2});
  for (std::size_t k = 0; k < n_points; ++k) pts(k, 0) = ux(rng), pts(k, 1) = uy(rng);

  VESKCollection serial(std::nullopt, {.mode = "native_cpu", .workers = 1});
  serial.add(dir);
  VESKCollection parallel(std::nullopt, {.mode = "native_cpu", .workers = static_cast<double>(members)});
  parallel.add(dir);
  const auto b = *serial.bounds();
  // Every chunk model loaded (and kept by each collection's pool), the
  // parallel collection's on its workers, as its own queries would.
  (void)serial.prefetch({.bbox = std::vector<double>(b.begin(), b.end()), .time = std::nullopt});
  (void)parallel.prefetch({.bbox = std::vector<double>(b.begin(), b.end()), .time = std::nullopt});

  const int runs = quick ? 3 : 7;
  {
    const double t1 = time_median(runs, [&] { (void)serial.query({.points = pts}); });
    const double tn = time_median(runs, [&] { (void)parallel.query({.points = pts}); });
    const double speedup = t1 / tn;
    fmt::print(
        "points, {} random x {} frames: serial {:.1f} ms ({:.0f} points/s), {} workers {:.1f} ms "
        "({:.0f} points/s), speed-up {:.2f}, efficiency {:.0f}%  (target >= 70%)\n",
        n_points, kT, 1e3 * t1, n_points / t1, members, 1e3 * tn, n_points / tn, speedup, 100.0 * speedup / members);
    const double one1 =
        time_median(runs, [&] { (void)serial.query({.points = pts, .time = TimeValue{std::int64_t{3}}}); });
    const double onen =
        time_median(runs, [&] { (void)parallel.query({.points = pts, .time = TimeValue{std::int64_t{3}}}); });
    fmt::print(
        "points, {} random x 1 frame  : serial {:.1f} ms ({:.0f} points/s), {} workers {:.1f} ms "
        "({:.0f} points/s), speed-up {:.2f}, efficiency {:.0f}%\n",
        n_points, 1e3 * one1, n_points / one1, members, 1e3 * onen, n_points / onen, one1 / onen,
        100.0 * one1 / onen / members);
  }
  {
    // The whole mosaic at native resolution, one frame, in windows of
    // 256 x 256 px: windows straddling tile borders read two or four
    // members, the others one.
    const std::vector<double> box(b.begin(), b.end());
    const double px = static_cast<double>(kTiles * kTilePx) * (kTiles * kTilePx);
    CollectionQuery q{.bbox = box, .time = TimeValue{std::int64_t{5}}, .chunk_shape = {1, 256, 256}};
    const double t1 = time_median(runs, [&] { (void)serial.query(q); });
    const double tn = time_median(runs, [&] { (void)parallel.query(q); });
    fmt::print(
        "box {} x {} px, 1 frame, native: serial {:.1f} ms ({:.2f} Mpx/s), {} workers {:.1f} ms "
        "({:.2f} Mpx/s), speed-up {:.2f}\n",
        kTiles * kTilePx, kTiles * kTilePx, 1e3 * t1, px / t1 / 1e6, members, 1e3 * tn, px / tn / 1e6, t1 / tn);
    // Windows centred on the tile corner: every window reads all members.
    CollectionQuery qc = q;
    qc.chunk_shape = {1, 768, 768};
    const double c1 = time_median(runs, [&] { (void)serial.query(qc); });
    const double cn = time_median(runs, [&] { (void)parallel.query(qc); });
    fmt::print(
        "box, one window over all members: serial {:.1f} ms ({:.2f} Mpx/s), {} workers {:.1f} ms "
        "({:.2f} Mpx/s), speed-up {:.2f}, efficiency {:.0f}%\n",
        1e3 * c1, px / c1 / 1e6, members, 1e3 * cn, px / cn / 1e6, c1 / cn, 100.0 * c1 / cn / members);
    CollectionQuery qq = q;
    qq.resolution = std::vector<double>{4 * kRes};
    const double q1 = time_median(runs, [&] { (void)serial.query(qq); });
    fmt::print("box, 4x coarser                : serial {:.1f} ms ({:.2f} Mpx/s of output)\n", 1e3 * q1,
               px / 16 / q1 / 1e6);
  }
  fs::remove_all(dir);
  return 0;
}
