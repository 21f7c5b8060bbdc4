// Bands narrow beside their magnitude (kelvin of 280.2 to 282, 1000.01 to
// 1000.1, int16 counts of 3000 to 3100) and bands trained on their log1p
// read back within 1 % of their span through the tiled road's default slab,
// the container says what the chunks trained on, and the quality line prints
// the error of what reads back, measured against the input.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/input_checks.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr int kT = 3, kH = 32, kW = 32;

// A smooth field in [0, 1] that changes from date to date.
double smooth(int t, int r, int c) { return 0.5 + 0.5 * std::sin(0.12 * r + 0.3 * t) * std::cos(0.09 * c - 0.2 * t); }

struct Case {
  const char* name;
  double low, high;
  test::PixelType type;
  bool use_log;
  // What the progress lines say of the slab.
  const char* read_as;
};

// The band as the file stores it (whole numbers for an integer file).
double input_value(const Case& k, int t, int r, int c) {
  const double v = k.low + (k.high - k.low) * smooth(t, r, c);
  return k.type == test::PixelType::Int16 ? std::round(v) : static_cast<double>(static_cast<float>(v));
}

void write_band(const fs::path& dir, const Case& k) {
  const test::GeoTiffSpec spec{.width = kW, .height = kH, .type = k.type};
  for (int t = 0; t < kT; ++t) {
    test::write_geotiff(dir / fmt::format("band_2024-02-{:02d}.tif", 1 + 5 * t), spec,
                        [&](int, int r, int c) { return input_value(k, t, r, c); });
  }
}

struct Misses {
  double median = 0.0, rmse = 0.0;
};

// What reads back against the input: the median error as a fraction of the
// span, and the RMSE in the container's units (the input's numbers times the
// band's scale_factor: 1e-4 for int16 counts).
Misses misses(const Case& k, double scale, const std::function<NDArray<float>(int)>& frame) {
  const double span = scale * (k.high - k.low);
  std::vector<double> relative;
  double squares = 0.0;
  for (int t = 0; t < kT; ++t) {
    const NDArray<float> got = frame(t);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kH * kW)) << "frame " << t;
    if (got.size() != static_cast<std::size_t>(kH * kW)) return {1.0, span};
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        const double v = got[static_cast<std::size_t>(r * kW + c)];
        const double error = std::isfinite(v) ? std::fabs(v - scale * input_value(k, t, r, c)) : span;
        relative.push_back(error / span);
        squares += error * error;
      }
    }
  }
  std::sort(relative.begin(), relative.end());
  return {relative[relative.size() / 2], std::sqrt(squares / static_cast<double>(relative.size()))};
}

double printed_rmse(const std::string& said) {
  const std::string head = "[encode_tiled]   quality B1: RMSE=";
  const std::size_t at = said.find(head);
  if (at == std::string::npos) return -1.0;
  const std::size_t from = at + head.size();
  return std::stod(said.substr(from, said.find(' ', from) - from));
}

const Case kCases[] = {
    {"kelvin 280.2 to 282", 280.2, 282.0, test::PixelType::Float32, false, "float32"},
    {"kelvin 290.0 to 290.5", 290.0, 290.5, test::PixelType::Float32, false, "float32"},
    {"1000.01 to 1000.1", 1000.01, 1000.1, test::PixelType::Float32, false, "float32"},
    {"int16 3000 to 3100", 3000.0, 3100.0, test::PixelType::Int16, false, "float32"},
    {"12 to 23 trained on log1p", 12.0, 23.0, test::PixelType::Float32, true, "float32"},
    {"reflectance 0.02 to 0.6 trained on log1p", 0.02, 0.6, test::PixelType::Float32, true, "float16"},
    {"reflectance 0.02 to 0.6", 0.02, 0.6, test::PixelType::Float32, false, "float16"},
    {"int16 0 to 10000", 0.0, 10000.0, test::PixelType::Int16, false, "float16"},
};

