// What a dry run costs on a folder of many small one-band files: the planner
// looks at the input, then the run's checks read one pixel of every frame.
// Each round runs in a process of its own, so nothing one round learnt about
// the files is known to the next. By default the round is the library call
// `vesklib auto_encode DIR --dry-run` makes; with --vesklib it is that
// command of the given program (another build, say, to compare with).
//
//   bench_dry_run_folder [--files 1000,5000] [--rounds 3] [--size 32]
//                        [--vesklib PATH] [--work /tmp/vesk_bench_dry_run]

#include <fmt/format.h>
#include <gdal_priv.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "median.hpp"
#include "options.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/tiled/auto_encode.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// `n` dated one-band UInt16 files of size x size pixels, made once.
fs::path make_folder(const fs::path& work, int n, int size) {
  const fs::path dir = work / fmt::format("uint16_{}x{}_{}_files", size, size, n);
  const fs::path done = dir.string() + ".complete";
  if (fs::exists(done)) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir);
  GDALAllRegister();
  GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
  if (!driver) throw std::runtime_error("GDAL has no GTiff driver");
  std::vector<std::uint16_t> px(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  std::uint32_t state = 12345;
  for (int i = 0; i < n; ++i) {
    for (auto& v : px) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<std::uint16_t>(100 + (state >> 20) % 4000);
    }
    // One date a day from 1990-01-01.
    const std::time_t t = static_cast<std::time_t>(631152000LL + 86400LL * i);
    std::tm tm{};
    gmtime_r(&t, &tm);
    const fs::path file = dir / fmt::format("img_{:04d}{:02d}{:02d}.tif", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    std::unique_ptr<GDALDataset> ds(driver->Create(file.c_str(), size, size, 1, GDT_UInt16, nullptr));
    if (!ds) throw std::runtime_error("cannot create " + file.string());
    double gt[6] = {500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0};
    ds->SetGeoTransform(gt);
    if (ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, size, size, px.data(), size, size, GDT_UInt16, 0, 0, nullptr) !=
        CE_None) {
      throw std::runtime_error("cannot write " + file.string());
    }
  }
  std::ofstream(done) << "ok\n";
  return dir;
}

// One dry run in a child process; its wall time in seconds, or a negative
// number when it failed.
double time_dry_run(const fs::path& input, const fs::path& output, const std::string& vesklib) {
  std::fflush(stdout);  // or the child prints what is buffered once more
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1.0;
  if (pid == 0) {
    if (!vesklib.empty()) {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(3);
      execl(vesklib.c_str(), vesklib.c_str(), "auto_encode", input.c_str(), output.c_str(), "--dry-run", "--quiet",
            static_cast<char*>(nullptr));
      _exit(4);
    }
    try {
      vesk::set_library_output(nullptr);
      vesk::auto_encode(input, output, {.dry_run = true});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "dry run failed: %s\n", e.what());
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool file_counts(const std::string& text) {
  std::stringstream ss(text);
  std::string item;
  bool any = false;
  while (std::getline(ss, item, ',')) {
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < 1 || v > 200000) return false;
    any = true;
  }
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, size = 32;
  std::string counts = "1000", work = "/tmp/vesk_bench_dry_run", vesklib;
  bench_cli::Options opts("bench_dry_run_folder", "The time of a dry run on a folder of many one-band files.");
  opts.option("--files", "N[,N...]", counts, "numbers of files, one folder each (5000,10000 for the full measure)",
              file_counts, "whole numbers from 1 to 200000, separated by commas")
      .option("--rounds", "N", rounds, 1, 100, "dry runs timed per folder (median)")
      .option("--size", "N", size, 1, 4096, "width and height of each file in pixels")
      .option("--vesklib", "PATH", vesklib, "time `PATH auto_encode DIR --dry-run` instead of the library call")
      .option("--work", "DIR", work, "folder for the inputs");
  if (const auto status = opts.parse(argc, argv)) return *status;

  std::printf("%-8s %10s %10s  %s\n", "files", "median s", "ms/file",
              vesklib.empty() ? "library call" : vesklib.c_str());
  std::stringstream ss(counts);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const int n = std::atoi(item.c_str());
    const fs::path input = make_folder(work, n, size);
    const fs::path output = fs::path(work) / "out.vesk";
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
      const double s = time_dry_run(input, output, vesklib);
      if (s < 0) {
        std::fprintf(stderr, "the dry run on %s failed\n", input.c_str());
        return 1;
      }
      times.push_back(s);
    }
    const double m = bench_stats::median(times);
    std::printf("%-8d %10.2f %10.3f\n", n, m, 1000.0 * m / n);
    std::fflush(stdout);
  }
  return 0;
}
