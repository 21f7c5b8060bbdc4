/*
 * Stores a date-time as one count of microseconds since 0001-01-01 00:00 and converts it to and
 * from calendar fields and text. Fields pass check_fields() and go through ordinal() into the
 * count; from_ordinal() turns the day part back into year, month and day. Arithmetic works on the
 * count alone and is checked against 0..kMaxTicks, which the accessors rely on. ISO text is parsed
 * into a ZonedDateTime, which keeps local time and offset apart until to_utc() joins them.
 */
#include "vesk/core/datetime.hpp"

#include <array>
#include <cstdio>

#include "vesk/core/errors.hpp"

namespace vesk {

namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;
constexpr std::int64_t kUsPerDay = 86'400 * kUsPerSecond;

constexpr std::array<int, 13> kDaysInMonth = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
// Days before each month of a common year. Index 0 is a filler so that months index directly as
// 1..12.
constexpr std::array<int, 13> kDaysBeforeMonth = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int days_in_month(int y, int m) { return (m == 2 && is_leap(y)) ? 29 : kDaysInMonth[static_cast<std::size_t>(m)]; }

// Days in all years before `y`: 365 each, plus one per leap year among them. For 2001 that is
// 730000 + 500 - 20 + 5 = 730485.
std::int64_t days_before_year(int y) {
  const std::int64_t p = y - 1;
  return p * 365 + p / 4 - p / 100 + p / 400;
}

int days_before_month(int y, int m) {
  // The leap day lies at the end of February, so it shifts only March and later months.
  return kDaysBeforeMonth[static_cast<std::size_t>(m)] + ((m > 2 && is_leap(y)) ? 1 : 0);
}

// Days since 0001-01-01 (day 0).
std::int64_t ordinal(int y, int m, int d) { return days_before_year(y) + days_before_month(y, m) + d - 1; }

struct Ymd {
  int y, m, d;
};

// Inverse of ordinal(): 400-, 100-, 4- and 1-year cycles of the Gregorian calendar.
Ymd from_ordinal(std::int64_t n) {
  // 146097, 36524 and 1461 are the days in 400, 100 and 4 Gregorian years. Each division takes out
  // whole cycles and leaves the remainder for the next smaller one.
  const std::int64_t n400 = n / 146097;
  n %= 146097;
  const std::int64_t n100 = n / 36524;
  n %= 36524;
  const std::int64_t n4 = n / 1461;
  n %= 1461;
  const std::int64_t n1 = n / 365;
  n %= 365;
  int year = static_cast<int>(n400 * 400 + n100 * 100 + n4 * 4 + n1 + 1);
  // A quotient of 4 is the extra last day of a leap cycle, not a fifth year. Day 1460 gives n1 = 4
  // and year 5 above, but it is 31 December of year 4.
  if (n1 == 4 || n100 == 4) return {year - 1, 12, 31};
  // The fourth year of a 4-year group is leap, except in the last group of a century (n4 == 24),
  // unless that century closes the 400 years (n100 == 3).
  const bool leap = n1 == 3 && (n4 != 24 || n100 == 3);
  // An estimate that is either right or one month too high, which the test below corrects. Day 30
  // of a year gives 80 >> 5 = 2, but 31 days precede February, so it steps back to January and
  // yields the 31st.
  int month = static_cast<int>((n + 50) >> 5);
  int preceding = kDaysBeforeMonth[static_cast<std::size_t>(month)] + ((month > 2 && leap) ? 1 : 0);
  if (preceding > n) {
    --month;
    preceding -= (month == 2 && leap) ? 29 : kDaysInMonth[static_cast<std::size_t>(month)];
  }
  return {year, month, static_cast<int>(n - preceding + 1)};
}

// The last microsecond of 9999-12-31: the start of the day after it, less one.
const std::int64_t kMaxTicks = (ordinal(9999, 12, 31) + 1) * kUsPerDay - 1;

// Empty when the fields form a valid date-time, else the reason.
std::string check_fields(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  // The order matters: the day test looks up the month's length in a table, so the month must
  // already be known to be in 1..12.
  if (year < 1 || year > 9999) return "year " + std::to_string(year) + " is out of range";
  if (month < 1 || month > 12) return "month must be in 1..12";
  if (day < 1 || day > days_in_month(year, month)) return "day is out of range for month";
  if (hour < 0 || hour > 23) return "hour must be in 0..23";
  if (minute < 0 || minute > 59) return "minute must be in 0..59";
  if (second < 0 || second > 59) return "second must be in 0..59";
  if (microsecond < 0 || microsecond > 999999) return "microsecond must be in 0..999999";
  return {};
}

// Reads exactly `n` ASCII digits at `pos`; -1 when they are not there.
int read_digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Text that is too short gives -1 like a wrong character, so callers can probe past the end.
  // Signs and spaces are not accepted, and "0000" gives 0, which is left to the range checks.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// `width` is a minimum: shorter values get leading zeros, longer ones are not cut.
void append_padded(std::string& out, int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  out += buf;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  const std::string why = check_fields(year, month, day, hour, minute, second, microsecond);
  if (!why.empty()) throw ValueError(why);
  // Widened to 64 bits before multiplying, since a single day in microseconds already exceeds 32
  // bits.
  us_ = ordinal(year, month, day) * kUsPerDay +
        ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kUsPerSecond + microsecond;
}

DateTime DateTime::min() { return DateTime(TicksTag{}, 0); }
DateTime DateTime::max() { return DateTime(TicksTag{}, kMaxTicks); }

DateTime DateTime::from_ticks(std::int64_t t) {
  // The accessors divide and take remainders of the count, which gives correct fields only for
  // values that are not negative.
  if (t < 0 || t > kMaxTicks) throw ValueError("date value out of range");
  return DateTime(TicksTag{}, t);
}

int DateTime::year() const { return from_ordinal(us_ / kUsPerDay).y; }
int DateTime::month() const { return from_ordinal(us_ / kUsPerDay).m; }
int DateTime::day() const { return from_ordinal(us_ / kUsPerDay).d; }
// % and / bind equally and run left to right: first the time within the day, then whole hours.
// Minutes and seconds work the same way with the next larger unit.
int DateTime::hour() const { return static_cast<int>(us_ % kUsPerDay / (3600 * kUsPerSecond)); }
int DateTime::minute() const { return static_cast<int>(us_ % (3600 * kUsPerSecond) / (60 * kUsPerSecond)); }
int DateTime::second() const { return static_cast<int>(us_ % (60 * kUsPerSecond) / kUsPerSecond); }
int DateTime::microsecond() const { return static_cast<int>(us_ % kUsPerSecond); }

int DateTime::day_of_year() const {
  const std::int64_t n = us_ / kUsPerDay;
  const Ymd ymd = from_ordinal(n);
  // Counted from 1 January as day 1, so 1 March is 60 in a common year and 61 in a leap year.
  return static_cast<int>(n - ordinal(ymd.y, 1, 1)) + 1;
}

DateTime DateTime::operator+(std::chrono::microseconds d) const {
  const std::int64_t delta = d.count();
  // Checked before adding so that huge durations cannot overflow.
  if ((delta > 0 && delta > kMaxTicks - us_) || (delta < 0 && delta < -us_)) {
    throw ValueError("date value out of range");
  }
  return DateTime(TicksTag{}, us_ + delta);
}

DateTime DateTime::operator-(std::chrono::microseconds d) const {
  // INT64_MIN has no positive counterpart, so negating it below would overflow.
  if (d.count() == INT64_MIN) throw ValueError("date value out of range");
  return *this + std::chrono::microseconds(-d.count());
}

// Walks format and text together. Literal characters must match exactly, and each field takes a
// fixed number of digits, so "%m" reads "03" but not "3". There is no directive for fractions of a
// second here, although strftime() can write them with %f.
DateTime DateTime::strptime(std::string_view text, std::string_view format) {
  auto mismatch = [&](const std::string& why = {}) {
    std::string msg = "time data " + quoted(text) + " does not match format " + quoted(format);
    if (!why.empty()) msg += ": " + why;
    return ValueError(msg);
  };
  // Fields that the text does not give keep these values.
  int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, julian = -1;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char f = format[i];
    if (f != '%') {
      if (pos >= text.size() || text[pos] != f) throw mismatch();
      ++pos;
      continue;
    }
    // A format that ends in a single % is reported as an error of the format, not as a mismatch of
    // the text.
    if (++i >= format.size()) throw ValueError("stray % in format " + quoted(format));
    const char directive = format[i];
    if (directive == '%') {
      if (pos >= text.size() || text[pos] != '%') throw mismatch();
      ++pos;
      continue;
    }
    std::size_t width = 2;
    int* field = nullptr;
    switch (directive) {
      case 'Y':
        width = 4, field = &year;
        break;
      case 'm':
        field = &month;
        break;
      case 'd':
        field = &day;
        break;
      case 'H':
        field = &hour;
        break;
      case 'M':
        field = &minute;
        break;
      case 'S':
        field = &second;
        break;
      case 'j':
        width = 3, field = &julian;
        break;
      default:
        throw ValueError(std::string("unsupported directive %") + directive + " in format " + quoted(format));
    }
    const int v = read_digits(text, pos, width);
    if (v < 0) throw mismatch();
    *field = v;
    pos += width;
  }
  if (pos != text.size()) throw mismatch("unconverted data remains");
  // A day of the year replaces month and day, whatever the text gave for them. "2024060" with
  // "%Y%j" is 1 January plus 59 days, 29 February 2024.
  if (julian >= 0) {
    if (julian < 1 || julian > 366) throw mismatch("day of year must be in 001..366");
    if (year < 1 || year > 9999) throw mismatch("year " + std::to_string(year) + " is out of range");
    const std::string why = check_fields(year, 1, 1, hour, minute, second, 0);
    if (!why.empty()) throw mismatch(why);
    // Day 366 of a common year runs on into 1 January of the next year. For 9999 there is no next
    // year, and the range error becomes a mismatch that quotes the text.
    try {
      return DateTime(year, 1, 1, hour, minute, second) + std::chrono::days(julian - 1);
    } catch (const ValueError&) {
      throw mismatch("date value out of range");
    }
  }
  // Checked before constructing so that the error quotes both text and format, not just the bad
  // field.
  const std::string why = check_fields(year, month, day, hour, minute, second, 0);
  if (!why.empty()) throw mismatch(why);
  return DateTime(year, month, day, hour, minute, second);
}

