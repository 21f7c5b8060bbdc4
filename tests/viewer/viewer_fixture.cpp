/*
 * Drives a real viewer through Tk and checks its picture pixel by pixel against one computed
 * separately from the container's values. A test builds the viewer, lets events run until no
 * resize render is pending, then compares. The expected frame borrows the viewer's current mask,
 * band, stretch and colour settings, so it must be computed after the viewer has rendered with
 * them.
 */
#include "viewer/viewer_fixture.hpp"

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "vesk/core/ndarray_ops.hpp"
#include "vesk/viewer/frame_colouring.hpp"
#include "vesk/viewer/tk_call.hpp"

namespace vesk::viewer_test {

using namespace vesk::viewer;

void ViewerTest::SetUp() { ASSERT_TRUE(ensure_display()) << "no X display and Xvfb could not be started"; }

// Destroys the viewer while errors and opener still exist, since its error callback writes to this
// fixture.
void ViewerTest::TearDown() { viewer.reset(); }

VESKInteractiveViewer& ViewerTest::make_viewer(const std::string& mode, bool real) {
  viewer = std::make_unique<VESKInteractiveViewer>(
      ViewerOptions{.mode = mode, .opener = real ? ContainerOpener{} : opener.fn()});
  viewer->show_error = [this](const std::string& t, const std::string& m) { errors.emplace_back(t, m); };
  viewer->resize_settle_ms = 30;
  tk::update(viewer->interp());
  return *viewer;
}

void ViewerTest::pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    tk::process_ready_events();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ViewerTest::settle() {
  Tcl_Interp* I = viewer->interp();
  const auto resize_waiting = [&] {
    std::istringstream ids(tk::call(I, {"after", "info"}));
    for (std::string id; ids >> id;) {
      // The query for one id returns its script, so the timer is recognised by the handler name in
      // that text.
      if (tk::call(I, {"after", "info", id}).find("resize_settled") != std::string::npos) return true;
    }
    return false;
  };
  // update waits for what the display has sent so far, also the sizes a
  // geometry change brings back; the render then waits for its timer.
  for (tk::update(I); resize_waiting(); tk::update(I)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ViewerTest::shot(const std::string& name) {
  tk::update(viewer->interp());
  pump(50);
  screenshot(shots_dir() / (name + ".png"));
}

// With use_overview, t is ignored, no no-data grid is built, and c.overview must be set.
Image ViewerTest::expected_view(const ArrayContainer& c, std::int64_t t, bool use_overview) {
  const std::int64_t H = static_cast<std::int64_t>(c.cube.shape()[1]), W = static_cast<std::int64_t>(c.cube.shape()[2]);
  const auto rows = sample_indices(0, H, sample_count(H, 1600));
  const auto cols = sample_indices(0, W, sample_count(W, 1600));
  const bool use_mask = viewer->apply_mask() && viewer->has_mask();
  NDArray<float> values;
  std::optional<NDArray<bool>> nodata;
  if (use_overview) {
    const auto& ov = c.overview->values;
    // Asks for as many samples as the full grid has, so the result keeps the expected picture
    // size.
    values = take_outer(ov, sample_indices(0, std::int64_t(ov.shape()[0]), std::int64_t(rows.size())),
                        sample_indices(0, std::int64_t(ov.shape()[1]), std::int64_t(cols.size())));
  } else {
    // An external mask takes precedence; the reader's mask applies only without one.
    const bool reader_mask = use_mask && !viewer->external_mask_bool();
    values = frame_at(c, t, rows, cols, reader_mask);
    if (reader_mask) {
      NDArray<bool> nd(Shape{rows.size(), cols.size()}, false);
      const std::size_t C = values.shape()[2];
      // One non-finite band marks the whole pixel. With C = 3, pixel 2 reads values 6 to 8.
      for (std::size_t i = 0; i < nd.size(); ++i)
        for (std::size_t b = 0; b < C; ++b) nd.data()[i] = nd.data()[i] || !std::isfinite(values.data()[i * C + b]);
      nodata = std::move(nd);
    } else if (use_mask) {
      NDArray<bool> sel = take_outer(*viewer->external_mask_bool(), rows, cols);
      // The external mask is true where data is kept, the no-data grid where it is missing, hence
      // the inversion.
      for (auto& b : sel) b = !b;
      nodata = std::move(sel);
    }
  }
  return colour_like_viewer(values, nodata ? &*nodata : nullptr);
}

Image ViewerTest::colour_like_viewer(const NDArray<float>& values, const NDArray<bool>* nodata) {
  CompositeSettings s;
  s.bands_idx = viewer->bands_idx();
  s.stretch_mode = viewer->stretch_mode();
  s.show_colorbar = viewer->show_colorbar();
  s.ndvi = viewer->ndvi_bands();
  // The bounds in force: computed by this render when they were cleared,
  // else kept from an earlier frame (one stretch for all frames).
  StretchBounds fresh = viewer->stretch_bounds();
  ColorbarCache cache;
  // Keeps the render's printed text out of the test output. GoogleTest allows one stdout capture
  // at a time, so callers must not hold one.
  testing::internal::CaptureStdout();
  Image img = render_composite_image(values, viewer->display_mode(), nodata, s, fresh, cache);
  testing::internal::GetCapturedStdout();
  return img;
}

std::size_t differing_pixels(const Image& a, const Image& b) {
  // A size mismatch gives the largest size_t, which can't pass for zero differences.
  if (a.width != b.width || a.height != b.height) return std::size_t(-1);
  const Image ra = a.to_rgb(), rb = b.to_rgb();
  std::size_t n = 0;
  for (std::size_t i = 0; i < ra.pixels.size(); i += 3) {
    // Adds at most 1 per pixel: (1,2,3) against (1,9,9) counts once.
    n += ra.pixels[i] != rb.pixels[i] || ra.pixels[i + 1] != rb.pixels[i + 1] || ra.pixels[i + 2] != rb.pixels[i + 2];
  }
  return n;
}

void ViewerTest::expect_shows(const ArrayContainer& c, std::int64_t t, bool use_overview) {
  SCOPED_TRACE("frame " + std::to_string(t));
  expect_shows_image(expected_view(c, t, use_overview));
}

void ViewerTest::expect_shows_image(const Image& want) {
  // Stops before the dereference below if nothing has been rendered.
  ASSERT_TRUE(viewer->cached_pil_img());
  EXPECT_EQ(differing_pixels(*viewer->cached_pil_img(), want), 0u);
  const Image photo = viewer->photo_pixels();
  const Image fitted = resize_bilinear(want, photo.width, photo.height).to_rgb();
  EXPECT_EQ(differing_pixels(photo, fitted), 0u) << "photo";
  // The fit keeps the aspect ratio and touches the canvas on one side.
  EXPECT_NEAR(photo.width / viewer->img_scale(), want.width, 1.0);
  EXPECT_NEAR(photo.height / viewer->img_scale(), want.height, 1.0);
}

}  // namespace vesk::viewer_test
