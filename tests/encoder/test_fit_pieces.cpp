// The pieces of native training on the host: batch sizing, band-weighted
// loss weights, the float16 target mirror, batch gathering, the producer
// thread and its shutdown, the learning-rate schedule and the early stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compressor_test_util.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/thread_start.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/native/work_pool.hpp"

using namespace vesk;
using vesk::test::error_text;
using vesk::test::printed;
using vesk::test::ScopedEnv;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets every variable of `env` (nullopt: unset) for one scope.
class EnvSet {
 public:
  // One ScopedEnv is built per entry and kept in scopes_, so the settings last as long as this
  // object. The vector gives no promise about the order in which its elements are destroyed, so a
  // name should appear once per Env; to override a variable, declare a second EnvSet after the
  // first, as the batch-size test does.
  explicit EnvSet(const Env& env) {
    for (const auto& [name, value] : env) scopes_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  // Held through pointers, so a ScopedEnv stays at one address when the vector grows and need not
  // be movable.
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

// Unsets the four batch-size variables, so that values exported in the shell running the tests
// cannot change the expected numbers. Cases put their own settings on top of it.
const Env kNoBatchEnv = {{"VESKLIB_NATIVE_BATCH_CAP", std::nullopt},
                         {"VESKLIB_NATIVE_BATCH_FRACTION", std::nullopt},
                         {"VESKLIB_NATIVE_BATCH_MAX", std::nullopt},
                         {"VESKLIB_NATIVE_WORKLOAD_CAP", std::nullopt}};

}  // namespace

// ---------------------------------------------------------------------------
// Batch size

TEST(FitBatchSize, RoundingHelpers) {
  // 100000 / 4096 is 24.4, so 24 whole multiples remain. A value below one multiple is returned as
  // it is (3000), since rounding it down would give 0, and zero or negative input becomes 1, so
  // the result can serve as a batch size.
  EXPECT_EQ(floor_multiple(100000, 4096), 24 * 4096);
  EXPECT_EQ(floor_multiple(8191, 4096), 4096);
  EXPECT_EQ(floor_multiple(3000, 4096), 3000);
  EXPECT_EQ(floor_multiple(0, 4096), 1);
  EXPECT_EQ(floor_multiple(-7, 4096), 1);
  EXPECT_EQ(floor_multiple(5, 1), 5);
  // One MB is 1048576 bytes here. Halves round to the even neighbour, which is why 1.5 and 2.5
  // both print as 2 and 0.5 prints as 0.
  EXPECT_EQ(format_mb(1073741824), "1024 MB");
  EXPECT_EQ(format_mb(1572864), "2 MB");  // 1.5 MB: ties go to even
  EXPECT_EQ(format_mb(2621440), "2 MB");  // 2.5 MB
  EXPECT_EQ(format_mb(524288), "0 MB");
}

TEST(FitBatchSize, StorageLimitAndEnvironmentRules) {
  // One row of the rule table: the environment and device limits going in, then either a batch
  // with its reason or an error text. Trailing fields have defaults, so a row that expects no
  // reason and no error can stop after the batch.
  struct Case {
    const char* what;
    Env env;
    std::optional<std::string> device;
    // storage and scratch are byte counts and requested is a number of samples. A storage of 0
    // means that the device reported no limit, and a scratch of 0 that it reported no figure per
    // query.
    std::int64_t storage = 0, scratch = 0, requested = 0;
    std::int64_t batch = 0;   // expected, when no error
    const char* reason = "";  // "" = none
    const char* error = "";   // ValueError text; "*" = any ValueError
  };
  // The wgpu rows work out as storage * fraction / bytes per query, rounded down to 4096. For 128
  // MiB, 75% is 100663296 bytes; at the 8192 bytes per query these figures imply without a
  // reported scratch that is 12288, and at a reported 4096 it is 24576. One byte below 1 GiB gives
  // 98303, which rounds down to 23 * 4096, and also moves the performance maximum from 262144 to
  // 192512. A maximum set to 5000 is used without rounding.
  const std::vector<Case> cases = {
      {"cap on cpu", {{"VESKLIB_NATIVE_BATCH_CAP", "65536"}}, "cpu", 0, 0, 100000, 65536, "env cap=65536"},
      {"cap above request", {{"VESKLIB_NATIVE_BATCH_CAP", "65536"}}, "cpu", 0, 0, 4096, 4096},
      {"cap beats wgpu estimate, unrounded",
       {{"VESKLIB_NATIVE_BATCH_CAP", " 300001 "}},
       "wgpu",
       134217728,
       0,
       524288,
       300001,
       "env cap=300001"},
      {"cap empty", {{"VESKLIB_NATIVE_BATCH_CAP", ""}}, "cpu", 0, 0, 4096, 0, "", "*"},
      {"cap zero",
       {{"VESKLIB_NATIVE_BATCH_CAP", "0"}},
       "cpu",
       0,
       0,
       4096,
       0,
       "",
       "VESKLIB_NATIVE_BATCH_CAP must be positive"},
      {"request zero with cap",
       {{"VESKLIB_NATIVE_BATCH_CAP", "10"}},
       "cpu",
       0,
       0,
       0,
       0,
       "",
       "batch_size must be positive"},
      {"cuda keeps anything", {}, "cuda", 0, 0, 10000000, 10000000},
      {"no device keeps anything", {}, std::nullopt, 4294967296, 0, 10000000, 10000000},
      {"cpu ignores bad fraction", {{"VESKLIB_NATIVE_BATCH_FRACTION", "abc"}}, "cpu", 0, 0, 524288, 524288},
      {"wgpu without limit", {}, "wgpu", 0, 0, 262144, 8192, "fallback portable WGPU cap"},
      {"wgpu without limit, small request", {}, "wgpu", 0, 0, 4096, 4096},
      {"wgpu 4 GiB",
       {},
       "wgpu",
       4294967296,
       0,
       524288,
       262144,
       "auto WGPU cap=262144 from storage limit 4096 MB at 75%, performance max=262144"},
      {"wgpu 1 GiB",
       {},
       "wgpu",
       1073741824,
       0,
       524288,
       24 * 4096,
       "auto WGPU cap=98304 from storage limit 1024 MB at 75%, performance max=262144"},
      {"wgpu 1 GiB - 1",
       {},
       "wgpu",
       1073741823,
       0,
       524288,
       23 * 4096,
       "auto WGPU cap=94208 from storage limit 1024 MB at 75%, performance max=192512"},
      {"wgpu 128 MiB",
       {},
       "wgpu",
       134217728,
       0,
       524288,
       12288,
       "auto WGPU cap=12288 from storage limit 128 MB at 75%, performance max=192512"},
      {"wgpu tiny limit",
       {},
       "wgpu",
       4096,
       0,
       524288,
       1,
       "auto WGPU cap=1 from storage limit 0 MB at 75%, performance max=192512"},
      {"wgpu scratch reported",
       {},
       "wgpu",
       134217728,
       4096,
       524288,
       24576,
       "auto WGPU cap=24576 from storage limit 128 MB at 75%, performance max=192512"},
      {"wgpu max 5000",
       {{"VESKLIB_NATIVE_BATCH_MAX", "5000"}},
       "wgpu",
       4294967296,
       0,
       524288,
       5000,
       "auto WGPU cap=5000 from storage limit 4096 MB at 75%, performance max=5000"},
      {"wgpu request equals cap", {}, "wgpu", 4294967296, 0, 262144, 262144},
      {"wgpu fraction 1",
       {{"VESKLIB_NATIVE_BATCH_FRACTION", "1"}},
       "wgpu",
       134217728,
       0,
       524288,
       16384,
       "auto WGPU cap=16384 from storage limit 128 MB at 100%, performance max=192512"},
      {"wgpu fraction 0",
       {{"VESKLIB_NATIVE_BATCH_FRACTION", "0"}},
       "wgpu",
       134217728,
       0,
       524288,
       0,
       "",
       "VESKLIB_NATIVE_BATCH_FRACTION must be in (0, 1]"},
      {"wgpu fraction nan",
       {{"VESKLIB_NATIVE_BATCH_FRACTION", "nan"}},
       "wgpu",
       134217728,
       0,
       524288,
       0,
       "",
       "VESKLIB_NATIVE_BATCH_FRACTION must be in (0, 1]"},
      {"wgpu fraction 1.5",
       {{"VESKLIB_NATIVE_BATCH_FRACTION", "1.5"}},
       "wgpu",
       134217728,
       0,
       524288,
       0,
       "",
       "VESKLIB_NATIVE_BATCH_FRACTION must be in (0, 1]"},
      {"wgpu max 0",
       {{"VESKLIB_NATIVE_BATCH_MAX", "0"}},
       "wgpu",
       134217728,
       0,
       524288,
       0,
       "",
       "VESKLIB_NATIVE_BATCH_MAX must be positive"},
      {"wgpu max word", {{"VESKLIB_NATIVE_BATCH_MAX", "many"}}, "wgpu", 134217728, 0, 524288, 0, "", "*"},
  };
  // Rows are independent of each other because both environment scopes end with the loop body.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // base has to come before env: it clears the variables and env then sets those of the row.
    // Locals are destroyed in reverse order, so the row's settings are undone before the cleared
    // state is.
    EnvSet base(kNoBatchEnv);
    EnvSet env(k.env);
    const TrainerLimits limits{
        .device = k.device, .storage_limit_bytes = k.storage, .training_scratch_bytes_per_query = k.scratch};
    // Rows with an error compare nothing but the message. A "*" accepts whatever text the number
    // parser gives, so its wording can change without touching this table.
    if (*k.error != '\0') {
      const std::string message = error_text<ValueError>([&] { native_training_batch_size(limits, k.requested); });
      if (std::string(k.error) != "*") {
        EXPECT_EQ(message, k.error);
      }
      continue;
    }
    const BatchSizeChoice got = native_training_batch_size(limits, k.requested);
    EXPECT_EQ(got.batch_size, k.batch);
    // value_or("") makes a missing reason and an empty one look alike, so the next check
    // separately requires that a reason is present just when the row names one. A request at or
    // below the cap must come back without a reason.
    EXPECT_EQ(got.reason.value_or(""), k.reason);
    EXPECT_EQ(got.reason.has_value(), *k.reason != '\0');
  }
}

