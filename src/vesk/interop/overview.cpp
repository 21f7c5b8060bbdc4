/*
 * Makes a reduced image of one dataset frame, stores it as a GeoTIFF member inside the dataset's
 * own container, and reads or removes that member again. Baking opens the dataset, samples a
 * sparse grid of rows and columns, closes the dataset, encodes the samples in GDAL's in-memory
 * file system and rewrites the archive with the resulting bytes. Reading goes the other way, from
 * member bytes through an in-memory file to a float array in which missing pixels are NaN. Both
 * directions use the layout (rows, columns, bands) with the bands interleaved.
 */
#include "vesk/interop/overview.hpp"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/archive_rewrite.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/gdal_io.hpp"

namespace vesk {
namespace fs = std::filesystem;
using namespace interop_detail;

namespace {

// n positions spread evenly over [0, extent - 1], both ends included,
// rounded half to even.
std::vector<std::int64_t> sample_positions(std::int64_t extent, std::int64_t n) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  // A single position has no spacing: the step below would divide by zero.
  if (n == 1) {
    out[0] = 0;
    return out;
  }
  // For extent 6 and n 3 the step is 2.5, giving 0, 2.5 and 5, which round to 0, 2 and 5. The last
  // position is set to extent - 1 directly instead of coming from the product.
  const double step = static_cast<double>(extent - 1) / static_cast<double>(n - 1);
  for (std::int64_t i = 0; i < n; ++i) {
    const double v = i == n - 1 ? static_cast<double>(extent - 1) : static_cast<double>(i) * step;
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(std::nearbyint(v));  // default mode: to even
  }
  return out;
}

// Statistics of every band in the image's own metadata, so a tool asked for
// them (gdalinfo -stats) finds them there instead of computing them and
// leaving a ".aux.xml" beside the member, inside the container. A band
// without a valid pixel gets none.
void store_statistics(GDALDataset& ds, const std::vector<float>& px, std::size_t C) {
  for (std::size_t b = 0; b < C; ++b) {
    double lo = 0, hi = 0, sum = 0, sum2 = 0;
    std::size_t n = 0, total = 0;
    // Samples of band b lie C apart, starting at b. The total is counted in the loop header, so
    // pixels skipped as NaN still count towards it: 1, NaN, 3 gives mean 2, deviation 1 and 66.7
    // percent valid.
    for (std::size_t i = b; i < px.size(); i += C, ++total) {
      const double v = px[i];
      if (std::isnan(v)) continue;
      lo = n == 0 ? v : std::min(lo, v);
      hi = n == 0 ? v : std::max(hi, v);
      sum += v;
      sum2 += v * v;
      ++n;
    }
    if (n == 0) continue;
    const double mean = sum / static_cast<double>(n);
    // Rounding can leave the difference slightly below zero for a nearly constant band; without
    // the clamp the square root would be NaN.
    const double stddev = std::sqrt(std::max(0.0, sum2 / static_cast<double>(n) - mean * mean));
    GDALRasterBand* band = ds.GetRasterBand(static_cast<int>(b + 1));
    auto put = [&](const char* key, double v) { band->SetMetadataItem(key, CPLSPrintf("%.17g", v)); };
    put("STATISTICS_MINIMUM", lo);
    put("STATISTICS_MAXIMUM", hi);
    put("STATISTICS_MEAN", mean);
    put("STATISTICS_STDDEV", stddev);
    put("STATISTICS_VALID_PERCENT", 100.0 * static_cast<double>(n) / static_cast<double>(total));
  }
}

// Turns a (rows, columns, bands) array into the bytes of a DEFLATE-compressed float32 GeoTIFF with
// NaN as nodata. An absent transform or CRS is passed on as such to set_georeference. A wrong rank
// or an empty dimension is a ValueError, a GDAL failure a RuntimeError.
template <typename T>
std::vector<std::uint8_t> encode(const NDArray<T>& arr, const std::optional<Affine>& transform,
                                 const std::optional<std::string>& crs) {
  if (arr.ndim() != 3) {
    throw ValueError("an overview is (rows, columns, bands); got an array of shape " + shape_str(arr.shape()));
  }
  const std::size_t oh = arr.dim(0), ow = arr.dim(1), C = arr.dim(2);
  if (oh == 0 || ow == 0 || C == 0)
    throw ValueError("an empty overview " + shape_str(arr.shape()) + " cannot be stored");
  constexpr float fmax = std::numeric_limits<float>::max();
  std::vector<float> px(arr.size());
  // Infinities become the largest finite float of the same sign, since a single one would make the
  // band's sum and mean infinite. NaN passes through and stays the mark of a missing pixel.
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const T v = arr[i];
    px[i] = std::isinf(v) ? (v > 0 ? fmax : -fmax) : static_cast<float>(v);
  }

