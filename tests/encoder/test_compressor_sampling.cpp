// Importance weights and the two-level cumulative distribution: building it
// from a model's errors, drawing from it and flattening it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "compressor_test_util.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"

using namespace vesk;
using vesk::test::FakeModel;
using vesk::test::quiet_compressor;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A record built by hand from weights, with a chosen block size.
ImportanceSampler record_of(const std::vector<float>& weights, std::int64_t block_size) {
  const std::size_t n = weights.size(), bs = static_cast<std::size_t>(block_size);
  const std::size_t blocks = (n + bs - 1) / bs;
  ImportanceSampler s;
  s.cdf_block_size = block_size;
  s.local_cdf = NDArray<float>(Shape{n});
  s.block_totals = NDArray<double>(Shape{blocks});
  s.block_cdf = NDArray<double>(Shape{blocks});
  double total = 0.0;
  for (std::size_t b = 0; b < blocks; ++b) {
    float run = 0.0f;
    for (std::size_t i = b * bs; i < std::min(n, (b + 1) * bs); ++i) s.local_cdf[i] = run += weights[i];
    s.block_totals[b] = run;
    s.block_cdf[b] = total += run;
  }
  return s;
}

// A uniform source that replays fixed values and counts the requests.
struct Script {
  std::vector<std::vector<double>> batches;
  std::vector<std::size_t> asked = {};
  UniformSource source() {
    return [this](std::size_t n) {
      asked.push_back(n);
      return batches.at(asked.size() - 1);
    };
  }
};

// Prediction = column 0 of each coordinate row (x) for every output.
ModelForward predict_x(std::size_t outputs) {
  return [outputs](ArrayView<const float> coords) {
    NDArray<float> out(Shape{coords.dim(0), outputs});
    for (std::size_t r = 0; r < coords.dim(0); ++r) {
      for (std::size_t d = 0; d < outputs; ++d) out(r, d) = coords(r, 0);
    }
    return out;
  };
}

std::vector<float> weights_of(const ImportanceSampler& s) {
  std::vector<float> w(s.local_cdf.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    const bool block_start = i % static_cast<std::size_t>(s.cdf_block_size) == 0;
    w[i] = block_start ? s.local_cdf[i] : s.local_cdf[i] - s.local_cdf[i - 1];
  }
  return w;
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing

TEST(HierarchicalCdf, ScriptedDrawsLandWhereTheRecordSays) {
  // Weights 1, 2, 1 in one block: local sums 1, 3, 4.
  const ImportanceSampler one = record_of({1, 2, 1}, 1 << 20);
  Script script{{{0.1, 0.2, 0.3, 0.4, 0.5}, {0.125, 0.25, 0.875, 0.975, 0.3}}};
  const auto idx = sample_hierarchical_cdf(script.source(), one, 5, 3);
  EXPECT_EQ(idx.to_vector(), (std::vector<std::int64_t>{0, 0, 1, 2, 2}));  // 0.5, 1.0, 1.2, 3.5, 3.9
  EXPECT_EQ(script.asked, (std::vector<std::size_t>{5, 5}));

  // Two blocks of two (totals 2 and 6): a draw equal to a running total picks
  // the block that ends there; a zero picks index 0.
  const ImportanceSampler two = record_of({1, 1, 3, 3}, 2);
  Script edge{{{0.25, 0.0, 0.999}, {1.0, 0.0, 0.3}}};
  EXPECT_EQ(sample_hierarchical_cdf(edge.source(), two, 3, 4).to_vector(), (std::vector<std::int64_t>{0, 1, 2}));

  // A smaller valid count cuts the range; a block past it yields valid_count - 1.
  Script cut{{{0.1, 0.9}, {0.99, 0.99}}};
  EXPECT_EQ(sample_hierarchical_cdf(cut.source(), two, 2, 1).to_vector(), (std::vector<std::int64_t>{0, 0}));

  Script none{{{}, {}}};
  EXPECT_EQ(sample_hierarchical_cdf(none.source(), one, 0, 3).size(), 0u);
  EXPECT_EQ(none.asked, (std::vector<std::size_t>{0, 0}));
  EXPECT_THROW(sample_hierarchical_cdf(none.source(), ImportanceSampler{}, 0, 1), IndexError);
}

TEST(HierarchicalCdf, FrequenciesFollowTheWeights) {
  // Weights 1, 0, 2, 3, 4 over blocks of two samples.
  const std::vector<float> w = {1, 0, 2, 3, 4};
  const ImportanceSampler s = record_of(w, 2);
  const std::int64_t n = 200000;
  std::mt19937_64 rng(1234), twin(1234);
  const auto idx = sample_hierarchical_cdf(rng, s, n, 5);
  ASSERT_EQ(idx.size(), static_cast<std::size_t>(n));
  std::vector<double> freq(5, 0.0);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    if (k > 0) {
      ASSERT_LE(idx[k - 1], idx[k]);  // ascending
    }
    freq[static_cast<std::size_t>(idx[k])] += 1.0 / static_cast<double>(n);
  }
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(freq[i], w[i] / 10.0, 0.005) << i;
  EXPECT_EQ(freq[1], 0.0);

  // Exactly 2 n generator calls, and the same seed gives the same draw.
  twin.discard(static_cast<unsigned long long>(2 * n));
  EXPECT_EQ(rng(), twin());
  std::mt19937_64 again(1234);
  EXPECT_EQ(sample_hierarchical_cdf(again, s, n, 5).to_vector(), idx.to_vector());
}

