/*
 * Supplies trainers and decoders whose behaviour a test controls through a script object. A
 * registered factory builds a fake for a device name, and the fake shares the script with the
 * test, which sets switches on it and reads back the recorded calls and arguments. Ordinary
 * training, decoding and weight loading are passed to a native CPU object limited to one thread,
 * whereas pool and profile calls return canned answers. Scripted failures are thrown before the
 * native work they stand in front of.
 */
#include "support/fake_runtime.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/trainer.hpp"

namespace vesk::test {

using native::FloatView;
using native::StepProfile;
using native::WordView;

// Only the band count and the temporal switch vary; all else is fixed, so equal arguments describe
// the same network.
Json small_model_config(bool disable_temporal, int n_bands) {
  Json c = Json::object();
  c["type"] = "VESKNetwork";
  c["n_bands"] = n_bands;
  c["xy_hash_size"] = 6;
  c["xy_base_resolution"] = 4;
  c["xy_n_levels"] = 3;
  c["xy_per_level_scale"] = 1.5;
  c["xy_features_per_level"] = 2;
  c["t_hash_size"] = 7;
  c["t_base_resolution"] = 2;
  c["t_n_levels"] = 2;
  c["t_per_level_scale"] = 1.5;
  c["t_features_per_level"] = 2;
  c["spatial_scale"] = 1.0;
  c["decoder_hidden"] = 16;
  c["n_hidden_layers"] = 1;
  c["spatial_dims"] = 2;
  c["enable_deformation"] = false;
  c["disable_temporal"] = disable_temporal;
  c["block_size"] = Json::array({1, 1});
  c["temporal_mode"] = "hash3d";
  c["norm_mode"] = 3;
  return c;
}

// Coordinates are stored flat as x, y, t per sample, and targets as `bands` consecutive values per
// sample. Each band shifts the sine by one radian: x = 0, y = 0, t = 0.5 gives 0.15 for band 0 and
// about 0.57 for band 1. The same seed repeats the batch under the same standard library.
Batch make_batch(std::size_t n, std::size_t bands, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  Batch b;
  b.n = n;
  b.bands = bands;
  for (std::size_t i = 0; i < n; ++i) {
    // Separate declarators are evaluated left to right, so the draws go to x, y and t in a fixed
    // order; as arguments of one call their order would be unspecified.
    const float x = u(rng), y = u(rng), t = u(rng);
    b.coords.insert(b.coords.end(), {x, y, t});
    for (std::size_t k = 0; k < bands; ++k) {
      b.targets.push_back(0.5f * std::sin(3.0f * x + static_cast<float>(k)) * std::cos(2.0f * y) + 0.3f * t);
    }
  }
  return b;
}

RuntimeRegistryGuard::RuntimeRegistryGuard() { use_single_threaded_cpu_runtime(); }

// Running the reset from the destructor means it also happens when a test leaves its scope early
// or by an exception.
RuntimeRegistryGuard::~RuntimeRegistryGuard() { native::reset_runtime_registry(); }

// Matches whole names: "train_step" does not count "train_step_streaming".
std::size_t FakeTrainerScript::count(const std::string& call) const {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

namespace {

// Raised when an optional member is called although the script does not offer it, so a caller that
// skips the has_ query gets an error and not a plausible result.
[[noreturn]] void lacks(const char* member) { throw RuntimeError(std::string("fake runtime lacks ") + member); }

// Wraps a native trainer. Calls are logged in the script, which outlives the trainer if the test
// keeps its own pointer, so the log can be read after the trainer is gone.
class FakeTrainer final : public native::RuntimeTrainer {
 public:
  FakeTrainer(const std::string& json, std::shared_ptr<FakeTrainerScript> s) : s_(std::move(s)) {
    // Thrown before the native trainer exists and before the count below, so `constructed` covers
    // successful constructions only.
    if (s_->fail_construction) throw RuntimeError(s_->construction_error);
    inner_ = std::make_unique<native::NativeTrainer>(json);
    inner_->set_thread_count(1);
    ++s_->constructed;
  }

  std::int64_t output_dim() const override { return inner_->output_dim(); }
  std::int64_t weight_count() const override { return inner_->weight_count(); }
  std::int64_t step() const override { return inner_->step(); }
  std::int64_t initialize_weights(std::int64_t seed) override {
    s_->calls.push_back("initialize_weights");
    return inner_->initialize_weights(seed);
  }
  std::int64_t load_weights(FloatView w) override {
    s_->calls.push_back("load_weights");
    return inner_->load_weights(w);
  }
  NDArray<float> weights() const override {
    if (s_->fail_weights) throw RuntimeError("weights are not readable");
    NDArray<float> w = inner_->weights();
    // Returns only the leading part of the weights, to imitate a runtime whose array has the wrong
    // length. The requested size must not exceed the native weight count, since the copy reads
    // that many values.
    if (s_->weights_size) {
      NDArray<float> cut({*s_->weights_size});
      std::copy(w.data(), w.data() + cut.size(), cut.data());
      return cut;
    }
    return w;
  }
  double mse_loss(FloatView c, FloatView t) override {
    s_->calls.push_back("mse_loss");
    return inner_->mse_loss(c, t);
  }
  std::pair<double, NDArray<float>> loss_and_gradients(FloatView c, FloatView t) override {
    s_->calls.push_back("loss_and_gradients");
    return inner_->loss_and_gradients(c, t);
  }
  double train_step(FloatView c, FloatView t, double lr) override {
    // Recorded before the scripted failure, so a failed step still shows in the log, while the
    // native weights and step counter have not moved.
    record("train_step", c, t);
    maybe_fail();
    return inner_->train_step(c, t, lr);
  }

  bool has_forward() const override { return s_->offer_forward; }
  NDArray<float> forward(FloatView c) override {
    if (!s_->offer_forward) lacks("forward");
    record("forward", c, {});
    maybe_fail();
    return inner_->forward(c);
  }
  bool has_train_step_streaming() const override { return s_->offer_streaming; }
  std::optional<double> train_step_streaming(FloatView c, FloatView t, double lr, bool read_loss) override {
    if (!s_->offer_streaming) lacks("train_step_streaming");
    record("train_step_streaming", c, t);
    s_->last_read_loss = read_loss;
    maybe_fail();
    // The step runs at once through the plain native call. With queue_steps set and read_loss
    // false the loss is withheld, as if the step were still queued, yet the weights have already
    // advanced.
    const double loss = inner_->train_step(c, t, lr);
    if (s_->queue_steps && !read_loss) return std::nullopt;
    return loss;
  }
  bool has_train_step_streaming_f16() const override { return s_->offer_streaming_f16; }
  std::optional<double> train_step_streaming_f16(FloatView c, WordView w, double lr, bool read_loss) override {
    if (!s_->offer_streaming_f16) lacks("train_step_streaming_f16");
    record("train_step_streaming_f16", c, {});
    // The words are copied because the view points into the caller's memory, which may be reused
    // once the call returns.
    s_->last_words.assign(w.data(), w.data() + w.size());
    s_->last_read_loss = read_loss;
    maybe_fail();
    const std::optional<double> loss = inner_->train_step_streaming_f16(c, w, lr, read_loss);
    if (s_->queue_steps && !read_loss) return std::nullopt;
    return loss;
  }
  bool has_set_loss_weights() const override { return s_->offer_loss_weights; }
  std::int64_t set_loss_weights(FloatView w) override {
    if (!s_->offer_loss_weights) lacks("set_loss_weights");
    s_->calls.push_back("set_loss_weights");
    return inner_->set_loss_weights(w);
  }
  bool has_profile_train_step() const override { return s_->offer_profile; }
  // Returns the scripted profile without running a native step, so weights and step counter stay
  // as they were.
  StepProfile profile_train_step(FloatView c, FloatView t, double lr) override {
    if (!s_->offer_profile) lacks("profile_train_step");
    record("profile_train_step", c, t);
    s_->last_real = lr;
    return s_->profile_answer;
  }
  bool has_profile_train_step_from_pool() const override { return s_->offer_profile; }
  StepProfile profile_train_step_from_pool(std::int64_t batch, double lr, bool importance) override {
    if (!s_->offer_profile) lacks("profile_train_step_from_pool");
    // Passing through pool_call means offer_pools must be set as well as offer_profile, and
    // fail_pool_steps applies here too.
    pool_call("profile_train_step_from_pool", {batch}, lr);
    s_->last_importance = importance;
    return s_->profile_answer;
  }

  // ---- pools: recorded, with a pool count that follows clear and append ----
  bool has_upload_training_pool() const override { return s_->offer_pools; }
  // Reports the number of coordinate rows. It leaves pools_ alone: only appended pools can be
  // selected by index.
  std::int64_t upload_training_pool(FloatView c, FloatView t) override {
    if (!s_->offer_pools) lacks("upload_training_pool");
    record("upload_training_pool", c, t);
    s_->last_coord_values.assign(c.data(), c.data() + c.size());
    return static_cast<std::int64_t>(c.dim(0));
  }
  bool has_clear_training_pools() const override { return s_->offer_clear_pools; }
  void clear_training_pools() override {
    if (!s_->offer_clear_pools) lacks("clear_training_pools");
    s_->calls.push_back("clear_training_pools");
    pools_ = 0;
  }
  bool has_append_indexed_training_pool() const override { return s_->offer_pools; }
  std::int64_t append_indexed_training_pool(WordView indices, WordView words, bool f16, FloatView times,
                                            std::int64_t spatial_size, std::int64_t grid_width) override {
    if (!s_->offer_pools) lacks("append_indexed_training_pool");
    s_->calls.push_back("append_indexed_training_pool");
    s_->last_indices.assign(indices.data(), indices.data() + indices.size());
    s_->last_words.assign(words.data(), words.data() + words.size());
    s_->last_times.assign(times.data(), times.data() + times.size());
    s_->last_f16 = f16;
    s_->last_ints = {spatial_size, grid_width};
    // Post-increment returns the new pool's index: 0 for the first append after construction or a
    // clear, then 1.
    return pools_++;
  }
  bool has_select_training_pool() const override { return s_->offer_pools; }
  std::int64_t select_training_pool(std::int64_t index) override {
    // The call is logged before the range check, so a refused selection is still visible. With two
    // pools, 0 and 1 are accepted while -1 and 2 raise ValueError.
    pool_call("select_training_pool", {index}, 0.0);
    if (index < 0 || index >= pools_) throw ValueError("no training pool " + std::to_string(index));
    return index;
  }
  bool has_set_training_pool_importance_alpha() const override { return s_->offer_pools; }
  void set_training_pool_importance_alpha(double alpha) override {
    pool_call("set_training_pool_importance_alpha", {}, alpha);
  }
  bool has_refresh_training_pool_cdf() const override { return s_->offer_pools; }
  std::int64_t refresh_training_pool_cdf() override {
    pool_call("refresh_training_pool_cdf", {}, 0.0);
    return 7;
  }
  bool has_update_training_pool_cdf() const override { return s_->offer_pools; }
  std::int64_t update_training_pool_cdf(FloatView cdf) override {
    pool_call("update_training_pool_cdf", {}, 0.0);
    // Shares last_coord_values with upload_training_pool, so a test must read it before the other
    // call overwrites it.
    s_->last_coord_values.assign(cdf.data(), cdf.data() + cdf.size());
    return static_cast<std::int64_t>(cdf.size());
  }
  bool has_train_step_from_pool() const override { return s_->offer_pools; }
  double train_step_from_pool(std::int64_t batch, double lr, bool importance) override {
    pool_call("train_step_from_pool", {batch}, lr);
    s_->last_importance = importance;
    // The pool steps do no training. This constant differs from the 0.125 of the range variant, so
    // the returned loss tells which one ran, and both are exact in binary and can be compared with
    // ==.
    return 0.25;
  }
  bool has_train_step_from_pool_range() const override { return s_->offer_pools; }
  double train_step_from_pool_range(std::int64_t start, std::int64_t stride, std::int64_t batch, double lr) override {
    pool_call("train_step_from_pool_range", {start, stride, batch}, lr);
    return 0.125;
  }
  bool has_train_step_from_pool_async() const override { return s_->offer_pools; }
  // Nothing is deferred: a scripted failure is thrown from this call itself.
  void train_step_from_pool_async(std::int64_t batch, double lr, bool importance) override {
    pool_call("train_step_from_pool_async", {batch}, lr);
    s_->last_importance = importance;
  }
  bool has_train_step_from_pool_range_async() const override { return s_->offer_pools; }
  void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride, std::int64_t batch,
                                        double lr) override {
    pool_call("train_step_from_pool_range_async", {start, stride, batch}, lr);
  }

  // These answers come straight from the script, so a test can describe any adapter without having
  // such a device.
  std::optional<std::string> adapter_name() const override { return s_->adapter_name; }
  std::optional<std::int64_t> weight_buffer_count() const override { return s_->weight_buffer_count; }
  std::optional<std::int64_t> storage_limit_bytes() const override { return s_->storage_limit_bytes; }
  std::optional<std::int64_t> training_scratch_bytes_per_query() const override {
    return s_->training_scratch_bytes_per_query;
  }
  std::optional<bool> cooperative_matrix_enabled() const override { return s_->cooperative_matrix_enabled; }
  std::optional<bool> fused_mlp_enabled() const override { return s_->fused_mlp_enabled; }
  std::optional<std::int64_t> fused_mlp_min_batch() const override { return s_->fused_mlp_min_batch; }
  std::optional<std::int64_t> resident_training_pool_count() const override { return s_->resident_training_pool_count; }
  std::optional<std::int64_t> resident_training_pool_total() const override { return s_->resident_training_pool_total; }

 private:
  // Keeps the addresses of the buffers, not their contents. A test can compare them to see whether
  // its own buffer was passed through uncopied, but must not read through them once that buffer is
  // gone.
  void record(const char* call, FloatView c, FloatView t) {
    s_->calls.emplace_back(call);
    s_->last_coords = c.data();
    s_->last_targets = t.data();
  }
  // Counts down across all the calls that use it: fail_steps = 2 makes the next two throw and lets
  // the third through.
  void maybe_fail() {
    if (s_->fail_steps > 0) {
      --s_->fail_steps;
      throw RuntimeError(s_->step_error);
    }
  }
  void pool_call(const char* call, std::vector<std::int64_t> ints, double real) {
    if (!s_->offer_pools) lacks(call);
    s_->calls.emplace_back(call);
    s_->last_ints = std::move(ints);
    s_->last_real = real;
    // Selects the step calls by name, so "train_step_from_pool" fails while "select_training_pool"
    // goes on working. The call has been recorded by then.
    if (s_->fail_pool_steps && std::string_view(call).find("step") != std::string_view::npos) {
      throw RuntimeError("pool step failed");
    }
  }

  std::shared_ptr<FakeTrainerScript> s_;
  std::unique_ptr<native::NativeTrainer> inner_;
  // Belongs to this trainer alone, unlike the script, which several trainers may share.
  std::int64_t pools_ = 0;
};

// Wraps a native decoder. Several decoders on several threads may share one script, hence the
// in-flight counters and the mutex around the failure countdown and the stored recipe.
class FakeDecoder final : public native::RuntimeDecoder {
 public:
  FakeDecoder(const std::string& json, std::shared_ptr<FakeDecoderScript> s) : s_(std::move(s)) {
    if (s_->fail_construction) throw RuntimeError(s_->construction_error);
    inner_ = std::make_unique<native::NativeDecoder>(json);
    inner_->set_thread_count(1);
    ++s_->constructed;
  }
  std::int64_t output_dim() const override { return inner_->output_dim(); }
  std::int64_t decoder_in_dim() const override { return inner_->decoder_in_dim(); }
  std::int64_t load_weights(FloatView w) override {
    // A refused load is not counted in `loads`.
    if (s_->fail_load) throw RuntimeError(s_->load_error);
    ++s_->loads;
    return inner_->load_weights(w);
  }
  NDArray<float> forward(FloatView c) override {
    // Lives until the function returns, so the dispatch counts as in flight during the native
    // work, and the count drops again when maybe_fail throws.
    Dispatch d(*s_);
    maybe_fail();
    return inner_->forward(c);
  }
  NDArray<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w, double div_h, std::int64_t width,
                                std::int64_t n, double t_val) override {
    Dispatch d(*s_);
    maybe_fail();
    return inner_->forward_window(off_c, off_r, div_w, div_h, width, n, t_val);
  }
  bool has_load_weight_unpack() const override { return s_->unpack != FakeDecoderScript::Unpack::absent; }
  std::int64_t load_weight_unpack(std::span<const std::uint8_t> raw, std::span<const std::uint32_t> recipe) override {
    using U = FakeDecoderScript::Unpack;
    // Each refusal throws a different exception type, so a test can see which ones the caller
    // handles and which it lets pass. Only `accept` goes on to the code below.
    switch (s_->unpack) {
      case U::absent:
        lacks("load_weight_unpack");
      case U::refuse_runtime:
        throw RuntimeError("packed upload unsupported on this adapter");
      case U::refuse_value:
        throw ValueError("packed upload rejects this recipe");
      case U::crash:
        throw std::logic_error("packed upload crashed");
      case U::accept:
        break;
    }
    {
      std::lock_guard lock(s_->mutex);
      s_->last_recipe.assign(recipe.begin(), recipe.end());
    }
    std::size_t count = 0;
    // The loop keeps the value of the last complete group, so the groups must be ordered by
    // element offset: a final group with offset 100 and length 20 gives 120 weights.
    for (std::size_t g = 0; g + 4 < recipe.size(); g += 5) count = recipe[g + 1] + recipe[g + 2];
    const std::vector<float> w = expand_recipe(std::vector<std::uint8_t>(raw.begin(), raw.end()),
                                               std::vector<std::uint32_t>(recipe.begin(), recipe.end()), count);
    ++s_->unpack_loads;
    return inner_->load_weights(FloatView(w.data(), {w.size()}));
  }
  bool has_forward_area() const override { return s_->offer_area; }
  NDArray<float> forward_area(FloatView coords, WordView layout, FloatView areas, FloatView corrections) override {
    if (!s_->offer_area) lacks("forward_area");
    Dispatch d(*s_);
    // Echoes the sizes it received, which is all the adapter is answerable for.
    NDArray<float> out({4});
    out[0] = static_cast<float>(coords.size());
    out[1] = static_cast<float>(layout.size());
    out[2] = static_cast<float>(areas.size());
    // Corrections that are not one-dimensional are reported as 0, the same as an empty array.
    out[3] = static_cast<float>(corrections.ndim() == 1 ? corrections.size() : 0);
    return out;
  }
  std::optional<std::string> adapter_name() const override { return s_->adapter_name; }
  std::optional<std::int64_t> area_query_limit() const override { return s_->area_query_limit; }
  std::optional<std::int64_t> cache_allocation_count() const override { return s_->cache_allocation_count; }
  std::optional<std::int64_t> weight_buffer_count() const override { return s_->weight_buffer_count; }
  std::optional<bool> cooperative_decode_enabled() const override { return s_->cooperative_decode_enabled; }
  std::optional<bool> fused_decode_enabled() const override { return s_->fused_decode_enabled; }
  std::optional<std::int64_t> fused_decode_min_batch() const override { return s_->fused_decode_min_batch; }

 private:
  // Counts the dispatches running at once across every decoder of a script.
  struct Dispatch {
    explicit Dispatch(FakeDecoderScript& s) : s_(s) {
      const int now = ++s_.in_flight;
      int seen = s_.max_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads `seen`: if threads holding 3
      // and 4 race and 4 is stored first, the other sees 4 and stops, so the maximum never goes
      // down.
      while (now > seen && !s_.max_in_flight.compare_exchange_weak(seen, now)) {
      }
      ++s_.forwards;
      // Holding the dispatch open makes calls from different threads more likely to overlap, so
      // missing serialization shows in max_in_flight.
      if (s_.dispatch_sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(s_.dispatch_sleep_us));
    }
    ~Dispatch() { --s_.in_flight; }
    FakeDecoderScript& s_;
  };
  void maybe_fail() {
    // Test and decrement must happen under one lock; otherwise two threads could both take the
    // last scripted failure and push the count below zero.
    std::lock_guard lock(s_->mutex);
    if (s_->fail_forward > 0) {
      --s_->fail_forward;
      throw RuntimeError(s_->forward_error);
    }
  }

  std::shared_ptr<FakeDecoderScript> s_;
  std::unique_ptr<native::NativeDecoder> inner_;
};

}  // namespace

