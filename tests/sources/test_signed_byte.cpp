// Signed-byte GeoTIFF bands. GDAL 3.6 describes them as Byte bands marked
// PIXELTYPE=SIGNEDBYTE (IMAGE_STRUCTURE metadata) and converts their values
// as unsigned; every reader of the input road reads them as int8, so a
// stored -5 reads -5, not 251.

#include <gdal_priv.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/geotiff.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/npy.hpp"
#include "vesk/encoder/loaders.hpp"
#include "vesk/sources/npy_convert.hpp"
#include "vesk/sources/source_probe.hpp"
#include "vesk/sources/sources.hpp"
#include "vesk/utils/gtiff.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr int kH = 3, kW = 4, kC = 2, kT = 2;

// The signed value of (frame, band, row, column): -128, 127, -5 and 0 among them.
int signed_value(int t, int b, int r, int c) {
  static const int kValues[kH * kW] = {-128, -5, -1, 0, 1, 5, 100, 127, -100, -64, 63, 64};
  const int v = kValues[r * kW + c];
  return b == 0 ? v : (t == 0 ? v / 2 : -(v / 2));
}

// Dated signed-byte files; the stored bytes are the values' two's complement.
fs::path write_folder(const fs::path& folder) {
  const test::GeoTiffSpec spec{.width = kW,
                               .height = kH,
                               .bands = kC,
                               .type = test::PixelType::UInt8,
                               .creation_options = {"PIXELTYPE=SIGNEDBYTE"}};
  for (int t = 0; t < kT; ++t) {
    test::write_geotiff(folder / fmt::format("scene_D202401{:02d}.tif", 10 + t), spec,
                        [&](int b, int r, int c) { return (signed_value(t, b, r, c) + 256) % 256; });
  }
  return folder;
}

TEST(SignedByteBands, EveryReaderOfTheInputRoadReadsInt8) {
  test::TempDir dir;
  const fs::path folder = write_folder(dir / "in");
  const fs::path first = folder / "scene_D20240110.tif";
  {
    // The fixture is what GDAL 3.6 makes of such a band.
    GdalDatasetPtr ds = open_geotiff(first);
    EXPECT_EQ(ds->GetRasterBand(1)->GetRasterDataType(), GDT_Byte);
    EXPECT_TRUE(gdal_band_signed_byte(*ds->GetRasterBand(1)));
    EXPECT_EQ(gdal_band_dtype(*ds, 2), "int8");
  }
  EXPECT_EQ(read_geotiff_header(first).dtype, "int8");
  EXPECT_EQ(probe(folder).dtype, "int8");

  auto expect_values = [&](const char* what, const std::function<float(int t, int b, int r, int c)>& read) {
    for (int t = 0; t < kT; ++t)
      for (int b = 0; b < kC; ++b)
        for (int r = 0; r < kH; ++r)
          for (int c = 0; c < kW; ++c)
            ASSERT_EQ(read(t, b, r, c), static_cast<float>(signed_value(t, b, r, c)))
                << what << " frame " << t << " band " << b << " at " << r << "," << c;
  };

  // The folder source, the single-file source and a window that starts inside.
  const auto src = open_source(folder);
  ASSERT_EQ(src->dtype, "int8");
  expect_values("folder source",
                [&](int t, int b, int r, int c) { return src->read_window(t, 0, kH, 0, kW)(r, c, b); });
  const auto single = open_source(first);
  EXPECT_EQ(single->read_window(0, 2, 3, 0, 2)(0, 0, 0), -100.0f);

  // The library road's loader.
  const VESKDatasetLoader loader(VolumeDType::float32);
  LoadedDataset loaded;
  testing::internal::CaptureStdout();
  loaded = loader.load_folder(folder, {.expected_bands = kC, .scale_factor = 1.0});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(loaded.meta_info["src_dtype"], "int8");
  const auto& volume = std::get<NDArray<float>>(loaded.volume);
  expect_values("loader", [&](int t, int b, int r, int c) {
    return volume(static_cast<std::size_t>(t), static_cast<std::size_t>(r), static_cast<std::size_t>(c),
                  static_cast<std::size_t>(b));
  });

  // The NPY conversion stores int8 frames, read back as the same values.
  testing::internal::CaptureStdout();
  convert_tif_folder_to_npy(folder, dir / "npy");
  testing::internal::GetCapturedStdout();
  const NpyBuffer frame = read_npy_buffer(dir / "npy" / "scene_D20240110.npy");
  EXPECT_EQ(frame.dtype, NpyDtype::int8);
  NpySeriesSource npy(dir / "npy");
  EXPECT_EQ(npy.dtype, "int8");
  expect_values("NPY series", [&](int t, int b, int r, int c) { return npy.read_window(t, 0, kH, 0, kW)(r, c, b); });
}

}  // namespace
}  // namespace vesk
