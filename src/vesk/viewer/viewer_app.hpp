#pragma once

// The viewer program: what a process needs before its first viewer window,
// and the entry point that opens a window and runs it until it is closed.

#include <filesystem>
#include <optional>

namespace vesk::viewer {

// The GDAL data rule: when GDAL_DATA is unset or empty, the first of
// <prefix>/Library/share/gdal and <prefix>/share/gdal that holds a regular
// file "gdalvrt.xsd" becomes GDAL_DATA. Returns the folder set, if any.
std::optional<std::filesystem::path> apply_gdal_data_rule(const std::filesystem::path& prefix);

// Once per process, before the first window: the GDAL data rule applied to
// the program's installation prefix, and Tcl told where it runs from. Every
// viewer calls it when it is built.
void prepare_viewer_process();

// Builds a viewer with its own window and runs it until it is closed.
void start_viewer(const std::optional<std::filesystem::path>& path = std::nullopt);

}  // namespace vesk::viewer
