#pragma once

// Platform-specific high-DPI setup for the desktop viewer.

#include <string>

struct Tcl_Interp;

namespace vesk::viewer {

// Enable the best available Windows DPI-awareness mode for this process.
// Does nothing on other systems; never reports an error.
void enable_high_dpi();

// The initial window placement for a screen: 88% of its width and 82% of its
// height, bounded to 960-1800 by 640-1200 and by the screen, centred.
struct RootGeometry {
  int width = 0, height = 0, left = 0, top = 0;
  int min_width = 0, min_height = 0;
  // "WxH+L+T".
  std::string text() const;
};
RootGeometry root_geometry_for_screen(int screen_width, int screen_height);

// Apply consistent Tk scaling and an initial screen-aware window size to the
// window `root` (a Tk path name such as ".") of `interp`. A failing scaling
// step is ignored; failing sizing steps throw RuntimeError.
void configure_root(Tcl_Interp* interp, const std::string& root = ".");

}  // namespace vesk::viewer
