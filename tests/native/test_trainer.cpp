/*
 * Checks the trainer end to end on a small two-output network: convergence, the first Adam step,
 * half-precision targets, loss weights, initialisation and rejected arguments. The tests build
 * their network from one shared configuration, passed to the trainer as JSON, and wrap flat float
 * vectors as row-major arrays whose views go into its calls. Weights are initialised or loaded
 * before any loss, gradient or forward result is compared. Several checks demand bit-for-bit
 * equality, so they depend on fixed seeds and on both sides receiving the same numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "reference_net.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/native/trainer.hpp"

using namespace vesk;
using namespace vesk::native;
using vesk_test::SmallNet;

namespace {

NDArray<float> arr(const std::vector<float>& v, Shape shape) { return NDArray<float>(std::move(shape), v); }

// A smooth field over a 32 x 32 grid and 4 frames, sampled at the cell
// centres as the training layout lays them out.
struct Field {
  // Flat and row-major: three coordinates (x, y, time) and one target per band for each sample. n
  // counts samples, not floats.
  std::vector<float> coords, targets;
  std::size_t n = 0;
};

// Time varies slowest and x fastest, giving 32 * 32 * 4 = 4096 samples, so a prefix of the vectors
// is the start of frame 0.
Field smooth_field(int bands) {
  Field f;
  const int H = 32, W = 32, T = 4;
  for (int t = 0; t < T; ++t) {
    for (int i = 0; i < H; ++i) {
      for (int j = 0; j < W; ++j) {
        const float x = (static_cast<float>(j) + 0.5f) / static_cast<float>(W);
        const float y = (static_cast<float>(i) + 0.5f) / static_cast<float>(H);
        // Frames include both ends of the range (0, 1/3, 2/3, 1), unlike x and y, which run from
        // 1/64 to 63/64. T must stay above 1 or this divides by zero.
        const float tt = static_cast<float>(t) / static_cast<float>(T - 1);
        f.coords.insert(f.coords.end(), {x, y, tt});
        for (int b = 0; b < bands; ++b) {
          // Each band shifts the sine by one radian, so the outputs must learn different fields.
          // Values stay within about 0.2 to 0.9.
          f.targets.push_back(0.5f + 0.3f * std::sin(6.0f * x + 1.0f * b) * std::cos(4.0f * y) + 0.1f * tt);
        }
        ++f.n;
      }
    }
  }
  return f;
}

// The tests write target shapes as {n, 2} and index outputs 0 and 1 directly, so changing n_bands
// means changing them too.
SmallNet training_net() {
  SmallNet net;
  net.n_bands = 2;
  net.xy_levels = 6;
  net.xy_hash = 10;
  net.xy_base = 8;
  net.t_levels = 3;
  net.t_hash = 10;
  net.t_base = 2;
  net.hidden = 32;
  return net;
}

}  // namespace

TEST(NativeTrainer, TrainingDrivesTheLossDownAndNaNTargetsStayOut) {
  const SmallNet net = training_net();
  Field f = smooth_field(net.n_bands);
  // One target value in ten is missing.
  for (std::size_t i = 0; i < f.targets.size(); i += 10) f.targets[i] = std::numeric_limits<float>::quiet_NaN();
  NativeTrainer tr(net.json());
  tr.set_thread_count(2);
  tr.initialize_weights(42);
  const auto coords = arr(f.coords, {f.n, 3});
  const auto targets = arr(f.targets, {f.n, 2});
  const double before = tr.mse_loss(coords.view(), targets.view());
  std::mt19937 rng(1);
  // The upper bound is inclusive, hence n - 1. Samples are drawn with replacement, so a batch may
  // hold duplicates.
  std::uniform_int_distribution<std::size_t> pick(0, f.n - 1);
  const std::size_t batch = 1024;
  std::vector<float> bc(batch * 3), bt(batch * 2);
  double last = 0.0;
  for (int step = 0; step < 300; ++step) {
    for (std::size_t k = 0; k < batch; ++k) {
      const std::size_t r = pick(rng);
      std::copy_n(f.coords.begin() + static_cast<std::ptrdiff_t>(3 * r), 3,
                  bc.begin() + static_cast<std::ptrdiff_t>(3 * k));
      std::copy_n(f.targets.begin() + static_cast<std::ptrdiff_t>(2 * r), 2,
                  bt.begin() + static_cast<std::ptrdiff_t>(2 * k));
    }
    // The temporary arrays live until the end of this full expression, which keeps their views
    // valid during the call.
    last = tr.train_step(arr(bc, {batch, 3}).view(), arr(bt, {batch, 2}).view(), 1e-2);
    ASSERT_TRUE(std::isfinite(last)) << step;
  }
  EXPECT_EQ(tr.step(), 300);
  const double after = tr.mse_loss(coords.view(), targets.view());
  EXPECT_LT(after, before / 20.0) << "before " << before << " after " << after;
  const auto w = tr.weights();
  for (std::size_t i = 0; i < w.size(); ++i) ASSERT_TRUE(std::isfinite(w[i])) << i;
  // The trainer's forward pass is the decoder's.
  const auto out = tr.forward(coords.view());
  double mse = 0.0;
  std::size_t cnt = 0;
  for (std::size_t i = 0; i < f.targets.size(); ++i) {
    // Missing values leave the divisor as well as the sum: 820 of the 8192 targets are NaN, so the
    // mean is over 7372.
    if (std::isnan(f.targets[i])) continue;
    mse += (out[i] - f.targets[i]) * (out[i] - f.targets[i]);
    ++cnt;
  }
  EXPECT_NEAR(mse / static_cast<double>(cnt), after, 1e-6);
}

TEST(NativeTrainer, FirstAdamStepMovesByTheLearningRateAndLeavesUntouchedEntries) {
  // Adam's first step is lr * g / (|g| + eps): every value with a gradient
  // moves by about lr against its sign; table values without one stay.
  const SmallNet net = training_net();
  const auto L = NetworkLayout::from_json(net.json());
  NativeTrainer tr(net.json());
  tr.initialize_weights(3);
  const std::size_t n = 64;
  std::vector<float> coords(3 * n), targets(2 * n, 1.0f);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(0.0f, 0.25f);  // a corner of the field only
  for (auto& c : coords) c = u(rng);
  const auto cv = arr(coords, {n, 3});
  const auto tv = arr(targets, {n, 2});
  const auto w0 = tr.weights();
  // Taken before the step, so these are the gradients at w0, the ones the step is expected to use.
  const auto g = tr.loss_and_gradients(cv.view(), tv.view()).second;
  const double lr = 1e-3;
  tr.train_step(cv.view(), tv.view(), lr);
  const auto w1 = tr.weights();
  std::size_t moved = 0, still = 0;
  for (std::size_t i = 0; i < w0.size(); ++i) {
    const double d = static_cast<double>(w1[i]) - static_cast<double>(w0[i]);
    if (g[i] == 0.0f) {
      // Exact stillness is required only of table values, which lie before decoder_offset; decoder
      // weights with a zero gradient are not checked.
      if (static_cast<std::int64_t>(i) < L.decoder_offset) {
        ASSERT_EQ(w1[i], w0[i]) << i;
        ++still;
      }
    } else if (std::fabs(g[i]) > 1e-5f) {
      // A gradient of 0.2 should give a change near -0.001, and -0.2 one near +0.001. Gradients of
      // 1e-5 or less are skipped, since eps weighs more there and shortens the step.
      ASSERT_NEAR(d, -lr * (g[i] > 0 ? 1.0 : -1.0), 1e-5) << i;
      ++moved;
    }
  }
  EXPECT_GT(moved, 100u);
  EXPECT_GT(still, 100u);
}

TEST(NativeTrainer, FloatSixteenTargetWordsAndLossWeights) {
  const SmallNet net = training_net();
  Field f = smooth_field(net.n_bands);
  // 101 samples are three full rows of frame 0 plus five cells. Their 202 targets fill exactly 101
  // words.
  f.coords.resize(3 * 101);
  f.targets.resize(2 * 101);
  f.n = 101;
  NativeTrainer a(net.json()), b(net.json());
  a.initialize_weights(5);
  b.initialize_weights(5);
  // Float16 words: the earlier half in the low 16 bits.
  std::vector<float> rounded(f.targets.size());
  std::vector<std::uint32_t> words((f.targets.size() + 1) / 2, 0u);
  for (std::size_t i = 0; i < f.targets.size(); ++i) {
    const std::uint16_t h = float_to_half_bits(f.targets[i]);
    // The second trainer gets the values after the round trip through half precision, so both see
    // identical targets and can be compared exactly.
    rounded[i] = half_bits_to_float(h);
    // Targets 0 and 1 share word 0, shifted by 0 and 16 bits. The OR relies on the words starting
    // at zero.
    words[i / 2] |= static_cast<std::uint32_t>(h) << (16 * (i % 2));
  }
  const auto cv = arr(f.coords, {f.n, 3});
  const NDArray<std::uint32_t> wv({words.size()}, words);
  const double la = *a.train_step_streaming_f16(cv.view(), wv.view(), 1e-3, false);
  const double lb = *b.train_step_streaming(cv.view(), arr(rounded, {f.n, 2}).view(), 1e-3, true);
  EXPECT_EQ(la, lb);
  const auto wa = a.weights(), wb = b.weights();
  for (std::size_t i = 0; i < wa.size(); ++i) ASSERT_EQ(wa[i], wb[i]) << i;
  // One word fewer holds 200 values where 202 are needed.
  const NDArray<std::uint32_t> short_words({words.size() - 1},
                                           std::vector<std::uint32_t>(words.begin(), words.end() - 1));
  EXPECT_THROW((void)a.train_step_streaming_f16(cv.view(), short_words.view(), 1e-3, true), ValueError);

  // Per-output weights scale each output's squared error.
  const auto tv = arr(rounded, {f.n, 2});
  const double plain = a.mse_loss(cv.view(), tv.view());
  const auto out = a.forward(cv.view());
  double e0 = 0.0, e1 = 0.0;
  for (std::size_t i = 0; i < f.n; ++i) {
    e0 += (out(i, 0) - rounded[2 * i]) * (out(i, 0) - rounded[2 * i]);
    e1 += (out(i, 1) - rounded[2 * i + 1]) * (out(i, 1) - rounded[2 * i + 1]);
  }
  EXPECT_NEAR(plain, (e0 + e1) / (2.0 * f.n), 1e-6);
  EXPECT_EQ(a.set_loss_weights(arr({3.0f, 0.0f}, {1, 2}).view()), 2);
  // The divisor stays the number of values, not the sum of the weights: weights 3 and 0 give 1.5 *
  // e0 / n, where a weighted average would give e0 / n.
  EXPECT_NEAR(a.mse_loss(cv.view(), tv.view()), 3.0 * e0 / (2.0 * f.n), 1e-6);
  EXPECT_THROW(a.set_loss_weights(arr({1.0f}, {1}).view()), ValueError);
  EXPECT_THROW(a.set_loss_weights(arr({1.0f, NAN}, {2}).view()), ValueError);
}

TEST(NativeTrainer, InitialisationWeightsAndArgumentChecks) {
  const SmallNet net = training_net();
  const auto L = NetworkLayout::from_json(net.json());
  NativeTrainer a(net.json()), b(net.json());
  EXPECT_EQ(a.output_dim(), 2);
  EXPECT_EQ(a.weight_count(), L.weight_count);
  EXPECT_EQ(a.initialize_weights(42), L.weight_count);
  b.initialize_weights(42);
  const auto wa = a.weights(), wb = b.weights();
  for (std::size_t i = 0; i < wa.size(); ++i) ASSERT_EQ(wa[i], wb[i]);
  b.initialize_weights(43);
  EXPECT_NE(b.weights()[0], wa[0]);
  // Tables in [-1e-4, 1e-4]; layers in +-1/sqrt(fan in); padded output rows zero.
  for (std::int64_t i = 0; i < L.decoder_offset; ++i) ASSERT_LE(std::fabs(wa[static_cast<std::size_t>(i)]), 1e-4f);
  const auto& D = L.decoder;
  // The bound is inclusive because block n_hidden is the output layer, after the hidden ones.
  for (int k = 0; k <= D.n_hidden; ++k) {
    const float bound = 1.0f / std::sqrt(static_cast<float>(D.block_cols(k)));
    // Block offsets count from decoder_offset, not from the start of the weights.
    const std::int64_t base = L.decoder_offset + D.block_offsets[static_cast<std::size_t>(k)];
    for (int o = 0; o < D.block_rows(k); ++o) {
      for (int c = 0; c < D.block_cols(k); ++c) {
        const float v = wa[static_cast<std::size_t>(base + o * D.block_cols(k) + c)];
        if (k == D.n_hidden && o >= D.n_out) {
          ASSERT_EQ(v, 0.0f);
        } else {
          ASSERT_LE(std::fabs(v), bound);
        }
      }
    }
  }
  // Padded output rows are ignored: garbage there changes nothing.
  auto w = vesk_test::random_weights(L, 4);
  a.load_weights(arr(w, {w.size()}).view());
  const auto coords = arr({0.1f, 0.2f, 0.3f, 0.9f, 0.4f, 0.0f}, {2, 3});
  const auto y0 = a.forward(coords.view());
  const std::int64_t out_block = L.decoder_offset + D.block_offsets[static_cast<std::size_t>(D.n_hidden)];
  // Skips the n_out real rows, each width values long, and fills the rest. The output block comes
  // last, so the padding runs to weight_count.
  for (std::int64_t i = out_block + static_cast<std::int64_t>(D.n_out) * D.width; i < L.weight_count; ++i) {
    w[static_cast<std::size_t>(i)] = 1e6f;
  }
  a.load_weights(arr(w, {w.size()}).view());
  const auto y1 = a.forward(coords.view());
  for (std::size_t i = 0; i < y0.size(); ++i) EXPECT_EQ(y0[i], y1[i]);

  // Exact length, shapes and batch checks.
  std::vector<float> longer(w);
  longer.push_back(0.0f);
  EXPECT_THROW(a.load_weights(arr(longer, {longer.size()}).view()), ValueError);
  EXPECT_THROW(a.load_weights(arr(std::vector<float>(w.begin(), w.end() - 1), {w.size() - 1}).view()), ValueError);
  EXPECT_THROW((void)a.forward(arr({0.1f, 0.2f}, {1, 2}).view()), ValueError);
  EXPECT_THROW((void)a.train_step(coords.view(), arr({1.0f, 2.0f}, {1, 2}).view(), 1e-3), ValueError);
  // An empty batch is refused for training, while forward accepts one and returns an empty {0, 2}
  // result.
  EXPECT_THROW((void)a.train_step(arr({}, {0, 3}).view(), arr({}, {0, 2}).view(), 1e-3), ValueError);
  EXPECT_THROW((void)a.train_step(coords.view(), arr({1, 2, 3, 4}, {2, 2}).view(), NAN), ValueError);
  EXPECT_EQ(a.forward(arr({}, {0, 3}).view()).shape(), (Shape{0, 2}));
  // All targets missing: no loss, no change of the weights.
  const auto before = a.weights();
  // With no target present the mean would be 0 / 0; the expected loss is exactly 0.0, not NaN.
  EXPECT_EQ(a.train_step(coords.view(), arr(std::vector<float>(4, NAN), {2, 2}).view(), 1e-2), 0.0);
  const auto after = a.weights();
  for (std::size_t i = 0; i < before.size(); ++i) ASSERT_EQ(before[i], after[i]);
}
