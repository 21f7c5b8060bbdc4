// In-memory native training end to end: a small synthetic cube trained
// through fit() on the CPU runtime, the run's set-up checks and lines, the
// resident-pool hand-over on a GPU trainer and the shutdown of the batch
// producer when a run fails.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <numeric>
#include <string>
#include <vector>

#include "compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/threads.hpp"
#include "vesk/core/band_span.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/config.hpp"
#include "vesk/encoder/training/native_training.hpp"
#include "vesk/encoder/training/runtime_trainer.hpp"

using namespace vesk;
using vesk::test::error_text;
using vesk::test::printed;
using vesk::test::quiet_compressor;
using vesk::test::ScopedEnv;
using vesk::test::VesklibEnv;

namespace {

constexpr std::size_t kT = 20, kH = 16, kW = 20, kC = 3;

// A smooth spatial pattern plus a seasonal signal per band, in reflectance-
// like units; `gap` frames-worth of pixels marked as no data when asked.
void load_synthetic_cube(VESKCompressor& c, bool with_gaps = false) {
  NDArray<float> cube(Shape{kT, kH, kW, kC});
  NDArray<bool> nodata(Shape{kT, kH, kW});
  Json t_norms = Json::array();
  for (std::size_t t = 0; t < kT; ++t) {
    t_norms.push_back(double(t) / double(kT - 1));
    const double season = std::sin(2.0 * std::numbers::pi * double(t) / double(kT));
    for (std::size_t r = 0; r < kH; ++r) {
      for (std::size_t col = 0; col < kW; ++col) {
        const double x = (double(col) + 0.5) / kW, y = (double(r) + 0.5) / kH;
        for (std::size_t b = 0; b < kC; ++b) {
          const double spatial = std::sin(std::numbers::pi * x * (1.0 + 0.5 * double(b))) * std::cos(2.0 * y);
          cube(t, r, col, b) = static_cast<float>(0.1 * double(b + 1) + 0.15 * spatial + 0.1 * season * (1.0 + x));
        }
        nodata(t, r, col) = with_gaps && (t * 7 + r * 3 + col) % 11 == 0;
      }
    }
  }
  c.volume = Volume(std::move(cube));
  c.nodata_mask_vol = std::move(nodata);
  c.meta_info["t_norms"] = t_norms;
  c.meta_info["height"] = kH;
  c.meta_info["width"] = kW;
  c.meta_info["n_bands"] = kC;
}

BuildModelOptions small_model() {
  return {.xy_hash_size = 12,
          .xy_base_resolution = 4,
          .xy_n_levels = 4,
          .xy_per_level_scale = 2.0,
          .xy_features_per_level = 2,
          .t_hash_size = 12,
          .t_base_resolution = 2,
          .t_n_levels = 4,
          .t_per_level_scale = 2.0,
          .t_features_per_level = 2,
          .spatial_scale = 1.0,
          .decoder_hidden = 32,
          .n_hidden_layers = 2};
}

// A prepared compressor with a built trainer.
VESKCompressor prepared(const std::string& mode, bool with_gaps = false) {
  VESKCompressor c = quiet_compressor(mode);
  load_synthetic_cube(c, with_gaps);
  printed([&] {
    c.prepare_training_data_optimized();
    c.build_vesk_model(small_model());
  });
  return c;
}

// The trained network's output at every prepared sample of the first
// `rows` (frame-major, as the cube's cells are), normalised.
NDArray<float> network_output(VESKCompressor& c, std::size_t rows) {
  const std::size_t cells = c.xyz_cache->dim(0);
  NDArray<float> coords(Shape{rows, 3});
  for (std::size_t i = 0; i < rows; ++i) {
    coords(i, 0) = (*c.xyz_cache)(i % cells, 0);
    coords(i, 1) = (*c.xyz_cache)(i % cells, 1);
    coords(i, 2) = (*c.time_lut)[i / cells];
  }
  return c.model->forward(coords.view());
}

// Root mean square error of the trainer's output against the prepared
// targets (normalised units, so 0.02 is 2 % of each band's range), per band.
std::vector<double> rmse_per_band(VESKCompressor& c) {
  NDArray<float> values;
  if (const auto* f32 = std::get_if<NDArray<float>>(&*c.cpu_values)) {
    values = *f32;
  } else {
    const auto& f16 = std::get<NDArray<half>>(*c.cpu_values);
    values = NDArray<float>(f16.shape());
    halves_to_floats(f16.data(), values.data(), f16.size());
  }
  const std::size_t rows = values.dim(0);
  const NDArray<float> out = network_output(c, rows);
  std::vector<double> sum(kC, 0.0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (!(*c.cpu_mask)[i]) continue;
    ++n;
    for (std::size_t b = 0; b < kC; ++b) {
      const double d = double(out(i, b)) - double(values(i, b));
      sum[b] += d * d;
    }
  }
  for (double& s : sum) s = std::sqrt(s / double(n));
  return sum;
}

// Threads of this process whose name starts with `prefix`.
}  // namespace

