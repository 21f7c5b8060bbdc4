#pragma once

// A viewer on a private X display over in-memory containers, and the frame
// the viewer should show, coloured by the same rules, for pixel checks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "vesk/viewer/interactive.hpp"
#include "viewer/array_source.hpp"
#include "viewer/display.hpp"

namespace vesk::viewer_test {

class ViewerTest : public ::testing::Test {
 protected:
  // The viewer's cache and slot counts are its defaults unless a test sets
  // them, whatever the caller exported.
  const test::VesklibEnv env_;

  void SetUp() override;
  void TearDown() override;

  // A viewer whose error boxes are recorded, its window mapped.
  // `real`: containers are opened through the dataset layer.
  viewer::VESKInteractiveViewer& make_viewer(const std::string& mode = "", bool real = false);
  // Processes Tk events for `ms` milliseconds.
  void pump(int ms);
  // Processes Tk events until every one the display has sent is handled and
  // no render after a resize is still waiting to run.
  void settle();
  void shot(const std::string& name);

  // The frame the viewer should show now (the sample grid of the full view),
  // coloured from the container's values with the viewer's settings and the
  // stretch bounds in force.
  viewer::Image expected_view(const ArrayContainer& c, std::int64_t t, bool use_overview = false);
  // cached picture and photo pixels equal the expected frame and its fit.
  void expect_shows(const ArrayContainer& c, std::int64_t t, bool use_overview = false);
  // The same from decoded values and their no-data grid.
  viewer::Image colour_like_viewer(const NDArray<float>& values, const NDArray<bool>* nodata);
  void expect_shows_image(const viewer::Image& want);

  ArrayOpener opener;
  std::unique_ptr<viewer::VESKInteractiveViewer> viewer;
  std::vector<std::pair<std::string, std::string>> errors;  // (title, message)
};

// Number of pixels that differ.
std::size_t differing_pixels(const viewer::Image& a, const viewer::Image& b);

}  // namespace vesk::viewer_test