  GDALDriver& gtiff = driver("GTiff");
  // Declared before the dataset, so that when an exception unwinds the function the dataset is
  // destroyed first and the guard for its file after it.
  MemFileGuard mem{unique_mem_path(".tif")};
  const char* const options[] = {"COMPRESS=DEFLATE", nullptr};
  CPLErrorReset();
  DatasetPtr ds(gtiff.Create(mem.path.c_str(), static_cast<int>(ow), static_cast<int>(oh), static_cast<int>(C),
                             GDT_Float32, const_cast<char**>(options)));
  if (!ds) throw RuntimeError("cannot create the overview image: " + last_error("GDAL refused it"));
  set_georeference(*ds, crs, transform, "overview image");
  for (std::size_t b = 1; b <= C; ++b) ds->GetRasterBand(static_cast<int>(b))->SetNoDataValue(std::nan(""));
  // Computed from px, not arr, so the figures describe the samples as stored, after the infinities
  // were replaced.
  store_statistics(*ds, px, C);
  // The spacings in the call below are in bytes: with 3 bands and 100 columns, 12 from pixel to
  // pixel, 1200 from row to row and 4 from band to band.
  const int W = static_cast<int>(ow), H = static_cast<int>(oh), nb = static_cast<int>(C);
  // The pixel-interleaved array is handed over as is; GDAL de-interleaves.
  if (ds->RasterIO(GF_Write, 0, 0, W, H, px.data(), W, H, GDT_Float32, nb, nullptr,
                   static_cast<GSpacing>(C * sizeof(float)), static_cast<GSpacing>(ow * C * sizeof(float)),
                   static_cast<GSpacing>(sizeof(float))) != CE_None) {
    throw RuntimeError("cannot write the overview image: " + last_error("write failed"));
  }
  // Closing makes GDAL flush what it still holds, so the file is complete only after this; the
  // buffer must not be fetched earlier.
  close_checked(ds, "overview image");
  vsi_l_offset len = 0;
  // FALSE leaves the buffer owned by the in-memory file, so the bytes are copied out while that
  // file still exists.
  GByte* buf = VSIGetMemFileBuffer(mem.path.c_str(), &len, FALSE);
  if (buf == nullptr) throw RuntimeError("the overview image was not written");
  return std::vector<std::uint8_t>(buf, buf + len);
}

// Bytes divided by 1024, rounded half to even.
long long kilobytes(std::size_t bytes) {
  // 2560 bytes are 2.5 and give 2; 1536 bytes are 1.5 and also give 2.
  return static_cast<long long>(std::nearbyint(static_cast<double>(bytes) / 1024.0));
}

}  // namespace

