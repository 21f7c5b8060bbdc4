// Host-side building blocks of native training: batch sizing, loss weights,
// the float16 target mirror, batch gathering and the batch producer thread.

#include "vesk/encoder/training/native_training.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <numbers>
#include <numeric>
#include <random>
#include <sstream>

#include "vesk/core/env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/repr.hpp"
#include "vesk/core/text.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"
#include "vesk/native/work_pool.hpp"

namespace vesk {
namespace {

// Bytes in one mebibyte; settings and messages that say MB use this unit.
constexpr double kMiB = 1048576.0;
// Batch cap for a WGPU trainer that reports no storage limit to calculate one from.
constexpr std::int64_t kPortableWgpuCap = 8192;
// Stands in when the trainer reports no scratch size per query: 8192 bytes.
constexpr std::int64_t kDefaultScratchBytes = 2048 * 4;
constexpr std::int64_t kCapGranularity = 4096;
constexpr std::int64_t kLargeAdapterBytes = 1073741824;
constexpr std::size_t kRrmseChunkRows = 1000000;
// Lower bound of a channel's mean power, which keeps the division in the weight formula away from
// zero.
constexpr double kBandPowerFloor = 1e-4;
// Longest single wait of the producer on a queue, and so roughly how late a waiting producer
// notices a stop request.
constexpr auto kQueueWait = std::chrono::milliseconds(100);
// Linux keeps 15 characters of a thread name.
constexpr const char* kProducerThreadName = "vesk-native-batch-prefetch";

// The raw value of a variable that counts as set even when empty.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A decimal integer with optional sign and surrounding blanks.
std::int64_t parse_int(const char* name, const std::string& text) {
  const std::string s = strip(text);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const bool digits = i < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                                                  [](unsigned char c) { return std::isdigit(c) != 0; });
  if (!digits) throw ValueError(fmt::format("{} must be an integer, got '{}'", name, text));
  // strtoll reports overflow only through errno and never resets it, so a value left by an earlier
  // call has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) throw ValueError(fmt::format("{} is out of range: '{}'", name, text));
  return v;
}

// A decimal floating-point number (exponent, "inf" and "nan" included) with
// surrounding blanks.
double parse_float(const char* name, const std::string& text) {
  const std::string s = strip(text);
  char* end = nullptr;
  const double v = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
  // The end pointer must have reached the end of the text, otherwise "0.5x" would pass as 0.5.
  if (s.empty() || end != s.c_str() + s.size()) {
    throw ValueError(fmt::format("{} must be a number, got '{}'", name, text));
  }
  return v;
}

// The fallback is text so that defaults and settings go through the same parser. A variable that
// is set but empty does not take the fallback: it reaches parse_int() and raises an error.
std::int64_t env_int_text(const char* name, const char* fallback) {
  const auto raw = env_raw(name);
  return parse_int(name, raw ? *raw : fallback);
}

double env_float_text(const char* name, const char* fallback) {
  const auto raw = env_raw(name);
  return parse_float(name, raw ? *raw : fallback);
}

// Whole bytes of a byte count computed from a setting, truncated toward zero.
std::int64_t whole_bytes(const char* name, double bytes) {
  if (std::isnan(bytes)) throw ValueError(fmt::format("{} does not give a whole number of bytes (nan)", name));
  // Negated so that infinity is refused along with large finite values; the bound stays just below
  // the largest 64-bit integer, where the cast is still defined.
  if (!(std::fabs(bytes) < 9.2e18)) throw ValueError(fmt::format("{} gives a byte count too large to use", name));
  return static_cast<std::int64_t>(bytes);
}

// C++ division rounds toward zero, so the quotient is lowered by one when the signs differ and a
// remainder is left: -7 by 2 gives -4, not -3. The divisor must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Attaches the reason only when the batch really changed, which lets callers print a message
// exactly when there is a reason.
BatchSizeChoice choice(std::int64_t requested, std::int64_t batch, std::string reason) {
  if (batch != requested) return {batch, std::move(reason)};
  return {batch, std::nullopt};
}

// Linux refuses a longer name instead of shortening it, so the name is cut here; the producer
// thread shows up as "vesk-native-bat".
void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace

// ---------------------------------------------------------------------------
// Batch size

std::int64_t floor_multiple(std::int64_t value, std::int64_t multiple) {
  if (value <= 0) return 1;
  if (multiple <= 1) return value;
  return std::max((value / multiple) * multiple, std::min(value, multiple));
}

std::string format_mb(std::int64_t byte_count) {
  return fmt::format("{:.0f} MB", static_cast<double>(byte_count) / kMiB);
}

// For settings where zero is meaningful but a negative, infinite or NaN amount is not; the error
// names the variable at fault.
double env_amount(const char* name, double fallback) {
  const double v = env_float(name, fallback);
  if (!std::isfinite(v) || v < 0.0) {
    throw ValueError(fmt::format("{} must be a finite non-negative number, got {}", name, v));
  }
  return v;
}

// Picks the batch in order of precedence: an explicit cap from the environment, then no cap for
// devices other than WGPU, then a cap from the storage limit. The result never exceeds the
// requested size.
BatchSizeChoice native_training_batch_size(const TrainerLimits& model, std::int64_t requested_batch_size) {
  const std::int64_t requested = requested_batch_size;
  if (requested <= 0) throw ValueError("batch_size must be positive");

  // Comes before the device test, so this cap also applies to CPU and CUDA trainers and makes the
  // other batch settings irrelevant.
  if (const auto env_cap = env_raw("VESKLIB_NATIVE_BATCH_CAP")) {
    const std::int64_t cap = parse_int("VESKLIB_NATIVE_BATCH_CAP", *env_cap);
    if (cap <= 0) throw ValueError("VESKLIB_NATIVE_BATCH_CAP must be positive");
    return choice(requested, std::min(requested, cap), "env cap=" + std::to_string(cap));
  }

  if (model.device != "wgpu") return {requested, std::nullopt};

  const std::int64_t storage_limit = model.storage_limit_bytes;
  if (storage_limit <= 0) {
    return choice(requested, std::min(requested, kPortableWgpuCap), "fallback portable WGPU cap");
  }

  const double fraction = env_float_text("VESKLIB_NATIVE_BATCH_FRACTION", "0.75");
  if (!(fraction > 0.0 && fraction <= 1.0)) throw ValueError("VESKLIB_NATIVE_BATCH_FRACTION must be in (0, 1]");

  std::int64_t scratch = model.training_scratch_bytes_per_query;
  if (scratch <= 0) scratch = kDefaultScratchBytes;

  // Queries whose scratch memory fits in the allowed share of storage. A limit of 1073741824 bytes
  // at 0.75 with 8192 bytes per query gives 98304, which is already a multiple of 4096.
  const double quotient = std::floor(static_cast<double>(storage_limit) * fraction / static_cast<double>(scratch));
  const std::int64_t estimated = std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
  const std::int64_t default_cap = storage_limit >= kLargeAdapterBytes ? 262144 : 192512;
  const auto raw_max = env_raw("VESKLIB_NATIVE_BATCH_MAX");
  const std::int64_t performance_cap = raw_max ? parse_int("VESKLIB_NATIVE_BATCH_MAX", *raw_max) : default_cap;
  if (performance_cap <= 0) throw ValueError("VESKLIB_NATIVE_BATCH_MAX must be positive");

  // Only the memory estimate is rounded to the granularity. The performance cap is used as given,
  // so a configured maximum of 5000 stays 5000.
  const std::int64_t batch_cap = std::min(floor_multiple(estimated, kCapGranularity), performance_cap);
  const std::int64_t batch = std::min(requested, batch_cap);
  const std::string reason =
      fmt::format("auto WGPU cap={} from storage limit {} at {:.0f}%, performance max={}", batch_cap,
                  format_mb(storage_limit), std::nearbyint(fraction * 100.0), performance_cap);
  return choice(requested, batch, reason);
}

// Shrinks the batch so that a run over few samples still makes about min_steps steps. It is off
// unless the variable holds one of the on words, and it never enlarges the batch.
BatchSizeChoice native_workload_batch_size(std::int64_t batch_size, std::int64_t sample_count, std::int64_t epochs,
                                           std::int64_t min_steps) {
  const auto raw = env_raw("VESKLIB_NATIVE_WORKLOAD_CAP");
  const std::string setting = lower(strip(raw ? *raw : ""));
  if (setting != "1" && setting != "true" && setting != "yes" && setting != "on") return {batch_size, std::nullopt};
  if (sample_count <= 0 || epochs <= 0 || min_steps <= 0) return {batch_size, std::nullopt};

  // Adding min_steps - 1 makes the division round up, and 128 bits keep the product from
  // overflowing. 500000 samples, 10 epochs and 1000 minimum steps give a cap of 5000, which is
  // then rounded down to 4096.
  const __int128 work = static_cast<__int128>(sample_count) * epochs + min_steps - 1;
  const __int128 raw_cap = std::max<__int128>(work / min_steps, 1);
  const std::int64_t capped = raw_cap > std::numeric_limits<std::int64_t>::max()
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : static_cast<std::int64_t>(raw_cap);
  const std::int64_t cap = floor_multiple(capped, 1024);
  const std::int64_t adjusted = std::min(batch_size, cap);
  if (adjusted == batch_size) return {batch_size, std::nullopt};
  return {adjusted, fmt::format("workload cap={} for {} epochs/{} min steps", cap, epochs, min_steps)};
}

// Derives three linked counts. 10000 samples in batches of 4096 need 3 steps per pass; 100 epochs
// would make 300 steps, which is raised to 2005, and a reporting epoch then has 2005 / 100 = 20
// steps. The last 5 steps belong to no full reporting epoch.
TrainingStepCounts native_training_steps(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs) {
  TrainingStepCounts out;
  const double per_pass = std::ceil(static_cast<double>(valid_count) / static_cast<double>(batch_size));
  out.sampling_steps_per_pass = std::max<std::int64_t>(1, static_cast<std::int64_t>(per_pass));
  out.total_steps = std::max<std::int64_t>(out.sampling_steps_per_pass * epochs, 2005);
  out.reporting_steps_per_epoch = std::max<std::int64_t>(1, out.total_steps / std::max<std::int64_t>(epochs, 1));
  return out;
}

// ---------------------------------------------------------------------------
// Target tables

TargetTable::TargetTable(const NDArray<float>& a) : f32_(a.data()) {
  if (a.ndim() != 2) throw ValueError("training targets must be a 2-D array, got shape " + shape_str(a.shape()));
  rows_ = a.dim(0);
  cols_ = a.dim(1);
}

TargetTable::TargetTable(const NDArray<half>& a) : f16_(a.data()) {
  if (a.ndim() != 2) throw ValueError("training targets must be a 2-D array, got shape " + shape_str(a.shape()));
  rows_ = a.dim(0);
  cols_ = a.dim(1);
}

// Picks the constructor for the array type the volume holds, so the 2-D check applies here as
// well.
TargetTable::TargetTable(const Volume& v)
    : TargetTable(std::holds_alternative<NDArray<float>>(v) ? TargetTable(std::get<NDArray<float>>(v))
                                                            : TargetTable(std::get<NDArray<half>>(v))) {}

// ---------------------------------------------------------------------------
// Band-weighted relative loss

namespace {

double range_number(const Json& v) {
  if (!v.is_number()) throw TypeError("data_range entries must be numbers, got " + v.dump());
  return v.get<double>();
}

// (minimum, maximum) rows of a data range: a table of pairs or one flat pair.
std::vector<std::array<double, 2>> range_table(const Json& data_range) {
  std::vector<std::array<double, 2>> rows;
  // Every entry has to be a pair for the table form: [[0, 1], [2, 5]] gives two rows, while [0, 1]
  // gives one. A list of longer lists falls through to the flat form and is refused there, by its
  // length or by range_number().
  const bool table =
      data_range.is_array() && !data_range.empty() &&
      std::all_of(data_range.begin(), data_range.end(), [](const Json& r) { return r.is_array() && r.size() == 2; });
  if (table) {
    for (const Json& r : data_range) rows.push_back({range_number(r[0]), range_number(r[1])});
    return rows;
  }
  if (!data_range.is_array()) throw TypeError("data_range must be a list of (minimum, maximum) pairs");
  if (data_range.size() < 2) {
    throw IndexError("data_range needs a (minimum, maximum) pair, got " + std::to_string(data_range.size()) +
                     " entries");
  }
  rows.push_back({range_number(data_range[0]), range_number(data_range[1])});
  return rows;
}

}  // namespace

// Weights each channel by its squared range over its mean squared physical value, then scales the
// weights to a mean of 1. Ranges of 10 and 2 with powers of 25 and 4 give 4 and 1, a relative
// scale of 2.5 and weights of 1.6 and 0.4. Multiplying a loss by the relative scale undoes that
// scaling, which is how the training loop shows a relative error.
RrmseLossWeights native_rrmse_loss_weights(const TargetTable& values, const PositionList& valid_positions,
                                           const Json& data_range, bool use_log) {
  if (use_log) throw ValueError("MSE_RRMSE is not supported together with use_log");
  const std::size_t C = values.cols();
  const std::vector<std::array<double, 2>> ranges = range_table(data_range);
  const std::size_t R = ranges.size();
  // range_table() returns at least one row, so the modulo never divides by zero.
  if (C % R != 0) throw ValueError("MSE_RRMSE output dimension does not match band data ranges");

  std::vector<double> minimum(C), scale(C);
  for (std::size_t c = 0; c < C; ++c) {
    // The ranges repeat across the channels: with 6 channels and 3 ranges, channels 0 and 3 both
    // use range 0. A constant band has scale 0 and so ends up with weight 0, unless all bands are
    // constant.
    minimum[c] = ranges[c % R][0];
    scale[c] = ranges[c % R][1] - ranges[c % R][0];
  }

  // Non-finite targets are no data (the trainer skips them too), so each
  // channel averages over its finite values only.
  std::vector<double> power_sum(C, 0.0);
  std::vector<std::int64_t> counts(C, 0);
  std::vector<float> row(C);
  const std::size_t n = valid_positions.size();
  // Each chunk is summed on its own and then added to the total, so small squares are not added
  // one by one to a sum that has grown far larger. Changing the chunk size can change the last
  // digits of the weights.
  for (std::size_t start = 0; start < n; start += kRrmseChunkRows) {
    const std::size_t stop = std::min(n, start + kRrmseChunkRows);
    std::vector<double> chunk_sum(C, 0.0);
    for (std::size_t i = start; i < stop; ++i) {
      const std::uint64_t r = valid_positions[i];
      // The row is read through a raw pointer below, so the index must be checked first.
      if (r >= values.rows()) {
        throw IndexError(fmt::format("sample index {} is out of bounds for {} target rows", r, values.rows()));
      }
      if (values.f32() != nullptr) {
        std::copy_n(values.f32() + r * C, C, row.data());
      } else {
        halves_to_floats(values.f16() + r * C, row.data(), C);
      }
      for (std::size_t c = 0; c < C; ++c) {
        if (!std::isfinite(row[c])) continue;
        // Targets are stored scaled to their range, and this returns them to physical units: 0.5
        // in a range from 10 to 30 becomes 20.
        const double physical = static_cast<double>(row[c]) * scale[c] + minimum[c];
        chunk_sum[c] += physical * physical;
        ++counts[c];
      }
    }
    for (std::size_t c = 0; c < C; ++c) power_sum[c] += chunk_sum[c];
  }

  RrmseLossWeights out;
  out.band_power.resize(C);
  std::vector<double> unnormalised(C);
  for (std::size_t c = 0; c < C; ++c) {
    // A channel without a finite value divides by 1 instead of 0 and, like a channel of zeros,
    // ends at the floor.
    out.band_power[c] =
        std::max(power_sum[c] / static_cast<double>(std::max<std::int64_t>(counts[c], 1)), kBandPowerFloor);
    unnormalised[c] = scale[c] * scale[c] / out.band_power[c];
  }
  out.relative_scale =
      C == 0 ? 0.0 : std::accumulate(unnormalised.begin(), unnormalised.end(), 0.0) / static_cast<double>(C);
  out.weights = NDArray<float>({C});
  for (std::size_t c = 0; c < C; ++c) {
    // Constant bands everywhere leave nothing to weigh: every channel counts
    // the same then.
    out.weights[c] = out.relative_scale > 0.0 ? static_cast<float>(unnormalised[c] / out.relative_scale) : 1.0f;
  }
  return out;
}

// Drops trailing zeros but keeps one digit after the point: with 3 digits, 1.5 and 2 print as
// "[1.5 2.0]".
std::string vector_text(const std::vector<double>& v, int digits) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string e = fmt::format("{:.{}f}", v[i], digits);
    if (const auto dot = e.find('.'); dot != std::string::npos) {
      while (e.size() > dot + 2 && e.back() == '0') e.pop_back();
    }
    out += (i ? " " : "") + e;
  }
  return out + "]";
}

