/*
 * Pins down a microsecond-resolution calendar type and its text conversions with tables of literal
 * inputs and expected values. Stepping and arithmetic are checked first, then parsing and printing
 * by format string, then ISO text with an optional UTC offset. Expected dates are built with the
 * field constructor, so the later tables rest on the earlier tests of that constructor. Bad input
 * has one outcome throughout: a ValueError, whether a field, a text, a format or a result is out
 * of range. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vesk/core/datetime.hpp"
#include "vesk/core/errors.hpp"

using namespace vesk;
using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::seconds;

TEST(DateTime, FieldsRoundTripAcrossTheWholeRange) {
  // Every day of a few awkward years, plus the ends of the range: catches
  // off-by-one errors in the ordinal arithmetic of the 4/100/400-year cycles.
  for (int year : {1, 4, 100, 1600, 1900, 2000, 2023, 2024, 2100, 9999}) {
    // The date advances one day at a time while a separate counter gives the expected day of the
    // year, so the two can only agree if month lengths and the leap day are right.
    DateTime d(year, 1, 1);
    int doy = 1;
    while (d.year() == year) {
      ASSERT_EQ(d.day_of_year(), doy) << d.str();
      // Rebuilding the date from its own fields checks both directions of the conversion, from
      // fields to day and back.
      DateTime again(d.year(), d.month(), d.day());
      ASSERT_EQ(again, d);
      // One more day would leave the supported range and throw, so the last year stops here and
      // skips the length check below.
      if (year == 9999 && d.month() == 12 && d.day() == 31) break;
      d += days(1);
      ++doy;
    }
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (year != 9999) {
      // The counter has already moved on to 1 January of the next year, hence the minus one: for
      // 2024 it ends at 367, giving 366 days.
      EXPECT_EQ(doy - 1, leap ? 366 : 365) << year;
    }
  }
  const DateTime t(2024, 2, 29, 23, 59, 58, 123456);
  EXPECT_EQ(t.year(), 2024);
  EXPECT_EQ(t.month(), 2);
  EXPECT_EQ(t.day(), 29);
  EXPECT_EQ(t.hour(), 23);
  EXPECT_EQ(t.minute(), 59);
  EXPECT_EQ(t.second(), 58);
  EXPECT_EQ(t.microsecond(), 123456);
  EXPECT_EQ(DateTime::max().str(), "9999-12-31 23:59:59.999999");
  EXPECT_EQ(DateTime::min().str(), "0001-01-01 00:00:00");
  EXPECT_EQ(DateTime(), DateTime::min());
}

TEST(DateTime, RejectsImpossibleFields) {
  struct Case {
    int y, mo, d, h, mi, s, us;
  };
  // Each row breaks one field and keeps the others valid. 1900 is divisible by 100 but not by 400,
  // so it has no 29 February, while 2000 below has one. Second 60 is refused, so leap seconds
  // cannot be represented.
  const std::vector<Case> bad = {{0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
                                 {2024, 0, 1, 0, 0, 0, 0},  {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0},
                                 {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0},
                                 {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000000},
                                 {2024, 1, 1, -1, 0, 0, 0}};
  for (const auto& c : bad) {
    EXPECT_THROW(DateTime(c.y, c.mo, c.d, c.h, c.mi, c.s, c.us), ValueError) << c.y << "-" << c.mo << "-" << c.d;
  }
  EXPECT_NO_THROW(DateTime(2000, 2, 29));
}

TEST(DateTime, ArithmeticAndDifferences) {
  const DateTime a(2024, 1, 1, 10, 30);
  EXPECT_EQ(a + days(366), DateTime(2025, 1, 1, 10, 30));
  // January to June 2024 hold 31+29+31+30+31+30 = 182 days, so this sum crosses the leap day.
  EXPECT_EQ(a + days(182), DateTime(2024, 7, 1, 10, 30));
  // 10:30 is 37800 seconds after midnight; one second more must borrow from the day, month and
  // year together.
  EXPECT_EQ(a.add_seconds(-37800), DateTime(2024, 1, 1));
  EXPECT_EQ(a.add_seconds(-37801), DateTime(2023, 12, 31, 23, 59, 59));
  EXPECT_EQ(a.add_microseconds(1).microsecond(), 1);
  EXPECT_EQ(a.add_days(-1), DateTime(2023, 12, 31, 10, 30));
  EXPECT_EQ((DateTime(2025, 1, 1, 10, 30) - a), days(366));
  // The result is the second argument minus the first, so swapping them flips the sign.
  EXPECT_DOUBLE_EQ(seconds_between(a, DateTime(2025, 1, 1, 10, 30)), 366 * 86400.0);
  EXPECT_DOUBLE_EQ(seconds_between(DateTime(2025, 1, 1, 10, 30), a), -366 * 86400.0);
  EXPECT_DOUBLE_EQ(seconds_between(a, a.add_microseconds(1500000)), 1.5);
  EXPECT_LT(a, a.add_microseconds(1));
  EXPECT_GT(a, a.add_microseconds(-1));
  EXPECT_EQ(DateTime::from_ticks(a.ticks()), a);
  EXPECT_THROW(DateTime::max() + microseconds(1), ValueError);
  EXPECT_THROW(DateTime::min() - microseconds(1), ValueError);
  // INT64_MAX microseconds is about 292,000 years. The sum must be reported as out of range and
  // not wrap round to a plausible date.
  EXPECT_THROW(DateTime::min() + microseconds(INT64_MAX), ValueError);
  EXPECT_THROW(DateTime::from_ticks(-1), ValueError);
}

TEST(DateTime, StrptimeTable) {
  struct Case {
    const char* text;
    const char* format;
    DateTime expected;
  };
  // Fields the format does not mention fall back to 1900-01-01 at midnight, as the last row shows.
  const std::vector<Case> ok = {
      {"20240112", "%Y%m%d", DateTime(2024, 1, 12)},
      {"2019-08-13", "%Y-%m-%d", DateTime(2019, 8, 13)},
      {"20240112153045", "%Y%m%d%H%M%S", DateTime(2024, 1, 12, 15, 30, 45)},
      {"2024-06-01 12:30:00", "%Y-%m-%d %H:%M:%S", DateTime(2024, 6, 1, 12, 30)},
      {"2024-06-01T12:30:00", "%Y-%m-%dT%H:%M:%S", DateTime(2024, 6, 1, 12, 30)},
      {"2024001T103000", "%Y%jT%H%M%S", DateTime(2024, 1, 1, 10, 30)},
      {"2024366T000000", "%Y%jT%H%M%S", DateTime(2024, 12, 31)},
      {"2023366T000000", "%Y%jT%H%M%S", DateTime(2024, 1, 1)},  // day 366 of a common year rolls over
      {"2000-02-29", "%Y-%m-%d", DateTime(2000, 2, 29)},
      {"10%", "%H%%", DateTime(1900, 1, 1, 10)},
  };
  for (const auto& c : ok) {
    EXPECT_EQ(DateTime::strptime(c.text, c.format), c.expected) << c.text << " " << c.format;
  }
  // Numeric fields have a fixed width, so a one-digit month, a missing digit and a left-over digit
  // all fail. Day 366 of 9999, a common year, would roll over into year 10000 and is refused.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {"20241301", "%Y%m%d"},
      {"20240230", "%Y%m%d"},
      {"20240100", "%Y%m%d"},
      {"00000101", "%Y%m%d"},
      {"20230229", "%Y%m%d"},
      {"2019-8-13", "%Y-%m-%d"},
      {"201908130", "%Y%m%d"},
      {"2019081", "%Y%m%d"},
      {"20240112240000", "%Y%m%d%H%M%S"},
      {"20240112006000", "%Y%m%d%H%M%S"},
      {"20240112000060", "%Y%m%d%H%M%S"},
      {"2024000T000000", "%Y%jT%H%M%S"},
      {"2024367T000000", "%Y%jT%H%M%S"},
      {"9999366T000000", "%Y%jT%H%M%S"},
      {"2019/08/13", "%Y-%m-%d"},
      {"2019-08-13", "%Y-%m-%d %H:%M:%S"},
  };
  for (const auto& [text, format] : bad) {
    EXPECT_THROW(DateTime::strptime(text, format), ValueError) << text << " " << format;
  }
  // Caught by hand because the message matters too: it has to quote the offending text.
  try {
    DateTime::strptime("20240230", "%Y%m%d");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'20240230'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(DateTime::strptime("2024", "%y"), ValueError);
}

TEST(DateTime, StrftimeAndIsoformat) {
  const DateTime t(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(t.strftime("%Y-%m-%d %H:%M:%S"), "2024-03-05 07:08:09");
  EXPECT_EQ(t.strftime("%Y-%m-%dT%H:%M:%SZ"), "2024-03-05T07:08:09Z");
  EXPECT_EQ(t.strftime("%Y%m%d"), "20240305");
  // 5 March 2024 is day 31+29+5 = 65, padded to three digits.
  EXPECT_EQ(t.strftime("%Y%j 100%%"), "2024065 100%");
  EXPECT_EQ(DateTime(5, 1, 1).strftime("%Y-%m-%d"), "0005-01-01");
  EXPECT_EQ(t.isoformat(), "2024-03-05T07:08:09");
  EXPECT_EQ(t.str(), "2024-03-05 07:08:09");
  // A fraction is printed with six digits, and left out when it is zero, as above.
  EXPECT_EQ(t.add_microseconds(1200).isoformat(), "2024-03-05T07:08:09.001200");
  EXPECT_THROW((void)t.strftime("%a"), ValueError);
}

TEST(DateTime, IsoTextsTable) {
  struct Case {
    const char* text;
    DateTime local;
    // Empty means the text carries no offset, which differs from 0, the value for "Z".
    std::optional<std::int64_t> offset_seconds;
  };
  // A fraction has three or six digits, so ".250" is 250000 microseconds. The sign of an offset
  // covers its minutes as well: -05:30 is -19800 seconds.
  const std::vector<Case> ok = {
      {"2024-06-01", DateTime(2024, 6, 1), {}},
      {"2024-06-01T12", DateTime(2024, 6, 1, 12), {}},
      {"2024-06-01T12:30", DateTime(2024, 6, 1, 12, 30), {}},
      {"2024-06-01T12:30:15", DateTime(2024, 6, 1, 12, 30, 15), {}},
      {"2024-06-01 12:30:15", DateTime(2024, 6, 1, 12, 30, 15), {}},
      {"2024-06-01T12:30:15.250", DateTime(2024, 6, 1, 12, 30, 15, 250000), {}},
      {"2024-06-01T12:30:15.000001", DateTime(2024, 6, 1, 12, 30, 15, 1), {}},
      {"2024-06-01T12:30:15Z", DateTime(2024, 6, 1, 12, 30, 15), 0},
      {"2024-06-01T12:30:00+02:00", DateTime(2024, 6, 1, 12, 30), 7200},
      {"2024-06-01 12:30:00-05:30", DateTime(2024, 6, 1, 12, 30), -(5 * 3600 + 1800)},
      {"2024-06-01T12:30:00.123+00:00:30", DateTime(2024, 6, 1, 12, 30, 0, 123000), 30},
      {"2024-06-01T12+01:00", DateTime(2024, 6, 1, 12), 3600},
  };
  for (const auto& c : ok) {
    const ZonedDateTime z = parse_iso_datetime(c.text);
    // The local time stays as written; the offset is kept beside it and not applied.
    EXPECT_EQ(z.local, c.local) << c.text;
    // A fatal check, since the offset is dereferenced just below.
    ASSERT_EQ(z.utc_offset.has_value(), c.offset_seconds.has_value()) << c.text;
    if (c.offset_seconds) {
      EXPECT_EQ(*z.utc_offset, seconds(*c.offset_seconds)) << c.text;
    }
  }
  for (const char* text : {"", "2024-6-1", "2024-06-01T", "2024-06-01T1", "2024-06-01T12:3", "2024-06-01T12:30:1",
                           "2024-06-01T12:30:15.12", "2024-06-01T12:30:15.1234", "2024-06-01T12:30:15+0200",
                           "2024-06-01T12:30:15+02", "2024-06-01T24:00:00", "2024-02-30", "2024-06-01T12:30:15 ",
                           "2024/06/01", "2024-06-01T12:30:15ZZ", "2024-06-01T12:30:60"}) {
    EXPECT_THROW(parse_iso_datetime(text), ValueError) << "'" << text << "'";
  }
  // Offsets are applied when a plain date-time is asked for.
  EXPECT_EQ(DateTime::fromisoformat("2024-06-01T12:30:00+02:00"), DateTime(2024, 6, 1, 10, 30));
  // Two hours back from 00:30 crosses into the previous day and month.
  EXPECT_EQ(DateTime::fromisoformat("2024-06-01T00:30:00+02:00"), DateTime(2024, 5, 31, 22, 30));
  EXPECT_EQ(DateTime::fromisoformat("2024-06-01T12:30:00Z"), DateTime(2024, 6, 1, 12, 30));
  EXPECT_EQ(DateTime::fromisoformat("2024-06-01T12:30:00"), DateTime(2024, 6, 1, 12, 30));
  // Applying the offset would land an hour before the earliest date.
  EXPECT_THROW(DateTime::fromisoformat("0001-01-01T00:00:00+01:00"), ValueError);
  // Written back in the same forms.
  EXPECT_EQ(parse_iso_datetime("2024-06-01 12:30:00+02:00").isoformat(), "2024-06-01T12:30:00+02:00");
  // The minus sign must survive although the offset's hours are zero.
  EXPECT_EQ(parse_iso_datetime("2024-06-01T12:30:00.500-00:30").isoformat(), "2024-06-01T12:30:00.500000-00:30");
  EXPECT_EQ(parse_iso_datetime("2024-06-01T12:30:00+00:00:30.000001").isoformat(),
            "2024-06-01T12:30:00+00:00:30.000001");
  EXPECT_EQ(parse_iso_datetime("2024-06-01").isoformat(), "2024-06-01T00:00:00");
}
