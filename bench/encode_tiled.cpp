// Tiled encoding throughput: a generated reflectance cube (the sample
// generator's landscape) encoded chunk by chunk on the CPU runtime, reporting
// MB/s of float32 input, the peak resident memory of the encoding process,
// and how much of the reading the read-ahead hides behind training.
//
// Each encode runs in a child process so that its peak memory is its own.
// The share of reading hidden is measured directly: the source times every
// chunk's reads on the worker, a watcher notes when each chunk's blob stamp
// appears (the end of its training), and the loop waited for chunk k + 1
// only as long as its read ran past the end of chunk k's training.
//
//   bench_encode_tiled [--size 512] [--dates 36] [--tile 128] [--epochs 2]
//                      [--batch-cap 4096] [--work /tmp/vesk_bench_tiled]
//
// With --plan the cube is 1024 x 1024 pixels, 24 dates and 4 bands (unless
// --size, --dates say otherwise) and is encoded as `vesklib auto_encode IN OUT
// --xy-tile-size <size / 2>` does it, at the planner's own plan: the bench
// prints MB/s, the cores the encode kept busy on average (its processor time
// over its wall time) and the per-band RMSE the encoder reports.
//
//   bench_encode_tiled --plan [--batch-cap 4096 | --batch-cap none]

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../apps/make_sample/sample_cube.hpp"
#include "../apps/make_sample/sample_writer.hpp"
#include "child_encode.hpp"
#include "options.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Delegates to the real source and times every read.
class TimedSource : public vesk::DataSource {
 public:
  explicit TimedSource(std::unique_ptr<vesk::DataSource> inner) : inner_(std::move(inner)) {
    T = inner_->T;
    H = inner_->H;
    W = inner_->W;
    C = inner_->C;
    dtype = inner_->dtype;
    crs = inner_->crs;
    transform = inner_->transform;
    nodata = inner_->nodata;
    name = inner_->name;
    dates = inner_->dates;
    band_names = inner_->band_names;
  }
  vesk::NDArray<float> read_window(std::int64_t t, std::int64_t r0, std::int64_t r1, std::int64_t c0,
                                   std::int64_t c1) override {
    const auto start = Clock::now();
    auto out = inner_->read_window(t, r0, r1, c0, c1);
    const auto end = Clock::now();
    const double s = std::chrono::duration<double>(end - start).count();
    std::lock_guard lock(m_);
    read_seconds += s;
    if (r0 == 0 && c0 == 0) first_chunk_seconds += s;
    // Consecutive reads of one window belong to one chunk.
    if (chunk_reads.empty() || chunk_reads.back().window != std::make_pair(r0, c0)) {
      chunk_reads.push_back({{r0, c0}, start, end});
    } else {
      chunk_reads.back().end = end;
    }
    return out;
  }
  struct ChunkRead {
    std::pair<std::int64_t, std::int64_t> window;
    Clock::time_point start, end;
  };
  double read_seconds = 0;
  double first_chunk_seconds = 0;
  std::vector<ChunkRead> chunk_reads;

 private:
  std::unique_ptr<vesk::DataSource> inner_;
  std::mutex m_;
};

struct RunResult {
  double wall = 0, read = 0, first_read = 0, waited = 0, peak_mb = 0;
  std::size_t reads = 0, trainings = 0;
};

// One encode in a child process; the result comes back through a file.
RunResult run_child(const fs::path& input, const fs::path& out, std::int64_t tile, int epochs, bool prefetch) {
  const fs::path result_file = out.string() + ".result";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen("/dev/null", "w", stdout)) _exit(3);
    try {
      auto src = std::make_unique<TimedSource>(vesk::open_source(input));
      TimedSource* timed = src.get();
      // Notes when each chunk's stamp appears: the end of that chunk's training.
      std::map<std::string, Clock::time_point> stamps;
      std::atomic<bool> stop{false};
      const fs::path parts = vesk::tiled::parts_dir_for(out);
      std::thread watcher([&] {
        while (!stop) {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(parts, ec)) {
            const std::string n = e.path().filename().string();
            if (n.ends_with(".stamp") && !stamps.count(n)) stamps[n] = Clock::now();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const auto start = Clock::now();
      try {
        vesk::tiled::encode_tiled_source(std::move(src), input, out,
                                         {.xy_tile_size = tile,
                                          .params_override = vesk::bench::bench_network_override({.epochs = epochs}),
                                          .bake_preview = false,
                                          .prefetch_chunks = prefetch});
      } catch (...) {
        stop = true;
        watcher.join();
        throw;
      }
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      stop = true;
      watcher.join();
      // Stamp names sort in grid order, the order chunks are read in.
      std::vector<Clock::time_point> trained;
      for (const auto& [n, at] : stamps) trained.push_back(at);
      double waited = 0;
      for (std::size_t k = 1; k < timed->chunk_reads.size() && k - 1 < trained.size(); ++k) {
        waited += std::max(0.0, std::chrono::duration<double>(timed->chunk_reads[k].end - trained[k - 1]).count());
      }
      std::ofstream(result_file) << wall << " " << timed->read_seconds << " " << timed->first_chunk_seconds << " "
                                 << waited << " " << timed->chunk_reads.size() << " " << trained.size() << "\n";
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "encode failed: %s\n", e.what());
      _exit(2);
    }
  }
  const rusage usage = vesk::bench::wait_for_encode(pid);
  RunResult r;
  std::ifstream(result_file) >> r.wall >> r.read >> r.first_read >> r.waited >> r.reads >> r.trainings;
  r.peak_mb = vesk::bench::peak_mb(usage);
  return r;
}

