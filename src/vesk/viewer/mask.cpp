// The external validity mask: read with GDAL and placed on the container's
// grid by georeference (reprojected when the reference systems differ);
// a raster that cannot be placed is refused, never stretched by pixel position.

#include "vesk/viewer/mask.hpp"

#include <fmt/format.h>
#include <gdal.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <memory>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/interop/gdal_io.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

namespace {

// Turns the first band of a raster into a true-for-valid grid of the container's size and installs
// it in the viewer. The reader loads the whole band, then either copies it pixel for pixel or
// walks the container's pixels, carrying their centres through the container's transform, an
// optional reprojection and the inverse of the mask's transform. A raster that cannot be placed
// raises an exception, which load_mask catches and reports. On success load_mask stores the grid
// and triggers a new render. The dataset is held by a unique_ptr with this closer, so it is closed
// on the exception paths too.
struct GdalCloser {
  void operator()(GDALDataset* d) const { GDALClose(d); }
};

// Container a..f (x = a*col + b*row + c, y = d*col + e*row + f).
struct Affine6 {
  double a, b, c, d, e, f;
};

// Returns false, leaving inv as it was, when the determinant is zero or not finite. For a = 10, e
// = -10, c = 500, f = 900 and no rotation, det is -100 and the inverse has a = 0.1, e = -0.1, c =
// -50, f = 90, which takes the point (500, 900) back to pixel (0, 0).
bool invert(const Affine6& t, Affine6& inv) {
  const double det = t.a * t.e - t.b * t.d;
  if (det == 0 || !std::isfinite(det)) return false;
  inv.a = t.e / det;
  inv.b = -t.b / det;
  inv.d = -t.d / det;
  inv.e = t.a / det;
  // The offsets are built from the inverted coefficients, so these two lines must follow the four
  // above.
  inv.c = -(inv.a * t.c + inv.b * t.f);
  inv.f = -(inv.d * t.c + inv.e * t.f);
  return true;
}

}  // namespace

