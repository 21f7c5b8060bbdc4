// The library road's folder loaders on GeoTIFFs as GIS tools and disks leave
// them: sidecars of statistics, masks and alpha bands instead of a nodata
// value, AppleDouble files beside the scenes and complex values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_runtime.hpp"
#include "support/geotiff.hpp"
#include "support/printed.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_geotiffs.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/encoder/compressor.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using test::GeoTiffSpec;
using test::PixelType;
using test::printed;
using test::TempDir;
using test::write_geotiff;
using ::testing::HasSubstr;

// The dates rise with the index, so frame t of a loaded volume is the scene written from
// kNames[t]. The checks below rely on this when they compare frame t with the generator called for
// t.
const char* const kNames[] = {"scene_D20240110_sr.tif", "scene_D20240120_sr.tif", "scene_D20240130_sr.tif"};
// Width and height differ so that a load which swapped rows and columns would give another shape
// and other values.
constexpr int kW = 6, kH = 5;

// Marks two of the six pixels in each row and shifts the pattern with t, so a mask applied to the
// wrong frame shows. For t = 0, pixel (0,0) gives 0 and is marked, (0,1) gives 1 and is not, and
// (1,1) gives 3 and is marked.
bool nodata_at(int t, int r, int c) { return (2 * r + c + t) % 3 == 0; }
// Takes a zero-based band. For the frames and two bands used here the values run from 500 to 647,
// so they fit Int16, are exact in float32 and cannot be taken for -9999 or 0.
double value_of(int t, int b, int r, int c) { return 500 + 100 * b + 10 * r + c + t; }

// Reads a float32 volume only: std::get throws for another element type. It suits what load()
// returns, because that loader is built with float32.
float at(const Volume& v, std::size_t t, std::size_t r, std::size_t c, std::size_t k) {
  return std::get<NDArray<float>>(v)(t, r, c, k);
}

// Runs the load inside printed() so that its output can be examined. `said` is written only after
// the load has returned; an exception from the loader passes through to the caller, which
// value_error() below depends on.
LoadedDataset load(const fs::path& dir, const LoadFolderOptions& o, std::string* said = nullptr) {
  LoadedDataset ds;
  const std::string text = printed([&] { ds = VESKDatasetLoader(VolumeDType::float32).load_folder(dir, o); });
  if (said) *said = text;
  return ds;
}

// `f` prints through load().
template <typename F>
std::string value_error(F&& f) {
  // Only ValueError is handled here, so another exception type leaves the helper and fails the
  // test. If nothing is thrown, the failure is recorded and the empty text returned lets the
  // caller go on to its own check.
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ValueError";
  return {};
}

// Runs once with a sidecar beside each scene and once beside the middle one only. The second run
// matters because the earliest file then has none, and the later file's sidecar must not count as
// a differing scale.
TEST(LibraryRoadToolMadeFolders, StatisticsSidecarsLeaveTheScaleAsWithoutThem) {
  for (const bool every_file : {false, true}) {
    SCOPED_TRACE(every_file ? "beside every file" : "beside one file");
    TempDir dir;
    for (int t = 0; t < 3; ++t) {
      write_geotiff(dir / kNames[t], {.width = kW, .height = kH, .type = PixelType::Int16},
                    [t](int b, int r, int c) { return value_of(t, b, r, c); });
      if (every_file || t == 1) test::add_statistics_sidecar(dir / kNames[t]);
    }
    // The files declare no scale, and statistics alone must not make one appear: a number here
    // would mean the sidecar had been read as a declaration.
    EXPECT_EQ(declared_scale_factor(dir.path(), 1), std::nullopt);
    // Under the files' own scale every file must declare the earliest's.
    const LoadedDataset ds = load(dir.path(), {.scale_factor = 1.0});
    // The expected number is 500 + 0 + 20 + 3 + 1 = 524, which is the raw pixel because the factor
    // is 1.
    EXPECT_EQ(at(ds.volume, 1, 2, 3, 0), value_of(1, 0, 2, 3));
  }
}

