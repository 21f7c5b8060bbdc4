// vesk-viewer [FILE.vesk]: the desktop viewer, opening FILE when given.

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "vesk/viewer/interactive.hpp"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    fmt::print(argc > 2 ? stderr : stdout, "usage: vesk-viewer [FILE.vesk]\n");
    return argc > 2 ? 2 : 0;
  }
  // Progress lines appear as they happen, also when stdout is a log file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    std::optional<std::filesystem::path> path;
    if (argc == 2) path = argv[1];
    vesk::viewer::start_viewer(path);
  } catch (const std::exception& e) {
    fmt::print(stderr, "vesk-viewer: {}\n", e.what());
    return 1;
  }
  return 0;
}