NDArray<bool> read_external_mask(const fs::path& path, std::int64_t H, std::int64_t W,
                                 const std::optional<std::array<double, 6>>& grid_transform,
                                 const std::optional<std::string>& grid_crs) {
  GDALAllRegister();
  // Clears any older GDAL error, so the message picked up after a failed open belongs to this
  // file.
  CPLErrorReset();
  std::unique_ptr<GDALDataset, GdalCloser> ds(static_cast<GDALDataset*>(GDALOpen(path.string().c_str(), GA_ReadOnly)));
  if (!ds) {
    const std::string why = CPLGetLastErrorMsg();
    throw RuntimeError(
        fmt::format("'{}' cannot be opened as a raster{}", path.string(), why.empty() ? "" : ": " + why));
  }
  if (ds->GetRasterCount() < 1) throw ValueError(fmt::format("'{}' has no raster band", path.string()));
  GDALRasterBand* band = ds->GetRasterBand(1);
  const int mw = ds->GetRasterXSize(), mh = ds->GetRasterYSize();
  int has_nodata = 0;
  const double nodata = band->GetNoDataValue(&has_nodata);
  // The cast comes before the product because 50000 x 50000 pixels would overflow a 32-bit int.
  // Reading as double lets one comparison serve all the real band types.
  std::vector<double> vals(static_cast<std::size_t>(mw) * mh);
  if (band->RasterIO(GF_Read, 0, 0, mw, mh, vals.data(), mw, mh, GDT_Float64, 0, 0) != CE_None) {
    throw RuntimeError(fmt::format("'{}': band 1 cannot be read: {}", path.string(), CPLGetLastErrorMsg()));
  }
  auto valid_at = [&](std::int64_t r, std::int64_t c) {
    const double v = vals[static_cast<std::size_t>(r) * mw + c];
    // NaN never equals itself, so a NaN no-data value needs its own test. When a no-data value
    // exists, zero gets no special treatment: with no-data 255, a pixel of 0 is valid.
    return has_nodata ? !(v == nodata || (std::isnan(nodata) && std::isnan(v))) : v != 0.0;
  };
  NDArray<bool> out(Shape{static_cast<std::size_t>(H), static_cast<std::size_t>(W)}, false);

  double gt[6];
  const bool mask_georef = ds->GetGeoTransform(gt) == CE_None;
  if (!mask_georef || !grid_transform) {
    // Without a georeference on both sides the only safe placement is an
    // identical pixel grid.
    if (mw != W || mh != H) {
      throw ValueError(fmt::format(
          "the mask '{}' is {}x{} pixels and the container {}x{}, and without a georeference on both it cannot be "
          "placed on the container's grid",
          path.filename().string(), mw, mh, W, H));
    }
    for (std::int64_t r = 0; r < H; ++r)
      for (std::int64_t c = 0; c < W; ++c) out.data()[r * W + c] = valid_at(r, c);
    return out;
  }
  // GDAL stores the x origin at index 0 and the y origin at index 3, while Affine6 keeps the
  // offsets last in each triple, hence the reordering.
  const Affine6 mask_t{gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
  Affine6 mask_inv{};
  if (!invert(mask_t, mask_inv))
    throw ValueError(fmt::format("the mask '{}' has a singular geotransform", path.string()));
  const auto& g = *grid_transform;
  const Affine6 grid_t{g[0], g[1], g[2], g[3], g[4], g[5]};

  std::unique_ptr<OGRCoordinateTransformation> ct;
  const char* mask_wkt = ds->GetProjectionRef();
  // Reprojection is considered when both sides name a reference system. If either lacks one, the
  // coordinates are compared as they stand.
  if (mask_wkt && *mask_wkt && grid_crs && !grid_crs->empty()) {
    OGRSpatialReference src, dst;
    // Geotransforms give x first, longitude or easting, whereas some systems such as EPSG:4326
    // officially list latitude first.
    src.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    // The container's text may not make GDAL open files or the network.
    try {
      dst = interop_detail::parse_crs(*grid_crs);
    } catch (const ValueError& e) {
      throw ValueError(std::string("the container's reference system cannot be read, so the mask cannot be placed: ") +
                       e.what());
    }
    if (src.importFromWkt(mask_wkt) != OGRERR_NONE) {
      throw ValueError(fmt::format("the reference system of the mask '{}' cannot be read", path.string()));
    }
    // Axis mapping stays part of the comparison, so two systems that differ just in the order of
    // their data axes are not taken as the same.
    const char* opts[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=NO", nullptr};
    if (!src.IsSame(&dst, opts)) {
      // The direction runs from the container to the mask, because the loop below starts at
      // container pixels and looks up the mask.
      ct.reset(OGRCreateCoordinateTransformation(&dst, &src));
      if (!ct) throw ValueError(fmt::format("the mask '{}' cannot be reprojected onto the container", path.string()));
    }
  }
  // Each container pixel takes the mask pixel under its centre (nearest);
  // centres outside the mask count as not valid.
  std::vector<double> xs(static_cast<std::size_t>(W)), ys(static_cast<std::size_t>(W));
  std::vector<int> ok(static_cast<std::size_t>(W));
  for (std::int64_t r = 0; r < H; ++r) {
    for (std::int64_t c = 0; c < W; ++c) {
      const double col = c + 0.5, row = r + 0.5;
      xs[c] = grid_t.a * col + grid_t.b * row + grid_t.c;
      ys[c] = grid_t.d * col + grid_t.e * row + grid_t.f;
      ok[c] = 1;
    }
    // Converts a whole row in place and flags the outcome per point in ok. Points that fail keep
    // the false that out was filled with.
    if (ct) ct->Transform(static_cast<std::size_t>(W), xs.data(), ys.data(), nullptr, ok.data());
    for (std::int64_t c = 0; c < W; ++c) {
      if (!ok[c]) continue;
      const double mc = mask_inv.a * xs[c] + mask_inv.b * ys[c] + mask_inv.c;
      const double mr = mask_inv.d * xs[c] + mask_inv.e * ys[c] + mask_inv.f;
      // Floor, unlike a plain cast, sends -0.3 to -1, so a centre just outside the edge is
      // rejected instead of landing in pixel 0. The bounds are tested as doubles, before the
      // conversion to an index.
      const double fc = std::floor(mc), fr = std::floor(mr);
      if (fc < 0 || fr < 0 || fc >= mw || fr >= mh) continue;
      out.data()[r * W + c] = valid_at(static_cast<std::int64_t>(fr), static_cast<std::int64_t>(fc));
    }
  }
  return out;
}

// Without a path it asks through Tk's file dialog, and a cancelled dialog leaves the current mask
// alone.
void VESKInteractiveViewer::load_mask(const std::optional<fs::path>& path_in) {
  if (busy_) return refuse_while_busy("loading a mask");
  if (!is_loaded_) return;
  fs::path path = path_in.value_or(fs::path{});
  if (path.empty()) {
    // Tcl's own list command does the quoting. The result is a list with one file type, {{GeoTIFF
    // {.tif .tiff}}}, which is the nesting -filetypes expects.
    std::vector<std::string> tif = {"list", "GeoTIFF", tk::call(interp_, {"list", ".tif", ".tiff"})};
    const std::string types = tk::call(interp_, {"list", tk::call(interp_, tif)});
    const std::string chosen = tk::call(interp_, {"tk_getOpenFile", "-filetypes", types});
    if (chosen.empty()) return;
    path = chosen;
  }
  try {
    // The raster is read into a local first, so a failure here leaves the mask in use untouched.
    NDArray<bool> mask = read_external_mask(path, H_, W_, transform_, crs_);
    external_mask_bool_ = std::move(mask);
    has_mask_ = true;
    precompute_coords();
    last_rendered_ts_ = -1.0;
    // Calls the slider handler at the position it already has, so that the view is drawn with the
    // new mask. The mask members must be set before this, since a render reads them.
    on_slider_change(slider_value());
    vesk::lib_print("External Mask Loaded: {}\n", path.string());
  } catch (const std::exception& e) {
    report_error("Mask Error", e);
  }
}

}  // namespace vesk::viewer