// Registers factories under "cpu" that limit every new trainer and decoder to one thread.
void use_single_threaded_cpu_runtime() {
  native::register_trainer_class("cpu", [](const std::string& json) {
    auto t = std::make_unique<native::NativeTrainer>(json);
    t->set_thread_count(1);
    return t;
  });
  native::register_decoder_class("cpu", [](const std::string& json) {
    auto d = std::make_unique<native::NativeDecoder>(json);
    d->set_thread_count(1);
    return d;
  });
}

// The factory holds its own shared pointer, so the script stays alive as long as the registration
// does, and all trainers built for `device` log into the same script.
void register_fake_trainer(const std::string& device, std::shared_ptr<FakeTrainerScript> script) {
  native::register_trainer_class(
      device, [script](const std::string& json) { return std::make_unique<FakeTrainer>(json, script); });
}

void register_fake_decoder(const std::string& device, std::shared_ptr<FakeDecoderScript> script) {
  native::register_decoder_class(
      device, [script](const std::string& json) { return std::make_unique<FakeDecoder>(json, script); });
}

// Expands packed weights on the host, as a reference for what an upload should produce. A recipe
// is a run of five-word groups: byte offset in `raw`, element offset in the output, element count,
// kind, and the multiplier's bits. Elements no group covers stay 0, and an incomplete group at the
// end is ignored.
std::vector<float> expand_recipe(const std::vector<std::uint8_t>& raw, const std::vector<std::uint32_t>& recipe,
                                 std::size_t count) {
  std::vector<float> out(count, 0.0f);
  for (std::size_t g = 0; g + 4 < recipe.size(); g += 5) {
    const std::uint32_t byte_off = recipe[g], elem_off = recipe[g + 1], n = recipe[g + 2], kind = recipe[g + 3];
    // The word holds the bit pattern of a float, not a number to convert: 0x3F000000 is 0.5.
    const float mult = std::bit_cast<float>(recipe[g + 4]);
    for (std::uint32_t j = 0; j < n; ++j) {
      float q = 0.0f;
      // Kind 0 is signed 8-bit, kind 1 signed 16-bit, and any other value is read as half
      // precision. A kind 0 byte 0xFE is -2, which a multiplier of 0.5 turns into -1.
      if (kind == 0) {
        q = static_cast<float>(static_cast<std::int8_t>(raw.at(byte_off + j)));
      } else {
        std::uint16_t bits = 0;
        // memcpy is needed because the byte offset may be odd, where reading through a 16-bit
        // pointer would be undefined. The value is taken in the host's byte order.
        std::memcpy(&bits, &raw.at(byte_off + 2 * j), 2);
        q = kind == 1 ? static_cast<float>(static_cast<std::int16_t>(bits)) : half_bits_to_float(bits);
      }
      // at() makes a group that runs past `count` throw std::out_of_range.
      out.at(elem_off + j) = q * mult;
    }
  }
  return out;
}

}  // namespace vesk::test