TEST(HierarchicalCdf, Flattening) {
  const ImportanceSampler two = record_of({1, 1, 3, 1, 2}, 2);
  EXPECT_EQ(flatten_hierarchical_cdf(two, 5).to_vector(), (std::vector<float>{1, 2, 5, 6, 8}));
  EXPECT_EQ(flatten_hierarchical_cdf(two, 9).size(), 5u);
  EXPECT_EQ(flatten_hierarchical_cdf(two, 3).to_vector(), (std::vector<float>{1, 2, 5}));
  EXPECT_EQ(two.local_cdf.to_vector(), (std::vector<float>{1, 2, 3, 4, 2}));  // untouched
  const ImportanceSampler one = record_of({0.5f, 0.25f}, 1 << 20);
  EXPECT_EQ(flatten_hierarchical_cdf(one, 2).to_vector(), one.local_cdf.to_vector());
}

// ---------------------------------------------------------------------------
// Building from a model

TEST(ImportanceWeights, ErrorRaisedToAlphaPlusEpsilon) {
  // Four cells in one frame; targets 0, the prediction is the cell's x.
  NDArray<float> coords(Shape{4, 2}, std::vector<float>{0.0f, 0.1f, 0.5f, 0.1f, 1.0f, 0.1f, 2.0f, 0.1f});
  NDArray<float> times(Shape{1}, 0.0f);
  NDArray<float> values(Shape{4, 2}, 0.0f);
  const std::vector<std::uint32_t> all = {0, 1, 2, 3};
  struct Case {
    double alpha;
    std::vector<float> weights;
  };
  const std::vector<Case> cases = {
      {1.0, {1e-8f, 0.25f + 1e-8f, 1.0f + 1e-8f, 4.0f + 1e-8f}},
      {2.0, {1e-8f, 0.0625f + 1e-8f, 1.0f + 1e-8f, 16.0f + 1e-8f}},
      {0.0, {1.0f, 1.0f, 1.0f, 1.0f}},
  };
  for (const auto& k : cases) {
    const ImportanceSampler s = build_importance_sampler(predict_x(2), values, all, coords, times, 4, 1000, k.alpha);
    EXPECT_EQ(s.cdf_block_size, 1 << 20);
    float run = 0.0f;
    std::vector<float> sums;
    for (float w : k.weights) sums.push_back(run += w);
    EXPECT_EQ(s.local_cdf.to_vector(), sums) << "alpha " << k.alpha;
    ASSERT_EQ(s.block_totals.size(), 1u);
    EXPECT_EQ(s.block_totals[0], static_cast<double>(sums.back()));
    EXPECT_EQ(s.block_cdf[0], s.block_totals[0]);
  }
}

