// Per-chunk options and model parameters, band and sensor records, and the
// pooled "metrics.json" sidecar.

#include <gtest/gtest.h>

#include "tiled/fake_cube.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/sources/hls.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk::tiled {
namespace {

// Builds an override that sets each name in model_keys() to 1. The two deformation settings and
// the training options stay absent, so a test adds those it needs.
Json full_override() {
  Json o = Json::object();
  for (const auto& k : model_keys()) o[k] = 1;
  return o;
}

// Three calls take the three routes through resolve_chunk_model_params: no override, an override
// with each model key, and one with a key missing. The value 1 marks what came from the override.
TEST(ChunkParams, OverrideFirstThenPlannerThenDefaults) {
  // Nothing given: options are the defaults, the network comes from the planner.
  const ChunkModelParams none = resolve_chunk_model_params(6, 64, 64, 3, std::nullopt, std::nullopt, {1, 1});
  EXPECT_EQ(none.train_opts, train_opt_defaults());
  // Keys are collected in iteration order, so the comparison fixes their order as well as their
  // presence: the model keys first, then the two deformation settings.
  std::vector<std::string> keys;
  for (const auto& [k, v] : none.model_params.items()) keys.push_back(k);
  std::vector<std::string> want = model_keys();
  want.push_back("enable_deformation");
  want.push_back("ref_t_for_deformation");
  EXPECT_EQ(keys, want);
  EXPECT_EQ(none.epochs, Json(30));
  EXPECT_EQ(none.lr, Json(0.001));
  // An absent reference time becomes -1.0, whereas an explicit null is rejected at the end of this
  // test.
  EXPECT_EQ(none.model_params["ref_t_for_deformation"], Json(-1.0));

  // All fourteen keys: no planner, fixed epochs and learning rate.
  const ChunkModelParams full = resolve_chunk_model_params(6, 64, 64, 3, full_override(), std::nullopt, {1, 1});
  EXPECT_EQ(full.model_params["decoder_hidden"], Json(1));
  EXPECT_EQ(full.epochs, Json(30));
  // The rate is 0.01 here against 0.001 above, which shows that a complete override takes a
  // different route from a planned network.
  EXPECT_EQ(full.lr, Json(0.01));

  // Thirteen keys: the planner fills the fourteenth, the override wins key by key.
  Json partial = full_override();
  // With one model key missing the planner runs again, yet xy_hash_size keeps the override's 1 and
  // only decoder_hidden gets a planned integer.
  partial.erase("decoder_hidden");
  partial["epochs"] = 7;
  // A null is a given value: it replaces the default train_dtype instead of falling back to it.
  partial["train_dtype"] = nullptr;
  partial["temporal_mode"] = "latent";
  partial["code_n_levels"] = 4;
  // Both deformation settings arrive as strings and are converted: "yes" becomes true and "0.5"
  // becomes the number 0.5.
  partial["enable_deformation"] = "yes";
  partial["ref_t_for_deformation"] = "0.5";
  const ChunkModelParams p = resolve_chunk_model_params(6, 64, 64, 3, partial, 4.0, {2, 2});
  EXPECT_EQ(p.model_params["xy_hash_size"], Json(1));
  EXPECT_TRUE(p.model_params["decoder_hidden"].is_number_integer());
  EXPECT_NE(p.model_params["decoder_hidden"], Json(1));
  EXPECT_EQ(p.epochs, Json(7));
  EXPECT_TRUE(p.train_opts["train_dtype"].is_null());
  EXPECT_EQ(p.model_params["temporal_mode"], Json("latent"));
  EXPECT_EQ(p.model_params["code_n_levels"], Json(4));
  // code_n_levels was passed through because the override held it; code_hash_size was not given,
  // so no key is made for it.
  EXPECT_FALSE(p.model_params.contains("code_hash_size"));
  EXPECT_EQ(p.model_params["enable_deformation"], Json(true));
  EXPECT_EQ(p.model_params["ref_t_for_deformation"], Json(0.5));

  // A null cannot be converted to a number, so a complete override still fails on this one
  // setting.
  Json bad = full_override();
  bad["ref_t_for_deformation"] = nullptr;
  EXPECT_THROW(resolve_chunk_model_params(1, 8, 8, 1, bad, std::nullopt, {1, 1}), TypeError);
}

// Each time is normalised as its offset from seg_start over the segment's span: noon on the first
// day is 12 h of 24 h, giving 0.5.
TEST(ChunkParams, MetaInfoTimesAndSensors) {
  TrainChunkArgs a;
  a.seg_start = DateTime(2024, 1, 1);
  a.seg_end = DateTime(2024, 1, 2);
  a.dates_seg = {DateTime(2024, 1, 1), DateTime(2024, 1, 1, 12), DateTime(2024, 1, 2)};
  a.sensor_ids = std::vector<std::int64_t>{1, 2, 2};
  a.sensors = std::vector<SensorInfo>{SensorInfo{.id = 1, .name = "L30", .bands = {"red"}}};
  a.band_names = {"red"};
  const Json mi = chunk_meta_info(Shape{3, 4, 5, 1}, a);
  EXPECT_EQ(mi["t_norms"], Json::array({0.0, 0.5, 1.0}));
  EXPECT_EQ(mi["timestamps"][1], Json("2024-01-01 12:00:00"));
  EXPECT_EQ(mi["shape"], Json::array({3, 4, 5, 1}));
  EXPECT_EQ(mi["sensor_id"], Json::array({1, 2, 2}));
  EXPECT_EQ(mi["sensors"][0]["name"], Json("L30"));
  EXPECT_EQ(mi["data_scale"], Json(1.0));
  // The exact key count makes this test fail when a key is added to or dropped from the record.
  EXPECT_EQ(mi.size(), 16u);

  // A span under a second divides by one second.
  a.seg_end = a.seg_start.add_microseconds(500000);
  // The only date is the segment's end, half a second after its start. Dividing by the true span
  // would give 1.0; the one-second floor gives 0.5.
  a.dates_seg = {a.seg_end};
  EXPECT_EQ(chunk_meta_info(Shape{1, 1, 1, 1}, a)["t_norms"], Json::array({0.5}));
}

TEST(SourceRecords, HlsBandTableNamesAndSensors) {
  test::FakeCube src(1, 2, 2, 3);
  // Surplus names are ignored, since the channel count sets the number of records; too few names
  // raise IndexError.
  EXPECT_EQ(band_info_from_source(src, {"a", "b", "c", "d"}, 3).size(), 3u);
  EXPECT_EQ(band_info_from_source(src, {"a", "b", "c"}, 3)[2].name, "c");
  EXPECT_THROW(band_info_from_source(src, {"a"}, 3), IndexError);
  EXPECT_FALSE(sensors_from_source(src));
  // An empty sensor list counts as no sensors, just like an unset one.
  src.sensors = std::vector<SensorInfo>{};
  EXPECT_FALSE(sensors_from_source(src));

  src.name = "HLS";
  EXPECT_EQ(band_info_from_source(src, {"a", "b", "c"}, 3).size(), 3u);
  // The match on the source name is case-sensitive. Once it is "hls", the fixed band table is
  // returned whole, whatever names and channel count were passed.
  src.name = "hls";
  const auto hls = band_info_from_source(src, {"x"}, 1);
  ASSERT_EQ(hls.size(), hls_bands().size());
  EXPECT_EQ(hls[0].name, hls_bands()[0].name);
  EXPECT_EQ(hls[0].scale_factor, 1e-4);
  EXPECT_EQ(hls[0].unit, std::optional<std::string>("1"));
  EXPECT_EQ(hls[0].center_wavelength, hls_bands()[0].center_wavelength);
}

// ---- metrics sidecar ------------------------------------------------------------

Json band(double rmse, double mae, double max, std::optional<double> n = std::nullopt) {
  // A band's own n_valid is written only on request; without it the pool weights the band by the
  // count of the enclosing record.
  Json b = Json::object({{"rmse", rmse}, {"mae", mae}, {"max", max}});
  if (n) b["n_valid"] = *n;
  return b;
}

ChunkMeta chunk(const Json& delivered, std::vector<std::vector<double>> range, const Json& pre = nullptr) {
  ChunkMeta m;
  m.train_data_range = std::move(range);
  // A null argument leaves its key out of extras altogether, so the pool sees a chunk without that
  // record, not one holding null.
  if (!delivered.is_null()) m.extras["quality_metrics"] = delivered;
  if (!pre.is_null()) m.extras["quality_metrics_pre_residual"] = pre;
  return m;
}

Json parse(const std::vector<std::uint8_t>& b) {
  return json_loads(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Errors pool by valid count. The squared errors give (100 x 1 + 300 x 4) / 400 = 3.25, whose root
// is 1.8028; the mean absolute error is (50 + 300) / 400 = 0.875. The largest error is 5, and the
// peak of 10 comes from the first chunk's range, so PSNR is 20 log10(10 / 1.8028) = 14.88.
TEST(MetricsSidecar, PoolingExampleAndPeaksOverEveryChunk) {
  MetricsPool pool;
  pool.add(chunk(Json::object({{"source", "sampled"}, {"n_valid", 100}, {"bands", Json::array({band(1.0, 0.5, 3.0)})}}),
                 {{0.0, 10.0}}));
  pool.add(chunk(Json::object({{"source", "sampled"}, {"n_valid", 300}, {"bands", Json::array({band(2.0, 1.0, 5.0)})}}),
                 {{0.0, 8.0}}));
  const auto bytes = pool.sidecar({"red"});
  ASSERT_TRUE(bytes);
  const Json m = parse(*bytes);
  EXPECT_EQ(m.size(), 3u);  // no pre-residual block
  EXPECT_EQ(m["unit"], Json("physical"));
  const Json& r = m["bands"][0];
  EXPECT_EQ(r["band"], Json("red"));
  EXPECT_DOUBLE_EQ(r["rmse"].get<double>(), 1.8027756377319946);
  EXPECT_DOUBLE_EQ(r["mae"].get<double>(), 0.875);
  EXPECT_EQ(r["max"], Json(5.0));
  EXPECT_EQ(r["n_valid"], Json(400));
  EXPECT_DOUBLE_EQ(r["psnr"].get<double>(), 14.881166390211257);

  // A later chunk with a higher peak raises the peak of the whole cube.
  pool.add(chunk(Json::object({{"n_valid", 0}, {"bands", Json::array({band(0.0, 0.0, 0.0)})}}), {{0.0, 20.0}}));
  // The added chunk has no valid pixels, so the RMSE stays at 1.8028 while its range still lifts
  // the peak from 10 to 20.
  const Json m2 = parse(*pool.sidecar({"red"}));
  EXPECT_DOUBLE_EQ(m2["bands"][0]["psnr"].get<double>(), 20.0 * std::log10(20.0 / 1.8027756377319946));
  EXPECT_TRUE(m2["source"].is_null());  // the last carrying chunk had no source
}

TEST(MetricsSidecar, SkippedEntriesNamesPreResidualAndNoNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  MetricsPool pool;
  EXPECT_FALSE(pool.sidecar({}));
  pool.add(chunk(nullptr, {{0, 1}}, Json::object({{"n_valid", 5}, {"bands", Json::array({band(1, 1, 1)})}})));
  EXPECT_FALSE(pool.sidecar({}));  // pre-residual records alone make no sidecar

  // Four bands meet two ranges and two names, which exercises the fallbacks. A NaN rmse drops the
  // band's whole entry, while a NaN mae only nulls that figure and the band keeps its own count of
  // 4.
  pool.add(chunk(Json::object({{"n_valid", 12.7},
                               {"bands", Json::array({band(nan, 1, 1), band(0.5, nan, 2, 4.0), band(0.0, 0, 0),
                                                      band(1.0, 1, 1)})}}),
                 {{0, 1}, {0, 1}}, Json::object({{"n_valid", 3}, {"bands", Json::array({band(2, 1, 1)})}})));
  const auto bytes = pool.sidecar({"rød", "b"});
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  // The bytes are read as unsigned because a signed char above 0x7F would be negative and pass the
  // comparison unnoticed.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
  EXPECT_NE(text.find("\"r\\u00f8d\""), std::string::npos) << text;
  const Json m = parse(*bytes);
  EXPECT_EQ(m["bands"][0], Json::parse(R"({"band":"rød","rmse":null,"mae":null,"max":null,"n_valid":0})"));
  EXPECT_EQ(m["bands"][1]["n_valid"], Json(4));
  EXPECT_TRUE(m["bands"][1]["mae"].is_null());
  EXPECT_FALSE(m["bands"][2].contains("psnr"));  // rmse 0
  // A band without a name is labelled by its position counted from one, so index 3 becomes B4.
  EXPECT_EQ(m["bands"][3]["band"], Json("B4"));
  // The record's count of 12.7 is cut to 12, not rounded to 13.
  EXPECT_EQ(m["bands"][3]["n_valid"], Json(12));
  EXPECT_FALSE(m["bands"][3].contains("psnr"));  // no peak for the fourth band
  // The counts 5 and 3 add up, so the pre-residual record of the first chunk was kept although
  // that chunk alone produced no sidecar.
  EXPECT_EQ(m["pre_residual"]["bands"][0]["n_valid"], Json(8));

  // Damaged blobs are skipped; a malformed record is an error.
  EXPECT_TRUE(aggregate_metrics_sidecar({{"chunks/a.veskc", {1, 2, 3}}}, {}).empty());
  // The record lacks its own n_valid, which is required even though its single band carries a
  // count of 3.
  MetricsPool bad;
  EXPECT_THROW(bad.add(chunk(Json::object({{"bands", Json::array({band(1, 1, 1, 3.0)})}}), {})), KeyError);
}

}  // namespace
}  // namespace vesk::tiled
