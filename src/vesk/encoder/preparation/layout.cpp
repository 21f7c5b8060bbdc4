// Native training layout: per-band normalisation of the cube in place (on
// worker threads for large cubes), block regrouping, coordinate and time
// tables; the streaming set-up; the block slot map; the streamed pool
// transform.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>

#include "vesk/core/band_span.hpp"
#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/replay/replay.hpp"
#include "vesk/encoder/value_span.hpp"
#include "vesk/format/convert.hpp"
#include "vesk/native/work_pool.hpp"

namespace vesk {
namespace {

constexpr std::size_t kRowsPerWorker = 1000000;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const char* py_bool(bool b) { return b ? "True" : "False"; }

// Element access in the cube's own type: arithmetic happens in float and each
// result is rounded to the element type, as float16 arithmetic would round it.
inline float load(float x) { return x; }
inline float load(half x) { return x.to_float(); }
template <typename T>
inline T store(float x);
template <>
inline float store<float>(float x) {
  return x;
}
template <>
inline half store<half>(float x) {
  return half(x);
}
template <typename T>
inline float round_to(float x) {
  return load(store<T>(x));
}

using Span = std::pair<std::size_t, std::size_t>;

// Runs fn(k, spans[k]) for every span, one thread per span when there are
// several; the spans the system gives no thread for run on the calling
// thread. Every thread is joined before the first error (if any) is rethrown.
template <typename Fn>
void run_spans(const std::vector<Span>& spans, Fn&& fn) {
  if (spans.size() == 1) {
    fn(std::size_t{0}, spans[0]);
    return;
  }
  std::vector<std::exception_ptr> errors(spans.size());
  const auto run = [&](std::size_t k) {
    try {
      fn(k, spans[k]);
    } catch (...) {
      errors[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(spans.size());
  std::size_t k = 0;
  try {
    for (; k < spans.size(); ++k) threads.push_back(start_thread("a preparation thread", [&run, k] { run(k); }));
  } catch (...) {
    // An address-space or thread limit, or no memory for another thread's
    // state: the rest run here, and the threads started are joined below.
    for (; k < spans.size(); ++k) run(k);
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// Working state of one in-memory preparation, read by the span workers.
template <typename T>
struct PrepState {
  T* values = nullptr;            // N x C, transformed in place
  const bool* valid = nullptr;    // N
  std::size_t channel_count = 0;  // C
  bool all_valid = true;
  std::vector<float> channel_min;  // C, values of T
  std::vector<float> denominator;  // C, the float32 spans (band_divisor)
};

// Per band: minimum and maximum of the finite values in the span's valid rows
// (+inf and -inf when there is none), and their magnitudes into `kept` (one
// per band) when it is given.
template <typename T>
std::pair<std::vector<float>, std::vector<float>> local_range(const PrepState<T>& s, Span bounds,
                                                              std::vector<KeptMagnitudes>* kept) {
  const std::size_t C = s.channel_count;
  std::vector<float> cmin(C, kInf), cmax(C, -kInf);
  for (std::size_t r = bounds.first; r < bounds.second; ++r) {
    if (!s.all_valid && !s.valid[r]) continue;
    const T* row = s.values + r * C;
    for (std::size_t c = 0; c < C; ++c) {
      const float x = load(row[c]);
      if (!std::isfinite(x)) continue;
      if (x < cmin[c]) cmin[c] = x;
      if (x > cmax[c]) cmax[c] = x;
      if (kept) (*kept)[c].add(x);
    }
  }
  return {std::move(cmin), std::move(cmax)};
}

// The scale the loader took band `c` of the cube to (its "scale_factor": one
// number, or one per band), when it is not 1.
std::optional<double> loaded_scale(const Json& meta_info, std::size_t c) {
  if (!meta_info.is_object() || !meta_info.contains("scale_factor")) return std::nullopt;
  const Json& f = meta_info["scale_factor"];
  const Json* v = f.is_array() ? (c < f.size() ? &f[c] : nullptr) : &f;
  if (v == nullptr || !v->is_number() || v->get<double>() == 1.0) return std::nullopt;
  return v->get<double>();
}

// A cube every pixel of which is no data although a band holds data (a
// pixel is no data when any of its bands is) would train on nothing and
// read back no value: refused, naming the band that takes every pixel out.
template <typename T>
void check_some_pixel_holds_data(const VESKCompressor& self, const T* values, std::size_t N, std::size_t C) {
  std::vector<bool> has_data(C, false), has_gaps(C, false);
  for (std::size_t r = 0; r < N; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      if (std::isfinite(load(values[r * C + c]))) {
        has_data[c] = true;
      } else {
        has_gaps[c] = true;
      }
    }
  }
  const auto& range = self.volume_valid_range;
  const std::string causes =
      range ? fmt::format(
                  "the files' nodata value, NaN, masked or outside LoadDatasetFolderOptions::valid_range "
                  "[{:.6g}, {:.6g}]",
                  range->first, range->second)
            : std::string("the files' nodata value, NaN or masked");
  const auto refusal = no_pixel_refusal(
      has_data, has_gaps, causes, " (LoadDatasetFolderOptions::expected_bands reads only the first bands of each file)",
      range ? "LoadDatasetFolderOptions::valid_range" : "");
  if (refusal) throw ValueError(*refusal);
}

// The element rule on the span's rows: valid finite x -> (x - min) / denominator
// (two roundings), rows without data -> 0.0, non-finite values of valid rows -> NaN.
template <typename T>
void normalize_range(const PrepState<T>& s, Span bounds) {
  const std::size_t C = s.channel_count;
  const T zero = store<T>(0.0f);
  const T nan = store<T>(kNaN);
  for (std::size_t r = bounds.first; r < bounds.second; ++r) {
    T* row = s.values + r * C;
    if (!s.valid[r]) {
      std::fill(row, row + C, zero);
      continue;
    }
    for (std::size_t c = 0; c < C; ++c) {
      const float x = load(row[c]);
      if (std::isfinite(x)) {
        const float shifted = round_to<T>(x - s.channel_min[c]);
        row[c] = store<T>(shifted / s.denominator[c]);
      } else {
        row[c] = nan;
      }
    }
  }
}

// Cell centres of an nbh x nbw grid: row i * nbw + j holds ((j + 0.5) / nbw, (i + 0.5) / nbh).
NDArray<float> cell_coordinates(std::size_t nbh, std::size_t nbw) {
  NDArray<float> xyz(Shape{nbh * nbw, 2});
  std::vector<float> xs(nbw), ys(nbh);
  for (std::size_t j = 0; j < nbw; ++j) xs[j] = (static_cast<float>(j) + 0.5f) / static_cast<float>(nbw);
  for (std::size_t i = 0; i < nbh; ++i) ys[i] = (static_cast<float>(i) + 0.5f) / static_cast<float>(nbh);
  float* out = xyz.data();
  for (std::size_t i = 0; i < nbh; ++i) {
    for (std::size_t j = 0; j < nbw; ++j) {
      *out++ = xs[j];
      *out++ = ys[i];
    }
  }
  return xyz;
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Regroups a (K, H, W, C) cube into (K * nbh * nbw) samples of bh * bw * C
// values: column (di * bw + dj) * C + c of block (i, j) holds band c of pixel
// (i * bh + di, j * bw + dj); positions beyond the raster stay zero.
template <typename T>
NDArray<T> regroup_blocks(const T* src, std::size_t K, std::size_t H, std::size_t W, std::size_t C, std::size_t bh,
                          std::size_t bw) {
  const std::size_t nbh = ceil_div(H, bh), nbw = ceil_div(W, bw);
  const std::size_t width = bh * bw * C;
  NDArray<T> out(Shape{K * nbh * nbw, width});
  T* dst = out.data();
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t i = 0; i < nbh; ++i) {
      for (std::size_t j = 0; j < nbw; ++j) {
        T* sample = dst + ((k * nbh + i) * nbw + j) * width;
        for (std::size_t di = 0; di < bh; ++di) {
          const std::size_t y = i * bh + di;
          if (y >= H) break;
          for (std::size_t dj = 0; dj < bw; ++dj) {
            const std::size_t x = j * bw + dj;
            if (x >= W) break;
            std::copy_n(src + ((k * H + y) * W + x) * C, C, sample + (di * bw + dj) * C);
          }
        }
      }
    }
  }
  return out;
}

// One flag per block: any valid pixel inside the raster.
NDArray<bool> regroup_mask(const bool* valid, std::size_t K, std::size_t H, std::size_t W, std::size_t bh,
                           std::size_t bw) {
  const std::size_t nbh = ceil_div(H, bh), nbw = ceil_div(W, bw);
  NDArray<bool> out(Shape{K * nbh * nbw}, false);
  for (std::size_t k = 0; k < K; ++k) {
    for (std::size_t y = 0; y < H; ++y) {
      const bool* row = valid + (k * H + y) * W;
      bool* blocks = out.data() + (k * nbh + y / bh) * nbw;
      for (std::size_t x = 0; x < W; ++x) {
        if (row[x]) blocks[x / bw] = true;
      }
    }
  }
  return out;
}

template <typename To, typename From>
NDArray<To> convert_array(NDArray<From>&& a) {
  if constexpr (std::is_same_v<To, From>) {
    return std::move(a);
  } else {
    NDArray<To> out(a.shape());
    if constexpr (std::is_same_v<To, float>) {
      halves_to_floats(a.data(), out.data(), a.size());
    } else {
      floats_to_halves(a.data(), out.data(), a.size());
    }
    return out;
  }
}

// Normalised frame times from meta_info["t_norms"], checked against the frame count.
NDArray<float> time_table(const Json& meta_info, std::size_t frames) {
  if (!meta_info.is_object() || !meta_info.contains("t_norms")) throw KeyError("'t_norms'");
  const Json& t = meta_info["t_norms"];
  if (!t.is_array()) throw ValueError("meta_info 't_norms' must be a list of numbers");
  if (t.size() != frames) {
    throw ValueError("meta_info 't_norms' has " + std::to_string(t.size()) + " entries for " + std::to_string(frames) +
                     " frames");
  }
  NDArray<float> out(Shape{frames});
  for (std::size_t k = 0; k < frames; ++k) {
    if (!t[k].is_number()) throw ValueError("meta_info 't_norms' must be a list of numbers");
    out[k] = static_cast<float>(t[k].get<double>());
  }
  return out;
}

void check_block_size(std::array<int, 2> block) {
  if (block[0] < 1 || block[1] < 1) {
    throw ValueError(fmt::format("block_size must hold two positive integers, got ({}, {})", block[0], block[1]));
  }
}

std::int64_t json_int(const Json& v, const char* what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isfinite(d) && std::fabs(d) < 9.0e18) return static_cast<std::int64_t>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw ValueError(std::string(what) + " must be an integer, got " + v.dump());
}

// The model configuration's block size; (1, 1) when the entry is absent.
std::pair<std::int64_t, std::int64_t> config_block_size(const Json& config) {
  if (config.is_null()) throw RuntimeError("the model configuration is not built yet (call build_vesk_model first)");
  if (!config.is_object() || !config.contains("block_size")) return {1, 1};
  const Json& b = config["block_size"];
  if (!b.is_array() || b.size() != 2) throw ValueError("config 'block_size' must hold exactly two values");
  const std::int64_t bh = json_int(b[0], "config 'block_size'");
  const std::int64_t bw = json_int(b[1], "config 'block_size'");
  if (bh < 1 || bw < 1) throw ValueError(fmt::format("config 'block_size' must be positive, got [{}, {}]", bh, bw));
  return {bh, bw};
}

template <typename T>
void prepare_values(VESKCompressor& self, NDArray<T> cube, const NDArray<bool>& nodata, bool use_log,
                    bool force_zero_training, std::array<int, 2> block, std::size_t prep_threads,
                    NDArray<float> time_lut) {
  const std::size_t T_ = cube.dim(0), H = cube.dim(1), W = cube.dim(2), C = cube.dim(3);
  const std::size_t N = T_ * H * W;
  T* values = cube.data();

  // A. Zero the no-data rows; validity per row.
  const bool* raw_nodata = nodata.data();
  const bool has_nodata = std::any_of(raw_nodata, raw_nodata + N, [](bool b) { return b; });
  // Trained as 0, a no-data pixel is data.
  if (!force_zero_training && N > 0 && std::all_of(raw_nodata, raw_nodata + N, [](bool b) { return b; })) {
    check_some_pixel_holds_data(self, values, N, C);
  }
  if (has_nodata) {
    const T zero = store<T>(0.0f);
    for (std::size_t r = 0; r < N; ++r) {
      if (raw_nodata[r]) std::fill(values + r * C, values + (r + 1) * C, zero);
    }
  }
  NDArray<bool> valid_mask(Shape{N}, true);
  if (!force_zero_training && has_nodata) {
    for (std::size_t r = 0; r < N; ++r) valid_mask[r] = !raw_nodata[r];
  }
  if (use_log) {
    // log1p of a value at or below -1 is no number: left out of training,
    // it would read back as a value the band never held there.
    std::vector<float> least(C, kInf);
    for (std::size_t r = 0; r < N; ++r) {
      if (!valid_mask[r]) continue;
      for (std::size_t c = 0; c < C; ++c) least[c] = std::min(least[c], load(values[r * C + c]));
    }
    for (std::size_t c = 0; c < C; ++c) {
      if (const auto refusal = log_refusal(fmt::format("band {}", c + 1), least[c], "PrepareOptions::use_log")) {
        throw ValueError(*refusal);
      }
    }
    for (std::size_t k = 0; k < N * C; ++k) values[k] = store<T>(std::log1p(load(values[k])));
  }
  self.meta_info["use_log"] = use_log;

  // B. Spans.
  PrepState<T> state;
  state.values = values;
  state.valid = valid_mask.data();
  state.channel_count = C;
  state.all_valid = std::all_of(valid_mask.begin(), valid_mask.end(), [](bool b) { return b; });
  std::vector<Span> spans;
  if (prep_threads >= 2) {
    for (std::size_t k = 0; k < prep_threads; ++k) spans.emplace_back(k * N / prep_threads, (k + 1) * N / prep_threads);
  } else {
    spans.emplace_back(0, N);
  }

  // C. Ranges. A valid range has taken its values out, and what it keeps is
  // judged as any cube's values are. A cube its caller judged before is not
  // judged again, nor one the loader normalised by its range.
  const bool ranged = self.volume_normalised_by || self.volume_values_judged;
  std::vector<std::pair<std::vector<float>, std::vector<float>>> parts(spans.size());
  std::vector<std::vector<KeptMagnitudes>> kept(ranged ? 0 : spans.size(), std::vector<KeptMagnitudes>(C));
  run_spans(spans, [&](std::size_t k, Span s) { parts[k] = local_range(state, s, ranged ? nullptr : &kept[k]); });
  std::vector<float> cmin(C, kInf), cmax(C, -kInf);
  for (const auto& [pmin, pmax] : parts) {
    for (std::size_t c = 0; c < C; ++c) {
      cmin[c] = std::min(cmin[c], pmin[c]);
      cmax[c] = std::max(cmax[c], pmax[c]);
    }
  }
  for (std::size_t k = 1; k < kept.size(); ++k) {
    for (std::size_t c = 0; c < C; ++c) kept[0][c].merge(kept[k][c]);
  }
  // A band the float32 arithmetic cannot bring back would train, and read
  // back as infinities or no numbers at all, or as wrong numbers where its
  // small values lie too far below its largest: refused before it trains.
  for (std::size_t c = 0; c < C; ++c) {
    const std::string band = fmt::format("band {}", c + 1);
    const std::optional<double> scale = loaded_scale(self.meta_info, c);
    const std::string under = scale ? fmt::format(" under scale_factor {}", *scale) : std::string();
    if (std::isfinite(cmin[c]) && std::isfinite(cmax[c]) && !kept_span_reads_back(cmin[c], cmax[c])) {
      throw ValueError(span_refusal(band, cmin[c], cmax[c], under, kLoadedFillValueRemedy));
    }
    if (kept.empty()) continue;
    const std::optional<FarValues> far = far_values(kept[0][c]);
    if (far && holds_far_fill(*far)) {
      throw ValueError(far_fill_refusal(band, *far, under, scale.value_or(1.0), kLoadedFillValueRemedy, "", c + 1));
    }
    if (!far) continue;
    NoiseTally noise;
    noise.add(*far, scale.value_or(1.0));
    if (const auto line = noise.line(band, c + 1)) vesk::lib_print("{}\n", *line);
  }
  self.volume_valid_range.reset();
  self.volume_values_judged = false;
  // The divisor is the span the readers multiply by (float32, whatever the
  // element type), so that what reads back is what trained.
  state.channel_min.resize(C);
  state.denominator.resize(C);
  for (std::size_t c = 0; c < C; ++c) {
    if (!std::isfinite(cmin[c]) || !std::isfinite(cmax[c])) {
      cmin[c] = 0.0f;
      cmax[c] = 1.0f;
    }
    state.channel_min[c] = cmin[c];
    state.denominator[c] = band_divisor(cmin[c], cmax[c]);
  }

  // D. Normalisation, over the same spans.
  run_spans(spans, [&](std::size_t, Span s) { normalize_range(state, s); });

  // E. Ranges, report, pixel mask.
  std::vector<std::array<double, 2>> ranges(C);
  Json data_range = Json::array();
  // A cube that arrived already normalised by a physical range (the Zarr
  // loader) gets ranges composed back into physical units, so that readers
  // denormalise to physical values as for every other input. The log
  // transform is not linear and keeps the ranges of the values it saw.
  std::optional<std::pair<double, double>> physical;
  if (self.volume_normalised_by && !use_log) physical = self.volume_normalised_by;
  self.volume_normalised_by.reset();
  for (std::size_t c = 0; c < C; ++c) {
    ranges[c] = {static_cast<double>(cmin[c]), static_cast<double>(cmax[c])};
    if (physical) {
      // The loader's own step, undone: it subtracted the float32 low bound
      // and divided by the float32 span of the valid range.
      const float low = static_cast<float>(physical->first), high = static_cast<float>(physical->second);
      const double den = band_divisor(low, high);
      ranges[c] = {low + ranges[c][0] * den, low + ranges[c][1] * den};
    }
    data_range.push_back(Json::array({ranges[c][0], ranges[c][1]}));
    vesk::lib_print("    Band {}: Range [{:.4f}, {:.4f}]\n", c, ranges[c][0], ranges[c][1]);
  }
  self.channel_ranges = ranges;
  self.meta_info["original_shape"] = Json::array({T_, H, W, C});
  self.native_pixel_mask = valid_mask;

  // F. Blocks.
  const std::size_t bh = static_cast<std::size_t>(block[0]), bw = static_cast<std::size_t>(block[1]);
  std::size_t nbh = H, nbw = W;
  NDArray<T> samples;
  NDArray<bool> sample_mask;
  if (bh != 1 || bw != 1) {
    nbh = ceil_div(H, bh);
    nbw = ceil_div(W, bw);
    samples = regroup_blocks(values, T_, H, W, C, bh, bw);
    sample_mask = regroup_mask(valid_mask.data(), T_, H, W, bh, bw);
    cube = NDArray<T>();
    self.meta_info["height"] = nbh;
    self.meta_info["width"] = nbw;
    self.meta_info["padded_shape"] = Json::array({T_, nbh * bh, nbw * bw, C});
    vesk::lib_print(" -> Native block reshape: {}x{} -> {}x{}, output={}\n", H, W, nbh, nbw, bh * bw * C);
  } else {
    cube.reshape(Shape{N, C});
    samples = std::move(cube);
    sample_mask = std::move(valid_mask);
  }

  // G. Tables and metadata.
  self.xyz_cache = cell_coordinates(nbh, nbw);
  self.time_lut = std::move(time_lut);
  if (self.dtype_np == VolumeDType::float32) {
    self.cpu_values = Volume(convert_array<float>(std::move(samples)));
  } else {
    self.cpu_values = Volume(convert_array<half>(std::move(samples)));
  }
  self.cpu_mask = std::move(sample_mask);
  self.meta_info["data_range"] = std::move(data_range);
  self.meta_info["block_size"] = Json::array({bh, bw});
  self.meta_info["pixel_norm_params"] = Json::object({{"H", nbh}, {"W", nbw}});
  vesk::lib_print(" -> Native spatial cache created: Shape ({}, 2)\n", nbh * nbw);
  vesk::lib_print("Ready for Native Training.\n");
  std::fflush(stdout);
}

}  // namespace

std::size_t native_prep_thread_count(std::size_t rows) {
  long long requested;
  if (const auto env = env_int_opt("VESKLIB_NATIVE_PREP_THREADS")) {
    if (*env <= 0) throw ValueError("VESKLIB_NATIVE_PREP_THREADS must be positive");
    requested = *env;
  } else {
    const unsigned processors = static_cast<unsigned>(native::detail::usable_cores());
    requested = std::min<long long>(processors == 0 ? 1 : processors, 8);
  }
  const std::size_t cap = std::max<std::size_t>(1, rows / kRowsPerWorker);
  return std::min(static_cast<std::size_t>(requested), cap);
}

void VESKCompressor::prepare_training_data_native(bool use_log, int norm_mode, bool force_zero_training,
                                                  std::array<int, 2> block_size) {
  if (norm_mode != 3) throw ValueError("native training integration currently requires cords_norm_mode=3");
  if (streaming_source) {
    prepare_streaming(use_log, block_size);
  } else {
    prepare_in_memory(use_log, force_zero_training, block_size);
  }
}

void VESKCompressor::prepare_in_memory(bool use_log, bool force_zero_training, std::array<int, 2> block_size) {
  if (!volume || !nodata_mask_vol) {
    throw RuntimeError("native data preparation requires an in-memory volume and mask");
  }
  vesk::lib_print("[Native] Preparing NDArray training data (Force Zero Training: {})...\n", py_bool(force_zero_training));
  std::fflush(stdout);

  // Everything that can be wrong with the input is found before the cube is
  // touched, so a failed call leaves the compressor's cube as it was.
  const Shape shape = volume_shape(*volume);
  if (shape.size() != 4) {
    throw ValueError("native data preparation needs a (frames, rows, columns, bands) volume, got shape " +
                     shape_str(shape));
  }
  const std::size_t pixels = shape[0] * shape[1] * shape[2];
  if (nodata_mask_vol->size() != pixels) {
    throw ValueError("the no-data mask has " + std::to_string(nodata_mask_vol->size()) + " elements, the volume " +
                     shape_str(shape) + " has " + std::to_string(pixels) + " pixels");
  }
  check_block_size(block_size);
  NDArray<float> times = time_table(meta_info, shape[0]);
  const std::size_t prep_threads = native_prep_thread_count(pixels);

  Volume cube = std::move(*volume);
  NDArray<bool> nodata = std::move(*nodata_mask_vol);
  volume.reset();
  nodata_mask_vol.reset();
  std::visit(
      [&](auto& array) {
        prepare_values(*this, std::move(array), nodata, use_log, force_zero_training, block_size, prep_threads,
                       std::move(times));
      },
      cube);
}

void VESKCompressor::prepare_streaming(bool use_log, std::array<int, 2> block_size) {
  const auto valid_range = streaming_source->valid_range();
  if (!valid_range) throw ValueError("native streaming requires input_valid_range");
  const std::int64_t h = streaming_source->height(), w = streaming_source->width();
  const std::int64_t t = streaming_source->n_timesteps(), c = streaming_source->n_bands();
  if (h < 0 || w < 0 || t < 0 || c < 0) {
    throw ValueError(fmt::format("streaming source has a negative size ({}, {}, {}, {})", t, h, w, c));
  }
  check_block_size(block_size);
  const std::size_t H = static_cast<std::size_t>(h), W = static_cast<std::size_t>(w);
  const std::size_t T_ = static_cast<std::size_t>(t), C = static_cast<std::size_t>(c);
  const std::size_t bh = static_cast<std::size_t>(block_size[0]), bw = static_cast<std::size_t>(block_size[1]);
  const std::size_t nbh = ceil_div(H, bh), nbw = ceil_div(W, bw);
  NDArray<float> times = time_table(meta_info, T_);

  xyz_cache = cell_coordinates(nbh, nbw);
  time_lut = std::move(times);
  cpu_values.reset();
  cpu_mask.reset();
  // A mask of an earlier in-memory cube describes other frames.
  native_pixel_mask.reset();

  float low = static_cast<float>(valid_range->first), high = static_cast<float>(valid_range->second);
  // The range bounds what the source keeps: one reaching -1 or below may
  // keep a value log1p makes no number of.
  if (use_log && low <= -1.0f) {
    throw ValueError(fmt::format(
        "the streaming source keeps values down to input_valid_range's low bound {:.6g}, and use_log cannot take a "
        "value at or below -1: its log1p is no number; set PrepareOptions::use_log to false for this input",
        valid_range->first));
  }
  if (use_log) {
    low = std::log1p(low);
    high = std::log1p(high);
  }
  std::vector<std::array<double, 2>> ranges(C, {static_cast<double>(low), static_cast<double>(high)});
  Json data_range = Json::array();
  for (const auto& r : ranges) data_range.push_back(Json::array({r[0], r[1]}));
  channel_ranges = std::move(ranges);

  meta_info["data_range"] = std::move(data_range);
  meta_info["use_log"] = use_log;
  meta_info["block_size"] = Json::array({bh, bw});
  meta_info["height"] = nbh;
  meta_info["width"] = nbw;
  meta_info["pixel_norm_params"] = Json::object({{"H", nbh}, {"W", nbw}});
  meta_info["original_shape"] = Json::array({T_, H, W, C});
  meta_info["padded_shape"] = Json::array({T_, nbh * bh, nbw * bw, C});
  vesk::lib_print(" -> Native streaming spatial cache: Shape ({}, 2)\n", nbh * nbw);
  vesk::lib_print("Ready for Native Streaming Training.\n");
  std::fflush(stdout);
}

NDArray<bool> VESKCompressor::streamed_pixel_mask() const {
  if (!streaming_source) throw RuntimeError("the streamed pixel mask needs a streaming source");
  return streamed_validity(*streaming_source, streaming_chunk_size.value_or(kDefaultStreamingChunk),
                           "Native Streaming Mask");
}

NDArray<bool> streamed_validity(StreamingSource& source, std::int64_t frames_per_read, const std::string& label) {
  const std::int64_t t = source.n_timesteps(), h = source.height(), w = source.width(), c = source.n_bands();
  if (h < 0 || w < 0 || t < 0 || c < 0) {
    throw ValueError(fmt::format("streaming source has a negative size ({}, {}, {}, {})", t, h, w, c));
  }
  const std::size_t frame = static_cast<std::size_t>(h * w), C = static_cast<std::size_t>(c);
  NDArray<bool> valid(Shape{static_cast<std::size_t>(t), static_cast<std::size_t>(h), static_cast<std::size_t>(w)},
                      true);
  const std::int64_t chunk = std::max<std::int64_t>(1, frames_per_read);
  ProgressBar bar(label, t > 0 ? (t + chunk - 1) / chunk : 0, {.unit = "chunk"});
  std::vector<std::int64_t> frames;
  for (std::int64_t start = 0; start < t; start += chunk) {
    const std::int64_t end = std::min(start + chunk, t);
    frames.clear();
    for (std::int64_t f = start; f < end; ++f) frames.push_back(f);
    const Volume pool = source.read_timesteps(frames);
    std::visit(
        [&](const auto& a) {
          const std::size_t pixels = frames.size() * frame;
          if (a.size() != pixels * C) {
            throw ValueError(fmt::format("frames {} to {} of the streaming source gave {} values; the mask needs {}",
                                         start, end - 1, a.size(), pixels * C));
          }
          const auto* values = a.data();
          bool* out = valid.data() + static_cast<std::size_t>(start) * frame;
          for (std::size_t p = 0; p < pixels; ++p) {
            for (std::size_t b = 0; b < C; ++b) {
              if (!std::isfinite(load(values[p * C + b]))) {
                out[p] = false;
                break;
              }
            }
          }
        },
        pool);
    bar.update();
  }
  bar.close();
  return valid;
}

// ---------------------------------------------------------------------------
// Block slot map

BlockSlotInfo VESKCompressor::native_block_slot_info(std::span<const std::int64_t> frame_indices,
                                                     std::span<const std::int64_t> block_spatial_indices) const {
  if (frame_indices.size() != block_spatial_indices.size()) {
    throw ValueError(fmt::format("frame_indices ({}) and block_spatial_indices ({}) differ in length",
                                 frame_indices.size(), block_spatial_indices.size()));
  }
  const auto [bh, bw] = config_block_size(config);
  if (!meta_info.is_object() || !meta_info.contains("original_shape") || !meta_info["original_shape"].is_array() ||
      meta_info["original_shape"].size() < 3) {
    throw TypeError("meta_info has no 'original_shape' [T, H, W, C]; prepare the training data first");
  }
  const std::int64_t H = json_int(meta_info["original_shape"][1], "original_shape");
  const std::int64_t W = json_int(meta_info["original_shape"][2], "original_shape");
  if (!meta_info.contains("width")) throw KeyError("'width'");
  const std::int64_t grid_width = json_int(meta_info["width"], "meta_info 'width'");
  if (grid_width < 1) throw ValueError("meta_info 'width' must be positive");

  // One block layout rule for every replay and for training.
  const detail::BlockGrid grid{grid_width, H, W, bh, bw, native_pixel_mask ? &*native_pixel_mask : nullptr};
  return grid.slot_info(frame_indices, block_spatial_indices);
}

// ---------------------------------------------------------------------------
// Streamed pools

NDArray<float> VESKCompressor::transform_native_streaming_pool(Volume pool) const {
  NDArray<float> arr = std::visit([](auto& a) { return convert_array<float>(std::move(a)); }, pool);

  if (meta_info.is_object() && meta_info.contains("use_log") && format_detail::truthy(meta_info["use_log"])) {
    if (!streaming_source)
      throw RuntimeError("the log step of a streamed pool needs the compressor's streaming source");
    const auto valid_range = streaming_source->valid_range();
    if (!valid_range) throw ValueError("native streaming requires input_valid_range");
    // The source normalised by the float32 span of the valid range; the
    // layout is normalised by the span of its logarithms, as "data_range"
    // records it for the readers.
    const float low32 = static_cast<float>(valid_range->first);
    const float high32 = static_cast<float>(valid_range->second);
    const float scale = band_divisor(low32, high32);
    const float low_l = std::log1p(low32);
    const float high_l = std::log1p(high32);
    const float span = band_divisor(low_l, high_l);
    for (float& x : arr) {
      float v = x * scale;
      v = v + low32;
      v = std::log1p(v);
      v = v - low_l;
      x = v / span;
    }
  }

  const auto [bh, bw] = config_block_size(config);
  if (bh == 1 && bw == 1) return arr;
  if (arr.ndim() != 4) {
    throw ValueError("a streamed pool must be (frames, rows, columns, bands), got shape " + shape_str(arr.shape()));
  }
  const std::size_t K = arr.dim(0), H = arr.dim(1), W = arr.dim(2), C = arr.dim(3);
  const std::size_t ubh = static_cast<std::size_t>(bh), ubw = static_cast<std::size_t>(bw);
  NDArray<float> blocks = regroup_blocks(arr.data(), K, H, W, C, ubh, ubw);
  blocks.reshape(Shape{K, ceil_div(H, ubh), ceil_div(W, ubw), ubh * ubw * C});
  return blocks;
}

}  // namespace vesk