TEST(ImportanceWeights, PositionsCoordinatesAndChunks) {
  // Three frames of 8 cells; position 2 * 8 + 5 is cell 5 at time 2.
  NDArray<float> coords(Shape{8, 2});
  for (std::size_t s = 0; s < 8; ++s) coords(s, 0) = 0.1f * float(s), coords(s, 1) = 0.5f;
  NDArray<float> times(Shape{3}, std::vector<float>{0.0f, 0.5f, 1.0f});
  NDArray<float> values(Shape{24, 1}, 0.0f);
  std::vector<std::vector<float>> seen;
  const ModelForward record = [&seen](ArrayView<const float> c) {
    for (std::size_t r = 0; r < c.dim(0); ++r) seen.push_back({c(r, 0), c(r, 1), c(r, 2)});
    NDArray<float> out(Shape{c.dim(0), 1});
    for (std::size_t r = 0; r < c.dim(0); ++r) out(r, 0) = c(r, 0) + c(r, 2);
    return out;
  };
  const std::vector<std::int64_t> unsorted = {21, 3, 21};
  const ImportanceSampler s = build_importance_sampler(record, values, unsorted, coords, times, 8, 1, 1.0);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::vector<float>{0.5f, 0.5f, 1.0f}));
  EXPECT_EQ(seen[1], (std::vector<float>{0.3f, 0.5f, 0.0f}));
  const std::vector<float> w = weights_of(s);
  EXPECT_FLOAT_EQ(w[0], 1.5f * 1.5f + 1e-8f);  // weight i sits at index i
  EXPECT_NEAR(w[1], 0.09f, 1e-6f);
  EXPECT_NEAR(w[2], w[0], 1e-6f);

  // The same positions as unsigned 32-bit, and the targets as float16: same record.
  const std::vector<std::uint32_t> narrow = {21, 3, 21};
  NDArray<half> values16(Shape{24, 1}, half(0.0f));
  const ImportanceSampler t = build_importance_sampler(record, values16, narrow, coords, times, 8, 1, 1.0);
  EXPECT_EQ(t.local_cdf.to_vector(), s.local_cdf.to_vector());

  // Evaluation chunks: four batches, between 8,192 and 65,536 rows.
  struct Chunk {
    std::int64_t batch;
    std::size_t count;
    std::vector<std::size_t> rows;
  };
  const std::vector<Chunk> chunks = {{1000, 10000, {8192, 1808}},
                                     {4096, 20000, {16384, 3616}},
                                     {16384, 100000, {65536, 34464}},
                                     {0, 9000, {8192, 808}}};
  for (const auto& k : chunks) {
    NDArray<float> flat(Shape{k.count, 1}, 0.0f);
    NDArray<float> one_cell(Shape{1, 2}, 0.5f);
    NDArray<float> many_times(Shape{k.count}, 0.0f);
    std::vector<std::int64_t> positions(k.count);
    for (std::size_t i = 0; i < k.count; ++i) positions[i] = std::int64_t(i);
    std::vector<std::size_t> rows;
    const ModelForward zeros = [&rows](ArrayView<const float> c) {
      rows.push_back(c.dim(0));
      return NDArray<float>(Shape{c.dim(0), 1});
    };
    build_importance_sampler(zeros, flat, positions, one_cell, many_times, 1, k.batch, 1.0);
    EXPECT_EQ(rows, k.rows) << "batch " << k.batch;
  }
}

TEST(ImportanceWeights, BlocksRestartAfterTwoToTheTwenty) {
  const std::size_t n = (std::size_t{1} << 20) + 1;
  NDArray<float> values(Shape{n, 1}, 0.0f);
  values[n - 1] = 3.0f;
  std::vector<std::uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = std::uint32_t(i);
  NDArray<float> coords(Shape{1, 2}, 0.5f);
  NDArray<float> times(Shape{n}, 0.0f);
  const ModelForward zeros = [](ArrayView<const float> c) { return NDArray<float>(Shape{c.dim(0), 1}); };
  const ImportanceSampler s = build_importance_sampler(zeros, values, positions, coords, times, 1, 16384, 1.0);
  ASSERT_EQ(s.block_totals.size(), 2u);
  EXPECT_EQ(s.local_cdf[n - 1], 9.0f + 1e-8f);  // its own weight, not block 0's total plus it
  EXPECT_EQ(s.block_totals[0], static_cast<double>(s.local_cdf[n - 2]));
  EXPECT_EQ(s.block_totals[1], static_cast<double>(s.local_cdf[n - 1]));
  EXPECT_EQ(s.block_cdf[1], s.block_totals[0] + s.block_totals[1]);

  // Draws that pick block 1 return its only sample.
  std::mt19937_64 rng(5);
  const auto idx = sample_hierarchical_cdf(rng, s, 1000, std::int64_t(n));
  std::size_t last = 0;
  for (auto i : idx) last += i == std::int64_t(n - 1);
  EXPECT_GT(last, 900u);  // 9 of about 9.01 total weight
}