// ---------------------------------------------------------------------------
// float16 target mirror

std::optional<std::int64_t> available_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:", so the stream starts at the number.
    std::istringstream fields(line.substr(13));
    long long kib = 0;
    std::string unit;
    if (!(fields >> kib)) return std::nullopt;
    fields >> unit;
    return unit == "kB" ? kib * 1024 : kib;
  }
  return std::nullopt;
}

// Converts the whole table once so that batches can be copied without conversion. An empty result
// tells the caller to go on with the original table, either because no conversion applies or
// because the mirror is switched off, too large or cannot be allocated.
std::optional<NDArray<half>> native_stream_values(const TargetTable& values, VolumeDType target_dtype) {
  if (target_dtype != VolumeDType::float16 || values.dtype() == VolumeDType::float16) return std::nullopt;
  const auto raw = env_raw("VESKLIB_NATIVE_STREAM_FP16_MIRROR");
  const std::string setting = lower(strip(raw ? *raw : "auto"));
  if (setting == "0" || setting == "false" || setting == "no" || setting == "off") return std::nullopt;

  const std::size_t elements = values.rows() * values.cols();
  const std::int64_t mirror_bytes = static_cast<std::int64_t>(elements * 2);
  const double cap_mb = env_float_text("VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "2048");
  // NaN passes this comparison, but whole_bytes() refuses it two statements later.
  if (cap_mb <= 0.0) throw ValueError("VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive");
  const std::optional<std::int64_t> available = available_memory_bytes();
  bool within = mirror_bytes <= whole_bytes("VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", cap_mb * kMiB);
  if (available && within) {
    // The mirror may take at most a quarter of the memory now available: 10 million rows of 8
    // channels need 160 MB, so at least 640 MB must be available.
    within = mirror_bytes <= static_cast<std::int64_t>(static_cast<double>(*available) * 0.25);
  }
  // The size limits bind only in the automatic mode; a setting such as "on" asks for the mirror
  // regardless, and then only a failed allocation prevents it.
  if (setting == "auto" && !within) return std::nullopt;

  std::optional<NDArray<half>> mirror;
  try {
    mirror.emplace(NDArray<half>::uninitialized(Shape{values.rows(), values.cols()}));
  } catch (const std::bad_alloc&) {
    // Training goes on from the float32 table, converting batch by batch.
    return std::nullopt;
  }
  // f32() is set here, because tables that are already float16 returned at the top.
  floats_to_halves(values.f32(), mirror->data(), elements);
  vesk::lib_print("Native CUDA host target mirror: FP16 {} (avoids per-batch FP32 conversion)\n", format_mb(mirror_bytes));
  std::fflush(stdout);
  return mirror;
}

// ---------------------------------------------------------------------------
// Batch gathering

std::int64_t native_stream_prep_threads() {
  const unsigned processors = static_cast<unsigned>(native::detail::usable_cores());
  // By default at most 4 threads, fewer on smaller machines, and 1 if the number of cores is
  // unknown.
  const std::string fallback = std::to_string(std::min<unsigned>(4, processors == 0 ? 1 : processors));
  const std::int64_t workers = env_int_text("VESKLIB_NATIVE_STREAM_PREP_THREADS", fallback.c_str());
  if (workers <= 0) throw ValueError("VESKLIB_NATIVE_STREAM_PREP_THREADS must be positive");
  return workers;
}

std::int64_t native_stream_buffer_count() {
  const std::int64_t count = env_int_text("VESKLIB_NATIVE_STREAM_BUFFERS", "3");
  // With two buffers, one can be filled while the other is being trained on; a single one would
  // make the two sides take turns.
  if (count < 2) throw ValueError("VESKLIB_NATIVE_STREAM_BUFFERS must be at least 2");
  return count;
}

GatherPool::GatherPool(std::size_t threads, std::string thread_name) {
  // Reserving first means push_back() does not have to reallocate, and so cannot fail for lack of
  // memory, once a thread is running.
  threads_.reserve(threads);
  for (std::size_t k = 0; k < threads; ++k) {
    try {
      threads_.push_back(start_thread("a " + thread_name + " thread", [this, thread_name] {
        name_this_thread(thread_name);
        run();
      }));
    } catch (...) {
      // No more threads (the system refuses one, or there is no memory for
      // its state): the tasks are shared by those started, and with none at
      // all nothing would ever run them. Whatever stopped the start, the
      // threads already running must not be left unjoined.
      if (threads_.empty()) throw;
      break;
    }
  }
}

GatherPool::~GatherPool() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a worker cannot test the flag, miss the change and then sleep
    // through the notification.
    closing_ = true;
  }
  cv_.notify_all();
  // Workers leave only when the queue is empty, so tasks already submitted are finished before the
  // pool is gone and their futures become ready.
  for (auto& t : threads_) t.join();
}

