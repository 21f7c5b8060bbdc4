// Read paths of a one-chunk container on the CPU: the time series of one pixel
// (all frames, all bands) with the model loaded and from a cold open
// (constructing a reader, loading the container, answering the query), and
// the throughput of whole-frame decoding.
//
//   bench_read_paths            both configurations
//   bench_read_paths FILE.vesk  cold open + pixel series of a container on disk
//   bench_read_paths S          one configuration (S small, M medium)
//   bench_read_paths S --quick  shorter timing runs

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "options.hpp"
#include "vesk/core/datetime.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/json.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/compression.hpp"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// The first four numbers give the data shape (frames, rows, columns, bands) and the rest go
// unchanged into the model configuration. The table of setups fills this struct by position, so
// reordering the fields would silently swap values between the entries.
struct Setup {
  const char* name;
  int T, H, W, C;
  int xy_hash, xy_levels, t_hash, t_levels, hidden, layers;
};

// S: a small planned chunk; M: larger tables and decoder, as a planner picks
// for a busier chunk.
const Setup kSetups[] = {
    {"S", 24, 128, 128, 4, 14, 8, 15, 6, 32, 2},
    {"M", 48, 256, 256, 6, 18, 10, 19, 8, 64, 3},
};

// Only the sizes held in Setup differ between configurations; everything else is fixed here. The
// norm_mode key is left out on purpose of this object, because the caller adds it to a separate
// copy and records it in the chunk's extras.
Json model_config(const Setup& s) {
  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["n_bands"] = s.C;
  c["xy_hash_size"] = s.xy_hash;
  c["xy_base_resolution"] = 16;
  c["xy_n_levels"] = s.xy_levels;
  c["xy_per_level_scale"] = 1.5;
  c["xy_features_per_level"] = 2;
  c["t_hash_size"] = s.t_hash;
  c["t_base_resolution"] = 8;
  c["t_n_levels"] = s.t_levels;
  c["t_per_level_scale"] = 1.5;
  c["t_features_per_level"] = 2;
  c["spatial_scale"] = 1.0;
  c["decoder_hidden"] = s.hidden;
  c["n_hidden_layers"] = s.layers;
  c["spatial_dims"] = 2;
  c["disable_temporal"] = false;
  c["block_size"] = Json::array({1, 1});
  c["temporal_mode"] = "hash3d";
  return c;
}

