// What the band records and the grid say comes back out of the exports: band
// names, units, long and standard names in GeoTIFF and NetCDF files, a time
// axis of days for frames known by day only, pixel indices labelled as such
// for a grid without geotransform, a deflated NetCDF chunked per frame, and
// an overview that a statistics request reads without writing into the
// container.

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"
#include "vesk/interop/overview.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;

// Writes small labelled containers, exports them as GeoTIFF and NetCDF, and reads the results back
// through GDAL to see that names, units, times and georeferencing survive. A global object
// registers the GDAL drivers before main runs, because the open calls in the tests depend on them.
// Tests start from the same labelled grid, change its metadata where a case needs it, write it to
// a temporary directory and open it as a dataset. NetCDF files are opened in multidimensional
// mode, so that arrays and their attributes can be inspected by name.
struct Gdal {
  Gdal() { GDALAllRegister(); }
} gdal_once;

const dataset_test::GridSpec kSpec{.masks = true};

// The shared fixture with the band records of a precipitation and a
// temperature field.
dataset_test::Grid labelled_grid() {
  dataset_test::Grid g = dataset_test::grid(kSpec);
  g.meta.bands[0].name = "pr";
  g.meta.bands[0].unit = "kg m^-2";
  g.meta.bands[0].description = "precipitation amount";
  g.meta.bands[0].standard_name = "precipitation_amount";
  // This band gets a unit but no description or standard name, so the exports can be checked for
  // leaving out what is unset.
  g.meta.bands[1].name = "tas";
  g.meta.bands[1].unit = "K";
  return g;
}

// Groups and arrays are reachable only in multidimensional mode. A failed open gives a null
// pointer, which callers must assert on before use; otherwise the pointer owns the dataset and
// closes it.
std::unique_ptr<GDALDataset> open_md(const fs::path& nc) {
  return std::unique_ptr<GDALDataset>(
      GDALDataset::FromHandle(GDALOpenEx(nc.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr)));
}

// Text attributes of an array (or group), by name.
template <typename Owner>
std::map<std::string, std::string> text_attrs(const Owner& owner) {
  std::map<std::string, std::string> out;
  for (const auto& a : owner->GetAttributes()) {
    // Attributes that are not text are skipped, so a count of zero in the result means no text
    // attribute of that name.
    if (a->GetDataType().GetClass() == GEDTC_STRING) {
      const char* s = a->ReadAsString();
      // A null result is stored as empty text, because a std::string must not be built from a null
      // pointer.
      out[a->GetName()] = s ? s : "";
    }
  }
  return out;
}

// Meant for one-dimensional arrays: the buffer is sized by the first dimension alone. GDAL
// converts the stored type to double while reading.
std::vector<double> read_coord(const std::shared_ptr<GDALMDArray>& a) {
  std::vector<double> v(a->GetDimensions()[0]->GetSize());
  const GUInt64 start = 0;
  const std::size_t count = v.size();
  EXPECT_TRUE(a->Read(&start, &count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), v.data()));
  return v;
}