// Queues a task and returns a future that reports its end or carries its exception. Waiting on it
// is the caller's duty, above all when the task refers to the caller's locals.
std::future<void> GatherPool::submit(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> done = packaged.get_future();
  {
    std::lock_guard lock(mu_);
    if (closing_) throw RuntimeError("cannot submit work to a gather pool that is shutting down");
    tasks_.push_back(std::move(packaged));
  }
  cv_.notify_one();
  return done;
}

void GatherPool::run() {
  while (true) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
      // An empty queue after the wait can only mean that the pool is closing. While tasks remain,
      // a closing pool goes on working through them.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();  // its error travels in its future
  }
}

// Splits count items into adjacent half-open pieces of nearly equal size: 10 items for 4 workers
// give 0, 2, 5, 7, 10. The number of workers must not be zero, as it is a divisor.
std::vector<std::size_t> gather_piece_boundaries(std::size_t count, std::size_t workers) {
  std::vector<std::size_t> points(workers + 1);
  const double step = static_cast<double>(count) / static_cast<double>(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    points[i] = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
  }
  // Set directly rather than calculated, so that rounding can never lose the last items.
  points[workers] = count;
  return points;
}

namespace {

template <typename Src, typename Dst>
void copy_row(const Src* src, Dst* dst, std::size_t n) {
  // Equal types are copied as bytes; for unequal ones the source type alone settles the direction
  // of the conversion between float and half.
  if constexpr (std::is_same_v<Src, Dst>) {
    std::memcpy(static_cast<void*>(dst), src, n * sizeof(Src));
  } else {
    if constexpr (std::is_same_v<Src, float>) {
      floats_to_halves(src, dst, n);
    } else {
      halves_to_floats(src, dst, n);
    }
  }
}

// Fills batch rows start to end - 1, each from one sample index. With 12 samples per frame, index
// 30 is slot 6 of frame 2: the slot gives the first two coordinates, the frame gives the time, and
// the index itself selects the target row. spatial_size must be at least 1, which the caller
// checks.
template <typename Src, typename Dst>
void gather_rows(const PositionList& selected, const Src* values, std::size_t value_rows, std::size_t C,
                 ArrayView<const float> sc, ArrayView<const float> tv, std::uint64_t spatial_size, float* coords,
                 Dst* targets, std::size_t start, std::size_t end) {
  const std::uint64_t cache_rows = sc.dim(0);
  const std::uint64_t frames = tv.dim(0);
  // The strides count elements, not bytes, as they are added to float pointers; using them lets
  // the views be non-contiguous.
  const std::ptrdiff_t s0 = sc.strides()[0], s1 = sc.strides()[1], t0 = tv.strides()[0];
  for (std::size_t i = start; i < end; ++i) {
    const std::uint64_t f = selected[i];
    const std::uint64_t slot = f % spatial_size;
    const std::uint64_t frame = f / spatial_size;
    // All three indices are checked before the row is read, because the accesses below go through
    // raw pointers.
    if (f >= value_rows) {
      throw IndexError(fmt::format("sample index {} is out of bounds for {} target rows", f, value_rows));
    }
    if (slot >= cache_rows) {
      throw IndexError(fmt::format("spatial slot {} is out of bounds for {} coordinate rows", slot, cache_rows));
    }
    if (frame >= frames) throw IndexError(fmt::format("frame {} is out of bounds for {} frame times", frame, frames));
    const float* cell = sc.data() + static_cast<std::ptrdiff_t>(slot) * s0;
    coords[i * 3 + 0] = cell[0];
    coords[i * 3 + 1] = cell[s1];
    coords[i * 3 + 2] = tv.data()[static_cast<std::ptrdiff_t>(frame) * t0];
    copy_row(values + f * C, targets + i * C, C);
  }
}

}  // namespace