// Covers the optional cap that shrinks a batch until a short run still gets its minimum of 2005
// steps. The switch accepts 1, true, on and yes, trimmed and in either case for the spelling
// tried; "enabled" and "2" leave it off.
TEST(FitBatchSize, WorkloadShrinkRules) {
  struct Case {
    std::optional<std::string> setting;
    std::int64_t batch, samples, epochs, want;
    const char* reason;
  };
  // 1000000 samples over 100 epochs spread across 2005 steps come to about 49900 per step, rounded
  // down to 48 * 1024 = 49152. 4000000 samples in one epoch give about 1995, hence 1024, while
  // 1000 samples in 10 epochs give about 5, which lies below one multiple and is kept. With
  // 20000000 samples the cap would exceed the batch, so nothing changes; the same holds for zero
  // samples, zero epochs and a batch already equal to the cap.
  const std::vector<Case> cases = {
      {std::nullopt, 262144, 1000000, 100, 262144, ""},
      {"1", 262144, 1000000, 100, 49152, "workload cap=49152 for 100 epochs/2005 min steps"},
      {" TRUE ", 262144, 1000000, 100, 49152, "workload cap=49152 for 100 epochs/2005 min steps"},
      {"enabled", 262144, 1000000, 100, 262144, ""},
      {"2", 262144, 1000000, 100, 262144, ""},
      {"on", 262144, 1000, 10, 5, "workload cap=5 for 10 epochs/2005 min steps"},
      {"yes", 262144, 4000000, 1, 1024, "workload cap=1024 for 1 epochs/2005 min steps"},
      {"1", 262144, 20000000, 100, 262144, ""},
      {"1", 262144, 0, 100, 262144, ""},
      {"1", 262144, 1000, 0, 262144, ""},
      {"1", 49152, 1000000, 100, 49152, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting.value_or("<unset>") + " " + std::to_string(k.samples));
    ScopedEnv env("VESKLIB_NATIVE_WORKLOAD_CAP", k.setting);
    const BatchSizeChoice got = native_workload_batch_size(k.batch, k.samples, k.epochs);
    EXPECT_EQ(got.batch_size, k.want);
    EXPECT_EQ(got.reason.value_or(""), k.reason);
  }
}

// Steps per pass are valid / batch rounded up, and the total is that times the epochs, but at
// least 2005. For 10000000 samples, 38.1 becomes 39 and the total 3900. For 1000000 samples, 4 *
// 100 is only 400, so 2005 applies, and the steps reported per epoch are 2005 / 100 rounded down
// to 20.
TEST(FitBatchSize, StepCounts) {
  struct Case {
    std::int64_t valid, batch, epochs, per_pass, total, per_epoch;
  };
  for (const Case& k : std::vector<Case>{{10000000, 262144, 100, 39, 3900, 39},
                                         {1000000, 262144, 100, 4, 2005, 20},
                                         {100, 8192, 5, 1, 2005, 401},
                                         {100, 8192, 1, 1, 2005, 2005}}) {
    const TrainingStepCounts s = native_training_steps(k.valid, k.batch, k.epochs);
    EXPECT_EQ(s.sampling_steps_per_pass, k.per_pass);
    EXPECT_EQ(s.total_steps, k.total);
    EXPECT_EQ(s.reporting_steps_per_epoch, k.per_epoch);
  }
}

// ---------------------------------------------------------------------------
// Band-weighted relative loss

