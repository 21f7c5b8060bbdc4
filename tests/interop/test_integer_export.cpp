// Integer GeoTIFF exports of a container write the container's stored
// integers: the band scale undone and rounded, and the declared fill value (or
// an end of the type's range) where there is no data; a type that cannot hold
// the stored integers is refused, unless what it cannot hold is the model's
// overshoot of an input it holds, which is clipped.

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <regex>

#include "reader/mask_residual_builders.hpp"
#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/chunk_codec.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;

struct Gdal {
  Gdal() { GDALAllRegister(); }
} gdal_once;

struct Band {
  std::vector<double> values;
  GDALDataType type;
  std::optional<double> nodata;
};

Band read_band(const fs::path& path, int b) {
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::FromHandle(GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
  if (!ds) throw std::runtime_error("GDAL cannot open " + path.string());
  const int W = ds->GetRasterXSize(), H = ds->GetRasterYSize();
  Band out{std::vector<double>(static_cast<std::size_t>(W * H)), ds->GetRasterBand(b)->GetRasterDataType(), {}};
  if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, W, H, out.values.data(), W, H, GDT_Float64, 0, 0) != CE_None)
    throw std::runtime_error("read failed");
  int has = 0;
  const double nd = ds->GetRasterBand(b)->GetNoDataValue(&has);
  if (has) out.nodata = nd;
  return out;
}

// The fixture's cube (values around 0.1 .. 0.6, a dynamic mask) declared as
// stored integers times `scale` plus `offset`, with an optional fill value,
// made from an input of element type `dtype`.
fs::path scaled_container(const fs::path& path, double scale, std::optional<double> fill, double offset = 0.0,
                          const std::string& dtype = "float32") {
  dataset_test::Grid g = dataset_test::grid({.masks = true});
  g.meta.dtype = dtype;
  for (BandInfo& b : g.meta.bands) {
    b.scale_factor = scale;
    b.add_offset = offset;
    b.fill_value = fill;
  }
  return dataset_test::write_grid(path, g);
}