// ---------------------------------------------------------------------------
// Training to the target accuracy

TEST(FitTraining, ReachesTwoPercentOnCpuAndOnTheDefaultModesFallback) {
  vesk::test::RuntimeRegistryGuard registry;  // the CPU runtime on one thread
  const VesklibEnv env({{"VESKLIB_NATIVE_BATCH_CAP", "1024"}});
  for (const std::string mode : {"native_cpu", "native_wgpu"}) {
    SCOPED_TRACE(mode);
    VESKCompressor c = prepared(mode, /*with_gaps=*/true);
    if (mode == "native_wgpu") {
      // No WGPU runtime in this build: the trainer runs on the CPU.
      EXPECT_EQ(c.model->device(), "cpu");
      EXPECT_TRUE(c.native_fallback_reason);
    }
    bool trained = false;
    const std::string out = printed([&] { trained = c.fit(); });
    EXPECT_TRUE(trained);
    EXPECT_NE(out.find("Native batch size auto-adjusted to 1024 (requested 524288; env cap=1024).\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Native Training Start: backend=native_cpu, epochs=100, LR=0.01, batch=1024\n"),
              std::string::npos)
        << out;
    const std::vector<double> rmse = rmse_per_band(c);
    for (std::size_t b = 0; b < kC; ++b) EXPECT_LT(rmse[b], 0.02) << "band " << b;
  }
}

