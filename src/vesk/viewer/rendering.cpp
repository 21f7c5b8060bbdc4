// Frame rendering of the viewer: the sample grid over the view, the values
// from the baked overview or the reader, the display-mode colouring and the
// fit of the picture to the canvas.

#include <fmt/format.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "vesk/core/errors.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "vesk/viewer/view_mapping.hpp"

namespace vesk::viewer {

namespace {

// Where a render samples the container: the observation, the region and
// the sample grid over it.
struct FramePlan {
  // Position of the chosen time relative to the dataset's global dates. It is not clamped, so
  // users of the plan must not assume a range of 0 to 1.
  double t_norm = 0;
  std::int64_t t_idx = 0;
  // Region in container pixels with right and bottom exclusive: the width is right - left, and the
  // whole raster is 0, 0, W, H.
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
  std::int64_t render_H = 0, render_W = 0;
  // Container indices to sample, rows over top to bottom and cols over left to right.
  std::vector<std::int64_t> rows, cols;
};

// Derives the plan from its arguments alone. Both decode_first_frame and render_image_fast use it,
// so equal inputs give equal grids, and that is what allows a frame decoded ahead to replace a
// later decode. An empty region means the whole raster.
FramePlan plan_frame(const Json& meta, const std::vector<DateTime>& obs, const std::optional<DateTime>& current,
                     const std::optional<std::array<std::int64_t, 4>>& region, std::int64_t H, std::int64_t W,
                     std::int64_t max_dim) {
  FramePlan p;
  const DateTime start = naive_iso(meta.at("global_start_date").get<std::string>());
  const DateTime end = naive_iso(meta.at("global_end_date").get<std::string>());
  // Falls back from the chosen time to the first observation, and to the global start when there
  // are no observations.
  const DateTime now = current.value_or(obs.empty() ? start : obs.front());
  // Unclamped, as the dataset lists its frames' times: a range that misses
  // the frames neither folds them onto one time nor warns of a clamping that
  // training never did.
  p.t_norm = time_position(now, start, end);
  p.t_idx = nearest_observation_of(obs, now);
  p.right = W, p.bottom = H;
  // tuple_cat turns the array into a tuple that std::tie can unpack, overwriting the whole-raster
  // bounds set just above.
  if (region) std::tie(p.left, p.top, p.right, p.bottom) = std::tuple_cat(*region);
  p.render_H = sample_count(p.bottom - p.top, max_dim);
  p.render_W = sample_count(p.right - p.left, max_dim);
  p.rows = sample_indices(p.top, p.bottom, p.render_H);
  p.cols = sample_indices(p.left, p.right, p.render_W);
  return p;
}

}  // namespace

// Decodes ahead of the first render and returns the result without storing it. The reader, dates
// and size come in as arguments, so they need not be the viewer's current ones; the sampling limit
// and the mask switch are still read from the viewer.
VESKInteractiveViewer::PrimedFrame VESKInteractiveViewer::decode_first_frame(ViewerReader& reader, const Json& meta,
                                                                             const std::vector<DateTime>& obs,
                                                                             std::int64_t H, std::int64_t W) const {
  // As the first render of the container will ask: its first observation,
  // the whole raster, the container's own mask when the switch is on (no
  // external mask survives an open).
  const FramePlan plan = plan_frame(meta, obs, std::nullopt, std::nullopt, H, W, max_render_dim_);
  PrimedFrame f;
  // The fields set from here on, apart from the values, are what render_image_fast compares before
  // it accepts the frame. A new input that changes the decode needs a field here and a test there.
  f.t_idx = plan.t_idx;
  f.reader_mask = apply_mask() && reader.has_mask_vol();
  // Counts are enough instead of the index lists, because the frame covers the whole raster and is
  // refused for a crop.
  f.rows = plan.rows.size(), f.cols = plan.cols.size();
  f.values =
      reader.render_decimated_window(plan.t_norm, plan.t_idx, plan.rows, plan.cols, f.reader_mask, reader.has_residuals());
  return f;
}

// Plans the frame, obtains its values from the overview, a primed frame or the reader, colours
// them and displays the result. The extent and sample grid are stored on the way, before any
// decoding starts.
void VESKInteractiveViewer::render_image_fast() {
  if (!is_loaded_) return;
  // A primed first frame serves only the render it was decoded for.
  std::optional<PrimedFrame> primed = std::exchange(primed_frame_, std::nullopt);
  const std::string mode = display_mode();
  const Json* meta = reader_->dataset_meta();
  if (!meta) throw RuntimeError("No dataset metadata available.");
  const FramePlan plan = plan_frame(*meta, obs_datetimes_, current_dt_, cropped_region_, H_, W_, max_render_dim_);
  const std::int64_t t_idx = plan.t_idx;
  const bool is_cropped = cropped_region_.has_value();
  // The overview replaces decoding just for the whole raster at observation 0.
  const bool use_overview = overview_.has_value() && !is_cropped && t_idx == 0;
  const bool use_mask = apply_mask() && has_mask_;
  const std::int64_t render_H = plan.render_H, render_W = plan.render_W;
  render_extent_ = std::array<std::int64_t, 4>{plan.left, plan.top, plan.right, plan.bottom};
  // Width comes first here, unlike the row-first order of the value arrays.
  render_dims_ = std::array<std::int64_t, 2>{render_W, render_H};
  const auto& rows = plan.rows;
  const auto& cols = plan.cols;

  std::optional<NDArray<bool>> nodata;
  // The external mask is true where valid, so its samples are inverted into no-data flags. Using
  // the plan's rows and cols keeps them aligned with the values.
  if (use_mask && !use_overview && external_mask_bool_) {
    NDArray<bool> sel = take_outer(*external_mask_bool_, rows, cols);
    for (auto& b : sel) b = !b;
    nodata = std::move(sel);
  }
  NDArray<float> values;
  if (use_overview) {
    const auto& ov = overview_->values;
    // Indices span the overview's own shape, which may differ from H x W, while the counts stay
    // those of the plan.
    const auto orows = sample_indices(0, static_cast<std::int64_t>(ov.shape()[0]), render_H);
    const auto ocols = sample_indices(0, static_cast<std::int64_t>(ov.shape()[1]), render_W);
    values = take_outer(ov, orows, ocols);
  } else {
    // The reader's mask is requested when masking is on and no external mask is loaded, so the two
    // are not combined.
    const bool reader_mask = use_mask && !external_mask_bool_;
    // The primed frame must match in observation, mask use and grid size. If it was decoded for
    // observation 0 and the view is now at observation 3, it is dropped and the reader decodes
    // afresh; it was already taken out of primed_frame_, so it cannot turn up in a later render.
    if (primed && !is_cropped && primed->t_idx == t_idx && primed->reader_mask == reader_mask &&
        primed->rows == rows.size() && primed->cols == cols.size()) {
      values = std::move(primed->values);
    } else {
      values =
          reader_->render_decimated_window(plan.t_norm, t_idx, rows, cols, reader_mask, reader_->has_residuals());
    }
    // A primed frame counts as a decode as well; frames from the overview do not.
    ++decode_count_;
    if (reader_mask) {
      const std::size_t n = values.shape()[0] * values.shape()[1];
      // A two-dimensional array is handled as one band.
      const std::size_t bands = values.ndim() == 3 ? values.shape()[2] : 1;
      NDArray<bool> nd(Shape{values.shape()[0], values.shape()[1]}, false);
      const float* v = values.data();
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t b = 0; b < bands; ++b) {
          // The mask is recovered from the values: a pixel with any non-finite band becomes no
          // data. With 4 bands, pixel 5 starts at v[20], so an infinity in v[22] sets nd[5] and
          // ends the inner loop.
          if (!std::isfinite(v[i * bands + b])) {
            nd.data()[i] = true;
            break;
          }
        }
      }
      nodata = std::move(nd);
    }
  }
  Image img;
  // An empty decode skips the colouring and still yields an image of the planned size.
  if (values.size() == 0) {
    img = Image(static_cast<int>(render_W), static_cast<int>(render_H), 3, 0);
  } else {
    CompositeSettings settings;
    settings.bands_idx = bands_idx_;
    settings.stretch_mode = stretch_mode();
    settings.stretch_pcts = stretch_pcts_;
    settings.show_colorbar = show_colorbar();
    settings.ndvi = ndvi_bands_;
    // A null pointer tells the compositing that there are no no-data flags, which is the case when
    // masking is off.
    img = render_composite_image(values, mode, nodata ? &*nodata : nullptr, settings, stretch_bounds_, cbar_cache_);
  }
  ++render_count_;
  cached_pil_img_ = img;
  display_cropped_image(img);
}