// Writes one pattern of empty pixels in four ways and expects the same mask, values and band names
// from each, so that a folder loads alike whichever way its tool marked them.
TEST(LibraryRoadToolMadeFolders, MaskedPixelsAreNoData) {
  enum class Marked { nodata, internal_mask, mask_file, alpha };
  for (const Marked marked : {Marked::nodata, Marked::internal_mask, Marked::mask_file, Marked::alpha}) {
    SCOPED_TRACE(static_cast<int>(marked));
    TempDir dir;
    // The files declare the scale 0.0001 while the load is given 1.0. The declaration is thus
    // checked on its own, and the volume can still be compared with the raw values.
    const GeoTiffSpec spec{
        .width = kW, .height = kH, .bands = 2, .type = PixelType::Int16, .nodata = -9999.0, .scale = 0.0001};
    for (int t = 0; t < 3; ++t) {
      const fs::path tif = dir / kNames[t];
      auto value = [t](int b, int r, int c) { return nodata_at(t, r, c) ? -9999.0 : value_of(t, b, r, c); };
      if (marked == Marked::alpha) {
        // The alpha variant drops the nodata tag, so the alpha band alone tells which pixels are
        // empty. With the tag left in, the -9999 values would give the right mask even if alpha
        // were ignored.
        GeoTiffSpec data = spec;
        data.nodata.reset();
        test::write_geotiff_with_alpha(tif, data, value, [t](int r, int c) {
          // Zero is transparent, and the opaque value is asked for by pixel type because it
          // depends on the type of the bands.
          return nodata_at(t, r, c) ? 0 : test::dstalpha_opaque(PixelType::Int16);
        });
      } else {
        write_geotiff(tif, spec, value);
        // The nodata variant keeps the file as written. The two mask variants start from the same
        // file and have their tag exchanged for a mask, inside the file or beside it.
        if (marked != Marked::nodata) {
          test::replace_nodata_with_mask(
              tif, marked == Marked::internal_mask ? test::MaskPlace::internal : test::MaskPlace::beside);
        }
      }
    }
    // Exchanging the nodata tag or adding an alpha band must leave the declared scale of the two
    // data bands readable.
    EXPECT_EQ(declared_scale_factor(dir.path(), 2), 0.0001);
    const LoadedDataset ds = load(dir.path(), {.expected_bands = 2, .scale_factor = 1.0});
    EXPECT_EQ(ds.meta_info["band_names"], Json::array({"B1", "B2"}));
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const auto T = static_cast<std::size_t>(t), R = static_cast<std::size_t>(r), C = static_cast<std::size_t>(c);
          EXPECT_EQ(ds.nodata_mask(T, R, C), nodata_at(t, r, c)) << t << ": " << r << "," << c;
          for (std::size_t b = 0; b < 2; ++b) {
            const float v = at(ds.volume, T, R, C, b);
            if (nodata_at(t, r, c)) {
              // A marked pixel is NaN in both bands, not just flagged in the mask.
              EXPECT_TRUE(std::isnan(v));
            } else {
              EXPECT_EQ(v, static_cast<float>(value_of(t, static_cast<int>(b), r, c)));
            }
          }
        }
      }
    }
    if (marked == Marked::alpha) {
      // The alpha file physically has three bands but counts as two, so asking for three must
      // fail, and the message has to explain where the third one went.
      EXPECT_THAT(value_error([&] { load(dir.path(), {.expected_bands = 3, .scale_factor = 1.0}); }),
                  HasSubstr("the file has 2 bands (band 3 is an alpha band: read as the mask of the other bands, "
                            "not stored (gdal_edit.py -colorinterp_3 undefined FILE keeps it as a band)), 3 are "
                            "needed"));
    }
  }
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The callers append a newline to the line they look for, which ties the match to
// the end of a printed line.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// GDAL labels alpha the fourth band of any 4-band Byte file it creates
// without a PHOTOMETRIC option: near-infrared written so is a band, its
// zeros values; the alpha band gdalwarp -dstalpha adds stays the mask. One
// line of the load says which.
TEST(LibraryRoadToolMadeFolders, AByteBandLabelledAlphaIsABandUnlessItIsAMask) {
  // Pixel number 4, at (0,4), is 200 in each frame and the others stay at 0 to 199; pixel 0 of the
  // first frame is 0. This gives the range 0-200 in the expected message, and values between the
  // ends that set the band apart from a mask of 0 and 255.
  auto nir = [](int t, int r, int c) { return r * kW + c == 4 ? 200.0 : (11 * (r * kW + c) + t) % 200; };
  for (const bool mask : {false, true}) {
    SCOPED_TRACE(mask ? "an alpha band of 0 and 255" : "near-infrared of 0-200");
    TempDir dir;
    for (int t = 0; t < 3; ++t) {
      // The first pixel of the first frame is 0 in band 1. These files have no nodata value, so
      // that 0 must remain a value.
      auto colour = [t](int b, int r, int c) { return 20.0 * b + r + c + t; };
      if (mask) {
        // Three colour bands are asked for and the helper adds the alpha as band 4, the position
        // of the near-infrared band in the other run. The two runs therefore differ in the
        // contents of band 4, not in its place.
        test::write_geotiff_with_alpha(dir / kNames[t], {.width = kW, .height = kH, .bands = 3, .type = PixelType::UInt8},
                                       colour, [t](int r, int c) { return nodata_at(t, r, c) ? 0.0 : 255.0; });
      } else {
        write_geotiff(dir / kNames[t],
                      {.width = kW,
                       .height = kH,
                       .bands = 4,
                       .type = PixelType::UInt8,
                       .band_descriptions = {"blue", "green", "red", "nir"}},
                      [&](int b, int r, int c) { return b == 3 ? nir(t, r, c) : colour(b, r, c); });
      }
    }
    const std::string line =
        mask ? "band 4 is an alpha band: read as the mask of the other bands, not stored (gdal_edit.py -colorinterp_4 "
               "undefined FILE keeps it as a band)"
             : "band 4 is labelled alpha but holds values 0-200: stored as a band";
    // A band read as a mask is not stored, so a four-band file yields three channels in that case.
    const int bands = mask ? 3 : 4;
    std::string said;
    const LoadedDataset ds = load(dir.path(), {.expected_bands = bands, .scale_factor = 1.0}, &said);
    EXPECT_EQ(count_of(said, line + "\n"), 1u);  // once for the folder, not once per file
    // The shape is asserted before the pixel loops because they index channel 3 when the band is
    // stored.
    ASSERT_EQ(volume_shape(ds.volume), (Shape{3, kH, kW, static_cast<std::size_t>(bands)}));
    if (!mask) {
      EXPECT_EQ(ds.meta_info["band_names"], Json::array({"blue", "green", "red", "nir"}));
    }
    for (int t = 0; t < 3; ++t) {
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const auto T = static_cast<std::size_t>(t), R = static_cast<std::size_t>(r), C = static_cast<std::size_t>(c);
          // When band 4 is stored nothing is masked, although the near-infrared values include
          // zeros.
          EXPECT_EQ(ds.nodata_mask(T, R, C), mask && nodata_at(t, r, c)) << t << ": " << r << "," << c;
          if (!mask) {
            EXPECT_EQ(at(ds.volume, T, R, C, 3), nir(t, r, c)) << t << ": " << r << "," << c;
          }
        }
      }
    }
    if (!mask) {
      // Asked for a fifth band, the load says how the fourth is read.
      EXPECT_THAT(value_error([&] { load(dir.path(), {.expected_bands = 5, .scale_factor = 1.0}); }),
                  HasSubstr("the file has 4 bands (" + line + "), 5 are needed"));
    }
    // The compressor's load reads the folder so as well.
    const test::RuntimeRegistryGuard one_thread;
    // The compressor is built inside the captured block, so anything its constructor prints is
    // captured as well. The optional lets it outlive that block.
    std::optional<VESKCompressor> k;
    said = printed([&] {
      k.emplace(CompressorOptions{.train_mode = "native_cpu"});
      k->load_dataset_folder(dir.path(), {.expected_bands = bands, .scale_factor = 1.0});
    });
    EXPECT_EQ(count_of(said, line + "\n"), 1u);
    ASSERT_TRUE(k->volume);
    EXPECT_EQ(volume_shape(*k->volume)[3], static_cast<std::size_t>(bands));
    if (!mask) {
      // A later file whose band 4 alone would be a mask is read under the
      // folder's verdict: its band 4 is stored as the others' are, and its
      // transparent pixels, where gdalwarp left the colours empty, are no
      // data all the same.
      auto alpha_of = [](int r, int c) { return nodata_at(2, r, c) ? 0.0 : 255.0; };
      // Replaces the third scene, whose bands are now three colours and a real alpha of 0 and 255,
      // while the first two keep their near-infrared band.
      test::write_geotiff_with_alpha(dir / kNames[2], {.width = kW, .height = kH, .bands = 3, .type = PixelType::UInt8},
                                     [](int b, int r, int c) { return 20.0 * b + r + c; }, alpha_of);
      std::string again;
      const LoadedDataset mixed = load(dir.path(), {.expected_bands = 4, .scale_factor = 1.0}, &again);
      // The range covers the whole folder: the first two files reach 200 and the replaced one 255,
      // so the single line says 0-255.
      EXPECT_EQ(count_of(again, "band 4 is labelled alpha but holds values 0-255: stored as a band\n"), 1u);
      for (int r = 0; r < kH; ++r) {
        for (int c = 0; c < kW; ++c) {
          const auto R = static_cast<std::size_t>(r), C = static_cast<std::size_t>(c);
          EXPECT_EQ(mixed.nodata_mask(2, R, C), nodata_at(2, r, c)) << r << "," << c;
          if (!nodata_at(2, r, c)) {
            // At a pixel that is kept, the stored fourth band holds the alpha value itself, 255.
            EXPECT_EQ(at(mixed.volume, 2, R, C, 3), alpha_of(r, c)) << r << "," << c;
          }
        }
      }
    }
  }
}