// Appends the low byte first, so 0x1234 becomes 0x34, 0x12 whatever the byte order of the host.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Writes the container the way the writer does: int16 grids with one scale
// each and a float16 decoder. Returns the number of weights.
std::int64_t write_fixture(const Setup& s, const fs::path& path) {
  // Two configurations are kept: cfg is what the chunk stores, while run_cfg also carries
  // norm_mode and drives both the trainer and the layout. The layout must come from the same
  // configuration as the trainer, since its offsets index the trainer's weight array.
  Json cfg = model_config(s);
  Json run_cfg = cfg;
  run_cfg["norm_mode"] = 3;
  native::NativeTrainer trainer(json_dumps(run_cfg));
  trainer.initialize_weights(3);
  // A few steps so the tables hold trained-looking values, not the initial ones.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  // Each step draws a fresh batch of 16384 random points, so the 20 steps see 327680 samples in
  // total.
  const std::size_t batch = 1 << 14;
  NDArray<float> coords({batch, 3});
  NDArray<float> targets({batch, static_cast<std::size_t>(s.C)});
  for (int step = 0; step < 20; ++step) {
    for (std::size_t i = 0; i < batch; ++i) {
      const float x = u(rng), y = u(rng), t = u(rng);
      coords(i, 0) = x;
      coords(i, 1) = y;
      coords(i, 2) = t;
      // The sine and cosine product stays within -1 to 1 and t within 0 to 1, so targets lie
      // between 0.2 and 0.9. Adding b to the phase gives each band a different pattern.
      for (int b = 0; b < s.C; ++b) targets(i, b) = 0.5f + 0.3f * std::sin(7 * x + b) * std::cos(5 * y) + 0.1f * t;
    }
    trainer.train_step(coords.view(), targets.view(), 1e-2);
  }
  const NDArray<float> w = trainer.weights();
  const native::NetworkLayout layout = native::NetworkLayout::from_json(json_dumps(run_cfg));

  // Sizes in this record count weights, not bytes. The scales and sizes lists start empty and are
  // filled by the loop below, one entry per grid, in the same order as the component names.
  QuantizationInfo q{.mode = "int16_per_tensor_f16dec",
                     .scales = std::vector<double>{},
                     .sizes = std::vector<std::int64_t>{},
                     .components = std::vector<std::string>{"spatial", "phenology"},
                     .decoder_size = layout.weight_count - layout.decoder_offset,
                     .decoder_name = "decoder"};
  std::vector<std::uint8_t> raw;
  // The two ranges are adjacent, spatial first and temporal second, and the decoder follows
  // directly. Changing this order would break the match between the raw bytes and the recorded
  // sizes.
  for (auto [a, b] : {std::pair{layout.spatial_offset, layout.temporal_offset},
                      std::pair{layout.temporal_offset, layout.decoder_offset}}) {
    double m = 0.0;
    for (std::int64_t i = a; i < b; ++i) m = std::max(m, std::fabs(static_cast<double>(w[i])));
    // Maps the largest magnitude in the grid to 32767. With m = 0.5 the scale is about 65534, so a
    // weight of -0.5 is stored as -32767. The small term added to m keeps the division finite when
    // a grid is all zeros.
    const double scale = 32767.0 / (m + 1e-9);
    // Weights are multiplied in single precision, while the scale is recorded in double.
    const auto sf = static_cast<float>(scale);
    for (std::int64_t i = a; i < b; ++i)
      put16(raw, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::nearbyint(w[i] * sf))));
    q.scales->push_back(scale);
    q.sizes->push_back(b - a);
  }
  // The decoder needs no scale because each weight is stored as its half-precision bit pattern,
  // two bytes like the grid values.
  for (std::int64_t i = layout.decoder_offset; i < layout.weight_count; ++i) put16(raw, float_to_half_bits(w[i]));

  ChunkMeta cm;
  cm.model_config = cfg;
  cm.quantization_info = q;
  // Gives every band a different upper bound: 1 for band 0, 4 for band 3.
  for (int b = 0; b < s.C; ++b) cm.train_data_range.push_back({0.0, 1.0 + b});
  cm.extras = Json{{"norm_mode", 3}};
  const std::vector<std::uint8_t> blob = write_chunk_bytes(cm, fast_compress(raw), {});

  Meta meta;
  meta.shape = {s.T, s.H, s.W, s.C};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  for (int b = 0; b < s.C; ++b) meta.bands.push_back(BandInfo{.name = "b" + std::to_string(b)});
  meta.transform = Affine(30, 0, 600000, 0, -30, 4500000);
  meta.crs = "EPSG:32633";
  std::vector<std::string> dates;
  for (int t = 0; t < s.T; ++t) {
    // Frames are eight days apart, so the 24 frames of S run from 2023-01-01 to 2023-07-04.
    dates.push_back(DateTime(2023, 1, 1).add_days(8 * t).str());
  }
  meta.time = TimeInfo{.values = dates, .global_start = dates.front(), .global_end = dates.back()};
  Manifest manifest;
  manifest.chunk_grid = {{"time", {.n = 1, .size = s.T}}, {"y", {.n = 1, .size = s.H}}, {"x", {.n = 1, .size = s.W}}};
  // The same string names the manifest entry and the container member, which keeps the two in
  // agreement.
  const std::string file = encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
  // Bounds are a start and an exclusive end; this single chunk covers the full extent of every
  // axis.
  manifest.chunks = {ChunkEntry{.id = {0, 0, 0},
                                .bounds = {{"time", {0, s.T}}, {"y", {0, s.H}}, {"x", {0, s.W}}},
                                .file = file,
                                .size_bytes = static_cast<std::int64_t>(blob.size())}};
  write_container(path, meta, manifest, {{file, blob}});
  return layout.weight_count;
}

// Uses a monotonic clock, so clock adjustments cannot distort an interval. Only differences
// between two calls have meaning.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Stats {
  double median_ms = 0.0;
  double p90_ms = 0.0;
  double mean_ms = 0.0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. At least one sample is
// required, because index 0 would be read even from an empty vector.
Stats stats_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  // With an even count this picks the upper of the two middle samples: for 300 values it is index
  // 150.
  s.median_ms = 1e3 * v[v.size() / 2];
  // For 300 samples this is index 270. For the 10 samples of a quick cold run it is index 9, the
  // slowest one.
  s.p90_ms = 1e3 * v[std::min(v.size() - 1, v.size() * 9 / 10)];
  double sum = 0.0;
  for (double x : v) sum += x;
  s.mean_ms = 1e3 * sum / static_cast<double>(v.size());
  return s;
}

