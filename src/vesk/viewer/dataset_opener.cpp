// The program's way of opening a container: the dataset layer wrapped in the
// multi-chunk reader adapter, for one-chunk and multi-chunk containers alike.

#include <gdal_priv.h>

#include <mutex>

#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/viewer/viewer_source.hpp"

namespace vesk::viewer {

namespace {

class ShimReader final : public ViewerReader {
 public:
  explicit ShimReader(std::shared_ptr<VESKDataset> ds) : shim_(std::move(ds)) {}
  std::string mode() const override { return shim_.mode(); }
  std::string device() const override { return shim_.device(); }
  bool has_model() const override { return true; }
  bool is_composite() const override { return MultiChunkReaderShim::is_composite; }
  bool has_mask_vol() const override { return shim_.mask_vol().has_value(); }
  bool mask_is_static() const override { return shim_.mask_is_static(); }
  bool has_residuals() const override { return shim_.has_residuals(); }
  const Json* dataset_meta() const override { return &shim_.dataset_meta(); }
  NDArray<float> render_decimated_window(std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
                                         std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                         bool apply_mask, bool add_residuals) override {
    return shim_.render_decimated_window({.t_norm = t_norm,
                                          .t_idx = t_idx,
                                          .row_idx = rows,
                                          .col_idx = cols,
                                          .apply_mask = apply_mask,
                                          .add_residuals = add_residuals,
                                          .retain_readers = true});
  }
  NDArray<float> reconstruct_pixel_series(std::int64_t row, std::int64_t col) override {
    return shim_.reconstruct_pixel_series(row, col);
  }
  NDArray<bool> get_pixel_mask_series(std::int64_t row, std::int64_t col) override {
    return shim_.get_pixel_mask_series(row, col);
  }
  NDArray<float> reconstruct_window(std::int64_t t_idx, std::int64_t row_off, std::int64_t col_off, std::int64_t height,
                                    std::int64_t width) override {
    return shim_.reconstruct_window({.t_idx = t_idx,
                                     .t_norm = std::nullopt,
                                     .row_off = row_off,
                                     .col_off = col_off,
                                     .height = height,
                                     .width = width,
                                     .band_idx = -1});
  }
  std::optional<Json> chunk_reader_cache_info() const override {
    if (!shim_.dataset()) return std::nullopt;
    return shim_.dataset()->chunk_reader_cache_info();
  }
  std::optional<std::int64_t> set_max_cached_readers(std::int64_t n) override {
    if (!shim_.dataset()) return std::nullopt;
    return shim_.dataset()->set_max_cached_readers(n);
  }
  void reset() override { shim_.reset(); }

 private:
  MultiChunkReaderShim shim_;
};

constexpr const char* kOverviewMember = "overview.tif";

// The "overview.tif" member as (rows, columns, bands) float32 and its
// geotransform; nullopt without the member. GDAL errors propagate.
std::optional<Overview> read_overview_member(const VESKDataset& ds) {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(ds.container_mutex());
    if (!ds.container().has_sidecar(kOverviewMember)) return std::nullopt;
    bytes = ds.container().read_sidecar(kOverviewMember);
  }
  GDALAllRegister();
  static int counter = 0;
  const std::string name = "/vsimem/vesk-viewer-overview-" + std::to_string(++counter) + ".tif";
  VSILFILE* f = VSIFileFromMemBuffer(name.c_str(), bytes.data(), static_cast<vsi_l_offset>(bytes.size()), FALSE);
  if (!f) throw RuntimeError("the overview cannot be handed to GDAL");
  VSIFCloseL(f);
  struct Unlink {
    std::string n;
    ~Unlink() { VSIUnlink(n.c_str()); }
  } unlink{name};
  struct Close {
    void operator()(GDALDataset* d) const { GDALClose(d); }
  };
  std::unique_ptr<GDALDataset, Close> g(static_cast<GDALDataset*>(GDALOpen(name.c_str(), GA_ReadOnly)));
  if (!g) throw RuntimeError(std::string("the overview member cannot be read: ") + CPLGetLastErrorMsg());
  const int w = g->GetRasterXSize(), h = g->GetRasterYSize(), n = g->GetRasterCount();
  if (w <= 0 || h <= 0 || n <= 0) throw RuntimeError("the overview member holds no raster");
  Overview ov;
  ov.values = NDArray<float>(Shape{std::size_t(h), std::size_t(w), std::size_t(n)});
  // Band-interleaved into (rows, columns, bands) in one call.
  if (g->RasterIO(GF_Read, 0, 0, w, h, ov.values.data(), w, h, GDT_Float32, n, nullptr,
                  static_cast<GSpacing>(sizeof(float)) * n, static_cast<GSpacing>(sizeof(float)) * n * w,
                  sizeof(float)) != CE_None) {
    throw RuntimeError(std::string("the overview member cannot be read: ") + CPLGetLastErrorMsg());
  }
  double gt[6] = {0, 1, 0, 0, 0, 1};
  (void)g->GetGeoTransform(gt);
  ov.transform = {gt[1], gt[2], gt[0], gt[4], gt[5], gt[3]};
  return ov;
}

}  // namespace

ContainerOpener dataset_opener() {
  return [](const OpenRequest& req) -> OpenedContainer {
    auto ds = std::make_shared<VESKDataset>(req.path, DatasetOptions{.mode = req.mode,
                                                                     .max_cached_readers = req.max_cached_readers,
                                                                     .decoder_pool = req.decoder_pool});
    OpenedContainer out;
    out.n_chunks = ds->manifest().chunks.size();
    out.height = ds->height();
    out.width = ds->width();
    out.band_names = ds->band_names();
    out.crs = ds->crs();
    if (const auto& t = ds->transform())
      out.transform = std::array<double, 6>{t->a(), t->b(), t->c(), t->d(), t->e(), t->f()};
    out.read_overview = [ds]() { return read_overview_member(*ds); };
    out.reader = std::make_unique<ShimReader>(ds);
    return out;
  };
}

}  // namespace vesk::viewer