// Treats two NaNs as equal, which plain comparison would not; pixels without data need this.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(ExportLabels, BandNamesUnitsAndStandardNamesReachGeoTiffAndNetCdf) {
  test::TempDir dir;
  auto ds = vesk::open(dataset_test::write_grid(dir / "c.vesk", labelled_grid()));

  const auto tifs = save_all_tifs(*ds, dir / "tif", {.progress = false});
  // One file is written per frame, and the fixture has four frames.
  ASSERT_EQ(tifs.size(), 4u);
  {
    std::unique_ptr<GDALDataset> t(GDALDataset::Open(tifs[0].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(t);
    // GDAL counts raster bands from 1, so band 1 is the first band record.
    GDALRasterBand* pr = t->GetRasterBand(1);
    GDALRasterBand* tas = t->GetRasterBand(2);
    EXPECT_STREQ(pr->GetDescription(), "pr");
    EXPECT_STREQ(pr->GetUnitType(), "kg m^-2");
    EXPECT_STREQ(pr->GetMetadataItem("long_name"), "precipitation amount");
    EXPECT_STREQ(pr->GetMetadataItem("standard_name"), "precipitation_amount");
    EXPECT_STREQ(tas->GetDescription(), "tas");
    EXPECT_STREQ(tas->GetUnitType(), "K");
    // A missing description leaves no metadata item at all, not an empty one.
    EXPECT_EQ(tas->GetMetadataItem("long_name"), nullptr);
  }

  // The labelled record and both NetCDF roads carry the same attributes.
  const LabelledDataset x = dataset_to_xarray(*ds);
  // Whole maps are compared, so an attribute too many fails as well as a missing one.
  EXPECT_EQ(x["pr"].attrs, (std::map<std::string, std::string>{{"long_name", "precipitation amount"},
                                                                {"units", "kg m^-2"},
                                                                {"standard_name", "precipitation_amount"}}));
  EXPECT_EQ(x["tas"].attrs, (std::map<std::string, std::string>{{"units", "K"}}));
  // One road goes through the labelled record in memory, the other straight from the dataset; the
  // loop below holds both files to the same expectations.
  write_netcdf(x, dir / "a.nc");
  save_netcdf(*ds, dir / "b.nc");
  for (const char* name : {"a.nc", "b.nc"}) {
    SCOPED_TRACE(name);
    auto md = open_md(dir / name);
    ASSERT_TRUE(md);
    auto pr = md->GetRootGroup()->OpenMDArray("pr");
    auto tas = md->GetRootGroup()->OpenMDArray("tas");
    ASSERT_TRUE(pr && tas);
    const auto a = text_attrs(pr);
    EXPECT_EQ(a.at("long_name"), "precipitation amount");
    EXPECT_EQ(pr->GetUnit(), "kg m^-2");
    EXPECT_EQ(a.at("standard_name"), "precipitation_amount");
    EXPECT_EQ(tas->GetUnit(), "K");
    EXPECT_EQ(text_attrs(tas).count("long_name"), 0u);
    EXPECT_TRUE(std::isnan(pr->GetNoDataValueAsDouble()));
  }
}

TEST(ExportLabels, NetCdfIsDeflatedChunkedPerFrameAndWrittenFromTheDataset) {
  test::TempDir dir;
  auto ds = vesk::open(dataset_test::write_grid(dir / "c.vesk", labelled_grid()));
  // Negative indices count from the end, so among four frames -3 is frame 1. The selection is thus
  // frame 3 followed by frame 1, out of time order.
  const std::vector<std::int64_t> sel{3, -3};
  const LabelledDataset x = dataset_to_xarray(*ds, sel);
  write_netcdf(x, dir / "a.nc");
  save_netcdf(*ds, dir / "b.nc", sel);
  for (const char* name : {"a.nc", "b.nc"}) {
    SCOPED_TRACE(name);
    auto md = open_md(dir / name);
    ASSERT_TRUE(md);
    for (const char* band : {"pr", "tas"}) {
      auto var = md->GetRootGroup()->OpenMDArray(band);
      ASSERT_TRUE(var);
      // Each chunk is one frame of 12 rows by 14 columns, so reading a single frame inflates no
      // other.
      EXPECT_EQ(var->GetBlockSize(), (std::vector<GUInt64>{1, 12, 14}));
      const CSLConstList info = var->GetStructuralInfo();
      // Without structural information the pointer is null, so this has to stop the test before
      // the lookup.
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(CSLFetchNameValue(info, "COMPRESS"), "DEFLATE");
      // Two frames of 12 by 14 make 336 values, laid out as time, row, column like the labelled
      // values they are compared with.
      std::vector<float> got(2 * 12 * 14);
      const GUInt64 start[3] = {0, 0, 0};
      const std::size_t count[3] = {2, 12, 14};
      ASSERT_TRUE(var->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), got.data()));
      const auto& want = x[band].values;
      // A fatal assertion stops at the first differing pixel, so one bad export does not print
      // hundreds of failures.
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], want[i])) << band << " " << i;
    }
  }
  // A selection out of range fails before a file appears.
  EXPECT_THROW(save_netcdf(*ds, dir / "bad.nc", std::vector<std::int64_t>{4}), IndexError);
  EXPECT_FALSE(fs::exists(dir / "bad.nc"));
}