TEST(FitLossWeights, MatchTheWorkedExamples) {
  // Just the first row is used as a training position in the cases that take this list.
  const std::vector<std::uint32_t> first = {0};
  {
    // Targets are mapped back to their band's range before squaring: 0.5 over [0, 10] is 5, power
    // 25, and 1.0 over [0, 1] is 1, power 1. Squared range over power gives 100 / 25 = 4 and 1 / 1
    // = 1. Their mean, 2.5, is the relative scale, and dividing by it gives 1.6 and 0.4, so the
    // weights average 1.
    const NDArray<float> v(Shape{1, 2}, std::vector<float>{0.5f, 1.0f});
    const RrmseLossWeights w = native_rrmse_loss_weights(v, first, Json::parse("[[0, 10], [0, 1]]"));
    EXPECT_DOUBLE_EQ(w.band_power[0], 25.0);
    EXPECT_DOUBLE_EQ(w.band_power[1], 1.0);
    EXPECT_DOUBLE_EQ(w.relative_scale, 2.5);
    EXPECT_FLOAT_EQ(w.weights[0], 1.6f);
    EXPECT_FLOAT_EQ(w.weights[1], 0.4f);
    EXPECT_EQ(vector_text(w.band_power, 4), "[25.0 1.0]");
    EXPECT_EQ(vector_text({w.weights[0], w.weights[1]}, 3), "[1.6 0.4]");
  }
  {
    // A flat pair serves every channel; float16 targets read the same way.
    const NDArray<float> v32(Shape{1, 2}, std::vector<float>{0.5f, 0.1f});
    // The same two targets in float16. 0.5 is exact there and 0.1 is not, which is why the second
    // weight gets the wider tolerance of 2e-3 further down.
    NDArray<half> v16(Shape{1, 2});
    v16[0] = half(0.5f);
    v16[1] = half(0.1f);
    // With one range for both channels the powers are 25 and 1, so the ratios are 100 / 25 = 4 and
    // 100 / 1 = 100, with a mean of 52.
    const RrmseLossWeights w = native_rrmse_loss_weights(v32, first, Json::parse("[0, 10]"));
    EXPECT_DOUBLE_EQ(w.band_power[0], 25.0);
    EXPECT_NEAR(w.band_power[1], 1.0, 1e-6);
    EXPECT_NEAR(w.relative_scale, 52.0, 1e-4);
    EXPECT_FLOAT_EQ(w.weights[0], float(4.0 / 52.0));
    EXPECT_NEAR(w.weights[1], 100.0 / 52.0, 1e-5);
    // A third number in the flat list changes nothing: the power is still 25, as with [0, 10].
    const RrmseLossWeights w16 = native_rrmse_loss_weights(v16, first, Json::parse("[0, 10, 99]"));
    EXPECT_DOUBLE_EQ(w16.band_power[0], 25.0);
    EXPECT_NEAR(w16.weights[1], 100.0 / 52.0, 2e-3);
  }
  {
    // No positions: every power is the floor, weights follow the squared scales.
    const NDArray<float> v(Shape{3, 2}, 0.5f);
    // With the floor of 1e-4 as power, the ratios are 100 / 1e-4 = 1000000 and 1 / 1e-4 = 10000,
    // and their mean is 505000. The floor keeps an empty selection from dividing by zero.
    const RrmseLossWeights w =
        native_rrmse_loss_weights(v, std::vector<std::uint32_t>{}, Json::parse("[[0, 10], [0, 1]]"));
    EXPECT_DOUBLE_EQ(w.band_power[0], 1e-4);
    EXPECT_DOUBLE_EQ(w.relative_scale, (1000000.0 + 10000.0) / 2.0);
    EXPECT_FLOAT_EQ(w.weights[0], float(1000000.0 / 505000.0));  // 1.9801980
    EXPECT_FLOAT_EQ(w.weights[1], float(10000.0 / 505000.0));    // 0.0198020
  }
  {
    // Four outputs over two ranges alternate; a constant band weighs nothing;
    // a NaN target (no data) takes no part in its channel's power.
    const NDArray<float> v(Shape{2, 4}, std::vector<float>{0.5f, 0.5f, 0.5f, kNaN, 0.5f, 0.5f, 0.5f, 0.5f});
    // Output ch uses range ch % 2. In [2, 2] every target maps to 2, so the power is 4 but the
    // squared range is 0, and so is the weight. In [0, 4] the target 0.5 maps to 2, with power 4
    // and ratio 16 / 4 = 4. The mean over the four outputs is (0 + 4 + 0 + 4) / 4 = 2, which
    // leaves a weight of 2 for outputs 1 and 3.
    const RrmseLossWeights w =
        native_rrmse_loss_weights(v, std::vector<std::int64_t>{0, 1}, Json::parse("[[2, 2], [0, 4]]"));
    EXPECT_DOUBLE_EQ(w.band_power[0], 4.0);
    EXPECT_DOUBLE_EQ(w.band_power[1], 4.0);
    // Channel 3 has one finite target in two rows. The mean is taken over that one alone; dividing
    // by both rows would give 2 instead of 4.
    EXPECT_DOUBLE_EQ(w.band_power[3], 4.0);
    EXPECT_EQ(w.weights[0], 0.0f);
    EXPECT_EQ(w.weights[2], 0.0f);
    EXPECT_FLOAT_EQ(w.weights[1], 2.0f);
    EXPECT_FLOAT_EQ(w.weights[3], 2.0f);
  }
  // Three outputs cannot be shared out evenly between two ranges, so the count is refused rather
  // than leaving one range used more often than the other.
  const NDArray<float> v3(Shape{1, 3}, 0.5f);
  EXPECT_EQ(error_text<ValueError>([&] { native_rrmse_loss_weights(v3, first, Json::parse("[[0, 1], [0, 2]]")); }),
            "MSE_RRMSE output dimension does not match band data ranges");
  // Json(5) is no range list at all, yet the message is about use_log: that combination is refused
  // before the ranges are looked at.
  EXPECT_EQ(error_text<ValueError>([&] { native_rrmse_loss_weights(v3, first, Json(5), true); }),
            "MSE_RRMSE is not supported together with use_log");
  // Position 1 lies past the single target row. Only the error type matters here, so the returned
  // text is dropped.
  error_text<IndexError>([&] { native_rrmse_loss_weights(v3, std::vector<std::uint32_t>{1}, Json::parse("[0, 1]")); });
}

// ---------------------------------------------------------------------------
// float16 target mirror

