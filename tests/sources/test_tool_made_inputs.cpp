// Folders of GeoTIFFs as GIS tools and disks leave them, read by the data
// sources and the NPY conversion: sidecars of statistics, masks and alpha
// bands instead of a nodata value, grids a float step apart, AppleDouble
// files beside the scenes and complex values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"

using namespace vesk;
using namespace vesk::test;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr int kW = 8, kH = 7;
const char* const kDates[] = {"sample_D20240301_sr.tif", "sample_D20240701_sr.tif", "sample_D20241031_sr.tif"};

// No data in every band of a pixel, as in the sample series.
bool nodata_at(int t, int r, int c) { return (3 * r + c + t) % 4 == 0; }
double reflectance(int t, int b, int r, int c) { return 300 + 1000 * b + 20 * r + c + 7 * t; }

// How a folder marks its no-data pixels.
enum class Marked { nodata, internal_mask, mask_file, alpha };

const char* marked_name(Marked m) {
  switch (m) {
    case Marked::nodata:
      return "a nodata value";
    case Marked::internal_mask:
      return "an internal mask";
    case Marked::mask_file:
      return "a mask file";
    case Marked::alpha:
      return "an alpha band";
  }
  return "";
}

// The sample series (int16 reflectance x 10000, nodata -9999, 2 bands), or
// the same rewritten as gdal_translate -mask 1 -a_nodata none and gdalwarp
// -dstalpha rewrite it.
fs::path sample_folder(const fs::path& dir, Marked marked, PixelType type = PixelType::Int16,
                       std::optional<double> scale = 0.0001) {
  GeoTiffSpec spec{.width = kW, .height = kH, .bands = 2, .type = type, .nodata = -9999.0, .scale = scale};
  if (type == PixelType::UInt16) spec.nodata = 0.0;
  for (int t = 0; t < 3; ++t) {
    const fs::path tif = dir / kDates[t];
    auto value = [&](int b, int r, int c) { return nodata_at(t, r, c) ? *spec.nodata : reflectance(t, b, r, c); };
    if (marked == Marked::alpha) {
      GeoTiffSpec data = spec;
      data.nodata.reset();
      write_geotiff_with_alpha(tif, data, value,
                               [&](int r, int c) { return nodata_at(t, r, c) ? 0.0 : dstalpha_opaque(type); });
      continue;
    }
    write_geotiff(tif, spec, value);
    if (marked != Marked::nodata) {
      replace_nodata_with_mask(tif, marked == Marked::internal_mask ? MaskPlace::internal : MaskPlace::beside);
    }
  }
  return dir;
}

// The no-data mask and the values of the valid pixels, against the series
// as written.
void expect_sample_block(const SourceBlock& blk) {
  ASSERT_EQ(blk.values.shape(), (Shape{3, kH, kW, 2}));
  for (int t = 0; t < 3; ++t) {
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        const std::size_t p = static_cast<std::size_t>((t * kH + r) * kW + c);
        ASSERT_EQ(blk.nodata.data()[p], nodata_at(t, r, c)) << t << ": " << r << "," << c;
        if (nodata_at(t, r, c)) continue;
        for (int b = 0; b < 2; ++b) {
          EXPECT_EQ(blk.values.data()[p * 2 + static_cast<std::size_t>(b)], reflectance(t, b, r, c));
        }
      }
    }
  }
}