std::string DateTime::strftime(std::string_view format) const {
  // Decoded once for %Y, %m and %d, since each accessor would repeat the whole calendar
  // calculation.
  const Ymd ymd = from_ordinal(us_ / kUsPerDay);
  std::string out;
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i >= format.size()) throw ValueError("stray % in format " + quoted(format));
    switch (format[i]) {
      case 'Y':
        append_padded(out, ymd.y, 4);
        break;
      case 'm':
        append_padded(out, ymd.m, 2);
        break;
      case 'd':
        append_padded(out, ymd.d, 2);
        break;
      case 'H':
        append_padded(out, hour(), 2);
        break;
      case 'M':
        append_padded(out, minute(), 2);
        break;
      case 'S':
        append_padded(out, second(), 2);
        break;
      case 'f':
        append_padded(out, microsecond(), 6);
        break;
      case 'j':
        append_padded(out, day_of_year(), 3);
        break;
      case '%':
        out += '%';
        break;
      default:
        throw ValueError(std::string("unsupported directive %") + format[i] + " in format " + quoted(format));
    }
  }
  return out;
}

std::string DateTime::isoformat(char sep) const {
  std::string out = strftime("%Y-%m-%d");
  out += sep;
  // The fraction appears only when it is not zero, and then with all six digits, so nothing stored
  // is lost.
  out += strftime(microsecond() != 0 ? "%H:%M:%S.%f" : "%H:%M:%S");
  return out;
}