TEST(FitMirror, RoundsToNearestEvenAndKeepsSpecials) {
  // Both variables are unset to test the defaults: the mode is then automatic, and these seven
  // values are far below any cap in play.
  ScopedEnv mode("VESKLIB_NATIVE_STREAM_FP16_MIRROR", std::nullopt);
  ScopedEnv cap("VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", std::nullopt);
  // 1 + 2^-11 lies halfway between 1 and the next half (1 + 2^-10): even wins;
  // 1 + 3 * 2^-11 lies halfway between 1 + 2^-10 and 1 + 2^-9: even again.
  const std::vector<float> in = {1.0f + 0x1p-11f, 1.0f + 3 * 0x1p-11f, 65520.0f, -1e6f, kNaN, 0x1p-25f, 0.1f};
  // One column per row, so element i of the mirror belongs to in[i].
  const NDArray<float> values(Shape{in.size(), 1}, in);
  std::optional<NDArray<half>> mirror;
  const std::string out = printed([&] { mirror = native_stream_values(values, VolumeDType::float16); });
  ASSERT_TRUE(mirror);
  EXPECT_EQ(mirror->shape(), values.shape());
  EXPECT_EQ((*mirror)[0].bits, 0x3C00);  // 1.0
  EXPECT_EQ((*mirror)[1].bits, 0x3C02);  // 1 + 2^-9
  // 65520 lies halfway between 65504, the largest finite half, and 65536, which the format cannot
  // hold; the tie goes to infinity. -1e6 is far outside the range and keeps its sign as negative
  // infinity.
  EXPECT_EQ((*mirror)[2].to_float(), kInf);
  EXPECT_EQ((*mirror)[3].to_float(), -kInf);
  EXPECT_TRUE(std::isnan((*mirror)[4].to_float()));
  EXPECT_EQ((*mirror)[5].bits, 0x0000);  // 2^-25 is the tie between 0 and the smallest subnormal
  EXPECT_EQ((*mirror)[6].bits, 0x2E66);
  // Seven halves take 14 bytes, which print as 0 MB. The line has to match exactly, including the
  // newline and with no other output around it.
  EXPECT_EQ(out, "Native CUDA host target mirror: FP16 0 MB (avoids per-batch FP32 conversion)\n");
}

