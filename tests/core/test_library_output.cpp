// The library's lines go to one place that a program chooses: standard error
// unless told otherwise, a file, or nowhere; with warnings only, just the
// "Warning" lines. Formatted prints, << chains and progress bars all obey it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/progress.hpp"

namespace vesk {
namespace {

// Restores the output the test program chose, whatever a test does.
struct OutputGuard {
  std::FILE* saved = library_output();
  bool saved_only = library_output_warnings_only();
  ~OutputGuard() {
    set_library_output(saved);
    set_library_output_warnings_only(saved_only);
  }
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void print_one_of_each() {
  lib_print("=== {} ===\n", "Banner");
  lib_cout() << " -> result " << 42 << "\n";
  lib_print("Warning: {} is odd\n", "x");
  lib_cout() << "\nWarning: kept " << 1 << std::endl;
  lib_warn("[tag] {} skipped\n", "a.tif");
  ProgressBar bar("Training", 2, {.terminal = 0});
  bar.update(2);
}

TEST(LibraryOutput, GoesWhereTheProgramSendsIt) {
  OutputGuard guard;
  test::TempDir dir;
  struct Case {
    const char* name;
    bool to_file;
    bool warnings_only;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"everything", true, false,
       "=== Banner ===\n -> result 42\nWarning: x is odd\n\nWarning: kept 1\n[tag] a.tif skipped\nTraining: "
       "100%|####################| 2/2"},
      {"warnings only", true, true, "Warning: x is odd\nWarning: kept 1\n[tag] a.tif skipped\n"},
      {"silenced", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".txt");
    std::FILE* f = c.to_file ? std::fopen(path.c_str(), "wb") : nullptr;
    set_library_output(f);
    set_library_output_warnings_only(c.warnings_only);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_one_of_each();
    const std::string on_stdout = testing::internal::GetCapturedStdout();
    const std::string on_stderr = testing::internal::GetCapturedStderr();
    set_library_output(guard.saved);
    if (f) std::fclose(f);
    EXPECT_EQ(on_stdout, "");
    EXPECT_EQ(on_stderr, "");
    const std::string got = c.to_file ? read_all(path) : std::string();
    if (c.want.empty() || c.warnings_only) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    }
  }
}

TEST(LibraryOutput, StandardErrorUnlessTheProgramChoosesAnother) {
  // Test programs send library lines to standard output; a program that
  // chooses nothing gets them on standard error. Asking for stderr by name is
  // what the default gives.
  OutputGuard guard;
  set_library_output(stderr);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  lib_print("[tag] {}\n", "note");
  lib_cout() << "[tag] streamed\n";
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "[tag] note\n[tag] streamed\n");
}

TEST(LibraryOutput, LinesOfTwoThreadsDoNotMix) {
  OutputGuard guard;
  test::TempDir dir;
  const auto path = dir / "threads.txt";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  set_library_output(f);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([k] {
      for (int i = 0; i < 200; ++i) lib_cout() << "thread " << k << " line " << i << " end\n";
    });
  }
  for (auto& t : threads) t.join();
  set_library_output(guard.saved);
  std::fclose(f);
  std::istringstream lines(read_all(path));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    EXPECT_TRUE(line.starts_with("thread ") && line.ends_with(" end")) << line;
  }
  EXPECT_EQ(n, 800);
}

// What a bar writes to a terminal (a pseudo-terminal here).
std::string bar_on_a_terminal() {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no terminal";
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  std::FILE* term = ::fdopen(slave, "w");
  {
    ProgressBar bar("Training", 1, {.out = term});
    bar.update(1);
  }
  std::fclose(term);
  std::string got;
  char buf[4096];
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(master);
  return got;
}

TEST(LibraryOutput, APrefixStartsEveryLineOfItsThreadAndMakesBarsPlain) {
  {
    // On a terminal a bar redraws its line, unless lines of work side by side
    // would be overwritten.
    EXPECT_NE(bar_on_a_terminal().find("\x1b[2K"), std::string::npos);
    LibraryLinePrefix prefix("[chunk [0, 0, 0]] ");
    const std::string plain = bar_on_a_terminal();
    EXPECT_EQ(plain.find("\x1b[2K"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[chunk [0, 0, 0]] Training: 100%|"), std::string::npos) << plain;
  }
  OutputGuard guard;
  test::TempDir dir;
  const auto path = dir / "prefixed.txt";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  set_library_output(f);
  std::thread other;
  {
    LibraryLinePrefix prefix("[chunk [0, 1, 0]] ");
    lib_print("one ");
    lib_print("line\ntwo\n\n");
    lib_cout() << "three " << 3 << "\n";
    // A thread without a prefix of its own writes its lines as they are, but
    // its bars no longer redraw a line another thread's lines interleave.
    other = std::thread([f] {
      lib_print("plain\n");
      ProgressBar bar("Reading", 2, {.out = f});
      bar.update(2);
    });
    other.join();
    ProgressBar bar("Training", 1, {.out = f});
    bar.update(1);
  }
  lib_print("after\n");
  set_library_output(guard.saved);
  std::fclose(f);
  const std::string text = read_all(path);
  EXPECT_TRUE(text.starts_with("[chunk [0, 1, 0]] one line\n[chunk [0, 1, 0]] two\n\n[chunk [0, 1, 0]] three 3\n"
                               "plain\nReading: 100%|"))
      << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("\n[chunk [0, 1, 0]] Training: 100%|"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nafter\n")) << text;
}

}  // namespace
}  // namespace vesk
