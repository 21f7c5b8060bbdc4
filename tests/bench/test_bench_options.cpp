// The benchmarks' shared command line (bench/options.hpp): what each kind of
// argument does to the options, the status and the one line printed.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../../bench/options.hpp"

namespace {

// Runs argument lists through one fixed set of benchmark options and compares the status, both
// output streams and the parsed values with what is expected. Each call of parse() builds a new
// option set bound to the fields of a new Outcome, so no case sees another's values. An empty
// status means the benchmark may go on, 0 that help was printed, and 2 that an argument was
// refused. The field initialisers serve as the defaults, which is why the help text is expected to
// show 5 rounds and 20 frames.
struct Outcome {
  std::optional<int> status;
  std::string out, err;
  bool quick = false;
  int rounds = 5;
  double budget = 160.0;
  std::string cap = "4096";
  std::size_t frames = 20;
  std::vector<std::string> rest;
  bool rounds_given = false;
};

// Parses `args` as the options of a benchmark with a flag, a whole number
// from 1, a positive number, a batch cap, one positional number and the rest.
Outcome parse(const std::vector<std::string>& args) {
  // Parsing writes straight into these fields, so the object is declared before the options and
  // outlives them.
  Outcome o;
  char *out_text = nullptr, *err_text = nullptr;
  std::size_t out_size = 0, err_size = 0;
  // A memory stream allocates its own buffer and sets the pointer and size when flushed or closed;
  // the caller frees the buffer.
  std::FILE* out = open_memstream(&out_text, &out_size);
  std::FILE* err = open_memstream(&err_text, &err_size);
  bench_cli::Options opts("bench_x", "What it measures.");
  // Stays local because the cases only test a missing value for --name, never a stored one.
  std::string name;
  opts.flag("--quick", o.quick, "shorter runs")
      .option("--name", "TEXT", name, "a name")
      .option("--rounds", "N", o.rounds, 1, 1000, "rounds")
      .option("--budget", "MB", o.budget, 0.0, "budget")
      .positional("frames", o.frames, 1, 100000, "frames")
      .rest("FILE", o.rest, "files");
  // Registered after the positionals, yet the usage line is expected to show it before [frames].
  bench_cli::add_batch_cap(opts, o.cap);
  std::vector<const char*> argv = {"bench_x"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  o.status = opts.parse(static_cast<int>(argv.size()), argv.data(), out, err);
  // Tells a typed --rounds 5 from the default 5, which the value alone cannot.
  o.rounds_given = opts.given("--rounds");
  // Both streams must be closed before their text and size are read below.
  std::fclose(out);
  std::fclose(err);
  o.out.assign(out_text, out_size);
  o.err.assign(err_text, err_size);
  std::free(out_text);
  std::free(err_text);
  return o;
}

TEST(BenchOptions, EachCaseGivesItsStatusAndLine) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    std::string err;  // the whole of standard error
  };
  // A following option is not taken as a value (--rounds --quick lacks one), but -1 is taken and
  // fails the range. An empty value after = is a bad value, not a missing one. --round is not
  // accepted as short for --rounds, and --help wins over a bad argument on either side of it.
  const std::vector<Case> cases = {
      {{}, std::nullopt, ""},
      {{"--quick", "--rounds", "3"}, std::nullopt, ""},
      {{"--rounds=7", "--budget", "2.5", "--batch-cap", "none", "12", "a", "b"}, std::nullopt, ""},
      {{"--rounds"}, 2, "bench_x: --rounds needs a value (a whole number from 1 to 1000)\n"},
      {{"--rounds", "--quick"}, 2, "bench_x: --rounds needs a value (a whole number from 1 to 1000)\n"},
      {{"--rounds", "five"}, 2, "bench_x: --rounds must be a whole number from 1 to 1000, not 'five'\n"},
      {{"--rounds", "0"}, 2, "bench_x: --rounds must be a whole number from 1 to 1000, not '0'\n"},
      {{"--rounds", "-1"}, 2, "bench_x: --rounds must be a whole number from 1 to 1000, not '-1'\n"},
      {{"--rounds", "3x"}, 2, "bench_x: --rounds must be a whole number from 1 to 1000, not '3x'\n"},
      {{"--rounds="}, 2, "bench_x: --rounds must be a whole number from 1 to 1000, not ''\n"},
      {{"--rounds", "99999999999999999999"}, 2,
       "bench_x: --rounds must be a whole number from 1 to 1000, not '99999999999999999999'\n"},
      {{"--budget", "0"}, 2, "bench_x: --budget must be a positive number, not '0'\n"},
      {{"--budget", "nan"}, 2, "bench_x: --budget must be a positive number, not 'nan'\n"},
      {{"--batch-cap", "0"}, 2, "bench_x: --batch-cap must be a whole number of at least 1 or none, not '0'\n"},
      {{"--name"}, 2, "bench_x: --name needs a value\n"},
      {{"--quick=yes"}, 2, "bench_x: --quick takes no value, not 'yes'\n"},
      {{"--round", "3"}, 2, "bench_x: unknown option '--round' (--help lists the options)\n"},
      {{"-q"}, 2, "bench_x: unknown option '-q' (--help lists the options)\n"},
      {{"0"}, 2, "bench_x: frames must be a whole number from 1 to 100000, not '0'\n"},
      {{"--rounds", "0", "--help"}, 0, ""},
      {{"--round", "--help"}, 0, ""},
      {{"--help", "--rounds", "0"}, 0, ""},
      {{"-h"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("bench_x" + line);
    const Outcome o = parse(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(BenchOptions, GoodValuesReachTheOptions) {
  const Outcome d = parse({});
  EXPECT_FALSE(d.quick);
  EXPECT_EQ(d.rounds, 5);
  EXPECT_FALSE(d.rounds_given);
  // 12 fills frames and a starts the rest; after --, -b counts as a file, not an unknown option.
  const Outcome o = parse({"--quick", "--rounds=7", "--budget", "2.5", "--batch-cap", "none", "12", "a", "--", "-b"});
  EXPECT_TRUE(o.quick);
  EXPECT_EQ(o.rounds, 7);
  EXPECT_TRUE(o.rounds_given);
  EXPECT_DOUBLE_EQ(o.budget, 2.5);
  EXPECT_EQ(o.cap, "none");
  EXPECT_EQ(o.frames, 12u);
  EXPECT_EQ(o.rest, (std::vector<std::string>{"a", "-b"}));
}

TEST(BenchOptions, HelpListsTheUsageAndEveryOption) {
  const Outcome o = parse({"--help"});
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // leaves the later text free.
  EXPECT_EQ(o.out.rfind("usage: bench_x [--quick] [--name TEXT] [--rounds N] [--budget MB] [--batch-cap N|none] [frames] [FILE ...]\n"
                        "\nWhat it measures.\n",
                        0),
            0u)
      << o.out;
  for (const char* row : {"--rounds N", "rounds (default 5)", "frames (default 20)", "FILE ...", "--help"}) {
    EXPECT_NE(o.out.find(row), std::string::npos) << row;
  }
}

TEST(BenchOptions, ARefusalAfterParsingIsTheSameOneLine) {
  bool quick = false;
  bench_cli::Options opts("bench_x", "");
  opts.flag("--quick", quick, "");
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* err = open_memstream(&text, &size);
  // The arguments are the subject, the rejected value and what is allowed; the returned 2 equals
  // the status of a failed parse.
  EXPECT_EQ(opts.refuse("the configuration", "Q", "S or M", err), 2);
  std::fclose(err);
  EXPECT_EQ(std::string(text, size), "bench_x: the configuration must be S or M, not 'Q'\n");
  std::free(text);
}

}  // namespace