// A mask per band (CreateMaskBand(0) on each band), beside the file or
// inside it, takes its pixels out: a pixel is no data when any band is, and
// the values of the good pixels are those of the files.
TEST(LibraryRoadToolMadeFolders, AMaskPerBandTakesPixelsOut) {
  // The patterns of bands 0 and 1 are two apart modulo 4, so they share no pixel. In frame 0,
  // (0,0) is out in band 0 only and (0,1) in band 1 only, which is what lets the one-band and
  // two-band loads below give different masks.
  auto out_at = [](int t, int b, int r, int c) { return (r + 2 * c + t + 2 * b) % 4 == 0; };
  for (const test::MaskPlace place : {test::MaskPlace::beside, test::MaskPlace::internal}) {
    SCOPED_TRACE(place == test::MaskPlace::beside ? "beside" : "inside");
    TempDir dir;
    for (int t = 0; t < 3; ++t) {
      write_geotiff(dir / kNames[t], {.width = kW, .height = kH, .bands = 2, .type = PixelType::Int16},
                    [t](int b, int r, int c) { return value_of(t, b, r, c); });
      test::add_per_band_masks(dir / kNames[t], place, [t, &out_at](int b, int r, int c) { return out_at(t, b, r, c); });
    }
    for (const int bands : {1, 2}) {
      SCOPED_TRACE(bands);
      const LoadedDataset ds = load(dir.path(), {.expected_bands = bands, .scale_factor = 1.0});
      for (int t = 0; t < 3; ++t) {
        for (int r = 0; r < kH; ++r) {
          for (int c = 0; c < kW; ++c) {
            const auto T = static_cast<std::size_t>(t), R = static_cast<std::size_t>(r), C = static_cast<std::size_t>(c);
            // Only the bands read count: band 2's mask is no concern of a load of band 1.
            const bool out = out_at(t, 0, r, c) || (bands == 2 && out_at(t, 1, r, c));
            EXPECT_EQ(ds.nodata_mask(T, R, C), out) << t << ": " << r << "," << c;
            for (int b = 0; b < bands && !out; ++b) {
              EXPECT_EQ(at(ds.volume, T, R, C, static_cast<std::size_t>(b)), value_of(t, b, r, c));
            }
          }
        }
      }
    }
  }
  // Year files, whose bands are frames: a band's mask takes pixels out of
  // its own frame only.
  TempDir dir;
  // The fourth underscore token, 2020, is the year by which the yearly loader dates the bands.
  const fs::path year = dir / "Kelvra_LAI_h25v05_2020_v1.tif";
  write_geotiff(year, {.width = kW, .height = kH, .bands = 3, .type = PixelType::UInt8},
                [](int b, int r, int c) { return 10 * b + r + c; });
  test::add_per_band_masks(year, test::MaskPlace::beside, [&](int b, int r, int c) { return out_at(0, b, r, c); });
  LoadedDataset ds;
  printed([&] { ds = VESKDatasetLoader(VolumeDType::float32).load_folder_Kelvra(dir.path(), {.scale_factor = 1.0}); });
  // The file has three bands, so only the first three frames of its year are compared. Bands 0 and
  // 2 have the same pattern, being four apart modulo 4; band 1 differs and shows whether masks
  // stay with their own frame.
  for (std::size_t f = 0; f < 3; ++f) {
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        const float v = at(ds.volume, f, static_cast<std::size_t>(r), static_cast<std::size_t>(c), 0);
        const bool out = out_at(0, static_cast<int>(f), r, c);
        EXPECT_EQ(std::isnan(v), out) << f << ": " << r << "," << c;
        if (!out) {
          EXPECT_EQ(v, 10.0f * static_cast<float>(f) + static_cast<float>(r + c));
        }
      }
    }
  }
}

