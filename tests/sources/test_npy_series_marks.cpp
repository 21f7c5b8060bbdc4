// The NPY conversion of integer folders whose files declare no nodata value
// but carry masks or alpha bands, of files that declare band scales, and what
// a conversion that stops leaves in its output folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/atomic_file.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::expect_error;
using test::GeoTiffSpec;
using test::MaskPlace;
using test::PixelType;
using test::TempDir;
using ::testing::HasSubstr;

constexpr int kW = 6, kH = 5, kT = 2;

std::string scene(int t) { return fmt::format("scene_D202403{:02d}_sr.tif", 10 + t); }

std::string quiet_convert(const fs::path& in, const fs::path& out, const ConvertNpyOptions& options = {}) {
  testing::internal::CaptureStdout();
  try {
    convert_tif_folder_to_npy(in, out, options);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

Json metadata(const fs::path& series) {
  std::ifstream in(series / "metadata.json");
  return json_loads(std::string(std::istreambuf_iterator<char>(in), {}));
}

// Element i of an integer frame, exactly.
std::int64_t stored_at(const NpyBuffer& frame, std::size_t i) {
  return visit_npy_dtype(frame.dtype, [&](auto tag) -> std::int64_t {
    using E = typename decltype(tag)::type;
    if constexpr (std::is_integral_v<E> && !std::is_same_v<E, bool> && !std::is_same_v<E, std::uint64_t>) {
      E v;
      std::memcpy(&v, frame.bytes.data() + i * sizeof(E), sizeof(E));
      return static_cast<std::int64_t>(v);
    } else {
      throw std::logic_error("not an integer frame");
    }
  });
}

// Every file listed in a folder and its subfolders, with its bytes.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = e.path().lexically_relative(folder).string();
    out[rel] = e.is_regular_file() ? test::read_text(e.path()) : std::string("<folder>");
  }
  return out;
}

// How a case's files say which pixels are no data.
enum class Marking { internal_mask, mask_file, alpha };

// Integer files of `type` holding value(t, b, r, c), their pixels taken out
// by `marking` where masked(t, r, c).
struct IntegerFolder {
  PixelType type;
  bool signed_byte = false;  // PIXELTYPE=SIGNEDBYTE: the values are int8
  int bands = 2;
  Marking marking = Marking::internal_mask;
  double opaque = 255;  // an alpha band's value for a kept pixel

  void write(const fs::path& dir, const std::function<double(int, int, int, int)>& value,
             const std::function<bool(int, int, int)>& masked) const {
    GeoTiffSpec spec{.width = kW, .height = kH, .bands = bands, .type = type};
    if (signed_byte) spec.creation_options = {"PIXELTYPE=SIGNEDBYTE"};
    for (int t = 0; t < kT; ++t) {
      const fs::path tif = dir / scene(t);
      auto stored = [&](int b, int r, int c) {
        const double v = value(t, b, r, c);
        return signed_byte && v < 0 ? v + 256 : v;
      };
      if (marking == Marking::alpha) {
        test::write_geotiff_with_alpha(tif, spec, stored,
                                       [&](int r, int c) { return masked(t, r, c) ? 0.0 : opaque; });
        continue;
      }
      test::write_geotiff(tif, spec, stored);
      test::add_mask(tif, marking == Marking::internal_mask ? MaskPlace::internal : MaskPlace::beside,
                     [&](int r, int c) { return masked(t, r, c); });
    }
  }
};

}  // namespace