TEST(FitMirror, SettingsAndBudget) {
  // 262144 elements of 2 bytes are 524288 bytes, equal to a cap of 0.5 MB, and equal still fits.
  // The larger array goes over by a single element, so the pair pins down the comparison at the
  // boundary.
  const NDArray<float> small(Shape{262144, 1}, 0.25f);  // exactly 0.5 MB as float16
  const NDArray<float> larger(Shape{262145, 1}, 0.25f);
  // Targets that are float16 from the start, used after the loop.
  NDArray<half> already(Shape{4, 1});
  struct Case {
    const char* what;
    std::optional<std::string> setting, cap;
    const NDArray<float>* values;
    VolumeDType target;
    bool mirrored;
    const char* error = "";
  };
  // The order of decisions shows in the bad caps: when float32 is wanted or the mirror is switched
  // off, "0" and "abc" raise nothing, so the cap is not read. Once a mirror is possible the cap
  // must be a finite positive number. "on" and an empty setting make the mirror even when it
  // exceeds the cap; "auto" and an unset variable obey it.
  const std::vector<Case> cases = {
      {"float32 wanted ignores a bad cap", std::nullopt, "0", &small, VolumeDType::float32, false},
      {"off in capitals", " OFF ", "0", &small, VolumeDType::float16, false},
      {"False", "False", "abc", &small, VolumeDType::float16, false},
      {"auto at the cap", std::nullopt, "0.5", &small, VolumeDType::float16, true},
      {"auto one element over", "auto", "0.5", &larger, VolumeDType::float16, false},
      {"forced over the cap", "on", "0.5", &larger, VolumeDType::float16, true},
      {"empty forces", "", "0.5", &larger, VolumeDType::float16, true},
      {"cap zero", "1", "0", &small, VolumeDType::float16, false,
       "VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB must be positive"},
      {"cap word", "auto", "abc", &small, VolumeDType::float16, false, "*"},
      {"cap infinite", "auto", "inf", &small, VolumeDType::float16, false, "*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScopedEnv mode("VESKLIB_NATIVE_STREAM_FP16_MIRROR", k.setting);
    ScopedEnv cap("VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", k.cap);
    if (*k.error != '\0') {
      const std::string message = error_text<ValueError>([&] { native_stream_values(*k.values, k.target); });
      if (std::string(k.error) != "*") {
        EXPECT_EQ(message, k.error);
      }
      continue;
    }
    std::optional<NDArray<half>> mirror;
    const std::string out = printed([&] { mirror = native_stream_values(*k.values, k.target); });
    EXPECT_EQ(mirror.has_value(), k.mirrored);
    // The message is printed just when a mirror is made, so a skipped mirror must leave the output
    // empty.
    EXPECT_EQ(out.empty(), !k.mirrored) << out;
  }
  // float16 targets never need a mirror.
  ScopedEnv cap("VESKLIB_NATIVE_STREAM_FP16_MIRROR_MAX_MB", "0");
  // The cap of 0 would raise an error if it were read, so getting no mirror and no exception shows
  // that the dtype of the targets is decided first.
  EXPECT_FALSE(native_stream_values(already, VolumeDType::float16));
  const auto memory = available_memory_bytes();
  ASSERT_TRUE(memory);  // Linux reports MemAvailable
  EXPECT_GT(*memory, 0);
}

// ---------------------------------------------------------------------------
// Batch gathering

TEST(FitGather, PieceBoundaries) {
  using V = std::vector<std::size_t>;
  // Boundary i is i * (n / pieces), computed in floating point and cut to a whole number. For 7
  // over 4 the step is 1.75, giving 1.75, 3.5 and 5.25, hence 1, 3 and 5. Switching to integer
  // arithmetic would change some boundaries: 7 * 122 / 14 is exactly 61, where the last check
  // expects 60.
  EXPECT_EQ(gather_piece_boundaries(10, 3), (V{0, 3, 6, 10}));
  EXPECT_EQ(gather_piece_boundaries(7, 4), (V{0, 1, 3, 5, 7}));
  EXPECT_EQ(gather_piece_boundaries(8, 4), (V{0, 2, 4, 6, 8}));
  EXPECT_EQ(gather_piece_boundaries(3, 3), (V{0, 1, 2, 3}));
  EXPECT_EQ(gather_piece_boundaries(122, 14)[7], 60u);  // 7 * (122 / 14) is just below 61
}

TEST(FitGather, FillsRowsAndConvertsTargets) {
  // 4 frames of 6 slots, 2 channels: row f holds (f, -f).
  NDArray<float> values(Shape{24, 2});
  NDArray<half> values16(Shape{24, 2});
  for (std::size_t f = 0; f < 24; ++f) {
    // The added 0.1 has no exact float16 form, so a target that skipped its conversion, or was
    // converted when it should not be, shows up in the comparison. Column 1 holds whole numbers
    // that both types represent exactly.
    values(f, 0) = float(f) + 0.1f;
    values(f, 1) = -float(f);
    values16(f, 0) = half(values(f, 0));
    values16(f, 1) = half(values(f, 1));
  }
  NDArray<float> cells(Shape{6, 2});
  // The two columns differ by a factor of ten, so swapped coordinates or a wrong slot are noticed.
  for (std::size_t s = 0; s < 6; ++s) cells(s, 0) = float(s) / 10, cells(s, 1) = float(s) / 100;
  const NDArray<float> times(Shape{4}, std::vector<float>{0.0f, 0.25f, 0.5f, 0.75f});
  // Unsorted, with 20 twice and with both the first and the last row, so neither order nor
  // uniqueness may be assumed. Sample 20 is slot 20 % 6 = 2 of frame 20 / 6 = 3, so its
  // coordinates are 0.2, 0.02 and the time 0.75.
  const std::vector<std::uint32_t> selected = {20, 3, 20, 23, 0, 7, 11};
  GatherPool pool(3);

  // Runs the four combinations of source and target type, once on the calling thread (null
  // executor) and once through the pool; the results must not depend on the executor.
  for (const bool to_half : {false, true}) {
    for (const bool from_half : {false, true}) {
      for (GatherPool* executor : {static_cast<GatherPool*>(nullptr), &pool}) {
        SCOPED_TRACE(std::string(from_half ? "f16" : "f32") + " -> " + (to_half ? "f16" : "f32") +
                     (executor ? " pooled" : ""));
        // Nine rows for seven samples: the two spare rows, filled with -1, reveal a write past the
        // batch.
        NDArray<float> coords(Shape{9, 3}, -1.0f);
        // The alternative held by the Volume decides the type that is written, so it has to match
        // to_half for the std::get calls below to succeed.
        Volume targets =
            to_half ? Volume(NDArray<half>(Shape{9, 2}, half(-1.0f))) : Volume(NDArray<float>(Shape{9, 2}, -1.0f));
        const TargetTable table = from_half ? TargetTable(values16) : TargetTable(values);
        fill_native_stream_batch(selected, table, cells.view(), times.view(), 6, coords, targets, executor, 4);
        for (std::size_t i = 0; i < selected.size(); ++i) {
          const std::size_t f = selected[i];
          EXPECT_EQ(coords(i, 0), cells(f % 6, 0));
          EXPECT_EQ(coords(i, 1), cells(f % 6, 1));
          EXPECT_EQ(coords(i, 2), times[f / 6]);
          for (std::size_t ch = 0; ch < 2; ++ch) {
            // The expected value is read from the table the batch was gathered from. Starting from
            // float16 it already carries the rounding, and turning it back into a half below does
            // not change it.
            const float want = from_half ? values16(f, ch).to_float() : values(f, ch);
            if (to_half) {
              EXPECT_EQ(std::get<NDArray<half>>(targets)(i, ch), half(want));
            } else {
              EXPECT_EQ(std::get<NDArray<float>>(targets)(i, ch), want);
            }
          }
        }
        // Rows past the batch keep what they held.
        EXPECT_EQ(coords(7, 0), -1.0f);
        EXPECT_EQ(coords(8, 2), -1.0f);
      }
    }
  }

  // An index past the target table fails the batch, with or without workers;
  // with workers, the earliest failing piece's error is the one raised.
  for (GatherPool* executor : {static_cast<GatherPool*>(nullptr), &pool}) {
    // Both 30 and 40 lie past the 24 target rows. Cut into four pieces of two samples, 30 is in
    // the second piece and 40 in the third, so a worker may hit 40 first; the message must name 30
    // regardless of timing.
    NDArray<float> coords(Shape{8, 3});
    Volume targets = Volume(NDArray<float>(Shape{8, 2}));
    const std::string message = error_text<IndexError>([&] {
      fill_native_stream_batch(std::vector<std::uint32_t>{1, 2, 30, 4, 5, 40, 6, 7}, values, cells.view(), times.view(),
                               6, coords, targets, executor, 4);
    });
    EXPECT_EQ(message, "sample index 30 is out of bounds for 24 target rows");
  }
  // A frame past the time table.
  NDArray<float> coords(Shape{1, 3});
  Volume targets = Volume(NDArray<float>(Shape{1, 2}));
  // Sample 13 is a valid target row (below 24) but belongs to frame 13 / 6 = 2, and two times
  // cover only frames 0 and 1. This reaches the time check without tripping the target check.
  const NDArray<float> short_times(Shape{2}, 0.0f);
  EXPECT_EQ(error_text<IndexError>([&] {
              fill_native_stream_batch(std::vector<std::uint32_t>{13}, values, cells.view(), short_times.view(), 6,
                                       coords, targets);
            }),
            "frame 2 is out of bounds for 2 frame times");
}

TEST(FitGather, WorkerAndBufferCounts) {
  struct Case {
    const char* var;
    std::optional<std::string> value;
    std::int64_t want;  // 0: error
    const char* error;
  };
  // The processors this process may run on (taskset, a container's cpuset).
  const std::int64_t cores = std::min<std::int64_t>(4, vesk::native::detail::usable_cores());
  const std::vector<Case> cases = {
      {"VESKLIB_NATIVE_STREAM_PREP_THREADS", std::nullopt, cores, ""},
      {"VESKLIB_NATIVE_STREAM_PREP_THREADS", "16", 16, ""},
      {"VESKLIB_NATIVE_STREAM_PREP_THREADS", "0", 0, "VESKLIB_NATIVE_STREAM_PREP_THREADS must be positive"},
      {"VESKLIB_NATIVE_STREAM_PREP_THREADS", "-3", 0, "VESKLIB_NATIVE_STREAM_PREP_THREADS must be positive"},
      {"VESKLIB_NATIVE_STREAM_PREP_THREADS", "2.5", 0, "*"},
      {"VESKLIB_NATIVE_STREAM_PREP_THREADS", "", 0, "*"},
      {"VESKLIB_NATIVE_STREAM_BUFFERS", std::nullopt, 3, ""},
      {"VESKLIB_NATIVE_STREAM_BUFFERS", "2", 2, ""},
      {"VESKLIB_NATIVE_STREAM_BUFFERS", " 5 ", 5, ""},
      {"VESKLIB_NATIVE_STREAM_BUFFERS", "1", 0, "VESKLIB_NATIVE_STREAM_BUFFERS must be at least 2"},
      {"VESKLIB_NATIVE_STREAM_BUFFERS", "many", 0, "*"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.var) + "=" + k.value.value_or("<unset>"));
    ScopedEnv env(k.var, k.value);
    // Picks the reader by the variable's name, so both settings share one table. It is called
    // inside the checks, after the variable has been set.
    const auto count = [&] {
      return std::string(k.var) == "VESKLIB_NATIVE_STREAM_BUFFERS" ? native_stream_buffer_count()
                                                                   : native_stream_prep_threads();
    };
    // A want of 0 marks a row that must fail. That is unambiguous, since no accepted setting gives
    // 0: the thread count must be positive and the buffer count at least 2.
    if (k.want == 0) {
      const std::string message = error_text<ValueError>([&] { count(); });
      if (std::string(k.error) != "*") {
        EXPECT_EQ(message, k.error);
      }
    } else {
      EXPECT_EQ(count(), k.want);
    }
  }
}

// ---------------------------------------------------------------------------
// Producer thread