// Samples frame t_idx on a grid whose longer side is at most max_dim; a dataset already within
// that size keeps all its rows and columns. The dataset is left open for the caller.
Overview render_overview(const std::shared_ptr<VESKDataset>& ds, std::int64_t max_dim, std::int64_t t_idx) {
  if (max_dim <= 0) throw ValueError("max_dim must be positive");
  if (!ds) throw ValueError("render_overview needs an open dataset");
  const std::int64_t H = ds->height(), W = ds->width();
  // A grid of 2000 by 3000 with max_dim 1024 has the ratio 2.93, hence stride 3. The lower bound
  // of 1 matters for a zero extent, where the divisions below would otherwise be by zero.
  const auto stride = std::max<std::int64_t>(
      1, static_cast<std::int64_t>(std::ceil(static_cast<double>(std::max(H, W)) / static_cast<double>(max_dim))));
  // Division rounded up: 2000 and 3000 at stride 3 give 667 rows and 1000 columns. The stride only
  // sets these counts; sample_positions then spreads them from the first to the last index, here
  // about 3.002 columns apart.
  const std::int64_t oh = (H + stride - 1) / stride, ow = (W + stride - 1) / stride;
  const std::vector<std::int64_t> rows = sample_positions(H, oh), cols = sample_positions(W, ow);

  MultiChunkReaderShim renderer(ds);
  Overview out;
  out.array = renderer.render_decimated_window({.t_norm = std::nullopt,
                                                .t_idx = t_idx,
                                                .row_idx = rows,
                                                .col_idx = cols,
                                                .apply_mask = true,
                                                .add_residuals = true,
                                                .retain_readers = false});
  // The pixel size grows by the true ratio of the sizes, not by the stride, so an unrotated image
  // spans the same ground as the full grid: 3000 columns of 10 units become 1000 of 30, and 2000
  // rows of -10 become 667 of about -29.985. The origin stays.
  if (const auto& t = ds->meta().transform) {
    out.transform = Affine(t->a() * (static_cast<double>(W) / static_cast<double>(ow)), t->b(), t->c(), t->d(),
                           t->e() * (static_cast<double>(H) / static_cast<double>(oh)), t->f());
  }
  return out;
}

// The transform is required in this overload and the double one; bake_overview calls encode
// directly because it may have none to give.
std::vector<std::uint8_t> overview_tif_bytes(const NDArray<float>& arr, const Affine& transform,
                                             const std::optional<std::string>& crs) {
  return encode(arr, transform, crs);
}

std::vector<std::uint8_t> overview_tif_bytes(const NDArray<double>& arr, const Affine& transform,
                                             const std::optional<std::string>& crs) {
  return encode(arr, transform, crs);
}