std::string quiet_convert(const fs::path& in, const fs::path& out) {
  testing::internal::CaptureStdout();
  try {
    convert_tif_folder_to_npy(in, out);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ToolMadeFolders, StatisticsSidecarsLeaveTheScaleAsWithoutThem) {
  enum class Beside { none, every_file, one_file };
  struct Case {
    const char* what;
    PixelType type;
    int files, bands;
    std::optional<double> scale;  // what the files declare
    Beside statistics;
  };
  const std::vector<Case> cases = {
      {"int16, no sidecar", PixelType::Int16, 3, 1, std::nullopt, Beside::none},
      {"int16, a sidecar beside every file", PixelType::Int16, 3, 1, std::nullopt, Beside::every_file},
      {"int16, a sidecar beside one file", PixelType::Int16, 3, 1, std::nullopt, Beside::one_file},
      {"float32, a sidecar beside one file", PixelType::Float32, 4, 3, std::nullopt, Beside::one_file},
      {"int16 x 0.0001, a sidecar beside one file", PixelType::Int16, 3, 2, 0.0001, Beside::one_file},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir tmp;
    const fs::path dir = tmp / "in";
    for (int f = 0; f < k.files; ++f) {
      const fs::path tif = dir / ("scene_D202401" + std::to_string(10 + f) + "_sr.tif");
      write_geotiff(tif, {.width = 6, .height = 5, .bands = k.bands, .type = k.type, .scale = k.scale},
                    [f](int b, int r, int c) { return 1000 + 100 * b + 10 * r + c + f; });
      if (k.statistics == Beside::every_file || (k.statistics == Beside::one_file && f == 1)) {
        add_statistics_sidecar(tif);
      }
    }
    const ProbeResult p = probe(dir);
    ASSERT_EQ(p.band_scaling.size(), static_cast<std::size_t>(k.bands));
    for (const BandScaling& s : p.band_scaling) EXPECT_EQ(s.scale, k.scale);
    auto src = open_source(dir);
    for (const BandScaling& s : src->band_scaling) EXPECT_EQ(s.scale, k.scale);
    // Every frame is checked against the first as it is read.
    for (int f = 0; f < k.files; ++f) {
      const NDArray<float> frame = src->read_window(f, 0, 5, 0, 6);
      EXPECT_EQ(frame.data()[0], 1000 + f);
    }
  }
}

// A sidecar that declares a scale is read as before, and a folder where it
// lies beside some files only still declares two scalings.
TEST(ToolMadeFolders, ASidecarScaleIsTheFilesScale) {
  TempDir tmp;
  const fs::path dir = tmp / "in";
  for (int f = 0; f < 3; ++f) {
    const fs::path tif = dir / ("scene_D202401" + std::to_string(10 + f) + "_sr.tif");
    write_geotiff(tif, {.width = 6, .height = 5, .type = PixelType::Int16}, [](int, int, int) { return 7.0; });
    add_scale_sidecar(tif, 0.001);
  }
  EXPECT_EQ(probe(dir).band_scaling.front().scale, 0.001);
  fs::remove(dir / "scene_D20240111_sr.tif.aux.xml");
  auto src = open_source(dir);
  EXPECT_EQ(src->band_scaling.front().scale, 0.001);
  expect_error<ValueError>([&] { src->read_window(1, 0, 5, 0, 6); }, "band 1 scale none != 0.001");
}

// Pixels a mask or an alpha band takes out are no data on every layout that
// reads GeoTIFFs, as pixels of the nodata value are; an alpha band is no
// band of the cube.
TEST(ToolMadeFolders, MaskedPixelsAreNoDataAsNodataPixelsAre) {
  for (const Marked marked : {Marked::nodata, Marked::internal_mask, Marked::mask_file, Marked::alpha}) {
    SCOPED_TRACE(marked_name(marked));
    TempDir tmp;
    const fs::path dir = sample_folder(tmp / "in", marked);

    auto folder = open_source(dir);
    ASSERT_EQ(folder->C, 2);
    EXPECT_EQ(folder->band_names, (std::vector<std::string>{"B1", "B2"}));
    EXPECT_EQ(single_declared_scale(folder->band_scaling), 0.0001);
    expect_sample_block(folder->read_block(0, 3, 0, kH, 0, kW));

    // One file alone, and its bands read as frames.
    auto single = open_source(dir / kDates[1]);
    ASSERT_EQ(single->C, 2);
    const NDArray<float> frame = single->read_window(0, 0, kH, 0, kW);
    auto by_band = open_source(dir / kDates[1], {.bands_as_time = true});
    ASSERT_EQ(by_band->T, 2);
    for (int b = 0; b < 2; ++b) {
      const NDArray<float> plane = by_band->read_window(b, 0, kH, 0, kW);
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const std::size_t p = static_cast<std::size_t>(r * kW + c);
          const bool masked = marked != Marked::nodata && nodata_at(1, r, c);
          EXPECT_EQ(std::isnan(frame.data()[p * 2 + static_cast<std::size_t>(b)]), masked) << r << "," << c;
          EXPECT_EQ(std::isnan(plane.data()[p]), masked) << r << "," << c;
        }
      }
    }

    const fs::path npy = tmp / "npy";
    quiet_convert(dir, npy);
    NpySeriesSource series(npy);
    EXPECT_EQ(series.C, 2);
    expect_sample_block(series.read_block(0, 3, 0, kH, 0, kW));
  }
}