// A mask or an alpha band that takes out no pixel marks nothing: the series
// is the one of the files without it, in their type, without a nodata value.
TEST(NpySeriesMarks, AMaskThatTakesOutNoPixelIsAsNone) {
  enum class Tool { alpha, nodata_nowhere_inside, nodata_nowhere_beside, mask_keeping_all };
  struct Case {
    const char* what;
    PixelType type;
    int bands;
    Tool tool;
    const char* dtype;
    double high;  // the type's highest value, held as data
    double alpha = 0;
  };
  const std::vector<Case> cases = {
      {"gdalwarp -dstalpha over the file's own grid (alpha 65535)", PixelType::UInt16, 2, Tool::alpha, "uint16",
       65535, 65535},
      {"RGB with alpha 255 everywhere", PixelType::UInt8, 3, Tool::alpha, "uint8", 255, 255},
      {"gdal_translate -mask 1 -a_nodata none, the nodata value nowhere (inside)", PixelType::Int16, 2,
       Tool::nodata_nowhere_inside, "int16", 32767},
      {"gdal_translate -mask 1 -a_nodata none, the nodata value nowhere (.msk)", PixelType::UInt32, 1,
       Tool::nodata_nowhere_beside, "uint32", 4294967295.0},
      {"an internal mask that keeps every pixel", PixelType::UInt16, 2, Tool::mask_keeping_all, "uint16", 65535},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    const fs::path dir = tmp / "in";
    auto value = [&](int t, int b, int r, int c) { return r == 0 && c == 0 ? k.high : 10.0 * b + 3 * r + c + t; };
    for (int t = 0; t < kT; ++t) {
      const fs::path tif = dir / scene(t);
      GeoTiffSpec spec{.width = kW, .height = kH, .bands = k.bands, .type = k.type};
      auto v = [&](int b, int r, int c) { return value(t, b, r, c); };
      switch (k.tool) {
        case Tool::alpha:
          test::write_geotiff_with_alpha(tif, spec, v, [&](int, int) { return k.alpha; });
          break;
        case Tool::nodata_nowhere_inside:
        case Tool::nodata_nowhere_beside:
          spec.nodata = 9999;
          test::write_geotiff(tif, spec, v);
          test::replace_nodata_with_mask(
              tif, k.tool == Tool::nodata_nowhere_inside ? MaskPlace::internal : MaskPlace::beside);
          break;
        case Tool::mask_keeping_all:
          test::write_geotiff(tif, spec, v);
          test::add_mask(tif, MaskPlace::internal, [](int, int) { return false; });
          break;
      }
    }
    ASSERT_NO_THROW(quiet_convert(dir, tmp / "npy"));
    const Json meta = metadata(tmp / "npy");
    EXPECT_EQ(meta["dtype"], k.dtype);
    EXPECT_FALSE(meta.contains("source_dtype"));
    EXPECT_TRUE(meta["nodata"].is_null());
    NpySeriesSource series(tmp / "npy");
    EXPECT_EQ(series.dtype, k.dtype);
    EXPECT_EQ(series.C, k.bands);
    EXPECT_FALSE(series.nodata);
    const SourceBlock blk = series.read_block(0, kT, 0, kH, 0, kW);
    for (int t = 0; t < kT; ++t) {
      EXPECT_EQ(npy_dtype_name(read_npy_buffer((*series.files())[static_cast<std::size_t>(t)]).dtype), k.dtype);
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const std::size_t p = static_cast<std::size_t>((t * kH + r) * kW + c);
          ASSERT_FALSE(blk.nodata.data()[p]) << t << ": " << r << "," << c;
          for (int b = 0; b < k.bands; ++b) {
            ASSERT_EQ(blk.values.data()[p * static_cast<std::size_t>(k.bands) + static_cast<std::size_t>(b)],
                      static_cast<float>(value(t, b, r, c)));
          }
        }
      }
    }
  }
}