// A chunk the tiled road keeps in float32 trains the same float16 targets as
// one it reads in float16, from finer values: a float32 cube reads back at
// least as close to the values as the same cube rounded to float16. The bands
// are narrow reflectances on steps of 1e-4, as scaled int16 counts are, which
// float16 holds on a few hundred levels; a plane the network fits closely, so
// that the rounding shows beside what training leaves.
TEST(FitTraining, AFloat32CubeTrainsFloat16TargetsAsWellAsAFloat16Cube) {
  vesk::test::RuntimeRegistryGuard registry;  // one thread: the runs repeat exactly
  constexpr std::size_t T = 3, H = 24, W = 24, C = 2;
  constexpr double kLow[C] = {0.027, 0.061}, kHigh[C] = {0.118, 0.130};
  NDArray<float> truth(Shape{T, H, W, C});
  for (std::size_t t = 0; t < T; ++t) {
    for (std::size_t r = 0; r < H; ++r) {
      for (std::size_t col = 0; col < W; ++col) {
        for (std::size_t b = 0; b < C; ++b) {
          const double s = (double(r) + double(col) + 2.0 * double(t + b)) / double(H + W + 2 * (T + C) - 6);
          truth(t, r, col, b) = static_cast<float>(std::round((kLow[b] + (kHigh[b] - kLow[b]) * s) * 1e4) * 1e-4);
        }
      }
    }
  }
  const auto rmse_per_band_read_back = [&](bool half_cube, const char* batch) {
    ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", batch);
    VESKCompressor c = quiet_compressor("native_cpu", "float16");
    if (half_cube) {
      NDArray<half> halves(truth.shape());
      floats_to_halves(truth.data(), halves.data(), truth.size());
      c.volume = Volume(std::move(halves));
    } else {
      c.volume = Volume(NDArray<float>(truth));
    }
    c.nodata_mask_vol = NDArray<bool>(Shape{T, H, W}, false);
    c.meta_info["t_norms"] = Json::array({0.0, 0.5, 1.0});
    c.meta_info["height"] = H;
    c.meta_info["width"] = W;
    c.meta_info["n_bands"] = C;
    printed([&] {
      c.prepare_training_data_optimized();
      // A grid finer than the pixels, as the planner gives a small chunk.
      c.build_vesk_model({.xy_hash_size = 12,
                          .xy_base_resolution = 64,
                          .xy_n_levels = 2,
                          .xy_per_level_scale = 1.1,
                          .xy_features_per_level = 4,
                          .t_hash_size = 10,
                          .t_base_resolution = 16,
                          .t_n_levels = 2,
                          .t_per_level_scale = 1.1,
                          .t_features_per_level = 4,
                          .spatial_scale = 0.1,
                          .decoder_hidden = 64,
                          .n_hidden_layers = 3});
      c.fit({.epochs = 30,
             .lr = 0.01,
             .early_stop = false,
             .importance_sampling = true,
             .imp_warmup_frac = 0.4,
             .imp_alpha = 0.5,
             .imp_refresh_epochs = 3});
    });
    // The physical values a reader takes from the network's output.
    const std::size_t rows = T * H * W;
    const NDArray<float> out = network_output(c, rows);
    std::vector<double> rmse(C, 0.0);
    for (std::size_t b = 0; b < C; ++b) {
      const float low = static_cast<float>((*c.channel_ranges)[b][0]);
      const float span = band_divisor(low, static_cast<float>((*c.channel_ranges)[b][1]));
      for (std::size_t i = 0; i < rows; ++i) {
        const double d = double(out(i, b) * span + low) - double(truth.data()[i * C + b]);
        rmse[b] += d * d;
      }
      rmse[b] = std::sqrt(rmse[b] / double(rows));
    }
    return rmse;
  };
  // Which of the two ends closer on one run is as much the run's draw as the
  // cube's: the ratio is taken over runs of several batch sizes.
  std::vector<double> log_ratio(C, 0.0);
  std::vector<std::string> ratios(C);
  const char* const batches[] = {"384", "1024"};
  for (const char* batch : batches) {
    const std::vector<double> from_float32 = rmse_per_band_read_back(false, batch);
    const std::vector<double> from_float16 = rmse_per_band_read_back(true, batch);
    for (std::size_t b = 0; b < C; ++b) {
      ratios[b] += fmt::format(" {:.3g} at batch {};", from_float32[b] / from_float16[b], batch);
      log_ratio[b] += std::log(from_float32[b] / from_float16[b]) / static_cast<double>(std::size(batches));
    }
  }
  for (std::size_t b = 0; b < C; ++b) {
    EXPECT_LE(std::exp(log_ratio[b]), 1.1) << "band " << b + 1 << ", float32 error / float16 error:" << ratios[b];
  }
}

