/*
 * Maps between an image and the canvas it is shown on. fit_to_canvas finds the scale and offsets
 * that centre an image; crop_from_drag and pick_pixel go the other way, removing offset and scale
 * and then stretching the shown picture's pixels over the extent it covers. All state comes in
 * through the arguments, and the scale must not be zero.
 */
#include "vesk/viewer/view_mapping.hpp"

#include <algorithm>
#include <cmath>

namespace vesk::viewer {

CanvasFit fit_to_canvas(int cw, int ch, int w, int h) {
  // A canvas not yet laid out by Tk reports a size of 1, so tiny sizes are replaced by a usable
  // default.
  if (cw < 10) cw = 800;
  if (ch < 10) ch = 600;
  CanvasFit f;
  // The smaller ratio lets both sides fit: 400 x 200 on 800 x 600 gives min(2, 3) = 2, so 800 x
  // 400 with offsets 0 and 100.
  f.scale = std::min(static_cast<double>(cw) / w, static_cast<double>(ch) / h);
  // A side that truncates to 0 is shown one pixel wide.
  f.width = std::max(1, static_cast<int>(w * f.scale));
  f.height = std::max(1, static_cast<int>(h * f.scale));
  f.off_x = (cw - f.width) / 2;  // both non-negative: floor division
  f.off_y = (ch - f.height) / 2;
  return f;
}

CropResult crop_from_drag(const ViewMapping& m, int x0, int y0, int x1, int y1, std::int64_t W, std::int64_t H) {
  const int left = std::min(x0, x1), right = std::max(x0, x1);
  const int top = std::min(y0, y1), bottom = std::max(y0, y1);
  CropResult out;
  if (right - left < 10 || bottom - top < 10) return out;
  if (!m.extent || !m.dims) return out;
  const double ix0 = (left - m.off_x) / m.scale, iy0 = (top - m.off_y) / m.scale;
  const double ix1 = (right - m.off_x) / m.scale, iy1 = (bottom - m.off_y) / m.scale;
  const auto [ext_l, ext_t, ext_r, ext_b] = *m.extent;
  const auto [rw, rh] = *m.dims;
  // Extent units per shown pixel: an extent 4000 wide shown in 400 pixels gives 10. The lower
  // bound of 1 prevents division by zero.
  const double sx = static_cast<double>(ext_r - ext_l) / static_cast<double>(std::max<std::int64_t>(rw, 1));
  const double sy = static_cast<double>(ext_b - ext_t) / static_cast<double>(std::max<std::int64_t>(rh, 1));
  auto trunc = [](double v) { return static_cast<std::int64_t>(std::trunc(v)); };
  const std::int64_t fl = std::max<std::int64_t>(0, trunc(ext_l + ix0 * sx));
  const std::int64_t ft = std::max<std::int64_t>(0, trunc(ext_t + iy0 * sy));
  const std::int64_t fr = std::min<std::int64_t>(trunc(ext_l + ix1 * sx), W);
  const std::int64_t fb = std::min<std::int64_t>(trunc(ext_t + iy1 * sy), H);
  // Clamping makes a drag wholly beside the image empty or inverted, which is reported as invalid.
  if (fr <= fl || fb <= ft) {
    out.outcome = CropOutcome::invalid;
    return out;
  }
  out.outcome = CropOutcome::region;
  out.region = {fl, ft, fr, fb};
  return out;
}

// Returns row before column, the reverse of the x, y arguments. Nothing is clamped, so a point
// beside the image can give indices outside it, and the caller has to check them.
std::pair<std::int64_t, std::int64_t> pick_pixel(const ViewMapping& m, double x, double y) {
  const double pil_x = (x - m.off_x) / m.scale;
  const double pil_y = (y - m.off_y) / m.scale;
  if (m.extent && m.dims) {
    const auto [ext_l, ext_t, ext_r, ext_b] = *m.extent;
    const auto [rw, rh] = *m.dims;
    // Product, then division, then the offset, then truncation.
    const double col = pil_x * static_cast<double>(ext_r - ext_l) / static_cast<double>(std::max<std::int64_t>(rw, 1)) +
                       static_cast<double>(ext_l);
    const double row = pil_y * static_cast<double>(ext_b - ext_t) / static_cast<double>(std::max<std::int64_t>(rh, 1)) +
                       static_cast<double>(ext_t);
    return {static_cast<std::int64_t>(std::trunc(row)), static_cast<std::int64_t>(std::trunc(col))};
  }
  return {static_cast<std::int64_t>(std::trunc(pil_y)), static_cast<std::int64_t>(std::trunc(pil_x))};
}

}  // namespace vesk::viewer