TEST(IntegerExport, WritesTheStoredIntegersWithTheDeclaredNoData) {
  struct Case {
    std::string name, out_dtype;
    double scale;
    std::optional<double> fill;
    GDALDataType type;
    double nodata;
  };
  const std::vector<Case> cases = {
      // Reflectance stored as int16 x 10000 with -9999 for no data.
      {"int16 reflectance", "int16", 1e-4, -9999.0, GDT_Int16, -9999.0},
      // An 8-bit scene stored as DN / 255.
      {"uint8 scene", "uint8", 1.0 / 255.0, 0.0, GDT_Byte, 0.0},
      // A fill value the type cannot hold: no data is the end of the range
      // away from zero, which leaves zeros to the data.
      {"uint16 without a usable fill", "uint16", 1e-4, -9999.0, GDT_UInt16, 65535.0},
      {"int16 without a fill", "int16", 1e-4, std::nullopt, GDT_Int16, -32768.0},
      // Values that round to a fill value at the end of the range stay data.
      {"uint8 scene, zeros kept apart", "uint8", 1.0 / 8.0, 0.0, GDT_Byte, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto ds = vesk::open(scaled_container(dir / "c.vesk", c.scale, c.fill));
    const auto written = save_all_tifs(*ds, dir / "out", {.out_dtype = c.out_dtype, .progress = false});
    ASSERT_EQ(written.size(), static_cast<std::size_t>(ds->n_timestamps()));
    double hi = c.out_dtype == "int16" ? 32767.0 : c.out_dtype == "uint16" ? 65535.0 : 255.0;
    double lo = c.out_dtype == "int16" ? -32768.0 : 0.0;
    if (c.nodata == lo) lo += 1;
    if (c.nodata == hi) hi -= 1;
    std::size_t valid = 0, nodata = 0;
    for (std::size_t t = 0; t < written.size(); ++t) {
      const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
      const std::size_t C = frame.shape()[2];
      for (std::size_t b = 0; b < C; ++b) {
        const Band got = read_band(written[t], static_cast<int>(b + 1));
        EXPECT_EQ(got.type, c.type);
        ASSERT_TRUE(got.nodata);
        EXPECT_EQ(*got.nodata, c.nodata);
        for (std::size_t p = 0; p < got.values.size(); ++p) {
          const double v = frame[p * C + b];
          if (std::isnan(v)) {
            ASSERT_EQ(got.values[p], c.nodata) << t << " " << p;
            ++nodata;
            continue;
          }
          const double want = std::clamp(std::nearbyint(v / c.scale), lo, hi);
          ASSERT_EQ(got.values[p], want) << t << " " << p << ": " << v;
          valid += got.values[p] != c.nodata;
        }
      }
    }
    EXPECT_GT(nodata, 0u);
    EXPECT_GT(valid, 100u);  // not a frame of no data, not a frame of zeros and ones
  }
}

// What GDAL makes of an exported band: its values unscaled by the band's
// own scale and offset.
std::vector<double> unscaled(const fs::path& path, int b) {
  std::unique_ptr<GDALDataset> ds(
      GDALDataset::FromHandle(GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
  if (!ds) throw std::runtime_error("GDAL cannot open " + path.string());
  GDALRasterBand* band = ds->GetRasterBand(b);
  const double scale = band->GetScale(), offset = band->GetOffset();
  std::vector<double> values = read_band(path, b).values;
  for (double& v : values) v = v * scale + offset;
  return values;
}

TEST(IntegerExport, GdalUnscalesToTheValuesTheContainerReads) {
  struct Case {
    std::string name, out_dtype;
    double scale, offset;
  };
  const std::vector<Case> cases = {
      {"int16 reflectance", "int16", 1e-4, 0.0},
      {"uint8 scene", "uint8", 1.0 / 255.0, 0.0},
      {"int16 with an offset", "int16", 1e-4, -1.0},
      {"uint16 with an offset", "uint16", 1e-3, -0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto ds = vesk::open(scaled_container(dir / "c.vesk", c.scale, std::nullopt, c.offset));
    const auto written = save_all_tifs(*ds, dir / "out", {.out_dtype = c.out_dtype, .progress = false});
    std::size_t compared = 0;
    for (std::size_t t = 0; t < written.size(); ++t) {
      const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
      const std::size_t C = frame.shape()[2];
      for (std::size_t b = 0; b < C; ++b) {
        const std::vector<double> got = unscaled(written[t], static_cast<int>(b + 1));
        for (std::size_t p = 0; p < got.size(); ++p) {
          const double v = frame[p * C + b];
          if (std::isnan(v)) continue;
          // Rounding to the stored integer moves a value by half a step at most.
          ASSERT_NEAR(got[p], v, c.scale * 0.5 + 1e-6) << t << " " << p;
          ++compared;
        }
      }
    }
    EXPECT_GT(compared, 100u);
  }
}

// The smallest and largest value of every frame, all bands together.
std::vector<std::pair<float, float>> frame_ranges(VESKDataset& ds) {
  std::vector<std::pair<float, float>> out;
  for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
    const NDArray<float> frame = ds.read(t);
    std::pair<float, float> r{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (std::isnan(frame[i])) continue;
      r = {std::min(r.first, frame[i]), std::max(r.second, frame[i])};
    }
    out.push_back(r);
  }
  return out;
}

// The refusal of an integer export of `ds` (a container named c.vesk) as
// `out_dtype`, whose range is [lo, hi]: it names the container, the type and
// a band, and a stored integer outside the range.
std::string refusal_of(VESKDataset& ds, const fs::path& out, const std::string& out_dtype, double lo, double hi) {
  try {
    save_all_tifs(ds, out, {.out_dtype = out_dtype, .progress = false});
  } catch (const ValueError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("c.vesk' as " + out_dtype + ": band b"), std::string::npos) << what;
    std::smatch m;
    if (!std::regex_search(what, m, std::regex("the stored integer (-?[0-9]+) "))) {
      ADD_FAILURE() << "no stored integer named: " << what;
      return what;
    }
    const double stored = std::stod(m[1]);
    EXPECT_TRUE(stored < lo || stored > hi) << what;
    return what;
  }
  ADD_FAILURE() << "no error";
  return {};
}

// A refusal's advice is taken: the integer type it offers (the word after
// "; ") exports every frame of `ds` into `out`.
void expect_the_offered_type_writes(VESKDataset& ds, const fs::path& out, const std::string& what) {
  const std::size_t from = what.find("; ", what.find(" cannot hold ("));
  ASSERT_NE(from, std::string::npos) << what;
  const std::string type = what.substr(from + 2, what.find_first_of(" ,", from + 2) - from - 2);
  if (type == "no") return;  // no integer type holds them
  try {
    EXPECT_EQ(save_all_tifs(ds, out, {.out_dtype = type, .progress = false}).size(),
              static_cast<std::size_t>(ds.n_timestamps()));
  } catch (const ValueError& e) {
    ADD_FAILURE() << type << ": " << e.what();
  }
}

// A type that cannot hold a band's stored integers would clip them, and the
// band scale would then turn 18.03 into 2.54: the export is refused before a
// file is written, naming the band, a stored integer the type cannot hold and
// a type that holds them. Stored integers up to the type's end still export.
TEST(IntegerExport, RefusesATypeThatCannotHoldTheStoredIntegers) {
  test::TempDir dir;
  // The fixture's values lie between about 0.37 and 0.78.
  std::vector<std::pair<float, float>> ranges;
  {
    auto plain = vesk::open(scaled_container(dir / "plain.vesk", 1.0, std::nullopt));
    ranges = frame_ranges(*plain);
  }
  float top = 0.0f;
  for (const auto& r : ranges) top = std::max(top, r.second);
  struct Case {
    std::string name, out_dtype;
    double scale, offset;
    std::string holds;  // the type the refusal offers; empty: the export goes ahead
    double lo, hi;      // the range of out_dtype
    std::string input_dtype = "float32";
  };
  const std::vector<Case> cases = {
      // Stored integers of about 3,700 to 7,800, as degC x 100 or reflectance x 10000.
      {"hundredths as uint8", "uint8", 1e-4, 0.0, "int16", 0, 255},
      {"below the offset as uint8", "uint8", 1e-3, 0.5, "int16", 0, 255},
      {"below the offset as uint16", "uint16", 1e-4, 0.6, "int16", 0, 65535},
      {"above 32767 as int16", "int16", 2e-5, 0.0, "uint16", -32768, 32767},
      {"above 65535 as uint16", "uint16", 1e-6, 0.0, "int32", 0, 65535},
      {"beyond every integer type", "int32", 1e-10, 0.0, "no integer type holds them", -2147483648.0, 2147483647.0},
      // Frames of up to about 60,000 from an input (the training range 0 .. 1)
      // of up to 76,923: the type offered holds the input as well.
      {"an input past uint16 as int16", "int16", 1.3e-5, 0.0, "int32 holds the band's input and", -32768, 32767},
      // The largest stored integer (of frame 0) one past the end of the
      // type, then (of all frames) on it.
      {"256 as uint8", "uint8", ranges[0].second / 256.0, 0.0, "int16", 0, 255},
      {"255 as uint8", "uint8", top / 255.0, 0.0, "", 0, 255},
      // The input's own type is offered before a narrower one, when it holds
      // the input and the frame; else the narrowest that does.
      {"above 32767 from int32 as int16", "int16", 2e-5, 0.0,
       "int32, the input's type, holds the band's input and its stored integers of that frame", -32768, 32767, "int32"},
      {"above 32767 from uint16 as int16", "int16", 2e-5, 0.0, "uint16, the input's type, holds", -32768, 32767,
       "uint16"},
      {"above 65535 from int16 as uint16", "uint16", 1e-6, 0.0, "int32 holds", 0, 65535, "int16"},
      {"above 65535 from uint16 as uint16", "uint16", 1e-6, 0.0, "int32 holds", 0, 65535, "uint16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / ("out " + c.name);
    auto ds = vesk::open(scaled_container(dir / "c.vesk", c.scale, std::nullopt, c.offset, c.input_dtype));
    if (c.holds.empty()) {
      const auto written = save_all_tifs(*ds, out, {.out_dtype = c.out_dtype, .progress = false});
      // 255 is the no-data value: a stored 255 is written one step inward.
      double most = 0.0;
      for (std::size_t t = 0; t < written.size(); ++t) {
        const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
        const std::size_t C = frame.shape()[2];
        for (std::size_t b = 0; b < C; ++b) {
          const Band got = read_band(written[t], static_cast<int>(b + 1));
          for (std::size_t p = 0; p < got.values.size(); ++p) {
            if (std::isnan(frame[p * C + b])) continue;
            ASSERT_LE(got.values[p], 254.0) << t << " " << p;
            most = std::max(most, got.values[p]);
          }
        }
      }
      EXPECT_EQ(most, 254.0);
      continue;
    }
    const std::string what = refusal_of(*ds, out, c.out_dtype, c.lo, c.hi);
    EXPECT_NE(what.find("; " + c.holds), std::string::npos) << what;
    EXPECT_TRUE(fs::is_empty(out));
    expect_the_offered_type_writes(*ds, dir / ("offered " + c.name), what);
  }
}

// A later frame that the type cannot hold is refused before its file: the
// files of the frames before it are written and fit, none from it on.
TEST(IntegerExport, RefusesAtTheFirstFrameTheTypeCannotHold) {
  test::TempDir dir;
  std::vector<std::pair<float, float>> ranges;
  {
    auto plain = vesk::open(scaled_container(dir / "plain.vesk", 1.0, std::nullopt));
    ranges = frame_ranges(*plain);
  }
  // Frame 0's largest value is stored as 255; the first frame above it by
  // more than a step is refused.
  const double scale = ranges[0].second / 255.0;
  std::size_t refused = 0;
  while (refused < ranges.size() && std::nearbyint(ranges[refused].second / scale) <= 255.0) ++refused;
  ASSERT_GT(refused, 0u);
  ASSERT_LT(refused, ranges.size()) << "the fixture's frames need a larger value after frame 0";
  auto ds = vesk::open(scaled_container(dir / "c.vesk", scale, std::nullopt));
  const std::vector<std::string> names = tif_names(*ds, "Frame");
  try {
    save_all_tifs(*ds, dir / "out", {.out_dtype = "uint8", .progress = false});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(fmt::format(") in frame {}, which uint8 cannot hold (0 to 255)", refused)),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(fmt::format("; the files of the {} frames before it are written", refused)),
              std::string::npos)
        << e.what();
  }
  for (std::size_t t = 0; t < names.size(); ++t) EXPECT_EQ(fs::exists(dir / "out" / names[t]), t < refused) << t;
}

// Where a container records its bands' largest errors.
enum class Quality { none, chunks, pre_residual, sidecar };

// The fixture's chunks, whose training range is [0, 1] for both bands, with
// residual outliers at every seventh position that take band b0 above that
// range (+0.5) and band b1 below it (-0.5), as a network misses at data on
// the ends of its range; `max_error[b]` (value units) is recorded as band
// b's largest error where `quality` says: in each chunk's quality record, in
// the pre-residual record beside a smaller delivered one, or in the
// "metrics.json" the tiled encoder writes. `dtype` is the input's element type.
fs::path overshooting_container(const fs::path& path, double scale, double offset, Quality quality,
                                const std::array<double, 2>& max_error, const std::string& dtype = "float32") {
  dataset_test::Grid g = dataset_test::grid({.masks = true});
  g.meta.dtype = dtype;
  for (BandInfo& b : g.meta.bands) {
    b.scale_factor = scale;
    b.add_offset = offset;
  }
  const auto record = [&](double share) {
    Json bands = Json::array();
    for (const double m : max_error)
      bands.push_back(Json{{"rmse", m * share / 4}, {"mae", m * share / 5}, {"max", m * share}});
    return Json{{"unit", "physical"}, {"source", "sampled(4 frames)"}, {"n_valid", 100}, {"bands", bands}};
  };
  Manifest manifest = g.manifest;
  std::vector<NamedBytes> chunks;
  for (std::size_t i = 0; i < manifest.chunks.size(); ++i) {
    ChunkEntry& e = manifest.chunks[i];
    ChunkSections s = read_chunk_bytes(g.blobs[i]);
    const auto extent = [&](const char* axis) {
      const AxisBounds a = *e.bound(axis);
      return static_cast<std::int32_t>(a[1] - a[0]);
    };
    const std::int32_t T = extent("time"), H = extent("y"), W = extent("x");
    std::map<std::int64_t, float> outliers;
    for (std::int64_t p = 0; p < std::int64_t{T} * H * W; p += 7) {
      outliers[2 * p] = 0.5f;
      outliers[2 * p + 1] = -0.5f;
    }
    s.chunk_meta.has_residuals = true;
    s.chunk_meta.residual_info = ResidualInfo{.outlier_count = static_cast<std::int64_t>(outliers.size())};
    if (quality == Quality::chunks) s.chunk_meta.extras["quality_metrics"] = record(1.0);
    if (quality == Quality::pre_residual) {
      s.chunk_meta.extras["quality_metrics"] = record(0.2);
      s.chunk_meta.extras["quality_metrics_pre_residual"] = record(1.0);
    }
    chunks.emplace_back(e.file, write_chunk_bytes(s.chunk_meta, s.weights_bytes, s.mask_bytes,
                                                  test::residual_blob(T, H, W, 2, outliers)));
    e.size_bytes = static_cast<std::int64_t>(chunks.back().second.size());
  }
  WriteContainerOptions options;
  if (quality == Quality::sidecar) {
    Json metrics = record(1.0);
    for (std::size_t b = 0; b < metrics["bands"].size(); ++b) metrics["bands"][b]["band"] = "b" + std::to_string(b);
    const std::string text = json_dumps(metrics, 2);
    options.sidecars.emplace_back("metrics.json", std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  write_container(path, g.meta, manifest, chunks, options);
  return path;
}

// The smallest and largest value of each band over all frames.
std::vector<std::pair<float, float>> band_ranges(VESKDataset& ds) {
  std::vector<std::pair<float, float>> out(
      static_cast<std::size_t>(ds.n_bands()),
      {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()});
  for (std::int64_t t = 0; t < ds.n_timestamps(); ++t) {
    const NDArray<float> frame = ds.read(t);
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (std::isnan(frame[i])) continue;
      auto& r = out[i % out.size()];
      r = {std::min(r.first, frame[i]), std::max(r.second, frame[i])};
    }
  }
  return out;
}

// A type that holds the input's own values (the stored integers of the
// chunks' training range) writes, clipping the model's overshoot past its
// ends to them, as long as the overshoot stays within twice the band's
// largest recorded error; farther out, with no error recorded, or when the
// input itself leaves the type (degC at scale 0.01 as uint8, reflectance
// with values below 0 as uint16), the export is refused as before. A
// training range recorded in float16 holds its ends rounded: an end of 1.0
// comes from values down to 1 - 2^-12, so int16 data that reaches 32767 at
// scale 1/32773 (recorded as 32773) and uint16 data saturated at 65535 at
// scale 1/65547 (recorded as 65547) are inputs the type holds, while 1.0 at
// scale 1/32800 (at least 32792) is past int16.
TEST(IntegerExport, ClipsTheOvershootOfAnInputTheTypeHoldsAndRefusesTheRest) {
  test::TempDir dir;
  // How far the values leave the training range: b0 above 1, b1 below 0.
  std::array<double, 2> past{};
  {
    auto plain = vesk::open(overshooting_container(dir / "plain.vesk", 1.0, 0.0, Quality::none, {}));
    const auto ranges = band_ranges(*plain);
    past = {ranges[0].second - 1.0, -static_cast<double>(ranges[1].first)};
    ASSERT_GT(past[0], 0.1);
    ASSERT_GT(past[1], 0.05);
    ASSERT_LT(ranges[0].first, 1.0f);  // not a band of outliers only
    ASSERT_GT(ranges[1].second, 0.0f);
  }
  struct Case {
    std::string name, out_dtype;
    double scale, offset;
    Quality quality;
    double error;       // each band's largest recorded error, as a share of how far it leaves [0, 1]
    std::string holds;  // the type the refusal offers; empty: the export writes
    std::string input_dtype = "float32";
  };
  const std::vector<Case> cases = {
      // The training range is 0 .. 255 at scale 1/255; the values reach past both ends.
      {"uint8 scene", "uint8", 1.0 / 255.0, 0.0, Quality::chunks, 0.5, ""},
      {"uint8 scene, the error before the residual track", "uint8", 1.0 / 255.0, 0.0, Quality::pre_residual, 0.5, ""},
      {"uint8 scene, the error in metrics.json", "uint8", 1.0 / 255.0, 0.0, Quality::sidecar, 0.5, ""},
      // 0 .. 1000 at scale 0.001 as uint16: values below 0 are clipped to it.
      {"0 .. 1000 as uint16", "uint16", 1e-3, 0.0, Quality::chunks, 0.5, ""},
      {"past twice the recorded error", "uint8", 1.0 / 255.0, 0.0, Quality::chunks, 0.45,
       "int16 holds the band's input and its stored integers of that frame (uint8 holds the input: what lies past its "
       "ends "
       "is the model's overshoot, by more than twice the band's largest recorded error)"},
      {"no error recorded", "uint8", 1.0 / 255.0, 0.0, Quality::none, 0.0,
       "int16 holds the band's input and its stored integers of that frame (uint8 holds the input, but no quality "
       "record bounds the model's overshoot)"},
      // The input itself leaves the type, however large the recorded error.
      {"an input of 0 .. 300 as uint8", "uint8", 1.0 / 300.0, 0.0, Quality::chunks, 10.0, "int16 holds"},
      {"an input of -10 .. 990 as uint16", "uint16", 1e-3, 0.01, Quality::chunks, 10.0, "int16 holds"},
      {"int16 data reaching 32767", "int16", 1.0 / 32773.0, 0.0, Quality::chunks, 0.5, ""},
      {"uint16 data saturated at 65535", "uint16", 1.0 / 65547.0, 0.0, Quality::chunks, 0.5, ""},
      {"int16 data past 32767 by more than float16 rounds", "int16", 1.0 / 32800.0, 0.0, Quality::chunks, 10.0,
       "uint16 holds the band's input and its stored integers of that frame"},
      // The type holds the input, and nothing bounds the overshoot: the
      // refusal says so beside the type it offers.
      {"uint16 data saturated at 65535, no error recorded", "uint16", 1.0 / 65547.0, 0.0, Quality::none, 0.0,
       "int32 holds the band's input and its stored integers of that frame (uint16 holds the input, but no quality "
       "record bounds the model's overshoot)"},
      // uint16 data saturated at 65535 refused as int16: the type offered is
      // one the export writes, the input's own before a wider one, the
      // narrowest that writes when the input's type is not known, and one
      // that holds the frame whole when nothing bounds the overshoot.
      {"uint16 data saturated at 65535 as int16", "int16", 1.0 / 65547.0, 0.0, Quality::chunks, 0.5,
       "uint16, the input's type, holds the band's input and writes that frame, clipping the model's overshoot past "
       "its ends",
       "uint16"},
      {"data saturated at 65535 as int16, the input's type not known", "int16", 1.0 / 65547.0, 0.0, Quality::chunks,
       0.5, "uint16 holds the band's input and writes that frame, clipping the model's overshoot past its ends"},
      {"uint16 data saturated at 65535 as int16, no error recorded", "int16", 1.0 / 65547.0, 0.0, Quality::none, 0.0,
       "int32 holds the band's input and its stored integers of that frame", "uint16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / ("out " + c.name);
    auto ds = vesk::open(overshooting_container(dir / "c.vesk", c.scale, c.offset, c.quality,
                                                {c.error * past[0], c.error * past[1]}, c.input_dtype));
    const double lo = c.out_dtype == "int16" ? -32768.0 : 0.0, hi = c.out_dtype == "uint8"   ? 255.0
                                                                    : c.out_dtype == "int16" ? 32767.0
                                                                                             : 65535.0;
    if (!c.holds.empty()) {
      const std::string what = refusal_of(*ds, out, c.out_dtype, lo, hi);
      EXPECT_NE(what.find(fmt::format("which {} cannot hold ({} to {}); {}", c.out_dtype, lo, hi, c.holds)),
                std::string::npos)
          << what;
      // Only a type that holds the input is said to.
      EXPECT_EQ(what.find(" holds the input") != std::string::npos,
                c.holds.find(" holds the input") != std::string::npos)
          << what;
      expect_the_offered_type_writes(*ds, dir / ("offered " + c.name), what);
      continue;
    }
    std::vector<fs::path> written;
    try {
      written = save_all_tifs(*ds, out, {.out_dtype = c.out_dtype, .progress = false});
    } catch (const ValueError& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_EQ(written.size(), static_cast<std::size_t>(ds->n_timestamps()));
    // No fill value: no data is the end of the type's range away from zero,
    // kept from the data.
    const double nodata = lo < 0.0 ? lo : hi;
    std::size_t clipped = 0, valid = 0;
    for (std::size_t t = 0; t < written.size(); ++t) {
      const NDArray<float> frame = ds->read(static_cast<std::int64_t>(t));
      for (std::size_t b = 0; b < 2; ++b) {
        const Band got = read_band(written[t], static_cast<int>(b + 1));
        ASSERT_EQ(got.nodata, nodata);
        for (std::size_t p = 0; p < got.values.size(); ++p) {
          const double v = frame[p * 2 + b];
          if (std::isnan(v)) continue;
          const double stored = std::nearbyint((v - c.offset) / c.scale);
          ASSERT_EQ(got.values[p], std::clamp(stored, lo + (nodata == lo), hi - (nodata == hi)))
              << t << " " << b << " " << p << ": " << v;
          clipped += stored < lo || stored > hi;
          ++valid;
        }
      }
    }
    EXPECT_GT(clipped, 0u);
    EXPECT_GT(valid, 10 * clipped);
  }
}

TEST(IntegerExport, AScaleThatCannotBeUndoneIsRefusedBeforeAnyFile) {
  test::TempDir dir;
  for (const double scale : {0.0, std::numeric_limits<double>::infinity()}) {
    std::unique_ptr<VESKDataset> ds;
    try {
      ds = vesk::open(scaled_container(dir / "c.vesk", scale, std::nullopt));
      save_all_tifs(*ds, dir / "out", {.out_dtype = "int16", .progress = false});
      ADD_FAILURE() << "no error for scale " << scale;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("c.vesk"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("scale_factor"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    // An infinite scale is refused when the container is opened, as validate
    // refuses it; a float export of a zero scale does not need the scale.
    EXPECT_EQ(ds == nullptr, std::isinf(scale));
    if (ds) {
      EXPECT_NO_THROW(save_all_tifs(*ds, dir / "float", {.progress = false}));
    }
  }
}

}  // namespace
}  // namespace vesk