TEST(NarrowSpans, ReadBackWithinOnePercentOfTheirSpanAndTheQualityLineSaysWhatReadsBack) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    write_band(dir / "in", k);
    const fs::path out = dir / "band.vesk";
    Json override_json = test::tiny_network_override({.epochs = 6, .xy_n_levels = 4});
    override_json["use_log"] = k.use_log;
    const std::string said = test::printed(
        [&] { encode_tiled(dir / "in", out, {.params_override = override_json, .bake_preview = false}); });
    // The slab keeps float16 only where it holds the band on enough levels.
    EXPECT_EQ(said.find("reading it as float32") != std::string::npos, std::string(k.read_as) == "float32") << said;

    auto ds = vesk::open(out);
    EXPECT_EQ(ds->meta().use_log, k.use_log);
    ASSERT_EQ(ds->meta().bands.size(), 1u);
    const double scale = ds->meta().bands[0].scale_factor;
    const Misses through_dataset = misses(k, scale, [&](int t) { return ds->read(t); });
    EXPECT_LT(through_dataset.median, 0.01);

    VESKReader reader("native_cpu");
    test::printed([&] { reader.load(out); });
    const Misses through_reader = misses(k, scale, [&](int t) { return reader.reconstruct_single_frame(t); });
    EXPECT_LT(through_reader.median, 0.01);

    // One chunk, no overlap, every frame sampled: the printed RMSE is that
    // of what reads back.
    const double rmse = printed_rmse(said);
    ASSERT_GT(rmse, 0.0) << said;
    EXPECT_NEAR(rmse, through_reader.rmse, 0.05 * through_reader.rmse) << said;
  }
}

// log1p of a value at or below -1 is no number: a band that keeps one
// (degrees Celsius, decibels) is refused under use_log before anything
// trains, naming the band and its least value, on the tiled road, in its dry
// run and on a compressor's road; one whose values stay above -1 trains.
TEST(NarrowSpans, UseLogOnABandAtOrBelowMinusOneIsRefusedBeforeTrainingNamingItsLeastValue) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  struct LogCase {
    Case band;
    bool refused;
    std::optional<std::vector<double>> data_scale = std::nullopt;
  };
  // int16 values are scaled by 1e-4 unless told otherwise: decibels are
  // given their own scale.
  const LogCase cases[] = {
      {{"degrees Celsius -20 to 35", -20.0, 35.0, test::PixelType::Float32, true, ""}, true},
      {{"int16 decibels -30 to 10", -30.0, 10.0, test::PixelType::Int16, true, ""}, true, std::vector<double>{1.0}},
      {{"-2.1 to 30, down to -1.1", -2.1, 30.0, test::PixelType::Float32, true, ""}, true},
      {{"-1.5 to 30, down to -0.54", -1.5, 30.0, test::PixelType::Float32, true, ""}, false},
      {{"int16 decibels -30 to 10 under the default scale", -30.0, 10.0, test::PixelType::Int16, true, ""}, false},
  };
  for (const LogCase& k : cases) {
    SCOPED_TRACE(k.band.name);
    test::TempDir dir;
    write_band(dir / "in", k.band);
    double least = k.band.high;
    for (int t = 0; t < kT; ++t) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) least = std::min(least, input_value(k.band, t, r, c));
      }
    }
    const double scale = k.data_scale ? (*k.data_scale)[0] : k.band.type == test::PixelType::Int16 ? 1e-4 : 1.0;
    const fs::path out = dir / "new" / "band.vesk";
    Json override_json = test::tiny_network_override({.epochs = 2});
    override_json["use_log"] = true;
    const EncodeTiledOptions options{
        .params_override = override_json, .data_scale = k.data_scale, .bake_preview = false};
    VESKCompressor lib = test::quiet_compressor();
    test::printed([&] { lib.load_dataset_folder(dir / "in", {.scale_factor = scale}); });
    const auto prepare = [&] { lib.prepare_training_data_optimized({.use_log = true}); };
    ASSERT_EQ(least * scale <= -1.0, k.refused) << least * scale;
    if (!k.refused) {
      EXPECT_NO_THROW(test::printed([&] { check_encode_run(dir / "in", out, options); }));
      EXPECT_NO_THROW(test::printed([&] { encode_tiled(dir / "in", out, options); }));
      EXPECT_TRUE(fs::exists(out));
      EXPECT_NO_THROW(test::printed(prepare));
      continue;
    }
    const std::string named = fmt::format("{:.6g}", static_cast<double>(static_cast<float>(least * scale)));
    const std::string said = (dir / "in").string() + ": band 1 holds values down to " + named +
                             ", and use_log cannot take a value at or below -1: its log1p is no number";
    EXPECT_THAT(test::error_text<ValueError>([&] { check_encode_run(dir / "in", out, options); }),
                ::testing::HasSubstr(said));
    std::string printed;
    EXPECT_THAT(test::error_text<ValueError>([&] { encode_tiled(dir / "in", out, options); }, &printed),
                ::testing::HasSubstr(said + ", so such values would be left out of training and read back as values "
                                            "never there; set use_log to false for this input"));
    EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("Native Training Start")));
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_THAT(test::error_text<ValueError>(prepare),
                ::testing::HasSubstr("band 1 holds values down to " + named +
                                     ", and use_log cannot take a value at or below -1: its log1p is no number, so "
                                     "such values would be left out of training and read back as values never "
                                     "there; set PrepareOptions::use_log to false for this input"));
  }
}

}  // namespace
}  // namespace vesk
