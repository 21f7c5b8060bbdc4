// The viewer component links: start_viewer is reachable from the installed
// package (it is not started here: it needs a display and a user).

#include <cstdio>

#include "vesk/viewer/interactive.hpp"

int main(int argc, char**) {
  void (*entry)(const std::optional<std::filesystem::path>&) = &vesk::viewer::start_viewer;
  if (argc > 1) entry(std::nullopt);
  std::puts("vesk_consumer_viewer: start_viewer is linked");
  return 0;
}
