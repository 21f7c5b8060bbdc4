// A band of small values (a span of 1e-7 to 1e-6, as mixing ratios in kg/kg
// have) reads back as well, relative to its span, as the same band in units
// a million times larger, on the tiled road, the library road and both Zarr
// roads; and
// the quality figures say how far what reads back is from the input.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "encoder/writer_fixture.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "support/zarr_store.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/reader/reader.hpp"
#include "vesk/tiled/encoder.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr int kT = 3, kH = 32, kW = 32;
constexpr double kLow = 1e-7, kHigh = 1e-6;

// A smooth field in [0, 1] that changes from date to date.
double smooth(int t, int r, int c) {
  return 0.5 + 0.5 * std::sin(0.12 * r + 0.3 * t) * std::cos(0.09 * c - 0.2 * t);
}

// The band in `unit`s: from 1e-7 to 1e-6 of them.
float band_value(double unit, int t, int r, int c) {
  return static_cast<float>(unit * (kLow + (kHigh - kLow) * smooth(t, r, c)));
}

// Three dated float32 GeoTIFFs of one band, as `Create` makes them.
void write_band(const fs::path& dir, double unit) {
  const test::GeoTiffSpec spec{.width = kW, .height = kH, .type = test::PixelType::Float32};
  for (int t = 0; t < kT; ++t) {
    test::write_geotiff(dir / fmt::format("mix_2024-02-{:02d}.tif", 1 + 5 * t), spec,
                        [&](int, int r, int c) { return static_cast<double>(band_value(unit, t, r, c)); });
  }
}

// How far what reads back lies from the input: median and largest error as
// fractions of the band's span, and the RMSE in the band's units.
struct Misses {
  double median = 0.0, largest = 0.0, rmse = 0.0;
};

// `frame(t)` returns frame t as rows x columns x 1 band.
Misses misses(double unit, const std::function<NDArray<float>(int)>& frame) {
  const double span = unit * (kHigh - kLow);
  std::vector<double> relative;
  double squares = 0.0;
  for (int t = 0; t < kT; ++t) {
    const NDArray<float> got = frame(t);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kH * kW)) << "frame " << t;
    if (got.size() != static_cast<std::size_t>(kH * kW)) return {1.0, 1.0, span};
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        const double v = got[static_cast<std::size_t>(r * kW + c)];
        const double error = std::isfinite(v) ? std::fabs(v - band_value(unit, t, r, c)) : span;
        relative.push_back(error / span);
        squares += error * error;
      }
    }
  }
  std::sort(relative.begin(), relative.end());
  return {relative[relative.size() / 2], relative.back(), std::sqrt(squares / static_cast<double>(relative.size()))};
}

// Whether `text` is a number of at most four significant digits, the first
// of them not 0 ("2.6e-09", "0.008357", "12.35", not "0.0000").
bool significant_digits(const std::string& text) {
  const std::string mantissa = text.substr(0, text.find('e'));
  std::string digits;
  for (const char ch : mantissa) {
    if (ch >= '0' && ch <= '9') {
      if (!digits.empty() || ch != '0') digits += ch;
    } else if (ch != '.') {
      return false;
    }
  }
  return !digits.empty() && digits.size() <= 4;
}

// The small band against the same band x 1e6: as good within a sensible
// margin, and the large one good at all, so that the comparison says something.
void expect_as_good(const Misses& small, const Misses& large) {
  EXPECT_LT(large.median, 0.05);
  EXPECT_LT(large.largest, 0.5);
  EXPECT_LE(small.median, 1.5 * large.median + 1e-3);
  EXPECT_LE(small.largest, 1.5 * large.largest + 1e-2);
}

struct Units {
  const char* name;
  double unit;
};
const Units kUnits[] = {{"kg/kg (1e-7 to 1e-6)", 1.0}, {"x 1e6 (0.1 to 1)", 1e6}};