namespace {

// A table whose row f holds f, so every batch names the samples it holds.
struct IndexedTable {
  // One column, with the row number as its value. Float holds these small integers exactly, so
  // batch_rows can turn a target back into its row.
  NDArray<float> values;
  // Five cells and four times make the 20 default rows. The coordinates are all 0.5 because these
  // tests look only at the targets.
  NDArray<float> cells{Shape{5, 2}, 0.5f};
  NDArray<float> times{Shape{4}, 0.5f};
  // The rows training may draw from. Tests fill this in before calling setup, which derives the
  // steps per pass from its size.
  std::vector<std::uint32_t> positions;
  explicit IndexedTable(std::size_t rows = 20) : values(Shape{rows, 1}) {
    for (std::size_t f = 0; f < rows; ++f) values[f] = float(f);
  }
  // Cells and times are handed over as views, so the table has to outlive a producer made from
  // this setup.
  ProducerSetup setup(std::int64_t batch, std::int64_t total_steps, std::int64_t workers = 1) const {
    const auto n = static_cast<std::int64_t>(positions.size());
    // The steps per pass are positions / batch rounded up: (10 + 4 - 1) / 4 = 3 for ten positions
    // in batches of four. The lower limit of 1 keeps an empty list from giving a pass of no steps.
    return {.valid_positions = positions,
            .batch_size = batch,
            .sampling_steps_per_pass = std::max<std::int64_t>(1, (n + batch - 1) / batch),
            .total_steps = total_steps,
            .stream_values = values,
            .spatial_coords = cells.view(),
            .time_values = times.view(),
            .spatial_size = 5,
            .prep_workers = workers};
  }
};

std::vector<std::uint32_t> batch_rows(const HostBatch& b) {
  // Works only for producers created with float32 targets; std::get throws for the other
  // alternative.
  const auto& t = std::get<NDArray<float>>(b.targets);
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < t.size(); ++i) rows.push_back(static_cast<std::uint32_t>(t[i]));
  return rows;
}

// The rows of every batch a started producer delivers until it ends, in order.
std::vector<std::uint32_t> delivered_rows(HostBatchProducer& p) {
  std::vector<std::uint32_t> all;
  // The rows are copied out before the buffer is recycled, because the producer may refill it from
  // then on. Recycling matters as much: with two or three buffers, keeping them would leave the
  // producer waiting and next() without a batch. An error raised by next() passes through to the
  // caller.
  while (HostBatch* b = p.next()) {
    const auto rows = batch_rows(*b);
    all.insert(all.end(), rows.begin(), rows.end());
    p.recycle(b);
  }
  return all;
}

}  // namespace

TEST(FitProducer, EveryPassVisitsEveryValidPositionThenEnds) {
  IndexedTable table;
  table.positions = {1, 2, 4, 6, 7, 9, 12, 13, 17, 19};  // 10 positions, batch 4: 3 steps per pass
  // Gathering with one worker and with three must give the same coverage.
  for (const std::int64_t workers : {1, 3}) {
    // The 2 is the number of buffers that circulate between the producer and this thread, fewer
    // than the seven batches, so they have to be reused.
    HostBatchProducer producer(table.setup(4, 7, workers), 2, VolumeDType::float32, 1);
    producer.start();
    std::vector<std::vector<std::uint32_t>> batches;
    while (HostBatch* b = producer.next()) {
      batches.push_back(batch_rows(*b));
      producer.recycle(b);
    }
    EXPECT_EQ(producer.next(), nullptr);  // stays at the end
    producer.stop();
    EXPECT_FALSE(producer.running());
    // Seven steps are two full passes of three and the first step of another. Only the two full
    // passes are examined below.
    ASSERT_EQ(batches.size(), 7u);
    for (std::size_t pass = 0; pass < 2; ++pass) {
      std::vector<std::uint32_t> walk;
      for (std::size_t s = 0; s < 3; ++s)
        walk.insert(walk.end(), batches[pass * 3 + s].begin(), batches[pass * 3 + s].end());
      // The first ten walk positions cover every valid position once; the
      // last two repeat the start of the pass.
      std::set<std::uint32_t> seen(walk.begin(), walk.begin() + 10);
      // A pass has 3 * 4 = 12 places for ten positions. Equality with the full set, from just ten
      // entries, also proves that no position came twice before the walk wrapped around.
      EXPECT_EQ(seen, std::set<std::uint32_t>(table.positions.begin(), table.positions.end()));
      EXPECT_EQ(walk[10], walk[0]);
      EXPECT_EQ(walk[11], walk[1]);
    }
  }
  // Runs are repeatable.
  const auto run = [&] {
    // Each run uses a new producer, so equal results mean that the order follows from the
    // arguments and not from thread timing or state left by an earlier run.
    HostBatchProducer p(table.setup(4, 3), 3, VolumeDType::float32, 1);
    p.start();
    return delivered_rows(p);
  };
  EXPECT_EQ(run(), run());
}

// A thread the system refuses (an address-space or thread limit): without
// its producer a training cannot run and says which thread could not start;
// without a gather worker the producer gathers with the workers it has, or
// alone, and delivers the same batches.
TEST(FitProducer, ThreadsTheSystemRefuses) {
  IndexedTable table;
  table.positions = {1, 2, 4, 6, 7, 9, 12, 13, 17, 19};
  // refused is the number of the thread start that fails, counted from 1; 0 lets them all succeed.
  // The producer's own thread is the first, and its three gather workers are starts 2 to 4.
  const auto run = [&](int refused) {
    HostBatchProducer p(table.setup(4, 7, 3), 2, VolumeDType::float32, 1);
    fail_thread_start_for_tests(refused);
    std::vector<std::uint32_t> all;
    try {
      p.start();
      all = delivered_rows(p);
    } catch (...) {
      // Cleared on the error path as well as on the normal one, so a failure still pending cannot
      // hit a thread started later by another run or test.
      fail_thread_start_for_tests(0);
      throw;
    }
    fail_thread_start_for_tests(0);
    return all;
  };
  const std::vector<std::uint32_t> expected = run(0);
  // Seven steps of four samples. Fixing the size first keeps the comparisons below from passing on
  // two empty results.
  ASSERT_EQ(expected.size(), 28u);
  // Written as try and catch because the text of the error is checked too; the ADD_FAILURE catches
  // a start that wrongly succeeds.
  try {
    run(1);  // the producer itself
    ADD_FAILURE() << "a producer without its thread ran";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "could not start the batch producer thread (Resource temporarily unavailable)");
  }
  // Refusing start 2 leaves no gather worker, 3 leaves one and 4 leaves two. The rows and their
  // order must equal the undisturbed run in all three cases.
  for (const int refused : {2, 3, 4}) {  // the first, second and third gather worker
    SCOPED_TRACE(testing::Message() << "thread start " << refused << " refused");
    EXPECT_EQ(run(refused), expected);
  }
}

