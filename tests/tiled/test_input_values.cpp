// What goes in comes back: an 8-bit scene keeps its numbers through the
// declared band scale (read back and exported as integers), a field with many
// exact zeros keeps them on both encoding roads, and the residual bound holds
// against the input's own values.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <set>

#include "encoder/compressor_test_util.hpp"
#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "support/tiny_network.hpp"
#include "tiled/fake_cube.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/tiled/auto_encode.hpp"
#include "vesk/tiled/encoder.hpp"
#include "vesk/tiled/encoder_detail.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::printed;

Json small_network(int epochs, const std::string& train_mode = "native_cpu") {
  return test::tiny_network_override(
      {.epochs = epochs, .xy_hash_size = 12, .xy_n_levels = 4, .train_mode = train_mode});
}

struct Fixture {
  test::RuntimeRegistryGuard one_thread;
  test::ScopedEnv cap{"VESKLIB_NATIVE_BATCH_CAP", "256"};
  test::TempDir dir;
};

// fn()'s result; what it printed goes to `text` when given.
template <typename F>
auto printed_value(F&& fn, std::string* text = nullptr) {
  std::optional<decltype(fn())> out;
  const std::string t = printed([&] { out.emplace(fn()); });
  if (text) *text = t;
  return std::move(*out);
}

Json sidecar_json(const fs::path& container, const std::string& name) {
  Container box(container);
  const auto bytes = box.read_sidecar(name);
  return json_loads(std::string(bytes.begin(), bytes.end()));
}

// A one-date 6-band 8-bit scene as a satellite delivers it: smooth digital
// numbers from 12 to 240 per band, a no-data border of 0 on the left.
constexpr int kSH = 40, kSW = 48, kSC = 6;
double scene_dn(int b, int r, int c) {
  if (c < 3) return 0.0;
  return std::round(126.0 + 18.0 * b - 10.0 * kSC + 60.0 * std::sin(0.11 * r + 0.07 * c + 0.5 * b));
}

