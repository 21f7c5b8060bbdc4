// The residual computation's rules on layouts written by hand: exact sums of
// small examples, thresholds, missing data, batch sizes and failures.

#include <gtest/gtest.h>

#include "replay_fixture.hpp"

namespace vesk::test {
namespace {

const float kInf = std::numeric_limits<float>::infinity();

// A table model over the coordinate tables of a prepared compressor.
std::shared_ptr<TableModel> model_over(const VESKCompressor& c, const std::vector<float>& outputs) {
  const std::size_t spatial = c.xyz_cache->dim(0), frames = c.time_lut->size();
  NDArray<float> coords(Shape{frames * spatial, 3});
  for (std::size_t r = 0; r < frames * spatial; ++r) {
    coords(r, 0) = (*c.xyz_cache)(r % spatial, 0);
    coords(r, 1) = (*c.xyz_cache)(r % spatial, 1);
    coords(r, 2) = (*c.time_lut)[r / spatial];
  }
  const std::size_t width = outputs.size() / (frames * spatial);
  return std::make_shared<TableModel>(std::move(coords), NDArray<float>(Shape{frames * spatial, width}, outputs));
}

ResidualResult run(VESKCompressor& c, const ResidualOptions& options, std::string* out = nullptr) {
  ResidualResult r;
  const std::string text = printed([&] { r = c.compute_residuals(options); });
  if (out != nullptr) *out = text;
  return r;
}

TEST(ResidualsRules, WorkedExamplesOfTheBlockRoute) {
  // One band, blocks of 1 x 2 over a 1 x 3 image: the second block's slot 1
  // is padding, and its large error must not count.
  {
    VESKCompressor c = hand_layout({.W = 3, .block = {1, 2}, .values = {0.25f, -0.75f, 1.5f, 9.0f}});
    std::string out;
    const ResidualResult r = run(c, {.threshold = 0.5}, &out);
    EXPECT_EQ(r.positions.to_vector(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(r.values.to_vector(), (std::vector<float>{-0.75f, 1.5f}));
    EXPECT_EQ(line_starting(out, " -> Outlier escape track: "),
              " -> Outlier escape track: 2 values (66.6667% of values)");
    EXPECT_EQ(line_starting(out, " -> Total Pixels to scan: "), " -> Total Pixels to scan: 2");
    expect_record(c.quality_metrics_base, "model", 3, {2.875}, {2.5}, {1.5}, {3}, false);
    expect_record(c.quality_metrics_resid, "residual", 3, {0.0625}, {0.25}, {0.25}, {3}, false);
  }
  // The same batch as frame 1 of a streamed source of two frames; frame 0 is
  // reproduced exactly.
  {
    Cube cube{2, 1, 3, 1, {0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 1.0f}, std::vector<bool>(6, false)};
    auto source = std::make_shared<MemorySource>(cube, std::make_pair(0.0, 1.0));
    VESKCompressor c = quiet_compressor();
    c.meta_info = Json{{"t_norms", {0.0, 1.0}}};
    c.streaming_source = source;
    printed([&] { c.prepare_training_data_native(false, 3, false, {1, 2}); });
    c.config = Json{{"block_size", {1, 2}}};
    c.model = model_over(c, {0.5f, 0.5f, 0.5f, 100.0f, 0.25f, 1.0f, -0.5f, -9.0f});
    std::string out;
    const ResidualResult r = run(c, {.threshold = 0.5}, &out);
    EXPECT_EQ(r.positions.to_vector(), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(r.values.to_vector(), (std::vector<float>{-0.75f, 1.5f}));
    EXPECT_EQ(line_starting(out, " -> Streaming outlier track: "), " -> Streaming outlier track: 2 values (33.3333%)");
    expect_record(c.quality_metrics_base, "model", 6, {2.875}, {2.5}, {1.5}, {6}, false);
    expect_record(c.quality_metrics_resid, "residual", 6, {0.0625}, {0.25}, {0.25}, {6}, false);
  }
  // 2 x 2 blocks, every value escaping: a block's pixels come together,
  // although they lie on two image rows.
  {
    VESKCompressor c = hand_layout({.H = 2, .W = 4, .block = {2, 2}, .values = {1, 2, 3, 4, 5, 6, 7, 8}});
    const ResidualResult r = run(c, {.threshold = 0.0});
    EXPECT_EQ(r.positions.to_vector(), (std::vector<std::int64_t>{0, 1, 4, 5, 2, 3, 6, 7}));
    EXPECT_EQ(r.values.to_vector(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

TEST(ResidualsRules, PerPixelRouteAndBlockRouteAgree) {
  // Two bands, thresholds 0.5 and 1.0; pixels 5 and 9 valid with errors
  // (0.5, -0.25) and (NaN, 2.0). 0.5 equals its threshold and escapes; the
  // NaN is missing: band 0 has one value, band 1 two.
  std::vector<float> values(20, 0.0f);
  values[10] = 0.5f;
  values[11] = -0.25f;
  values[18] = kNaNf;
  values[19] = 2.0f;
  std::vector<bool> valid(10, false);
  valid[5] = valid[9] = true;
  for (const std::optional<std::string>& fast : {std::optional<std::string>{}, std::optional<std::string>{"0"}}) {
    SCOPED_TRACE(fast.value_or("unset"));
    ScopedEnv env("VESKLIB_RESIDUAL_FAST_PATH", fast);
    VESKCompressor c = hand_layout({.W = 10, .C = 2, .values = values, .valid = valid, .pixel_mask = true});
    const ResidualResult r = run(c, {.threshold = std::vector<double>{0.5, 1.0}});
    EXPECT_EQ(r.positions.to_vector(), (std::vector<std::int64_t>{10, 19}));
    EXPECT_EQ(r.values.to_vector(), (std::vector<float>{0.5f, 2.0f}));
    expect_record(c.quality_metrics_base, "model", 2, {0.25, 4.0625}, {0.5, 2.25}, {0.5, 2.0}, {1, 2}, false);
    expect_record(c.quality_metrics_resid, "residual", 2, {0.0, 0.0625}, {0.0, 0.25}, {0.0, 0.25}, {1, 2}, false);
    // Only the valid rows reach the model.
    EXPECT_EQ(static_cast<TableModel&>(*c.model).calls, (std::vector<std::size_t>{2}));
  }
}

TEST(ResidualsRules, Thresholds) {
  // Errors of one pixel, three bands: 0.25, -0.5, 0.0.
  const std::vector<float> errors = {0.25f, -0.5f, 0.0f};
  struct Case {
    const char* name;
    ResidualThreshold threshold;
    std::vector<std::int64_t> escaped;  // bands
  };
  const float below_half = std::nextafter(0.5f, 0.0f);
  const std::vector<Case> cases = {
      {"one number for all bands", 0.3, {1}},
      {"one per band, in order", std::vector<double>{0.2, 0.6, 1.0}, {0}},
      {"a single entry repeated", std::vector<double>{0.25}, {0, 1}},
      {"equal to the threshold escapes", std::vector<double>{1.0, 0.5, 1.0}, {1}},
      {"a 32-bit step above it does not", std::vector<double>{1.0, std::nextafter(0.5f, 1.0f), 1.0}, {}},
      {"one step below the error escapes", std::vector<double>{1.0, below_half, 1.0}, {1}},
      {"zero lets exact zeros escape", std::vector<double>{1.0, 1.0, 0.0}, {2}},
      {"NaN lets everything escape", std::vector<double>{std::nan(""), 1.0, 1.0}, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VESKCompressor c = hand_layout({.C = 3, .values = errors});
    const ResidualResult r = run(c, {.threshold = k.threshold});
    EXPECT_EQ(r.positions.to_vector(), k.escaped);
  }

  VESKCompressor c = hand_layout({.C = 3, .values = errors});
  EXPECT_EQ(error_text<ValueError>([&] {
              c.compute_residuals({.threshold = std::vector<double>{0.1, 0.2}});
            }),
            "residual threshold has 2 values for 3 bands");
  EXPECT_EQ(error_text<ValueError>([&] { c.compute_residuals({.threshold = std::vector<double>{}}); }),
            "residual threshold has 0 values for 3 bands");
}

TEST(ResidualsRules, MissingValuesStayOutOfTrackAndRecords) {
  // Block route, 1 x 2 blocks: an infinite model output and a NaN source
  // value at valid slots are missing data, never outliers.
  VESKCompressor c = hand_layout({.W = 4,
                                  .C = 2,
                                  .block = {1, 2},
                                  .values = {1, kNaNf, 2, 3, 0, 0, 0.125f, 0},
                                  .predictions = {0, 0, 0, 0, kInf, -kInf, 0, 0}});
  ResidualResult r = run(c, {.threshold = 0.5});
  EXPECT_EQ(r.positions.to_vector(), (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ(r.values.to_vector(), (std::vector<float>{1, 2, 3}));
  // Pixel 2 has no finite value; bands counted 3 and 2 times.
  expect_record(c.quality_metrics_base, "model", 3, {5.015625, 9.0}, {3.125, 3.0}, {2.0, 3.0}, {3, 2}, false);
  expect_record(c.quality_metrics_resid, "residual", 3, {0.015625, 0.0}, {0.125, 0.0}, {0.125, 0.0}, {3, 2}, false);
  for (const Json* record : {&c.quality_metrics_base, &c.quality_metrics_resid}) {
    for (const Json& band : (*record)["bands"]) {
      for (const char* key : {"rmse", "mae", "max"}) EXPECT_TRUE(std::isfinite(band[key].get<double>()));
    }
  }

  // Nothing measurable: an empty track, no records, and no NaN anywhere.
  VESKCompressor all_missing = hand_layout({.W = 2, .values = {kNaNf, kNaNf}, .pixel_mask = true});
  all_missing.quality_metrics_base = "earlier";
  std::string out;
  r = run(all_missing, {}, &out);
  EXPECT_EQ(r.positions.size(), 0u);
  EXPECT_EQ(r.values.size(), 0u);
  EXPECT_EQ(line_starting(out, " -> Outlier escape track: "), " -> Outlier escape track: 0 values (0.0000% of values)");
  EXPECT_TRUE(all_missing.quality_metrics_base.is_null());
  EXPECT_TRUE(all_missing.quality_metrics_resid.is_null());
}

TEST(ResidualsRules, BatchSizes) {
  // 2500 rows in batches of 1000; the middle batch has no valid row and
  // costs no model call.
  std::vector<bool> valid(2500, true);
  std::fill(valid.begin() + 1000, valid.begin() + 2000, false);
  VESKCompressor c = hand_layout({.T = 5, .H = 10, .W = 50, .values = std::vector<float>(2500, 0.0f), .valid = valid});
  run(c, {.batch_size = 1000});
  EXPECT_EQ(static_cast<TableModel&>(*c.model).calls, (std::vector<std::size_t>{1000, 500}));

  // Whatever the caller asks, at most 65536 positions per model call.
  VESKCompressor big = hand_layout({.H = 280, .W = 250, .values = std::vector<float>(70000, 0.0f), .pixel_mask = true});
  run(big, {});
  EXPECT_EQ(static_cast<TableModel&>(*big.model).calls, (std::vector<std::size_t>{65536, 4464}));

  // A batch size below 1 is refused before anything is printed or changed.
  auto source = std::make_shared<MemorySource>(smooth_cube(2, 3, 3, 1, 1), std::make_pair(0.0, 500.0));
  VESKCompressor streamed = prepared_streaming(source, {1, 1});
  for (VESKCompressor* k : {&c, &streamed}) {
    for (const std::int64_t bad : {0, -5}) {
      k->quality_metrics_base = "earlier";
      std::string out;
      EXPECT_EQ(error_text<ValueError>([&] { k->compute_residuals({.batch_size = bad}); }, &out),
                fmt::format("batch_size must be positive, got {}", bad));
      EXPECT_EQ(out, "");
      EXPECT_EQ(k->quality_metrics_base, "earlier");
    }
  }
}

TEST(ResidualsRules, EmptyCubesAndFailures) {
  // No frames: nothing to scan, no model call, an empty track.
  VESKCompressor empty = hand_layout({.T = 0, .values = {}});
  std::string out;
  const ResidualResult r = run(empty, {}, &out);
  EXPECT_EQ(line_starting(out, " -> Total Pixels to scan: "), " -> Total Pixels to scan: 0");
  EXPECT_EQ(r.positions.size(), 0u);
  EXPECT_TRUE(static_cast<TableModel&>(*empty.model).calls.empty());
  EXPECT_TRUE(empty.quality_metrics_base.is_null());

  // Prepared rows that are not timestamps x positions: trailing frames would
  // be dropped (or rows never read) without a word.
  for (const std::size_t frames : {1u, 3u}) {
    VESKCompressor mismatched = hand_layout({.T = 2, .W = 1, .values = {1, 2}});
    mismatched.meta_info["timestamps"] = Json::array();
    for (std::size_t t = 0; t < frames; ++t) mismatched.meta_info["timestamps"].push_back(t);
    const std::string err = error_text<ValueError>([&] { mismatched.compute_residuals(); }, &out);
    EXPECT_NE(err.find("holds 2 rows"), std::string::npos) << err;
  }

  // A failing model ends the call; earlier records stay.
  VESKCompressor c = hand_layout({.W = 3, .values = {1, 2, 3}});
  c.quality_metrics_base = "earlier";
  c.quality_metrics_resid = "earlier too";
  auto broken = std::make_shared<FakeModel>();
  broken->on_forward = [](ArrayView<const float>) -> NDArray<float> { throw RuntimeError("device lost"); };
  c.model = broken;
  EXPECT_EQ(error_text<RuntimeError>([&] { c.compute_residuals(); }, &out), "device lost");
  EXPECT_EQ(line_starting(out, " -> Outlier escape track: "), "");
  EXPECT_EQ(c.quality_metrics_base, "earlier");
  EXPECT_EQ(c.quality_metrics_resid, "earlier too");

  // A model answering the wrong width.
  broken->on_forward = [](ArrayView<const float> coords) { return NDArray<float>(Shape{coords.dim(0), 2}, 0.0f); };
  EXPECT_EQ(error_text<ValueError>([&] { c.compute_residuals({}); }),
            "the model returned 6 values for 3 coordinates of 1 outputs each");

  // Ranges: a single pair serves every band in memory, not for a stream;
  // a per-band table must match the band count.
  c.model = std::make_shared<TableModel>(NDArray<float>(Shape{0, 3}), NDArray<float>(Shape{0, 1}));
  c.meta_info["data_range"] = Json::array({Json::array({0, 1}), Json::array({0, 1})});
  EXPECT_EQ(error_text<ValueError>([&] { c.compute_residuals({}); }), "meta_info 'data_range' has 2 pairs for 1 bands");
  c.meta_info.erase("n_bands");
  EXPECT_THROW(c.compute_residuals(), KeyError);

  auto source = std::make_shared<MemorySource>(smooth_cube(2, 3, 3, 1, 1), std::make_pair(0.0, 500.0));
  VESKCompressor streamed = prepared_streaming(source, {1, 1});
  streamed.meta_info["data_range"] = Json::array({0, 500});
  EXPECT_THROW(streamed.compute_residuals(), IndexError);
  EXPECT_TRUE(source->reads.empty());
}

TEST(ResidualsRules, FacadeChoosesTheStreamingRoad) {
  auto source = std::make_shared<MemorySource>(smooth_cube(3, 4, 4, 1, 3), std::make_pair(0.0, 500.0));
  VESKCompressor c = prepared_streaming(source, {1, 1});
  std::string out;
  run(c, {.quantize = "int16"}, &out);
  EXPECT_EQ(out.rfind("Native residuals currently store int8 residual payloads; ignoring quantize= int16\n", 0), 0u);
  EXPECT_NE(line_starting(out, " -> Streaming outlier track: "), "");
  EXPECT_EQ(source->reads, (std::vector<std::vector<std::int64_t>>{{0, 1, 2}}));
}

}  // namespace
}  // namespace vesk::test
