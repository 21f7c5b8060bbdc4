#pragma once

// Tk needs an X display: the viewer tests use the one in DISPLAY when it
// answers, and otherwise start a private Xvfb server for the test process
// (stopped when the process ends).

#include <filesystem>
#include <string>

namespace vesk::viewer_test {

// Makes DISPLAY point at a working X server; false when none can be had.
bool ensure_display();

// Where screenshots go: $VESK_VIEWER_SHOTS, else ./viewer-shots.
std::filesystem::path shots_dir();

// A PNG of the whole screen (what the user sees), written to `path`.
void screenshot(const std::filesystem::path& path);

}  // namespace vesk::viewer_test
