/*
 * Exercises the trainer adapter, first on the real CPU runtime and then on scripted fakes that
 * stand in for GPU or CPU classes. A test registers a fake under a device name, builds
 * NativeTrainer, which picks its runtime in the constructor, and then steers failures through the
 * shared script. Tests that change the registry hold a RuntimeRegistryGuard, because registration
 * outlives the trainer that used it. Much of the checking concerns the move to the CPU after a GPU
 * failure: which calls allow it, what is carried over and which reason is kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_runtime.hpp"
#include "support/scoped_env.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/reader/runtime_decoder.hpp"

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

// Both helpers return views into the batch's own storage, so the Batch has to outlive the call
// that uses them. Passing a temporary batch and keeping the view would leave it dangling.
ArrayView<const float> coords_of(const Batch& b) { return {b.coords.data(), {b.n, 3}}; }
ArrayView<const float> targets_of(const Batch& b) { return {b.targets.data(), {b.n, b.bands}}; }

// Turns an exception into its text so that a test can compare whole messages. A call that does not
// throw yields "<no error>", which differs from an exception with an empty message. Anything not
// derived from std::exception passes through.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// What a user lacks when a device has no trainer: a build with that runtime.
const std::string kNoGpuRuntime = " requires a vesklib build with a GPU runtime and matching built-in training support";
// Both endings start with a space because the tests append them directly after the text
// "NativeTrainer device='...'".
const std::string kNoCpuRuntime = " requires a vesklib build with the CPU runtime and matching built-in training support";

}  // namespace

// ---------------------------------------------------------------------------
// The real CPU runtime
// ---------------------------------------------------------------------------

TEST(RuntimeTrainer, TrainsEndToEndOnTheCpuAndADecoderReproducesItsForward) {
  RuntimeRegistryGuard guard;
  const Json config = small_model_config();
  NativeTrainer trainer(config);
  EXPECT_EQ(trainer.device(), "cpu");
  EXPECT_EQ(trainer.requested_device(), "cpu");
  // An empty optional means that no fall-back took place. A reason with empty text is a different
  // state, checked further down.
  EXPECT_FALSE(trainer.fallback_reason());
  EXPECT_EQ(trainer.output_dim(), 2);
  EXPECT_EQ(trainer.adapter_name(), "CPU");
  EXPECT_EQ(trainer.initialize_weights(), trainer.weight_count());

  const std::vector<float> ones(2, 1.0f);
  // Loss weights are accepted as one row of shape {1, 2} here and as a flat {2} below. The return
  // value is the number of weights.
  EXPECT_EQ(trainer.set_loss_weights(ArrayView<const float>(ones.data(), {1, 2})), 2);

  const Batch batch = make_batch(512, 2, 7);
  // Evaluating the loss must not count as training: after this call and 60 steps the counter has
  // to read exactly 60.
  const double first = trainer.mse_loss(coords_of(batch), targets_of(batch));
  double last = first;
  // Alternates the two kinds of step, 30 of each, on one trainer. They have to share weights and
  // counter for the totals after the loop to hold.
  for (int i = 0; i < 60; ++i) {
    if (i % 2 == 0) {
      last = trainer.train_step(coords_of(batch), targets_of(batch), 1e-2);
    } else {
      // On the CPU the streaming step is the plain step: its loss is always read.
      const std::optional<double> loss = trainer.train_step_streaming(coords_of(batch), targets_of(batch), 1e-2);
      ASSERT_TRUE(loss.has_value());
      last = *loss;
    }
  }
  EXPECT_EQ(trainer.step(), 60);
  EXPECT_LT(last, first * 0.5);

  // Loss weights reach the runtime: doubling every weight doubles the loss.
  const double plain = trainer.mse_loss(coords_of(batch), targets_of(batch));
  const std::vector<float> twos(2, 2.0f);
  trainer.set_loss_weights(ArrayView<const float>(twos.data(), {2}));
  // The weights enter the loss linearly and are not normalised by their sum; otherwise doubling
  // both would leave the loss unchanged. The tolerance scales with the loss itself.
  EXPECT_NEAR(trainer.mse_loss(coords_of(batch), targets_of(batch)), 2.0 * plain, 1e-6 * plain);
  const auto [loss, grad] = trainer.loss_and_gradients(coords_of(batch), targets_of(batch));
  EXPECT_GT(loss, 0.0);
  EXPECT_EQ(static_cast<std::int64_t>(grad.size()), trainer.weight_count());

  // Components cut the flat vector where the runtime lays out its grids.
  const native::NetworkLayout layout = native::NetworkLayout::from_json(json_dumps(config));
  const auto [arrays, names] = trainer.export_weight_components();
  ASSERT_EQ(names, (std::vector<std::string>{"spatial", "phenology", "decoder"}));
  EXPECT_EQ(static_cast<std::int64_t>(arrays[0].size()), layout.spatial.n_params);
  EXPECT_EQ(static_cast<std::int64_t>(arrays[1].size()), layout.temporal.n_params);
  EXPECT_EQ(static_cast<std::int64_t>(arrays[2].size()), layout.decoder.n_params);
  const NDArray<float> flat = trainer.weights();
  std::vector<float> joined;
  for (const auto& a : arrays) joined.insert(joined.end(), a.begin(), a.end());
  // Joined in order, the components give back the flat vector exactly, so the cuts leave no gap,
  // overlap or reordering.
  EXPECT_EQ(joined, flat.to_vector());

  // A decoder adapter loaded with the trained weights gives the trainer's outputs.
  NativeDecoder decoder(config);
  EXPECT_EQ(decoder.load_weights(flat.view()), trainer.weight_count());
  // A separate batch of 300 points, so that agreement between trainer and decoder is not limited
  // to the points used in training.
  const Batch probe = make_batch(300, 2, 99);
  const NDArray<float> expected = trainer.forward(coords_of(probe));
  const NDArray<float> got = decoder.forward(coords_of(probe));
  // The shapes have to match before the loop, which indexes expected by the size of got.
  ASSERT_EQ(got.shape(), expected.shape());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], expected[i], 1e-6f) << i;
  EXPECT_EQ(decoder.last_device(), "cpu");

  // Two weight reads are independent copies.
  NDArray<float> a = trainer.weights();
  a[0] += 1.0f;
  EXPECT_EQ(trainer.weights()[0], flat[0]);
}

TEST(RuntimeTrainer, WeightComponentsWithoutTheTemporalGridAndFromAShortVector) {
  RuntimeRegistryGuard guard;
  NativeTrainer plain(small_model_config(true));
  plain.initialize_weights(3);
  const native::NetworkLayout layout = native::NetworkLayout::from_json(json_dumps(small_model_config(true)));
  auto [arrays, names] = plain.export_weight_components();
  EXPECT_EQ(names, (std::vector<std::string>{"spatial", "decoder"}));
  EXPECT_EQ(static_cast<std::int64_t>(arrays[1].size()), layout.decoder.n_params);
  // Without the temporal grid the decoder follows the spatial grid directly, so its first weight
  // sits at index spatial.n_params of the flat vector.
  EXPECT_EQ(arrays[1][0], plain.weights()[static_cast<std::size_t>(layout.spatial.n_params)]);

  auto script = std::make_shared<FakeTrainerScript>();
  // The cuts are clamped to the available weights: the spatial part takes all 10 and the later two
  // come out empty. Their names are still listed, so names and arrays stay paired.
  script->weights_size = 10;  // shorter than the spatial grid
  register_fake_trainer("cpu", script);
  NativeTrainer short_weights(small_model_config());
  auto [short_arrays, short_names] = short_weights.export_weight_components();
  ASSERT_EQ(short_names.size(), 3u);
  EXPECT_EQ(short_arrays[0].size(), 10u);
  EXPECT_EQ(short_arrays[1].size(), 0u);
  EXPECT_EQ(short_arrays[2].size(), 0u);
}

// The count sums the levels. Each level has resolution^dims vertices, rounded up to a multiple of
// 8 and capped at 2^hash, and the sum is multiplied by the features per level. The function is
// static, so no trainer or registry is involved.
TEST(RuntimeTrainer, GridWeightCountFollowsTheSinglePrecisionLevelRule) {
  // Builds a configuration whose keys start with "g_". The prefix passed to grid_weight_count
  // selects the keys, which is how "xy" and "t" can share one configuration below.
  auto grid = [](int levels, int features, int hash, int base, double scale) {
    Json c = Json::object();
    c["g_n_levels"] = levels;
    c["g_features_per_level"] = features;
    c["g_hash_size"] = hash;
    c["g_base_resolution"] = base;
    c["g_per_level_scale"] = scale;
    return c;
  };
  struct Case {
    Json config;
    int dims;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {grid(4, 2, 12, 16, 2.0), 2, 18944},  // 256 + 1024 + 4096 + min(16384, 4096), times 2
      {grid(2, 2, 10, 4, 2.0), 3, 1152},    // 64 x 2 + 512 x 2
      {grid(1, 1, 20, 3, 2.0), 2, 16},      // 9 vertices aligned to 16
      // Resolutions 16, 24, 36, 54, 81, 122 (level 5 from about 121.5), each aligned to 8.
      {grid(6, 1, 20, 16, 1.5), 1, 16 + 24 + 40 + 56 + 88 + 128},
      {grid(0, 2, 12, 16, 2.0), 2, 0},
  };
  // In the first case the resolutions are 16, 32, 64 and 128. The last level would need 16384
  // vertices but is capped at 2^12 = 4096, so 9472 vertices times 2 features give 18944. In the
  // third, 3 x 3 = 9 vertices round up to 16.
  for (const Case& c : cases) EXPECT_EQ(NativeTrainer::grid_weight_count(c.config, "g", c.dims), c.expected);

  // The counts are the runtime's own table sizes.
  const Json config = small_model_config();
  const native::NetworkLayout layout = native::NetworkLayout::from_json(json_dumps(config));
  // The spatial grid is counted in two dimensions and the temporal one in three. A wrong dimension
  // would change the number of vertices per level and no longer match the runtime's tables.
  EXPECT_EQ(NativeTrainer::grid_weight_count(config, "xy", 2), layout.spatial.n_params);
  EXPECT_EQ(NativeTrainer::grid_weight_count(config, "t", 3), layout.temporal.n_params);

  Json no_t = config;
  no_t.erase("t_n_levels");
  // The message has to name the missing key, so a caller can tell which entry the configuration
  // lacks. The three checks after it separate a missing key, a bad value and a configuration that
  // is not an object.
  EXPECT_NE(error_of([&] { NativeTrainer::grid_weight_count(no_t, "t", 3); }).find("t_n_levels"), std::string::npos);
  EXPECT_THROW(NativeTrainer::grid_weight_count(no_t, "t", 3), KeyError);
  EXPECT_THROW(NativeTrainer::grid_weight_count(grid(2, 2, -1, 4, 2.0), "g", 2), ValueError);
  EXPECT_THROW(NativeTrainer::grid_weight_count(Json::array(), "g", 2), TypeError);
}

TEST(RuntimeTrainer, LossWeightsAreCheckedAndUniformOnesNeedNoRuntimeSupport) {
  for (const std::string device : {"cpu", "wgpu"}) {
    SCOPED_TRACE(device);
    RuntimeRegistryGuard guard;
    auto script = std::make_shared<FakeTrainerScript>();
    // With no loss weight support in the fake, a call that needs the runtime has to end in an
    // error, and one that does not need it has to succeed.
    script->offer_loss_weights = false;
    register_fake_trainer(device, script);
    NativeTrainer trainer(small_model_config(), device);
    ASSERT_EQ(trainer.device(), device);
    const std::vector<float> short_weights = {1.0f};
    // The length is checked before runtime support: the fake offers none, yet the error is about
    // the count.
    EXPECT_EQ(error_of([&] { trainer.set_loss_weights(ArrayView<const float>(short_weights.data(), {1})); }),
              "loss weights have 1 values, expected 2");
    // 1.0 + 1e-9 rounds to exactly 1.0f, because neighbouring floats near 1 lie about 1e-7 apart.
    // After the conversion both weights are therefore one.
    const std::vector<float> ones = {1.0f, static_cast<float>(1.0 + 1e-9)};
    EXPECT_EQ(trainer.set_loss_weights(ArrayView<const float>(ones.data(), {1, 2})), 2);
    // Said in terms of what the build lacks, on the device in use.
    for (float odd : {0.5f, std::nanf("")}) {
      // NaN compares unequal to one, so it must be treated as a real weight and not slip through
      // as uniform.
      const std::vector<float> w = {1.0f, odd};
      EXPECT_EQ(error_of([&] { trainer.set_loss_weights(ArrayView<const float>(w.data(), {2})); }),
                "weighted Native loss on device='" + device +
                    "' requires a vesklib build whose built-in training support takes loss weights");
    }
    // Uniform ones are answered by the adapter itself. Neither the accepted call nor the refused
    // ones reach the runtime.
    EXPECT_EQ(script->count("set_loss_weights"), 0u);
  }
}

// ---------------------------------------------------------------------------
// Construction and device selection
// ---------------------------------------------------------------------------

TEST(RuntimeTrainer, ConstructionChecksTheLayoutBeforeTheDevice) {
  Json bad = small_model_config();
  bad["spatial_dims"] = 3;
  bad["enable_deformation"] = true;
  // Both the layout and the device name "gpu" are invalid here, so the message shows which check
  // runs first. It also lists both layout problems at once instead of stopping at the first.
  EXPECT_EQ(error_of([&] { NativeTrainer t(bad, "gpu"); }),
            "Native V1 cannot interpret spatial_dims=3, deformation network; this native-only build supports "
            "norm_mode=3 hash3d models only.");
  EXPECT_THROW(NativeTrainer(bad, "gpu"), NativeCapabilityError);
  // Device names are matched exactly: case is not folded, spaces are not trimmed and an empty name
  // does not mean a default.
  for (const char* device : {"gpu", "WGPU", " wgpu", ""}) {
    EXPECT_EQ(error_of([&] { NativeTrainer t(small_model_config(), device); }),
              "native training device must be 'cpu', 'wgpu', or 'cuda'")
        << device;
  }
}

TEST(RuntimeTrainer, MissingRuntimeClassesGiveTheDeviceMessageOrTheCpuFallback) {
  RuntimeRegistryGuard guard;
  // This build has no GPU trainer classes: GPU trainers run on the CPU.
  for (const std::string device : {"wgpu", "cuda"}) {
    NativeTrainer gpu(small_model_config(), device);
    EXPECT_EQ(gpu.requested_device(), device);
    EXPECT_EQ(gpu.device(), "cpu");
    EXPECT_EQ(gpu.fallback_reason(), "NativeTrainer device='" + device + "'" + kNoGpuRuntime);
    EXPECT_EQ(gpu.output_dim(), 2);
    EXPECT_EQ(gpu.weight_count(), NativeTrainer(small_model_config()).weight_count());
    EXPECT_EQ(gpu.adapter_name(), "CPU");
  }

  // From here on even the CPU class is gone. The guard at the top has to bring the classes back,
  // since other tests train on the real CPU runtime.
  for (const char* d : {"cpu", "wgpu", "cuda"}) {
    native::unregister_trainer_class(d);
    native::unregister_decoder_class(d);
  }
  for (const char* device : {"cpu", "wgpu", "cuda"}) {
    // A GPU request first tries its own class and then the CPU. When that is missing as well, the
    // error names 'cpu' whatever device was asked for.
    EXPECT_EQ(error_of([&] { NativeTrainer t(small_model_config(), device); }), "NativeTrainer device='cpu'" + kNoCpuRuntime)
        << device;
  }
}

TEST(RuntimeTrainer, AGpuTrainerThatCannotBeBuiltLeavesItsReasonAndTheCpuTrainer) {
  RuntimeRegistryGuard guard;
  for (const std::string message : {"no adapter found", ""}) {
    auto script = std::make_shared<FakeTrainerScript>();
    // The class is registered but its constructor throws, unlike the test above, where the class
    // is absent.
    script->fail_construction = true;
    script->construction_error = message;
    register_fake_trainer("cuda", script);
    NativeTrainer t(small_model_config(), "cuda");
    EXPECT_EQ(t.device(), "cpu");
    EXPECT_EQ(t.requested_device(), "cuda");
    // A construction failure is kept word for word, without the "runtime WGPU failure: " prefix of
    // a failed step. The empty message checks that the reason is still set, so a fall-back stays
    // visible even without a text.
    EXPECT_EQ(t.fallback_reason(), message);
  }
  // The caller's map is copied: later changes reach neither the adapter nor a fall-back.
  Json config = small_model_config();
  auto script = std::make_shared<FakeTrainerScript>();
  register_fake_trainer("wgpu", script);
  NativeTrainer t(config, "wgpu");
  config["n_bands"] = 5;
  config.erase("xy_n_levels");
  // The edits to config would change the number of bands and remove a required grid key. A trainer
  // that referred to the caller's object would fail when it later built its CPU replacement.
  EXPECT_EQ(t.config(), small_model_config());
}

// ---------------------------------------------------------------------------
// Fall-back after a runtime failure
// ---------------------------------------------------------------------------

TEST(RuntimeTrainer, AFailedGpuStepMovesTheWeightsToTheCpuAndRepeatsTheStep) {
  RuntimeRegistryGuard guard;
  auto script = std::make_shared<FakeTrainerScript>();
  register_fake_trainer("cuda", script);
  NativeTrainer t(small_model_config(), "cuda");
  t.initialize_weights(5);
  const Batch batch = make_batch(256, 2, 3);
  // One successful GPU step moves the weights away from their initial values, so a CPU trainer
  // that merely repeated the initialisation would not match below.
  t.train_step(coords_of(batch), targets_of(batch), 1e-2);
  const NDArray<float> before = t.weights();

  // Arms one failure. The script is shared with the fake trainer, so it takes effect although the
  // trainer already exists.
  script->fail_steps = 1;
  testing::internal::CaptureStdout();
  const double loss = t.train_step(coords_of(batch), targets_of(batch), 1e-2);
  // The fall-back prints nothing; callers learn of it through device() and fallback_reason().
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_EQ(t.requested_device(), "cuda");
  // The prefix says WGPU for a CUDA trainer too, so it does not identify the device.
  // requested_device() does.
  EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: device lost");
  EXPECT_EQ(t.adapter_name(), "CPU");
  EXPECT_EQ(t.step(), 1);  // the CPU trainer's own counter

  // The CPU trainer started from the GPU trainer's weights.
  native::NativeTrainer reference(json_dumps(small_model_config()));
  // Floating-point sums depend on the order of addition, and the weights are compared exactly, so
  // the number of threads is fixed.
  reference.set_thread_count(1);
  reference.load_weights(before.view());
  // The reference receives weights and nothing else. Equal results after one step show that the
  // adapter repeated the failed batch once, from the weights before the failure, without carrying
  // over other training state.
  EXPECT_DOUBLE_EQ(loss, reference.train_step(coords_of(batch), targets_of(batch), 1e-2));
  EXPECT_EQ(t.weights().to_vector(), reference.weights().to_vector());

  // Pools stay off the CPU after a fall-back.
  EXPECT_EQ(error_of([&] { t.upload_training_pool(coords_of(batch), targets_of(batch)); }),
            "resident training pools require device='wgpu' or device='cuda'");
}

TEST(RuntimeTrainer, FailuresThatCannotFallBackReachTheCaller) {
  RuntimeRegistryGuard guard;
  const Batch batch = make_batch(64, 2, 4);
  // Returns the error text of one training step, or "<no error>" if the step succeeded, possibly
  // after a fall-back.
  auto step = [&](NativeTrainer& t) {
    return error_of([&] { t.train_step(coords_of(batch), targets_of(batch), 1e-3); });
  };

  {  // a trainer asked for the CPU never falls back
    auto cpu = std::make_shared<FakeTrainerScript>();
    cpu->fail_steps = 1;
    register_fake_trainer("cpu", cpu);
    NativeTrainer t(small_model_config(), "cpu");
    EXPECT_EQ(step(t), "device lost");
    EXPECT_FALSE(t.fallback_reason());
  }
  {  // unreadable GPU weights: the adapter stays where it is
    auto gpu = std::make_shared<FakeTrainerScript>();
    gpu->fail_steps = 1;
    // A fall-back needs the GPU weights. When they cannot be read, the caller gets the original
    // step error, and not the one from reading the weights, and the trainer keeps its device.
    gpu->fail_weights = true;
    register_fake_trainer("wgpu", gpu);
    NativeTrainer t(small_model_config(), "wgpu");
    EXPECT_EQ(step(t), "device lost");
    EXPECT_EQ(t.device(), "wgpu");
    EXPECT_FALSE(t.fallback_reason());
  }
  {  // a second failure after a fall-back keeps the first reason
    auto gpu = std::make_shared<FakeTrainerScript>();
    gpu->fail_steps = 1;
    gpu->step_error = "first";
    register_fake_trainer("wgpu", gpu);
    auto cpu = std::make_shared<FakeTrainerScript>();
    // Replaces the fake CPU class of the first block, which shares this test's guard. It has to be
    // registered before the failing step, which builds the CPU trainer.
    register_fake_trainer("cpu", cpu);
    NativeTrainer t(small_model_config(), "wgpu");
    t.initialize_weights(1);
    EXPECT_NO_THROW(t.train_step(coords_of(batch), targets_of(batch), 1e-3));
    // The weights are handed over exactly once, as part of the switch and not before every step.
    EXPECT_EQ(cpu->count("load_weights"), 1u);
    cpu->fail_steps = 1;
    cpu->step_error = "second";
    // The trainer already runs on the CPU, so this error goes to the caller unchanged and the
    // recorded reason still explains the first switch.
    EXPECT_EQ(step(t), "second");
    EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: first");
    EXPECT_EQ(t.device(), "cpu");
  }
}

// ---------------------------------------------------------------------------
// Streaming steps
// ---------------------------------------------------------------------------

TEST(RuntimeTrainer, StreamingStepsTakeTheRoadOfTheDeviceAndTheEnvironment) {
  RuntimeRegistryGuard guard;
  const Batch batch = make_batch(32, 2, 5);
  struct Case {
    const char* device;
    const char* async;  // VESKLIB_WGPU_STREAM_ASYNC, nullptr = unset
    const char* dtype;  // VESKLIB_CUDA_STREAM_TARGET_DTYPE
    bool offer_streaming;
    bool offer_f16;
    const char* expected_call;
  };
  // On wgpu, exactly "0" turns queued steps off; " 0", "false" and an empty text leave them on.
  // The CUDA setting is trimmed and case-folded: f32, float32, off and 0 choose full floats, and
  // the other values shown choose halves. If half support is missing, CUDA uses float streaming;
  // if streaming is missing, both devices take the plain step, even where halves are offered.
  const std::vector<Case> cases = {
      {"wgpu", nullptr, nullptr, true, true, "train_step_streaming"},
      {"wgpu", "1", nullptr, true, true, "train_step_streaming"},
      {"wgpu", "false", nullptr, true, true, "train_step_streaming"},
      {"wgpu", "", nullptr, true, true, "train_step_streaming"},
      {"wgpu", " 0", nullptr, true, true, "train_step_streaming"},
      {"wgpu", "0", nullptr, true, true, "train_step"},
      {"wgpu", nullptr, nullptr, false, true, "train_step"},
      {"cuda", nullptr, nullptr, true, true, "train_step_streaming_f16"},
      {"cuda", nullptr, " F32 ", true, true, "train_step_streaming"},
      {"cuda", nullptr, "OFF", true, true, "train_step_streaming"},
      {"cuda", nullptr, "0", true, true, "train_step_streaming"},
      {"cuda", nullptr, "float32", true, true, "train_step_streaming"},
      {"cuda", nullptr, "FLOAT16", true, true, "train_step_streaming_f16"},
      {"cuda", nullptr, "half", true, true, "train_step_streaming_f16"},
      {"cuda", nullptr, "", true, true, "train_step_streaming_f16"},
      {"cuda", nullptr, nullptr, true, false, "train_step_streaming"},
      {"cuda", nullptr, nullptr, false, true, "train_step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " async=" + (c.async ? c.async : "<unset>") +
                 " dtype=" + (c.dtype ? c.dtype : "<unset>"));
    // Both variables are set or cleared for each case, so a value from the surrounding shell
    // cannot choose the road. They are in place before the trainer is built.
    const vesk::test::ScopedEnv async("VESKLIB_WGPU_STREAM_ASYNC", c.async);
    const vesk::test::ScopedEnv dtype("VESKLIB_CUDA_STREAM_TARGET_DTYPE", c.dtype);
    auto script = std::make_shared<FakeTrainerScript>();
    script->offer_streaming = c.offer_streaming;
    script->offer_streaming_f16 = c.offer_f16;
    register_fake_trainer(c.device, script);
    NativeTrainer t(small_model_config(), c.device);
    const std::optional<double> loss = t.train_step_streaming(coords_of(batch), targets_of(batch), 1e-3);
    // Looks at the latest call, so it has to come before the second streaming step below, which
    // adds calls of its own.
    ASSERT_EQ(script->calls.back(), c.expected_call);
    // Queued steps do not read their loss; the plain step always does.
    EXPECT_EQ(loss.has_value(), std::string(c.expected_call) == "train_step");
    EXPECT_FALSE(script->last_read_loss);
    // Asking for the loss has to work on every road, including the queued ones that skip it by
    // default.
    EXPECT_TRUE(t.train_step_streaming(coords_of(batch), targets_of(batch), 1e-3, true).has_value());
  }
}

TEST(RuntimeTrainer, CudaFloat16TargetWordsPackTwoHalvesPerWord) {
  RuntimeRegistryGuard guard;
  // Half-precision targets are the CUDA default, which the caller's
  // VESKLIB_CUDA_STREAM_TARGET_DTYPE would change.
  const vesk::test::VesklibEnv env;
  auto script = std::make_shared<FakeTrainerScript>();
  register_fake_trainer("cuda", script);
  // Three bands make an odd number of values per sample, which brings out both the padding of a
  // last word and words shared between samples.
  Json config = small_model_config(false, 3);
  NativeTrainer t(config, "cuda");
  const std::vector<float> coords = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  const std::vector<float> one = {1.0f, 2.0f, 0.5f};
  t.train_step_streaming(ArrayView<const float>(coords.data(), {1, 3}), ArrayView<const float>(one.data(), {1, 3}),
                         1e-3);
  // The first value goes into the low half. 1.0 is 0x3C00 and 2.0 is 0x4000, giving 0x40003C00;
  // 0.5 is 0x3800 and stands alone, so the upper half is zero.
  EXPECT_EQ(script->last_words, (std::vector<std::uint32_t>{0x40003C00u, 0x00003800u}));
  // Row-major over samples: sample 0's third output and sample 1's first share a word.
  const std::vector<float> two = {1.0f, 2.0f, 0.5f, -2.0f, 0.0f, 1.0f};
  t.train_step_streaming(ArrayView<const float>(coords.data(), {2, 3}), ArrayView<const float>(two.data(), {2, 3}),
                         1e-3);
  // Samples are not padded separately: 0.5 in the low half and -2.0 (0xC000) in the high half give
  // 0xC0003800. Then 0.0 and 1.0 give 0x3C000000.
  EXPECT_EQ(script->last_words, (std::vector<std::uint32_t>{0x40003C00u, 0xC0003800u, 0x3C000000u}));
}

TEST(RuntimeTrainer, StreamingFailuresFallBackOnWgpuOnly) {
  RuntimeRegistryGuard guard;
  const Batch batch = make_batch(64, 2, 6);
  {
    auto script = std::make_shared<FakeTrainerScript>();
    register_fake_trainer("wgpu", script);
    NativeTrainer t(small_model_config(), "wgpu");
    t.initialize_weights();
    script->fail_steps = 1;
    const std::optional<double> loss = t.train_step_streaming(coords_of(batch), targets_of(batch), 1e-3, false);
    // The retry runs as a plain step on the CPU, which always has its loss at hand, so callers
    // must accept a value even when they did not ask for one.
    EXPECT_TRUE(loss.has_value());  // the CPU retry's loss, whatever read_loss says
    EXPECT_EQ(t.device(), "cpu");
    EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: device lost");
  }
  {
    auto script = std::make_shared<FakeTrainerScript>();
    register_fake_trainer("cuda", script);
    NativeTrainer t(small_model_config(), "cuda");
    script->fail_steps = 1;
    // This differs from train_step, where a CUDA trainer does move to the CPU. A failed streaming
    // step on CUDA reaches the caller, and the trainer stays on its device with no reason
    // recorded.
    EXPECT_EQ(error_of([&] { t.train_step_streaming(coords_of(batch), targets_of(batch), 1e-3); }), "device lost");
    EXPECT_EQ(t.device(), "cuda");
    EXPECT_FALSE(t.fallback_reason());
  }
}

TEST(RuntimeTrainer, ContiguousFloatInputsReachTheRuntimeWithoutACopy) {
  RuntimeRegistryGuard guard;
  auto script = std::make_shared<FakeTrainerScript>();
  register_fake_trainer("wgpu", script);
  NativeTrainer t(small_model_config(), "wgpu");
  const Batch batch = make_batch(16, 2, 8);
  t.train_step(coords_of(batch), targets_of(batch), 1e-3);
  // Equal pointers prove that no copy was made. The runtime therefore reads the caller's memory,
  // which has to stay valid during the call.
  EXPECT_EQ(script->last_coords, batch.coords.data());
  EXPECT_EQ(script->last_targets, batch.targets.data());

  // Every second row of a larger batch: a strided view is copied once.
  const Batch wide = make_batch(32, 2, 8);
  // Strides count elements, not bytes. A row has 3 floats, so a stride of 6 skips every second
  // row; the last element read is 15 * 6 + 2 = 92, within the 96 stored.
  const ArrayView<const float> strided(wide.coords.data(), {16, 3}, {6, 1});
  t.upload_training_pool(strided, targets_of(batch));
  EXPECT_NE(script->last_coords, wide.coords.data());
  ASSERT_EQ(script->last_coord_values.size(), 48u);
  // Element 3 of the packed copy is the first coordinate of the view's second row, which is row 2
  // of the wide batch, at index 6. Taking the data pointer without the stride would give
  // coords[3].
  EXPECT_EQ(script->last_coord_values[3], wide.coords[6]);
}

// ---------------------------------------------------------------------------
// Forward evaluation
// ---------------------------------------------------------------------------

TEST(RuntimeTrainer, ForwardGoesThroughACachedDecoderWhenTheTrainerCannotEvaluate) {
  RuntimeRegistryGuard guard;
  auto trainer_script = std::make_shared<FakeTrainerScript>();
  // The fake trainer offers no forward, so the adapter has to build a decoder for the same device
  // and load the current weights into it.
  trainer_script->offer_forward = false;
  auto decoder_script = std::make_shared<FakeDecoderScript>();
  register_fake_trainer("wgpu", trainer_script);
  register_fake_decoder("wgpu", decoder_script);
  NativeTrainer t(small_model_config(), "wgpu");
  t.initialize_weights(11);
  const Batch batch = make_batch(40, 2, 9);

  native::NativeDecoder reference(json_dumps(small_model_config()));
  reference.load_weights(t.weights().view());
  // The reference decoder is loaded with the same weights, and the outputs are compared exactly,
  // not within a tolerance.
  EXPECT_EQ(t.forward(coords_of(batch)).to_vector(), reference.forward(coords_of(batch)).to_vector());
  t.forward(coords_of(batch));
  EXPECT_EQ(decoder_script->constructed, 1);
  t.mse_loss(coords_of(batch), targets_of(batch));
  t.loss_and_gradients(coords_of(batch), targets_of(batch));
  t.forward(coords_of(batch));
  // Loss and gradient calls leave the weights alone, so the cached decoder stays valid and is not
  // built again.
  EXPECT_EQ(decoder_script->constructed, 1);

  t.train_step(coords_of(batch), targets_of(batch), 1e-2);
  // A training step changes the weights, which makes the cached copy stale. It is dropped at once
  // and rebuilt by the next forward, so the count rises to 2.
  EXPECT_FALSE(t.has_inference_decoder());
  reference.load_weights(t.weights().view());
  EXPECT_EQ(t.forward(coords_of(batch)).to_vector(), reference.forward(coords_of(batch)).to_vector());
  EXPECT_EQ(decoder_script->constructed, 2);

  // A decoder that cannot be built is not kept; the next forward tries again.
  t.initialize_weights(12);
  decoder_script->fail_construction = true;
  // A decoder that cannot be built is reported to the caller and does not move the trainer to the
  // CPU.
  EXPECT_EQ(error_of([&] { t.forward(coords_of(batch)); }), "no WGPU adapter");
  EXPECT_FALSE(t.has_inference_decoder());

  // After a fall-back the decoder is the CPU one.
  auto cpu_script = std::make_shared<FakeTrainerScript>();
  // The CPU fake cannot evaluate either, which forces a decoder after the fall-back. The WGPU
  // decoder script is still set to fail, so using it by mistake would throw.
  cpu_script->offer_forward = false;
  register_fake_trainer("cpu", cpu_script);
  trainer_script->fail_steps = 1;
  t.train_step(coords_of(batch), targets_of(batch), 1e-2);
  ASSERT_EQ(t.device(), "cpu");
  t.forward(coords_of(batch));
  EXPECT_TRUE(t.has_inference_decoder());
  // Still 2: the CPU decoder does not come from this script, and the failed attempt was not
  // counted.
  EXPECT_EQ(decoder_script->constructed, 2);
}

TEST(RuntimeTrainer, ForwardOnAFailingGpuTrainerIsAnsweredByTheCpu) {
  RuntimeRegistryGuard guard;
  auto script = std::make_shared<FakeTrainerScript>();
  register_fake_trainer("wgpu", script);
  NativeTrainer t(small_model_config(), "wgpu");
  t.initialize_weights(2);
  const Batch batch = make_batch(20, 2, 10);
  const NDArray<float> expected = t.forward(coords_of(batch));
  // This trainer evaluates by itself, so no decoder is built along the way.
  EXPECT_FALSE(t.has_inference_decoder());
  // The scripted failure also covers forward, although the field speaks of steps.
  script->fail_steps = 1;
  // The caller sees no error, just the same values computed by the CPU trainer from the weights it
  // took over.
  EXPECT_EQ(t.forward(coords_of(batch)).to_vector(), expected.to_vector());
  EXPECT_EQ(t.device(), "cpu");
  EXPECT_EQ(t.fallback_reason(), "runtime WGPU failure: device lost");
}

// ---------------------------------------------------------------------------
// Attributes
// ---------------------------------------------------------------------------

TEST(RuntimeTrainer, AttributesAskTheRuntimeAndDefaultWhenNotOffered) {
  RuntimeRegistryGuard guard;
  auto bare = std::make_shared<FakeTrainerScript>();
  // Clears the name, so this fake offers none of the optional attributes. Most fall back to a
  // neutral default of 1, 0 or false, but the name has none and asking for it throws.
  bare->adapter_name.reset();
  register_fake_trainer("wgpu", bare);
  NativeTrainer t(small_model_config(), "wgpu");
  EXPECT_EQ(t.weight_buffer_count(), 1);
  EXPECT_EQ(t.storage_limit_bytes(), 0);
  EXPECT_EQ(t.training_scratch_bytes_per_query(), 0);
  EXPECT_EQ(t.fused_mlp_min_batch(), 0);
  EXPECT_EQ(t.resident_training_pool_count(), 0);
  EXPECT_EQ(t.resident_training_pool_total(), 0);
  EXPECT_FALSE(t.cooperative_matrix_enabled());
  EXPECT_FALSE(t.fused_mlp_enabled());
  EXPECT_THROW((void)t.adapter_name(), RuntimeError);  // required of GPU trainers

  // Registered for another device than the bare fake, so both adapters exist side by side. Each
  // value differs from its default, so an attribute that was not passed on would show.
  auto rich = std::make_shared<FakeTrainerScript>();
  rich->adapter_name = "Fake Radeon";
  rich->weight_buffer_count = 3;
  rich->storage_limit_bytes = 1 << 30;
  rich->training_scratch_bytes_per_query = 4096;
  rich->cooperative_matrix_enabled = true;
  rich->fused_mlp_enabled = true;
  rich->fused_mlp_min_batch = 8192;
  rich->resident_training_pool_count = 2;
  rich->resident_training_pool_total = 1000;
  register_fake_trainer("cuda", rich);
  NativeTrainer g(small_model_config(), "cuda");
  EXPECT_EQ(g.adapter_name(), "Fake Radeon");
  EXPECT_EQ(g.weight_buffer_count(), 3);
  EXPECT_EQ(g.storage_limit_bytes(), 1 << 30);
  EXPECT_EQ(g.training_scratch_bytes_per_query(), 4096);
  EXPECT_TRUE(g.cooperative_matrix_enabled());
  EXPECT_TRUE(g.fused_mlp_enabled());
  EXPECT_EQ(g.fused_mlp_min_batch(), 8192);
  EXPECT_EQ(g.resident_training_pool_count(), 2);
  EXPECT_EQ(g.resident_training_pool_total(), 1000);

  // After a fall-back they describe the CPU trainer.
  rich->fail_steps = 1;
  const Batch batch = make_batch(16, 2, 1);
  // The values are asked of the current trainer and not stored at construction, so one failed step
  // is enough to replace the GPU's answers with those of the CPU.
  g.train_step(coords_of(batch), targets_of(batch), 1e-3);
  EXPECT_EQ(g.adapter_name(), "CPU");
  EXPECT_EQ(g.storage_limit_bytes(), 0);
  EXPECT_EQ(g.weight_buffer_count(), 1);
}