fs::path make_input(const fs::path& work, int size, int dates, int bands = 6) {
  const fs::path dir = work / (bands == 6 ? fmt::format("sample_{}x{}x{}", size, size, dates)
                                          : fmt::format("sample_{}x{}x{}x{}", size, size, dates, bands));
  const fs::path done = dir.string() + ".complete";
  if (!fs::exists(done)) {
    fs::remove_all(dir);
    vesk::sample::SampleCube cube({.width = size, .height = size, .dates = dates, .bands = bands});
    vesk::sample::write_sample_folder(cube, dir);
    std::ofstream(done) << "ok\n";
  }
  return dir;
}

struct PlanResult {
  double wall = 0, cpu = 0, peak_mb = 0;
  std::vector<std::pair<std::string, std::string>> rmse;  // band, RMSE as the encoder printed it
};

// The planner's road in a child process: its processor time and peak memory
// come from the kernel, the per-band RMSE from the encoder's quality lines.
PlanResult run_plan_child(const fs::path& input, const fs::path& out, std::int64_t tile) {
  const fs::path result_file = out.string() + ".result";
  const fs::path log_file = out.string() + ".log";
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(log_file.c_str(), "w", stdout)) _exit(3);
    // The quality lines are read from the log: the library's lines go there.
    vesk::set_library_output(stdout);
    try {
      const auto start = Clock::now();
      vesk::auto_encode(input, out, {.xy_tile_size = tile});
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      std::ofstream(result_file) << wall << "\n";
      std::fflush(stdout);
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "encode failed: %s\n", e.what());
      _exit(2);
    }
  }
  const rusage usage = vesk::bench::wait_for_encode(pid);
  PlanResult r;
  std::ifstream(result_file) >> r.wall;
  const auto secs = [](const timeval& t) { return double(t.tv_sec) + 1e-6 * double(t.tv_usec); };
  r.cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  r.peak_mb = vesk::bench::peak_mb(usage);
  std::ifstream log(log_file);
  const std::string key = "quality ";
  for (std::string line; std::getline(log, line);) {
    const auto q = line.find(key);
    const auto e = line.find(": RMSE=");
    if (q == std::string::npos || e == std::string::npos || e < q) continue;
    const auto v = e + 7;
    r.rmse.emplace_back(line.substr(q + key.size(), e - q - key.size()), line.substr(v, line.find(' ', v) - v));
  }
  return r;
}