// No memory for a gather worker (std::bad_alloc where the system would
// refuse the thread): the producer gathers with the workers already started
// and delivers the same batches; without any worker the error reaches the
// training. Either way the process goes on: each case runs in a child, where
// a worker left unjoined would end it.
TEST(FitProducer, GatherWorkersWithoutMemory) {
  // The threadsafe style starts the test program afresh for the child instead of continuing in a
  // plain fork, which matters because the code under test starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IndexedTable table;
  table.positions = {1, 2, 4, 6, 7, 9, 12, 13, 17, 19};
  // The producer is destroyed when this returns or throws, so its threads have to be joined by
  // then. A std::thread destroyed while still joinable calls std::terminate, which the exit-code
  // check would report.
  const auto run = [&](int failed) {
    HostBatchProducer p(table.setup(4, 7, 3), 2, VolumeDType::float32, 1);
    fail_thread_start_for_tests(failed, ThreadStartFailure::out_of_memory);
    p.start();
    return delivered_rows(p);
  };
  for (const int failed : {2, 3, 4}) {  // the first, second and third gather worker
    SCOPED_TRACE(testing::Message() << "thread start " << failed << " without memory");
    // Exit codes tell the outcomes apart: 0 is the expected one, 1 means different rows, 2 an
    // std::bad_alloc although a worker was running, and 3 a run that succeeded although its first
    // worker had no memory. An abort matches none of them.
    EXPECT_EXIT(
        {
          const std::vector<std::uint32_t> expected = run(0);
          try {
            if (run(failed) != expected) std::_Exit(1);
          } catch (const std::bad_alloc&) {
            // Only failed == 2, the first gather worker, leaves the producer without any worker,
            // and only then is the exception the right result.
            std::_Exit(failed == 2 ? 0 : 2);
          }
          std::_Exit(failed == 2 ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(FitProducer, SingleValidPositionAndImportanceDraws) {
  IndexedTable table;
  table.positions = {7};
  // A batch larger than the list of positions: the pass restarts within the batch, so one position
  // fills all three places.
  HostBatchProducer single(table.setup(3, 2), 2, VolumeDType::float32, 1);
  single.start();
  for (int k = 0; k < 2; ++k) {
    HostBatch* b = single.next();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(batch_rows(*b), (std::vector<std::uint32_t>{7, 7, 7}));
    single.recycle(b);
  }
  EXPECT_EQ(single.next(), nullptr);

  // A sampler that puts all weight on the third valid position.
  table.positions = {1, 2, 4, 6, 7};
  auto sampler = std::make_shared<ImportanceSampler>();
  // The running sums 0, 0, 1, 1, 1 rise only at index 2, so that is the only index with weight. A
  // draw is an index into positions, not a table row: positions[2] is 4, the row expected below.
  sampler->local_cdf = NDArray<float>(Shape{5}, std::vector<float>{0, 0, 1, 1, 1});
  sampler->block_cdf = NDArray<double>(Shape{1}, std::vector<double>{1.0});
  sampler->block_totals = NDArray<double>(Shape{1}, std::vector<double>{1.0});
  HostBatchProducer weighted(table.setup(4, 50), 2, VolumeDType::float32, 1);
  // Published before start, so that the very first batch is already drawn from it and not from the
  // uniform walk.
  weighted.publish_sampler(sampler);
  weighted.start();
  HostBatch* b = weighted.next();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(batch_rows(*b), (std::vector<std::uint32_t>{4, 4, 4, 4}));
  weighted.recycle(b);
  // Stopping in the middle of a run ends the thread although batches remain.
  weighted.stop();
  EXPECT_FALSE(weighted.running());
}

TEST(FitProducer, FailureIsRaisedOnTheTrainingThreadAfterEarlierBatches) {
  IndexedTable table;
  // One sample per batch; the walk reaches position 25, past the 20 target
  // rows, somewhere in the first pass.
  table.positions = {1, 2, 3, 25};
  for (const std::int64_t workers : {1, 2}) {
    // Batches of one sample make four steps per pass, so each good row arrives separately and the
    // bad one fails a batch of its own.
    HostBatchProducer producer(table.setup(1, 8, workers), 2, VolumeDType::float32, 1);
    producer.start();
    std::set<std::uint32_t> delivered;
    std::string message;
    try {
      while (HostBatch* b = producer.next()) {
        delivered.insert(batch_rows(*b)[0]);
        producer.recycle(b);
      }
    } catch (const IndexError& e) {
      message = e.what();
    }
    EXPECT_EQ(message, "sample index 25 is out of bounds for 20 target rows");
    // At most the three good rows can come before the failure, as 25 has its turn within the first
    // four steps. How many do come depends on the walk, so only the upper limit is checked.
    EXPECT_LT(delivered.size(), 4u);
    EXPECT_FALSE(delivered.count(25));
    EXPECT_EQ(producer.next(), nullptr);  // the end marker follows the failure
    producer.stop();
    EXPECT_FALSE(producer.running());
  }
}

TEST(FitProducer, StopsPromptlyWhenBlockedAndJoinsInTheDestructor) {
  IndexedTable table;
  table.positions = {0, 1, 2, 3};
  {
    // Nobody takes batches: the producer fills both buffers and waits.
    HostBatchProducer producer(table.setup(2, 1000), 2, VolumeDType::float32, 1);
    // The loop after this spins until no free buffer is left, which proves that the producer has
    // taken both before stop is called. Stopping earlier would test a different state.
    producer.start();
    while (producer.free_buffer_count() != 0) std::this_thread::yield();
    // Blocked on a buffer nobody gives back, it still ends when asked.
    producer.stop();
    EXPECT_FALSE(producer.running());
  }
  {
    // Never stopped by hand: the destructor joins.
    HostBatchProducer producer(table.setup(2, 1000), 2, VolumeDType::float32, 1);
    producer.start();
    // The batch is deliberately not given back, so the destructor has to cope with a buffer still
    // in the caller's hands and 999 steps left to run.
    HostBatch* b = producer.next();
    ASSERT_NE(b, nullptr);
  }
  // Stop before the first batch: nothing is queued, not even the end marker,
  // and the buffers go back.
  HostBatchProducer early(table.setup(2, 10), 3, VolumeDType::float32, 1);
  // The stop request comes before the thread exists, and start must not erase it. The second stop
  // waits for the thread, so the count of free buffers is final when it is read.
  early.stop();
  early.start();
  early.stop();
  EXPECT_EQ(early.free_buffer_count(), 3u);
}

// ---------------------------------------------------------------------------
// Schedule and early stop

TEST(FitLoop, CosineScheduleAndEarlyStop) {
  // The rate falls along a half cosine from its starting value to 0.0001. Halfway it is the mean,
  // (0.01 + 0.0001) / 2 = 0.00505. The floor would be reached at step 10000, so the last step,
  // 9999, still lies just above it. A start already below the floor stays constant instead of
  // rising to it.
  EXPECT_DOUBLE_EQ(cosine_learning_rate(0.01, 0, 10000), 0.01);
  EXPECT_NEAR(cosine_learning_rate(0.01, 2500, 10000), 0.00855017856687341, 1e-15);
  EXPECT_NEAR(cosine_learning_rate(0.01, 5000, 10000), 0.00505, 1e-15);
  EXPECT_NEAR(cosine_learning_rate(0.01, 7500, 10000), 0.0015498214331265902, 1e-15);
  EXPECT_NEAR(cosine_learning_rate(0.01, 9999, 10000), 0.00010000024427270672, 1e-15);
  EXPECT_GT(cosine_learning_rate(0.01, 9999, 10000), 0.0001);
  EXPECT_DOUBLE_EQ(cosine_learning_rate(0.00005, 1234, 10000), 0.00005);

  struct Case {
    int warmup;
    std::vector<double> means;
    int stops_at;  // epoch, 0 = never
  };
  // Patience is 2, and a smoothing factor of 1 makes the average equal the latest mean. After 1.0
  // a mean must fall below 0.99 to count as better, so 0.995 and 0.999 use up the patience at
  // epoch 3. Warm-up 2 allows the stop there; warm-up 3 holds it back until epoch 4, although the
  // bad epochs were counted meanwhile. NaN is never better, so two of them are enough.
  for (const Case& k : std::vector<Case>{{2, {1.0, 0.995, 0.999, 0.5}, 3},
                                         {3, {1.0, 0.995, 0.999, 0.998, 0.5}, 4},
                                         {0, {1.0, 0.99, 0.98}, 0},  // 0.99 equals the threshold: no improvement
                                         {0, {kNaN, kNaN, kNaN}, 2}}) {
    EarlyStopper stopper(2, 0.01, k.warmup, 1.0);
    int stopped = 0;
    // Feeding ends at the first stop, so stopped holds the earliest epoch for which update
    // returned true.
    for (std::size_t e = 0; e < k.means.size() && stopped == 0; ++e) {
      if (stopper.update(static_cast<std::int64_t>(e + 1), k.means[e])) stopped = static_cast<int>(e + 1);
    }
    EXPECT_EQ(stopped, k.stops_at) << "warmup " << k.warmup;
  }
  // With a factor of 0.5 the average after the second epoch is 0.5 * 0.9 + 0.5 * 1.0 = 0.95. The
  // best value is tracked on this average, not on the raw 0.9.
  EarlyStopper smooth(10, 0.01, 0, 0.5);
  smooth.update(1, 1.0);
  smooth.update(2, 0.9);
  EXPECT_DOUBLE_EQ(*smooth.ema(), 0.95);
  EXPECT_DOUBLE_EQ(smooth.best(), 0.95);

  // A warm-up of kNeverEpochs ends at no epoch, not even one of that number.
  EarlyStopper endless(0, 0.01, kNeverEpochs, 1.0);
  EXPECT_FALSE(endless.update(1, 1.0));
  EXPECT_FALSE(endless.update(kNeverEpochs, 1.0));
  EXPECT_FALSE(endless.update(std::int64_t{kNeverEpochs} + 1, 1.0));
  EXPECT_EQ(endless.patience(), 0);
  // The importance refresh interval of such a count: no run reaches it, and
  // a step count still adds to it.
  EXPECT_EQ(refresh_interval_steps(401, 5), 2005);
  EXPECT_EQ(refresh_interval_steps(401, 0), 1);
  EXPECT_EQ(refresh_interval_steps(std::int64_t{1} << 40, kNeverEpochs), std::numeric_limits<std::int64_t>::max() / 2);
}

// ---------------------------------------------------------------------------
// Resident-pool decision

TEST(FitResidentPool, BudgetFigures) {
  // Clears the three pool settings, so that the figures below rest on the defaults: 75% of the
  // memory for the pool and 8192 MB for persistent data.
  EnvSet env({{"VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", std::nullopt},
              {"VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", std::nullopt},
              {"VESKLIB_NATIVE_PERSISTENT_MAX_MB", std::nullopt}});
  // 75% of 2 GiB is 1536 MB. A sample takes 12 bytes, the size of three float32 coordinates, plus
  // four targets of 2 bytes, hence 20; with float32 targets it is 12 + 16 = 28, as checked further
  // down. The capacity of 80530636 samples holds 307 whole batches of 262144.
  const ResidentPoolPlan p = plan_resident_pool(2147483648, 4, true, 100000000, 100000000 * 8);
  EXPECT_EQ(p.pool_limit, 1536LL * 1048576);
  EXPECT_EQ(p.bytes_per_sample, 20);
  EXPECT_EQ(p.resident_capacity, 1536LL * 1048576 / 20);
  EXPECT_EQ(p.resident_capacity / 262144 * 262144, 307LL * 262144);
  // Without any memory the capacity is 0, while the size of a sample is still worked out.
  EXPECT_EQ(plan_resident_pool(0, 4, false, 10, 160).resident_capacity, 0);
  EXPECT_EQ(plan_resident_pool(0, 4, false, 10, 160).bytes_per_sample, 28);

  const ResidentPoolPlan big = plan_resident_pool(2147483648, 4, false, 0, 9000000000);
  EXPECT_TRUE(big.rotate_pools);
  EXPECT_EQ(format_mb(big.persistent_bytes), "8583 MB");
  // 8589934592 bytes are exactly 8192 MB and still fit; a single byte more turns rotation on.
  const ResidentPoolPlan edge = plan_resident_pool(2147483648, 1, false, 0, 8589934592);
  EXPECT_FALSE(edge.rotate_pools);
  EXPECT_TRUE(plan_resident_pool(2147483648, 1, false, 0, 8589934593).rotate_pools);

  // Declared after env, so it replaces the unset value for the rest of the test. The wording of
  // this error is checked in the next test.
  ScopedEnv bad("VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", "inf");
  error_text<ValueError>([] { plan_resident_pool(2147483648, 1, false, 1, 4); });
}

// A negative, infinite or NaN setting would silently mean no pool or forced
// rotation: each is refused with the variable named.
TEST(FitResidentPool, SettingsMustBeFiniteAndNonNegative) {
  struct Case {
    const char* name;
    const char* value;
    const char* shown;
  };
  // The third column is the value as the message prints it. Negative numbers and NaN or infinity
  // appear for the different variables, with infinity tried in both signs.
  const std::vector<Case> cases = {
      {"VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", "-0.5", "-0.5"},
      {"VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", "nan", "nan"},
      {"VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", "-1", "-1"},
      {"VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", "-inf", "-inf"},
      {"VESKLIB_NATIVE_PERSISTENT_MAX_MB", "-8192", "-8192"},
      {"VESKLIB_NATIVE_PERSISTENT_MAX_MB", "inf", "inf"},
  };
  for (const Case& k : cases) {
    // All three variables are cleared first, so the one set next is the only possible cause of the
    // error and the name in the message can be trusted to point at it.
    EnvSet env({{"VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", std::nullopt},
                {"VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", std::nullopt},
                {"VESKLIB_NATIVE_PERSISTENT_MAX_MB", std::nullopt}});
    ScopedEnv bad(k.name, k.value);
    EXPECT_EQ(error_text<ValueError>([] { plan_resident_pool(2147483648, 4, false, 1000, 16000); }),
              std::string(k.name) + " must be a finite non-negative number, got " + k.shown);
  }
  // Zero is a setting, not an error: no pool, and every run rotates.
  EnvSet zero({{"VESKLIB_NATIVE_RESIDENT_POOL_FRACTION", "0"},
               {"VESKLIB_NATIVE_RESIDENT_POOL_MAX_MB", std::nullopt},
               {"VESKLIB_NATIVE_PERSISTENT_MAX_MB", "0"}});
  // A fraction of 0 gives a pool of 0 bytes and room for no sample. With the persistent limit at
  // 0, the 16000 bytes asked for already exceed it, which turns rotation on.
  const ResidentPoolPlan p = plan_resident_pool(2147483648, 4, false, 1000, 16000);
  EXPECT_EQ(p.resident_capacity, 0);
  EXPECT_TRUE(p.rotate_pools);
}
