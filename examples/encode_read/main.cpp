// encode_read: the library's main road on one folder of dated GeoTIFFs.
// Encodes the whole cube as one chunk with VESKCompressor, saves it with its
// residual track (save_vesk writes the plain container and its "-rectified"
// sibling), reads both back with VESKReader and prints one summary: sizes,
// error per band before and after the residuals, and the time each step took.
//
// With --read-back it encodes nothing: it reads an existing container (one
// that `vesklib auto_encode` or `vesklib compress` wrote, say) through the
// dataset layer and prints the same summary against the source folder, whose
// files hold the bands the container records.
//
//   encode_read [--data out/sample] [--out out/encode_read] [--epochs 8] ...
//   encode_read --data out/sample --read-back out/sample.vesk [--encode-seconds 52.3]

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/ndarray.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/utils/dates.hpp"

namespace fs = std::filesystem;
using vesk::NDArray;

namespace {

struct Settings {
  fs::path data = "out/sample";
  fs::path out = "out/encode_read";
  int bands = 6;
  // A read-back takes the bands the container records unless --bands is given.
  bool bands_given = false;
  // Unset: the scale the files declare in their band metadata, else 1.
  std::optional<double> scale_factor;
  int epochs = 16;
  std::int64_t batch_size = 4096;
  double lr = 0.01;
  int hash_size = 16;
  int quantization_bit = 16;
  double residual_threshold = 0.02;
  // Read-back mode: the container to read instead of encoding one.
  fs::path read_back;
  double encode_seconds = -1.0;  // shown when known (>= 0)
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// ".tif" or ".tiff" in any letter case, as the folder loader takes them.
bool geotiff_name(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return ext == ".tif" || ext == ".tiff";
}

// The outermost folder of `dir` that is not there yet, none when `dir` is:
// what a run that fails after making `dir` removes again.
std::optional<fs::path> first_missing(const fs::path& dir) {
  std::optional<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fs::absolute(dir).lexically_normal(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    if (ec) break;
    missing = p;
    if (p == p.parent_path()) break;
  }
  return missing;
}

std::uintmax_t tif_bytes(const fs::path& folder) {
  std::uintmax_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && geotiff_name(e.path())) n += e.file_size();
  }
  return n;
}

// Error of one read-back against the source, per band, over the values that
// are valid in both; `mismatches` counts values that are valid in one only.
struct BandErrors {
  std::vector<double> sse, sae, max;
  std::vector<std::size_t> n;
  std::size_t mismatches = 0;

  explicit BandErrors(std::size_t bands) : sse(bands), sae(bands), max(bands), n(bands) {}
  double rmse(std::size_t b) const { return n[b] ? std::sqrt(sse[b] / double(n[b])) : 0.0; }
  double mae(std::size_t b) const { return n[b] ? sae[b] / double(n[b]) : 0.0; }
};

struct ReadBack {
  BandErrors errors;
  std::vector<double> frame_seconds;
  std::vector<double> series_seconds;
};

// What a read-back needs of a decoder: whole frames and pixel series.
struct Decoder {
  std::function<NDArray<float>(std::int64_t t)> frame;
  std::function<void(std::int64_t row, std::int64_t col)> series;
};

ReadBack read_back(const Decoder& decoder, const NDArray<float>& source, const NDArray<bool>& nodata) {
  const std::size_t T = source.dim(0), H = source.dim(1), W = source.dim(2), C = source.dim(3);
  ReadBack rb{BandErrors(C), {}, {}};
  for (std::size_t t = 0; t < T; ++t) {
    const auto t0 = Clock::now();
    const NDArray<float> frame = decoder.frame(static_cast<std::int64_t>(t));
    if (frame.shape() != vesk::Shape{H, W, C}) throw std::runtime_error("the container's frames do not match the data");
    rb.frame_seconds.push_back(seconds_since(t0));
    const float* src = source.data() + t * H * W * C;
    for (std::size_t p = 0; p < H * W; ++p) {
      const bool absent = nodata[t * H * W + p];
      for (std::size_t b = 0; b < C; ++b) {
        const float s = src[p * C + b], d = frame[p * C + b];
        const bool src_valid = !absent && std::isfinite(s);
        if (src_valid != std::isfinite(d)) {
          ++rb.errors.mismatches;
          continue;
        }
        if (!src_valid) continue;
        const double e = std::fabs(double(d) - double(s));
        rb.errors.sse[b] += e * e;
        rb.errors.sae[b] += e;
        rb.errors.max[b] = std::max(rb.errors.max[b], e);
        ++rb.errors.n[b];
      }
    }
  }
  // Pixel series along a diagonal, so no two reads share a row or column.
  for (std::size_t k = 0; k < 16; ++k) {
    const auto row = static_cast<std::int64_t>((k * 2 + 1) * H / 32),
               col = static_cast<std::int64_t>((k * 2 + 1) * W / 32);
    const auto t0 = Clock::now();
    decoder.series(row, col);
    rb.series_seconds.push_back(seconds_since(t0));
  }
  return rb;
}

