// Exports: the in-memory GeoTIFF frame, GeoTIFF files with their output
// types, the series export's file names (hostile timestamps included) and
// the labelled dataset with its NetCDF file.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <limits>
#include <set>

#include "support/dataset_fixture.hpp"
#include "support/temp_dir.hpp"
#include "vesk/core/errors.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/interop.hpp"

namespace vesk {
namespace {
namespace fs = std::filesystem;
using dataset_test::GridSpec;

// Masked pixels read back as NaN, so comparisons against fixture frames need same() rather than
// plain equality.
const GridSpec kSpec{.masks = true};
// Coefficients run a, b, c, d, e, f: x grows by 10 per column from 500000 and y falls by 10 per
// row from 4000000. GDAL orders them differently (500000, 10, 0, 4000000, 0, -10), which is why
// the tests compare gt() with to_gdal() and not with this object.
const Affine kTransform(10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0);

// The constructor of the global object runs during static initialisation, before any test body, so
// the GDAL drivers are registered by the time the first GDALOpenEx needs them.
struct Gdal {
  Gdal() { GDALAllRegister(); }
} gdal_once;

// Reads a written file back through GDAL itself, so the checks do not depend on the export code.
// The dataset is closed when the object goes out of scope; a test that releases the underlying
// memory file must end that scope first.
struct Raster {
  std::unique_ptr<GDALDataset> ds;
  explicit Raster(const std::string& path)
      : ds(GDALDataset::FromHandle(GDALOpenEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr))) {
    if (!ds) throw std::runtime_error("GDAL cannot open " + path);
  }
  // Band numbers start at 1. Values come back row by row, converted to double, which holds each
  // float32 and 32-bit integer exactly, so the tests can compare without a tolerance.
  std::vector<double> band(int b) const {
    const int W = ds->GetRasterXSize(), H = ds->GetRasterYSize();
    std::vector<double> v(static_cast<std::size_t>(W * H));
    if (ds->GetRasterBand(b)->RasterIO(GF_Read, 0, 0, W, H, v.data(), W, H, GDT_Float64, 0, 0) != CE_None)
      throw std::runtime_error("read failed");
    return v;
  }
  GDALDataType type() const { return ds->GetRasterBand(1)->GetRasterDataType(); }
  // GDAL returns a number even when the band has no no-data value; only the flag tells the two
  // cases apart, so an unset value becomes nullopt.
  std::optional<double> nodata(int b = 1) const {
    int has = 0;
    const double v = ds->GetRasterBand(b)->GetNoDataValue(&has);
    return has ? std::optional<double>(v) : std::nullopt;
  }
  std::array<double, 6> gt() const {
    std::array<double, 6> g{};
    ds->GetGeoTransform(g.data());
    return g;
  }
  // A file without a CRS gives false. The axis mapping is ignored because a dataset read from a
  // file can carry another data axis order than a freshly imported EPSG definition, and IsSame
  // would then report a difference for the same CRS. The temporary vector lives until the end of
  // the full expression, so its data() pointer stays valid during the call.
  bool crs_is(int epsg) const {
    OGRSpatialReference want;
    want.importFromEPSG(epsg);
    const OGRSpatialReference* got = ds->GetSpatialRef();
    return got != nullptr &&
           got->IsSame(&want, std::vector<const char*>{"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr}.data());
  }
};

// NaN matches NaN, which == alone would refuse. Everything else must be exactly equal, and
// infinities match only with the same sign.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Without stamps the grid is written as it is. With stamps the change goes into a copy, because g
// is a const reference to the grid that dataset_test hands out.
fs::path fixture(const fs::path& path, const std::optional<std::vector<std::string>>& stamps = std::nullopt) {
  const auto& g = dataset_test::grid(kSpec);
  if (!stamps) return dataset_test::write_grid(path, g);
  dataset_test::Grid copy = g;
  copy.meta.time->values = *stamps;
  return dataset_test::write_grid(path, copy);
}

TEST(FrameToRasterio, KeepsTypeValuesGeoreferenceAndNoData) {
  const float nan = std::nanf("");
  // The shape is rows by columns, so this frame must come back 3 wide and 2 high with a single
  // band.
  NDArray<float> f2({2, 3}, {1.5f, nan, -2.0f, 0.0f, 4.0f, 5.0f});
  // No no-data argument is passed here, so the NaN expected further down is the default.
  MemoryGeoTiff m = frame_to_rasterio(f2, std::string("EPSG:32633"), kTransform);
  {
    Raster r(m.path());
    EXPECT_EQ(r.ds->GetRasterXSize(), 3);
    EXPECT_EQ(r.ds->GetRasterYSize(), 2);
    EXPECT_EQ(r.ds->GetRasterCount(), 1);
    EXPECT_EQ(r.type(), GDT_Float32);
    EXPECT_TRUE(std::isnan(*r.nodata()));
    EXPECT_EQ(r.gt(), kTransform.to_gdal());
    EXPECT_TRUE(r.crs_is(32633));
    const auto v = r.band(1);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(same(v[i], f2[i])) << i;
  }
  // Planes go to bands in order; integer frames take an integer nodata.
  NDArray<std::uint8_t> rgb({2, 2, 3});
  // Each element holds its own flat index. Pixel (r, c) of band b, counted from 0, is r * 6 + c *
  // 3 + b, so the first band reads 0, 3, 6, 9 and the third 2, 5, 8, 11.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
  MemoryGeoTiff m3 = frame_to_rasterio(rgb, std::nullopt, std::nullopt, 0.0);
  {
    Raster r(m3.path());
    EXPECT_EQ(r.ds->GetRasterCount(), 3);
    EXPECT_EQ(r.type(), GDT_Byte);
    EXPECT_EQ(r.nodata(3), 0.0);
    EXPECT_EQ(r.band(1), (std::vector<double>{0, 3, 6, 9}));
    EXPECT_EQ(r.band(3), (std::vector<double>{2, 5, 8, 11}));
    EXPECT_EQ(r.ds->GetSpatialRef(), nullptr);
  }
  // The path is copied out while the object is still open, so that the lookup after close() does
  // not rely on what the closed object returns.
  const std::string path = m3.path();
  EXPECT_FALSE(m3.bytes().empty());
  m3.close();
  VSIStatBufL st;
  EXPECT_NE(VSIStatL(path.c_str(), &st), 0);  // the memory is released

  EXPECT_THROW(frame_to_rasterio(rgb, std::nullopt, std::nullopt), ValueError);  // NaN nodata, integer frame
  // Only frames of rows by columns, with or without a band axis, are accepted; rank 4 here and
  // rank 1 on the next line are both refused.
  EXPECT_THROW(frame_to_rasterio(NDArray<float>({1, 1, 1, 1}), std::nullopt, std::nullopt), ValueError);
  EXPECT_THROW(frame_to_rasterio(NDArray<float>({4}), std::nullopt, std::nullopt), ValueError);
}

TEST(SaveFrameAsTif, OutputTypesClipAndMapNaNToNoData) {
  test::TempDir dir;
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  // Each value exercises one conversion rule: NaN, a fraction of either sign, a number beyond the
  // 16-bit ranges, both infinities, a true zero and a fraction just above the uint8 range.
  const NDArray<float> frame({2, 4}, {nan, 3.9f, -5.7f, 70000.0f, inf, -inf, 0.0f, 255.5f});
  struct Case {
    std::string dtype;
    GDALDataType type;
    double nodata;
    std::vector<double> expected;
  };
  // Integer types cut fractions toward zero and do not round: 3.9 gives 3 and -5.7 gives -5. What
  // lies outside the range is clipped to the nearest limit, so 70000 becomes 65535, 32767 or 255,
  // and the infinities land on the limits too. NaN becomes the no-data value 0. The float rows
  // keep the f suffix because 3.9f widened to double is not the double 3.9, and the comparison is
  // exact.
  const std::vector<Case> cases = {
      {"float32", GDT_Float32, NAN, {NAN, 3.9f, -5.7f, 70000.0, INFINITY, -INFINITY, 0.0, 255.5}},
      {"float64", GDT_Float64, NAN, {NAN, 3.9f, -5.7f, 70000.0, INFINITY, -INFINITY, 0.0, 255.5}},
      {"uint16", GDT_UInt16, 0.0, {0, 3, 0, 65535, 65535, 0, 0, 255}},
      {"int16", GDT_Int16, 0.0, {0, 3, -5, 32767, 32767, -32768, 0, 255}},
      {"uint8", GDT_Byte, 0.0, {0, 3, 0, 255, 255, 0, 0, 255}},
      {"int32", GDT_Int32, 0.0, {0, 3, -5, 70000, 2147483647.0, -2147483648.0, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dtype);
    // Neither folder exists beforehand, so the save has to create the whole chain of parents.
    const fs::path p = dir / "deep" / "er" / (c.dtype + ".tif");
    save_frame_as_tif(frame, p, std::string("EPSG:32633"), kTransform, c.dtype);
    Raster r(p.string());
    EXPECT_EQ(r.type(), c.type);
    EXPECT_TRUE(same(*r.nodata(), c.nodata));
    EXPECT_TRUE(r.crs_is(32633));
    EXPECT_EQ(r.gt(), kTransform.to_gdal());
    EXPECT_STREQ(r.ds->GetMetadataItem("COMPRESSION", "IMAGE_STRUCTURE"), "LZW");
    const auto v = r.band(1);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(same(v[i], c.expected[i])) << i << ": " << v[i];
  }
  // Both bad arguments, an unsupported output type and a CRS that cannot be parsed, must fail
  // without leaving a file behind, which the listing afterwards confirms.
  EXPECT_THROW(save_frame_as_tif(frame, dir / "x.tif", std::nullopt, std::nullopt, "complex64"), ValueError);
  EXPECT_THROW(save_frame_as_tif(frame, dir / "y.tif", std::string("not a crs"), std::nullopt), ValueError);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"deep"});  // no partial or temporary files
}

// Returns paths relative to root, so files in subfolders show their folder while empty folders
// stay unseen. A set is used because directory iteration has no defined order.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(e.path().lexically_relative(root).string());
  return out;
}

TEST(SaveAllTifs, OneFilePerFrameWithValuesAndDatedNames) {
  test::TempDir dir;
  auto ds = vesk::open(fixture(dir / "c.vesk"));
  // The prefix holds a folder part, so the files land one level below the output folder.
  const auto written = save_all_tifs(*ds, dir / "out", {.progress = false, .name_prefix = "sub/ndvi"});
  EXPECT_EQ(files_under(dir / "out"),
            (std::set<std::string>{"sub/ndvi_20240101T000000.tif", "sub/ndvi_20240106T000000.tif",
                                   "sub/ndvi_20240111T000000.tif", "sub/ndvi_20240116T000000.tif"}));
  ASSERT_EQ(written.size(), 4u);
  Raster r(written[2].string());
  EXPECT_EQ(r.ds->GetRasterCount(), 2);
  EXPECT_TRUE(r.crs_is(32633));
  const NDArray<float> want = ds->read(2);
  const auto b2 = r.band(2);
  // A frame is stored with its bands interleaved, two per pixel, so the second band of pixel i
  // sits at i * 2 + 1.
  for (std::size_t i = 0; i < b2.size(); ++i) EXPECT_TRUE(same(b2[i], want[i * 2 + 1])) << i;
  // Both a prefix that climbs out of the folder and an unknown type must be rejected before
  // anything is created: out2 itself may not exist afterwards.
  EXPECT_THROW(save_all_tifs(*ds, dir / "out2", {.progress = false, .name_prefix = "../x"}), ValueError);
  EXPECT_THROW(save_all_tifs(*ds, dir / "out2", {.out_dtype = "float16", .progress = false}), ValueError);
  EXPECT_FALSE(fs::exists(dir / "out2"));
}

TEST(TifNames, HostileTimestampsGiveDistinctNamesInsideTheFolder) {
  struct Case {
    std::vector<std::string> stamps;
    std::int64_t frames;
    std::vector<std::string> names;
  };
  // A timestamp with a space first gives the part before the space; if that name is taken, the
  // full stamp is used, and if that is taken too, the frame index is appended. Dashes and colons
  // are dropped, path separators and line breaks become underscores, and so does a bare "..". An
  // empty stamp falls back to the frame index, as in F_3.tif.
  const std::vector<Case> cases = {
      {{"../x", "a/b", "2024-01-01 10:30:00", "2024-01-01 12:00:00"},
       4,
       {"F___x.tif", "F_a_b.tif", "F_20240101.tif", "F_20240101_120000.tif"}},
      {{"2021-03-04T10:30:00", "C:\\evil", "..", ""},
       4,
       {"F_20210304T103000.tif", "F_C_evil.tif", "F__.tif", "F_3.tif"}},
      {{"2024-01-01", "2024-01-01", "2024-01-01 00:00", "/etc/passwd", "x\ny"},
       5,
       {"F_20240101.tif", "F_20240101_1.tif", "F_20240101_0000.tif", "F__etc_passwd.tif", "F_x_y.tif"}},
      // Fewer timestamps than frames: the rest are named by index, and an
      // index that a timestamp already gave is kept apart.
      {{"1", "2"}, 4, {"F_1.tif", "F_2.tif", "F_2_2.tif", "F_3.tif"}},
      {{}, 3, {"F_0.tif", "F_1.tif", "F_2.tif"}},
  };
  for (const Case& c : cases) {
    const auto names = tif_names(c.stamps, c.frames, "F");
    EXPECT_EQ(names, c.names);
    // A name equal to its own filename() holds no separator, so no timestamp can move a file into
    // another folder.
    for (const auto& n : names) EXPECT_EQ(fs::path(n).filename().string(), n);
  }
  // The prefix, unlike a timestamp, may name subfolders. It may not be absolute or lead above the
  // output folder, even by a detour such as a/../../b.
  EXPECT_EQ(tif_names({"2024-01-01"}, 1, "a/b/ndvi"), std::vector<std::string>{"a/b/ndvi_20240101.tif"});
  for (const std::string bad : {"../ndvi", "/tmp/ndvi", "a/../../b"}) EXPECT_THROW(tif_names({}, 1, bad), ValueError);
}

TEST(SaveAllTifs, FramesOnOneDateLoseNothing) {
  test::TempDir dir;
  // Three of the four stamps share one day: the first takes the short name, the second adds its
  // time, and the third, having no time to add, gets its index 2. The fourth has no space, so it
  // keeps its time and offset.
  auto ds = vesk::open(fixture(dir / "c.vesk", std::vector<std::string>{"2024-01-01 10:30:00", "2024-01-01 12:00:00",
                                                                        "2024-01-01", "2024-01-02T00:00:00+01:00"}));
  save_all_tifs(*ds, dir / "out", {.out_dtype = "int16", .progress = false, .name_prefix = "F"});
  EXPECT_EQ(files_under(dir / "out"), (std::set<std::string>{"F_20240101.tif", "F_20240101_120000.tif",
                                                             "F_20240101_2.tif", "F_20240102T000000+0100.tif"}));
  EXPECT_EQ(dir.listing(), (std::vector<std::string>{"c.vesk", "out"}));
}

TEST(LabelledExport, CoordinatesVariablesAndNetCdf) {
  test::TempDir dir;
  auto ds = vesk::open(fixture(dir / "c.vesk"));
  const LabelledDataset all = dataset_to_xarray(*ds);
  EXPECT_EQ(all.time, ds->timestamps());
  // Negative indices count from the end, so -3 of four frames is frame 1. The order of the request
  // is kept, not sorted.
  const LabelledDataset x = dataset_to_xarray(*ds, std::vector<std::int64_t>{3, -3});
  EXPECT_EQ(x.time, (std::vector<std::string>{ds->timestamps()[3], ds->timestamps()[1]}));
  ASSERT_EQ(x.x.size(), 14u);
  ASSERT_EQ(x.y.size(), 12u);
  // Coordinates are pixel centres, half a step in from the corner: 500000 + 0.5 * 10 for the first
  // column and 500000 + 13.5 * 10 for the last. Rows run downwards, so y falls from 3999995 to
  // 3999885.
  EXPECT_EQ(x.x[0], 500005.0);
  EXPECT_EQ(x.x[13], 500135.0);
  EXPECT_EQ(x.y[0], 3999995.0);
  EXPECT_EQ(x.y[11], 3999885.0);
  EXPECT_EQ(x.attrs.at("crs"), "EPSG:32633");
  ASSERT_EQ(x.variables.size(), 2u);
  EXPECT_EQ(x.variables[1].name, "b1");
  const NDArray<float> f3 = ds->read(3), f1 = ds->read(1);
  const auto& b1 = x["b1"].values;
  ASSERT_EQ(b1.shape(), (Shape{2, 12, 14}));
  // A variable is laid out time, y, x, while a frame read from the dataset is y, x, band. The
  // second time step therefore starts at 12 * 14, and band b1 is every second value of the frame.
  for (std::size_t i = 0; i < 12 * 14; ++i) {
    ASSERT_TRUE(same(b1[i], f3[i * 2 + 1])) << i;
    ASSERT_TRUE(same(b1[12 * 14 + i], f1[i * 2 + 1])) << i;
  }
  EXPECT_THROW(x["nope"], KeyError);
  EXPECT_THROW(dataset_to_xarray(*ds, std::vector<std::int64_t>{4}), IndexError);
  // An empty list is an error and does not mean all frames; leaving the argument out does.
  EXPECT_THROW(dataset_to_xarray(*ds, std::vector<std::int64_t>{}), ValueError);

  const fs::path nc = dir / "out" / "c.nc";
  write_netcdf(x, nc);
  // The multidimensional API is needed to see named dimensions and coordinate arrays, which the
  // classic raster view does not offer.
  std::unique_ptr<GDALDataset> md(
      GDALDataset::FromHandle(GDALOpenEx(nc.c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr)));
  ASSERT_TRUE(md);
  auto rg = md->GetRootGroup();
  auto var = rg->OpenMDArray("b1");
  ASSERT_TRUE(var);
  std::vector<std::string> dims;
  for (const auto& d : var->GetDimensions()) dims.push_back(d->GetName() + ":" + std::to_string(d->GetSize()));
  EXPECT_EQ(dims, (std::vector<std::string>{"time:2", "y:12", "x:14"}));
  std::vector<float> got(b1.size());
  // Start and count follow the dimension order time, y, x. The two null arguments in Read leave
  // step and buffer stride at their defaults, a dense row-major block like b1.
  const GUInt64 start[3] = {0, 0, 0};
  const std::size_t count[3] = {2, 12, 14};
  ASSERT_TRUE(var->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), got.data()));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(same(got[i], b1[i])) << i;
  EXPECT_TRUE(std::isnan(var->GetNoDataValueAsDouble()));
  auto srs = var->GetSpatialRef();
  ASSERT_TRUE(srs);
  OGRSpatialReference want;
  want.importFromEPSG(32633);
  EXPECT_TRUE(srs->IsSame(&want, std::vector<const char*>{"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr}.data()));

  std::vector<double> xs(14), ts(2);
  const std::size_t nx = 14, nt = 2;
  const GUInt64 zero = 0;
  ASSERT_TRUE(
      rg->OpenMDArray("x")->Read(&zero, &nx, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), xs.data()));
  EXPECT_EQ(xs, x.x);
  auto tvar = rg->OpenMDArray("time");
  ASSERT_TRUE(tvar->Read(&zero, &nt, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), ts.data()));
  EXPECT_EQ(tvar->GetAttribute("units")->ReadAsString(), std::string("seconds since 1970-01-01 00:00:00"));
  // Timestamp 3 is 2024-01-16, 1 is 2024-01-06.
  EXPECT_EQ(ts, (std::vector<double>{1705363200.0, 1704499200.0}));
  EXPECT_EQ(rg->GetAttribute("crs")->ReadAsString(), std::string("EPSG:32633"));
  EXPECT_EQ(rg->GetAttribute("Conventions")->ReadAsString(), std::string("CF-1.8"));
  // The folder was created by the write, and no temporary file remains beside the result.
  EXPECT_EQ(files_under(dir / "out"), std::set<std::string>{"c.nc"});
}