TEST(InputValues, EightBitSceneDeclaresItsScaleAndComesBackInItsNumbers) {
  Fixture fx;
  const test::GeoTiffSpec spec{
      .width = kSW, .height = kSH, .bands = kSC, .type = test::PixelType::UInt8, .nodata = 0.0};
  test::write_geotiff(fx.dir / "in" / "LC08_L2SP_D20240612_scene.tif", spec, scene_dn);
  const fs::path out = fx.dir / "scene.vesk";
  printed([&] { encode_tiled(fx.dir / "in", out, {.params_override = small_network(60)}); });

  Container box(out);
  EXPECT_EQ(box.meta.dtype, "uint8");
  ASSERT_EQ(box.meta.bands.size(), static_cast<std::size_t>(kSC));
  for (const BandInfo& b : box.meta.bands) {
    EXPECT_EQ(b.scale_factor, 1.0 / 255.0) << b.name;  // what the encoder multiplied in
    EXPECT_EQ(b.fill_value, std::optional<double>(0.0)) << b.name;
  }
  const Json metrics = sidecar_json(out, "metrics.json");
  ASSERT_EQ(metrics["bands"].size(), static_cast<std::size_t>(kSC));
  for (const Json& b : metrics["bands"]) EXPECT_EQ(b["scale_factor"].get<double>(), 1.0 / 255.0) << b;
  {
    // The sidecar is, byte for byte, the pooling of the container's own blobs.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> payload;
    std::vector<std::string> names;
    std::vector<double> scales;
    for (const ChunkEntry& e : box.manifest.chunks) payload.emplace_back(e.file, box.read_chunk(e.file));
    for (const BandInfo& b : box.meta.bands) {
      names.push_back(b.name);
      scales.push_back(b.scale_factor);
    }
    const auto members = tiled::aggregate_metrics_sidecar(payload, names, scales);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].first, "metrics.json");
    EXPECT_EQ(members[0].second, box.read_sidecar("metrics.json"));
  }

  // Read values times the inverse scale are the scene's digital numbers.
  auto ds = vesk::open(out);
  const NDArray<float> frame = ds->read(0);
  double abs_err = 0;
  std::size_t n = 0, masked = 0;
  for (int r = 0; r < kSH; ++r) {
    for (int c = 0; c < kSW; ++c) {
      for (int b = 0; b < kSC; ++b) {
        const float v = frame[(static_cast<std::size_t>(r) * kSW + c) * kSC + b];
        if (c < 3) {
          masked += std::isnan(v);
          continue;
        }
        ASSERT_FALSE(std::isnan(v)) << r << " " << c;
        abs_err += std::fabs(v / box.meta.bands[static_cast<std::size_t>(b)].scale_factor - scene_dn(b, r, c));
        ++n;
      }
    }
  }
  EXPECT_EQ(masked, static_cast<std::size_t>(3 * kSH * kSC));
  EXPECT_LT(abs_err / static_cast<double>(n), 12.0);  // mean error in digital numbers

  // The 8-bit export gives the digital numbers back, not zeros and ones.
  const auto tifs = save_all_tifs(*ds, fx.dir / "tif", {.out_dtype = "uint8", .progress = false});
  ASSERT_EQ(tifs.size(), 1u);
  std::set<double> distinct;
  {
    GDALAllRegister();
    std::unique_ptr<GDALDataset> t(
        GDALDataset::FromHandle(GDALOpenEx(tifs[0].c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
    ASSERT_TRUE(t);
    std::vector<double> px(static_cast<std::size_t>(kSH * kSW));
    ASSERT_EQ(t->GetRasterBand(2)->RasterIO(GF_Read, 0, 0, kSW, kSH, px.data(), kSW, kSH, GDT_Float64, 0, 0), CE_None);
    double err = 0;
    for (int r = 0; r < kSH; ++r) {
      for (int c = 3; c < kSW; ++c) {
        const double got = px[static_cast<std::size_t>(r * kSW + c)];
        distinct.insert(got);
        err += std::fabs(got - scene_dn(1, r, c));
      }
    }
    EXPECT_LT(err / (kSH * (kSW - 3)), 12.0);
    EXPECT_EQ(px[0], 0.0);  // the border is the declared no-data value
  }
  EXPECT_GT(distinct.size(), 40u);
}

// ---- no data: one rule on both roads ------------------------------------------------

// An hourly precipitation-like field in two bands: dry cells are exact zeros
// in both bands; a few cells hold the no-data value in one band or in both,
// or a value that is not finite.
constexpr int kPT = 3, kPH = 12, kPW = 16, kPC = 2;
constexpr double kPNodata = 1e20;  // not a float: compared as the file stores it
double rain(int t, int b, int r, int c) {
  if (t == 1 && r == 2 && c == 3) return b == 0 ? kPNodata : 1.5;  // no data in one band
  if (t == 1 && r == 2 && c == 4) return kPNodata;                 // no data in both
  if (t == 2 && r == 5 && c == 5 && b == 1) return NAN;
  if (t == 2 && r == 6 && c == 6 && b == 0) return INFINITY;
  const double wet = std::sin(0.5 * r + 0.3 * c + 1.1 * t);
  return wet < 0.2 ? 0.0 : std::round(40.0 * wet * (1.0 + 0.3 * b)) / 4.0;
}
bool rain_nodata(int t, int r, int c) {
  return (t == 1 && r == 2 && (c == 3 || c == 4)) || (t == 2 && r == 5 && c == 5) || (t == 2 && r == 6 && c == 6);
}

void write_rain(const fs::path& folder) {
  const test::GeoTiffSpec spec{
      .width = kPW, .height = kPH, .bands = kPC, .type = test::PixelType::Float32, .nodata = kPNodata};
  for (int t = 0; t < kPT; ++t) {
    test::write_geotiff(folder / fmt::format("pr_{}.tif", 20240101 + t), spec,
                        [t](int b, int r, int c) { return rain(t, b, r, c); });
  }
}

TEST(InputValues, ExactZerosAreDataAndNoDataIsOneRuleOnBothRoads) {
  test::TempDir dir;
  write_rain(dir / "pr");
  std::size_t zeros = 0;
  for (int t = 0; t < kPT; ++t)
    for (int r = 0; r < kPH; ++r)
      for (int c = 0; c < kPW; ++c) zeros += !rain_nodata(t, r, c) && rain(t, 0, r, c) == 0.0;
  ASSERT_GT(zeros, 100u);

  // The library road: the folder loader behind VESKCompressor.
  LoadedDataset lib;
  printed([&] {
    lib = VESKDatasetLoader(VolumeDType::float32).load_folder(dir / "pr", {.expected_bands = kPC, .scale_factor = 1.0});
  });
  // The tiled road: the source and the chunk reader behind encode_tiled.
  std::unique_ptr<DataSource> src = open_source(dir / "pr", {});
  const tiled::ChunkVolume tiled_read = printed_value([&] {
    return tiled::read_chunk_volume(*src, 0, kPT, 0, kPH, 0, kPW, std::nullopt, std::nullopt, {},
                                    tiled::ReadDType::float32);
  });
  const auto& lib_values = std::get<NDArray<float>>(lib.volume);
  const auto& tiled_values = std::get<NDArray<float>>(tiled_read.values);
  for (int t = 0; t < kPT; ++t) {
    for (int r = 0; r < kPH; ++r) {
      for (int c = 0; c < kPW; ++c) {
        const auto [tt, rr, cc] = std::array<std::size_t, 3>{std::size_t(t), std::size_t(r), std::size_t(c)};
        SCOPED_TRACE(fmt::format("frame {} row {} column {}", t, r, c));
        EXPECT_EQ(lib.nodata_mask(tt, rr, cc), rain_nodata(t, r, c));
        EXPECT_EQ(tiled_read.mask(tt, rr, cc), rain_nodata(t, r, c));
        if (rain_nodata(t, r, c)) continue;
        for (std::size_t b = 0; b < kPC; ++b) {
          const auto want = static_cast<float>(rain(t, static_cast<int>(b), r, c));
          EXPECT_EQ(lib_values(tt, rr, cc, b), want);
          EXPECT_EQ(tiled_values(tt, rr, cc, b), want);
        }
      }
    }
  }
}

// Each file's nodata value marks that file's pixels, band by band, whatever
// the other files of the folder declare: a value one date declares is data
// in a date that declares another or none. Every nodata value below is held
// as data by some date that does not declare it.
TEST(InputValues, EachFileNodataValueMarksOnlyThatFilesPixelsOnBothRoads) {
  Fixture fx;
  constexpr int T = 3, H = 6, W = 8, C = 2;
  const auto value = [](int t, int b, int r, int c) {
    switch ((r * W + c + 3 * t + 5 * b) % 11) {
      case 0:
        return 0.0;
      case 1:
        return 65535.0;
      case 2:
        return 9.0;
      default:
        return 100.0 + 3.0 * (r * W + c) + 7.0 * b + t;
    }
  };
  using Declared = std::array<std::optional<double>, C>;  // of bands 1 and 2
  struct Case {
    const char* name;
    std::array<Declared, T> nodata;  // of each date
    // An NPY series holds one nodata value: a date that holds the first
    // date's value as data is refused, naming it.
    const char* npy_refusal = nullptr;
  };
  const std::optional<double> none;
  const Case cases[] = {
      {"only the third date declares nodata 0", {{{none, none}, {none, none}, {0.0, 0.0}}}},
      {"the dates declare 0, 65535 and 9",
       {{{0.0, 0.0}, {65535.0, 65535.0}, {9.0, 9.0}}},
       "s_2024-01-11.tif: band 2 holds 0 as data, the nodata value of "},
      {"the second date declares none",
       {{{0.0, 0.0}, {none, none}, {0.0, 0.0}}},
       "s_2024-01-11.tif: band 2 holds 0 as data, the nodata value of "},
      {"every date declares 0", {{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path in = fx.dir / k.name / "in";
    for (int t = 0; t < T; ++t) {
      const fs::path f = in / fmt::format("s_2024-01-{:02d}.tif", 10 + t);
      test::write_geotiff(f, {.width = W, .height = H, .bands = C, .type = test::PixelType::UInt16},
                          [&](int b, int r, int c) { return value(t, b, r, c); });
      GdalDatasetPtr ds(GDALDataset::Open(f.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
      ASSERT_TRUE(ds);
      for (int b = 0; b < C; ++b) {
        if (const auto& nd = k.nodata[static_cast<std::size_t>(t)][static_cast<std::size_t>(b)]) {
          ds->GetRasterBand(b + 1)->SetNoDataValue(*nd);
        }
      }
    }
    // A pixel is no data where one of its bands holds its own file's value.
    const auto no_data = [&](int t, int r, int c) {
      for (int b = 0; b < C; ++b) {
        const auto& nd = k.nodata[static_cast<std::size_t>(t)][static_cast<std::size_t>(b)];
        if (nd && value(t, b, r, c) == *nd) return true;
      }
      return false;
    };
    LoadedDataset lib;
    printed([&] {
      lib = VESKDatasetLoader(VolumeDType::float32).load_folder(in, {.expected_bands = C, .scale_factor = 1.0});
    });
    std::unique_ptr<DataSource> src = open_source(in, {});
    const tiled::ChunkVolume tiled_read = printed_value([&] {
      return tiled::read_chunk_volume(*src, 0, T, 0, H, 0, W, std::nullopt, std::nullopt, {},
                                      tiled::ReadDType::float32);
    });
    // What the container records of the input stays the first date's value.
    EXPECT_EQ(src->nodata, k.nodata[0][0]);
    src.reset();
    // The folder converted to an NPY series reads the same, or is refused.
    std::optional<tiled::ChunkVolume> npy_read;
    if (k.npy_refusal) {
      EXPECT_THAT(test::error_text<ValueError>([&] { convert_tif_folder_to_npy(in, fx.dir / k.name / "npy"); }),
                  testing::HasSubstr(k.npy_refusal));
    } else {
      printed([&] { convert_tif_folder_to_npy(in, fx.dir / k.name / "npy"); });
      std::unique_ptr<DataSource> npy = open_source(fx.dir / k.name / "npy", {});
      npy_read = printed_value([&] {
        return tiled::read_chunk_volume(*npy, 0, T, 0, H, 0, W, std::nullopt, std::nullopt, {},
                                        tiled::ReadDType::float32);
      });
    }
    const fs::path out = fx.dir / k.name / "x.vesk";
    printed([&] { encode_tiled(in, out, {.params_override = small_network(2), .bake_preview = false}); });
    auto ds = vesk::open(out);
    const auto& lib_values = std::get<NDArray<float>>(lib.volume);
    const auto& tiled_values = std::get<NDArray<float>>(tiled_read.values);
    int wrong = 0, masked = 0;
    for (int t = 0; t < T; ++t) {
      const NDArray<float> back = ds->read(t);
      for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
          const auto [tt, rr, cc] = std::array<std::size_t, 3>{std::size_t(t), std::size_t(r), std::size_t(c)};
          const bool want = no_data(t, r, c);
          masked += want;
          const bool read_back = std::isnan(back[(rr * W + cc) * C]);
          wrong += lib.nodata_mask(tt, rr, cc) != want || tiled_read.mask(tt, rr, cc) != want || read_back != want;
          EXPECT_EQ(lib.nodata_mask(tt, rr, cc), want)
              << "library road, frame " << t << " row " << r << " column " << c;
          EXPECT_EQ(tiled_read.mask(tt, rr, cc), want) << "tiled road, frame " << t << " row " << r << " column " << c;
          EXPECT_EQ(read_back, want) << "read back, frame " << t << " row " << r << " column " << c;
          if (npy_read) {
            EXPECT_EQ(npy_read->mask(tt, rr, cc), want) << "NPY series, frame " << t << " row " << r << " column " << c;
          }
          if (want) continue;
          for (std::size_t b = 0; b < C; ++b) {
            const auto stored = static_cast<float>(value(t, static_cast<int>(b), r, c));
            EXPECT_EQ(lib_values(tt, rr, cc, b), stored);
            EXPECT_EQ(tiled_values(tt, rr, cc, b), stored);
            if (npy_read) {
              EXPECT_EQ(std::get<NDArray<float>>(npy_read->values)(tt, rr, cc, b), stored);
            }
          }
        }
      }
    }
    EXPECT_GT(masked, 0);
    EXPECT_EQ(wrong, 0);
  }
}

// ---- precision of the slab ------------------------------------------------------------

TEST(InputValues, ANoDataValueBeyondHalfPrecisionDoesNotWidenTheSlab) {
  test::FakeCube src(2, 4, 5, 1);
  src.nodata = 1e20;
  src.value = [](std::int64_t t, std::int64_t r, std::int64_t c, std::int64_t) {
    return r == 1 && c == 2 ? 1e20f : static_cast<float>(t + r * 10 + c);
  };
  std::string text;
  const tiled::ChunkVolume v = printed_value(
      [&] { return tiled::read_chunk_volume(src, 0, 2, 0, 4, 0, 5, std::nullopt, std::nullopt, "chunk [0, 0, 0]"); },
      &text);
  EXPECT_TRUE(std::holds_alternative<NDArray<half>>(v.values)) << text;
  EXPECT_EQ(text.find("do not fit float16"), std::string::npos) << text;
  EXPECT_TRUE(v.mask(0, 1, 2));
  EXPECT_TRUE(v.mask(1, 1, 2));
  EXPECT_FALSE(v.mask(1, 1, 3));
}

TEST(InputValues, ResidualBoundHoldsAgainstTheInputAndMetricsMeasureIt) {
  Fixture fx;
  // Runoff-like values from 1000 to 2000 with quarter steps: float16 holds
  // them only to the nearest whole number here.
  constexpr int T = 3, H = 16, W = 20;
  const auto value = [](int t, int r, int c) {
    return std::round(4.0 * (1500.0 + 450.0 * std::sin(0.3 * r + 0.2 * c + 0.7 * t))) / 4.0 + 0.25;
  };
  const test::GeoTiffSpec spec{.width = W, .height = H, .bands = 1, .type = test::PixelType::Float32};
  for (int t = 0; t < T; ++t) {
    test::write_geotiff(fx.dir / "in" / fmt::format("q_{}.tif", 20240301 + t), spec,
                        [&](int, int r, int c) { return value(t, r, c); });
  }
  constexpr double kThreshold = 0.2;
  const fs::path out = fx.dir / "q.vesk";
  // The planner's default mode, whose automatic training precision is float16
  // (on this machine the CPU trainer runs it).
  printed([&] {
    encode_tiled(fx.dir / "in", out,
                 {.params_override = small_network(30, "native_wgpu"),
                  .save_residuals = true,
                  .residual_threshold = kThreshold});
  });
  auto ds = vesk::open(out);
  double max_err = 0;
  for (int t = 0; t < T; ++t) {
    const NDArray<float> f = ds->read(t);
    for (int r = 0; r < H; ++r)
      for (int c = 0; c < W; ++c)
        max_err = std::max(max_err, std::fabs(f[static_cast<std::size_t>(r * W + c)] - value(t, r, c)));
  }
  EXPECT_LE(max_err, kThreshold + 1e-3);
  const Json metrics = sidecar_json(out, "metrics.json");
  const double reported = metrics["bands"][0]["max"].get<double>();
  EXPECT_LE(reported, kThreshold + 1e-3);
  EXPECT_NEAR(reported, max_err, 1e-3);  // measured against the input, as read back
}

// A geotransform that maps every pixel onto one line (here a pixel size of
// 0, as GDAL reads it from a file) places no pixel: readers refuse such a
// container, so the encoding and its dry run refuse the folder, naming it.
TEST(InputValues, AGeotransformThatPlacesNoPixelIsRefusedBeforeAnythingIsWritten) {
  test::TempDir dir;
  const fs::path in = dir / "flat";
  const test::GeoTiffSpec flat{
      .width = 6, .height = 5, .bands = 2, .type = test::PixelType::Int16, .geotransform = {10, 0, 0, 20, 0, 0}};
  for (int d = 1; d <= 3; ++d) {
    test::write_geotiff(in / fmt::format("scene_D2024010{}_sr.tif", d), flat,
                        [d](int b, int r, int c) { return 100 * b + 10 * r + c + d; });
  }
  const std::string message = in.string() +
                              ": the geotransform {\"a\": 0.0, \"b\": 0.0, \"c\": 10.0, \"d\": 0.0, \"e\": 0.0, "
                              "\"f\": 20.0} is singular (a*e - b*d is 0); a container needs one that maps pixels "
                              "onto an area";
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "encoding");
    try {
      printed([&] {
        if (dry) {
          auto_encode(in, dir / "out.vesk", {.dry_run = true});
        } else {
          encode_tiled(in, dir / "out.vesk", {.xy_tile_size = -1, .t_tile_size = -1});
        }
      });
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_FALSE(fs::exists(dir / "out.vesk"));
  }
}

}  // namespace
}  // namespace vesk