// Without a scale, the alpha band of a uint16 folder was stored as a band of
// values and the pixels it hides as valid ones.
TEST(ToolMadeFolders, AnAlphaBandWithoutScaleIsNoBandEither) {
  TempDir tmp;
  const fs::path dir = sample_folder(tmp / "in", Marked::alpha, PixelType::UInt16, std::nullopt);
  auto src = open_source(dir);
  ASSERT_EQ(src->C, 2);
  EXPECT_EQ(src->band_names, (std::vector<std::string>{"B1", "B2"}));
  EXPECT_EQ(src->dtype, "uint16");
  EXPECT_EQ(single_declared_scale(src->band_scaling), std::nullopt);
  expect_sample_block(src->read_block(0, 3, 0, kH, 0, kW));
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// 0-200 in the first frame.
double nir(int t, int r, int c) {
  const int p = r * kW + c;
  return p == 5 ? 200.0 : (13 * p + t) % 200;
}
double colour(int t, int b, int r, int c) { return 30 + 40 * b + 2 * r + c + t; }

// Red, green, blue and near-infrared, as a program writes them through
// GDAL's Create with default options: GDAL labels the fourth band alpha.
void write_rgbn(const fs::path& tif, int t) {
  write_geotiff(tif,
                {.width = kW,
                 .height = kH,
                 .bands = 4,
                 .type = PixelType::UInt8,
                 .band_descriptions = {"blue", "green", "red", "nir"}},
                [t](int b, int r, int c) { return b == 3 ? nir(t, r, c) : colour(t, b, r, c); });
}

// The fourth band is read, stored and converted like any band: its zeros
// are values, not pixels without data. One line says how it is read.
TEST(ToolMadeFolders, AByteBandLabelledAlphaThatHoldsValuesIsABand) {
  TempDir tmp;
  const fs::path dir = tmp / "in";
  for (int t = 0; t < 3; ++t) write_rgbn(dir / kDates[t], t);
  const std::string line = "band 4 is labelled alpha but holds values 0-200: stored as a band";
  const std::vector<std::string> names{"blue", "green", "red", "nir"};
  auto expect_frames = [&](const SourceBlock& blk) {
    ASSERT_EQ(blk.values.shape(), (Shape{3, kH, kW, 4}));
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const std::size_t p = static_cast<std::size_t>((t * kH + r) * kW + c);
          EXPECT_FALSE(blk.nodata.data()[p]) << t << ": " << r << "," << c;
          for (int b = 0; b < 4; ++b) {
            EXPECT_EQ(blk.values.data()[p * 4 + static_cast<std::size_t>(b)], b == 3 ? nir(t, r, c) : colour(t, b, r, c));
          }
        }
      }
    }
  };

  const ProbeResult p = probe(dir);
  EXPECT_EQ(p.n_bands, 4);
  EXPECT_EQ(std::count(p.notes.begin(), p.notes.end(), line), 1);
  auto folder = open_source(dir);
  ASSERT_EQ(folder->C, 4);
  EXPECT_EQ(folder->band_names, names);
  EXPECT_EQ(folder->notes, std::vector<std::string>{line});
  expect_frames(folder->read_block(0, 3, 0, kH, 0, kW));

  auto single = open_source(dir / kDates[0]);
  EXPECT_EQ(single->C, 4);
  EXPECT_EQ(single->notes, std::vector<std::string>{line});
  auto by_band = open_source(dir / kDates[0], {.bands_as_time = true});
  ASSERT_EQ(by_band->T, 4);
  EXPECT_EQ(by_band->read_window(3, 0, kH, 0, kW).data()[kW + 2], nir(0, 1, 2));

  const std::string printed = quiet_convert(dir, tmp / "npy");
  EXPECT_THAT(printed, HasSubstr("[tif2npy] " + line + "\n"));
  EXPECT_EQ(count_of(printed, line), 1u);
  NpySeriesSource series(tmp / "npy");
  ASSERT_EQ(series.C, 4);
  EXPECT_EQ(series.dtype, "uint8");
  EXPECT_EQ(series.band_names, names);
  expect_frames(series.read_block(0, 3, 0, kH, 0, kW));
}

