// Where `vesklib validate` says what it found: every verdict is the
// command's result, on standard output, so that `vesklib validate FILE >
// report` keeps it; a command line that cannot be run is told on standard
// error. Its help names each exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/dataset_fixture.hpp"
#include "support/deflated_members.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // -1: ended by a signal
  std::string out, err;
};

// `vesklib ARGS` with its two streams kept apart.
Outcome vesklib(const test::TempDir& dir, const std::string& args) {
  const fs::path out = dir / "stdout.txt", err = dir / "stderr.txt";
  const std::string cmd = test::shell_quote(VESKLIB_PROGRAM) + " " + args + " >" + test::shell_quote(out.string()) +
                          " 2>" + test::shell_quote(err.string());
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::read_text(out), test::read_text(err)};
}

TEST(VesklibValidate, EveryVerdictGoesToStandardOutput) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    int status;
    std::string verdict;  // the report's first line, after "FILE: "
  };
  const std::string first = dataset_test::grid({}).manifest.chunks[0].file;
  const Case cases[] = {
      {"as written", [](const fs::path&) {}, 0, "valid vesk 0.9 container\n"},
      {"meta.json no JSON", [](const fs::path& p) { test::put_member(p, "meta.json", "nope"); }, 1,
       "invalid: meta.json: Expecting value: line 1 column 1 (char 0)\n"},
      {"a chunk member that is no chunk", [&](const fs::path& p) { test::put_member(p, first, "nope"); }, 1,
       "invalid: " + first + ": manifest says "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path p = dataset_test::write_grid(dir / "c.vesk", dataset_test::grid({}));
    c.change(p);
    const Outcome r = vesklib(dir, "validate " + test::shell_quote(p.string()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, p.string().size() + 2 + c.verdict.size()), p.string() + ": " + c.verdict) << r.out;
    if (c.status != 0) {
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    }
  }
}

TEST(VesklibValidate, AUsageErrorStaysOnStandardError) {
  test::TempDir dir;
  const Outcome r = vesklib(dir, "validate");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vesklib: FILE is required (see vesklib validate --help)\n");
}

TEST(VesklibValidate, HelpNamesEveryExitStatus) {
  test::TempDir dir;
  const Outcome r = vesklib(dir, "validate --help");
  EXPECT_EQ(r.status, 0);
  for (const char* status : {"0 valid", "1 invalid", "2 usage error", "3 could not be checked"}) {
    EXPECT_NE(r.out.find(status), std::string::npos) << status << " in:\n" << r.out;
  }
}

// The help says what is checked: every member, not only the chunk blobs,
// and which members are named as not checked.
TEST(VesklibValidate, HelpSaysWhatItChecks) {
  test::TempDir dir;
  const Outcome r = vesklib(dir, "validate --help");
  EXPECT_EQ(r.status, 0);
  for (const char* what : {"every chunk as a reader loads it, and every other member's checksum",
                           "A member no reader reads that this build cannot read either (encrypted, compressed by a "
                           "method it lacks, inflating past the readers' bound) is listed as \"not checked\""}) {
    EXPECT_NE(r.out.find(what), std::string::npos) << what << " in:\n" << r.out;
  }
}

}  // namespace
}  // namespace vesk