TEST(FitTraining, BandWeightedLossAndImportanceSampling) {
  vesk::test::RuntimeRegistryGuard registry;
  ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "256");
  VESKCompressor c = prepared("native_cpu");
  const TargetTable table(*c.cpu_values);
  std::vector<std::uint32_t> all(table.rows());
  std::iota(all.begin(), all.end(), 0u);
  const RrmseLossWeights want = native_rrmse_loss_weights(table, all, c.meta_info["data_range"]);
  std::vector<double> weights(want.weights.begin(), want.weights.end());

  bool trained = false;
  const std::string out = printed([&] {
    trained = c.fit({.epochs = 2,
                     .loss_type = "mse_rrmse",
                     .importance_sampling = true,
                     .imp_warmup_frac = 0.5,
                     .imp_refresh_epochs = 1});
  });
  EXPECT_TRUE(trained);
  EXPECT_NE(out.find("Native loss: band-wise relative MSE (power=" + vector_text(want.band_power, 4) +
                     ", weights=" + vector_text(weights, 3) + ")\n"),
            std::string::npos)
      << out;
  // 2005 steps in two reporting epochs of 1002: warm-up 1002, refresh 1002.
  EXPECT_NE(out.find("Native importance sampling: warmup=1002 steps, error^1, refresh=1002 steps\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("rrmse="), std::string::npos) << out;
}

TEST(FitTraining, EntryChecksAndEarlyExits) {
  vesk::test::RuntimeRegistryGuard registry;
  // What is printed before training depends on no batch setting of the caller's.
  const VesklibEnv env;
  VESKCompressor c = prepared("native_cpu");
  struct Case {
    FitOptions options;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{.loss_type = "L1"}, "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"},
      {{.loss_type = "MSE "}, "native training currently supports loss_type='MSE' or 'MSE_RRMSE'"},
      {{.imp_warmup_frac = 1.5}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_warmup_frac = std::nan("")}, "imp_warmup_frac must be between 0 and 1"},
      {{.imp_alpha = -0.5}, "imp_alpha must be non-negative"},
      {{.imp_refresh_epochs = 0}, "imp_refresh_epochs must be positive"},
      {{.epochs = 0, .batch_size = 0}, "batch_size must be positive"},
      {{.epochs = 0}, "epochs must be positive"},
      {{.batch_size = 0, .imp_alpha = -1}, "imp_alpha must be non-negative"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text<ValueError>([&] { c.fit(k.options); }), k.error);

  {
    // The hash-grid rate is noted and ignored; an invalid batch variable stops
    // the run before anything is trained.
    ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "0");
    std::string out;
    EXPECT_EQ(error_text<ValueError>([&] { c.fit({.lr_hash = 0.001}); }, &out),
              "VESKLIB_NATIVE_BATCH_CAP must be positive");
    EXPECT_EQ(out, "Native training uses one Adam learning rate; lr_hash is ignored.\n");
    EXPECT_EQ(error_text<ValueError>([&] { c.fit({.lr_hash = 0.01}); }, &out),
              "VESKLIB_NATIVE_BATCH_CAP must be positive");
    EXPECT_EQ(out, "");
  }
  {
    // MSE_RRMSE with log values is refused.
    c.meta_info["use_log"] = true;
    EXPECT_EQ(error_text<ValueError>([&] { c.fit({.loss_type = "MSE_RRMSE"}); }),
              "MSE_RRMSE is not supported together with use_log");
    c.meta_info["use_log"] = false;
  }
  {
    // No valid sample: a warning, no training.
    NDArray<bool> mask = *c.cpu_mask;
    c.cpu_mask->fill(false);
    bool trained = true;
    const std::string out = printed([&] { trained = c.fit(); });
    EXPECT_FALSE(trained);
    EXPECT_EQ(out, "Warning: No valid pixels found! Skipping training.\n");
    c.cpu_mask = std::move(mask);
  }
  {
    // A streaming source takes the whole run over, before any check.
    struct Source : StreamingSource {
      std::int64_t n_timesteps() const override { return 1; }
      std::int64_t height() const override { return 1; }
      std::int64_t width() const override { return 1; }
      std::int64_t n_bands() const override { return 1; }
      std::optional<std::pair<double, double>> valid_range() const override { return std::nullopt; }
    };
    c.streaming_source = std::make_shared<Source>();
    EXPECT_EQ(error_text<ValueError>([&] { c.fit({.epochs = 0, .loss_type = "L1"}); }),
              "native streaming currently supports loss_type='MSE' only");
    c.streaming_source.reset();
  }
  c.cpu_values.reset();
  EXPECT_EQ(error_text<RuntimeError>([&] { c.fit(); }), "Prepare in-memory training data before native fit().");
}

