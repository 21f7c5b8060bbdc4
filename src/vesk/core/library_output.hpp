#pragma once

// Where the library's own lines go: banners, " -> " results, "[tag] " notes,
// "Warning: ..." lines and progress bars. They are not the results of the
// program that links the library, so they go to standard error unless the
// program sends them elsewhere or silences them; its own output on standard
// output stays its own.
//
//   vesk::set_library_output(log_file);   // or stdout, or nullptr for silence
//   vesk::lib_print("[tag] {} done\n", name);
//   vesk::lib_cout() << "[tag] " << n << " items\n";

#include <fmt/core.h>

#include <cstdio>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// Sends every later library line to `stream` (which must outlive its use);
// nullptr silences them. Standard error until set.
void set_library_output(std::FILE* stream);
// The stream library lines go to now; nullptr when they are silenced.
std::FILE* library_output();

// With `only` set, only warnings get through (lines written by lib_warn, and
// lines that begin with "Warning") and progress bars stay silent: what a
// command line's --quiet asks for.
void set_library_output_warnings_only(bool only);
bool library_output_warnings_only();

// Writes `text` as it is to the library's output and flushes it.
void library_write(std::string_view text);

// fmt::print for library lines.
template <typename... T>
void lib_print(fmt::format_string<T...> format, T&&... args) {
  if (!library_output()) return;
  library_write(fmt::vformat(format, fmt::make_format_args(args...)));
}

// A line about a problem that the work goes on without (a file skipped, a key
// ignored, a damaged part dropped): it gets through when only warnings do.
void library_write_warning(std::string_view text);
template <typename... T>
void lib_warn(fmt::format_string<T...> format, T&&... args) {
  if (!library_output()) return;
  library_write_warning(fmt::vformat(format, fmt::make_format_args(args...)));
}
// lib_warn for a destructor, which may not throw: a warning there is no
// memory for is dropped. Arguments that allocate are made before the call,
// outside this guard: pass what is already there (a path's native()).
template <typename... T>
void lib_warn_or_drop(fmt::format_string<T...> format, T&&... args) noexcept {
  try {
    lib_warn(format, std::forward<T>(args)...);
  } catch (...) {
  }
}

// While one lives, every line the constructing thread writes to the library's
// output starts with `prefix`, and progress bars anywhere in the process print
// plain lines now and then instead of redrawing one in place: for work that
// runs beside other work of its kind, whose lines would otherwise be told
// apart by nothing (or overwrite each other on a terminal).
class LibraryLinePrefix {
 public:
  explicit LibraryLinePrefix(std::string prefix);
  ~LibraryLinePrefix();
  LibraryLinePrefix(const LibraryLinePrefix&) = delete;
  LibraryLinePrefix& operator=(const LibraryLinePrefix&) = delete;

 private:
  std::string previous_;
};
// The calling thread's prefix ("" without one).
const std::string& library_line_prefix();
// Whether some thread's lines carry a prefix now.
bool library_line_prefixes_active();

// A stream for library lines written with <<. Each thread has its own; what
// it holds goes out at each end of line and at a flush, so the lines of two
// threads never mix.
std::ostream& lib_cout();

}  // namespace vesk
