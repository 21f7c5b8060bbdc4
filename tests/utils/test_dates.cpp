/*
 * Checks how dates are read from file names and placed on a time axis, mostly through tables of
 * cases with exact expected values. The first two tests cover extract_date_from_filename, which
 * gives a date, nothing, or a ValueError for an impossible date. The others cover normalising one
 * date, normalising a set of frames together, finding the nearest frame and turning a normalised
 * time into a year number. Warnings go to standard output, so calls that may warn run inside
 * captured, and their text is compared, counted or dropped.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/utils/dates.hpp"

using namespace vesk;

namespace {

// Runs `fn` and returns what it printed to standard output.
template <typename F>
std::string captured(F&& fn) {
  // GoogleTest allows one capture of standard output at a time, so fn must not start another. An
  // exception leaving fn would skip the closing call and leave the capture open, so a callback
  // that expects one has to catch it itself.
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// The fixed tail of the warning for a single date. It ends in a newline, so the texts of several
// warnings can simply be joined.
const std::string kWarning = " is out of global bounds. Clamping.\n";

}  // namespace

// A name with a date but no usable time gets 10:30, and a name without a date gives nullopt rather
// than an error. Digit runs need at least eight digits: "1234567" gives nothing, while
// "2019081312" uses its first eight. For day-of-year names the leap year counts: day 366 of 2004
// is 31 December, as is day 365 of 1999.
TEST(Dates, FileNameTable) {
  struct Case {
    const char* name;
    std::optional<DateTime> expected;
  };
  const std::vector<Case> cases = {
      {"scene_D20240112T153045_b04.tif", DateTime(2024, 1, 12, 15, 30, 45)},
      {"scene_D20240112_b04.tif", DateTime(2024, 1, 12, 10, 30)},
      {"scene_2019-08-13.tif", DateTime(2019, 8, 13, 10, 30)},
      {"scene20190813.tif", DateTime(2019, 8, 13, 10, 30)},
      // A four-digit time fits neither underscore form; the digit run decides.
      {"a_D20240112T1030_b.tif", DateTime(2024, 1, 12, 10, 30)},
      // Letters are case-sensitive: lower-case d/t fall through to the digit run.
      {"a_d20240112t153045_b.tif", DateTime(2024, 1, 12, 10, 30)},
      {"scene2019081312.tif", DateTime(2019, 8, 13, 10, 30)},
      // Rule order outweighs position in the name.
      {"x_D20240112_2019-08-13.tif", DateTime(2024, 1, 12, 10, 30)},
      {"20240112_2019-08-13.tif", DateTime(2019, 8, 13, 10, 30)},
      // Leftmost match of the deciding rule.
      {"a_D20200101_b_D20210101_c.tif", DateTime(2020, 1, 1, 10, 30)},
      {"1234-05-06x2019-08-13", DateTime(1234, 5, 6, 10, 30)},
      // The whole text is searched, folders included.
      {"data/2023-01-01/scene.tif", DateTime(2023, 1, 1, 10, 30)},
      {"band4.tif", std::nullopt},
      {"2019-8-13.tif", std::nullopt},
      {"", std::nullopt},
      {"1234567.tif", std::nullopt},
      // Compact year and day of year.
      {"MOD13Q1.A2004001.h18v04.tif", DateTime(2004, 1, 1, 10, 30)},
      {"LAI_A1999365.tif", DateTime(1999, 12, 31, 10, 30)},
      {"LAI_A2004366.tif", DateTime(2004, 12, 31, 10, 30)},
      {"XA2004001.tif", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_date_from_filename(c.name), c.expected) << c.name;
  }
}

// An impossible date is an error, not absent, and the error names the date
// as the name spells it and why it is none, so that a caller naming the file
// says which date is wrong.
TEST(Dates, ImpossibleMatchedDateIsAnErrorNamingIt) {
  struct Case {
    const char* name;
    const char* message;
  };
  // Each message is searched for as a piece of the error text, so the thrown text may say more
  // around it. The quoted date includes the time or the leading A when the matching form has one.
  // Day 366 fails for 2003 because that year has 365 days.
  const Case cases[] = {
      {"scene_2024-02-30.tif", "the date '2024-02-30' in the file name is impossible (day is out of range for month)"},
      {"a_D20241301T000000_b.tif", "the date '20241301T000000' in the file name is impossible (month must be in 1..12)"},
      {"a_D20240101T240000_b.tif", "the date '20240101T240000' in the file name is impossible (hour must be in 0..23)"},
      {"a_D20240132_b.tif", "the date '20240132' in the file name is impossible (day is out of range for month)"},
      {"serial_98765432.tif", "the date '98765432' in the file name is impossible (month must be in 1..12)"},
      {"x_D00000101_y.tif", "the date '00000101' in the file name is impossible (year 0 is out of range)"},
      // Rule 2 matched and failed: rule 4 would have found a date but is not tried.
      {"a_D20240230_b_20240101.tif", "the date '20240230' in the file name is impossible"},
      {"LAI_A2003366.tif", "the date 'A2003366' in the file name is impossible (day of year 366 outside 2003)"},
      {"LAI_A2003000.tif", "the date 'A2003000' in the file name is impossible (day of year 0 outside 2003)"},
  };
  for (const Case& c : cases) {
    try {
      (void)extract_date_from_filename(c.name);
      // Records the failure without leaving the loop, so the remaining names are still tried.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// The default range runs from 2024-01-01 10:30 to 2025-01-01 10:30, which is 366 days in a leap
// year. 2 July lies 183 days after the start, hence exactly 0.5.
TEST(Dates, NormalizeTimeWithDefaultRange) {
  std::string out = captured([] {
    EXPECT_DOUBLE_EQ(normalize_time(DateTime(2024, 1, 1, 10, 30)), 0.0);
    EXPECT_DOUBLE_EQ(normalize_time(DateTime(2025, 1, 1, 10, 30)), 1.0);
    EXPECT_EQ(normalize_time(DateTime(2024, 7, 2, 10, 30)), 0.5);
  });
  // Both bounds belong to the range, so hitting either one prints nothing.
  EXPECT_EQ(out, "");
  out = captured([] {
    EXPECT_EQ(normalize_time(DateTime(2023, 6, 1)), 0.0);
    EXPECT_EQ(normalize_time(DateTime(2026, 1, 1, 0, 0, 0, 5)), 1.0);
  });
  // Warnings appear in call order. The fraction of a second is printed only for the date that has
  // one: 5 microseconds give ".000005".
  EXPECT_EQ(out,
            "Warning: Date 2023-06-01 00:00:00" + kWarning + "Warning: Date 2026-01-01 00:00:00.000005" + kWarning);
}

TEST(Dates, NormalizeTimeBounds) {
  // Ten days apart, so each day is worth 0.1: 3 January at noon is 2.5 days in and gives 0.25.
  const DateTime s(2020, 1, 1), e(2020, 1, 11);
  // Only one bound given: the other keeps its default.
  EXPECT_DOUBLE_EQ(normalize_time(DateTime(2024, 7, 2, 10, 30), std::nullopt, DateTime(2025, 1, 1, 10, 30)), 0.5);
  // Captured only to keep the test output quiet; whether a warning is printed is not checked here.
  captured([&] { EXPECT_DOUBLE_EQ(normalize_time(DateTime(2025, 1, 1, 10, 30), s), 1.0); });
  EXPECT_DOUBLE_EQ(normalize_time(DateTime(2020, 1, 3, 12), s, e), 0.25);
  // Empty range: 0.0, with the warning unless dt is the bound itself.
  EXPECT_EQ(captured([&] { EXPECT_EQ(normalize_time(s, s, s), 0.0); }), "");
  EXPECT_EQ(captured([&] { EXPECT_EQ(normalize_time(e, s, s), 0.0); }), "Warning: Date 2020-01-11 00:00:00" + kWarning);
  // End before start: always warns, values run from start to end.
  std::string out = captured([&] {
    // With the bounds swapped, 11 January maps to 0 and 1 January to 1. 9 January is two of the
    // ten days away from the start, hence 0.2. Dates outside clamp to the nearer bound: February
    // 2020 to 0 and February 2019 to 1.
    EXPECT_EQ(normalize_time(e, e, s), 0.0);
    EXPECT_EQ(normalize_time(s, e, s), 1.0);
    EXPECT_DOUBLE_EQ(normalize_time(DateTime(2020, 1, 9), e, s), 0.2);
    EXPECT_EQ(normalize_time(DateTime(2020, 2, 1), e, s), 0.0);
    EXPECT_EQ(normalize_time(DateTime(2019, 2, 1), e, s), 1.0);
  });
  std::size_t lines = 0;
  for (char c : out) lines += c == '\n';
  // One line for each of the five calls above, including those whose date lies on a bound or
  // between the two.
  EXPECT_EQ(lines, 5u);
}

// Frames the range would clamp onto one time are refused; a frame clamped
// alone is kept with a warning that names the range and the bound to give.
TEST(Dates, FrameTimesNeverFoldDifferentDatesIntoOneTime) {
  // Uses 10:30, the time of the default bounds, so day(2025, 1, 1) equals the default end exactly.
  const auto day = [](int y, int m, int d) { return DateTime(y, m, d, 10, 30); };
  const std::string default_range =
      "2024-01-01 10:30:00 to 2025-01-01 10:30:00 (the default range: no global_start_date or global_end_date was "
      "given)";
  // A case with error pieces expects a refusal, and its warnings are then not looked at. Otherwise
  // warnings must hold one piece for each printed line.
  struct Case {
    const char* what;
    std::vector<DateTime> dates;
    std::optional<DateTime> start, end;
    std::vector<std::string> error;     // pieces of the refusal; none: loads
    std::vector<std::string> warnings;  // pieces of the printed lines
  };
  // A refusal names two frames and counts the others, as in "and 2 more" for four. The range it
  // proposes comes from the earliest and latest dates of the whole set, not only from the clamped
  // ones. A frame exactly on the start counts as folded with an earlier one, since both would get
  // 0. The same date given twice is no conflict, because those frames share one time anyway.
  const std::vector<Case> cases = {
      {"four frames of 2019 and one of 2024 on the default range",
       {day(2019, 2, 16), day(2019, 5, 17), day(2019, 8, 16), day(2019, 11, 15), day(2024, 3, 1)},
       std::nullopt,
       std::nullopt,
       {"Frames of different dates would train as one frame: 2019-02-16 10:30:00, 2019-05-17 10:30:00 and 2 more lie "
        "before the start of the global range " +
            default_range + ", which clamps them all to its start; give global_start_date 2019-02-16 10:30:00 (or "
                            "earlier) and global_end_date 2024-03-01 10:30:00 (or later) so that every frame keeps "
                            "its own time"},
       {}},
      {"a frame at the start and one before it",
       {day(2023, 12, 1), DateTime(2024, 1, 1, 10, 30), day(2024, 6, 1)},
       std::nullopt,
       std::nullopt,
       {"2023-12-01 10:30:00 and 2024-01-01 10:30:00 lie at or before the start of the global range"},
       {}},
      {"two frames after a given end, the start the default",
       {day(2024, 6, 1), day(2026, 1, 1), day(2027, 1, 1)},
       std::nullopt,
       day(2025, 1, 1),
       {"2026-01-01 10:30:00 and 2027-01-01 10:30:00 lie after the end of the global range 2024-01-01 10:30:00 to "
        "2025-01-01 10:30:00 (its start the default: no global_start_date was given), which clamps them all to its "
        "end; give global_start_date 2024-06-01 10:30:00 (or earlier) and global_end_date 2027-01-01 10:30:00"},
       {}},
      {"an empty range",
       {day(2019, 12, 31), day(2020, 1, 2)},
       day(2020, 1, 1),
       day(2020, 1, 1),
       {"2019-12-31 10:30:00 and 2020-01-02 10:30:00 all get the normalised time 0 over the global range"},
       {}},
      {"one frame a month before the default range",
       {day(2023, 12, 1), day(2024, 2, 1), day(2024, 6, 1)},
       std::nullopt,
       std::nullopt,
       {},
       {"Warning: Date 2023-12-01 10:30:00 is out of global bounds (" + default_range +
        "). Clamping it to the start; give global_start_date 2023-12-01 10:30:00 (or earlier) to keep its place in "
        "time.\n"}},
      {"one frame on each side, one date twice",
       {day(2019, 1, 1), day(2020, 1, 1), day(2020, 1, 1), day(2030, 1, 1)},
       day(2019, 6, 1),
       day(2029, 1, 1),
       {},
       {"Date 2019-01-01 10:30:00 is out of global bounds (2019-06-01 10:30:00 to 2029-01-01 10:30:00). Clamping it "
        "to the start",
        "Date 2030-01-01 10:30:00 is out of global bounds (2019-06-01 10:30:00 to 2029-01-01 10:30:00). Clamping it "
        "to the end; give global_end_date 2030-01-01 10:30:00 (or later)"}},
      {"every frame inside", {day(2024, 2, 1), day(2024, 3, 1)}, std::nullopt, std::nullopt, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> t;
    std::string error;
    // The exception is caught inside the callback so that the capture is always closed and the
    // output can be checked after a refusal too.
    const std::string out = captured([&] {
      try {
        t = normalize_frame_times(c.dates, c.start, c.end);
      } catch (const ValueError& e) {
        error = e.what();
      }
    });
    if (!c.error.empty()) {
      for (const std::string& piece : c.error) EXPECT_NE(error.find(piece), std::string::npos) << error;
      // A refused set prints no warnings beside its error.
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_EQ(error, "");
    // Has to stop on a mismatch, because the loop below indexes dates by the positions of t.
    ASSERT_EQ(t.size(), c.dates.size());
    // Each frame must get exactly the value normalize_time gives for its date alone. Those calls
    // print their own warnings, which are swallowed here and do not reach out.
    captured([&] {
      for (std::size_t k = 0; k < t.size(); ++k) EXPECT_EQ(t[k], normalize_time(c.dates[k], c.start, c.end));
    });
    std::size_t lines = 0;
    for (char ch : out) lines += ch == '\n';
    // Counting lines catches an extra warning that the search for pieces would miss.
    EXPECT_EQ(lines, c.warnings.size()) << out;
    for (const std::string& piece : c.warnings) EXPECT_NE(out.find(piece), std::string::npos) << out;
  }
}

// Of two frames equally near an instant the first is taken, also where the
// instant's position rounded a little toward the later one.
TEST(Dates, NearestFrameTakesTheFirstOfEquallyNearOnes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Six frames at 10:30 over the days that hold them, as the tiled road
  // records them.
  const DateTime start(2024, 1, 31), end(2024, 12, 2);
  std::vector<double> tn;
  for (const DateTime& d : {DateTime(2024, 1, 31, 10, 30), DateTime(2024, 4, 1, 10, 30), DateTime(2024, 6, 1, 10, 30),
                            DateTime(2024, 8, 1, 10, 30), DateTime(2024, 10, 1, 10, 30), DateTime(2024, 12, 1, 10, 30)})
    tn.push_back(time_position(d, start, end));
  struct Case {
    const char* name;
    std::vector<double> times;
    double t;
    std::optional<std::int64_t> frame;
  };
  // The halfway cases reach the same midpoint through different floating-point steps and must all
  // pick the earlier frame. From 1 August 10:30 to 1 October 10:30 is 61 days, so the middle is
  // 30.5 days on, 31 August 22:30. The allowance for rounding must stay tiny: at 43200.000001 the
  // two distances differ by 2 microseconds and the later frame has to win. Times beyond the ends
  // pick the first or last frame, while NaN or an empty list gives nullopt.
  const Case cases[] = {
      {"exact tie", {0.0, 0.25, 0.5}, 0.125, 0},
      {"nearer", {0.0, 0.25, 0.5}, 0.126, 1},
      {"past the end", {0.0, 0.25, 0.5}, 7.0, 2},
      {"before the start", {0.0, 0.25, 0.5}, -1.0, 0},
      {"one time twice", {0.0, 0.5, 0.5}, 0.5, 1},
      {"halfway in normalised time", tn, tn[3] + (tn[4] - tn[3]) / 2, 3},
      {"halfway the other way round", tn, (tn[3] + tn[4]) / 2, 3},
      {"halfway in time", tn, time_position(DateTime(2024, 8, 31, 22, 30), start, end), 3},
      {"halfway, earlier frames", tn, tn[1] + (tn[2] - tn[1]) / 2, 1},
      {"halfway in seconds", {1.7e9, 1.7e9 + 86401.0}, 1.7e9 + 43200.5, 0},
      {"a microsecond nearer the later", {0.0, 86400.0}, 43200.000001, 1},
      {"no times", {}, 0.5, std::nullopt},
      {"NaN", {0.0, 1.0}, nan, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_frame(c.times, c.t), c.frame) << c.name;
  }
}

// The result is 2000 plus the normalised time multiplied by the range length in years of 31557600
// seconds, which is 365.25 days. The start date matters only through that length: with time 0 a
// range starting in 1990 still gives 2000.0.
TEST(Dates, YearFraction) {
  const DateTime s(2024, 1, 1, 10, 30), e(2025, 1, 1, 10, 30);
  EXPECT_EQ(denormalize_time_to_year_fraction(0.0, DateTime(1990, 5, 5), e), 2000.0);
  EXPECT_EQ(denormalize_time_to_year_fraction(0.5, s, e), 2000.501026694045);
  // The range has 366 days, and 366 / 365.25 is 1.00205..., slightly more than one year; the half
  // above is 183 / 365.25.
  EXPECT_EQ(denormalize_time_to_year_fraction(1.0, s, e), 2001.0020533880904);
  EXPECT_EQ(denormalize_time_to_year_fraction(1.0, s, s.add_seconds(31557600)), 2001.0);
  // An empty range has length zero, so even 7.5 stays at 2000.0.
  EXPECT_EQ(denormalize_time_to_year_fraction(7.5, s, s), 2000.0);
  // Times outside 0 to 1 are not clamped: -1 over a range of one year goes back to 1999.
  EXPECT_DOUBLE_EQ(denormalize_time_to_year_fraction(-1.0, s, s.add_seconds(31557600)), 1999.0);
}
