// Frame rendering of the viewer: the sample grid over the view, the values
// from the baked overview or the reader, the display-mode colouring and the
// fit of the picture to the canvas.

#include <fmt/format.h>
#include <tcl.h>
#include <tk.h>

#include <algorithm>
#include <cmath>

#include "vesk/core/errors.hpp"
#include "vesk/core/ndarray_ops.hpp"
#include "vesk/utils/dates.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "vesk/viewer/view_mapping.hpp"

namespace vesk::viewer {

// Draws the viewer's current view on the Tk canvas `.c`. A render picks the time, the region and
// the sample grid, takes values from the stored overview or decodes them through reader_, colours
// them and caches the image before handing it to display_cropped_image. That method uploads it as
// a new Tk photo and records scale and offsets in the members that describe the picture on screen.
// photo_pixels reads the same photo back through tk_image_ref_, so it has nothing to return until
// a picture has been shown. Rendering does nothing while is_loaded_ is false, and start_viewer
// therefore loads a given path before it enters run().
void VESKInteractiveViewer::render_image_fast() {
  if (!is_loaded_) return;
  const std::string mode = display_mode();
  const Json* meta = reader_->dataset_meta();
  if (!meta) throw RuntimeError("No dataset metadata available.");
  const DateTime start = naive_iso(meta->at("global_start_date").get<std::string>());
  const DateTime end = naive_iso(meta->at("global_end_date").get<std::string>());
  // With no chosen time the first observation is used, and with no observations the start of the
  // global range, so there is a time to render in each case.
  const DateTime now = current_dt_.value_or(obs_datetimes_.empty() ? start : obs_datetimes_.front());
  const double t_norm = normalize_time(now, start, end);

  std::int64_t t_idx = 0;
  if (!obs_datetimes_.empty()) {
    const double cur = to_epoch_seconds(now);
    double best = std::abs(to_epoch_seconds(obs_datetimes_[0]) - cur);
    for (std::size_t i = 1; i < obs_datetimes_.size(); ++i) {
      const double d = std::abs(to_epoch_seconds(obs_datetimes_[i]) - cur);
      // The comma operator puts both assignments under the if. The strict comparison keeps the
      // earlier entry on a tie: observations at 0 s and 10 s with the time at 5 s give 5 and 5,
      // and t_idx stays 0.
      if (d < best) best = d, t_idx = static_cast<std::int64_t>(i);
    }
  }
  const bool is_cropped = cropped_region_.has_value();
  // The overview stands in for a decode just for the uncropped view at observation 0; a crop or
  // another observation has to go through the reader.
  const bool use_overview = overview_.has_value() && !is_cropped && t_idx == 0;
  const bool use_mask = apply_mask() && has_mask_;

  std::int64_t left = 0, top = 0, right = W_, bottom = H_;
  // std::tie needs a tuple on the right, and tuple_cat turns the stored array into one. The order
  // is left, top, right, bottom.
  if (is_cropped) std::tie(left, top, right, bottom) = std::tuple_cat(*cropped_region_);
  const std::int64_t ext_h = bottom - top, ext_w = right - left;
  const std::int64_t render_H = sample_count(ext_h, max_render_dim_);
  const std::int64_t render_W = sample_count(ext_w, max_render_dim_);
  render_extent_ = std::array<std::int64_t, 4>{left, top, right, bottom};
  render_dims_ = std::array<std::int64_t, 2>{render_W, render_H};
  const auto rows = sample_indices(top, bottom, render_H);
  const auto cols = sample_indices(left, right, render_W);

  std::optional<NDArray<bool>> nodata;
  // The mask is sampled with the same rows and cols as the values, so the two line up sample by
  // sample. It holds true for valid, hence the flip to a no-data flag.
  if (use_mask && !use_overview && external_mask_bool_) {
    NDArray<bool> sel = take_outer(*external_mask_bool_, rows, cols);
    for (auto& b : sel) b = !b;
    nodata = std::move(sel);
  }
  NDArray<float> values;
  if (use_overview) {
    const auto& ov = overview_->values;
    // The overview has its own resolution, so its indices run over its own shape, but with the
    // sample counts of the current view.
    const auto orows = sample_indices(0, static_cast<std::int64_t>(ov.shape()[0]), render_H);
    const auto ocols = sample_indices(0, static_cast<std::int64_t>(ov.shape()[1]), render_W);
    values = take_outer(ov, orows, ocols);
  } else {
    // A loaded external mask takes precedence; the reader is asked to apply its own mask when
    // there is none.
    const bool reader_mask = use_mask && !external_mask_bool_;
    values = reader_->render_decimated_window(t_norm, t_idx, rows, cols, reader_mask, reader_->has_residuals());
    ++decode_count_;
    if (reader_mask) {
      const std::size_t n = values.shape()[0] * values.shape()[1];
      // A two-dimensional result counts as a single band, which lets one index formula serve both
      // layouts.
      const std::size_t bands = values.ndim() == 3 ? values.shape()[2] : 1;
      NDArray<bool> nd(Shape{values.shape()[0], values.shape()[1]}, false);
      const float* v = values.data();
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t b = 0; b < bands; ++b) {
          // One non-finite band marks the whole pixel as no data. With 3 bands, pixel 2 occupies
          // v[6] to v[8], so a NaN in v[7] sets nd[2] and the remaining band is skipped.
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
  if (values.size() == 0) {
    img = Image(static_cast<int>(render_W), static_cast<int>(render_H), 3, 0);
  } else {
    CompositeSettings settings;
    settings.bands_idx = bands_idx_;
    settings.stretch_mode = stretch_mode();
    settings.stretch_pcts = stretch_pcts_;
    settings.show_colorbar = show_colorbar();
    settings.ndvi = ndvi_bands_;
    img = render_composite_image(values, mode, nodata ? &*nodata : nullptr, settings, stretch_bounds_, cbar_cache_);
  }
  ++render_count_;
  cached_pil_img_ = img;
  display_cropped_image(img);
}

// Fits the image to the canvas, fills a fresh photo with it, points the canvas item at that photo
// and then deletes the previous one.
void VESKInteractiveViewer::display_cropped_image(const Image& img) {
  int cw = static_cast<int>(tk::to_int(interp_, tk::call(interp_, {"winfo", "width", ".c"})));
  int ch = static_cast<int>(tk::to_int(interp_, tk::call(interp_, {"winfo", "height", ".c"})));
  const CanvasFit fit = fit_to_canvas(cw, ch, img.width, img.height);
  const double scale = fit.scale;
  const int new_w = fit.width, new_h = fit.height, off_x = fit.off_x, off_y = fit.off_y;
  // The block below describes three bytes per pixel, which is why the resized image is converted
  // to RGB. Tk copies the pixels, so this local need not outlive the call.
  const Image shown = resize_bilinear(img, new_w, new_h).to_rgb();

  const std::string name = fmt::format("{}photo{}", prefix_, ++photo_counter_);
  tk::call(interp_,
           {"image", "create", "photo", name, "-width", std::to_string(new_w), "-height", std::to_string(new_h)});
  Tk_PhotoHandle photo = Tk_FindPhoto(interp_, name.c_str());
  if (!photo) throw RuntimeError("the photo image " + name + " was not created");
  Tk_PhotoImageBlock block{};
  block.pixelPtr = const_cast<unsigned char*>(shown.pixels.data());
  block.width = new_w;
  block.height = new_h;
  // Rows are packed without padding: a picture 200 pixels wide has a pitch of 600 bytes.
  block.pitch = new_w * 3;
  block.pixelSize = 3;
  block.offset[0] = 0, block.offset[1] = 1, block.offset[2] = 2, block.offset[3] = 3;  // no alpha: opaque
  if (Tk_PhotoPutBlock(interp_, photo, &block, 0, 0, new_w, new_h, TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
    throw RuntimeError(Tcl_GetStringResult(interp_));
  }
  const std::string old = tk_image_ref_;
  tk_image_ref_ = name;
  // The first picture creates the canvas item; later ones reuse its id, so pictures do not pile up
  // on the canvas. The nw anchor makes the offsets the top-left corner.
  if (!canvas_image_id_) {
    canvas_image_id_ = tk::call(interp_, {".c", "create", "image", std::to_string(off_x), std::to_string(off_y),
                                          "-anchor", "nw", "-image", name});
  } else {
    tk::call(interp_, {".c", "itemconfigure", *canvas_image_id_, "-image", name});
    tk::call(interp_, {".c", "coords", *canvas_image_id_, std::to_string(off_x), std::to_string(off_y)});
  }
  // A Tk photo lives until it is deleted by name. This comes after the item has switched to the
  // new photo, so the canvas does not lose its picture in between.
  if (!old.empty()) tk::call(interp_, {"image", "delete", old});
  img_scale_ = scale;
  img_offset_x_ = off_x;
  img_offset_y_ = off_y;
}

Image VESKInteractiveViewer::photo_pixels() const {
  if (tk_image_ref_.empty()) return {};
  Tk_PhotoHandle photo = Tk_FindPhoto(interp_, tk_image_ref_.c_str());
  if (!photo) throw RuntimeError("no photo image " + tk_image_ref_);
  Tk_PhotoImageBlock block{};
  Tk_PhotoGetImage(photo, &block);
  Image out(block.width, block.height, 3);
  for (int y = 0; y < block.height; ++y) {
    for (int x = 0; x < block.width; ++x) {
      // Tk chooses the layout of its own buffer, so pitch, pixel size and channel offsets must
      // come from the block. With a pitch of 800 and 4 bytes per pixel, x = 3, y = 2 starts at
      // byte 1612.
      const unsigned char* s = block.pixelPtr + y * block.pitch + x * block.pixelSize;
      std::uint8_t* d = out.at(x, y);
      d[0] = s[block.offset[0]], d[1] = s[block.offset[1]], d[2] = s[block.offset[2]];
    }
  }
  return out;
}

void start_viewer(const std::optional<std::filesystem::path>& path) {
  VESKInteractiveViewer viewer;
  if (path) viewer.load_model(*path);
  viewer.run();
}

}  // namespace vesk::viewer