TEST(ExportLabels, FramesKnownByDayHaveATimeAxisOfDays) {
  test::TempDir dir;
  dataset_test::Grid g = labelled_grid();
  // The stamps are five days apart and share a time of day, 10:30, which an axis of days has to
  // drop.
  g.meta.time->values = std::vector<std::string>{"2024-01-01T10:30:00Z", "2024-01-06T10:30:00Z",
                                                 "2024-01-11T10:30:00Z", "2024-01-16T10:30:00Z"};
  for (bool dates_only : {false, true}) {
    SCOPED_TRACE(dates_only);
    g.meta.time->dates_only = dates_only;
    const fs::path nc = dir / (dates_only ? "days.nc" : "seconds.nc");
    auto ds = vesk::open(dataset_test::write_grid(dir / (dates_only ? "d.vesk" : "s.vesk"), g));
    save_netcdf(*ds, nc);
    const auto tifs = save_all_tifs(*ds, dir / (dates_only ? "days" : "seconds"), {.progress = false});
    EXPECT_EQ(tifs[1].filename(), dates_only ? "Frame_20240106.tif" : "Frame_20240106T103000Z.tif");
    auto md = open_md(nc);
    ASSERT_TRUE(md);
    auto t = md->GetRootGroup()->OpenMDArray("time");
    ASSERT_TRUE(t);
    const std::vector<double> v = read_coord(t);
    if (dates_only) {
      EXPECT_EQ(t->GetUnit(), "days since 1970-01-01");
      // 2024-01-01 is day 19723: 54 years of 365 days plus 13 leap days. The five-day steps give
      // the rest.
      EXPECT_EQ(v, (std::vector<double>{19723, 19728, 19733, 19738}));
    } else {
      EXPECT_EQ(t->GetUnit(), "seconds since 1970-01-01 00:00:00");
      // In seconds the time of day is kept: 10.5 hours are 37800 seconds past midnight.
      EXPECT_EQ(v[0], 19723 * 86400.0 + 37800.0);
    }
  }
}

// The names tif_names gives a dataset's frames are the files save_all_tifs
// writes, for frames known by day only as for those with a time of day.
TEST(ExportLabels, TifNamesAreTheFilesSaveAllTifsWrites) {
  struct Case {
    bool dates_only;
    std::vector<std::string> names;
  };
  // The dates run over the end of January, and the prefix "F" replaces the default "Frame".
  const std::vector<Case> cases = {
      {false, {"F_20240131T103000Z.tif", "F_20240205T103000Z.tif", "F_20240210T103000Z.tif", "F_20240215T103000Z.tif"}},
      {true, {"F_20240131.tif", "F_20240205.tif", "F_20240210.tif", "F_20240215.tif"}},
  };
  test::TempDir dir;
  dataset_test::Grid g = labelled_grid();
  g.meta.time->values = std::vector<std::string>{"2024-01-31T10:30:00Z", "2024-02-05T10:30:00Z", "2024-02-10T10:30:00Z",
                                                 "2024-02-15T10:30:00Z"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dates_only);
    g.meta.time->dates_only = c.dates_only;
    const std::string name = c.dates_only ? "days" : "times";
    auto ds = vesk::open(dataset_test::write_grid(dir / (name + ".vesk"), g));
    // The names are asked for before the files exist, so they come from the dataset alone.
    EXPECT_EQ(tif_names(*ds, "F"), c.names);
    std::vector<std::string> written;
    for (const fs::path& p : save_all_tifs(*ds, dir / name, {.progress = false, .name_prefix = "F"})) {
      written.push_back(p.filename().string());
    }
    // Comparing vectors checks the order too: name i belongs to written file i.
    EXPECT_EQ(written, c.names);
  }
}