int run_plan(const fs::path& work, int size, int dates) {
  const int bands = 4;
  const fs::path input = make_input(work, size, dates, bands);
  const std::int64_t tile = size / 2;
  const double input_mb = double(size) * size * dates * bands * 4 / 1048576.0;
  const char* cap = std::getenv("VESKLIB_NATIVE_BATCH_CAP");
  fmt::print(
      "planner's road: {}x{}x{} dates x {} bands = {:.1f} MB float32, auto_encode --xy-tile-size {} (4 chunks), "
      "batch cap {}\n",
      size, size, dates, bands, input_mb, tile, cap ? cap : "none");
  const fs::path out = work / "plan.vesk";
  fs::remove_all(vesk::tiled::parts_dir_for(out));
  fs::remove(out);
  const PlanResult r = run_plan_child(input, out, tile);
  fmt::print("{:>9} {:>9} {:>11} {:>9}\n", "wall s", "MB/s", "cores busy", "peak MB");
  fmt::print("{:>9.1f} {:>9.3f} {:>11.2f} {:>9.0f}\n", r.wall, input_mb / r.wall, r.cpu / r.wall, r.peak_mb);
  for (const auto& [band, rmse] : r.rmse) fmt::print("  band {}: RMSE {}\n", band, rmse);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int size = 512, dates = 36, epochs = 2;
  std::int64_t tile = 128;
  std::string batch_cap = "4096", work_dir = (fs::temp_directory_path() / "vesk_bench_tiled").string();
  bool plan = false;
  bench_cli::Options opts("bench_encode_tiled",
                          "Tiled encoding of a generated cube on the CPU runtime: MB/s, peak memory and the share of "
                          "reading the\nread-ahead hides. With --plan: a 1024 x 1024 x 24 x 4 cube (unless --size, "
                          "--dates say otherwise)\nencoded at the planner's own plan.");
  opts.flag("--plan", plan, "encode at the planner's plan, as vesklib auto_encode --xy-tile-size <size / 2>")
      .option("--size", "PX", size, 1, 65536, "pixels a side of the cube (default 512; 1024 with --plan)")
      .option("--dates", "N", dates, 1, 100000, "dates of the cube (default 36; 24 with --plan)")
      .option("--tile", "PX", tile, 1, 65536, "pixels a side of a chunk")
      .option("--epochs", "N", epochs, 1, 100000, "training epochs of every chunk")
      .option("--work", "DIR", work_dir, "working folder (inputs are kept there)");
  bench_cli::add_batch_cap(opts, batch_cap);
  if (const auto status = opts.parse(argc, argv)) return *status;
  const bool size_given = opts.given("--size"), dates_given = opts.given("--dates");
  const fs::path work = work_dir;
  bench_cli::apply_batch_cap(batch_cap);
  GDALAllRegister();
  fs::create_directories(work);
  if (plan) return run_plan(work, size_given ? size : 1024, dates_given ? dates : 24);

  const fs::path input = make_input(work, size, dates);
  const fs::path small_input = make_input(work, static_cast<int>(2 * tile), dates);
  const double input_mb = double(size) * size * dates * 6 * 4 / 1048576.0;
  const double slab_mb = double(tile) * tile * dates * 6 * 2 / 1048576.0;  // float16 slab
  fmt::print("cube {}x{}x{} dates x 6 bands = {:.1f} MB float32; tiles {} px ({:.1f} MB float16 slab)\n", size, size,
             dates, input_mb, tile, slab_mb);

  // Without read-ahead first, so that neither run meets the files colder than the other.
  const RunResult off = run_child(input, work / "off.vesk", tile, epochs, false);
  const RunResult on = run_child(input, work / "on.vesk", tile, epochs, true);
  const RunResult few = run_child(small_input, work / "few.vesk", tile, epochs, true);
  const double n_chunks = double((size + tile - 1) / tile) * double((size + tile - 1) / tile);
  const double later_reads = on.read - on.first_read;
  const double hidden = later_reads > 0 ? std::clamp(1.0 - on.waited / later_reads, 0.0, 1.0) : 1.0;

  fmt::print("{:<34} {:>9} {:>9} {:>10} {:>9}\n", "run", "wall s", "MB/s", "read s", "peak MB");
  fmt::print("{:<34} {:>9.1f} {:>9.2f} {:>10.2f} {:>9.0f}\n", fmt::format("read-ahead on ({:.0f} chunks)", n_chunks),
             on.wall, input_mb / on.wall, on.read, on.peak_mb);
  fmt::print("{:<34} {:>9.1f} {:>9.2f} {:>10.2f} {:>9.0f}\n", "read-ahead off", off.wall, input_mb / off.wall, off.read,
             off.peak_mb);
  fmt::print("{:<34} {:>9.1f} {:>9.2f} {:>10.2f} {:>9.0f}\n",
             fmt::format("{}x{} cube, read-ahead on (4 chunks)", 2 * tile, 2 * tile), few.wall,
             double(2 * tile) * double(2 * tile) * dates * 6 * 4 / 1048576.0 / few.wall, few.read, few.peak_mb);
  fmt::print(
      "reading after the first chunk: {:.2f} s, of which the loop waited {:.2f} s: {:.0f} % hidden behind "
      "training ({} chunk reads, {} trainings timed)\n",
      later_reads, on.waited, 100.0 * hidden, on.reads, on.trainings);
  fmt::print("peak memory with {:.0f} chunks vs 4 chunks of the same size: {:.0f} MB vs {:.0f} MB\n", n_chunks,
             on.peak_mb, few.peak_mb);
  return 0;
}