// The alpha band gdalwarp -dstalpha adds stays the mask, said in one line.
TEST(ToolMadeFolders, AnAlphaBandOfAMasksValuesIsSaidToBeTheMask) {
  TempDir tmp;
  const fs::path dir = sample_folder(tmp / "in", Marked::alpha, PixelType::UInt16, std::nullopt);
  const std::string line =
      "band 3 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_3 "
      "undefined FILE keeps it as a band)";
  const ProbeResult p = probe(dir);
  EXPECT_EQ(p.n_bands, 2);
  EXPECT_EQ(std::count(p.notes.begin(), p.notes.end(), line), 1);
  EXPECT_EQ(open_source(dir)->notes, std::vector<std::string>{line});
  EXPECT_EQ(open_source(dir / kDates[0])->notes, std::vector<std::string>{line});
  const std::string printed = quiet_convert(dir, tmp / "npy");
  EXPECT_EQ(count_of(printed, "[tif2npy] " + line + "\n"), 1u);
  EXPECT_EQ(NpySeriesSource(tmp / "npy").C, 2);
}

// One verdict for the folder: a file whose band 4 alone would be a mask,
// beside two whose band 4 holds near-infrared, keeps its band 4 as they do.
// Where band counts still differ (a file that labels no band alpha beside
// files whose alpha band is a mask), the refusal names the file and says why.
TEST(ToolMadeFolders, AlphaBandsAreJudgedOverTheFolderAndRefusalsSayHow) {
  TempDir tmp;
  const fs::path mixed = tmp / "mixed";
  write_rgbn(mixed / kDates[0], 0);
  write_rgbn(mixed / kDates[1], 1);
  auto alpha_of = [](int r, int c) { return nodata_at(2, r, c) ? 0.0 : 255.0; };
  write_geotiff_with_alpha(
      mixed / kDates[2],
      {.width = kW, .height = kH, .bands = 3, .type = PixelType::UInt8,
       .band_descriptions = {"blue", "green", "red", "nir"}},
      [](int b, int r, int c) { return colour(2, b, r, c); }, alpha_of);
  auto src = open_source(mixed);
  EXPECT_EQ(src->C, 4);
  EXPECT_EQ(src->notes, std::vector<std::string>{"band 4 is labelled alpha but holds values 0-255: stored as a band"});
  // Stored as a band, its transparent pixels, where the colours are empty,
  // are no data all the same.
  const SourceBlock blk = src->read_block(2, 3, 0, kH, 0, kW);
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      const std::size_t p = static_cast<std::size_t>(r * kW + c);
      EXPECT_EQ(blk.nodata.data()[p], nodata_at(2, r, c)) << r << "," << c;
      if (!nodata_at(2, r, c)) {
        EXPECT_EQ(blk.values.data()[p * 4 + 3], alpha_of(r, c)) << r << "," << c;
      }
    }
  }
  quiet_convert(mixed, tmp / "mixed_npy");
  EXPECT_EQ(NpySeriesSource(tmp / "mixed_npy").C, 4);

  const fs::path dir = tmp / "in";
  for (int t = 0; t < 2; ++t) {
    write_geotiff_with_alpha(
        dir / kDates[t], {.width = kW, .height = kH, .bands = 3, .type = PixelType::UInt8},
        [t](int b, int r, int c) { return colour(t, b, r, c); },
        [t](int r, int c) { return nodata_at(t, r, c) ? 0.0 : 255.0; });
  }
  write_geotiff(dir / kDates[2],
                {.width = kW, .height = kH, .bands = 4, .type = PixelType::UInt8,
                 .creation_options = {"PHOTOMETRIC=MINISBLACK"}},
                [](int b, int r, int c) { return b == 3 ? nir(2, r, c) : colour(2, b, r, c); });
  const std::string why =
      "(here no band is labelled alpha; there band 4 is an alpha band: read as the mask of the other bands, not "
      "stored (gdal_edit.py -colorinterp_4 undefined FILE keeps it as a band))";
  auto folder = open_source(dir);
  EXPECT_EQ(folder->C, 3);
  expect_error<ValueError>([&] { folder->read_window(2, 0, kH, 0, kW); },
                           (dir / kDates[2]).string() + ": differs from " + kDates[0] + ": bands 4 != 3 " + why);
  expect_error<ValueError>([&] { quiet_convert(dir, tmp / "npy"); },
                           (dir / kDates[2]).string() + ": metadata differs from the first TIFF: count " + why);
}

