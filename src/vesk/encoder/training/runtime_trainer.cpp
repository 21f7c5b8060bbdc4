/*
 * Runs training, evaluation and weight export for one network on a CPU, WGPU or CUDA runtime
 * trainer, and packs targets into the 32-bit words the runtime takes. Calls go through trainer_,
 * which set_trainer() builds from the stored configuration; an explicit step or forward() that
 * fails on a GPU goes through fallback_to_cpu(), which rebuilds it for the CPU and reloads the
 * weights. The other shared state is inference_decoder_, a cache filled by forward() when the
 * trainer cannot evaluate. The training steps and weight loads here drop that cache once they
 * succeed, so a later forward() does not use old weights.
 */
#include "vesk/encoder/training/runtime_trainer.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"
#include "vesk/reader/runtime_args.hpp"
#include "vesk/reader/runtime_decoder.hpp"

namespace vesk {

using detail::Contiguous;

namespace {

// The position of a key is the index of its value in the runtime's profile vector, so the order
// must match the runtime. Both profile methods also pick entries 1, 2, 9 and 10 by number for the
// GPU total.
constexpr const char* kProfileKeys[12] = {
    "loss",    "resident_sample_ms",    "backward_ms",      "forward_ms",      "hash_forward_ms", "mlp_forward_ms",
    "loss_ms", "mlp_input_gradient_ms", "hash_gradient_ms", "mlp_gradient_ms", "adam_ms",         "host_total_ms"};

bool is_device(std::string_view d) { return d == "cpu" || d == "wgpu" || d == "cuda"; }

// Compared exactly: only "0" turns the queued WGPU step off.
bool wgpu_stream_async() {
  // An unset variable leaves the queue on. Nothing is trimmed, so "0 " with a trailing space
  // leaves it on too.
  const char* v = std::getenv("VESKLIB_WGPU_STREAM_ASYNC");
  return !(v != nullptr && std::string_view(v) == "0");
}

// Trimmed and lowercased before the comparison, unlike the WGPU switch, so " F32 " also selects
// float32. An unset or unknown value means float16.
bool cuda_targets_f32() {
  const char* v = std::getenv("VESKLIB_CUDA_STREAM_TARGET_DTYPE");
  const std::string s = lower(strip(v != nullptr ? v : "float16"));
  return s == "float32" || s == "f32" || s == "off" || s == "0";
}

// Two halves per word, the earlier one in the low 16 bits; an odd count gets
// a +0.0 half appended.
NDArray<std::uint32_t> pack_half_words(const std::uint16_t* halves, std::size_t n) {
  // Rounds up: 5 halves need 3 words, the last of which holds one half.
  NDArray<std::uint32_t> words({(n + 1) / 2});
  for (std::size_t k = 0; k < n / 2; ++k) {
    words[k] = static_cast<std::uint32_t>(halves[2 * k]) | (static_cast<std::uint32_t>(halves[2 * k + 1]) << 16);
  }
  // Widening a 16-bit value leaves the high bits zero, and that is the +0.0 half of the padding.
  if (n % 2 != 0) words[n / 2] = halves[n - 1];
  return words;
}

NDArray<std::uint32_t> half_words(ArrayView<const float> targets) {
  Contiguous<float> t(targets);
  std::vector<std::uint16_t> halves(t.view().size());
  floats_to_halves(t.view().data(), halves.data(), halves.size());
  return pack_half_words(halves.data(), halves.size());
}

NDArray<std::uint32_t> half_words(ArrayView<const half> targets) {
  Contiguous<half> t(targets);
  std::vector<std::uint16_t> halves(t.view().size());
  // The bit patterns are copied as they are, so targets that are already half precision go through
  // no conversion or rounding.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = t.view().data()[i].bits;
  return pack_half_words(halves.data(), halves.size());
}

NDArray<std::uint32_t> float_words(ArrayView<const float> targets) {
  Contiguous<float> t(targets);
  NDArray<std::uint32_t> words({t.view().size()});
  // memcpy must not be given null pointers even for zero bytes, so an empty array skips it.
  if (!words.empty()) std::memcpy(words.data(), t.view().data(), words.nbytes());
  return words;
}

NDArray<std::uint32_t> float_words(ArrayView<const half> targets) {
  Contiguous<half> t(targets);
  NDArray<std::uint32_t> words({t.view().size()});
  // Each half is exactly representable as a float, so widening loses nothing; the word then
  // carries the float's bits, not its numeric value.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = std::bit_cast<std::uint32_t>(t.view().data()[i].to_float());
  return words;
}

// Sets f16 to tell the runtime how to read the words: two halves per word or one float per word.
// The names are matched exactly, so "Float16" or "f16" is refused with ValueError.
template <typename T>
NDArray<std::uint32_t> target_words(ArrayView<const T> targets, std::string_view target_dtype, bool& f16) {
  if (target_dtype == "float16") {
    f16 = true;
    return half_words(targets);
  }
  if (target_dtype == "float32") {
    f16 = false;
    return float_words(targets);
  }
  throw ValueError("target_dtype must be 'float16' or 'float32'");
}

const Json& grid_key(const Json& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end()) throw KeyError("model configuration has no key '" + key + "'");
  return *it;
}

// Integer floor division, as the alignment rule is written for any sign.
__int128 floor_div(__int128 a, __int128 b) {
  // C++ division truncates toward zero, so a negative quotient with a remainder is one too high.
  // For -9 / 8 it gives -1 with remainder -1; the signs differ, and the result becomes -2.
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}


// Both target element types go through one packing into runtime target words.
template <typename T>
std::int64_t append_indexed(native::RuntimeTrainer& trainer, ArrayView<const std::uint32_t> global_indices,
                            ArrayView<const T> targets, ArrayView<const float> time_values, std::int64_t spatial_size,
                            std::int64_t grid_width, std::string_view target_dtype) {
  // The Contiguous objects and the packed words are named locals because the trainer gets only
  // views of them, which must stay valid until the call returns.
  Contiguous<std::uint32_t> indices(global_indices);
  Contiguous<float> times(time_values);
  bool f16 = false;
  const NDArray<std::uint32_t> words = target_words(targets, target_dtype, f16);
  return trainer.append_indexed_training_pool(indices.view(), words.view(), f16, times.view(), spatial_size,
                                              grid_width);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and device fall-back
// ---------------------------------------------------------------------------

NativeTrainer::NativeTrainer(const Json& model_config, std::string_view device) {
  // Checked before a member is set or a trainer is built, so a bad configuration is reported as
  // such and cannot be taken for a device failure that leads to the CPU.
  validate_config(model_config);
  if (!is_device(device)) throw ValueError("native training device must be 'cpu', 'wgpu', or 'cuda'");
  config_ = model_config;
  fallback_reason_.reset();
  const std::string dev(device);
  if (dev == "wgpu" || dev == "cuda") {
    // A build without a trainer for this device also arrives here as an exception, because
    // set_trainer() throws when it finds no factory. If the CPU trainer then fails as well, that
    // second error leaves the constructor.
    try {
      set_trainer(dev);
    } catch (const std::exception& e) {
      fallback_reason_ = e.what();
      set_trainer("cpu");
    }
  } else {
    set_trainer("cpu");
  }
  // Keeps the caller's choice even when device_ has become "cpu"; fallback_to_cpu() reads it to
  // tell whether a GPU was asked for.
  requested_device_ = dev;
}

NativeTrainer::~NativeTrainer() = default;

void NativeTrainer::validate_config(const Json& model_config) { validate_native_config(model_config); }

// Builds the trainer for a device from config_ and makes it the current one. The new trainer
// starts without the old one's weights, so a caller that wants to keep them must read them first
// and load them afterwards.
void NativeTrainer::set_trainer(const std::string& device) {
  native::TrainerFactory factory = native::find_trainer_class(device);
  if (!factory) {
    // Said in terms of what the user lacks: a GPU device needs a build with
    // a GPU runtime, which a CPU-only build is not.
    const std::string runtime = device == "cpu" ? "the CPU runtime" : "a GPU runtime";
    throw RuntimeError("NativeTrainer device='" + device + "' requires a vesklib build with " + runtime +
                       " and matching built-in training support");
  }
  device_ = device;
  std::unique_ptr<native::RuntimeTrainer> trainer = factory(json_dumps(config_));
  if (!trainer) throw RuntimeError("the native runtime built no trainer for device='" + device + "'");
  // Both sizes are read while the new trainer is still a local, so an exception here leaves the
  // previous trainer and its sizes in place.
  const std::int64_t out = trainer->output_dim();
  const std::int64_t count = trainer->weight_count();
  trainer_ = std::move(trainer);
  output_dim_ = out;
  weight_count_ = count;
  // The cached decoder was built for the previous device and weights.
  inference_decoder_.reset();
}

// Returns true once the CPU trainer holds the GPU trainer's weights, so the caller may repeat its
// call. False means that nothing was changed and the caller should rethrow its own error.
bool NativeTrainer::fallback_to_cpu(const std::exception& error) {
  if (requested_device_ != "wgpu" && requested_device_ != "cuda") return false;
  // After one fall-back the device is "cpu", so a failure of the CPU trainer itself is not
  // retried.
  if (!on_gpu()) return false;
  NDArray<float> carried;
  try {
    // Must come before set_trainer(), which destroys the GPU trainer and its weights with it.
    carried = trainer_->weights();
  } catch (const std::exception&) {
    // Nothing to carry over: the caller passes the step's own error on.
    return false;
  }
  fallback_reason_ = "runtime WGPU failure: " + std::string(error.what());
  // An exception from building the CPU trainer or loading the weights goes to the caller in place
  // of the step's error.
  set_trainer("cpu");
  load_weights(carried.view());
  return true;
}

// ---------------------------------------------------------------------------
// Capability and status
// ---------------------------------------------------------------------------

std::string NativeTrainer::adapter_name() const {
  if (!on_gpu()) return "CPU";
  std::optional<std::string> name = trainer_->adapter_name();
  if (!name) throw RuntimeError("the " + device_ + " runtime trainer does not report adapter_name");
  return *name;
}

std::int64_t NativeTrainer::step() const { return trainer_->step(); }
std::int64_t NativeTrainer::weight_buffer_count() const { return trainer_->weight_buffer_count().value_or(1); }
// The 0 for an unknown limit matters to streaming training: it makes the room for a resident pool
// zero, so that run trains from host batches.
std::int64_t NativeTrainer::storage_limit_bytes() const { return trainer_->storage_limit_bytes().value_or(0); }
std::int64_t NativeTrainer::training_scratch_bytes_per_query() const {
  return trainer_->training_scratch_bytes_per_query().value_or(0);
}
bool NativeTrainer::cooperative_matrix_enabled() const {
  return trainer_->cooperative_matrix_enabled().value_or(false);
}
bool NativeTrainer::fused_mlp_enabled() const { return trainer_->fused_mlp_enabled().value_or(false); }
std::int64_t NativeTrainer::fused_mlp_min_batch() const { return trainer_->fused_mlp_min_batch().value_or(0); }
std::int64_t NativeTrainer::resident_training_pool_count() const {
  return trainer_->resident_training_pool_count().value_or(0);
}
std::int64_t NativeTrainer::resident_training_pool_total() const {
  return trainer_->resident_training_pool_total().value_or(0);
}

// ---------------------------------------------------------------------------
// Training steps
// ---------------------------------------------------------------------------

template <class Step>
std::optional<double> NativeTrainer::step_with_cpu_retry(Step&& step, ArrayView<const float> coords,
                                                         ArrayView<const float> targets, double learning_rate) {
  // Runs the step and, if fallback_to_cpu() accepts the failure, repeats it on the new trainer.
  // The repeat happens after the catch block, so an error from the CPU step reaches the caller as
  // an ordinary exception of its own.
  std::optional<double> loss;
  bool retry = false;
  try {
    loss = step();
  } catch (const std::exception& e) {
    if (!fallback_to_cpu(e)) throw;
    retry = true;
  }
  // trainer_ now points to the CPU trainer. This is the plain step, so a loss comes back even when
  // the failed streaming step was asked not to read one.
  if (retry) loss = trainer_->train_step(coords, targets, learning_rate);
  inference_decoder_.reset();
  return loss;
}

double NativeTrainer::train_step(ArrayView<const float> coords, ArrayView<const float> targets, double learning_rate) {
  Contiguous<float> c(coords);
  Contiguous<float> t(targets);
  // The optional has a value on both routes, because the step given here and the CPU repeat each
  // return a plain double.
  return *step_with_cpu_retry([&] { return trainer_->train_step(c.view(), t.view(), learning_rate); }, c.view(),
                              t.view(), learning_rate);
}

std::optional<double> NativeTrainer::train_step_streaming(ArrayView<const float> coords, ArrayView<const float> targets,
                                                          double learning_rate, bool read_loss) {
  Contiguous<float> c(coords);
  // Needs both a runtime that offers the streaming step and the environment switch; otherwise a
  // WGPU trainer ends in the plain train_step() at the bottom.
  if (device_ == "wgpu" && trainer_->has_train_step_streaming() && wgpu_stream_async()) {
    Contiguous<float> t(targets);
    return step_with_cpu_retry(
        [&] { return trainer_->train_step_streaming(c.view(), t.view(), learning_rate, read_loss); }, c.view(),
        t.view(), learning_rate);
  }
  // CUDA steps run without step_with_cpu_retry(), so an exception goes straight to the caller and
  // the CUDA trainer stays in use.
  if (device_ == "cuda" && trainer_->has_train_step_streaming()) {
    std::optional<double> loss;
    if (!cuda_targets_f32() && trainer_->has_train_step_streaming_f16()) {
      // Float targets are rounded to half precision here, which halves the bytes handed to the
      // runtime. A runtime without the float16 entry point gets the float targets instead.
      const NDArray<std::uint32_t> words = half_words(targets);
      loss = trainer_->train_step_streaming_f16(c.view(), words.view(), learning_rate, read_loss);
    } else {
      Contiguous<float> t(targets);
      loss = trainer_->train_step_streaming(c.view(), t.view(), learning_rate, read_loss);
    }
    inference_decoder_.reset();
    return loss;
  }
  // Used on the CPU and wherever the streaming step is not offered or is turned off. read_loss has
  // no effect here: the loss is returned in any case.
  return train_step(c.view(), targets, learning_rate);
}

// Unlike train_step(), a failure on a GPU is passed on without a move to the CPU; the same holds
// for loss_and_gradients().
double NativeTrainer::mse_loss(ArrayView<const float> coords, ArrayView<const float> targets) {
  Contiguous<float> c(coords);
  Contiguous<float> t(targets);
  return trainer_->mse_loss(c.view(), t.view());
}

std::pair<double, NDArray<float>> NativeTrainer::loss_and_gradients(ArrayView<const float> coords,
                                                                    ArrayView<const float> targets) {
  Contiguous<float> c(coords);
  Contiguous<float> t(targets);
  return trainer_->loss_and_gradients(c.view(), t.view());
}

// ---------------------------------------------------------------------------
// Weights and evaluation
// ---------------------------------------------------------------------------

std::int64_t NativeTrainer::initialize_weights(std::int64_t seed) {
  const std::int64_t n = trainer_->initialize_weights(seed);
  inference_decoder_.reset();
  return n;
}

std::int64_t NativeTrainer::load_weights(ArrayView<const float> weights) {
  Contiguous<float> w(weights);
  const std::int64_t n = trainer_->load_weights(w.view());
  // Reached only after the load succeeded. It also runs when fallback_to_cpu() loads the carried
  // weights, where set_trainer() has already emptied the cache.
  inference_decoder_.reset();
  return n;
}

NDArray<float> NativeTrainer::weights() const { return trainer_->weights(); }

// Evaluates on the trainer when it can, otherwise through the cached decoder. Only the first route
// can move to the CPU; a decoder failure goes to the caller.
NDArray<float> NativeTrainer::forward(ArrayView<const float> coords) {
  Contiguous<float> c(coords);
  if (trainer_->has_forward()) {
    try {
      return trainer_->forward(c.view());
    } catch (const std::exception& e) {
      if (!fallback_to_cpu(e)) throw;
    }
    // Now on the CPU trainer, which is asked without a has_forward check: a
    // CPU runtime that cannot evaluate fails here.
    return trainer_->forward(c.view());
  }
  // A null pointer means the weights may have changed since the last evaluation, or that there was
  // none. Code that adds a new way to change the weights must reset this pointer as well, or
  // forward() keeps evaluating the old ones.
  if (!inference_decoder_) {
    // Kept only once it holds the weights, so a failed build is tried afresh.
    std::unique_ptr<native::RuntimeDecoder> decoder = native::make_runtime_decoder(device_, json_dumps(config_));
    const NDArray<float> w = weights();
    decoder->load_weights(w.view());
    inference_decoder_ = std::move(decoder);
  }
  return inference_decoder_->forward(c.view());
}

// ---------------------------------------------------------------------------
// Resident training pools
// ---------------------------------------------------------------------------

std::int64_t NativeTrainer::upload_training_pool(ArrayView<const float> coords, ArrayView<const float> targets) {
  if (!on_gpu()) throw RuntimeError("resident training pools require device='wgpu' or device='cuda'");
  Contiguous<float> c(coords);
  Contiguous<float> t(targets);
  return trainer_->upload_training_pool(c.view(), t.view());
}

std::int64_t NativeTrainer::append_indexed_training_pool(ArrayView<const std::uint32_t> global_indices,
                                                         ArrayView<const float> targets,
                                                         ArrayView<const float> time_values, std::int64_t spatial_size,
                                                         std::int64_t grid_width, std::string_view target_dtype) {
  return append_indexed(*trainer_, global_indices, targets, time_values, spatial_size, grid_width, target_dtype);
}

std::int64_t NativeTrainer::append_indexed_training_pool(ArrayView<const std::uint32_t> global_indices,
                                                         ArrayView<const half> targets,
                                                         ArrayView<const float> time_values, std::int64_t spatial_size,
                                                         std::int64_t grid_width, std::string_view target_dtype) {
  return append_indexed(*trainer_, global_indices, targets, time_values, spatial_size, grid_width, target_dtype);
}

std::int64_t NativeTrainer::select_training_pool(std::int64_t index) { return trainer_->select_training_pool(index); }

void NativeTrainer::clear_training_pools() {
  // The check lets callers clear pools without first asking whether the trainer has them.
  if (trainer_->has_clear_training_pools()) trainer_->clear_training_pools();
}

void NativeTrainer::set_training_pool_importance_alpha(double alpha) {
  trainer_->set_training_pool_importance_alpha(alpha);
}

std::int64_t NativeTrainer::refresh_training_pool_cdf() { return trainer_->refresh_training_pool_cdf(); }

std::int64_t NativeTrainer::update_training_pool_cdf(ArrayView<const float> cdf) {
  Contiguous<float> values(cdf);
  return trainer_->update_training_pool_cdf(values.view());
}

// ---------------------------------------------------------------------------
// Pool steps
// ---------------------------------------------------------------------------

double NativeTrainer::train_step_from_pool(std::int64_t batch_size, double learning_rate, bool importance) {
  const double loss = trainer_->train_step_from_pool(batch_size, learning_rate, importance);
  inference_decoder_.reset();
  return loss;
}

void NativeTrainer::train_step_from_pool_async(std::int64_t batch_size, double learning_rate, bool importance) {
  trainer_->train_step_from_pool_async(batch_size, learning_rate, importance);
  // Dropped as soon as the step is handed over, without waiting for a loss, so the next forward()
  // reads the weights again.
  inference_decoder_.reset();
}

double NativeTrainer::train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                                 double learning_rate) {
  const double loss = trainer_->train_step_from_pool_range(start, stride, batch_size, learning_rate);
  inference_decoder_.reset();
  return loss;
}

void NativeTrainer::train_step_from_pool_range_async(std::int64_t start, std::int64_t stride, std::int64_t batch_size,
                                                     double learning_rate) {
  trainer_->train_step_from_pool_range_async(start, stride, batch_size, learning_rate);
  inference_decoder_.reset();
}

// ---------------------------------------------------------------------------
// Profiling
// ---------------------------------------------------------------------------

StepProfileMap NativeTrainer::profile_train_step(ArrayView<const float> coords, ArrayView<const float> targets,
                                                 double learning_rate) {
  if (!on_gpu()) throw RuntimeError("GPU profiling requires device='wgpu' or device='cuda'");
  Contiguous<float> c(coords);
  Contiguous<float> t(targets);
  const native::StepProfile v = trainer_->profile_train_step(c.view(), t.view(), learning_rate);
  // The code below reads entries up to index 11, so any other length is refused before the first
  // access.
  if (v.size() != 12) {
    throw ValueError("profile_train_step expected 12 values from the native runtime, got " + std::to_string(v.size()));
  }
  StepProfileMap out;
  for (std::size_t i = 0; i < 11; ++i) out.emplace_back(kProfileKeys[i], v[i]);
  // Placed by hand between "adam_ms" and "host_total_ms", giving 13 entries. With 1 ms for
  // sampling, 6 for backward, 2 for the MLP gradient and 1 for Adam, the total is 10; the forward
  // and loss timings are not added.
  out.emplace_back("gpu_total_ms", v[1] + v[2] + v[9] + v[10]);
  out.emplace_back(kProfileKeys[11], v[11]);
  return out;
}

StepProfileMap NativeTrainer::profile_train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                                           bool importance) {
  const native::StepProfile v = trainer_->profile_train_step_from_pool(batch_size, learning_rate, importance);
  StepProfileMap out;
  // Accepts a vector of another length: extra values are ignored and missing ones get no entry.
  for (std::size_t i = 0; i < std::min<std::size_t>(12, v.size()); ++i) out.emplace_back(kProfileKeys[i], v[i]);
  double gpu_total = 0.0;
  for (std::size_t i : {1, 2, 9, 10}) {
    // The total needs index 10, so 11 values are the least that succeed, and then only
    // "host_total_ms" is absent. With 5 values, entries 1 and 2 are added and entry 9 raises
    // KeyError for 'mlp_gradient_ms'.
    if (i >= v.size()) throw KeyError(std::string("runtime profile has no '") + kProfileKeys[i] + "'");
    gpu_total += v[i];
  }
  out.emplace_back("gpu_total_ms", gpu_total);
  return out;
}