ReadBack read_back(const fs::path& container, const NDArray<float>& source, const NDArray<bool>& nodata) {
  vesk::VESKReader reader("native_cpu");
  reader.load(container);
  return read_back(Decoder{[&](std::int64_t t) { return reader.reconstruct_single_frame(t); },
                           [&](std::int64_t r, std::int64_t c) { (void)reader.reconstruct_pixel_series(r, c); }},
                   source, nodata);
}

// First and last date of the dated files: the time range the network's time
// axis spans. The reader needs the same range to place the frames again.
std::pair<vesk::DateTime, vesk::DateTime> date_range(const fs::path& folder) {
  std::optional<vesk::DateTime> first, last;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file() || !geotiff_name(e.path())) continue;
    const auto date = vesk::extract_date_from_filename(e.path().filename().string());
    if (!date) continue;
    if (!first || *date < *first) first = date;
    if (!last || *last < *date) last = date;
  }
  if (!first) throw std::runtime_error("no dated GeoTIFF file in '" + folder.string() + "'");
  return {*first, *last};
}

NDArray<float> source_copy(const vesk::VESKCompressor& c) {
  return std::visit(
      [](const auto& v) {
        NDArray<float> f(v.shape());
        for (std::size_t i = 0; i < v.size(); ++i) f[i] = static_cast<float>(v[i]);
        return f;
      },
      *c.volume);
}

double ratio(std::uintmax_t a, std::uintmax_t b) { return b ? double(a) / double(b) : 0.0; }

// Values are trained, stored and compared after the scale: in physical
// units when the files declare their scale (or --scale-factor gives it).
struct Scale {
  double value = 1.0;
  std::string source;
};

Scale resolve_scale(const Settings& s) {
  Scale out{1.0, "--scale-factor"};
  if (s.scale_factor) {
    out.value = *s.scale_factor;
  } else if (const auto declared = vesk::declared_scale_factor(s.data, s.bands)) {
    out.value = *declared;
    out.source = "band scale metadata of the files";
  } else {
    out.source = "none declared by the files: values as stored";
  }
  fmt::print("scale factor {} ({})\n", out.value, out.source);
  return out;
}

// Reads an existing container against the source folder and summarises it.
int run_read_back(Settings s) {
  vesk::VESKDataset ds(s.read_back, {.mode = "native_cpu"});
  if (!s.bands_given) s.bands = static_cast<int>(ds.meta().n_bands());
  const Scale scale = resolve_scale(s);
  const auto t_load = Clock::now();
  const auto [start, end] = date_range(s.data);
  vesk::VESKCompressor c({.global_start_date = start, .global_end_date = end, .train_mode = "native_cpu"});
  c.load_dataset_folder(s.data, {.expected_bands = s.bands, .scale_factor = scale.value});
  const NDArray<float> source = source_copy(c);
  const NDArray<bool> nodata = *c.nodata_mask_vol;
  const double load_s = seconds_since(t_load);

  fmt::print("\nReading back {}...\n", s.read_back.string());
  const std::size_t T = source.dim(0), H = source.dim(1), W = source.dim(2), C = source.dim(3);
  const ReadBack rb = read_back(Decoder{[&](std::int64_t t) { return ds.read(t); },
                                        [&](std::int64_t r, std::int64_t col) { (void)ds.series(r, col); }},
                                source, nodata);

  const std::uintmax_t input_bytes = tif_bytes(s.data);
  const std::uintmax_t float32_bytes = source.size() * sizeof(float);
  const std::uintmax_t stored_bytes = fs::file_size(s.read_back);
  fmt::print("\n=== Summary: {} ===\n", s.data.string());
  fmt::print("cube            {} dates x {} x {} pixels x {} bands\n", T, H, W, C);
  fmt::print("input           {} bytes of GeoTIFF ({} bytes as float32)\n", input_bytes, float32_bytes);
  fmt::print("container       {} bytes  {} ({} chunk(s))\n", stored_bytes, s.read_back.string(),
             ds.manifest().chunks.size());
  fmt::print("ratio           {:.1f}x vs the GeoTIFF input, {:.1f}x vs float32\n", ratio(input_bytes, stored_bytes),
             ratio(float32_bytes, stored_bytes));
  fmt::print("scale factor    {} ({})\n", scale.value, scale.source);
  fmt::print("\nerror per band (valid values, stored value x {})\n", scale.value);
  fmt::print("band          RMSE          MAE          max\n");
  for (std::size_t b = 0; b < C; ++b) {
    fmt::print("{:>4}  {:>12.6g} {:>12.6g} {:>12.6g}\n", b + 1, rb.errors.rmse(b), rb.errors.mae(b), rb.errors.max[b]);
  }
  if (rb.errors.mismatches) fmt::print("warning: {} values changed between data and no data\n", rb.errors.mismatches);
  fmt::print("\n");
  if (s.encode_seconds >= 0) fmt::print("encode          {:.2f} s\n", s.encode_seconds);
  fmt::print("load source     {:.2f} s\n", load_s);
  fmt::print("decode          one frame {:.2f} ms, one pixel series {:.3f} ms (medians)\n",
             1e3 * median(rb.frame_seconds), 1e3 * median(rb.series_seconds));
  return 0;
}

