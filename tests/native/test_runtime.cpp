/*
 * Checks how trainer and decoder classes are registered and found by device name, and which
 * optional members the CPU classes offer. The first test changes the process-wide registry step by
 * step, with fakes, removals and resets, so its checks depend on their order and a guard restores
 * the registry at the end. The second builds the CPU classes directly and needs no registry.
 */
#include <gtest/gtest.h>

#include <string>

#include "reference_net.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/native/decoder.hpp"
#include "vesk/native/runtime.hpp"
#include "vesk/native/trainer.hpp"

using namespace vesk;
using namespace vesk::native;

namespace {

// A GPU trainer whose construction fails, as a broken device would.
struct FailingTrainer : RuntimeTrainer {
  // No object ever comes into being, so the overrides below serve only to make the class concrete.
  explicit FailingTrainer(const std::string&) { throw RuntimeError("no adapter found"); }
  std::int64_t output_dim() const override { return 0; }
  std::int64_t weight_count() const override { return 0; }
  std::int64_t step() const override { return 0; }
  std::int64_t initialize_weights(std::int64_t) override { return 0; }
  std::int64_t load_weights(FloatView) override { return 0; }
  NDArray<float> weights() const override { return {}; }
  double mse_loss(FloatView, FloatView) override { return 0; }
  std::pair<double, NDArray<float>> loss_and_gradients(FloatView, FloatView) override { return {}; }
  double train_step(FloatView, FloatView, double) override { return 0; }
};

// The registry test ends with every class removed; without this reset, later tests in the process
// would find none.
struct RegistryGuard {
  ~RegistryGuard() { reset_runtime_registry(); }
};

}  // namespace

TEST(NativeRuntime, RegistryHoldsTheCpuClassesAndTakesFakes) {
  RegistryGuard guard;
  const std::string json = vesk_test::SmallNet{}.json();
  EXPECT_TRUE(runtime_present());
  ASSERT_TRUE(find_trainer_class("cpu"));
  ASSERT_TRUE(find_decoder_class("cpu"));
  // A known device without a class gives an empty result, whereas an unknown name such as "gpu"
  // throws.
  EXPECT_FALSE(find_trainer_class("wgpu"));
  EXPECT_FALSE(find_decoder_class("cuda"));
  EXPECT_FALSE(find_wgpu_adapters_json());
  EXPECT_THROW((void)find_trainer_class("gpu"), ValueError);
  // Class names are available for devices that have no class registered, which lets the error
  // below name the missing one.
  EXPECT_EQ(trainer_class_name("wgpu"), "NativeWgpuTrainer");
  EXPECT_EQ(decoder_class_name("cuda"), "NativeCudaDecoder");

  auto cpu = make_runtime_trainer("cpu", json);
  EXPECT_NE(dynamic_cast<NativeTrainer*>(cpu.get()), nullptr);
  EXPECT_EQ(cpu->output_dim(), 3);
  auto dec = make_runtime_decoder("cpu", json);
  EXPECT_EQ(dec->decoder_in_dim(), 16);
  try {
    (void)make_runtime_trainer("wgpu", json);
    ADD_FAILURE();
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("NativeWgpuTrainer"), std::string::npos);
  }

  // Registering only stores the factory; the constructor's error comes out when
  // make_runtime_trainer calls it.
  register_trainer_class("wgpu", [](const std::string& j) { return std::make_unique<FailingTrainer>(j); });
  // A real CPU trainer stands in for the device, so the weight counts can be compared below.
  register_trainer_class("cuda", [](const std::string& j) { return std::make_unique<NativeTrainer>(j); });
  set_wgpu_adapters_json([] { return std::string(R"([{"index": 0, "name": "fake"}])"); });
  EXPECT_THROW((void)make_runtime_trainer("wgpu", json), RuntimeError);
  EXPECT_EQ(make_runtime_trainer("cuda", json)->weight_count(), cpu->weight_count());
  // The lookup returns the stored function, hence the second pair of parentheses.
  EXPECT_EQ(find_wgpu_adapters_json()(), R"([{"index": 0, "name": "fake"}])");

  unregister_trainer_class("cpu");
  unregister_decoder_class("cpu");
  EXPECT_FALSE(find_trainer_class("cpu"));
  // The reset brings back the CPU classes and also drops the fakes and the adapter query.
  reset_runtime_registry();
  EXPECT_TRUE(find_trainer_class("cpu"));
  EXPECT_FALSE(find_trainer_class("wgpu"));
  EXPECT_FALSE(find_trainer_class("cuda"));
  EXPECT_FALSE(find_wgpu_adapters_json());

  // Two of these devices have nothing registered after the reset, so removing an absent class must
  // do no harm.
  for (const char* d : {"cpu", "wgpu", "cuda"}) {
    unregister_trainer_class(d);
    unregister_decoder_class(d);
  }
  EXPECT_FALSE(runtime_present());
}

TEST(NativeRuntime, CpuClassesOfferTheirRealMembersOnly) {
  const std::string json = vesk_test::SmallNet{}.json();
  NativeTrainer tr(json);
  // The queries go through the base class, as a caller holding only the interface would make them.
  const RuntimeTrainer& t = tr;
  EXPECT_TRUE(t.has_forward());
  EXPECT_TRUE(t.has_train_step_streaming());
  EXPECT_TRUE(t.has_train_step_streaming_f16());
  EXPECT_TRUE(t.has_set_loss_weights());
  EXPECT_FALSE(t.has_profile_train_step());
  EXPECT_FALSE(t.has_upload_training_pool());
  EXPECT_FALSE(t.has_clear_training_pools());
  EXPECT_FALSE(t.has_train_step_from_pool());
  EXPECT_FALSE(t.adapter_name());
  EXPECT_FALSE(t.storage_limit_bytes());
  EXPECT_FALSE(t.weight_buffer_count());
  // Members reported as absent can still be called, but they throw instead of quietly doing
  // nothing.
  EXPECT_THROW(tr.clear_training_pools(), RuntimeError);
  EXPECT_THROW((void)tr.train_step_from_pool(1024, 1e-3, false), RuntimeError);

  NativeDecoder dec(json);
  const RuntimeDecoder& d = dec;
  EXPECT_FALSE(d.has_load_weight_unpack());
  EXPECT_FALSE(d.has_forward_area());
  EXPECT_FALSE(d.area_query_limit());
  EXPECT_FALSE(d.fused_decode_enabled());
  EXPECT_THROW((void)dec.forward_area({}, {}, {}, {}), RuntimeError);
}
