// The main road in one piece: a folder of dated GeoTIFFs is loaded, trained
// briefly, saved with its residual track, checked as a container and read
// back; the read-back stays within the error the settings promise.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/reader/reader.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

constexpr int kT = 8, kH = 24, kW = 20, kC = 3;
constexpr double kScale = 1e-4;
constexpr double kNodata = -9999;
constexpr double kThreshold = 0.02;
// One value far off the smooth field: only the residual track can restore it.
constexpr int kSpikeT = 5, kSpikeRow = 10, kSpikeCol = 7, kSpikeBand = 1;
constexpr double kSpike = 0.3;

// Reflectance-like values: a smooth field per band, a seasonal swing, a
// little noise; a cloud over part of date 2 and scattered gaps elsewhere.
double reflectance(int t, int b, int r, int c, std::mt19937& rng) {
  std::uniform_real_distribution<double> noise(-0.002, 0.002);
  const double season = 0.08 * std::sin(6.2831853 * (t + 0.5) / kT);
  double v = 0.15 + 0.08 * b + 0.06 * std::sin(0.3 * r + 0.2 * c) + 0.03 * std::cos(0.7 * c) +
             season * (b == 2 ? 1 : -0.3) + noise(rng);
  if (t == kSpikeT && r == kSpikeRow && c == kSpikeCol && b == kSpikeBand) v += kSpike;
  return v;
}

bool cloudy(int t, int r, int c) {
  if (t == 2 && r >= 4 && r < 12 && c >= 6 && c < 15) return true;
  return (t * 131 + r * 17 + c * 7) % 53 == 0;
}

std::string date_name(int t) { return fmt::format("scene_D2024{:02d}{:02d}_sr.tif", 1 + t, 10 + t); }

// Every chunk the manifest lists is present with its recorded size and
// splits into its sections; returns the sections of the only chunk.
ChunkSections check_container(const fs::path& path) {
  Container box(path);
  EXPECT_EQ(box.meta.shape, (std::vector<std::int64_t>{kT, kH, kW, kC}));
  EXPECT_EQ(box.manifest.chunks.size(), 1u);
  EXPECT_EQ(box.list_chunk_files().size(), box.manifest.chunks.size());
  EXPECT_TRUE(box.unrecognized_entries().empty());
  const auto& entry = box.manifest.chunks.at(0);
  const std::vector<std::uint8_t> blob = box.read_chunk(entry.file);
  EXPECT_EQ(static_cast<std::size_t>(entry.size_bytes), blob.size());
  return read_chunk_bytes(blob);
}

struct Errors {
  std::vector<double> max = std::vector<double>(kC, 0.0);
  double rmse = 0;
  std::size_t lost = 0, invented = 0;
  std::vector<NDArray<float>> frames;
};

Errors read_back(VESKReader& reader, const NDArray<float>& source, const NDArray<bool>& nodata) {
  Errors e;
  double sse = 0;
  std::size_t n = 0;
  for (int t = 0; t < kT; ++t) {
    e.frames.push_back(reader.reconstruct_single_frame(t));
    const NDArray<float>& f = e.frames.back();
    for (std::size_t p = 0; p < std::size_t{kH * kW}; ++p) {
      for (std::size_t b = 0; b < kC; ++b) {
        const std::size_t i = (std::size_t(t) * kH * kW + p) * kC + b;
        const float d = f[p * kC + b];
        if (nodata[std::size_t(t) * kH * kW + p]) {
          e.invented += !std::isnan(d);
          continue;
        }
        if (!std::isfinite(d)) {
          ++e.lost;
          continue;
        }
        const double err = std::fabs(double(d) - double(source[i]));
        e.max[b] = std::max(e.max[b], err);
        sse += err * err;
        ++n;
      }
    }
  }
  e.rmse = std::sqrt(sse / double(n));
  return e;
}