TEST(BandSpans, ASmallSpanReadsBackThroughTheTiledRoadAsWellAsALargeOneAndItsQualityLineSaysSo) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  std::vector<Misses> found;
  for (const Units& u : kUnits) {
    SCOPED_TRACE(u.name);
    test::TempDir dir;
    write_band(dir / "in", u.unit);
    const fs::path out = dir / "mix.vesk";
    const std::string said = test::printed([&] {
      encode_tiled(dir / "in", out,
                   {.params_override = test::tiny_network_override({.epochs = 6}), .bake_preview = false});
    });
    auto ds = vesk::open(out);
    const Misses m = misses(u.unit, [&](int t) { return ds->read(t); });
    found.push_back(m);

    // The quality line prints its RMSE with significant digits, in the
    // band's units, and it is the RMSE of what reads back: one chunk, no
    // overlap, every frame sampled.
    const std::string head = "[encode_tiled]   quality B1: RMSE=";
    const std::size_t at = said.find(head);
    ASSERT_NE(at, std::string::npos) << said;
    const std::size_t from = at + head.size();
    const std::string rmse_text = said.substr(from, said.find(' ', from) - from);
    // Four significant digits: "2.6e-09", "0.008357", never "0.0000".
    EXPECT_TRUE(significant_digits(rmse_text)) << rmse_text;
    const double printed_rmse = std::stod(rmse_text);
    EXPECT_GT(printed_rmse, 0.8 * m.rmse) << said;
    EXPECT_LT(printed_rmse, 1.25 * m.rmse) << said;
  }
  ASSERT_EQ(found.size(), 2u);
  expect_as_good(found[0], found[1]);
}

TEST(BandSpans, ASmallSpanReadsBackThroughTheLibraryRoadAsWellAsALargeOneAndTheResidualPassMeasuresIt) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  std::vector<Misses> found;
  for (const Units& u : kUnits) {
    SCOPED_TRACE(u.name);
    test::TempDir dir;
    write_band(dir / "in", u.unit);
    VESKCompressor c = test::quiet_compressor();
    const fs::path path = dir / "mix.vesk";
    test::printed([&] {
      c.load_dataset_folder(dir / "in", {.scale_factor = 1.0});
      c.prepare_training_data_optimized();
      c.build_vesk_model(test::small_model(false));
      c.fit({.epochs = 20, .batch_size = 256});
      c.save_vesk(path, {.mask_mode = "no", .save_residuals = true,
                         .residual_threshold = 0.5 * u.unit * (kHigh - kLow)});
    });
    VESKReader reader("native_cpu");
    test::printed([&] { reader.load(path); });
    const Misses m = misses(u.unit, [&](int t) { return reader.reconstruct_single_frame(t); });
    found.push_back(m);
    // The residual pass replays every value and measures the model against
    // the input in the units the readers return.
    ASSERT_TRUE(c.quality_metrics_base.is_object()) << c.quality_metrics_base.dump();
    const double measured = c.quality_metrics_base["bands"][0]["rmse"].get<double>();
    EXPECT_GT(measured, 0.8 * m.rmse);
    EXPECT_LT(measured, 1.25 * m.rmse);
  }
  ASSERT_EQ(found.size(), 2u);
  expect_as_good(found[0], found[1]);
}

TEST(BandSpans, ASmallSpanReadsBackThroughBothZarrRoadsAsWellAsALargeOne) {
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "in memory");
    std::vector<Misses> found;
    for (const Units& u : kUnits) {
      SCOPED_TRACE(u.name);
      test::TempDir dir;
      test::ZarrStoreSpec spec;
      spec.frames = kT;
      spec.height = kH;
      spec.width = kW;
      spec.dtype = "float32";
      spec.fill_value = std::nullopt;
      spec.scale_factor = std::nullopt;
      spec.add_offset = std::nullopt;
      spec.value = [&](std::int64_t t, std::int64_t r, std::int64_t c) {
        return static_cast<double>(band_value(u.unit, int(t), int(r), int(c)));
      };
      test::write_zarr_store(dir / "mix.zarr", spec);
      // The valid range is the band's own: the source normalises by it.
      const std::pair<double, double> range{u.unit * kLow, u.unit * kHigh};
      VESKCompressor c = test::quiet_compressor();
      const fs::path path = dir / "mix.vesk";
      test::printed([&] {
        if (streaming) {
          c.load_dataset_zarr_streaming((dir / "mix.zarr").string(), {.valid_range = range});
        } else {
          c.load_dataset_zarr((dir / "mix.zarr").string(), {.valid_range = range});
        }
        c.prepare_training_data_optimized();
        c.build_vesk_model(test::small_model(false));
        c.fit({.epochs = 20, .batch_size = 256, .early_stop = false});
        c.save_vesk(path, {.mask_mode = "no"});
      });
      VESKReader reader("native_cpu");
      test::printed([&] { reader.load(path); });
      found.push_back(misses(u.unit, [&](int t) { return reader.reconstruct_single_frame(t); }));
    }
    ASSERT_EQ(found.size(), 2u);
    expect_as_good(found[0], found[1]);
  }
}

}  // namespace
}  // namespace vesk
