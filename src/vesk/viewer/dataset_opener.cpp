// The program's way of opening a container: the dataset layer wrapped in the
// multi-chunk reader adapter, for one-chunk and multi-chunk containers alike.

#include <mutex>

#include "vesk/core/errors.hpp"
#include "vesk/dataset/chunk_mosaic.hpp"
#include "vesk/dataset/dataset.hpp"
#include "vesk/format/container.hpp"
#include "vesk/interop/overview.hpp"
#include "vesk/viewer/viewer_source.hpp"

namespace vesk::viewer {

namespace {

// Forwards calls to the MultiChunkReaderShim it owns and adapts their shape: positional arguments
// become named option fields, and a shim without a dataset becomes nullopt. It keeps no state
// besides the shim.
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
  // The result is the address of the shim's own object, so it is not null and the caller must not
  // free it.
  const Json* dataset_meta() const override { return &shim_.dataset_meta(); }
  NDArray<float> render_decimated_window(std::optional<double> t_norm, std::optional<std::int64_t> t_idx,
                                         std::span<const std::int64_t> rows, std::span<const std::int64_t> cols,
                                         bool apply_mask, bool add_residuals) override {
    // retain_readers is fixed to true here and is not offered to callers; both time arguments pass
    // through unchanged, so choosing between them is left to the shim.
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
    // Time is selected by index alone on this path, which is why t_norm is passed explicitly as
    // nullopt.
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
  // The viewer reports the returned number as models released; nullopt means there was no dataset
  // to apply the limit to.
  std::optional<std::int64_t> set_max_cached_readers(std::int64_t n) override {
    if (!shim_.dataset()) return std::nullopt;
    return shim_.dataset()->set_max_cached_readers(n);
  }
  void reset() override { shim_.reset(); }

 private:
  MultiChunkReaderShim shim_;
};

// The "overview.tif" member as (rows, columns, bands) float32 (NaN = no
// data) and its geotransform; nullopt without the member. Errors propagate.
std::optional<Overview> read_overview_member(const VESKDataset& ds) {
  std::optional<vesk::Overview> ov;
  {
    // The container is shared with other users of the dataset, so its mutex is held for the read.
    // The result is local, so converting it below needs no lock.
    std::lock_guard lock(ds.container_mutex());
    ov = vesk::read_overview(ds.container());
  }
  if (!ov) return std::nullopt;
  Overview out;
  out.values = std::move(ov->array);
  const Affine& t = ov->transform;
  // The six coefficients keep the order a to f, the same order dataset_opener uses for the
  // dataset's own transform.
  out.transform = {t.a(), t.b(), t.c(), t.d(), t.e(), t.f()};
  return out;
}

}  // namespace

// The returned function captures nothing, so it can be called repeatedly, and each call builds a
// separate dataset. An exception while opening reaches the caller, and no half-filled result is
// returned.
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
    // The overview is read when this function is called, not while opening. Capturing the shared
    // pointer by value keeps the dataset alive for it even after the reader has been destroyed.
    out.read_overview = [ds]() { return read_overview_member(*ds); };
    out.reader = std::make_unique<ShimReader>(ds);
    return out;
  };
}

}  // namespace vesk::viewer
