/*
 * Checks how NativeTrainer handles resident training pools and step profiles when its runtime is a
 * scripted fake. A test takes a RuntimeRegistryGuard before it registers a fake under a device
 * name, then builds a trainer on that name. The shared script object works in both directions: the
 * test sets its switches and answers, calls the trainer, and reads back the recorded arguments and
 * call log. The cases separate what the trainer settles itself, such as device and dtype refusals
 * or the packing of target words, from what it forwards, such as pool ids and runtime errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"

using namespace vesk;
using vesk::test::Batch;
using vesk::test::FakeDecoderScript;
using vesk::test::FakeTrainerScript;
using vesk::test::make_batch;
using vesk::test::register_fake_decoder;
using vesk::test::register_fake_trainer;
using vesk::test::RuntimeRegistryGuard;
using vesk::test::small_model_config;

namespace {

// The view borrows the batch's storage, so the Batch must stay alive for as long as the view is
// used.
ArrayView<const float> coords_of(const Batch& b) { return {b.coords.data(), {b.n, 3}}; }
ArrayView<const float> targets_of(const Batch& b) { return {b.targets.data(), {b.n, b.bands}}; }

// Turns a thrown std::exception into its message so that tests can compare the exact text. A call
// that throws nothing yields the marker "<no error>", which then shows up in the failed
// comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Pairs a fake runtime with a trainer built on it. The fake is registered before the trainer is
// constructed under the same device name, and the script stays shared so that a test can still
// change its answers and read its records afterwards.
struct GpuTrainer {
  std::shared_ptr<FakeTrainerScript> script = std::make_shared<FakeTrainerScript>();
  std::unique_ptr<NativeTrainer> trainer;
  explicit GpuTrainer(const char* device = "wgpu", int n_bands = 2) {
    register_fake_trainer(device, script);
    trainer = std::make_unique<NativeTrainer>(small_model_config(false, n_bands), device);
  }
};

// Searches the pairs in order. A missing key records a non-fatal failure and returns 0.0, so the
// remaining checks of the test still run.
double entry(const StepProfileMap& m, const std::string& key) {
  for (const auto& [k, v] : m) {
    if (k == key) return v;
  }
  ADD_FAILURE() << "no entry " << key;
  return 0.0;
}

// Keeps the map's own order, so comparing the result with a list also checks the order of the
// entries.
std::vector<std::string> keys(const StepProfileMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace

TEST(RuntimeTrainerPools, ExplicitPoolsNeedAGpuDevice) {
  RuntimeRegistryGuard guard;
  auto cpu = std::make_shared<FakeTrainerScript>();
  register_fake_trainer("cpu", cpu);
  NativeTrainer t(small_model_config(), "cpu");
  const Batch batch = make_batch(8, 2, 1);
  EXPECT_EQ(error_of([&] { t.upload_training_pool(coords_of(batch), targets_of(batch)); }),
            "resident training pools require device='wgpu' or device='cuda'");
  // A count of zero shows that the refusal happens before the runtime is reached.
  EXPECT_EQ(cpu->count("upload_training_pool"), 0u);

  GpuTrainer g("cuda");
  EXPECT_EQ(g.trainer->upload_training_pool(coords_of(batch), targets_of(batch)), 8);
  // Equal pointers mean that the runtime was handed the caller's own buffer and not a copy.
  EXPECT_EQ(g.script->last_coords, batch.coords.data());
}

TEST(RuntimeTrainerPools, IndexedPoolsCarryTargetWordsInEitherForm) {
  RuntimeRegistryGuard guard;
  GpuTrainer g("wgpu", 3);
  const std::vector<std::uint32_t> index = {5};
  const std::vector<float> times = {0.0f, 0.5f};
  const std::vector<float> one = {1.0f, 2.0f, 0.5f};
  // The constants 12 and 4 are expected back in this order in last_ints.
  auto append = [&](const std::vector<std::uint32_t>& idx, ArrayView<const float> targets, const char* dtype) {
    return g.trainer->append_indexed_training_pool(ArrayView<const std::uint32_t>(idx.data(), {idx.size()}), targets,
                                                   ArrayView<const float>(times.data(), {2}), 12, 4, dtype);
  };
  struct Case {
    const char* dtype;
    std::vector<std::uint32_t> words;
    bool f16;
  };
  // As halves, 1.0, 2.0 and 0.5 are 0x3C00, 0x4000 and 0x3800. Two go into each word with the
  // earlier one in the low 16 bits, giving 0x40003C00, and the odd third leaves the high bits 0.
  // As float32 each value fills one word with its own bits.
  const std::vector<Case> cases = {
      {"float16", {0x40003C00u, 0x00003800u}, true},
      {"float32", {0x3F800000u, 0x40000000u, 0x3F000000u}, false},
  };
  for (const Case& c : cases) {
    append(index, ArrayView<const float>(one.data(), {1, 3}), c.dtype);
    EXPECT_EQ(g.script->last_words, c.words) << c.dtype;
    EXPECT_EQ(g.script->last_f16, c.f16);
    EXPECT_EQ(g.script->last_indices, index);
    EXPECT_EQ(g.script->last_times, times);
    EXPECT_EQ(g.script->last_ints, (std::vector<std::int64_t>{12, 4}));
  }
  // Two samples of three outputs, taken sample by sample.
  const std::vector<float> two = {1.0f, 2.0f, 0.5f, -2.0f, 0.0f, 1.0f};
  // Packing runs on across the sample boundary: the second word, 0xC0003800, holds 0.5 from the
  // first sample in its low half and -2.0 from the second in its high half. Six halves therefore
  // fill three words without padding.
  append({1, 2}, ArrayView<const float>(two.data(), {2, 3}), "float16");
  EXPECT_EQ(g.script->last_words, (std::vector<std::uint32_t>{0x40003C00u, 0xC0003800u, 0x3C000000u}));
  // No samples: nothing padded.
  append({}, ArrayView<const float>(two.data(), {0, 3}), "float16");
  // The append before left three words and two indices in the script, so finding both empty shows
  // that the empty append did reach the runtime.
  EXPECT_TRUE(g.script->last_words.empty());
  EXPECT_TRUE(g.script->last_indices.empty());

  // Half targets are packed as they are, without a second rounding.
  const std::vector<half> halves = {half::from_bits(0x3C01), half::from_bits(0x7E00), half::from_bits(0x8001)};
  // The three patterns are the half just above 1.0, a NaN and the negative subnormal nearest 0. A
  // detour that rounded or normalised them could change their bits.
  g.trainer->append_indexed_training_pool(ArrayView<const std::uint32_t>(index.data(), {1}),
                                          ArrayView<const half>(halves.data(), {1, 3}),
                                          ArrayView<const float>(times.data(), {2}), 12, 4, "float16");
  EXPECT_EQ(g.script->last_words, (std::vector<std::uint32_t>{0x7E003C01u, 0x00008001u}));

  const std::size_t appended = g.script->count("append_indexed_training_pool");
  // The dtype is matched exactly: another case, a short name, an unsupported width and an empty
  // string are all refused.
  for (const char* bad : {"Float16", "half", "float64", ""}) {
    EXPECT_EQ(error_of([&] {
                append(index, ArrayView<const float>(one.data(), {1, 3}), bad);
              }),
              "target_dtype must be 'float16' or 'float32'");
  }
  // The unchanged count shows that a refused dtype never gets as far as the runtime.
  EXPECT_EQ(g.script->count("append_indexed_training_pool"), appended);
}

TEST(RuntimeTrainerPools, PoolBookkeepingPassesThroughToTheRuntime) {
  RuntimeRegistryGuard guard;
  GpuTrainer g;
  NativeTrainer& t = *g.trainer;
  const std::vector<std::uint32_t> idx = {0, 1};
  const std::vector<float> targets = {0.1f, 0.2f, 0.3f, 0.4f};
  const std::vector<float> times = {0.25f};
  auto append = [&] {
    return t.append_indexed_training_pool(ArrayView<const std::uint32_t>(idx.data(), {2}),
                                          ArrayView<const float>(targets.data(), {2, 2}),
                                          ArrayView<const float>(times.data(), {1}), 4, 2, "float32");
  };
  // An append returns the id of the new pool, counted up from 0.
  EXPECT_EQ(append(), 0);
  EXPECT_EQ(append(), 1);
  t.clear_training_pools();
  EXPECT_EQ(append(), 0);  // pools number from 0 after a clear
  EXPECT_EQ(t.select_training_pool(0), 0);
  t.set_training_pool_importance_alpha(0.75);
  EXPECT_EQ(g.script->last_real, 0.75);
  EXPECT_EQ(t.refresh_training_pool_cdf(), 7);
  const std::vector<float> cdf = {0.25f, 1.0f};
  EXPECT_EQ(t.update_training_pool_cdf(ArrayView<const float>(cdf.data(), {2})), 2);
  EXPECT_EQ(g.script->last_coord_values, cdf);
  // After the clear only pool 0 was appended, so id 3 names no pool.
  EXPECT_THROW(t.select_training_pool(3), ValueError);  // the runtime decides

  // A runtime without pools: clearing is a no-op, the rest is the runtime's error.
  RuntimeRegistryGuard inner;
  auto bare = std::make_shared<FakeTrainerScript>();
  // The two switches are separate because the trainer treats a missing clear differently from the
  // other missing pool calls.
  bare->offer_pools = false;
  bare->offer_clear_pools = false;
  register_fake_trainer("cuda", bare);
  NativeTrainer b(small_model_config(), "cuda");
  EXPECT_NO_THROW(b.clear_training_pools());
  EXPECT_THROW(b.select_training_pool(0), RuntimeError);
  EXPECT_THROW(b.train_step_from_pool(16, 1e-3), RuntimeError);
}

TEST(RuntimeTrainerPools, PoolStepsPassTheirArgumentsAndDropTheCachedDecoder) {
  RuntimeRegistryGuard guard;
  auto script = std::make_shared<FakeTrainerScript>();
  // With no forward in the training runtime, t.forward has to go through an inference decoder,
  // which the trainer then caches. The checks below depend on that cache being filled.
  script->offer_forward = false;
  auto decoder = std::make_shared<FakeDecoderScript>();
  register_fake_trainer("wgpu", script);
  register_fake_decoder("wgpu", decoder);
  NativeTrainer t(small_model_config(), "wgpu");
  t.initialize_weights();
  const Batch batch = make_batch(8, 2, 2);

  // One pool call, the name the script should log for it, and the integers it should receive.
  struct Step {
    const char* call;
    std::function<void()> run;
    std::vector<std::int64_t> ints;
  };
  // The integers are listed in argument order, so a swap of the three range arguments would be
  // noticed. The learning rate is not among them.
  const std::vector<Step> steps = {
      {"train_step_from_pool", [&] { EXPECT_EQ(t.train_step_from_pool(4096, 1e-3), 0.25); }, {4096}},
      {"train_step_from_pool_async", [&] { t.train_step_from_pool_async(512, 1e-3, true); }, {512}},
      {"train_step_from_pool_range", [&] { EXPECT_EQ(t.train_step_from_pool_range(8, 3, 4, 2.0), 0.125); }, {8, 3, 4}},
      {"train_step_from_pool_range_async", [&] { t.train_step_from_pool_range_async(0, 3, 4, 1e-3); }, {0, 3, 4}},
  };
  for (const Step& s : steps) {
    // The step before dropped the decoder, so each round needs a new forward to build one;
    // otherwise the final check would pass without testing anything.
    t.forward(coords_of(batch));
    ASSERT_TRUE(t.has_inference_decoder());
    s.run();
    EXPECT_EQ(script->calls.back(), s.call);
    EXPECT_EQ(script->last_ints, s.ints) << s.call;
    EXPECT_FALSE(t.has_inference_decoder()) << s.call;
  }
  // Without an importance argument the flag arrives as false; the async call then passes true, so
  // the flag must have changed between the two.
  t.train_step_from_pool(16, 1e-3);
  EXPECT_FALSE(script->last_importance);
  t.train_step_from_pool_async(16, 1e-3, true);
  EXPECT_TRUE(script->last_importance);

  // A failing pool step leaves the cached decoder and never falls back.
  t.forward(coords_of(batch));
  script->fail_pool_steps = true;
  EXPECT_THROW(t.train_step_from_pool(16, 1e-3), RuntimeError);
  EXPECT_THROW(t.train_step_from_pool_range_async(0, 1, 16, 1e-3), RuntimeError);
  EXPECT_TRUE(t.has_inference_decoder());
  EXPECT_EQ(t.device(), "wgpu");
  // If the next forward leaves this count unchanged, it used the decoder that was already cached.
  const int built = decoder->constructed;
  t.forward(coords_of(batch));
  EXPECT_EQ(decoder->constructed, built);
}

TEST(RuntimeTrainerPools, ProfilesArrangeTheRuntimeNumbers) {
  RuntimeRegistryGuard guard;
  const Batch batch = make_batch(8, 2, 3);
  {
    NativeTrainer cpu(small_model_config());
    // One-element, one-dimensional arrays would be no valid batch. Getting the device message for
    // them shows that the device is checked before the shapes.
    const std::vector<float> junk = {1.0f};
    EXPECT_EQ(error_of([&] {
                cpu.profile_train_step(ArrayView<const float>(junk.data(), {1}),
                                       ArrayView<const float>(junk.data(), {1}), 1e-3);
              }),
              "GPU profiling requires device='wgpu' or device='cuda'");
  }
  GpuTrainer g;
  NativeTrainer& t = *g.trainer;
  const std::vector<std::string> twelve = {
      "loss",    "resident_sample_ms",    "backward_ms",      "forward_ms",      "hash_forward_ms", "mlp_forward_ms",
      "loss_ms", "mlp_input_gradient_ms", "hash_gradient_ms", "mlp_gradient_ms", "adam_ms",         "host_total_ms"};
  // An explicit step puts gpu_total_ms before host_total_ms, while a pool step appends it after
  // all twelve names.
  std::vector<std::string> step_keys(twelve.begin(), twelve.end() - 1);
  step_keys.push_back("gpu_total_ms");
  step_keys.push_back("host_total_ms");
  std::vector<std::string> pool_keys = twelve;
  pool_keys.push_back("gpu_total_ms");

  const StepProfileMap step = t.profile_train_step(coords_of(batch), targets_of(batch), 1e-3);
  EXPECT_EQ(keys(step), step_keys);
  // loss, adam_ms and host_total_ms are names 0, 10 and 11 of the list, and their values show that
  // the runtime's numbers are matched to names by position.
  EXPECT_EQ(entry(step, "loss"), 0.5);
  EXPECT_EQ(entry(step, "adam_ms"), 10.0);
  EXPECT_EQ(entry(step, "host_total_ms"), 11.0);
  EXPECT_EQ(entry(step, "gpu_total_ms"), 22.0);
  const StepProfileMap pool = t.profile_train_step_from_pool(4096, 1e-3);
  EXPECT_EQ(keys(pool), pool_keys);
  EXPECT_EQ(entry(pool, "gpu_total_ms"), 22.0);
  EXPECT_EQ(g.script->last_ints, (std::vector<std::int64_t>{4096}));
  EXPECT_FALSE(g.script->last_importance);

  // Eleven numbers: the explicit profile refuses, the pool profile drops host_total_ms.
  g.script->profile_answer = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_THROW(t.profile_train_step(coords_of(batch), targets_of(batch), 1e-3), ValueError);
  // gpu_total_ms is last in pool_keys, so the entry second from the end is host_total_ms, the name
  // that an eleven-number answer leaves without a value.
  pool_keys.erase(pool_keys.end() - 2);
  EXPECT_EQ(keys(t.profile_train_step_from_pool(16, 1e-3)), pool_keys);
  // Thirteen: refused, or the last one ignored.
  g.script->profile_answer = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_THROW(t.profile_train_step(coords_of(batch), targets_of(batch), 1e-3), ValueError);
  // Twelve named numbers and the computed gpu_total_ms make 13 entries; the extra runtime number
  // adds none.
  EXPECT_EQ(t.profile_train_step_from_pool(16, 1e-3).size(), 13u);
  // Too short for the GPU total: a key error naming the first missing addend.
  g.script->profile_answer = {0.5, 1, 2, 3, 4, 5, 6, 7, 8};
  // Nine numbers reach as far as hash_gradient_ms, which makes mlp_gradient_ms the first name
  // without a value.
  EXPECT_NE(error_of([&] { t.profile_train_step_from_pool(16, 1e-3); }).find("mlp_gradient_ms"), std::string::npos);
  EXPECT_THROW(t.profile_train_step_from_pool(16, 1e-3), KeyError);

  // A profiled step neither falls back nor drops a cached decoder.
  g.script->offer_profile = false;
  // A runtime that offers no profiling gives an error, and the trainer stays on its device instead
  // of moving to another.
  EXPECT_THROW(t.profile_train_step(coords_of(batch), targets_of(batch), 1e-3), RuntimeError);
  EXPECT_EQ(t.device(), "wgpu");
}
