/*
 * Shows the progress of long loops as text lines on a C stream. ProgressBar counts in update(),
 * which decides by the time since the last line whether to call draw(); draw() resets that time,
 * takes the text from render() and writes it in terminal or plain form. RunProgress prints nothing
 * itself: step_done() returns the line for the caller to output. Neither class locks, so calls on
 * one object must not overlap.
 */
#include "vesk/core/progress.hpp"

#include "vesk/core/library_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vesk {

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  // Rounding comes before the split, so 59.6 becomes 60 and gives "01:00", not "00:60".
  auto s = static_cast<long long>(seconds + 0.5);
  long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}:{:02d}:{:02d}", h, m, sec);
  return fmt::format("{:02d}:{:02d}", m, sec);
}

ProgressBar::ProgressBar(std::string description, std::int64_t total, ProgressOptions options)
    : desc_(std::move(description)), total_(total), opt_(std::move(options)) {
  // A command line's --quiet: bars opened from now on stay silent.
  if (library_output_warnings_only()) opt_.silent = true;
  out_ = opt_.out ? opt_.out : library_output();
  if (!out_) {
    opt_.silent = true;
    out_ = stderr;  // never written to; keeps the terminal test below valid
  }
  if (opt_.terminal >= 0) {
    terminal_ = opt_.terminal != 0;
  } else {
    // Bars of work running side by side would overwrite each other's line.
    terminal_ = ::isatty(::fileno(out_)) != 0 && !library_line_prefixes_active();
  }
  start_ = std::chrono::steady_clock::now();
  last_draw_ = start_;
  if (!opt_.silent && terminal_) draw(false);
}

ProgressBar::~ProgressBar() {
  // The last line needs memory, and a destructor may not throw: when there
  // is none left, the line is dropped rather than the process ended.
  try {
    close();
  } catch (...) {
  }
}

void ProgressBar::update(std::int64_t n) {
  count_ += n;
  // The count has already moved, so count() and render() stay right for silent and closed bars.
  if (opt_.silent || closed_) return;
  auto now = std::chrono::steady_clock::now();
  double since = std::chrono::duration<double>(now - last_draw_).count();
  if (terminal_) {
    // Redraws are at least 0.1 s apart until the total is reached; from then on each update draws.
    if (since >= 0.1 || (total_ > 0 && count_ >= total_)) draw(false);
  } else if (since >= opt_.log_interval) {
    draw(false);
  }
}

void ProgressBar::set_postfix(std::string text) { postfix_ = std::move(text); }
void ProgressBar::set_description(std::string text) { desc_ = std::move(text); }

std::string ProgressBar::render() const {
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double rate = elapsed > 0 ? static_cast<double>(count_) / elapsed : 0.0;
  std::string line = desc_.empty() ? "" : desc_ + ": ";
  if (total_ > 0) {
    double frac = std::min(1.0, static_cast<double>(count_) / static_cast<double>(total_));
    // The cap on frac keeps this at 20 or less, as 20 - filled becomes a string length below. 50
    // of 80 gives 12 marks and 8 spaces.
    int filled = static_cast<int>(frac * 20);
    line += fmt::format("{:3.0f}%|{}{}| {}/{}", frac * 100, std::string(filled, '#'), std::string(20 - filled, ' '),
                        count_, total_);
    // NAN, or a negative value once the count passes the total, prints as "?".
    double eta = rate > 0 ? static_cast<double>(total_ - count_) / rate : NAN;
    line += fmt::format(" [{}<{}, {:.2f}{}/s]", format_duration(elapsed), format_duration(eta), rate, opt_.unit);
  } else {
    line += fmt::format("{} [{}, {:.2f}{}/s]", count_, format_duration(elapsed), rate, opt_.unit);
  }
  if (!postfix_.empty()) line += " " + postfix_;
  return line;
}

void ProgressBar::draw(bool final_line) {
  last_draw_ = std::chrono::steady_clock::now();
  std::string line = library_line_prefix() + render();
  if (terminal_) {
    // Return to column one and erase the line, so a shorter text leaves no remains of a longer
    // one.
    std::fputs(("\r\x1b[2K" + line + (final_line ? "\n" : "")).c_str(), out_);
  } else {
    std::fputs((line + "\n").c_str(), out_);
  }
  std::fflush(out_);
}

void ProgressBar::close() {
  if (closed_) return;
  // Set before drawing, so if draw() throws, the destructor does not try again.
  closed_ = true;
  if (!opt_.silent) draw(true);
}

RunProgress::RunProgress(std::string step_name, std::int64_t total)
    : name_(std::move(step_name)), total_(total), start_(std::chrono::steady_clock::now()), last_(start_) {}

std::string RunProgress::step_done(bool worked) {
  const auto now = std::chrono::steady_clock::now();
  ++done_;
  if (worked) {
    ++worked_;
    work_seconds_ += std::chrono::duration<double>(now - last_).count();
  }
  // Moves on for reused steps too, which keeps their time out of the next worked step.
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const std::int64_t left = std::max<std::int64_t>(0, total_ - done_);
  std::string line = fmt::format("{} {} of {} done, {} elapsed", name_, done_, total_, format_duration(elapsed));
  if (left > 0 && worked_ > 0) {
    // With 3 of 12 done, 2 of them worked in 80 s, this gives 40 * 9 = 360 s, "06:00".
    line += fmt::format(", about {} left", format_duration(work_seconds_ / double(worked_) * double(left)));
  }
  return line;
}

}  // namespace vesk