// Shows the image through a new photo each time and removes the old one at the end. The scale and
// offset members are updated last, once the Tk calls have gone through.
void VESKInteractiveViewer::display_cropped_image(const Image& img) {
  // Tk reports a width and height of 1 for a widget that has not been laid out yet, so the fit can
  // be asked for a very small canvas.
  int cw = static_cast<int>(tk::to_int(interp_, tk::call(interp_, {"winfo", "width", ".c"})));
  int ch = static_cast<int>(tk::to_int(interp_, tk::call(interp_, {"winfo", "height", ".c"})));
  const CanvasFit fit = fit_to_canvas(cw, ch, img.width, img.height);
  const double scale = fit.scale;
  const int new_w = fit.width, new_h = fit.height, off_x = fit.off_x, off_y = fit.off_y;
  const Image shown = resize_bilinear(img, new_w, new_h).to_rgb();

  // The counter gives a new name per call, so creating this photo does not replace the one still
  // on the canvas.
  const std::string name = fmt::format("{}photo{}", prefix_, ++photo_counter_);
  tk::call(interp_,
           {"image", "create", "photo", name, "-width", std::to_string(new_w), "-height", std::to_string(new_h)});
  Tk_PhotoHandle photo = Tk_FindPhoto(interp_, name.c_str());
  if (!photo) throw RuntimeError("the photo image " + name + " was not created");
  Tk_PhotoImageBlock block{};
  // Tk's struct takes a non-const pointer, though putting a block just reads from it.
  block.pixelPtr = const_cast<unsigned char*>(shown.pixels.data());
  block.width = new_w;
  block.height = new_h;
  block.pitch = new_w * 3;
  block.pixelSize = 3;
  block.offset[0] = 0, block.offset[1] = 1, block.offset[2] = 2, block.offset[3] = 3;  // no alpha: opaque
  // Copies the pixels into the photo, replacing what it held instead of blending, so `shown` may
  // go out of scope afterwards.
  if (Tk_PhotoPutBlock(interp_, photo, &block, 0, 0, new_w, new_h, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw RuntimeError(Tcl_GetStringResult(interp_));
  }
  const std::string old = tk_image_ref_;
  tk_image_ref_ = name;
  if (!canvas_image_id_) {
    canvas_image_id_ = tk::call(interp_, {".c", "create", "image", std::to_string(off_x), std::to_string(off_y),
                                          "-anchor", "nw", "-image", name});
  } else {
    // The existing item is given the new photo and then moved, since another image size or canvas
    // size changes the offsets.
    tk::call(interp_, {".c", "itemconfigure", *canvas_image_id_, "-image", name});
    tk::call(interp_, {".c", "coords", *canvas_image_id_, std::to_string(off_x), std::to_string(off_y)});
  }
  // Safe order matters here: the item already shows the new photo. On the first display there is
  // no old name to delete.
  if (!old.empty()) tk::call(interp_, {"image", "delete", old});
  img_scale_ = scale;
  img_offset_x_ = off_x;
  img_offset_y_ = off_y;
}

// Copies the displayed photo into an RGB image, or returns a default Image before the first
// display.
Image VESKInteractiveViewer::photo_pixels() const {
  if (tk_image_ref_.empty()) return {};
  Tk_PhotoHandle photo = Tk_FindPhoto(interp_, tk_image_ref_.c_str());
  if (!photo) throw RuntimeError("no photo image " + tk_image_ref_);
  Tk_PhotoImageBlock block{};
  Tk_PhotoGetImage(photo, &block);
  Image out(block.width, block.height, 3);
  for (int y = 0; y < block.height; ++y) {
    for (int x = 0; x < block.width; ++x) {
      // The block points into Tk's own storage, whose stride and channel order are read from it
      // and not assumed. A fourth byte per pixel, if present, is stepped over.
      const unsigned char* s = block.pixelPtr + y * block.pitch + x * block.pixelSize;
      std::uint8_t* d = out.at(x, y);
      d[0] = s[block.offset[0]], d[1] = s[block.offset[1]], d[2] = s[block.offset[2]];
    }
  }
  return out;
}

}  // namespace vesk::viewer