// ---------------------------------------------------------------------------
// Loss weights and weight components
// ---------------------------------------------------------------------------

std::int64_t NativeTrainer::set_loss_weights(ArrayView<const float> weights) {
  Contiguous<float> w(weights);
  const ArrayView<const float> flat = w.flat();
  // output_dim_ comes from the current trainer. Only the number of values is compared, since the
  // weights have been flattened.
  if (static_cast<std::int64_t>(flat.size()) != output_dim_) {
    throw ValueError("loss weights have " + std::to_string(flat.size()) + " values, expected " +
                     std::to_string(output_dim_));
  }
  if (trainer_->has_set_loss_weights()) return trainer_->set_loss_weights(flat);
  for (std::size_t i = 0; i < flat.size(); ++i) {
    // A runtime without loss weights computes the unweighted loss, which is what weights of 1 ask
    // for. Any other value, NaN included, is refused instead of being ignored.
    if (!(flat.data()[i] == 1.0f)) {
      throw RuntimeError("weighted Native loss on device='" + device_ +
                         "' requires a vesklib build whose built-in training support takes loss weights");
    }
  }
  return static_cast<std::int64_t>(flat.size());
}

// Adds up, over the levels, min(vertices rounded up to a multiple of 8, 2^hash_size) * features.
// With base 16, scale 2, 3 levels, 2 dimensions, hash size 10 and 2 features, the levels have 256,
// 1024 and 4096 vertices; the last is cut to 1024, so the total is 512 + 2048 + 2048 = 4608.
std::int64_t NativeTrainer::grid_weight_count(const Json& config, std::string_view prefix, std::int64_t dimensions) {
  if (!config.is_object()) throw TypeError("config must be a dictionary, got " + detail::text_of(config));
  const std::string p(prefix);
  auto read_int = [&](const char* name) {
    const std::string key = p + name;
    return detail::to_int(grid_key(config, key), key);
  };
  const std::int64_t levels = read_int("_n_levels");
  const std::int64_t features = read_int("_features_per_level");
  const std::int64_t hash_size = read_int("_hash_size");
  // Must be tested before the shift below, because shifting by a negative amount is undefined.
  if (hash_size < 0) throw ValueError(p + "_hash_size must not be negative, got " + std::to_string(hash_size));
  // Tables of 2^62 entries and more are far beyond any device; refusing them
  // keeps every count below within 64 bits.
  if (hash_size > 62) throw ValueError(p + "_hash_size is too large: " + std::to_string(hash_size));
  const std::int64_t base = read_int("_base_resolution");
  const std::string scale_key = p + "_per_level_scale";
  const auto scale = static_cast<float>(detail::to_real(grid_key(config, scale_key), scale_key));
  if (dimensions < 0) throw ValueError("grid dimensions must not be negative, got " + std::to_string(dimensions));

  const __int128 table = __int128{1} << hash_size;
  const float log2_scale = std::log2(scale);
  __int128 total = 0;
  for (std::int64_t l = 0; l < levels; ++l) {
    // Single precision at every step, as the runtime lays out its tables.
    const float growth = std::exp2(static_cast<float>(l) * log2_scale);
    const float raw = growth * static_cast<float>(base);
    // Catches overflow to infinity and also a bad scale: for scale 0 the logarithm is -inf, and
    // level 0 times -inf is NaN. A negative scale gives NaN too.
    if (!std::isfinite(raw)) {
      throw ValueError(p + " grid level " + std::to_string(l) + " has no finite resolution");
    }
    const double res_f = std::ceil(static_cast<double>(raw));
    // Only the comparison of the vertex count with the table size matters, so
    // magnitudes are capped just above the table size.
    const __int128 cap = table + 1;
    // Converting a double beyond the 64-bit range to an integer is undefined, so magnitudes from
    // 4.0e18 on are replaced by the cap, with the sign kept.
    const __int128 resolution =
        std::fabs(res_f) >= 4.0e18 ? (res_f < 0 ? -cap : cap) : static_cast<__int128>(static_cast<std::int64_t>(res_f));
    __int128 grid = 1;
    for (std::int64_t d = 0; d < dimensions; ++d) {
      grid *= resolution;
      // Clamping after each multiplication keeps both factors below about 2^62, so the product
      // fits in 128 bits. A clamped count of table + 1 still rounds up to at least table + 1, so
      // the minimum below picks the table size as it would for the true count.
      if (grid > cap) grid = cap;
      if (grid < -cap) grid = -cap;
    }
    // Rounds up to a multiple of 8: 225 vertices become 232, while 256 stay 256.
    const __int128 aligned = floor_div(grid + 7, 8) * 8;
    total += std::min(aligned, table) * features;
    // Tested at each level, so total is back within 64 bits before the next level is added and the
    // final cast loses nothing.
    if (total > std::numeric_limits<std::int64_t>::max() || total < std::numeric_limits<std::int64_t>::min()) {
      throw ValueError(p + " grid has too many parameters");
    }
  }
  return static_cast<std::int64_t>(total);
}