TEST(LabelledExport, NetCdfOfARecordBuiltInMemory) {
  test::TempDir dir;
  // Labels that are no date-times are stored as text; no CRS, no grid mapping.
  LabelledDataset d{.time = {"first", "second"}, .y = {0.0, 1.0}, .x = {0.0, 1.0, 2.0}};
  NDArray<float> v({2, 2, 3});
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  d.variables.push_back({.name = "band_0", .values = v});
  write_netcdf(d, dir / "d.nc");
  std::unique_ptr<GDALDataset> md(
      GDALDataset::FromHandle(GDALOpenEx((dir / "d.nc").c_str(), GDAL_OF_MULTIDIM_RASTER, nullptr, nullptr, nullptr)));
  ASSERT_TRUE(md);
  auto rg = md->GetRootGroup();
  auto t = rg->OpenMDArray("time");
  ASSERT_TRUE(t);
  // Reading strings fills this with pointers to memory GDAL allocated, which the caller must
  // release with CPLFree once the labels are checked.
  std::vector<char*> labels(2, nullptr);
  const GUInt64 zero = 0;
  const std::size_t two = 2;
  ASSERT_TRUE(t->Read(&zero, &two, nullptr, nullptr, GDALExtendedDataType::CreateString(), labels.data()));
  EXPECT_STREQ(labels[0], "first");
  EXPECT_STREQ(labels[1], "second");
  for (char* l : labels) CPLFree(l);
  EXPECT_FALSE(rg->OpenMDArray("band_0")->GetSpatialRef());
  EXPECT_EQ(rg->GetAttribute("crs"), nullptr);

  // This variable has one time step while the record has two labels, so the shapes disagree. The
  // write must fail and leave no e.nc, although band_0 in the same record is valid.
  d.variables.push_back({.name = "bad", .values = NDArray<float>({1, 2, 3})});
  EXPECT_THROW(write_netcdf(d, dir / "e.nc"), ValueError);
  EXPECT_EQ(dir.listing(), std::vector<std::string>{"d.nc"});
}

}  // namespace
}  // namespace vesk