// A mask per band (CreateMaskBand(0) on each band, beside the file or inside
// it) takes a pixel out of its band; the pixel is no data as when any band is.
TEST(ToolMadeFolders, AMaskPerBandTakesPixelsOutOfItsBand) {
  auto out_at = [](int t, int b, int r, int c) { return (r + 2 * c + t + 3 * b) % 5 == 0; };
  for (const MaskPlace place : {MaskPlace::beside, MaskPlace::internal}) {
    SCOPED_TRACE(place == MaskPlace::beside ? "beside" : "inside");
    TempDir tmp;
    const fs::path dir = tmp / "in";
    for (int t = 0; t < 3; ++t) {
      write_geotiff(dir / kDates[t], {.width = kW, .height = kH, .bands = 2, .type = PixelType::Int16},
                    [t](int b, int r, int c) { return reflectance(t, b, r, c); });
      add_per_band_masks(dir / kDates[t], place, [t, &out_at](int b, int r, int c) { return out_at(t, b, r, c); });
    }
    auto expect_block = [&](const SourceBlock& blk, bool values_of_masked_bands_kept) {
      for (int t = 0; t < 3; ++t) {
        for (int r = 0; r < kH; ++r) {
          for (int c = 0; c < kW; ++c) {
            const std::size_t p = static_cast<std::size_t>((t * kH + r) * kW + c);
            EXPECT_EQ(blk.nodata.data()[p], out_at(t, 0, r, c) || out_at(t, 1, r, c)) << t << ": " << r << "," << c;
            for (int b = 0; b < 2; ++b) {
              const float v = blk.values.data()[p * 2 + static_cast<std::size_t>(b)];
              if (!blk.nodata.data()[p] || (values_of_masked_bands_kept && !out_at(t, b, r, c))) {
                EXPECT_EQ(v, reflectance(t, b, r, c)) << t << ", " << b << ": " << r << "," << c;
              }
              if (values_of_masked_bands_kept) {
                EXPECT_EQ(std::isnan(v), out_at(t, b, r, c));
              }
            }
          }
        }
      }
    };
    expect_block(open_source(dir)->read_block(0, 3, 0, kH, 0, kW), true);
    auto by_band = open_source(dir / kDates[1], {.bands_as_time = true});
    for (int b = 0; b < 2; ++b) {
      const NDArray<float> plane = by_band->read_window(b, 0, kH, 0, kW);
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          EXPECT_EQ(std::isnan(plane.data()[r * kW + c]), out_at(1, b, r, c)) << b << ": " << r << "," << c;
        }
      }
    }
    quiet_convert(dir, tmp / "npy");
    expect_block(NpySeriesSource(tmp / "npy").read_block(0, 3, 0, kH, 0, kW), false);
  }
}