// Masked integer files without a nodata value: every frame is stored one
// signed type wider and the masked pixels hold the value one below the
// files' lowest, so the type's extremes (a band using its whole range) stay
// data, exactly.
TEST(NpySeriesMarks, MaskedIntegersAreStoredWiderWithEveryValueKept) {
  struct Case {
    const char* what;
    IntegerFolder files;
    const char* dtype;
    const char* stored;
    double lowest, highest;
    std::int64_t mark;
  };
  const std::vector<Case> cases = {
      {"uint8 RGB and alpha", {.type = PixelType::UInt8, .bands = 3, .marking = Marking::alpha}, "uint8", "int16", 0,
       255, -1},
      {"int8", {.type = PixelType::UInt8, .signed_byte = true}, "int8", "int16", -128, 127, -129},
      {"uint16, an internal mask", {.type = PixelType::UInt16}, "uint16", "int32", 0, 65535, -1},
      {"uint16 and alpha", {.type = PixelType::UInt16, .marking = Marking::alpha, .opaque = 65535}, "uint16",
       "int32", 0, 65535, -1},
      {"int16, a mask file", {.type = PixelType::Int16, .marking = Marking::mask_file}, "int16", "int32", -32768,
       32767, -32769},
      {"uint32", {.type = PixelType::UInt32}, "uint32", "int64", 0, 4294967295.0, -1},
      {"int32", {.type = PixelType::Int32}, "int32", "int64", -2147483648.0, 2147483647, -2147483649LL},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    // The extremes, and a value a float32 reads as the highest.
    auto value = [&](int t, int b, int r, int c) {
      if (r == 0 && c == 0) return k.highest;
      if (r == 0 && c == 1) return k.lowest;
      if (r == 1 && c == 0) return k.highest - (k.highest > 1e9 ? 95 : 1);
      return std::fmod(40.0 * b + 7 * r + c + t, 100.0) + (k.lowest < 0 ? -50 : 0);
    };
    // The first file has no pixel masked: its frame is stored wider as well.
    auto masked = [](int t, int r, int c) { return t == 1 && (r + 2 * c) % 5 == 3; };
    k.files.write(tmp / "in", value, masked);
    ASSERT_NO_THROW(quiet_convert(tmp / "in", tmp / "npy"));

    const Json meta = metadata(tmp / "npy");
    EXPECT_EQ(meta["dtype"], k.stored);
    EXPECT_EQ(meta["source_dtype"], k.dtype);
    EXPECT_EQ(meta["nodata"].get<double>(), static_cast<double>(k.mark));
    NpySeriesSource series(tmp / "npy");
    EXPECT_EQ(series.dtype, k.dtype);
    EXPECT_FALSE(series.nodata);
    EXPECT_EQ(probe(tmp / "npy").dtype, k.dtype);
    const std::size_t C = static_cast<std::size_t>(k.files.bands);
    const SourceBlock blk = series.read_block(0, kT, 0, kH, 0, kW);
    for (int t = 0; t < kT; ++t) {
      const NpyBuffer frame = read_npy_buffer((*series.files())[static_cast<std::size_t>(t)]);
      ASSERT_EQ(npy_dtype_name(frame.dtype), k.stored);
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const std::size_t pixel = static_cast<std::size_t>(r * kW + c);
          const std::size_t p = static_cast<std::size_t>(t * kH * kW) + pixel;
          ASSERT_EQ(blk.nodata.data()[p], masked(t, r, c)) << t << ": " << r << "," << c;
          for (std::size_t b = 0; b < C; ++b) {
            const double v = value(t, static_cast<int>(b), r, c);
            if (masked(t, r, c)) {
              EXPECT_EQ(stored_at(frame, pixel * C + b), k.mark);
              continue;
            }
            ASSERT_EQ(stored_at(frame, pixel * C + b), static_cast<std::int64_t>(v)) << t << ": " << r << "," << c;
            ASSERT_EQ(blk.values.data()[p * C + b], static_cast<float>(v)) << t << ": " << r << "," << c;
          }
        }
      }
    }
    // A second run finds the wider frames its own.
    EXPECT_THAT(quiet_convert(tmp / "in", tmp / "npy"), HasSubstr("2/2 skipped"));
  }
}

