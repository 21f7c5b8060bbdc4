// Quality metrics records and the sampled quality measurement: frame and
// position choice, the record against a literal replay of the same samples,
// limits and missing data.

#include <gtest/gtest.h>

#include <set>

#include "replay_fixture.hpp"

namespace vesk::test {
namespace {

Json metrics(VESKCompressor& c, int n_frames, std::int64_t batch_size) {
  Json record;
  printed([&] { record = c.compute_quality_metrics_native(n_frames, batch_size); });
  return record;
}

// A model of one output per row that notes the frame (t * 8) and the
// position (column of a one-row grid of `width` positions) of every query.
struct Recorder {
  std::vector<std::int64_t> frames, positions;
  std::shared_ptr<FakeModel> model(std::size_t width) {
    auto m = std::make_shared<FakeModel>();
    m->on_forward = [this, width](ArrayView<const float> coords) {
      for (std::size_t i = 0; i < coords.dim(0); ++i) {
        frames.push_back(std::lround(coords(i, 2) * 8.0f));
        positions.push_back(std::lround(coords(i, 0) * static_cast<float>(width) - 0.5f));
      }
      return NDArray<float>(Shape{coords.dim(0), 1}, 0.0f);
    };
    return m;
  }
};

std::vector<std::int64_t> range(std::int64_t n) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) out[static_cast<std::size_t>(k)] = k;
  return out;
}

TEST(MetricsRecord, FinalizeArrayMetrics) {
  const Json record = VESKCompressor::finalize_array_metrics(
      std::vector<double>{16.0, 0.0}, std::vector<double>{6.0, 0.0}, std::vector<double>{3.0, 0.0}, 4, "model");
  EXPECT_EQ(json_dumps(record, -1),
            R"({"unit": "physical", "source": "model", "n_valid": 4, "bands": [{"rmse": 2.0, "mae": 1.5, "max": 3.0}, )"
            R"({"rmse": 0.0, "mae": 0.0, "max": 0.0}]})");
  for (const std::int64_t count : {0, -1}) {
    EXPECT_TRUE(VESKCompressor::finalize_array_metrics({}, {}, {}, count, "model").is_null());
  }
  EXPECT_EQ(VESKCompressor::finalize_array_metrics({}, {}, {}, 3, "residual")["bands"], Json::array());
  EXPECT_THROW(VESKCompressor::finalize_array_metrics(std::vector<double>{1.0, 2.0}, std::vector<double>{1.0},
                                                      std::vector<double>{1.0, 2.0}, 3, "model"),
               IndexError);

  // A band with fewer values of its own divides by them and says so; one
  // without any reports zeros, never NaN.
  const Json own = VESKCompressor::finalize_array_metrics(
      std::vector<double>{16.0, 8.0, 0.0}, std::vector<double>{8.0, 4.0, 0.0}, std::vector<double>{4.0, 2.0, 0.0}, 4,
      "residual", std::vector<std::int64_t>{4, 2, 0});
  EXPECT_EQ(json_dumps(own["bands"], -1),
            R"([{"rmse": 2.0, "mae": 2.0, "max": 4.0}, {"rmse": 2.0, "mae": 2.0, "max": 2.0, "n_valid": 2}, )"
            R"({"rmse": 0.0, "mae": 0.0, "max": 0.0, "n_valid": 0}])");
}