// Year files, whose bands are frames: a mask takes its pixels out of every
// frame, and an alpha band is no frame.
TEST(LibraryRoadToolMadeFolders, YearFilesReadTheirMasks) {
  TempDir dir;
  const fs::path masked = dir / "Kelvra_LAI_h25v05_2020_v1.tif";
  const fs::path alpha = dir / "Kelvra_LAI_h25v05_2021_v1.tif";
  const GeoTiffSpec spec{.width = kW, .height = kH, .bands = 2, .type = PixelType::UInt8};
  write_geotiff(masked, spec, [](int b, int r, int c) { return 10 * b + r + c; });
  // The two years use different patterns, 0 for the internal mask and 1 for the alpha band, so a
  // mask carried from one file to the other would show.
  test::add_mask(masked, test::MaskPlace::internal, [](int r, int c) { return nodata_at(0, r, c); });
  test::write_geotiff_with_alpha(
      alpha, spec, [](int b, int r, int c) { return 10 * b + r + c; },
      [](int r, int c) { return nodata_at(1, r, c) ? 0 : 255; });
  LoadedDataset ds;
  printed([&] { ds = VESKDatasetLoader(VolumeDType::float32).load_folder_Kelvra(dir.path(), {.scale_factor = 1.0}); });
  // A year takes kYearFileFrames frames however few bands its file has, so 2021 starts at that
  // index even though the 2020 file holds only two.
  const std::size_t year = static_cast<std::size_t>(kYearFileFrames);
  for (std::size_t f : {std::size_t{0}, std::size_t{1}, year, year + 1}) {
    const int pattern = f < year ? 0 : 1;
    for (int r = 0; r < kH; ++r) {
      for (int c = 0; c < kW; ++c) {
        EXPECT_EQ(std::isnan(at(ds.volume, f, static_cast<std::size_t>(r), static_cast<std::size_t>(c), 0)),
                  nodata_at(pattern, r, c))
            << f << ": " << r << "," << c;
      }
    }
  }
  // The alpha band would have been the third frame of 2021.
  EXPECT_TRUE(std::isnan(at(ds.volume, year + 2, 0, 1, 0)));
}

