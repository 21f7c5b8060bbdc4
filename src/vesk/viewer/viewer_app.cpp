// The viewer program's process set-up and its entry point.

#include "vesk/viewer/viewer_app.hpp"

#include <tcl.h>

#include <cstdlib>
#include <mutex>

#include "vesk/viewer/interactive.hpp"

namespace vesk::viewer {
namespace fs = std::filesystem;

std::optional<fs::path> apply_gdal_data_rule(const fs::path& prefix) {
  if (const char* v = std::getenv("GDAL_DATA"); v && *v) return std::nullopt;
  for (const fs::path& cand : {prefix / "Library" / "share" / "gdal", prefix / "share" / "gdal"}) {
    std::error_code ec;
    if (fs::is_regular_file(cand / "gdalvrt.xsd", ec)) {
      ::setenv("GDAL_DATA", cand.string().c_str(), 1);
      return cand;
    }
  }
  return std::nullopt;
}

namespace {

// The installation prefix of the running program: the folder above the one
// holding the executable.
fs::path install_prefix() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

}  // namespace

void prepare_viewer_process() {
  static std::once_flag once;
  std::call_once(once, [] {
    apply_gdal_data_rule(install_prefix());
    Tcl_FindExecutable(nullptr);
  });
}

void start_viewer(const std::optional<std::filesystem::path>& path) {
  VESKInteractiveViewer viewer;
  if (path) viewer.load_model(*path);
  viewer.run();
}

}  // namespace vesk::viewer
