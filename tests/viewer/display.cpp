/*
 * Finds or starts the X server that the viewer tests draw on, and saves pictures of its screen.
 * The first ensure_display call does the work and later calls return the stored result: the server
 * named by DISPLAY is tried first, and an Xvfb is forked only when that one does not answer. The
 * child's display number comes back through a pipe and goes into DISPLAY, while its pid stays in
 * g_xvfb for the exit handler to stop.
 */
#include "viewer/display.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace vesk::viewer_test {
namespace fs = std::filesystem;

namespace {

pid_t g_xvfb = 0;

void stop_xvfb() {
  if (g_xvfb > 0) {
    kill(g_xvfb, SIGTERM);
    waitpid(g_xvfb, nullptr, 0);
    g_xvfb = 0;
  }
}

bool display_answers() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return false;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XCloseDisplay(dpy);
  return true;
}

bool start_xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must drop its own write end: otherwise, if Xvfb dies without writing a number, the
  // read loop would never reach end of file and would hang.
  close(fds[1]);
  g_xvfb = pid;
  std::atexit(stop_xvfb);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return false;
  setenv("DISPLAY", (":" + number).c_str(), 1);
  return display_answers();
}

}  // namespace

bool ensure_display() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = display_answers() || start_xvfb(); });
  return ok;
}

fs::path shots_dir() {
  const char* env = std::getenv("VESK_VIEWER_SHOTS");
  fs::path dir = env && *env ? fs::path(env) : fs::current_path() / "viewer-shots";
  fs::create_directories(dir);
  return dir;
}

void screenshot(const fs::path& path) {
  // Our own fixed command line with a path we made; no outside text.
  const std::string cmd = fmt::format("xwd -root -silent | convert xwd:- 'png:{}'", path.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("screenshot failed: " + cmd);
}

}  // namespace vesk::viewer_test
