// Epoch counts of the early stop and the importance refresh past any run
// mean never, as they did before the trainers' integer bounded them: a run
// given one trains every step and remakes no importance sampler, whether the
// count would wrap the trainers' integer to 0, to a negative number or to
// another positive one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Training steps and importance samplers of one tiled run of a 2 x 16 x 16
// cube with the tiny network and `po` over it: 4 epochs of 501 steps in
// batches of 64, 2005 steps in all (the last one past the fourth epoch).
struct Trained {
  std::size_t steps = 0;
  std::size_t samplers = 0;  // each evaluates the network once over the cube
};

Trained train(const Json& po) {
  test::RuntimeRegistryGuard registry;
  auto script = std::make_shared<test::FakeTrainerScript>();
  test::register_fake_trainer("cpu", script);
  test::TempDir dir;
  Json all = test::tiny_network_override({.epochs = 4});
  all.update(po);
  test::printed([&] {
    tiled::encode_tiled_source(std::make_unique<test::FakeCube>(2, 16, 16, 1), "/data/cube", dir / "x.vesk",
                               {.params_override = all, .bake_preview = false});
  });
  return {script->count("train_step"), script->count("forward")};
}

TEST(EpochCountsPastAnyRun, NeverStopEarlyNorRefreshTheImportanceSampler) {
  const test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "64"};
  const test::ScopedEnv workers{"VESKLIB_NATIVE_STREAM_PREP_THREADS", "1"};
  constexpr std::size_t kAllSteps = 2005;
  // An improvement must take the smoothed loss below 1 % of the best one,
  // which no epoch does: the first epoch improves on none, and any patience
  // counts from the second.
  const Json stopping = {{"early_stop", true}, {"early_stop_min_delta_rel", 0.99}, {"early_stop_warmup_epochs", 0}};
  // Importance sampling from the first step, refreshed every epoch.
  const Json sampling = {{"importance_sampling", true}, {"imp_warmup_frac", 0.0}};
  struct Case {
    const char* name;
    Json base;
    Json count;
    std::size_t steps;
    std::size_t samplers;
  };
  const Case cases[] = {
      // What the counts stand against: a stop at the end of epoch 2, or of
      // the warm-up's last epoch, and a sampler every 501 steps from step 0.
      {"patience 1", stopping, {{"early_stop_patience", 1}}, 1002, 0},
      {"warm-up of 3 epochs", stopping, {{"early_stop_patience", 0}, {"early_stop_warmup_epochs", 3}}, 1503, 0},
      {"refresh every epoch", sampling, {{"imp_refresh_epochs", 1}}, kAllSteps, 5},
      // Past any run, wrapping to another count, to a negative one, to 0.
      {"patience 10^10", stopping, {{"early_stop_patience", 10000000000LL}}, kAllSteps, 0},
      {"patience 2^31", stopping, {{"early_stop_patience", 2147483648LL}}, kAllSteps, 0},
      {"patience 2^32", stopping, {{"early_stop_patience", 4294967296LL}}, kAllSteps, 0},
      {"warm-up 2^32 as text", stopping, {{"early_stop_patience", 0}, {"early_stop_warmup_epochs", "4294967296"}},
       kAllSteps, 0},
      {"warm-up 2^31", stopping, {{"early_stop_patience", 0}, {"early_stop_warmup_epochs", 2147483648LL}}, kAllSteps,
       0},
      {"refresh 10^10", sampling, {{"imp_refresh_epochs", 10000000000LL}}, kAllSteps, 1},
      {"refresh 2^32", sampling, {{"imp_refresh_epochs", 4294967296.0}}, kAllSteps, 1},
      // Past what an int64 holds: as JSON reads 1e20 (floating point) and
      // 2^64 - 1 (unsigned), and as a text.
      {"patience 1e20", stopping, {{"early_stop_patience", 1e20}}, kAllSteps, 0},
      {"warm-up 2^64 - 1", stopping,
       {{"early_stop_patience", 0}, {"early_stop_warmup_epochs", std::uint64_t{18446744073709551615ULL}}}, kAllSteps,
       0},
      {"refresh 1e20 as text", sampling, {{"imp_refresh_epochs", "1e20"}}, kAllSteps, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json po = c.base;
    po.update(c.count);
    const Trained run = train(po);
    EXPECT_EQ(run.steps, c.steps);
    EXPECT_EQ(run.samplers, c.samplers);
  }
}

}  // namespace
}  // namespace vesk