// Text without an offset is taken as it stands; with one, the result is moved to UTC.
DateTime DateTime::fromisoformat(std::string_view text) { return parse_iso_datetime(text).to_utc(); }

double seconds_between(const DateTime& from, const DateTime& to) { return total_seconds(to - from); }

// The offset is how far local time is ahead of UTC, so it is subtracted: 12:00+02:00 becomes
// 10:00. A ValueError results when this leaves the supported years.
DateTime ZonedDateTime::to_utc() const { return utc_offset ? local - *utc_offset : local; }

std::string ZonedDateTime::isoformat(char sep) const {
  std::string out = local.isoformat(sep);
  // No offset prints nothing, while an offset of zero prints "+00:00"; the two stay
  // distinguishable.
  if (!utc_offset) return out;
  std::int64_t off = utc_offset->count();
  out += off < 0 ? '-' : '+';
  // The sign is already written, so the parts are taken from the magnitude. -19800 seconds gives 5
  // hours and 330 % 60 = 30 minutes, "-05:30"; a negative remainder would print a second sign.
  if (off < 0) off = -off;
  const std::int64_t secs = off / kUsPerSecond;
  append_padded(out, static_cast<int>(secs / 3600), 2);
  out += ':';
  append_padded(out, static_cast<int>(secs / 60 % 60), 2);
  if (off % (60 * kUsPerSecond) != 0) {
    out += ':';
    append_padded(out, static_cast<int>(secs % 60), 2);
    if (off % kUsPerSecond != 0) {
      out += '.';
      append_padded(out, static_cast<int>(off % kUsPerSecond), 6);
    }
  }
  return out;
}