// An integer series whose files declare no nodata value marks the pixels
// their masks take out with a value below its files' type, in frames stored
// wider, and declares it; a float series with NaN.
TEST(ToolMadeFolders, ANpySeriesMarksMaskedPixelsWithoutANodataValue) {
  struct Case {
    PixelType type;
    const char* dtype;
    std::optional<double> nodata;  // of the series
  };
  for (const Case& k : {Case{PixelType::Int16, "int16", -32769.0}, Case{PixelType::UInt16, "uint16", -1.0},
                        Case{PixelType::Float32, "float32", std::nullopt}}) {
    SCOPED_TRACE(k.dtype);
    TempDir tmp;
    const fs::path dir = tmp / "in";
    for (int t = 0; t < 3; ++t) {
      const fs::path tif = dir / kDates[t];
      write_geotiff(tif, {.width = kW, .height = kH, .bands = 2, .type = k.type},
                    [&](int b, int r, int c) { return reflectance(t, b, r, c); });
      // The mask beside the last file only: the first frames are written
      // before a mask is seen.
      if (t == 2) add_mask(tif, MaskPlace::beside, [](int r, int c) { return nodata_at(2, r, c); });
    }
    quiet_convert(dir, tmp / "npy");
    NpySeriesSource series(tmp / "npy");
    EXPECT_EQ(series.dtype, k.dtype);
    std::ifstream in(tmp / "npy" / "metadata.json");
    const Json meta = json_loads(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(!meta["nodata"].is_null() && meta["nodata"] != "NaN", k.nodata.has_value());
    EXPECT_EQ(meta["nodata"].is_number() ? meta["nodata"].get<double>() : 0.0, k.nodata.value_or(0.0));
    // The marked pixels read as no data, not as a nodata value of the files'.
    EXPECT_FALSE(series.nodata && !std::isnan(*series.nodata));
    const SourceBlock blk = series.read_block(0, 3, 0, kH, 0, kW);
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const std::size_t p = static_cast<std::size_t>((t * kH + r) * kW + c);
          EXPECT_EQ(blk.nodata.data()[p], t == 2 && nodata_at(2, r, c)) << t << ": " << r << "," << c;
        }
      }
    }
  }
  // A frame that holds the lowest value of the files' type keeps it as data.
  TempDir tmp;
  const fs::path dir = tmp / "in";
  for (int t = 0; t < 2; ++t) {
    write_geotiff(dir / kDates[t], {.width = kW, .height = kH, .type = PixelType::Int16},
                  [&](int, int r, int c) { return t == 1 && r == 2 && c == 3 ? -32768.0 : 5.0; });
  }
  add_mask(dir / kDates[0], MaskPlace::internal, [](int r, int c) { return r == c; });
  quiet_convert(dir, tmp / "npy");
  NpySeriesSource series(tmp / "npy");
  const SourceBlock blk = series.read_block(1, 2, 0, kH, 0, kW);
  EXPECT_FALSE(blk.nodata.data()[2 * kW + 3]);
  EXPECT_EQ(blk.values.data()[2 * kW + 3], -32768.0f);
}

// Four 0/1 flags in a 4-band Byte file of Create defaults (GDAL labels the
// fourth alpha): a band of flags takes out no pixel, in the folder and in
// its NPY series, pixels 0 in every band included.
TEST(ToolMadeFolders, FlagsBesideABandLabelledAlphaKeepEveryPixel) {
  TempDir tmp;
  const fs::path dir = tmp / "in";
  auto flag = [](int t, int b, int r, int c) { return (r * (b + 3) + c * (b + 5) + t) % 7 == 0 ? 1.0 : 0.0; };
  for (int t = 0; t < 3; ++t) {
    write_geotiff(dir / kDates[t], {.width = kW, .height = kH, .bands = 4, .type = PixelType::UInt8},
                  [&](int b, int r, int c) { return flag(t, b, r, c); });
  }
  auto folder = open_source(dir);
  ASSERT_EQ(folder->C, 4);
  EXPECT_EQ(folder->notes, std::vector<std::string>{"band 4 is labelled alpha but holds values 0-1: stored as a band"});
  quiet_convert(dir, tmp / "npy");
  NpySeriesSource series(tmp / "npy");
  EXPECT_EQ(series.dtype, "uint8");  // no mask took a pixel out
  for (const SourceBlock& blk : {folder->read_block(0, 3, 0, kH, 0, kW), series.read_block(0, 3, 0, kH, 0, kW)}) {
    std::size_t lost = 0, changed = 0;
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const std::size_t p = static_cast<std::size_t>((t * kH + r) * kW + c);
          lost += blk.nodata.data()[p] ? 1 : 0;
          for (int b = 0; b < 4; ++b) changed += blk.values.data()[p * 4 + static_cast<std::size_t>(b)] != flag(t, b, r, c);
        }
      }
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(changed, 0u);
  }
}