// Cuts the flat weights into consecutive pieces: the spatial grid, the temporal grid if there is
// one, and the rest. With 100 weights and grids of 60 and 30, the decoder gets the last 10.
WeightComponents NativeTrainer::export_weight_components() const {
  const NDArray<float> flat = weights();
  const auto n = static_cast<std::int64_t>(flat.size());
  WeightComponents out;
  std::int64_t offset = 0;
  auto take = [&](std::int64_t size, const char* name) {
    // Both ends are clamped to the vector, so a grid that counts more weights than exist yields a
    // short or empty part and no read past the end.
    const std::int64_t a = std::clamp<std::int64_t>(offset, 0, n);
    const std::int64_t b = size < 0 ? a : std::clamp<std::int64_t>(offset + size, a, n);
    NDArray<float> part({static_cast<std::size_t>(b - a)});
    if (b > a) std::memcpy(part.data(), flat.data() + a, part.nbytes());
    out.first.push_back(std::move(part));
    out.second.emplace_back(name);
    offset = b;
  };
  take(grid_weight_count(config_, "xy", 2), "spatial");
  auto it = config_.find("disable_temporal");
  // A missing "disable_temporal" key counts as false, so the temporal part is exported.
  if (!(it != config_.end() && detail::truthy(*it))) take(grid_weight_count(config_, "t", 3), "phenology");
  take(n - std::min(offset, n), "decoder");
  return out;
}

}  // namespace vesk
