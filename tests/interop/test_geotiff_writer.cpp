// The GeoTIFF file writer behind every frame export: strips of rows land where
// they belong, the layout's nodata, predictor and band labels reach the file,
// samples that do not fit are refused, and an unfinished file leaves nothing.

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/interop/interop.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;

// Drives the writer through its life cycle: construct it with a layout, write strips of rows, then
// commit or let it go out of scope. Committed files are reopened through GDAL and checked by
// metadata or pixels, while refused or uncommitted ones are checked by listing the temporary
// directory. Each test has its own directory, so a listing shows only what that test's writers
// left. The deleter lets a unique_ptr own the GDAL handle, closing it even when an ASSERT returns
// early.
struct GdalDatasetClose {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};

// Gives an empty pointer when GDAL cannot open the file, so callers assert on the result before
// using it. Registering the drivers again on each call is harmless.
std::unique_ptr<GDALDataset, GdalDatasetClose> open(const fs::path& p) {
  GDALAllRegister();
  return std::unique_ptr<GDALDataset, GdalDatasetClose>(
      GDALDataset::FromHandle(GDALOpenEx(p.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
}

TEST(GeoTiffFileWriter, StripsLandInPlaceWithTheLayoutsLabels) {
  test::TempDir dir;
  const fs::path out = dir / "frame.tif";
  GeoTiffLayout layout{.rows = 5,
                       .cols = 3,
                       .bands = 2,
                       .dtype = "float32",
                       .crs = std::string("EPSG:32633"),
                       .transform = Affine(10, 0, 500000, 0, -10, 4000000),
                       .nodata = std::numeric_limits<double>::quiet_NaN(),
                       .band_info = {BandInfo{.name = "red"}, BandInfo{.name = "nir", .unit = std::string("1")}},
                       .predictor = true};
  {
    GeoTiffFileWriter w(out, layout);
    // Rows 0-1, then 2-4; value = 100 row + 10 column + band.
    for (const auto& [row0, n] : {std::pair<std::size_t, std::size_t>{0, 2}, {2, 3}}) {
      // Samples are interleaved by band and indexed from the strip's own first row. File row 3,
      // column 2, band 1 is y = 1 of the second strip: index (1 * 3 + 2) * 2 + 1 = 11, value 321.
      NDArray<float> part(Shape{n, 3, 2});
      for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < 3; ++x)
          for (std::size_t b = 0; b < 2; ++b) part[(y * 3 + x) * 2 + b] = float(100 * (row0 + y) + 10 * x + b);
      w.write_rows(row0, part);
    }
    EXPECT_TRUE(dir.listing().size() == 1 && dir.listing()[0] != "frame.tif");  // only the temporary so far
    w.commit();
  }
  ASSERT_EQ(dir.listing(), std::vector<std::string>{"frame.tif"});
  auto ds = open(out);
  ASSERT_TRUE(ds);
  EXPECT_STREQ(ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "LZW");
  EXPECT_STREQ(ds->GetMetadataItem("PREDICTOR", "IMAGE_STRUCTURE"), "2");
  // GDAL puts the x origin first and the row step last, so the layout's third number, 500000, is
  // gt[0] and its fifth, -10, is gt[5].
  double gt[6];
  ASSERT_EQ(ds->GetGeoTransform(gt), CE_None);
  EXPECT_DOUBLE_EQ(gt[0], 500000);
  EXPECT_DOUBLE_EQ(gt[5], -10);
  ASSERT_TRUE(ds->GetSpatialRef());
  EXPECT_STREQ(ds->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
  EXPECT_STREQ(ds->GetRasterBand(1)->GetDescription(), "red");
  EXPECT_STREQ(ds->GetRasterBand(2)->GetDescription(), "nir");
  EXPECT_STREQ(ds->GetRasterBand(2)->GetUnitType(), "1");
  // GDAL counts bands from 1, the written values from 0, hence b - 1 in the comparison below.
  for (int b = 1; b <= 2; ++b) {
    int has = 0;
    EXPECT_TRUE(std::isnan(ds->GetRasterBand(b)->GetNoDataValue(&has)));
    EXPECT_TRUE(has);
    std::vector<float> v(15);
    ASSERT_EQ(ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, 3, 5, v.data(), 3, 5, GDT_Float32, 0, 0), CE_None);
    for (std::size_t y = 0; y < 5; ++y)
      for (std::size_t x = 0; x < 3; ++x) EXPECT_EQ(v[y * 3 + x], float(100 * y + 10 * x + (b - 1)));
  }
}

TEST(GeoTiffFileWriter, NoNodataWhenTheLayoutHasNone) {
  // A picture's black pixels are colours: nothing may mark them missing.
  test::TempDir dir;
  GeoTiffFileWriter w(dir / "view.tif", GeoTiffLayout{.rows = 2, .cols = 2, .bands = 3, .dtype = "uint8"});
  w.write_rows(0, NDArray<std::uint8_t>(Shape{2, 2, 3}, std::uint8_t{0}));
  // The writer is still in scope when the file is reopened, so commit alone has to complete it.
  w.commit();
  auto ds = open(dir / "view.tif");
  ASSERT_TRUE(ds);
  // Starts at 1 so that the check passes only if GDAL clears it.
  int has = 1;
  ds->GetRasterBand(1)->GetNoDataValue(&has);
  EXPECT_FALSE(has);
  EXPECT_EQ(ds->GetRasterBand(1)->GetRasterDataType(), GDT_Byte);
}

TEST(GeoTiffFileWriter, RefusesWhatDoesNotFitAndLeavesNoFileUnfinished) {
  test::TempDir dir;
  {
    // The layout leaves dtype at its default, which the float strips match and the double one does
    // not.
    GeoTiffFileWriter w(dir / "f.tif", GeoTiffLayout{.rows = 4, .cols = 3, .bands = 2});
    EXPECT_THROW(w.write_rows(0, NDArray<double>(Shape{1, 3, 2})), ValueError);    // not the file's type
    EXPECT_THROW(w.write_rows(0, NDArray<float>(Shape{1, 4, 2})), ValueError);     // columns
    EXPECT_THROW(w.write_rows(0, NDArray<float>(Shape{1, 3, 1})), ValueError);     // bands
    EXPECT_THROW(w.write_rows(3, NDArray<float>(Shape{2, 3, 2})), ValueError);     // past the last row
    // These 12 samples would fill exactly two rows of 3 columns and 2 bands, so comparing sample
    // counts alone would not catch the wrong rank.
    EXPECT_THROW(w.write_rows(0, NDArray<float>(Shape{3, 2, 2, 1})), ValueError);  // rank
    // Every row is now written, yet without a commit the end of the scope must still remove the
    // file.
    w.write_rows(0, NDArray<float>(Shape{4, 3, 2}));
  }
  EXPECT_TRUE(dir.listing().empty());
  EXPECT_THROW(GeoTiffFileWriter(dir / "g.tif", GeoTiffLayout{.rows = 0, .cols = 3}), ValueError);
  EXPECT_THROW(GeoTiffFileWriter(dir / "g.tif", GeoTiffLayout{.rows = 1, .cols = 1, .dtype = "int8"}), ValueError);
  // A constructor that throws never gets its destructor run, so it must itself leave nothing
  // behind.
  EXPECT_TRUE(dir.listing().empty());
}

// A geotransform that places no pixel is refused as the container writer
// refuses it, naming the file, and no file is left behind.
TEST(GeoTiffFileWriter, RefusesAGeotransformThatIsNotFinite) {
  test::TempDir dir;
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The bad number moves through a, c and f, as infinity, NaN and negative infinity.
  for (const Affine& t : {Affine(inf, 0, 500000, 0, -10, 4000000), Affine(10, 0, nan, 0, -10, 4000000),
                          Affine(10, 0, 500000, 0, -10, -inf)}) {
    SCOPED_TRACE(testing::Message() << t.a() << " " << t.c() << " " << t.f());
    try {
      GeoTiffFileWriter w(dir / "f.tif", GeoTiffLayout{.rows = 2, .cols = 2, .transform = t});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find((dir / "f.tif").string()), std::string::npos) << message;
      EXPECT_NE(message.find("holds a number that is not finite; a geotransform needs six finite numbers"),
                std::string::npos)
          << message;
    }
    // Checked inside the loop, so a leftover file is reported with the transform that caused it.
    EXPECT_TRUE(dir.listing().empty());
  }
}

}  // namespace
}  // namespace vesk