// A container without the member gives nullopt; a member that is present but cannot be read is a
// RuntimeError that starts with the container's label and the member name.
std::optional<Overview> read_overview(const Container& container) {
  if (!container.has_sidecar(SIDECAR_NAME)) return std::nullopt;
  const std::vector<std::uint8_t> bytes = container.read_sidecar(SIDECAR_NAME);
  const std::string what = container.source_label() + ": " + std::string(SIDECAR_NAME);
  ensure_gdal();
  // Read only, and nothing written beside the image.
  CPLConfigOptionSetter no_sidecar("GDAL_PAM_ENABLED", "NO", true);
  MemFileGuard mem{unique_mem_path(".tif")};
  // FALSE means GDAL reads straight from the vector without taking ownership. It must therefore
  // outlive the file and the dataset, which holds because it is declared before both. Closing the
  // handle afterwards leaves the file available under its path.
  VSILFILE* f = VSIFileFromMemBuffer(mem.path.c_str(), const_cast<GByte*>(bytes.data()),
                                     static_cast<vsi_l_offset>(bytes.size()), FALSE);
  if (f == nullptr) throw RuntimeError(what + ": cannot be handed to GDAL");
  VSIFCloseL(f);
  CPLErrorReset();
  DatasetPtr ds(GDALDataset::FromHandle(
      GDALOpenEx(mem.path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr)));
  if (!ds) throw RuntimeError(what + ": not a readable GeoTIFF: " + last_error("unknown format"));
  const int W = ds->GetRasterXSize(), H = ds->GetRasterYSize(), C = ds->GetRasterCount();
  if (W <= 0 || H <= 0 || C <= 0) throw RuntimeError(what + ": holds no raster");
  Overview out;
  out.array = NDArray<float>::uninitialized(
      {static_cast<std::size_t>(H), static_cast<std::size_t>(W), static_cast<std::size_t>(C)});
  const auto sC = static_cast<std::size_t>(C), sW = static_cast<std::size_t>(W);
  if (ds->RasterIO(GF_Read, 0, 0, W, H, out.array.data(), W, H, GDT_Float32, C, nullptr,
                   static_cast<GSpacing>(sC * sizeof(float)), static_cast<GSpacing>(sW * sC * sizeof(float)),
                   static_cast<GSpacing>(sizeof(float))) != CE_None) {
    throw RuntimeError(what + ": cannot be read: " + last_error("read failed"));
  }
  // Images written by encode have NaN as nodata and skip this; one that declares a number, say
  // -9999, gets those pixels turned into NaN, band by band.
  for (int b = 0; b < C; ++b) {
    int has = 0;
    const double nodata = ds->GetRasterBand(b + 1)->GetNoDataValue(&has);
    if (!has || std::isnan(nodata)) continue;
    // Compared as float because the samples were read as float32: a nodata of 0.1 held as a double
    // would not equal its own rounded sample.
    const auto nd = static_cast<float>(nodata);
    for (std::size_t i = static_cast<std::size_t>(b); i < out.array.size(); i += sC) {
      if (out.array[i] == nd) out.array[i] = std::nanf("");
    }
  }
  std::array<double, 6> gt{0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  // Without a geotransform the result is in pixel units, x = column and y = row. The array is set
  // again because the failed call may have written to it.
  if (ds->GetGeoTransform(gt.data()) != CE_None) gt = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
  out.transform = Affine::from_gdal(std::span<const double>(gt));
  return out;
}

// Renders and encodes before touching the archive, so a failure up to that point leaves the file
// as it was. Returns true on success; failures arrive as exceptions.
bool bake_overview(const fs::path& path, const BakeOptions& options) {
  std::optional<std::string> crs;
  bool georeferenced = false;
  Overview ov;
  {
    std::shared_ptr<VESKDataset> ds = vesk::open(path);
    try {
      // A grid without geotransform gets an image without one (and without
      // CRS): its pixels are placed nowhere.
      georeferenced = ds->meta().transform.has_value();
      if (georeferenced) crs = ds->meta().crs;
      ov = render_overview(ds, options.max_dim, options.t_idx);
    } catch (...) {
      ds->close();
      throw;
    }
    // The dataset reads from the same path that is rewritten below, so it is closed first, on the
    // error path too.
    ds->close();
  }
  const std::vector<std::uint8_t> tif =
      encode(ov.array, georeferenced ? std::optional<Affine>(ov.transform) : std::nullopt, crs);
  const std::string member(SIDECAR_NAME);
  // Dropping a member of the same name while appending the new one makes a repeated bake replace
  // the image instead of adding a second.
  rewrite_archive(path, {.drop = [&](const std::string& name) { return name == member; }, .append = {{member, tif}}});
  if (options.verbose) {
    vesk::lib_cout() << "[overview] baked " << ov.array.dim(0) << "x" << ov.array.dim(1) << "x" << ov.array.dim(2) << " -> "
              << member << " (" << kilobytes(tif.size()) << " KB) into " << path.filename().string() << std::endl;
  }
  return true;
}

// Returns whether there was an image to remove; without one the archive is not rewritten.
bool strip_overview(const fs::path& path, bool verbose) {
  const std::string member(SIDECAR_NAME);
  if (!archive_has_member(path, member)) {
    if (verbose) vesk::lib_cout() << "[overview] no " << member << " in " << path.filename().string() << std::endl;
    return false;
  }
  rewrite_archive(path, {.drop = [&](const std::string& name) { return name == member; }});
  if (verbose) vesk::lib_cout() << "[overview] removed " << member << " from " << path.filename().string() << std::endl;
  return true;
}

}  // namespace vesk