// 64-bit files have no wider type: the lowest int64 marks their masked
// pixels, and a frame holding it as data is refused, leaving nothing behind.
TEST(NpySeriesMarks, SixtyFourBitFilesTakeTheirLowestValue) {
  constexpr double lowest = -9223372036854775808.0;
  for (const bool holds_lowest : {false, true}) {
    SCOPED_TRACE(holds_lowest ? "a frame holds the lowest int64" : "no frame holds it");
    TempDir tmp;
    IntegerFolder{.type = PixelType::Int64}.write(
        tmp / "in",
        [&](int t, int, int r, int c) { return holds_lowest && t == 1 && r == 2 && c == 3 ? lowest : r * 10.0 + c; },
        [](int t, int r, int c) { return t == 0 && r == c; });
    const fs::path out = tmp / "new" / "npy";
    if (!holds_lowest) {
      quiet_convert(tmp / "in", out);
      const Json meta = metadata(out);
      EXPECT_EQ(meta["dtype"], "int64");
      EXPECT_FALSE(meta.contains("source_dtype"));
      EXPECT_EQ(meta["nodata"].get<double>(), lowest);
      continue;
    }
    expect_error<ValueError>([&] { quiet_convert(tmp / "in", out); },
                             (tmp / "in" / scene(1)).string() + ": holds the value -9223372036854775808 as data");
    // Neither the refused frame's ".part" file, nor the frame before it, nor
    // the folders the run made.
    EXPECT_EQ(tmp.listing(), (std::vector<std::string>{"in"}));
  }
}

// A conversion that is refused, or fails, takes out what it made in the
// output folder and leaves what an earlier run made there.
TEST(NpySeriesRuns, AConversionThatStopsLeavesTheOutputFolderAsItWas) {
  TempDir tmp;
  const fs::path in = tmp / "in";
  const GeoTiffSpec spec{.width = kW, .height = kH, .type = PixelType::UInt16};
  auto write = [&](int t) { test::write_geotiff(in / scene(t), spec, [t](int, int r, int c) { return r + c + t; }); };
  write(0);
  write(2);
  quiet_convert(in, tmp / "out");
  const auto earlier = contents(tmp / "out");
  ASSERT_EQ(earlier.size(), 3u);  // two frames and the description

  // A file that differs from the first: refused before a frame is written.
  write(1);
  test::write_geotiff(in / scene(3), {.width = kW, .height = kH, .type = PixelType::UInt16, .epsg = 4326},
                      [](int, int, int) { return 1.0; });
  expect_error<ValueError>([&] { quiet_convert(in, tmp / "out"); }, "metadata differs from the first TIFF: crs");
  EXPECT_EQ(contents(tmp / "out"), earlier);
  // Into folders it creates: they go again.
  expect_error<ValueError>([&] { quiet_convert(in, tmp / "fresh" / "deeper"); }, "metadata differs");
  EXPECT_FALSE(fs::exists(tmp / "fresh"));

  // A failure while the frames are written: the third frame cannot be made,
  // after the second was written beside the earlier run's frames.
  write(3);
  fs::create_directories(tmp / "out" / ("." + fs::path(scene(3)).stem().string() + ".npy.part") / "in-the-way");
  auto before = contents(tmp / "out");
  EXPECT_THROW(quiet_convert(in, tmp / "out"), std::exception);
  EXPECT_EQ(contents(tmp / "out"), before);
  EXPECT_EQ(NpySeriesSource(tmp / "out").T, 2);  // the earlier description still holds

  // A frame in the way names the option that rewrites it.
  fs::remove_all(tmp / "out" / ("." + fs::path(scene(3)).stem().string() + ".npy.part"));
  write_npy(tmp / "out" / (fs::path(scene(0)).stem().string() + ".npy"), NDArray<float>(Shape{1, 1, 1}));
  before = contents(tmp / "out");
  expect_error<FileExistsError>([&] { quiet_convert(in, tmp / "out"); },
                                "exists but does not match the source; ConvertNpyOptions::overwrite rewrites it");
  EXPECT_EQ(contents(tmp / "out"), before);
  EXPECT_THAT(quiet_convert(in, tmp / "out", {.overwrite = true}), HasSubstr("4/4 written"));
  EXPECT_EQ(NpySeriesSource(tmp / "out").T, 4);
}