TEST(FitTraining, FailuresEndTheRunWithNoThreadLeft) {
  vesk::test::RuntimeRegistryGuard registry;
  ScopedEnv workers("VESKLIB_NATIVE_STREAM_PREP_THREADS", "2");
  {
    // A trainer step that fails: the failure leaves fit as it is.
    auto script = std::make_shared<vesk::test::FakeTrainerScript>();
    vesk::test::register_fake_trainer("cpu", script);
    VESKCompressor c = prepared("native_cpu");
    script->fail_steps = 1;
    script->step_error = "device lost";
    EXPECT_EQ(error_text<RuntimeError>([&] { c.fit(); }), "device lost");
    EXPECT_EQ(script->count("train_step"), 1u);
    EXPECT_EQ(vesk::test::threads_left("vesk-native-bat"), 0);
    EXPECT_EQ(vesk::test::threads_left("vesk-gather"), 0);
    vesk::test::use_single_threaded_cpu_runtime();
  }
  {
    // A diverging network is reported, not taken for a trained one, naming
    // the setting to lower.
    VESKCompressor c = prepared("native_cpu");
    const std::string message = error_text<SettingError>([&] { c.fit({.lr = 1e30}); });
    EXPECT_EQ(message.rfind("lr: 1e+30 is not allowed for this input: native training stopped at step ", 0), 0u)
        << message;
    EXPECT_NE(message.find(", where the loss became "), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with("; it must be a lower learning rate, at which the loss stays finite")) << message;
    EXPECT_EQ(vesk::test::threads_left("vesk-native-bat"), 0);
    EXPECT_EQ(vesk::test::threads_left("vesk-gather"), 0);
  }
}

TEST(FitTraining, FailedResidentPoolsFallBackToHostBatches) {
  vesk::test::RuntimeRegistryGuard registry;
  const VesklibEnv env({{"VESKLIB_NATIVE_BATCH_CAP", "64"}});
  // A GPU trainer with room for the whole cube whose device pools fail.
  auto script = std::make_shared<vesk::test::FakeTrainerScript>();
  script->storage_limit_bytes = std::int64_t{1} << 31;
  script->offer_pools = false;
  script->fail_pool_steps = true;
  vesk::test::register_fake_trainer("wgpu", script);
  VESKCompressor c = prepared("native_wgpu");
  ASSERT_EQ(c.model->device(), "wgpu");

  bool trained = false;
  const std::string out = printed([&] { trained = c.fit({.epochs = 1}); });
  EXPECT_TRUE(trained);
  EXPECT_NE(out.find("Native resident GPU pool unavailable; using CPU batches: "), std::string::npos) << out;
  // Once by the resident driver before its uploads, once by the fall-back.
  EXPECT_EQ(script->count("clear_training_pools"), 2u);
  // Host batches: every step went through the queued WGPU step, and only
  // reporting steps read their loss back.
  EXPECT_EQ(script->count("train_step_streaming"), 2005u);
  EXPECT_NE(out.find("Native Training Start: backend=native_wgpu, epochs=1, LR=0.01, batch=64\n"), std::string::npos)
      << out;

  // Switched off: no hand-over, no clearing.
  ScopedEnv off("VESKLIB_NATIVE_RESIDENT_POOL", " OFF ");
  const std::string quiet = printed([&] { c.fit({.epochs = 1}); });
  EXPECT_EQ(quiet.find("Native resident GPU pool"), std::string::npos) << quiet;
  EXPECT_EQ(script->count("clear_training_pools"), 2u);
}