TEST(MetricsSampled, MatchesALiteralReplayOfTheSameSamples) {
  // 2 x 2 blocks over an odd image, missing pixels and a missing value.
  Cube cube = smooth_cube(7, 9, 11, 2, 21);
  plant_spikes(cube);
  cube.nodata[(3 * 9 + 0) * 11 + 0] = true;
  cube.nodata[(3 * 9 + 4) * 11 + 4] = true;
  cube.at(6, 8, 10, 1) = kNaNf;
  VESKCompressor c = prepared_in_memory(cube, {2, 2});
  auto& model = static_cast<TableModel&>(*c.model);
  ScopedEnv samples("VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME", "10");

  const Json record = metrics(c, 3, 1048576);
  EXPECT_EQ(model.calls, (std::vector<std::size_t>{10, 10, 10}));  // one call per frame

  // Frames 0, 3 and 6; in each, 10 of the valid block positions, index
  // i * valid / 10 of their list.
  const std::size_t grid_h = 5, grid_w = 6, spatial = grid_h * grid_w;
  const NDArray<float> rows = prepared_rows(c);
  std::set<std::array<std::size_t, 3>> sampled;  // (t, y, x) of sampled pixels
  for (const std::size_t t : {0u, 3u, 6u}) {
    std::vector<std::size_t> listed;
    for (std::size_t p = 0; p < spatial; ++p) {
      if ((*c.cpu_mask)[t * spatial + p]) listed.push_back(p);
    }
    ASSERT_GT(listed.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      const std::size_t p = listed[i * listed.size() / 10];
      for (std::size_t s = 0; s < 4; ++s) sampled.insert({t, (p / grid_w) * 2 + s / 2, (p % grid_w) * 2 + s % 2});
    }
  }
  const Tally expect = literal_replay(
      c, model, cube.T, cube.H, cube.W, cube.C, {1.0f, 1.0f},
      [&](std::size_t t, std::size_t y, std::size_t x) {
        return sampled.count({t, y, x}) != 0 && !cube.nodata[(t * cube.H + y) * cube.W + x];
      },
      [&](std::size_t t, std::size_t y, std::size_t x, std::size_t b) {
        return rows(t * spatial + (y / 2) * grid_w + x / 2, ((y % 2) * 2 + x % 2) * cube.C + b);
      });
  EXPECT_GT(expect.valid_total, 100);
  expect_record(record, "sampled(3 frames, up to 10 spatial queries/frame)", expect.valid_total, expect.model_sse,
                expect.model_sae, expect.model_max, expect.band_count, true);

  // Repeatable, and small batches change nothing but the last bits.
  EXPECT_EQ(metrics(c, 3, 1048576), record);
  model.calls.clear();
  const Json batched = metrics(c, 3, 4);
  EXPECT_EQ(model.calls, (std::vector<std::size_t>{4, 4, 2, 4, 4, 2, 4, 4, 2}));
  expect_record(batched, "sampled(3 frames, up to 10 spatial queries/frame)", expect.valid_total, expect.model_sse,
                expect.model_sae, expect.model_max, expect.band_count, true);

  // Through the facade, with its defaults: every frame, every position.
  std::optional<Json> all;
  printed([&] { all = c.compute_quality_metrics(); });
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["source"], "sampled(7 frames, up to 10 spatial queries/frame)");
}

TEST(MetricsSampled, FrameChoice) {
  // The sample text names the default spatial limit.
  const VesklibEnv env;
  struct Case {
    std::size_t frames;
    int n_frames;
    std::vector<std::int64_t> chosen;
  };
  std::vector<std::int64_t> all_but_12 = range(25);
  all_but_12.erase(all_but_12.begin() + 12);
  const std::vector<Case> cases = {
      {100, 24, {0, 4, 9, 13, 17, 22, 26, 30, 34, 39, 43, 47, 52, 56, 60, 65, 69, 73, 77, 82, 86, 90, 95, 99}},
      {6, 5, {0, 1, 2, 4, 5}},
      {4, 3, {0, 2, 3}},
      {25, 24, all_but_12},
      {10, 24, range(10)},
      {1, 24, {0}},
      {5, 1, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} frames, n_frames {}", k.frames, k.n_frames));
    VESKCompressor c = hand_layout({.T = k.frames, .values = std::vector<float>(k.frames, 1.0f)});
    Recorder seen;
    c.model = seen.model(1);
    const Json record = metrics(c, k.n_frames, 1048576);
    EXPECT_EQ(seen.frames, k.chosen);
    EXPECT_EQ(record["n_valid"], k.chosen.size());
    EXPECT_EQ(record["source"], fmt::format("sampled({} {}, up to 1048576 spatial queries/frame)", k.chosen.size(),
                                            k.chosen.size() == 1 ? "frame" : "frames"));
  }

  // No frame to measure: no record. A negative count is refused, with or
  // without frames.
  VESKCompressor c = hand_layout({.T = 3, .values = {1, 1, 1}});
  EXPECT_TRUE(metrics(c, 0, 1048576).is_null());
  EXPECT_EQ(error_text<ValueError>([&] { c.compute_quality_metrics_native(-1, 1048576); }),
            "n_frames must not be negative, got -1");
  c.meta_info["timestamps"] = Json::array();
  EXPECT_TRUE(metrics(c, 24, 1048576).is_null());
  EXPECT_THROW(c.compute_quality_metrics_native(-1, 1048576), ValueError);
}