// Writes the first selected.size() rows of both buffers and leaves further rows as they were. The
// shapes are checked up front, since the gathering itself writes through raw pointers. When an
// exception leaves this function, the buffers may be partly filled, but no worker is writing to
// them any more.
void fill_native_stream_batch(const PositionList& selected, const TargetTable& values,
                              ArrayView<const float> spatial_coords, ArrayView<const float> time_values,
                              std::int64_t spatial_size, NDArray<float>& coords, Volume& targets, GatherPool* executor,
                              std::int64_t workers) {
  const std::size_t n = selected.size();
  const std::size_t C = values.cols();
  if (spatial_size < 1) throw ValueError(fmt::format("spatial_size must be positive, got {}", spatial_size));
  if (spatial_coords.ndim() != 2 || spatial_coords.dim(1) < 2) {
    throw ValueError("spatial coordinates must have 2 columns, got shape " + shape_str(spatial_coords.shape()));
  }
  if (time_values.ndim() != 1) throw ValueError("frame times must be 1-D, got shape " + shape_str(time_values.shape()));
  const Shape& target_shape = std::visit([](const auto& a) -> const Shape& { return a.shape(); }, targets);
  if (coords.ndim() != 2 || coords.dim(1) != 3 || coords.dim(0) < n) {
    throw ValueError(fmt::format("a batch of {} samples needs coordinates of ({}, 3) or more rows, got {}", n, n,
                                 shape_str(coords.shape())));
  }
  if (target_shape.size() != 2 || target_shape[1] != C || target_shape[0] < n) {
    throw ValueError(fmt::format("a batch of {} samples needs targets of ({}, {}) or more rows, got {}", n, n, C,
                                 shape_str(target_shape)));
  }

  float* out_coords = coords.data();
  const auto ss = static_cast<std::uint64_t>(spatial_size);
  // Captures locals by reference, which is valid in the pool's threads only because this function
  // waits for every piece before it returns.
  const std::function<void(std::size_t, std::size_t)> gather = [&](std::size_t start, std::size_t end) {
    std::visit(
        [&](auto& out) {
          if (values.f32() != nullptr) {
            gather_rows(selected, values.f32(), values.rows(), C, spatial_coords, time_values, ss, out_coords,
                        out.data(), start, end);
          } else {
            gather_rows(selected, values.f16(), values.rows(), C, spatial_coords, time_values, ss, out_coords,
                        out.data(), start, end);
          }
        },
        targets);
  };

  const std::size_t wanted = static_cast<std::size_t>(std::max<std::int64_t>(1, workers));
  // No more pieces than samples: a batch of 3 with 8 workers is cut into 3. The pool may have
  // fewer threads than that, and the remaining pieces then wait in its queue.
  const std::size_t worker_count = std::min(n, wanted);
  if (executor == nullptr || worker_count == 1) {
    gather(0, n);
    return;
  }
  const std::vector<std::size_t> points = gather_piece_boundaries(n, worker_count);
  std::vector<std::future<void>> pieces;
  pieces.reserve(worker_count);
  std::exception_ptr failure;
  try {
    // The pieces cover disjoint rows, so the threads need no lock for the shared output buffers.
    for (std::size_t i = 0; i < worker_count; ++i) {
      const std::size_t start = points[i], end = points[i + 1];
      pieces.push_back(executor->submit([&gather, start, end] { gather(start, end); }));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Every submitted piece is waited for, even after a failure, because the
  // pieces write into the caller's buffer; the first failure in piece order
  // is the one raised.
  for (auto& piece : pieces) {
    try {
      piece.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The memory is left uninitialised, so a batch must be filled completely before it is trained on.
std::unique_ptr<HostBatch> make_host_batch(std::size_t batch_size, std::size_t channels, VolumeDType target_dtype) {
  auto batch = std::make_unique<HostBatch>();
  batch->coords = NDArray<float>::uninitialized(Shape{batch_size, 3});
  if (target_dtype == VolumeDType::float16) {
    batch->targets = NDArray<half>::uninitialized(Shape{batch_size, channels});
  } else {
    batch->targets = NDArray<float>::uninitialized(Shape{batch_size, channels});
  }
  return batch;
}

std::optional<double> train_on_host_batch(NativeTrainer& trainer, HostBatch& batch, double learning_rate,
                                          bool read_loss, NDArray<float>& widened) {
  if (const auto* f32 = std::get_if<NDArray<float>>(&batch.targets)) {
    return trainer.train_step_streaming(batch.coords.view(), f32->view(), learning_rate, read_loss);
  }
  const auto& f16 = std::get<NDArray<half>>(batch.targets);
  // The conversion buffer belongs to the caller and is reallocated only when the shape changes, so
  // a run of equal batches allocates it once.
  if (widened.shape() != f16.shape()) widened = NDArray<float>::uninitialized(f16.shape());
  halves_to_floats(f16.data(), widened.data(), f16.size());
  return trainer.train_step_streaming(batch.coords.view(), widened.view(), learning_rate, read_loss);
}

// ---------------------------------------------------------------------------
// Producer thread

HostBatchProducer::HostBatchProducer(const ProducerSetup& setup, std::size_t buffer_count, VolumeDType target_dtype,
                                     std::size_t channels)
    : setup_(setup),
      valid_count_(static_cast<std::int64_t>(setup.valid_positions.size())),
      pending_(buffer_count),
      free_(buffer_count) {
  // An empty list would leave the pass set-up nothing to draw an offset from and make the walk
  // divide by zero.
  if (valid_count_ < 1) throw ValueError("the batch producer needs at least one valid position");
  if (setup_.batch_size < 1) throw ValueError("batch_size must be positive");
  if (setup_.sampling_steps_per_pass < 1) throw ValueError("sampling_steps_per_pass must be positive");
  const auto B = static_cast<std::size_t>(setup_.batch_size);
  buffers_.reserve(buffer_count);
  for (std::size_t k = 0; k < buffer_count; ++k) {
    auto batch = make_host_batch(B, channels, target_dtype);
    // Every buffer starts out free. buffers_ keeps the ownership, and only raw pointers travel
    // through the two queues.
    free_.put(batch.get());
    buffers_.push_back(std::move(batch));
  }
}

HostBatchProducer::~HostBatchProducer() { stop(); }

void HostBatchProducer::start() {
  // Assigning to a thread object that is still running would end the process, so a second start is
  // refused.
  if (thread_.joinable()) throw RuntimeError("the batch producer has already been started");
  thread_ = start_thread("the batch producer thread", [this] {
    name_this_thread(kProducerThreadName);
    produce();
  });
}

// May be called repeatedly: the training loop calls it, then the destructor does again, and the
// joinable test makes the second call do nothing more. The producer finishes gathering its current
// batch before it reacts.
void HostBatchProducer::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

// Waits for the next item. A batch is on loan and must come back through recycle(); a producer
// failure is rethrown here, on the training thread; the end marker gives null, as does every call
// after it.
HostBatch* HostBatchProducer::next() {
  // Nothing follows the end marker, so a further call must not wait.
  if (finished_) return nullptr;
  Item item = pending_.get();
  if (auto* batch = std::get_if<HostBatch*>(&item)) return *batch;
  if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
  finished_ = true;
  return nullptr;
}

void HostBatchProducer::recycle(HostBatch* batch) { free_.put(batch); }

// Replaces only the pointer while holding the lock. A batch being drawn at that moment keeps its
// own reference to the old sampler, which is freed when the last user lets go.
void HostBatchProducer::publish_sampler(std::shared_ptr<const ImportanceSampler> sampler) {
  std::lock_guard lock(importance_lock_);
  sampler_ = std::move(sampler);
}

// Waits in short slices so that a stop request is seen even if no buffer ever comes back; null
// means stopping.
HostBatch* HostBatchProducer::get_free_buffer() {
  while (!stop_.load()) {
    if (auto batch = free_.get(kQueueWait)) return *batch;
  }
  return nullptr;
}

bool HostBatchProducer::put_pending(Item item) {
  while (!stop_.load()) {
    // The item is passed as a copy, not moved, because a put that times out is repeated with the
    // same item.
    if (pending_.put(item, kQueueWait)) return true;
  }
  return false;
}

// Runs on the producer thread. For each step it chooses the sample positions, takes a free buffer,
// fills it and queues it, so batches arrive in step order. No exception may leave a thread's
// function, so failures are caught and sent to next() through the queue.
void HostBatchProducer::produce() {
  std::exception_ptr failure;
  try {
    // The fixed seed makes the uniform walk the same for equal input. With importance sampling,
    // the step at which a new sampler takes effect also depends on the timing of the two threads.
    std::mt19937_64 rng(42);
    std::optional<GatherPool> pool;
    if (setup_.prep_workers > 1) {
      try {
        pool.emplace(static_cast<std::size_t>(setup_.prep_workers));
      } catch (const RuntimeError&) {
        // No thread to spare: this thread gathers every batch itself.
      }
    }
    const std::int64_t n = valid_count_;
    const std::int64_t B = setup_.batch_size;
    const auto un = static_cast<std::uint64_t>(n);
    std::vector<std::uint64_t> selected(static_cast<std::size_t>(B));
    std::int64_t pass_index = -1;
    std::uint64_t stride = 1, offset = 0;

    for (std::int64_t step = 0; step < setup_.total_steps; ++step) {
      const std::int64_t current_pass = step / setup_.sampling_steps_per_pass;
      const std::int64_t local_step = step % setup_.sampling_steps_per_pass;
      if (current_pass != pass_index) {
        pass_index = current_pass;
        // The stride draw needs a range that is not empty, and one or two samples leave no choice
        // of stride.
        if (n <= 2) {
          stride = 1;
        } else {
          // A stride without a common factor with n visits every position once before repeating.
          // For n = 10 a draw of 4 is raised past 5 and 6 to 7. The search ends at n - 1 at the
          // latest, which has no common factor with n.
          std::uniform_int_distribution<std::int64_t> stride_draw(std::max<std::int64_t>(1, n / 4), n - 1);
          stride = static_cast<std::uint64_t>(stride_draw(rng));
          while (std::gcd(stride, un) != 1) ++stride;
        }
        offset = static_cast<std::uint64_t>(std::uniform_int_distribution<std::int64_t>(0, n - 1)(rng));
      }

      std::shared_ptr<const ImportanceSampler> sampler;
      {
        std::lock_guard lock(importance_lock_);
        // Copies the pointer and releases the lock at once, so the drawing below does not hold up
        // publish_sampler().
        sampler = sampler_;
      }
      if (sampler) {
        const NDArray<std::int64_t> order = sample_hierarchical_cdf(rng, *sampler, B, n);
        for (std::size_t k = 0; k < selected.size(); ++k) {
          // The drawn numbers index the list of valid positions, not the target rows, and are
          // translated here.
          selected[k] = setup_.valid_positions[static_cast<std::size_t>(order[k])];
        }
      } else {
        // Walk index j selects (offset + j * stride) mod n; consecutive
        // entries differ by one stride, so the walk needs one wide product
        // per batch and never overflows.
        const auto first = static_cast<unsigned __int128>(local_step) * static_cast<unsigned __int128>(B);
        // With n = 10, batches of 4, stride 7 and offset 3, the walk begins 3, 0, 7, 4, and the
        // second batch starts at (3 + 4 * 7) mod 10 = 1. Three batches take 12 entries, so the
        // last two repeat the first two of the pass.
        std::uint64_t pos = static_cast<std::uint64_t>((offset + first * stride) % un);
        for (std::size_t k = 0; k < selected.size(); ++k) {
          selected[k] = setup_.valid_positions[pos];
          pos += stride;
          // One subtraction is enough, because both the position and the stride are below n before
          // the addition.
          if (pos >= un) pos -= un;
        }
      }

      HostBatch* batch = get_free_buffer();
      if (batch == nullptr) break;
      fill_native_stream_batch(PositionList(selected), setup_.stream_values, setup_.spatial_coords, setup_.time_values,
                               setup_.spatial_size, batch->coords, batch->targets, pool ? &*pool : nullptr,
                               setup_.prep_workers);
      // Refused only when the producer is being stopped; the buffer then goes back to the free
      // queue.
      if (!put_pending(Item(batch))) {
        free_.put(batch);
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure goes before the end marker, so the consumer sees the error first and gets null if
  // it asks again. Once a stop is requested, neither of the two is queued.
  if (failure) put_pending(Item(failure));
  put_pending(Item(Sentinel{}));
}

// ---------------------------------------------------------------------------
// Resident-pool hand-over

ResidentPoolPlan plan_resident_pool(std::int64_t storage_limit, std::int64_t channels, bool float16_targets,
                                    std::int64_t valid_count, std::int64_t values_nbytes) {
  ResidentPoolPlan p;
  // A negative setting would silently mean no pool or forced rotation.
  const double limit_fraction = env_amount("VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", 0.75);
  const double max_pool_mb = env_amount("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", 1536.0);
  p.pool_limit = std::min(
      whole_bytes("VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", static_cast<double>(storage_limit) * limit_fraction),
      whole_bytes("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", max_pool_mb * kMiB));
  const std::int64_t target_bytes = float16_targets ? 2 : 4;
  p.bytes_per_sample = 4 + channels * target_bytes + 8;
  p.persistent_max_mb = env_amount("VESKLIB_NATIVE_PERSISTENT_MAX_MB", 8192.0);
  p.persistent_bytes = valid_count * p.bytes_per_sample + values_nbytes;
  // Rounds down for a negative limit too, so such a limit gives a negative capacity, which the
  // caller's comparison with the batch size turns away.
  p.resident_capacity = std::min(floor_div(p.pool_limit, p.bytes_per_sample), valid_count);
  p.persistent_budget = whole_bytes("VESKLIB_NATIVE_PERSISTENT_MAX_MB", p.persistent_max_mb * kMiB);
  // Exceeding the budget does not rule out a resident pool; it only asks for rotation. The caller
  // falls back to host streaming when the capacity is below one batch.
  p.rotate_pools = p.persistent_bytes > p.persistent_budget;
  return p;
}

// ---------------------------------------------------------------------------
// Training loop pieces

double cosine_learning_rate(double lr, std::int64_t completed_steps, std::int64_t total_steps) {
  const double eta_min = std::min(lr, 0.0001);
  const double progress =
      static_cast<double>(completed_steps) / static_cast<double>(std::max<std::int64_t>(total_steps, 1));
  return eta_min + (lr - eta_min) * (1.0 + std::cos(std::numbers::pi * progress)) * 0.5;
}

// Always throws, so nothing after the call in the training loop runs for a loss that is not
// finite.
void refuse_diverging_learning_rate(const char* what, double lr, std::int64_t step, double loss) {
  throw SettingError("lr", fmt::format("{} is not allowed for this input: {} stopped at step {}, where the loss became "
                                       "{}; it must be a lower learning rate, at which the loss stays finite",
                                       json_dumps(Json(lr)), what, step, float_repr(loss)));
}

void refuse_unstorable_learning_rate(double lr, const std::string& why, const std::string& bound) {
  throw SettingError("lr", fmt::format("{} is not allowed for this input: the network trained at it cannot be "
                                       "stored, as its {}; it must be a lower learning rate, at which the weights "
                                       "stay {}",
                                       json_dumps(Json(lr)), why, bound));
}

std::int64_t refresh_interval_steps(std::int64_t steps_per_epoch, std::int64_t epochs) {
  // Half the largest integer, so that a caller can add the interval to a step count without
  // overflow; the refresh is then simply never due again.
  constexpr std::int64_t kNoRunReaches = std::numeric_limits<std::int64_t>::max() / 2;
  const std::int64_t per_epoch = std::max<std::int64_t>(steps_per_epoch, 1);
  if (epochs <= 0) return 1;
  // Divides instead of multiplying, so the test itself cannot overflow. 20 steps per epoch and 5
  // epochs pass it and give 100.
  if (epochs > kNoRunReaches / per_epoch) return kNoRunReaches;
  return per_epoch * epochs;
}

// Returns true when training should stop. It follows a smoothed loss that starts at the first
// value: with alpha 0.3, a mean of 1.0 followed by 0.8 gives 0.94. Only a fall below the best
// value by more than the relative margin counts as progress and resets the patience counter.
bool EarlyStopper::update(std::int64_t epoch, double mean_loss) {
  ema_ = ema_ ? alpha_ * mean_loss + (1.0 - alpha_) * *ema_ : mean_loss;
  if (*ema_ < best_ * (1.0 - min_delta_rel_)) {
    best_ = *ema_;
    patience_ = 0;
    return false;
  }
  // Counted epochs never reach a count meant as never; the comparisons below
  // must not reach it either, whatever the run's length.
  if (warmup_epochs_ == kNeverEpochs || epoch < warmup_epochs_) return false;
  // Stops at the marker value instead of counting past it, so the counter cannot overflow in a run
  // without a patience limit.
  if (patience_ < kNeverEpochs) ++patience_;
  return patience_limit_ != kNeverEpochs && patience_ >= patience_limit_;
}

}  // namespace vesk
