/*
 * Drives weight checks, weight upload, the decoder adapter and the shared WGPU pool against
 * scripted decoders, and compares what they decode with a direct CPU decode. A script stays shared
 * between the test and the decoders built from it, so a flag set later steers a live decoder and
 * its counters show how much work reached it. The fakes are expected to return exactly the CPU
 * values, so output alone cannot tell which device ran; the tests read device(), fallback_reason()
 * and the counters for that. Tests that alter the runtime registry open with a
 * RuntimeRegistryGuard, because registrations live outside the decoder objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_runtime.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/layout.hpp"
#include "vesk/native/trainer.hpp"
#include "vesk/reader/runtime_decoder.hpp"
#include "weights_blob.hpp"

using namespace vesk;
using vesk::test::Batch;
using vesk::test::FakeDecoderScript;
using vesk::test::make_batch;
using vesk::test::register_fake_decoder;
using vesk::test::RuntimeRegistryGuard;
using vesk::test::small_model_config;

namespace {

using Unpack = FakeDecoderScript::Unpack;

// The view borrows the batch's buffer as n rows of 3, so the batch must outlive every use of it.
ArrayView<const float> coords_of(const Batch& b) { return {b.coords.data(), {b.n, 3}}; }

// Turns a thrown std::exception into its text so that messages can be compared with EXPECT_EQ. If
// nothing is thrown, the marker text makes the comparison fail readably. An exception not derived
// from std::exception passes through to the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Weights of the small network from a seed.
FlatWeights seeded_weights(std::int64_t seed, const Json& config = small_model_config()) {
  // A throwaway trainer supplies the weights, so their count and order match the network that this
  // configuration describes. The config must be the one the decoder is later built with.
  native::NativeTrainer t(json_dumps(config));
  t.initialize_weights(seed);
  return std::make_shared<const NDArray<float>>(t.weights());
}

// What the CPU runtime decodes for these weights.
std::vector<float> cpu_forward(const FlatWeights& w, const Batch& b, const Json& config = small_model_config()) {
  // Builds the runtime class directly instead of asking the registry, so a fake registered as
  // "cpu" does not affect these reference values. It is the class in the native namespace, not the
  // adapter that the tests below call NativeDecoder.
  native::NativeDecoder d(json_dumps(config));
  // Results are compared with exact float equality, so the reference runs on one thread to keep
  // scheduling out of it.
  d.set_thread_count(1);
  d.load_weights(w->view());
  return d.forward(coords_of(b)).to_vector();
}

// Registers a fresh script and hands the same object back. Flags that matter during construction,
// such as fail_construction, must be set before the decoder is built; others, such as
// fail_forward, can be changed afterwards.
std::shared_ptr<FakeDecoderScript> fake_wgpu() {
  auto s = std::make_shared<FakeDecoderScript>();
  register_fake_decoder("wgpu", s);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration check and adapter listing
// ---------------------------------------------------------------------------

TEST(NativeConfigCheck, NamesEveryUnsupportedFeatureInOrder) {
  // The fixed text around the list of issues. With spatial_dims=3 and enable_deformation=true the
  // middle part becomes "spatial_dims=3, deformation network": the issues are joined by a comma
  // and a space.
  const std::string head = "Native V1 cannot interpret ";
  const std::string tail = "; this native-only build supports norm_mode=3 hash3d models only.";
  struct Case {
    Json config;
    std::string issues;  // empty: accepted
  };
  // The accepted rows pin the conversions: a missing or null norm_mode passes, "3" and 3.0 both
  // count as 3, and 0 means no deformation while "yes" means deformation. The refused rows pin the
  // wording: values are shown as given, so 2.0 stays "2.0", a null type reads 'None', and a string
  // containing an apostrophe switches to double quotes.
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {small_model_config(), ""},
      {Json{{"norm_mode", nullptr}}, ""},
      {Json{{"norm_mode", "3"}}, ""},
      {Json{{"norm_mode", 3.0}}, ""},
      {Json{{"spatial_dims", "2"}}, ""},
      {Json{{"norm_mode", 2}}, "norm_mode=2"},
      {Json{{"norm_mode", 2.0}}, "norm_mode=2.0"},
      {Json{{"spatial_dims", 3}}, "spatial_dims=3"},
      {Json{{"enable_deformation", true}}, "deformation network"},
      {Json{{"enable_deformation", "yes"}}, "deformation network"},
      {Json{{"enable_deformation", 0}}, ""},
      {Json{{"spatial_dims", 3}, {"enable_deformation", true}}, "spatial_dims=3, deformation network"},
      {Json{{"type", "Foo"}, {"norm_mode", 2}, {"temporal_mode", "latent"}},
       "model type 'Foo', norm_mode=2, temporal_mode='latent'"},
      {Json{{"temporal_mode", "it's"}}, "temporal_mode=\"it's\""},
      {Json{{"type", nullptr}}, "model type 'None'"},
  };
  for (const Case& c : cases) {
    // Prints the configuration with any failure, since all the rows share the same assertions.
    SCOPED_TRACE(json_dumps(c.config));
    if (c.issues.empty()) {
      EXPECT_NO_THROW(validate_native_config(c.config));
    } else {
      EXPECT_EQ(error_of([&] { validate_native_config(c.config); }), head + c.issues + tail);
      EXPECT_THROW(validate_native_config(c.config), NativeCapabilityError);
      EXPECT_THROW(validate_native_config(c.config), ValueError);  // callers of invalid values catch it too
    }
  }
  // Values that cannot be interpreted at all are told apart by kind: text that is no number is a
  // ValueError, while a list in place of a number, or a configuration that is not an object, is a
  // TypeError.
  EXPECT_THROW(validate_native_config(Json{{"spatial_dims", "two"}}), ValueError);
  EXPECT_THROW(validate_native_config(Json{{"norm_mode", Json::array()}}), TypeError);
  EXPECT_THROW(validate_native_config(Json::array()), TypeError);
}

TEST(NativeConfigCheck, ListsWgpuAdaptersOnlyWhenTheRuntimeCan) {
  RuntimeRegistryGuard guard;
  // With no listing function installed the answer is an empty array, not an error, so callers can
  // loop over it unconditionally.
  EXPECT_EQ(list_wgpu_adapters(), Json::array());
  // The hook delivers JSON text; list_wgpu_adapters parses it, which is why the next lines can
  // index the result.
  native::set_wgpu_adapters_json([] { return std::string(R"([{"index": 1, "name": "Fake", "preferred": true}])"); });
  const Json adapters = list_wgpu_adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0]["name"], "Fake");
  // Takes away the trainer and decoder classes of all three devices. Together with the cleared
  // hook this imitates a build without a native runtime, in which has_native() must be false.
  for (const char* d : {"cpu", "wgpu", "cuda"}) {
    native::unregister_trainer_class(d);
    native::unregister_decoder_class(d);
  }
  native::set_wgpu_adapters_json(nullptr);
  EXPECT_FALSE(has_native());
  EXPECT_EQ(list_wgpu_adapters(), Json::array());
  // Checking a configuration needs no runtime, so it still works with the registry emptied.
  EXPECT_NO_THROW(validate_native_config(Json::object()));
}

// ---------------------------------------------------------------------------
// Weight upload
// ---------------------------------------------------------------------------

TEST(WeightUpload, SendsPackedWeightsPackedWhenTheDecoderTakesThem) {
  RuntimeRegistryGuard guard;
  const FlatWeights w = seeded_weights(1);
  const std::int64_t n = static_cast<std::int64_t>(w->size());
  // The stored form of the same network: spatial, phenology, decoder.
  const native::NetworkLayout layout = native::NetworkLayout::from_json(json_dumps(small_model_config()));
  // Copies the half-open range [a, b). The three calls below share their borders, so they cover 0
  // to n with no gap or overlap.
  const auto cut = [&](std::int64_t a, std::int64_t b) { return std::vector<float>(w->begin() + a, w->begin() + b); };
  const test::StoredWeights stored =
      test::store_weights({cut(0, layout.temporal_offset), cut(layout.temporal_offset, layout.decoder_offset),
                           cut(layout.decoder_offset, n)},
                          8);
  auto packed = std::make_shared<const PackedWeights>(
      packed_weights(std::make_shared<const std::vector<std::uint8_t>>(stored.raw), stored.info));

  // What the fake does with packed weights, and what the upload must then report: whether they
  // went up packed, and how many bytes were sent. A packed upload counts the raw stored bytes; a
  // flat one counts 4 bytes for each of the n floats.
  struct Case {
    Unpack unpack;
    bool packed;
    std::int64_t bytes;
  };
  const std::vector<Case> cases = {
      {Unpack::accept, true, static_cast<std::int64_t>(stored.raw.size())},
      {Unpack::absent, false, 4 * n},
      {Unpack::refuse_runtime, false, 4 * n},
      {Unpack::refuse_value, false, 4 * n},
  };
  const Batch batch = make_batch(30, 2, 4);
  // The expected values come from the decoded packed weights, not from w, so the comparison holds
  // even if packing does not reproduce the original floats exactly.
  const NDArray<float> decoded = packed->decode();
  const std::vector<float> expected = cpu_forward(std::make_shared<const NDArray<float>>(decoded), batch);
  for (const Case& c : cases) {
    auto script = std::make_shared<FakeDecoderScript>();
    script->unpack = c.unpack;
    register_fake_decoder("wgpu", script);
    auto decoder = native::make_runtime_decoder("wgpu", json_dumps(small_model_config()));
    const UploadResult r = upload_native_weights(*decoder, NativeWeights(packed));
    // The loaded count is in weights, not bytes, so it is n whichever form was sent.
    EXPECT_EQ(r.loaded, n);
    EXPECT_EQ(r.packed, c.packed);
    EXPECT_EQ(r.bytes, c.bytes);
    // Decoding afterwards proves that the flat retry left usable weights in the decoder, beyond
    // merely reporting success.
    EXPECT_EQ(decoder->forward(coords_of(batch)).to_vector(), expected);
  }
  auto script = fake_wgpu();
  // A missing or refusing unpack leads to a flat upload, but a std::logic_error is not taken for a
  // refusal and must reach the caller.
  script->unpack = Unpack::crash;
  auto decoder = native::make_runtime_decoder("wgpu", json_dumps(small_model_config()));
  EXPECT_THROW(upload_native_weights(*decoder, NativeWeights(packed)), std::logic_error);
  // The same decoder still takes flat weights, because that path does not go through the unpack
  // step that throws.
  const UploadResult flat = upload_native_weights(*decoder, NativeWeights(w));
  EXPECT_EQ(flat.loaded, n);
  EXPECT_FALSE(flat.packed);
  EXPECT_EQ(flat.bytes, 4 * n);
}

// ---------------------------------------------------------------------------
// Decoder adapter: construction, weights, fall-back
// ---------------------------------------------------------------------------

TEST(NativeDecoderAdapter, ConstructionChecksComeInOrder) {
  RuntimeRegistryGuard guard;
  // Carries an unsupported temporal_mode. Paired with the unknown device "gpu" it shows which
  // check runs first: the configuration error wins.
  Json bad = small_model_config();
  bad["temporal_mode"] = "latent";
  EXPECT_THROW(NativeDecoder(bad, "gpu"), NativeCapabilityError);
  EXPECT_EQ(error_of([] { NativeDecoder d(small_model_config(), "gpu"); }),
            "native device must be 'cpu', 'wgpu', or 'cuda'");
  auto pool = std::make_shared<NativeWgpuDecoderPool>();
  EXPECT_EQ(error_of([&] { NativeDecoder d(small_model_config(), "cpu", pool); }),
            "decoder_pool is only valid for device='wgpu'");
  EXPECT_THROW(NativeDecoder{Json::array()}, TypeError);
  // A CUDA decoder that cannot be built is an error: no fall-back off WGPU.
  auto cuda = std::make_shared<FakeDecoderScript>();
  // The text "no WGPU adapter" is the fake's own construction message and appears whatever device
  // it is registered for, hence its use with "cuda" here.
  cuda->fail_construction = true;
  register_fake_decoder("cuda", cuda);
  EXPECT_EQ(error_of([] { NativeDecoder d(small_model_config(), "cuda"); }), "no WGPU adapter");

  // With every class gone, the same two errors must still come first: configuration, then device
  // name, and only after those the question of whether the build has a runtime. A wgpu request
  // also throws now, as there is no CPU decoder left to fall back to.
  for (const char* d : {"cpu", "wgpu", "cuda"}) {
    native::unregister_trainer_class(d);
    native::unregister_decoder_class(d);
  }
  EXPECT_THROW(NativeDecoder(bad, "cpu"), NativeCapabilityError);
  EXPECT_EQ(error_of([] { NativeDecoder d(small_model_config(), "gpu"); }),
            "native device must be 'cpu', 'wgpu', or 'cuda'");
  // Said in terms of what the build lacks for the device asked for.
  EXPECT_EQ(error_of([] { NativeDecoder d(small_model_config(), "cpu"); }),
            "NativeDecoder device='cpu' requires a vesklib build with the CPU runtime");
  for (const char* d : {"wgpu", "cuda"}) {
    EXPECT_EQ(error_of([d] { NativeDecoder n(small_model_config(), d); }),
              "NativeDecoder device='" + std::string(d) + "' requires a vesklib build with a GPU runtime");
  }
  // The slot count is checked before the runtime: no runtime is registered at this point, yet zero
  // slots still gives the message about max_slots.
  EXPECT_EQ(error_of([] { NativeWgpuDecoderPool p(0); }), "max_slots must be positive");
  EXPECT_EQ(error_of([] { NativeWgpuDecoderPool p; }),
            "a shared decoder pool for device='wgpu' requires a vesklib build with a GPU runtime");
}

TEST(NativeDecoderAdapter, WgpuWithoutAUsableDecoderServesOnTheCpu) {
  RuntimeRegistryGuard guard;
  const FlatWeights w = seeded_weights(2);
  const Batch batch = make_batch(25, 2, 5);
  {  // this build has no WGPU decoder class
    // Captures stdout to prove that the fall-back prints nothing; callers learn of it from
    // device() and fallback_reason().
    testing::internal::CaptureStdout();
    NativeDecoder d(small_model_config(), "wgpu");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.device(), "cpu");
    EXPECT_EQ(d.last_device(), "cpu");
    EXPECT_EQ(d.adapter_name(), "CPU");
    EXPECT_EQ(d.fallback_reason(), "no native runtime decoder NativeWgpuDecoder for device 'wgpu'");
    EXPECT_EQ(d.load_weights(NativeWeights(w)), static_cast<std::int64_t>(w->size()));
    EXPECT_EQ(d.forward(coords_of(batch)).to_vector(), cpu_forward(w, batch));

    // Pooled, the same happens at the first weight load.
    auto pool = std::make_shared<NativeWgpuDecoderPool>();
    // A pooled adapter builds no WGPU decoder in its constructor, so it cannot know yet that the
    // class is missing and still reports "wgpu". The first load tries, fails and moves it to the
    // CPU with the same reason as the unpooled adapter.
    NativeDecoder p(small_model_config(), "wgpu", pool);
    EXPECT_EQ(p.device(), "wgpu");
    EXPECT_EQ(p.load_weights(w->view()), static_cast<std::int64_t>(w->size()));
    EXPECT_EQ(p.device(), "cpu");
    EXPECT_EQ(p.fallback_reason(), d.fallback_reason());
    EXPECT_EQ(p.forward(coords_of(batch)).to_vector(), cpu_forward(w, batch));
    // The failed preparation must not leave an empty slot behind in the pool.
    EXPECT_EQ(pool->cache_info().slots, 0);
  }
  {  // a WGPU decoder that fails its construction
    auto script = fake_wgpu();
    script->fail_construction = true;
    NativeDecoder d(small_model_config(), "wgpu");
    EXPECT_EQ(d.fallback_reason(), "no WGPU adapter");
    EXPECT_EQ(d.device(), "cpu");
  }
  {  // one that refuses the weights: the load lands on the CPU, silently
    auto script = fake_wgpu();
    script->fail_load = true;
    NativeDecoder d(small_model_config(), "wgpu");
    EXPECT_EQ(d.device(), "wgpu");
    EXPECT_EQ(d.adapter_name(), "Fake WGPU");
    testing::internal::CaptureStdout();
    // The return value is the normal weight count although the upload failed, because the same
    // call goes on to load the CPU decoder.
    EXPECT_EQ(d.load_weights(w->view()), static_cast<std::int64_t>(w->size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(d.device(), "cpu");
    EXPECT_EQ(d.fallback_reason(), "weight upload failed");
    EXPECT_EQ(d.forward(coords_of(batch)).to_vector(), cpu_forward(w, batch));
  }
  {  // upload failures elsewhere reach the caller
    auto script = std::make_shared<FakeDecoderScript>();
    // Only the WGPU adapter has somewhere to fall back to; for a decoder asked for as "cpu", the
    // runtime's error is the result.
    script->fail_load = true;
    register_fake_decoder("cpu", script);
    NativeDecoder d(small_model_config(), "cpu");
    EXPECT_EQ(error_of([&] { d.load_weights(w->view()); }), "weight upload failed");
  }
}

TEST(NativeDecoderAdapter, AFailedWgpuDecodeIsRepeatedOnTheCpuWithTheKeptWeights) {
  RuntimeRegistryGuard guard;
  const FlatWeights w = seeded_weights(3);
  const Batch batch = make_batch(40, 2, 6);
  const std::vector<float> expected = cpu_forward(w, batch);
  // Both entry points must retry by themselves, so each gets a new script and a new adapter; the
  // first one is already on the CPU after its pass.
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "forward_window" : "forward");
    auto script = fake_wgpu();
    script->offer_area = true;
    script->area_query_limit = 4096;
    script->fused_decode_enabled = true;
    NativeDecoder d(small_model_config(), "wgpu");
    // Without a private copy the adapter holds the caller's array, which must then stay unchanged
    // for as long as a retry may need it.
    d.load_weights(NativeWeights(w), {.copy_fallback = false});
    EXPECT_EQ(std::get<FlatWeights>(d.pool_weights()).get(), w.get());  // kept by reference
    EXPECT_EQ(d.area_query_limit(), 4096);
    EXPECT_TRUE(d.fused_decode_enabled());
    // Taken while the fake still works, as the reference for the window retry below.
    const NDArray<float> gpu_window = d.forward_window(3, 2, 16.0, 8.0, 5, 10, 0.25);

    script->fail_forward = 1;
    if (window) {
      EXPECT_EQ(d.forward_window(3, 2, 16.0, 8.0, 5, 10, 0.25).to_vector(), gpu_window.to_vector());
    } else {
      EXPECT_EQ(d.forward(coords_of(batch)).to_vector(), expected);
    }
    EXPECT_EQ(d.device(), "cpu");
    EXPECT_EQ(d.last_device(), "cpu");
    EXPECT_EQ(d.fallback_reason(), "device lost");
    // The script still offers a limit of 4096 and fused decoding. The values drop to 0 and false
    // because the adapter now answers for its CPU decoder.
    EXPECT_EQ(d.area_query_limit(), 0);
    EXPECT_FALSE(d.fused_decode_enabled());
    EXPECT_EQ(error_of([&] { d.forward_area(coords_of(batch), {}, {}, {}); }), "GPU area reduction is unavailable");
    // The weights were kept for a CPU retry; once the CPU decoder has them the adapter lets go,
    // and asking for them is an error.
    EXPECT_THROW(d.pool_weights(), RuntimeError);  // nothing kept any more
    // A snapshot of the fake's dispatch count. If it stays the same after the next decode, the
    // adapter did not try the lost device again.
    const int dispatched = script->forwards;
    EXPECT_EQ(d.forward(coords_of(batch)).to_vector(), expected);
    EXPECT_EQ(script->forwards, dispatched);  // straight to the CPU
  }

  // A private copy is kept unless the caller hands its buffer over.
  fake_wgpu();
  NativeDecoder copying(small_model_config(), "wgpu");
  // By default the adapter copies, so the caller may reuse its buffer: a different array with
  // equal contents.
  copying.load_weights(NativeWeights(w));
  EXPECT_NE(std::get<FlatWeights>(copying.pool_weights()).get(), w.get());
  EXPECT_EQ(std::get<FlatWeights>(copying.pool_weights())->to_vector(), w->to_vector());
}

TEST(NativeDecoderAdapter, DecodeErrorsOffTheRetryRoadReachTheCaller) {
  RuntimeRegistryGuard guard;
  const FlatWeights w = seeded_weights(4);
  const Batch batch = make_batch(10, 2, 7);
  auto cuda = std::make_shared<FakeDecoderScript>();
  register_fake_decoder("cuda", cuda);
  NativeDecoder d(small_model_config(), "cuda");
  d.load_weights(w->view());
  cuda->fail_forward = 1;
  // A CUDA adapter does not retry, so the device stays as it was and no reason is recorded.
  EXPECT_EQ(error_of([&] { d.forward(coords_of(batch)); }), "device lost");
  EXPECT_EQ(d.device(), "cuda");
  EXPECT_EQ(d.last_device(), "cuda");
  EXPECT_FALSE(d.fallback_reason());
  EXPECT_EQ(error_of([&] { d.forward_area(coords_of(batch), {}, {}, {}); }), "GPU area reduction is unavailable");

  // A WGPU adapter already on the CPU keeps its first reason.
  auto wgpu = fake_wgpu();
  // Moves the adapter to the CPU at construction. The later CPU failure then has no further
  // fall-back and is thrown, while fallback_reason() keeps explaining the move and not the latest
  // error.
  wgpu->fail_construction = true;
  auto cpu = std::make_shared<FakeDecoderScript>();
  register_fake_decoder("cpu", cpu);
  NativeDecoder fell(small_model_config(), "wgpu");
  fell.load_weights(w->view());
  cpu->fail_forward = 1;
  EXPECT_EQ(error_of([&] { fell.forward(coords_of(batch)); }), "device lost");
  EXPECT_EQ(fell.fallback_reason(), "no WGPU adapter");

  // An input the runtime rejects also moves a WGPU adapter, then fails on the CPU.
  native::reset_runtime_registry();
  vesk::test::use_single_threaded_cpu_runtime();
  fake_wgpu();
  NativeDecoder g(small_model_config(), "wgpu");
  g.load_weights(w->view());
  // Eight floats viewed as 4 rows of 2, where coordinates need 3 columns. The WGPU fake rejects
  // them, the adapter moves, and the CPU rejects them again; that second error is the one the
  // caller sees.
  const std::vector<float> two_columns(8, 0.5f);
  EXPECT_THROW(g.forward(ArrayView<const float>(two_columns.data(), {4, 2})), ValueError);
  EXPECT_EQ(g.device(), "cpu");
  EXPECT_NE(g.fallback_reason()->find("coords"), std::string::npos);
}

TEST(NativeDecoderAdapter, PackedWeightsGoToTheDevicePackedAndComeBackDecodedOnTheCpu) {
  RuntimeRegistryGuard guard;
  const FlatWeights w = seeded_weights(5);
  const auto n = static_cast<std::int64_t>(w->size());
  const test::StoredWeights stored = test::store_weights({std::vector<float>(w->begin(), w->end())}, 32);
  auto packed = std::make_shared<const PackedWeights>(
      packed_weights(std::make_shared<const std::vector<std::uint8_t>>(stored.raw), stored.info));
  const Batch batch = make_batch(20, 2, 8);
  // The reference uses the packed weights as decoded, since those are the values that both the
  // device and the CPU retry work with.
  const std::vector<float> expected = cpu_forward(std::make_shared<const NDArray<float>>(packed->decode()), batch);

  auto script = fake_wgpu();
  script->unpack = Unpack::accept;
  NativeDecoder d(small_model_config(), "wgpu");
  EXPECT_EQ(d.load_weights(NativeWeights(packed)), n);
  // Shows that the packed form was accepted directly, without a flat upload in its place.
  EXPECT_EQ(script->unpack_loads, 1);
  EXPECT_EQ(std::get<PackedWeightsPtr>(d.pool_weights()).get(), packed.get());  // never copied
  EXPECT_EQ(d.forward(coords_of(batch)).to_vector(), expected);
  // The CPU retry starts from the kept packed weights, so they must be decoded to floats before
  // they can be loaded there.
  script->fail_forward = 1;
  EXPECT_EQ(d.forward(coords_of(batch)).to_vector(), expected);  // decoded for the CPU
  EXPECT_EQ(d.device(), "cpu");
}

// ---------------------------------------------------------------------------
// Shared WGPU decoder pool
// ---------------------------------------------------------------------------

TEST(WgpuDecoderPool, EvictsTheLeastRecentlyUsedSlotAndCountsItsWork) {
  RuntimeRegistryGuard guard;
  auto script = fake_wgpu();
  NativeWgpuDecoderPool pool;
  EXPECT_EQ(pool.max_slots(), 2);
  EXPECT_EQ(pool.new_owner(), 1);
  EXPECT_EQ(pool.new_owner(), 2);
  const std::string config = json_dumps(small_model_config());
  const FlatWeights w = seeded_weights(6);
  int provided = 0;
  // Counts how often the pool asks for weights. The pool should call it on a miss only, as
  // fetching weights may be costly.
  const WeightLoader loader = [&] {
    ++provided;
    return NativeWeights(w);
  };
  // A key pairs an owner number with a number that changes on each load, so the same owner with
  // new weights is a different entry.
  const PoolOwnerKey a{1, 1}, b{2, 1}, c{3, 1};
  pool.prepare(a, config, loader);
  pool.prepare(b, config, loader);
  pool.prepare(a, config, loader);  // a hit: the loader is not called
  EXPECT_EQ(provided, 2);
  pool.prepare(c, config, loader);  // takes b's slot: a was touched later
  PoolCacheInfo info = pool.cache_info();
  // Two slots and four calls: a and b miss, a hits, c misses and evicts b. That gives 1 hit, 3
  // uploads and 1 eviction, but only 2 decoder builds, because c has b's configuration and reuses
  // its decoder with new weights. Three uploads were sent, while two sets of weights are resident.
  EXPECT_EQ(info.slots, 2);
  EXPECT_EQ(info.hits, 1);
  EXPECT_EQ(info.uploads, 3);
  EXPECT_EQ(info.evictions, 1);
  EXPECT_EQ(info.decoder_rebuilds, 2);
  EXPECT_EQ(info.uploaded_bytes, 3 * static_cast<std::int64_t>(w->nbytes()));
  EXPECT_EQ(info.resident_weight_bytes, 2 * static_cast<std::int64_t>(w->nbytes()));
  EXPECT_TRUE(pool.owner_info(a).resident);
  EXPECT_FALSE(pool.owner_info(b).resident);
  EXPECT_EQ(pool.owner_info(c).adapter_name, "Fake WGPU");

  // The same key with another configuration is a miss that rebuilds the decoder.
  const std::string other = json_dumps(small_model_config(true));
  // The other configuration needs weights of its own, made from that same configuration.
  const FlatWeights w2 = seeded_weights(6, small_model_config(true));
  pool.prepare(a, other, [&] { return NativeWeights(w2); });
  EXPECT_EQ(pool.cache_info().decoder_rebuilds, 3);
  EXPECT_EQ(script->constructed, 3);

  // A failed upload leaves an unowned slot, which is re-targeted first and
  // without counting an eviction.
  const std::int64_t evictions = pool.cache_info().evictions;
  // The slot loses its former owner before the loader runs, so the eviction counts even though the
  // loader throws. The next prepare takes this ownerless slot and evicts nobody, which leaves the
  // count unchanged.
  EXPECT_THROW(pool.prepare({9, 1}, config, []() -> NativeWeights { throw RuntimeError("reload failed"); }),
               RuntimeError);
  EXPECT_EQ(pool.cache_info().evictions, evictions + 1);
  pool.prepare({10, 1}, config, loader);
  EXPECT_EQ(pool.cache_info().evictions, evictions + 1);

  // Returns the number of slots dropped, so a second call gives 0.
  EXPECT_EQ(pool.clear(), 2);
  EXPECT_EQ(pool.clear(), 0);
  // Clearing does not restart the owner numbers; otherwise a new owner could be given the key of
  // an adapter that is still alive.
  EXPECT_EQ(pool.new_owner(), 3);
  EXPECT_FALSE(pool.owner_info({10, 1}).resident);
  // Three uploads at first, one for the other configuration and one for {10, 1}. The preparation
  // that threw is not counted.
  EXPECT_EQ(pool.cache_info().uploads, 5);  // totals survive a clear
}

TEST(WgpuDecoderPool, CountsPackedUploadsAndTheirFallbacks) {
  RuntimeRegistryGuard guard;
  const FlatWeights w = seeded_weights(7);
  const test::StoredWeights stored = test::store_weights({std::vector<float>(w->begin(), w->end())}, 32);
  auto packed = std::make_shared<const PackedWeights>(
      packed_weights(std::make_shared<const std::vector<std::uint8_t>>(stored.raw), stored.info));
  const std::string config = json_dumps(small_model_config());
  for (Unpack mode : {Unpack::accept, Unpack::refuse_runtime}) {
    auto script = fake_wgpu();
    script->unpack = mode;
    NativeWgpuDecoderPool pool(1);
    pool.prepare({1, 1}, config, [&] { return NativeWeights(packed); });
    const PoolCacheInfo info = pool.cache_info();
    const bool up = mode == Unpack::accept;
    EXPECT_EQ(info.quantized_uploads, up ? 1 : 0);
    EXPECT_EQ(info.quantized_fallbacks, up ? 0 : 1);
    // In the fall-back case the bytes sent equal packed->nbytes(), the size of the flat floats.
    // Resident bytes are counted at that size in both cases, even when the smaller packed form was
    // sent.
    EXPECT_EQ(info.uploaded_bytes, up ? static_cast<std::int64_t>(stored.raw.size()) : packed->nbytes());
    EXPECT_EQ(info.resident_weight_bytes, packed->nbytes());
  }
}

TEST(WgpuDecoderPool, PooledAdaptersUploadOnMissesAndRetryOnTheCpu) {
  RuntimeRegistryGuard guard;
  auto script = fake_wgpu();
  script->weight_buffer_count = 2;
  script->offer_area = true;
  // A single slot, so every switch between adapters a and b is a miss.
  auto pool = std::make_shared<NativeWgpuDecoderPool>(1);
  const FlatWeights wa = seeded_weights(8), wb = seeded_weights(9);
  const Batch batch = make_batch(30, 2, 9);

  NativeDecoder a(small_model_config(), "wgpu", pool);
  EXPECT_TRUE(a.uses_shared_wgpu_pool());
  EXPECT_EQ(a.adapter_name(), "Shared WGPU decoder pool");
  // Known from the configuration alone, before any WGPU decoder exists.
  EXPECT_EQ(a.out_dim(), 2);
  EXPECT_EQ(script->constructed, 0);  // no WGPU decoder until weights arrive
  int reloads = 0;
  a.load_weights(NativeWeights(wa), {.copy_fallback = false, .reload_callback = [&] {
                                       ++reloads;
                                       return NativeWeights(wa);
                                     }});
  EXPECT_EQ(a.pool_owner_key(), (PoolOwnerKey{1, 1}));
  EXPECT_EQ(a.adapter_name(), "Fake WGPU");
  EXPECT_EQ(a.weight_buffer_count(), 2);

  NativeDecoder b(small_model_config(), "wgpu", pool);
  b.load_weights(wb->view());
  // Loading again raises the second part of the key from 1 to 2, so the pool cannot mistake the
  // earlier upload for the current weights.
  b.load_weights(wb->view());
  EXPECT_EQ(b.pool_owner_key(), (PoolOwnerKey{2, 2}));
  EXPECT_EQ(a.weight_buffer_count(), 0);  // evicted: nothing resident to ask
  EXPECT_FALSE(a.fused_decode_enabled());

  const std::vector<float> area(6, 1.0f);
  // The fake reports the sizes it received: 30 rows of 3 coordinates make 90, the two empty inputs
  // make 0 each, and the 2 by 3 corrections arrive as 6 values.
  EXPECT_EQ(b.forward_area(coords_of(batch), {}, {}, ArrayView<const float>(area.data(), {2, 3})).to_vector(),
            (std::vector<float>{90.0f, 0.0f, 0.0f, 6.0f}));  // corrections reach the runtime flat
  EXPECT_EQ(a.forward(coords_of(batch)).to_vector(), cpu_forward(wa, batch));
  // The first load used the weights it was given. The callback runs for the first time here,
  // because b had taken the only slot; the next decode is a hit and leaves the count at 1.
  EXPECT_EQ(reloads, 1);  // the callback replaces the weights on a miss
  EXPECT_EQ(a.forward(coords_of(batch)).to_vector(), cpu_forward(wa, batch));
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(a.last_device(), "wgpu");

  script->fail_forward = 1;
  EXPECT_EQ(a.forward(coords_of(batch)).to_vector(), cpu_forward(wa, batch));
  EXPECT_FALSE(a.uses_shared_wgpu_pool());
  EXPECT_EQ(a.device(), "cpu");
  EXPECT_EQ(a.fallback_reason(), "device lost");
  // The failed decode was a pool hit, so this second call of the callback comes from the move to
  // the CPU, which needs the weights once more.
  EXPECT_EQ(reloads, 2);
  const int dispatched = script->forwards;
  a.forward(coords_of(batch));
  EXPECT_EQ(script->forwards, dispatched);  // never the pool again

  // A pooled load whose preparation fails lands on the CPU and keeps nothing.
  script->fail_load = true;
  NativeDecoder c(small_model_config(), "wgpu", pool);
  EXPECT_EQ(c.load_weights(wb->view()), static_cast<std::int64_t>(wb->size()));
  EXPECT_EQ(c.device(), "cpu");
  EXPECT_EQ(c.fallback_reason(), "weight upload failed");
  EXPECT_THROW(c.pool_weights(), RuntimeError);
  EXPECT_EQ(c.forward(coords_of(batch)).to_vector(), cpu_forward(wb, batch));
}

TEST(WgpuDecoderPool, SerialisesQueriesFromManyThreads) {
  RuntimeRegistryGuard guard;
  auto script = fake_wgpu();
  // Keeps each dispatch busy for a while, so that calls that were not serialised would be likely
  // to overlap and show in max_in_flight.
  script->dispatch_sleep_us = 200;
  auto pool = std::make_shared<NativeWgpuDecoderPool>(2);
  constexpr int kThreads = 4;
  std::vector<FlatWeights> weights;
  std::vector<std::unique_ptr<NativeDecoder>> adapters;
  for (int i = 0; i < kThreads; ++i) {
    weights.push_back(seeded_weights(20 + i));
    adapters.push_back(std::make_unique<NativeDecoder>(small_model_config(), "wgpu", pool));
    // Four loads into two slots: the last two adapters start resident and the first two begin with
    // a miss.
    adapters.back()->load_weights(NativeWeights(weights.back()), {.copy_fallback = false});
  }
  const Batch batch = make_batch(16, 2, 10);
  std::vector<std::vector<float>> expected;
  for (const auto& w : weights) expected.push_back(cpu_forward(w, batch));

  // One int per thread, each written by its own thread and read after the joins, so no lock is
  // needed. A vector<bool> would not do, as its neighbouring elements may share a byte.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 15; ++k) {
        // Each thread owns its adapter; the pool is what they share.
        if (adapters[i]->forward(coords_of(batch)).to_vector() != expected[i]) ++wrong[i];
        adapters[i]->forward_window(0, 0, 8.0, 8.0, 4, 8, 0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(script->max_in_flight, 1);
  // Each thread runs 15 rounds of two decodes, which makes 30 per thread and 120 in all. A lower
  // count would mean that some decode had gone to the CPU.
  EXPECT_EQ(script->forwards, kThreads * 30);
  const PoolCacheInfo info = pool->cache_info();
  EXPECT_EQ(info.slots, 2);
  EXPECT_EQ(info.decoder_rebuilds, 2);
  // Every prepare is either a hit or an upload: 120 from the decodes plus 4 from the first loads
  // make 124. How they divide depends on thread timing, so only the sum is checked.
  EXPECT_EQ(info.hits + info.uploads, kThreads * 30 + kThreads);
  for (const auto& a : adapters) EXPECT_EQ(a->device(), "wgpu");
}
