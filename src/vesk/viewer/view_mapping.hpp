#pragma once

// How canvas positions map to picture pixels and full-resolution pixels:
// the fit of a picture to the canvas, the region a drag selects and the
// pixel a click picks. Kept apart from Tk so the arithmetic can be checked
// number by number.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesk::viewer {

struct CanvasFit {
  double scale = 1.0;         // canvas pixels per picture pixel
  int width = 0, height = 0;  // shown size
  int off_x = 0, off_y = 0;   // canvas position of the top-left corner
};
// A canvas below 10 pixels on a side counts as 800 x 600 on that side; the
// picture keeps its aspect, sides truncated, centred (offsets rounded down).
CanvasFit fit_to_canvas(int canvas_w, int canvas_h, int img_w, int img_h);

struct ViewMapping {
  double scale = 1.0;
  int off_x = 0, off_y = 0;
  // Full-resolution region of the picture (left, top, right, bottom) and the
  // picture's sample grid (width, height); absent before the first render.
  std::optional<std::array<std::int64_t, 4>> extent;
  std::optional<std::array<std::int64_t, 2>> dims;
};

enum class CropOutcome { ignored, invalid, region };
struct CropResult {
  CropOutcome outcome = CropOutcome::ignored;
  std::array<std::int64_t, 4> region{};  // left, top, right, bottom (exclusive ends)
};
// The region a drag from (x0, y0) to (x1, y1) selects on a W x H raster:
// ignored below 10 x 10 canvas pixels or without a render; invalid when it
// maps to nothing inside the raster.
CropResult crop_from_drag(const ViewMapping& m, int x0, int y0, int x1, int y1, std::int64_t W, std::int64_t H);

// (row, col) under canvas point (x, y), truncated toward zero; not range-checked.
std::pair<std::int64_t, std::int64_t> pick_pixel(const ViewMapping& m, double x, double y);

}  // namespace vesk::viewer