void run(const Setup& s, bool quick) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vesk_bench_read_paths_{}", s.name);
  fs::create_directories(dir);
  const fs::path path = dir / "chunk.vesk";
  const std::int64_t weights = write_fixture(s, path);
  const auto file_bytes = static_cast<double>(fs::file_size(path));
  fmt::print("== {}: {} frames x {} x {} px x {} bands, {} weights, container {:.1f} KiB ==\n", s.name, s.T, s.H, s.W,
             s.C, weights, file_bytes / 1024.0);

  // A fixed seed repeats the same pixel choices from run to run, which keeps timings comparable.
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> row(0, s.H - 1), col(0, s.W - 1);

  // Pixel series, model loaded.
  VESKReader reader("native_cpu");
  reader.load(path);
  // Twenty untimed queries come first, so one-time costs of early calls stay out of the samples.
  for (int i = 0; i < 20; ++i) (void)reader.reconstruct_pixel_series(row(rng), col(rng));
  std::vector<double> loaded;
  const int n_loaded = quick ? 300 : 3000;
  for (int i = 0; i < n_loaded; ++i) {
    // The pixel is drawn before the clock starts, and the size check below runs after it stops.
    const int r = row(rng), c = col(rng);
    const double t0 = now();
    const NDArray<float> series = reader.reconstruct_pixel_series(r, c);
    loaded.push_back(now() - t0);
    if (series.size() != static_cast<std::size_t>(s.T * s.C)) throw RuntimeError("wrong series size");
  }
  const Stats sl = stats_of(loaded);
  fmt::print("pixel series, model loaded : median {:.3f} ms, p90 {:.3f} ms, mean {:.3f} ms  (target <= 1 ms)\n",
             sl.median_ms, sl.p90_ms, sl.mean_ms);

  // Cold open: reader construction + container load + the same query.
  std::vector<double> cold, load_only;
  const int n_cold = quick ? 10 : 40;
  for (int i = 0; i < n_cold; ++i) {
    const double t0 = now();
    // A new reader per iteration means no loaded state carries over, and its destruction falls
    // after the last clock reading. Nothing here empties the system's file cache, so cold
    // describes the reader, not the disk.
    VESKReader r("native_cpu");
    r.load(path);
    const double t1 = now();
    (void)r.reconstruct_pixel_series(row(rng), col(rng));
    const double t2 = now();
    cold.push_back(t2 - t0);
    load_only.push_back(t1 - t0);
  }
  // The two medians are taken independently and may come from different iterations.
  const Stats sc = stats_of(cold);
  const Stats so = stats_of(load_only);
  fmt::print(
      "pixel series, cold open    : median {:.3f} ms, p90 {:.3f} ms  (of which load {:.3f} ms; target <= 5 ms)\n",
      sc.median_ms, sc.p90_ms, so.median_ms);

  // Whole frames.
  (void)reader.reconstruct_single_frame(0);
  const int rounds = quick ? 1 : 3;
  const double t0 = now();
  for (int k = 0; k < rounds; ++k)
    for (int t = 0; t < s.T; ++t) (void)reader.reconstruct_single_frame(t);
  const double dt = now() - t0;
  // A pixel counts once however many bands it has. Three rounds of S give 3 x 24 x 128 x 128 =
  // 1179648 pixels.
  const double pixels = static_cast<double>(rounds) * s.T * s.H * s.W;
  fmt::print("full frames                : {:.2f} Mpixel/s ({:.2f} ms per {}x{} frame, all {} bands)\n\n",
             pixels / dt / 1e6, 1e3 * dt / (rounds * s.T), s.H, s.W, s.C);
  fs::remove_all(dir);
}

// Cold open + pixel series of a container on disk (e.g. a rectified sample
// written by the encode_read example), with and without its residuals.
void run_file(const fs::path& path, bool quick) {
  // The container is opened here only to learn the image size, and closed before any timing
  // begins.
  Container c(path);
  const Meta meta = c.meta;
  c.close();
  const std::int64_t H = meta.shape.at(1), W = meta.shape.at(2);
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::int64_t> row(0, H - 1), col(0, W - 1);
  // The generator is not reseeded between the two passes, so they query different pixels and their
  // medians compare distributions, not matching queries.
  for (bool residuals : {true, false}) {
    std::vector<double> cold, load_only;
    const int n = quick ? 10 : 40;
    for (int i = 0; i < n; ++i) {
      const double t0 = now();
      VESKReader r("native_cpu");
      r.load(path);
      const double t1 = now();
      (void)r.reconstruct_pixel_series(row(rng), col(rng), {.add_residuals = residuals});
      cold.push_back(now() - t0);
      load_only.push_back(t1 - t0);
    }
    const Stats sc = stats_of(cold), so = stats_of(load_only);
    fmt::print("{}: pixel series, cold open, {} residuals: median {:.3f} ms, p90 {:.3f} ms (of which load {:.3f} ms)\n",
               path.filename().string(), residuals ? "with" : "without", sc.median_ms, sc.p90_ms, so.median_ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  bool quick = false;
  std::vector<std::string> args;
  std::vector<fs::path> files;
  bench_cli::Options opts("bench_read_paths",
                          "Pixel series (model loaded, cold open) and whole-frame decoding of a one-chunk container, "
                          "for the\nconfigurations S (small) and M (medium), or cold open and pixel series of "
                          "containers on disk.");
  opts.flag("--quick", quick, "shorter timing runs")
      .rest("S|M|FILE.vesk", args, "one configuration, or containers on disk (default: both configurations)");
  if (const auto status = opts.parse(argc, argv)) return *status;
  // Arguments are sorted before anything is measured, so an unknown one ends the program without a
  // partial run. If several configurations are named, the last one wins.
  for (const std::string& a : args) {
    if (a.ends_with(".vesk")) {
      files.emplace_back(a);
    } else if (std::any_of(std::begin(kSetups), std::end(kSetups), [&](const Setup& s) { return a == s.name; })) {
      only = a;
    } else {
      return opts.refuse("the configuration", a, "S, M or a .vesk file");
    }
  }
  // Files take precedence: a configuration named alongside them is not run.
  if (!files.empty()) {
    for (const auto& f : files) run_file(f, quick);
    return 0;
  }
  for (const Setup& s : kSetups) {
    // An empty name means none was requested, so both setups run.
    if (only.empty() || only == s.name) run(s, quick);
  }
  return 0;
}
