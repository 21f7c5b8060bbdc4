#pragma once

// Console progress for long loops: description, count, rate and time left.
// On a terminal one line is redrawn in place; otherwise a plain line is
// printed now and then (and once at the end), so logs stay readable.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vesk {

struct ProgressOptions {
  std::string unit = "it";
  bool silent = false;
  // Seconds between plain lines when the output is not a terminal.
  double log_interval = 10.0;
  // Output stream; the library's output (core/library_output.hpp) when null.
  std::FILE* out = nullptr;
  // Force terminal (true) or plain (false) behaviour; detected when unset.
  int terminal = -1;
};

class ProgressBar {
 public:
  ProgressBar(std::string description, std::int64_t total, ProgressOptions options = {});
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::int64_t n = 1);
  // Short text shown after the counters, e.g. "loss=0.0123".
  void set_postfix(std::string text);
  void set_description(std::string text);
  // Prints the final line; called by the destructor when still open (which
  // drops the line when it cannot be printed).
  void close();

  std::int64_t count() const { return count_; }
  std::int64_t total() const { return total_; }
  // The line as it would be printed now (used by tests and by close()).
  std::string render() const;

 private:
  void draw(bool final_line);

  std::string desc_;
  std::int64_t total_;
  ProgressOptions opt_;
  std::FILE* out_;
  bool terminal_;
  bool closed_ = false;
  std::int64_t count_ = 0;
  std::string postfix_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// The overall line of a run of many steps, each with bars of its own:
// "chunk 3 of 12 done, 02:10 elapsed, about 06:30 left". The time left is
// estimated from the steps that did work; reused steps count as done but not
// in the rate.
class RunProgress {
 public:
  RunProgress(std::string step_name, std::int64_t total);
  // Marks the next step done and returns its line.
  std::string step_done(bool worked = true);

 private:
  std::string name_;
  std::int64_t total_;
  std::int64_t done_ = 0;
  std::int64_t worked_ = 0;
  double work_seconds_ = 0.0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

// "01:05", "1:02:03": the clock form used in progress lines.
std::string format_duration(double seconds);

}  // namespace vesk