TEST(ExportLabels, GridWithoutGeotransformIsExportedAsPixelIndices) {
  test::TempDir dir;
  dataset_test::Grid g = labelled_grid();
  g.meta.transform = std::nullopt;  // a CRS without a geotransform places nothing
  auto ds = vesk::open(dataset_test::write_grid(dir / "c.vesk", g));

  const auto tifs = save_all_tifs(*ds, dir / "tif", {.progress = false});
  {
    std::unique_ptr<GDALDataset> t(GDALDataset::Open(tifs[0].c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(t);
    double gt[6];
    // Failure is expected here, so GDAL's messages are silenced. The push and pop must stay
    // paired, or errors in later tests would go unseen.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    EXPECT_NE(t->GetGeoTransform(gt), CE_None);
    CPLPopErrorHandler();
    // The CRS is left out along with the geotransform.
    EXPECT_EQ(t->GetSpatialRef(), nullptr);
  }

  const LabelledDataset x = dataset_to_xarray(*ds);
  EXPECT_TRUE(x.pixel_indices);
  EXPECT_EQ(x.attrs.count("crs"), 0u);
  save_netcdf(*ds, dir / "c.nc");
  auto md = open_md(dir / "c.nc");
  ASSERT_TRUE(md);
  auto rg = md->GetRootGroup();
  EXPECT_NE(text_attrs(rg).at("georeference").find("pixel indices"), std::string::npos);
  EXPECT_EQ(text_attrs(rg).count("crs"), 0u);
  auto vx = rg->OpenMDArray("x");
  auto vy = rg->OpenMDArray("y");
  ASSERT_TRUE(vx && vy);
  EXPECT_EQ(text_attrs(vx).at("long_name"), "pixel column index");
  EXPECT_EQ(text_attrs(vy).at("long_name"), "pixel row index");
  // These attributes would mark the array as a spatial coordinate, which a pixel index is not.
  EXPECT_EQ(text_attrs(vx).count("axis"), 0u);
  EXPECT_EQ(text_attrs(vx).count("standard_name"), 0u);
  // Column 13 is the last of 14 and holds its own index, without a half-pixel shift to the centre.
  EXPECT_EQ(read_coord(vx)[13], 13.0);
  auto pr = rg->OpenMDArray("pr");
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->GetSpatialRef(), nullptr);
  // In the CF conventions this attribute ties a variable to its CRS, and there is none to point
  // to.
  EXPECT_EQ(text_attrs(pr).count("grid_mapping"), 0u);
}

TEST(OverviewMember, StatisticsRequestWritesNothingIntoTheContainer) {
  test::TempDir dir;
  const fs::path p = dataset_test::write_grid(dir / "c.vesk", labelled_grid());
  // Baking adds the overview to the container, so it has to come before the read below.
  ASSERT_TRUE(bake_overview(p, {.max_dim = 7, .verbose = false}));
  const auto ov = read_overview(Container(p));
  ASSERT_TRUE(ov);
  // What a statistics tool does: open the member in place, ask for exact
  // statistics, close.
  {
    // The braces tell GDAL where the archive path ends and the member name begins, which it could
    // not infer from the ".vesk" extension.
    const std::string member = "/vsizip/{" + p.string() + "}/overview.tif";
    std::unique_ptr<GDALDataset> t(GDALDataset::Open(member.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(t);
    double lo = 0, hi = 0, mean = 0, sd = 0;
    // FALSE rules out approximate statistics and TRUE forces their computation when none are
    // stored.
    ASSERT_EQ(t->GetRasterBand(2)->GetStatistics(FALSE, TRUE, &lo, &hi, &mean, &sd), CE_None);
    double want_lo = INFINITY, want_hi = -INFINITY;
    // Values are interleaved by band, so the odd positions of the two-band array are the second
    // band, the one queried above. NaN is skipped because it marks missing data.
    for (std::size_t i = 1; i < ov->array.size(); i += 2) {
      if (std::isnan(ov->array[i])) continue;
      want_lo = std::min<double>(want_lo, ov->array[i]);
      want_hi = std::max<double>(want_hi, ov->array[i]);
    }
    // Exact equality holds because both sides pick from the same stored floats, which widen to
    // double without rounding.
    EXPECT_EQ(lo, want_lo);
    EXPECT_EQ(hi, want_hi);
  }
  // Opened only after the block above has closed the GDAL dataset, since GDAL may save computed
  // statistics on closing. A sidecar written into the container would show up as a second entry in
  // this list.
  const Container c(p);
  EXPECT_EQ(c.unrecognized_entries(), std::vector<std::string>{"overview.tif"});
}

}  // namespace
}  // namespace vesk
