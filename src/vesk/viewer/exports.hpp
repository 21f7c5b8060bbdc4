#pragma once

// Rules of the viewer's exports that do not need a window: file names that
// stay inside the chosen folder, the names of a series export, the checks of
// the GIF dialog's entries, and an animated GIF written frame by frame.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/viewer/image.hpp"

namespace vesk {
class AtomicFile;
}

namespace vesk::viewer {

// A file-name part made from outside text (dates, mode names): letters,
// digits, '-', '_' and '.' are kept, everything else becomes '_'; leading
// dots are dropped, so the result never names a folder or a hidden file.
// Empty input gives "export".
std::string safe_file_component(std::string_view text);

// File names of a raw series export, one per observation, all distinct:
// "VESK_Raw_<YYYYMMDD>_<region>.tif"; observations sharing a date carry the
// time ("YYYYMMDDTHHMMSS"), and those sharing the time too their index.
std::vector<std::string> series_file_names(const std::vector<DateTime>& dates, const std::string& region);

// The GIF dialog's frame interval: a whole decimal number above 0 (blanks
// around it and a sign allowed); nullopt otherwise.
std::optional<int> parse_gif_interval(const std::string& text);
// The GIF dialog's resolution scale: a decimal number within 0.1..1.0.
std::optional<double> parse_gif_scale(const std::string& text);
// A side of a scaled GIF frame: side x scale rounded down, at least 1, so
// that a small crop at a small scale still makes a picture.
int gif_side(int side, double scale);
// Milliseconds as the format's hundredths of a second (at least 1).
int gif_delay_cs(int interval_ms);

// An endlessly looping animated GIF written one frame at a time into a
// temporary sibling of `target`; finish() puts it in place. Dropping the
// writer unfinished leaves no file behind.
class GifAnimationWriter {
 public:
  GifAnimationWriter(std::filesystem::path target, int delay_cs);
  ~GifAnimationWriter();
  // Frames after the first are resized (Lanczos) to the first one's size.
  // An empty frame is a ValueError (nothing is written).
  void add(const Image& frame);
  int frames() const { return frames_; }
  void finish();

 private:
  std::unique_ptr<AtomicFile> file_;
  int delay_cs_;
  int frames_ = 0;
  int width_ = 0, height_ = 0;
};

}  // namespace vesk::viewer
