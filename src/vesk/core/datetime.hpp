#pragma once

// Calendar date-times without time zone: proleptic Gregorian calendar, years
// 1 to 9999, microsecond resolution. Every date rule of the library (file-name
// dates, stored ISO texts, frame dates of yearly stacks, normalised time) is
// built on this one type so that all modules agree on parsing and arithmetic.
//
// Values with a UTC offset only exist while a text is parsed: ZonedDateTime
// keeps the wall-clock time and the offset apart, so a caller can either keep
// the clock time as written or convert to UTC. DateTime::fromisoformat converts
// to UTC, which keeps durations between texts with different offsets right.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

class DateTime {
 public:
  // 0001-01-01 00:00:00.
  DateTime() = default;
  // Fields as written on a calendar; an impossible date or time is a ValueError.
  explicit DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int microsecond = 0);

  static DateTime min();  // 0001-01-01 00:00:00
  static DateTime max();  // 9999-12-31 23:59:59.999999

  int year() const;
  int month() const;
  int day() const;
  int hour() const;
  int minute() const;
  int second() const;
  int microsecond() const;
  // 1 for 1 January.
  int day_of_year() const;

  // Microseconds since 0001-01-01 00:00:00: a total order and exact arithmetic.
  std::int64_t ticks() const { return us_; }
  static DateTime from_ticks(std::int64_t microseconds_since_year_1);

  // Shifts by a duration (std::chrono::days, seconds, ... convert implicitly).
  // Leaving years 1 to 9999 is a ValueError.
  DateTime operator+(std::chrono::microseconds d) const;
  DateTime operator-(std::chrono::microseconds d) const;
  DateTime& operator+=(std::chrono::microseconds d) { return *this = *this + d; }
  DateTime& operator-=(std::chrono::microseconds d) { return *this = *this - d; }
  DateTime add_seconds(std::int64_t s) const { return *this + std::chrono::seconds(s); }
  DateTime add_microseconds(std::int64_t us) const { return *this + std::chrono::microseconds(us); }
  DateTime add_days(std::int64_t d) const { return *this + std::chrono::days(d); }
  // Exact signed difference *this - other.
  std::chrono::microseconds operator-(const DateTime& other) const {
    return std::chrono::microseconds(us_ - other.us_);
  }

  friend auto operator<=>(const DateTime&, const DateTime&) = default;

  // Reads `text` against `format`; the whole text must be consumed.
  // Directives: %Y (four digits, 0001-9999), %m, %d, %H, %M, %S (two digits
  // each), %j (three digits, 001-366, counted from 1 January; a day 366 of a
  // common year is 1 January of the next), %% and literal characters.
  // A mismatch or an impossible date or time is a ValueError.
  static DateTime strptime(std::string_view text, std::string_view format);

  // Writes with %Y %m %d %H %M %S %f (six digits) %j %% and literal characters.
  // Years are written with four digits.
  std::string strftime(std::string_view format) const;

  // "YYYY-MM-DDTHH:MM:SS" with ".ffffff" when the microseconds are not zero.
  std::string isoformat(char sep = 'T') const;
  // isoformat(' '): "2024-01-01 10:30:00".
  std::string str() const { return isoformat(' '); }

  // ISO 8601 text to a date-time without zone; a "Z" or "+HH:MM" offset is
  // applied, giving the UTC clock time. Forms accepted: see parse_iso_datetime.
  static DateTime fromisoformat(std::string_view text);

 private:
  struct TicksTag {};
  DateTime(TicksTag, std::int64_t ticks) : us_(ticks) {}
  std::int64_t us_ = 0;
};

// Seconds from `from` to `to` (negative when `to` is earlier): the exact
// difference in microseconds divided by 1e6.
double seconds_between(const DateTime& from, const DateTime& to);

inline double total_seconds(std::chrono::microseconds d) { return static_cast<double>(d.count()) / 1e6; }

// A parsed ISO text: the clock time as written and its UTC offset, if any.
struct ZonedDateTime {
  DateTime local;
  std::optional<std::chrono::microseconds> utc_offset;

  // The same instant as a UTC clock time; `local` when there is no offset.
  DateTime to_utc() const;
  // local.isoformat(sep) followed by "+HH:MM" ("+HH:MM:SS[.ffffff]" when the
  // offset has seconds) when there is an offset.
  std::string isoformat(char sep = 'T') const;
};

// ISO 8601 extended text: "YYYY-MM-DD", optionally followed by one separator
// character ("T", a blank, ...) and "HH", "HH:MM" or "HH:MM:SS", the last
// optionally with "." and three or six fraction digits, then optionally "Z"
// or a UTC offset "+HH:MM"/"-HH:MM" (":SS" and ".ffffff" allowed). A date
// alone is midnight. Anything else is a ValueError "Invalid isoformat string: '...'".
ZonedDateTime parse_iso_datetime(std::string_view text);

}  // namespace vesk