TEST(ImportanceWeights, NonFiniteTargetsDoNotFlattenTheDistribution) {
  // Two outputs per row; row 1 has one NaN target. Its error is taken over
  // the finite target only, and the other rows keep their own weights.
  NDArray<float> coords(Shape{3, 2}, std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 2.0f, 0.0f});
  NDArray<float> times(Shape{1}, 0.0f);
  NDArray<float> values(Shape{3, 2}, std::vector<float>{0.0f, 0.0f, kNaN, 0.0f, 0.0f, 0.0f});
  const std::vector<std::int64_t> all = {0, 1, 2};
  const ImportanceSampler s = build_importance_sampler(predict_x(2), values, all, coords, times, 3, 1, 1.0);
  const std::vector<float> w = weights_of(s);
  EXPECT_EQ(w[0], 1e-8f);
  EXPECT_FLOAT_EQ(w[1], 1.0f);
  EXPECT_FLOAT_EQ(w[2], 4.0f);

  // A row without any finite target has nothing to learn: it weighs 1e-8.
  values(1, 1) = kNaN;
  EXPECT_EQ(weights_of(build_importance_sampler(predict_x(2), values, all, coords, times, 3, 1, 1.0))[1], 1e-8f);

  // A diverged model (NaN predictions) does give a uniform draw.
  const ModelForward nan_model = [](ArrayView<const float> c) { return NDArray<float>(Shape{c.dim(0), 2}, kNaN); };
  const ImportanceSampler u = build_importance_sampler(nan_model, values, all, coords, times, 3, 1, 1.0);
  EXPECT_EQ(u.local_cdf.to_vector(), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(ImportanceWeights, BadArgumentsAndTheCompressorsModel) {
  NDArray<float> coords(Shape{2, 2}, 0.5f);
  NDArray<float> times(Shape{2}, 0.0f);
  NDArray<float> values(Shape{4, 1}, 0.0f);
  const std::vector<std::int64_t> none, outside = {4}, bad_frame = {1};
  EXPECT_THROW(build_importance_sampler(predict_x(1), values, none, coords, times, 2, 1, 1.0), ValueError);
  EXPECT_THROW(build_importance_sampler(predict_x(1), values, outside, coords, times, 2, 1, 1.0), IndexError);
  NDArray<float> one_time(Shape{0});
  EXPECT_THROW(build_importance_sampler(predict_x(1), values, bad_frame, coords, one_time, 2, 1, 1.0), IndexError);
  const std::vector<std::int64_t> ok = {0, 3};
  EXPECT_THROW(build_importance_sampler(predict_x(3), values, ok, coords, times, 2, 1, 1.0), ValueError);

  VESKCompressor c = quiet_compressor("native_cpu");
  EXPECT_THROW(c.native_importance_sampler(values, ok, coords, times, 2, 1, 1.0), RuntimeError);
  auto fake = std::make_shared<FakeModel>();
  fake->on_forward = predict_x(1);
  c.model = fake;
  const ImportanceSampler via_model = c.native_importance_sampler(values, ok, coords, times, 2, 1, 1.0);
  EXPECT_EQ(fake->forward_rows, std::vector<std::size_t>{2});
  EXPECT_EQ(via_model.local_cdf.to_vector(),
            build_importance_sampler(predict_x(1), values, ok, coords, times, 2, 1, 1.0).local_cdf.to_vector());
}