TEST(ToolMadeFolders, GridsAFloatStepApartAreOneGrid) {
  TempDir tmp;
  const fs::path dir = tmp / "in";
  const std::array<double, 6> grid{600000.0, 30.0, 0.0, 5300040.0, 0.0, -30.0};
  std::array<double, 6> wider = grid, shifted = grid;
  wider[1] = 30.000000000000004;  // a tool that divides the extent by the size
  shifted[0] += 1e-9;
  const std::array<double, 6> transforms[] = {grid, wider, shifted};
  for (int t = 0; t < 3; ++t) {
    write_geotiff(dir / kDates[t], {.width = kW, .height = kH, .geotransform = transforms[t]},
                  [t](int, int r, int c) { return r + c + t; });
  }
  auto src = open_source(dir);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(src->read_window(t, 0, kH, 0, kW).data()[kW + 1], 2 + t);
  ASSERT_TRUE(src->transform);
  EXPECT_EQ(*src->transform, (AffineCoefficients{30.0, 0.0, 600000.0, 0.0, -30.0, 5300040.0}));

  quiet_convert(dir, tmp / "npy");
  NpySeriesSource series(tmp / "npy");
  EXPECT_EQ(*series.transform, *src->transform);

  // A grid shifted by a pixel is another grid.
  std::array<double, 6> moved = grid;
  moved[0] += 30.0;
  write_geotiff(dir / kDates[2], {.width = kW, .height = kH, .geotransform = moved}, [](int, int, int) { return 0.0; });
  auto again = open_source(dir);
  expect_error<ValueError>([&] { again->read_window(2, 0, kH, 0, kW); }, "transform (30, 0, 600030, ");
  expect_error<ValueError>([&] { quiet_convert(dir, tmp / "npy2"); },
                           "metadata differs from the first TIFF: transform");
}

// A copy through a Mac onto a FAT or exFAT disk leaves "._<name>" beside
// every scene.
TEST(ToolMadeFolders, AppleDoubleFilesAreNoScenes) {
  TempDir tmp;
  const fs::path dir = sample_folder(tmp / "in", Marked::nodata);
  for (const char* name : kDates) write_apple_double(dir / name);
  ASSERT_EQ(tmp.listing().size(), 1u);
  const ProbeResult p = probe(dir);
  EXPECT_EQ(p.input_files.size(), 3u);
  EXPECT_THAT(p.notes, ::testing::Contains(apple_double_note(3)));
  auto src = open_source(dir);
  EXPECT_EQ(src->T, 3);
  expect_sample_block(src->read_block(0, 3, 0, kH, 0, kW));
  testing::internal::CaptureStderr();
  const std::string printed = quiet_convert(dir, tmp / "npy");
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(NpySeriesSource(tmp / "npy").T, 3);
  // The conversion says what it left out, as every other reader of the folder does.
  EXPECT_THAT(printed + warned, HasSubstr("[tif2npy] " + apple_double_note(3) + "\n"));

  // The yearly layout lists its folders the same way, with one note each.
  for (const char* v : {"LAI", "FPAR"}) {
    write_geotiff(tmp / v / ("x_2021.tif"), {.width = 4, .height = 3, .bands = 2}, [](int, int, int) { return 1.0; });
    write_apple_double(tmp / v / "x_2021.tif");
  }
  const Json layout = Json::parse(R"({"variables": [{"subdir": "LAI"}, {"subdir": "FPAR"}], "bands_per_file": 2})");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::unique_ptr<DataSource> yearly;
  EXPECT_NO_THROW(yearly = open_source(tmp.path(), {.dataset_mode = "dual_var_multiband", .layout = layout}));
  const std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr(apple_double_note(1)));
  ASSERT_TRUE(yearly);
  EXPECT_EQ(yearly->read_window(1, 0, 3, 0, 4).data()[0], 1.0f);
}

