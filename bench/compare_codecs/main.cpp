// bench_compare_codecs: one cube, stored by our container and by what users
// would otherwise pick (GeoTIFF ZSTD lossless, GeoTIFF LERC_ZSTD and ZFP at
// our error levels); size, error and speed of each, as a Markdown table and
// as JSON for tracking.
//
//   bench_compare_codecs --data out/sample --max-error 0.02 --rmse 0.004

#include <cpl_conv.h>
#include <fmt/format.h>
#include <gdal.h>
#include <gdal_priv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../options.hpp"
#include "codec.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/json.hpp"
#include "vesk/version.hpp"

namespace fs = std::filesystem;
using bench::Codec;
using bench::Cube;

namespace {

// One row of the report: measure fills it, and both the Markdown table and the JSON are written
// from it.
struct Result {
  std::string name, settings;
  bool lossless = false;
  std::uintmax_t bytes = 0;
  double ratio = 0, rmse = 0, max_error = 0;
  double encode_s = 0, frame_decode_s = 0, pixel_series_ms = 0;
  std::size_t nodata_mismatches = 0;  // no data that came back as a value, or a value lost
  double series_vs_frames = 0;        // largest difference between the two read paths
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 3, 10 gives 2.5, which also shows how little one slow read weighs.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Sums whatever the codec left in its folder, so side files such as masks count towards its size.
std::uintmax_t folder_bytes(const fs::path& dir) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

// A fresh folder of our own under `parent`, removed with its content at the end.
class WorkDir {
 public:
  explicit WorkDir(const fs::path& parent) {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and that string
    // then holds the real folder name.
    std::string tmpl = (parent / "work-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a work folder in '" + parent.string() + "'");
    path_ = tmpl;
  }
  ~WorkDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program. The destructor also runs when a codec throws, as main catches the
    // exception outside this object's scope.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs one codec through the same steps: encode, add up the bytes, decode the frames and compare
// them with the cube, then read the pixel series and compare those with the decoded frames. The
// order matters, since the reads need the encoded folder and the series check needs the decoded
// cube. Exceptions pass through to the caller.
Result measure(Codec& codec, const Cube& cube, const fs::path& dir,
               const std::vector<std::pair<std::size_t, std::size_t>>& pixels) {
  Result r;
  r.name = codec.name();
  r.settings = codec.settings();
  r.lossless = codec.lossless();
  fs::create_directories(dir);

  // The clock covers encode alone; creating the folder before it and counting bytes after it stay
  // outside.
  auto t0 = std::chrono::steady_clock::now();
  codec.encode(cube, dir);
  r.encode_s = seconds_since(t0);
  r.bytes = folder_bytes(dir);
  // Compares with the cube as float32, not with the source files: 400 bytes of floats stored in
  // 100 give 4. An empty folder gives 0 instead of a division by zero.
  r.ratio = r.bytes ? static_cast<double>(cube.float32_bytes()) / static_cast<double>(r.bytes) : 0.0;

  const std::size_t F = cube.frame_size();
  // Keeps every decoded frame, a second cube in memory, so that the series check below can look
  // values up without decoding again.
  std::vector<float> decoded(cube.values.size());
  std::vector<double> frame_times;
  double sq = 0;
  std::size_t n = 0;
  for (std::size_t t = 0; t < cube.t; ++t) {
    std::span<float> out(decoded.data() + t * F, F);
    t0 = std::chrono::steady_clock::now();
    codec.decode_frame(dir, t, out);
    frame_times.push_back(seconds_since(t0));
    const float* orig = cube.frame(t);
    for (std::size_t k = 0; k < F; ++k) {
      const bool o_nan = std::isnan(orig[k]), d_nan = std::isnan(out[k]);
      // A NaN on either side would poison the sums, so such values are left out of RMSE and max
      // error. NaN on both sides is agreement; NaN on one side adds 1 to the mismatches.
      if (o_nan || d_nan) {
        r.nodata_mismatches += o_nan != d_nan;
        continue;
      }
      // Subtracts in double so that the difference of two close floats is not rounded again.
      const double e = static_cast<double>(out[k]) - static_cast<double>(orig[k]);
      sq += e * e;
      r.max_error = std::max(r.max_error, std::abs(e));
      ++n;
    }
  }
  // Divides by the values compared, not by the cube's size: errors of 0.3 and 0.4 give sqrt(0.25 /
  // 2), about 0.354, however many gaps lie around them. A cube without comparable values reports
  // 0.
  r.rmse = n ? std::sqrt(sq / static_cast<double>(n)) : 0.0;
  r.frame_decode_s = median(frame_times);

  std::vector<double> series_times;
  std::vector<float> series(cube.t * cube.c);
  for (const auto& [row, col] : pixels) {
    t0 = std::chrono::steady_clock::now();
    codec.read_series(dir, row, col, series);
    series_times.push_back(seconds_since(t0) * 1e3);
    for (std::size_t t = 0; t < cube.t; ++t) {
      for (std::size_t b = 0; b < cube.c; ++b) {
        // The series is laid out T x C, the decoded cube T x H x W x C. With 100 columns and 3
        // bands, row 2, column 5, band 1 is at (2 * 100 + 5) * 3 + 1 = 616 within its frame.
        const float a = series[t * cube.c + b], d = decoded[t * F + (row * cube.w + col) * cube.c + b];
        if (std::isnan(a) != std::isnan(d)) {
          // A value in one read path and a gap in the other has no finite difference. Infinity
          // marks it and survives the later std::max calls.
          r.series_vs_frames = std::numeric_limits<double>::infinity();
        } else if (!std::isnan(a)) {
          r.series_vs_frames = std::max(r.series_vs_frames, std::abs(static_cast<double>(a) - d));
        }
      }
    }
  }
  r.pixel_series_ms = median(series_times);
  return r;
}

// Notes come first, then one table row per result, then the warnings. The warnings need a loop of
// their own, because text between rows would break the Markdown table.
std::string markdown(const std::vector<Result>& results, const std::vector<std::string>& notes) {
  std::string md = "# Codec comparison\n\n";
  for (const auto& n : notes) md += "- " + n + "\n";
  md +=
      "\n| codec | setting | bytes | ratio vs float32 | RMSE | max error | encode s | frame decode s | "
      "pixel series ms |\n|---|---|--:|--:|--:|--:|--:|--:|--:|\n";
  for (const auto& r : results) {
    md += fmt::format("| {} | {} | {} | {:.2f} | {:.6f} | {:.6f} | {:.3f} | {:.5f} | {:.3f} |\n", r.name, r.settings,
                      r.bytes, r.ratio, r.rmse, r.max_error, r.encode_s, r.frame_decode_s, r.pixel_series_ms);
  }
  for (const auto& r : results) {
    if (r.nodata_mismatches) {
      md += fmt::format("\nWarning: {} ({}) changed {} values between no data and data.\n", r.name, r.settings,
                        r.nodata_mismatches);
    }
    // Any difference above zero is reported, however small, since both read paths decode the same
    // stored data.
    if (r.series_vs_frames > 0) {
      md += fmt::format("\nWarning: {} ({}) reads pixel series that differ from its frames by up to {:.6g}.\n", r.name,
                        r.settings, r.series_vs_frames);
    }
  }
  return md;
}

}  // namespace

// Our container runs first because its measured errors can become the tolerances of the LERC and
// ZFP rows. The lossless GeoTIFF rows need no tolerance and run in between. The reports are
// written once all rows exist, so an exception from a codec leaves none from this run.
int main(int argc, char** argv) {
  std::string data_arg = "out/sample", out_arg = "out/compare_codecs";
  double max_error_arg = 0, rmse_arg = 0;
  std::size_t n_pixels = 16;
  bench_cli::Options opts(
      "bench_compare_codecs", "Our container against GeoTIFF ZSTD, GeoTIFF LERC_ZSTD and ZFP on one cube.");
  opts.option("--data", "DIR", data_arg, "folder of GeoTIFFs, one per date (scripts/make-sample.sh writes one)")
      .option("--out", "DIR", out_arg, "folder for compare_codecs.md and compare_codecs.json")
      .option("--max-error", "X", max_error_arg, 0.0,
              "tolerance of the lossy peers' first setting (default: our max error, taken from our container when "
              "it runs)")
      .option("--rmse", "X", rmse_arg, 0.0,
              "tolerance of the lossy peers' second setting (default: our RMSE, taken from our container when it "
              "runs)")
      .option("--pixels", "N", n_pixels, 1, 100000, "pixel series read per codec");
  // A returned status means the program should stop here with that exit code.
  if (const auto status = opts.parse(argc, argv)) return *status;
  const fs::path data = data_arg, out = out_arg;
  // Optionals keep an option that was left out apart from one given as 0; an empty one may still
  // be filled from the container's results.
  std::optional<double> max_error, rmse;
  if (opts.given("--max-error")) max_error = max_error_arg;
  if (opts.given("--rmse")) rmse = rmse_arg;

  try {
    GDALAllRegister();
    // Every read opens its files afresh; without this GDAL lists the folder
    // on each open, which would charge the per-date layout for a cost that
    // careful users switch off.
    CPLSetConfigOption("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR");

    const Cube cube = bench::load_cube(data);
    std::size_t nodata = 0;
    // Counts values, not pixels: a pixel missing in one of three bands adds 1.
    for (float v : cube.values) nodata += std::isnan(v);
    const double nodata_fraction = static_cast<double>(nodata) / static_cast<double>(cube.values.size());
    fmt::print("Cube {} x {} x {} x {} (frames, rows, columns, bands) from {} files in {}, {:.1f}% no data\n", cube.t,
               cube.h, cube.w, cube.c, cube.files.size(), data.string(), 100.0 * nodata_fraction);

    fs::create_directories(out);
    WorkDir work(out);
    // The list is drawn once, before the codecs run, so they all read the same pixels, and the
    // fixed seed avoids a new random choice on each run. The modulo keeps rows and columns inside
    // the cube; a pixel may be drawn twice.
    std::mt19937_64 gen(14);
    std::vector<std::pair<std::size_t, std::size_t>> pixels;
    for (std::size_t i = 0; i < n_pixels; ++i) pixels.emplace_back(gen() % cube.h, gen() % cube.w);

    std::vector<Result> results;
    std::vector<std::string> notes;
    int slot = 0;
    // Gives each codec a new numbered folder and deletes it after measuring, so the disk holds one
    // encoded copy at a time. The row is appended to results, where callers can still amend it
    // through results.back().
    auto run = [&](Codec& codec) {
      fmt::print("  {} ({}) ...\n", codec.name(), codec.settings());
      // When the output goes to a pipe or file it is buffered, and without the flush this line
      // could show up long after a slow encode has begun.
      std::fflush(stdout);
      const fs::path dir = work.path() / fmt::format("{:02d}", slot++);
      results.push_back(measure(codec, cube, dir, pixels));
      fs::remove_all(dir);
      const auto& r = results.back();
      fmt::print("    ratio {:.2f}, RMSE {:.6f}, max error {:.6f}\n", r.ratio, r.rmse, r.max_error);
    };

    std::string container_status;
    auto ours = bench::make_container_codecs(container_status);
    if (ours.empty()) notes.push_back(container_status + ": no rows for it.");
    // A copy, not a pointer: later runs append to results, which may move its elements.
    std::optional<Result> reference;
    for (auto& codec : ours) {
      run(*codec);
      if (codec->sets_tolerance()) reference = results.back();
    }
    std::string tol_from = "options";
    if (reference) {
      // The comma puts both assignments under the if, so a tolerance from the options wins and
      // leaves tol_from alone. With --max-error given but not --rmse, the RMSE comes from the
      // container and tol_from says so.
      if (!max_error) max_error = reference->max_error, tol_from = "container";
      if (!rmse) rmse = reference->rmse, tol_from = "container";
    }

    auto zstd = bench::make_geotiff_codec(bench::GeoTiffKind::kZstdFloat32);
    run(*zstd);
    // The as-stored codec throws for other sources, which would end the whole benchmark, so it is
    // created for int16 cubes only.
    if (cube.int16_source) {
      auto stored = bench::make_geotiff_codec(bench::GeoTiffKind::kZstdAsStored);
      run(*stored);
    }

    std::vector<std::pair<double, std::string>> tolerances;
    if (max_error) tolerances.emplace_back(*max_error, "max error");
    // An RMSE equal to the max error would repeat the same rows, so it is dropped.
    if (rmse && (!max_error || *rmse != *max_error)) tolerances.emplace_back(*rmse, "RMSE");
    if (tolerances.empty()) {
      notes.push_back("LERC and ZFP rows skipped: no tolerance (pass --max-error and --rmse).");
    }
    if (!bench::zfp_available()) {
      notes.push_back("ZFP rows skipped: built without ZFP (scripts/install-deps.sh --with-bench, then rebuild).");
    }
    for (const auto& [tol, what] : tolerances) {
      auto lerc = bench::make_geotiff_codec(bench::GeoTiffKind::kLercZstd, tol);
      run(*lerc);
      // Added after the run because measure copies the codec's own settings; the row then reads,
      // for example, MAX_Z_ERROR=0.02 (= our max error).
      results.back().settings += " (= our " + what + ")";
      // The factory returns null when ZFP is not built in, and the row is then skipped.
      if (auto zfp = bench::make_zfp_codec(tol)) {
        run(*zfp);
        results.back().settings += " (= our " + what + ")";
      }
    }

    // Inserted at the front so that the description of the cube precedes any notes about skipped
    // rows gathered during the runs.
    notes.insert(notes.begin(),
                 {fmt::format("Cube: {} frames x {} x {} pixels x {} bands from `{}` ({} files, {} bytes as stored), "
                              "{:.1f}% no data; float32 size {} bytes.",
                              cube.t, cube.h, cube.w, cube.c, data.string(), cube.files.size(), cube.source_bytes,
                              100.0 * nodata_fraction, cube.float32_bytes()),
                  "Errors over the valid values, in the files' units (their scale applied).",
                  fmt::format("Frame decode: median over all frames; pixel series: median over {} pixels, all "
                              "bands; every read opens the stored files afresh (page cache warm, one thread).",
                              n_pixels),
                  "GeoTIFF rows: one file per frame, tiled, band-interleaved. ZFP: per band, bricks of 4 frames x "
                  "32 x 32 pixels, gaps filled with the pixel's mean and restored from a zstd-packed mask (counted "
                  "in the bytes)."});

    vesk::Json j;
    j["library_version"] = vesk::LIBRARY_VERSION;
    j["gdal_version"] = GDALVersionInfo("RELEASE_NAME");
    j["cube"] = {{"source", data.string()},
                 {"frames", cube.t},
                 {"height", cube.h},
                 {"width", cube.w},
                 {"bands", cube.c},
                 {"source_bytes", cube.source_bytes},
                 {"float32_bytes", cube.float32_bytes()},
                 {"nodata_fraction", nodata_fraction}};
    // Both branches of each conditional need the same type, hence the explicit Json around the
    // number and the null. A null means that no tolerance was given or measured.
    j["tolerances"] = {{"max_error", max_error ? vesk::Json(*max_error) : vesk::Json(nullptr)},
                       {"rmse", rmse ? vesk::Json(*rmse) : vesk::Json(nullptr)},
                       {"from", tolerances.empty() ? vesk::Json(nullptr) : vesk::Json(tol_from)}};
    j["pixels"] = n_pixels;
    j["codecs"] = vesk::Json::array();
    for (const auto& r : results) {
      j["codecs"].push_back({{"name", r.name},
                             {"settings", r.settings},
                             {"lossless", r.lossless},
                             {"bytes", r.bytes},
                             {"ratio", r.ratio},
                             {"rmse", r.rmse},
                             {"max_error", r.max_error},
                             {"encode_seconds", r.encode_s},
                             {"frame_decode_seconds", r.frame_decode_s},
                             {"pixel_series_ms", r.pixel_series_ms},
                             {"nodata_mismatches", r.nodata_mismatches},
                             {"series_vs_frames_max_diff", r.series_vs_frames}});
    }
    const std::string md = markdown(results, notes);
    vesk::atomic_write(out / "compare_codecs.md", md);
    vesk::atomic_write(out / "compare_codecs.json", vesk::json_dumps(j, 2) + "\n");
    fmt::print("\n{}\nWrote {} and {}\n", md, (out / "compare_codecs.md").string(),
               (out / "compare_codecs.json").string());
    return 0;
  } catch (const std::exception& e) {
    // Unwinding has already destroyed the work folder object by the time this message is printed.
    fmt::print(stderr, "bench_compare_codecs: error: {}\n", e.what());
    return 1;
  }
}