int run(const Settings& s) {
  if (!s.read_back.empty()) return run_read_back(s);
  const Scale resolved = resolve_scale(s);
  const double scale = resolved.value;
  const std::string& scale_source = resolved.source;
  const fs::path container = s.out / "sample.vesk";
  const fs::path rectified = s.out / "sample-rectified.vesk";
  // Earlier containers stay until the new ones replace them; a rectified one
  // this run does not rewrite is stale and goes once the new plain one is in place.
  std::error_code ec;
  const bool had_rectified = fs::exists(rectified, ec);
  const fs::file_time_type rectified_before = had_rectified ? fs::last_write_time(rectified, ec) : fs::file_time_type{};

  // ---- encode ------------------------------------------------------------------
  const auto t_encode = Clock::now();
  const auto [start, end] = date_range(s.data);
  vesk::VESKCompressor c({.global_start_date = start, .global_end_date = end, .train_mode = "native_cpu"});
  c.load_dataset_folder(s.data, {.expected_bands = s.bands, .scale_factor = scale});
  // Preparation consumes the cube; keep what the read-back is measured against.
  NDArray<float> source = source_copy(c);
  const NDArray<bool> nodata = *c.nodata_mask_vol;
  const double load_s = seconds_since(t_encode);

  c.prepare_training_data_optimized();
  c.build_vesk_model({.xy_hash_size = s.hash_size,
                      .xy_base_resolution = 8,
                      .xy_n_levels = 6,
                      .xy_per_level_scale = 1.5,
                      .xy_features_per_level = 2,
                      .t_hash_size = s.hash_size - 2,
                      .t_base_resolution = 4,
                      .t_n_levels = 4,
                      .t_per_level_scale = 1.6,
                      .t_features_per_level = 2,
                      .spatial_scale = 1.0,
                      .decoder_hidden = 32,
                      .n_hidden_layers = 1});
  const auto t_fit = Clock::now();
  c.fit({.epochs = s.epochs, .batch_size = s.batch_size, .lr = s.lr});
  const double fit_s = seconds_since(t_fit);
  const auto t_save = Clock::now();
  // The output folder is made only once training has accepted the settings,
  // and goes again with a save that fails: a refused run leaves nothing.
  const std::optional<fs::path> made = first_missing(s.out);
  try {
    fs::create_directories(s.out);
    // Clouds differ from date to date: the mask is stored per frame.
    c.save_vesk(container, {.quantization_bit = s.quantization_bit,
                            .mask_mode = "dynamic",
                            .save_residuals = true,
                            .residual_threshold = s.residual_threshold});
  } catch (...) {
    if (made) fs::remove_all(*made, ec);
    throw;
  }
  const double save_s = seconds_since(t_save);
  const double encode_s = seconds_since(t_encode);

  // ---- read back -----------------------------------------------------------------
  fmt::print("\nReading back...\n");
  const ReadBack plain = read_back(container, source, nodata);
  bool has_rectified = fs::exists(rectified, ec);
  if (has_rectified && had_rectified && fs::last_write_time(rectified, ec) == rectified_before) {
    fs::remove(rectified, ec);
    has_rectified = false;
  }
  const ReadBack corrected = has_rectified ? read_back(rectified, source, nodata) : plain;

  // ---- summary ---------------------------------------------------------------------
  const std::size_t T = source.dim(0), H = source.dim(1), W = source.dim(2), C = source.dim(3);
  const std::uintmax_t input_bytes = tif_bytes(s.data);
  const std::uintmax_t float32_bytes = source.size() * sizeof(float);
  const std::uintmax_t plain_bytes = fs::file_size(container);
  const std::uintmax_t stored_bytes = has_rectified ? fs::file_size(rectified) : plain_bytes;

  fmt::print("\n=== Summary: {} ===\n", s.data.string());
  fmt::print("cube            {} dates x {} x {} pixels x {} bands\n", T, H, W, C);
  fmt::print("input           {} bytes of GeoTIFF ({} bytes as float32)\n", input_bytes, float32_bytes);
  fmt::print("container       {} bytes  {}\n", stored_bytes, (has_rectified ? rectified : container).string());
  fmt::print("                ({} bytes without the residual track: {})\n", plain_bytes, container.string());
  fmt::print("ratio           {:.1f}x vs the GeoTIFF input, {:.1f}x vs float32 (without residuals {:.1f}x, {:.1f}x)\n",
             ratio(input_bytes, stored_bytes), ratio(float32_bytes, stored_bytes), ratio(input_bytes, plain_bytes),
             ratio(float32_bytes, plain_bytes));
  if (!has_rectified) fmt::print("                no value was off by more than the threshold: no residual track\n");
  fmt::print("settings        {} epochs, batch {}, lr {}, hash 2^{}, {}-bit weights, residual threshold {}\n", s.epochs,
             s.batch_size, s.lr, s.hash_size, s.quantization_bit, s.residual_threshold);
  fmt::print("scale factor    {} ({})\n", scale, scale_source);
  fmt::print("\nerror per band (valid values, stored value x {}{})\n", scale,
             scale_source.starts_with("band") ? ": the physical units the files declare" : "");
  fmt::print("band     RMSE before   MAE before   max before  |   RMSE after    MAE after    max after\n");
  for (std::size_t b = 0; b < C; ++b) {
    fmt::print("{:>4}  {:>12.6g} {:>12.6g} {:>12.6g}  | {:>12.6g} {:>12.6g} {:>12.6g}\n", b + 1, plain.errors.rmse(b),
               plain.errors.mae(b), plain.errors.max[b], corrected.errors.rmse(b), corrected.errors.mae(b),
               corrected.errors.max[b]);
  }
  if (plain.errors.mismatches || corrected.errors.mismatches) {
    fmt::print("warning: {} / {} values changed between data and no data\n", plain.errors.mismatches,
               corrected.errors.mismatches);
  }
  fmt::print("\nencode          {:.2f} s (load {:.2f} s, training {:.2f} s, residuals and save {:.2f} s)\n", encode_s,
             load_s, fit_s, save_s);
  fmt::print("decode          one frame {:.2f} ms, one pixel series {:.3f} ms (medians, with residuals)\n",
             1e3 * median(corrected.frame_seconds), 1e3 * median(corrected.series_seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"encode_read: encode a folder of dated GeoTIFFs into a .vesk container, read it back, summarise"};
  app.add_option("--data", s.data, "Folder of dated GeoTIFFs (scripts/make-sample.sh writes one)")
      ->check(CLI::ExistingDirectory)
      ->capture_default_str();
  app.add_option("--out", s.out, "Folder for sample.vesk and sample-rectified.vesk")->capture_default_str();
  CLI::Option* bands =
      app.add_option("--bands", s.bands, "Bands per file (with --read-back: those the container records)")
          ->check(CLI::Range(1, 64))
          ->capture_default_str();
  app.add_option("--scale-factor", s.scale_factor,
                 "Multiplied into every stored value (default: the scale the files declare in their band "
                 "metadata, else 1)");
  app.add_option("--epochs", s.epochs, "Training epochs")->check(CLI::Range(1, 10000))->capture_default_str();
  app.add_option("--batch-size", s.batch_size, "Samples per training step")
      ->check(CLI::Range(std::int64_t{256}, std::int64_t{1} << 24))
      ->capture_default_str();
  app.add_option("--lr", s.lr, "Learning rate")->check(CLI::PositiveNumber)->capture_default_str();
  app.add_option("--hash-size", s.hash_size, "log2 of the spatial hash table size")
      ->check(CLI::Range(8, 22))
      ->capture_default_str();
  app.add_option("--quantization-bit", s.quantization_bit, "8 or 16: integer hash-grid weights; 0: every weight as float16")
      ->check(CLI::IsMember({0, 8, 16}))
      ->capture_default_str();
  app.add_option("--residual-threshold", s.residual_threshold,
                 "Largest error left uncorrected by the residual track, in the units after the scale factor")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--read-back", s.read_back, "Read this container instead of encoding one, and summarise it")
      ->check(CLI::ExistingFile);
  app.add_option("--encode-seconds", s.encode_seconds, "Encoding time to show in the read-back summary");
  CLI11_PARSE(app, argc, argv);
  s.bands_given = bands->count() > 0;
  try {
    return run(s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "encode_read: error: {}\n", e.what());
    return 1;
  }
}