ZonedDateTime parse_iso_datetime(std::string_view text) {
  const auto invalid = [&] { return ValueError("Invalid isoformat string: " + quoted(text)); };
  const int year = read_digits(text, 0, 4);
  const int month = read_digits(text, 5, 2);
  const int day = read_digits(text, 8, 2);
  // The digit tests come first: a day read at position 8 proves that the text has at least 10
  // characters, so text[4] and text[7] exist.
  if (year < 0 || month < 0 || day < 0 || text[4] != '-' || text[7] != '-') throw invalid();
  int hour = 0, minute = 0, second = 0, micro = 0;
  std::optional<std::chrono::microseconds> offset;
  std::size_t pos = 10;
  // A date alone is midnight without an offset. Anything after it must start with a separator and
  // an hour, so "2024-01-05Z" is refused.
  if (pos < text.size()) {
    ++pos;  // any one separator character
    hour = read_digits(text, pos, 2);
    if (hour < 0) throw invalid();
    pos += 2;
    auto next_is = [&](char c) { return pos < text.size() && text[pos] == c; };
    if (next_is(':')) {
      minute = read_digits(text, pos + 1, 2);
      if (minute < 0) throw invalid();
      pos += 3;
      if (next_is(':')) {
        second = read_digits(text, pos + 1, 2);
        if (second < 0) throw invalid();
        pos += 3;
        if (next_is('.')) {
          // Six digits are tried before three; the other way round "123456" would stop after "123"
          // and fail on the rest. Three digits are milliseconds, so "250" becomes 250000. Four
          // digits leave one over and are refused at the end.
          if (const int us = read_digits(text, pos + 1, 6); us >= 0) {
            micro = us;
            pos += 7;
          } else if (const int ms = read_digits(text, pos + 1, 3); ms >= 0) {
            micro = ms * 1000;
            pos += 4;
          } else {
            throw invalid();
          }
        }
      }
    }
    if (next_is('Z')) {
      // Z sets an offset of zero instead of leaving it empty, so the result still records that the
      // text named UTC.
      offset = std::chrono::microseconds(0);
      ++pos;
    } else if (next_is('+') || next_is('-')) {
      const bool negative = text[pos] == '-';
      const int oh = read_digits(text, pos + 1, 2);
      // Minutes and their colon are required: "+05" and "+0530" are both refused.
      if (oh < 0 || pos + 3 >= text.size() || text[pos + 3] != ':') throw invalid();
      const int om = read_digits(text, pos + 4, 2);
      if (om < 0) throw invalid();
      pos += 6;
      int os = 0, ous = 0;
      if (next_is(':')) {
        os = read_digits(text, pos + 1, 2);
        if (os < 0) throw invalid();
        pos += 3;
        if (next_is('.')) {
          ous = read_digits(text, pos + 1, 6);
          if (ous < 0) throw invalid();
          pos += 7;
        }
      }
      // Two digits can hold up to 99, so the parts are limited here, which keeps the offset below
      // 24 hours either way.
      if (oh > 23 || om > 59 || os > 59) throw invalid();
      const std::int64_t us = ((static_cast<std::int64_t>(oh) * 60 + om) * 60 + os) * kUsPerSecond + ous;
      offset = std::chrono::microseconds(negative ? -us : us);
    }
    // Catches whatever the optional parts did not consume.
    if (pos != text.size()) throw invalid();
  }
  // The constructor would refuse these fields too, but its message would not show the text.
  if (!check_fields(year, month, day, hour, minute, second, micro).empty()) throw invalid();
  return ZonedDateTime{DateTime(year, month, day, hour, minute, second, micro), offset};
}

}  // namespace vesk