// A folder without a GeoTIFF to read says what it holds instead: files
// skipped for names beginning with "._" (AppleDouble files, or a raster
// named so), or the granule folders of an HLS tile, which its own mode reads.
TEST(ToolMadeFolders, AFolderWithoutAGeoTiffToReadSaysWhatItHolds) {
  const std::string granule = "HLS.S30.T33UUP.2024005T101559.v2.0";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fill;
    std::function<std::string(const fs::path&)> said;  // after "No .tif/.tiff files found in <folder>"
  };
  const auto nothing = [](const fs::path&) { return std::string(); };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path& d) { fs::create_directories(d); }, nothing},
      {"files named as AppleDouble files, one of them a raster",
       [](const fs::path& d) {
         fs::create_directories(d);
         for (const char* name : {"a_2021.tif", "b_2022.TIFF"}) write_apple_double(d / name);
         write_geotiff(d / "._c_2023.tif", {.width = 4, .height = 3}, [](int, int, int) { return 1.0; });
       },
       [](const fs::path&) {
         return std::string("; 3 file(s) whose names begin with \"._\" were skipped for their names, whatever "
                            "they hold (a copy through a Mac leaves such a file beside each file on a FAT or exFAT "
                            "disk): rename a raster named so to read it");
       }},
      {"granule folders, the shallowest named",
       [&](const fs::path& d) {
         fs::create_directories(d / "2024" / "deeper" / "HLS.S30.T33UUP.2024001T101559.v2.0");
         fs::create_directories(d / "2024" / granule);
         fs::create_directories(d / "HLS.notagranule");
       },
       [&](const fs::path& d) {
         return "; it holds HLS granule folders (" + (d / "2024" / granule).string() +
                ", say): an HLS tile is read with dataset_mode: \"hls\"";
       }},
      {"folders that are no granules, or lie too deep to look for",
       [&](const fs::path& d) {
         fs::create_directories(d / "HLS.S30.T33UUP.2024000T101559.v2.0");
         fs::create_directories(d / "a" / "b" / "c" / granule);
       },
       nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = fs::weakly_canonical(tmp.path()) / "in";
    c.fill(dir);
    const std::string want = "No .tif/.tiff files found in " + dir.string() + c.said(dir);
    for (const auto& open : std::vector<std::function<void()>>{[&] { probe(dir); }, [&] { open_source(dir); }}) {
      try {
        open();
        ADD_FAILURE() << "accepted";
      } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
    }
  }
}

TEST(ToolMadeFolders, ComplexValuesAreRefusedNamingTheFileAndTheType) {
  TempDir tmp;
  const fs::path dir = tmp / "in";
  for (int t = 0; t < 2; ++t) {
    write_geotiff(dir / kDates[t], {.width = kW, .height = kH, .type = PixelType::Int16},
                  [](int, int r, int c) { return r + c; });
  }
  write_complex_geotiff(dir / kDates[2], {.width = kW, .height = kH}, "CInt16",
                        [](int, int r, int c) { return r + c; });
  const std::string why = (dir / kDates[2]).string() + ": element type CInt16 holds complex numbers";
  expect_error<ValueError>([&] { open_source(dir / kDates[2]); }, why);
  auto src = open_source(dir);
  expect_error<ValueError>([&] { src->read_window(2, 0, kH, 0, kW); }, why);
  expect_error<ValueError>([&] { quiet_convert(dir, tmp / "npy"); }, why);
  fs::rename(dir / kDates[2], dir / "sample_D20240101_sr.tif");  // now the first
  expect_error<ValueError>([&] { open_source(dir); }, "sample_D20240101_sr.tif: element type CInt16");
}
