/*
 * Sets up the process and the Tk root window for dense screens. On Windows, awareness entry points
 * are tried from newest to oldest; elsewhere that step is empty. Awareness has to be set before
 * the process creates its first window, so it belongs ahead of Tk's start. The window's size and
 * position come from plain arithmetic on the screen size, apart from the Tk calls that apply them.
 */
#include "vesk/viewer/dpi.hpp"

#include <fmt/format.h>
#include <tcl.h>

#include <algorithm>

#include "vesk/core/errors.hpp"
#include "vesk/viewer/tk_call.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vesk::viewer {

void enable_high_dpi() {
#if defined(_WIN32)
  // Entry points are looked up by name so the viewer starts on every Windows
  // version; whatever fails ends the attempt silently.
  HMODULE user32 = LoadLibraryW(L"user32.dll");
  if (!user32) return;
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = reinterpret_cast<SetContext>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"))) {
    set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)));  // per-monitor aware, version 2
    return;
  }
  HMODULE shcore = LoadLibraryW(L"shcore.dll");
  if (!shcore) return;
  using SetAwareness = HRESULT(WINAPI*)(int);
  auto set_awareness = reinterpret_cast<SetAwareness>(GetProcAddress(shcore, "SetProcessDpiAwareness"));
  if (!set_awareness) return;
  // Zero is S_OK; another result falls through to the oldest, system-wide call.
  if (set_awareness(2) == 0) return;
  using SetAware = BOOL(WINAPI*)();
  if (auto set_aware = reinterpret_cast<SetAware>(GetProcAddress(user32, "SetProcessDPIAware"))) set_aware();
#endif
}

std::string RootGeometry::text() const { return fmt::format("{}x{}+{}+{}", width, height, left, top); }

RootGeometry root_geometry_for_screen(int sw, int sh) {
  RootGeometry g;
  // A 1920x1080 screen gives 1689x885 (fractions cut off), placed at +115+97.
  int width = static_cast<int>(static_cast<double>(sw) * 0.88);
  width = std::min(std::max(width, 960), 1800);
  int height = static_cast<int>(static_cast<double>(sh) * 0.82);
  height = std::min(std::max(height, 640), 1200);
  // The screen wins over the lower bounds: 800x600 gives 800x600 at +0+0, not 960x640.
  g.width = std::min(width, sw);
  g.height = std::min(height, sh);
  g.left = std::max(0, (sw - g.width) / 2);
  g.top = std::max(0, (sh - g.height) / 2);
  g.min_width = std::min(960, sw);
  g.min_height = std::min(640, sh);
  return g;
}

void configure_root(Tcl_Interp* interp, const std::string& root) {
  try {
    const double ppi = tk::to_double(interp, tk::call(interp, {"winfo", "fpixels", root, "1i"}));
    // Tk scaling is pixels per point, 1/72 inch: 96 pixels per inch gives 1.333.
    tk::call(interp, {"tk", "scaling", "-displayof", root, fmt::format("{:.17g}", ppi / 72.0)});
  } catch (const std::exception&) {
    // Tk keeps its own scaling; the window is still sized below.
  }
  const int sw = static_cast<int>(tk::to_int(interp, tk::call(interp, {"winfo", "screenwidth", root})));
  const int sh = static_cast<int>(tk::to_int(interp, tk::call(interp, {"winfo", "screenheight", root})));
  const RootGeometry g = root_geometry_for_screen(sw, sh);
  tk::call(interp, {"wm", "geometry", root, g.text()});
  tk::call(interp, {"wm", "minsize", root, std::to_string(g.min_width), std::to_string(g.min_height)});
}

}  // namespace vesk::viewer