TEST(MainRoad, DatedGeoTiffsEncodeValidateAndReadBackWithinBounds) {
  const test::RuntimeRegistryGuard one_thread;
  // Small batches: many short steps, so a few epochs of a tiny cube train.
  const test::ScopedEnv cap("VESKLIB_NATIVE_BATCH_CAP", "1024");
  test::TempDir dir;

  std::mt19937 rng(14);
  const test::GeoTiffSpec spec{
      .width = kW, .height = kH, .bands = kC, .type = test::PixelType::Int16, .nodata = kNodata};
  std::size_t gaps = 0;
  for (int t = 0; t < kT; ++t) {
    std::vector<double> values(std::size_t{kC * kH * kW});
    for (int b = 0; b < kC; ++b) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const double v = reflectance(t, b, r, c, rng);
          values[std::size_t((b * kH + r) * kW + c)] = cloudy(t, r, c) ? kNodata : std::round(v / kScale);
        }
      }
    }
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) gaps += cloudy(t, r, c);
    test::write_geotiff(dir / "in" / date_name(t), spec, values);
  }

  // The first and last file dates span the time axis; the container carries
  // them so that the reader places the frames where training saw them.
  std::optional<VESKCompressor> made;
  printed([&] {
    made.emplace(CompressorOptions{.global_start_date = DateTime(2024, 1, 10),
                                   .global_end_date = DateTime(2024, kT, 10 + kT),
                                   .train_mode = "native_cpu"});
  });
  VESKCompressor& c = *made;
  printed([&] { c.load_dataset_folder(dir / "in", {.expected_bands = kC, .scale_factor = kScale}); });
  ASSERT_EQ(volume_shape(*c.volume), (Shape{kT, kH, kW, kC}));
  const NDArray<float> source = std::get<NDArray<float>>(*c.volume);
  const NDArray<bool> nodata = *c.nodata_mask_vol;
  EXPECT_EQ(static_cast<std::size_t>(std::count(nodata.data(), nodata.data() + nodata.size(), true)), gaps);
  EXPECT_NEAR(source(kSpikeT, kSpikeRow, kSpikeCol, kSpikeBand), 0.23 + kSpike, 0.2);

  printed([&] {
    c.prepare_training_data_optimized();
    c.build_vesk_model({.xy_hash_size = 12,
                        .xy_base_resolution = 4,
                        .xy_n_levels = 4,
                        .xy_per_level_scale = 1.6,
                        .xy_features_per_level = 2,
                        .t_hash_size = 10,
                        .t_base_resolution = 2,
                        .t_n_levels = 3,
                        .t_per_level_scale = 1.6,
                        .t_features_per_level = 2,
                        .spatial_scale = 1.0,
                        .decoder_hidden = 16,
                        .n_hidden_layers = 1});
    c.fit({.epochs = 40, .lr = 0.01, .early_stop = false});
  });

  const fs::path out = dir / "out" / "cube.vesk";
  const fs::path rectified = dir / "out" / "cube-rectified.vesk";
  const std::string text = printed(
      [&] { c.save_vesk(out, {.mask_mode = "dynamic", .save_residuals = true, .residual_threshold = kThreshold}); });
  ASSERT_TRUE(fs::exists(rectified)) << text;
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in", "out"}));

  const ChunkSections plain = check_container(out);
  const ChunkSections rect = check_container(rectified);
  EXPECT_FALSE(plain.chunk_meta.has_residuals);
  EXPECT_TRUE(rect.chunk_meta.has_residuals);
  EXPECT_FALSE(rect.residual_bytes.empty());
  EXPECT_EQ(plain.weights_bytes, rect.weights_bytes);

  // Without residuals: the network alone, close on the whole but missing
  // the planted spike.
  VESKReader r_plain("native_cpu");
  printed([&] { r_plain.load(out); });
  const Errors before = read_back(r_plain, source, nodata);
  EXPECT_EQ(before.invented, 0u);
  EXPECT_EQ(before.lost, 0u);
  EXPECT_LT(before.rmse, 0.03);
  EXPECT_GT(before.max[kSpikeBand], kThreshold);

  // With residuals: no value further off than the threshold (plus the
  // rounding of the stored correction), the spike included.
  VESKReader r_rect("native_cpu");
  printed([&] { r_rect.load(rectified); });
  EXPECT_TRUE(r_rect.has_residuals());
  const Errors after = read_back(r_rect, source, nodata);
  EXPECT_EQ(after.invented, 0u);
  EXPECT_EQ(after.lost, 0u);
  EXPECT_LE(after.rmse, before.rmse);
  for (int b = 0; b < kC; ++b) EXPECT_LE(after.max[b], kThreshold * 1.05) << "band " << b;
  const float spike_back = after.frames[kSpikeT](kSpikeRow, kSpikeCol, kSpikeBand);
  EXPECT_NEAR(spike_back, source(kSpikeT, kSpikeRow, kSpikeCol, kSpikeBand), kThreshold * 1.05);

  // A pixel series reads the same values as the frames.
  const NDArray<float> series = r_rect.reconstruct_pixel_series(kSpikeRow, kSpikeCol);
  ASSERT_EQ(series.shape(), (Shape{kT, kC}));
  for (int t = 0; t < kT; ++t) {
    for (int b = 0; b < kC; ++b) {
      const float f = after.frames[t](kSpikeRow, kSpikeCol, b);
      if (std::isnan(f)) {
        EXPECT_TRUE(std::isnan(series(t, b)));
      } else {
        EXPECT_NEAR(series(t, b), f, 1e-5f) << "t " << t << " band " << b;
      }
    }
  }
}

}  // namespace
}  // namespace vesk