// The band scales and offsets the files declare are the series' own, read
// as the folder of the files reads them; files of one series agree on them.
TEST(NpySeriesScales, TheFilesBandScalingIsRecordedAndRead) {
  struct Case {
    const char* what;
    std::optional<double> scale, offset;
    bool sidecar;  // declared by a sidecar (gdal_edit of a file it may not write)
    Json band_scales;
  };
  const std::vector<Case> cases = {
      {"gdal_edit -scale 0.01", 0.01, std::nullopt, false, Json::array({0.01, 0.01})},
      {"a sidecar's scale 0.01", std::nullopt, std::nullopt, true, Json::array({0.01, 0.01})},
      {"a scale and an offset", 0.5, 273.15, false, Json::array({0.5, 0.5})},
      {"no scale", std::nullopt, std::nullopt, false, Json()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    for (int t = 0; t < kT; ++t) {
      const fs::path tif = tmp / "in" / scene(t);
      test::write_geotiff(tif, {.width = kW, .height = kH, .bands = 2, .type = PixelType::Int16, .scale = k.scale,
                                .offset = k.offset},
                          [t](int b, int r, int c) { return 100 * b + r + c + t; });
      if (k.sidecar) test::add_scale_sidecar(tif, 0.01);
    }
    quiet_convert(tmp / "in", tmp / "npy");
    const Json meta = metadata(tmp / "npy");
    EXPECT_EQ(meta.contains("band_scales"), !k.band_scales.is_null());
    if (!k.band_scales.is_null()) {
      EXPECT_EQ(meta["band_scales"], k.band_scales);
    }
    if (k.offset) {
      EXPECT_EQ(meta["band_offsets"], Json::array({*k.offset, *k.offset}));
    }

    const auto folder = open_source(tmp / "in");
    NpySeriesSource series(tmp / "npy");
    if (k.band_scales.is_null()) {
      // As a series written before the scaling was recorded.
      EXPECT_TRUE(series.band_scaling.empty());
    } else {
      EXPECT_EQ(series.band_scaling, folder->band_scaling);
      EXPECT_EQ(probe(tmp / "npy").band_scaling, probe(tmp / "in").band_scaling);
    }

    // A series written before the scaling was recorded reads as it did.
    Json old = meta;
    old.erase("band_scales");
    old.erase("band_offsets");
    atomic_write(tmp / "npy" / "metadata.json", json_dumps(old, 2));
    EXPECT_TRUE(NpySeriesSource(tmp / "npy").band_scaling.empty());
    EXPECT_TRUE(probe(tmp / "npy").band_scaling.empty());
  }

  // A file of another scaling is refused, naming it and what differs.
  TempDir tmp;
  for (int t = 0; t < 3; ++t) {
    test::write_geotiff(tmp / "in" / scene(t),
                        {.width = kW, .height = kH, .bands = 2, .type = PixelType::Int16,
                         .scale = t == 2 ? 0.1 : 0.01, .offset = t == 2 ? std::optional<double>(5.0) : std::nullopt},
                        [](int, int, int) { return 1.0; });
  }
  expect_error<ValueError>([&] { quiet_convert(tmp / "in", tmp / "npy"); },
                           (tmp / "in" / scene(2)).string() +
                               ": metadata differs from the first TIFF: band 1 scale 0.1 != 0.01, band 1 offset 5.0 "
                               "!= none, band 2 scale 0.1 != 0.01, band 2 offset 5.0 != none");
  EXPECT_FALSE(fs::exists(tmp / "npy"));
}

// A series records "format_version" 2 exactly when its metadata holds what a
// reader of version 1 alone would pass over (the files' type beside wider
// frames, band scales or offsets): such a reader refuses it instead of
// reading its values under the wrong type or scale. This build reads both
// versions, and names the file and the version it does not know.
TEST(NpySeriesVersions, TheVersionSaysWhetherTheFilesTypeOrScalingIsRecorded) {
  enum class Files { plain, masked, scaled };
  struct Case {
    const char* what;
    Files files;
    int version;
    std::vector<const char*> keys;  // of the new ones, those written
  };
  const std::vector<Case> cases = {
      {"plain uint16 files", Files::plain, 1, {}},
      {"masked uint16 files, stored as int32", Files::masked, 2, {"source_dtype"}},
      // GDAL gives a band with a scale the offset 0.
      {"files scaled by 0.0001", Files::scaled, 2, {"band_scales", "band_offsets"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    auto value = [](int t, int b, int r, int c) { return 1400.0 + 100 * b + 7 * r + c + t; };
    auto masked = [](int t, int r, int c) { return t == 1 && r == 2 && c == 3; };
    if (k.files == Files::masked) {
      IntegerFolder{.type = PixelType::UInt16}.write(tmp / "in", value, masked);
    } else {
      for (int t = 0; t < kT; ++t) {
        GeoTiffSpec spec{.width = kW, .height = kH, .bands = 2, .type = PixelType::UInt16};
        if (k.files == Files::scaled) spec.scale = 0.0001;
        test::write_geotiff(tmp / "in" / scene(t), spec, [&](int b, int r, int c) { return value(t, b, r, c); });
      }
    }
    quiet_convert(tmp / "in", tmp / "npy");
    const Json meta = metadata(tmp / "npy");
    EXPECT_EQ(meta["format_version"], k.version);
    for (const char* key : {"source_dtype", "band_scales", "band_offsets"}) {
      const bool written = std::find_if(k.keys.begin(), k.keys.end(),
                                        [&](const char* w) { return std::string(w) == key; }) != k.keys.end();
      EXPECT_EQ(meta.contains(key), written) << key;
    }

    // Read as written, and as the builds before version 2 wrote the same
    // metadata (version 1 with the new keys): the same series either way.
    NpySeriesSource as_written(tmp / "npy");
    EXPECT_EQ(as_written.dtype, "uint16");
    const SourceBlock want = as_written.read_block(0, kT, 0, kH, 0, kW);
    for (std::size_t p = 0; p < want.nodata.size(); ++p) {
      const int t = static_cast<int>(p / (kH * kW)), r = static_cast<int>(p / kW % kH), c = static_cast<int>(p % kW);
      ASSERT_EQ(want.nodata.data()[p], k.files == Files::masked && masked(t, r, c)) << p;
      if (want.nodata.data()[p]) continue;
      for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(want.values.data()[p * 2 + static_cast<std::size_t>(b)], static_cast<float>(value(t, b, r, c)));
      }
    }
    for (const int version : {1, 2}) {
      Json m = meta;
      m["format_version"] = version;
      atomic_write(tmp / "npy" / "metadata.json", json_dumps(m, 2));
      NpySeriesSource s(tmp / "npy");
      EXPECT_EQ(s.dtype, as_written.dtype) << version;
      EXPECT_EQ(s.nodata, as_written.nodata) << version;
      EXPECT_EQ(s.band_scaling, as_written.band_scaling) << version;
      const SourceBlock got = s.read_block(0, kT, 0, kH, 0, kW);
      EXPECT_TRUE(std::equal(got.nodata.data(), got.nodata.data() + got.nodata.size(), want.nodata.data()));
      EXPECT_EQ(std::memcmp(got.values.data(), want.values.data(), want.values.size() * sizeof(float)), 0);
    }

    // A version this build does not know is refused, naming the file and it.
    const std::string path = (tmp / "npy" / "metadata.json").string();
    for (const Json& unknown : {Json(0), Json(3), Json(-1), Json(2147483648LL)}) {
      Json m = meta;
      m["format_version"] = unknown;
      atomic_write(tmp / "npy" / "metadata.json", json_dumps(m, 2));
      expect_error<ValueError>([&] { NpySeriesSource s(tmp / "npy"); },
                               fmt::format("{}: unsupported format_version {}: this build reads versions 1 and 2",
                                           path, unknown.get<std::int64_t>()));
    }
    Json m = meta;
    m.erase("format_version");
    atomic_write(tmp / "npy" / "metadata.json", json_dumps(m, 2));
    expect_error<ValueError>([&] { NpySeriesSource s(tmp / "npy"); },
                             path + ": unsupported format_version: none given (this build reads versions 1 and 2)");
  }
}

}  // namespace vesk