// The load must give three frames from six files, leaving out the companions without failing on
// them.
TEST(LibraryRoadToolMadeFolders, AppleDoubleFilesAreCountedInOneNote) {
  TempDir dir;
  for (int t = 0; t < 3; ++t) {
    write_geotiff(dir / kNames[t], {.width = kW, .height = kH},
                  [t](int b, int r, int c) { return value_of(t, b, r, c); });
    test::write_apple_double(dir / kNames[t]);
  }
  std::string said;
  const LoadedDataset ds = load(dir.path(), {.scale_factor = 1.0}, &said);
  EXPECT_EQ(volume_shape(ds.volume)[0], 3u);
  EXPECT_THAT(said, HasSubstr(apple_double_note(3)));
  // The first and last positions agree only when the note occurs once; the check before this one
  // has already shown that it is present.
  EXPECT_EQ(said.find(apple_double_note(3)), said.rfind(apple_double_note(3)));
}

TEST(LibraryRoadToolMadeFolders, ComplexValuesAreRefusedNamingTheFileAndTheType) {
  // The complex file is once the earliest, which sets the reference for the folder, and once the
  // last, which is compared with it. Both must end in the same message and not in one about a type
  // that differs.
  for (int complex_frame : {0, 2}) {
    SCOPED_TRACE(complex_frame);
    TempDir dir;
    for (int t = 0; t < 3; ++t) {
      auto value = [t](int b, int r, int c) { return value_of(t, b, r, c); };
      if (t == complex_frame) {
        test::write_complex_geotiff(dir / kNames[t], {.width = kW, .height = kH}, "CInt16", value);
      } else {
        write_geotiff(dir / kNames[t], {.width = kW, .height = kH, .type = PixelType::Int16}, value);
      }
    }
    // The whole message is compared, so it must name the full path of the complex file and not
    // that of a neighbour.
    EXPECT_EQ(value_error([&] { load(dir.path(), {.scale_factor = 1.0}); }),
              "Could not load file: " + (dir / kNames[complex_frame]).string() +
                  " (element type CInt16 holds complex numbers, which are not read: only real element types are)");
  }
}

}  // namespace
}  // namespace vesk