TEST(MetricsSampled, PositionsAndLimits) {
  // A fully valid frame of 100 positions, 30 samples.
  {
    ScopedEnv limit("VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME", "30");
    VESKCompressor c = hand_layout({.W = 100, .values = std::vector<float>(100, 1.0f)});
    Recorder seen;
    c.model = seen.model(100);
    metrics(c, 24, 1048576);
    EXPECT_EQ(seen.positions, (std::vector<std::int64_t>{0,  3,  6,  10, 13, 16, 20, 23, 26, 30, 33, 36, 40, 43, 46,
                                                         50, 53, 56, 60, 63, 66, 70, 73, 76, 80, 83, 86, 90, 93, 96}));
  }
  // Valid positions 2, 3, 5, 8, 13, 21, 34 of 40, 3 samples.
  {
    ScopedEnv limit("VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME", "3");
    std::vector<bool> valid(40, false);
    for (const int p : {2, 3, 5, 8, 13, 21, 34}) valid[static_cast<std::size_t>(p)] = true;
    VESKCompressor c = hand_layout({.W = 40, .values = std::vector<float>(40, 1.0f), .valid = valid});
    Recorder seen;
    c.model = seen.model(40);
    metrics(c, 24, 1048576);
    EXPECT_EQ(seen.positions, (std::vector<std::int64_t>{2, 5, 13}));
  }
  // The batch limit and the caller's batch size, the smaller wins.
  {
    VESKCompressor c = hand_layout({.W = 1000, .values = std::vector<float>(1000, 1.0f)});
    auto& model = static_cast<TableModel&>(*c.model);
    {
      ScopedEnv cap("VESKLIB_NATIVE_QUALITY_BATCH_MAX", "512");
      metrics(c, 24, 1048576);
      EXPECT_EQ(model.calls, (std::vector<std::size_t>{512, 488}));
    }
    model.calls.clear();
    metrics(c, 24, 400);
    EXPECT_EQ(model.calls, (std::vector<std::size_t>{400, 400, 200}));

    for (const std::int64_t bad : {0, -3}) {
      EXPECT_EQ(error_text<ValueError>([&] { c.compute_quality_metrics_native(24, bad); }),
                fmt::format("batch_size must be positive, got {}", bad));
    }
    // Limits are checked on every call, frames or not.
    c.meta_info["timestamps"] = Json::array();
    for (const char* value : {"0", "-5"}) {
      ScopedEnv cap("VESKLIB_NATIVE_QUALITY_BATCH_MAX", value);
      EXPECT_EQ(error_text<ValueError>([&] { c.compute_quality_metrics_native(24, 1048576); }),
                "VESKLIB_NATIVE_QUALITY_BATCH_MAX must be positive");
    }
    ScopedEnv samples("VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME", "0");
    EXPECT_EQ(error_text<ValueError>([&] { c.compute_quality_metrics_native(24, 1048576); }),
              "VESKLIB_NATIVE_QUALITY_SAMPLES_PER_FRAME must be positive");
  }
}

TEST(MetricsSampled, MissingValuesAreNotMeasured) {
  const VesklibEnv env;
  // Two bands; pixel 0 misses band 0, pixel 1 is complete, band 1 of pixel 2
  // is infinite in the model; pixel 3 is all missing.
  VESKCompressor c = hand_layout({.W = 4,
                                  .C = 2,
                                  .values = {kNaNf, 2, 1, -3, 0.5f, 0, kNaNf, kNaNf},
                                  .predictions = {0, 0, 0, 0, 0, std::numeric_limits<float>::infinity(), 0, 0}});
  const Json record = metrics(c, 24, 1048576);
  expect_record(record, "sampled(1 frame, up to 1048576 spatial queries/frame)", 3, {1.25, 13.0}, {1.5, 5.0},
                {1.0, 3.0}, {2, 2}, true);

  // A band without a single value reports zeros; the record stays.
  VESKCompressor one_band_missing = hand_layout({.W = 2, .C = 2, .values = {1, kNaNf, 1, kNaNf}});
  expect_record(metrics(one_band_missing, 24, 1048576), "sampled(1 frame, up to 1048576 spatial queries/frame)", 2,
                {2.0, 0.0}, {2.0, 0.0}, {1.0, 0.0}, {2, 0}, true);

  // Nothing measurable at all: no record, and none from the facade.
  VESKCompressor none = hand_layout({.W = 2, .values = {kNaNf, kNaNf}});
  EXPECT_TRUE(metrics(none, 24, 1048576).is_null());
  std::optional<Json> facade = Json("placeholder");
  printed([&] { facade = none.compute_quality_metrics(); });
  EXPECT_FALSE(facade);
}

}  // namespace
}  // namespace vesk::test
