// Canvas interaction: region selection, the time-series pick mode, the pixel
// pick and the trend window it opens.

#include <fmt/format.h>
#include <tcl.h>

#include <algorithm>
#include <cmath>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/viewer/glyphs.hpp"
#include "vesk/viewer/interactive.hpp"
#include "vesk/viewer/tk_call.hpp"
#include "vesk/viewer/view_mapping.hpp"

namespace vesk::viewer {

void VESKInteractiveViewer::toggle_crop_mode() {
  if (busy_) return refuse_while_busy("region selection");
  crop_mode_ = !crop_mode_;
  sync_crop_btn();
  if (!crop_mode_ && crop_rect_id_) {
    tk::call(interp_, {".c", "delete", *crop_rect_id_});
    crop_rect_id_.reset();
  }
}

void VESKInteractiveViewer::reset_to_full_image() {
  if (busy_) return refuse_while_busy("reset view");
  if (!cropped_region_) return;
  cropped_region_.reset();
  if (crop_rect_id_) {
    tk::call(interp_, {".c", "delete", *crop_rect_id_});
    crop_rect_id_.reset();
  }
  render_image_fast();
}

void VESKInteractiveViewer::toggle_ts_mode() {
  if (busy_) return refuse_while_busy("the time-series pick mode");
  ts_mode_ = !ts_mode_;
  if (ts_mode_) {
    if (crop_mode_) {
      crop_mode_ = false;
      if (crop_rect_id_) {
        tk::call(interp_, {".c", "delete", *crop_rect_id_});
        crop_rect_id_.reset();
      }
      sync_crop_btn();
    }
    tk::call(interp_, {".c", "configure", "-cursor", "crosshair"});
    tk::call(interp_, {".toolbar.ts", "configure", "-text", toolbar_text(Glyph::chart, "Exit Time Series")});
    tk::call(interp_, {".toolbar.crop", "configure", "-state", "disabled"});
  } else {
    tk::call(interp_, {".c", "configure", "-cursor", ""});
    tk::call(interp_, {".toolbar.ts", "configure", "-text", toolbar_text(Glyph::chart, "Time Series")});
    if (!busy_) tk::call(interp_, {".toolbar.crop", "configure", "-state", "normal"});
  }
}

void VESKInteractiveViewer::on_canvas_press(int x, int y) {
  // Neither a selection nor a pick starts under a running export.
  if (busy_) return;
  if (crop_mode_) {
    crop_start_ = std::pair<int, int>(x, y);
  } else if (ts_mode_) {
    on_click_canvas(x, y);
  }
}

void VESKInteractiveViewer::on_canvas_drag(int x, int y) {
  if (!crop_mode_ || !crop_start_ || busy_) return;
  if (crop_rect_id_) tk::call(interp_, {".c", "delete", *crop_rect_id_});
  crop_rect_id_ = tk::call(
      interp_, {".c", "create", "rectangle", std::to_string(crop_start_->first), std::to_string(crop_start_->second),
                std::to_string(x), std::to_string(y), "-outline", "yellow", "-width", "2"});
}

void VESKInteractiveViewer::on_canvas_release(int x, int y) {
  // A crop mode left on from before an export must not move the view
  // under the export.
  if (!crop_mode_ || !crop_start_ || busy_) return;
  if (!cached_pil_img_) return;
  const CropResult r = crop_from_drag({img_scale_, img_offset_x_, img_offset_y_, render_extent_, render_dims_},
                                      crop_start_->first, crop_start_->second, x, y, W_, H_);
  if (r.outcome == CropOutcome::ignored) return;
  if (r.outcome == CropOutcome::invalid) {
    vesk::lib_print("Invalid crop region.\n");
    std::fflush(stdout);
    return;
  }
  cropped_region_ = r.region;
  render_image_fast();
  if (crop_rect_id_) {
    tk::call(interp_, {".c", "delete", *crop_rect_id_});
    crop_rect_id_.reset();
  }
}

void VESKInteractiveViewer::on_click_canvas(int x, int y) {
  if (busy_) return refuse_while_busy("a pixel pick");
  if (!is_loaded_) return;
  const double sx = tk::to_double(interp_, tk::call(interp_, {".c", "canvasx", std::to_string(x)}));
  const double sy = tk::to_double(interp_, tk::call(interp_, {".c", "canvasy", std::to_string(y)}));
  const auto [row, col] = pick_pixel({img_scale_, img_offset_x_, img_offset_y_, render_extent_, render_dims_}, sx, sy);
  if (0 <= col && col < W_ && 0 <= row && row < H_) {
    vesk::lib_print("Clicked Pixel: {}, {}\n", row, col);
    std::fflush(stdout);
    popup_trend_window(row, col);
  }
}

std::string VESKInteractiveViewer::popup_trend_window(std::int64_t row, std::int64_t col) {
  // The adapter serves the series at the container's own frames: the
  // resolution and smoothing settings do not apply to it (the settings
  // dialog says so).
  // A user's mask file shapes the picture only: the trend shows the
  // container's own series.
  const NDArray<float> vals = assemble_trend_series(*reader_, row, col, apply_mask());
  std::optional<DateTime> current;
  if (tk::to_bool(interp_, var("show_current_time_on_ts")) && current_dt_) current = current_dt_;
  TrendChart chart = build_trend_chart(row, col, obs_datetimes_, vals, ts_band_var(), current);

  const std::string top = fmt::format(".trend{}", ++trend_counter_);
  tk::call(interp_, {"toplevel", top});
  tk::call(interp_, {"wm", "title", top, chart.window_title});
  const std::string cv = top + ".chart";
  // 9 x 5 inches at 100 dots per inch.
  tk::call(interp_,
           {"canvas", cv, "-width", "900", "-height", "500", "-background", "white", "-highlightthickness", "0"});
  tk::call(interp_, {"pack", cv, "-fill", "both", "-expand", "1"});
  draw_trend_chart(interp_, cv, chart, 900, 500);
  // The chart follows the window's size.
  const std::string redraw = prefix_ + "trend_redraw" + std::to_string(trend_counter_);
  tk::create_command(interp_, redraw, [this, cv, chart](const std::vector<std::string>& a) {
    if (a.size() < 2) return;
    const int w = static_cast<int>(tk::to_int(interp_, a[0])), h = static_cast<int>(tk::to_int(interp_, a[1]));
    if (w > 200 && h > 200) draw_trend_chart(interp_, cv, chart, w, h);
  });
  tk::call(interp_, {"bind", cv, "<Configure>", redraw + " %w %h"});
  // The command holds a copy of the chart: it goes with the window.
  tk::call(interp_, {"bind", cv, "<Destroy>", "+rename " + redraw + " {}"});
  last_trend_ = std::move(chart);
  return top;
}

}  // namespace vesk::viewer
