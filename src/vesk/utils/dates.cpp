/*
 * Reads dates out of file names and CF reference texts, and turns dates into positions within a
 * global time range. Text is matched against fixed forms by small cursor and search helpers, then
 * handed to DateTime, whose ValueError is thrown again with the offending text in it. A date
 * becomes a fraction through time_position, which position_in clamps for both normalising
 * functions; the one that takes many frames also compares them with each other and refuses
 * different dates that end on one time. An absent bound falls back on a fixed default, and the
 * only state kept is those two constant dates.
 */
#include "vesk/utils/dates.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"
#include "vesk/core/text.hpp"

namespace vesk {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(s[pos + i])) return false;
  }
  return true;
}

// One element of a file-name pattern: a literal character or a run of digits.
struct Piece {
  // The zero doubles as the tag that tells the two kinds apart, so a pattern cannot ask for a NUL
  // character.
  char literal;        // 0 for a run of digits
  std::size_t digits;  // length of the run
};

// Leftmost position at which the pieces match, if any. No boundaries are
// required around a match.
std::optional<std::size_t> search(std::string_view s, std::initializer_list<Piece> pattern) {
  // The total length is summed first so that the start loop stops while the whole pattern still
  // fits; the literal comparison below indexes the text without a bounds check of its own and
  // relies on this.
  std::size_t length = 0;
  for (const Piece& p : pattern) length += p.literal ? 1 : p.digits;
  for (std::size_t start = 0; start + length <= s.size(); ++start) {
    std::size_t pos = start;
    bool ok = true;
    for (const Piece& p : pattern) {
      if (p.literal) {
        ok = s[pos] == p.literal;
        pos += 1;
      } else {
        ok = digits_at(s, pos, p.digits);
        pos += p.digits;
      }
      if (!ok) break;
    }
    if (ok) return start;
  }
  return std::nullopt;
}

// Drops whatever time the day carries. The hour equals that of the default bounds, so a name
// holding 2024-01-01 lands exactly on the default start and normalises to 0.
DateTime at_half_past_ten(const DateTime& day) { return DateTime(day.year(), day.month(), day.day(), 10, 30, 0); }

// The error for a form that is present in a name but holds no calendar date
// or time: it names the text as the name spells it, so that a caller
// reporting the file can say which date is impossible.
ValueError impossible_date(std::string_view matched, std::string_view why) {
  return ValueError(fmt::format("the date '{}' in the file name is impossible ({})", matched, why));
}

// `text` (the digits a form matched) read as `format`, else the error above.
DateTime parse_matched(std::string_view matched, const std::string& text, std::string_view format) {
  try {
    return DateTime::strptime(text, format);
  } catch (const ValueError& e) {
    // The parser's message ends in "...format '<format>': <why>"; the digits
    // were checked by the search, so a reason is always there.
    std::string why = e.what();
    // Searches from the right because the quoted format comes last before the reason; the 3 skips
    // the quote, the colon and the blank. A message without that mark is kept whole.
    if (const std::size_t k = why.rfind("': "); k != std::string::npos) why = why.substr(k + 3);
    throw impossible_date(matched, why);
  }
}

constexpr double kSecondsPerYear = 31557600.0;  // 365.25 days

// time_position clamped to [0, 1].
double position_in(const DateTime& dt, const DateTime& start, const DateTime& end) {
  const double t = time_position(dt, start, end);
  // An empty range has position 0 from time_position, so it passes through here as 0 for whatever
  // date is asked.
  return t < 1.0 ? (t > 0.0 ? t : 0.0) : 1.0;
}

// The range in force, and where a bound nobody gave came from.
std::string range_text(const DateTime& start, const DateTime& end, bool start_given, bool end_given) {
  std::string text = start.str() + " to " + end.str();
  if (!start_given && !end_given) {
    text += " (the default range: no global_start_date or global_end_date was given)";
  } else if (!start_given) {
    text += " (its start the default: no global_start_date was given)";
  } else if (!end_given) {
    text += " (its end the default: no global_end_date was given)";
  }
  return text;
}

}  // namespace

double time_position(const DateTime& dt, const DateTime& start, const DateTime& end) {
  const double span = seconds_between(start, end);
  // Over the default range of 366 days, 2024-07-02 10:30:00 lies 183 days in and gives 0.5. A date
  // before the start gives a negative value, one past the end a value above 1.
  return span != 0.0 ? seconds_between(start, dt) / span : 0.0;
}

const DateTime& default_start() {
  // Built at the first call, so it does not depend on the order in which static objects are
  // initialised, and alive until the program ends, so callers may bind references to it.
  static const DateTime d(2024, 1, 1, 10, 30, 0);
  return d;
}
const DateTime& default_end() {
  static const DateTime d(2025, 1, 1, 10, 30, 0);
  return d;
}

std::optional<DateTime> extract_date_from_filename(std::string_view name) {
  constexpr Piece D8{0, 8};
  // From the match, "_D" takes offsets 0 and 1, the date 2 to 9, the "T" 10 and the time 11 to 16.
  // The two digit runs are joined for the parser, while an error quotes all 15 characters from the
  // date to the time, "T" included.
  if (auto at = search(name, {{'_', 0}, {'D', 0}, D8, {'T', 0}, {0, 6}, {'_', 0}})) {
    std::string text(name.substr(*at + 2, 8));
    text += name.substr(*at + 11, 6);
    return parse_matched(name.substr(*at + 2, 15), text, "%Y%m%d%H%M%S");
  }
  // The closing underscore is part of the form: "_D20240315T1015_" fits neither this nor the form
  // above, and is picked up by the eight-digit form below as that day at 10:30:00.
  if (auto at = search(name, {{'_', 0}, {'D', 0}, D8, {'_', 0}})) {
    return at_half_past_ten(parse_matched(name.substr(*at + 2, 8), std::string(name.substr(*at + 2, 8)), "%Y%m%d"));
  }
  if (auto at = search(name, {{0, 4}, {'-', 0}, {0, 2}, {'-', 0}, {0, 2}})) {
    return at_half_past_ten(parse_matched(name.substr(*at, 10), std::string(name.substr(*at, 10)), "%Y-%m-%d"));
  }
  // A longer run is read from its first eight digits: 202403159 gives 20240315.
  if (auto at = search(name, {D8})) {
    return at_half_past_ten(parse_matched(name.substr(*at, 8), std::string(name.substr(*at, 8)), "%Y%m%d"));
  }
  // Compact year and day of year, "A2004001": a letter A that starts a word,
  // then exactly seven digits.
  for (std::size_t at = 0; at + 8 <= name.size(); ++at) {
    if (name[at] != 'A' || !digits_at(name, at + 1, 7)) continue;
    // "x.A2004001" and "_A2004001" pass, "MODA2004001" does not. The cast is needed because
    // isalnum is undefined for negative char values.
    if (at > 0 && std::isalnum(static_cast<unsigned char>(name[at - 1]))) continue;
    if (at + 8 < name.size() && is_digit(name[at + 8])) continue;
    const int year = std::stoi(std::string(name.substr(at + 1, 4)));
    const int doy = std::stoi(std::string(name.substr(at + 5, 3)));
    // Tested before a DateTime is built from the year, so that the error quotes the name's own
    // text.
    if (year < 1) throw impossible_date(name.substr(at, 8), "year 0 is out of range");
    const DateTime first(year, 1, 1);
    // The day number of 31 December is the length of the year, so A2024366 is 31 December 2024
    // while A2023366 is refused.
    if (doy < 1 || doy > (DateTime(year, 12, 31).day_of_year())) {
      throw impossible_date(name.substr(at, 8),
                            "day of year " + std::to_string(doy) + " outside " + std::to_string(year));
    }
    // Day 1 is 1 January itself, hence the subtraction: A2004061 is 60 days after it, 1 March
    // 2004.
    return at_half_past_ten(first.add_days(doy - 1));
  }
  return std::nullopt;
}

bool filename_has_time_of_day(std::string_view name) {
  // Must stay the same pattern as the first form of extract_date_from_filename. Only the shape is
  // tested, so a name with an impossible date still gives true here.
  return search(name, {{'_', 0}, {'D', 0}, {0, 8}, {'T', 0}, {0, 6}, {'_', 0}}).has_value();
}

double normalize_time(const DateTime& dt, const std::optional<DateTime>& global_start_date,
                      const std::optional<DateTime>& global_end_date) {
  // Each bound falls back on its own, so a given start can be paired with the default end.
  const DateTime& start = global_start_date ? *global_start_date : default_start();
  const DateTime& end = global_end_date ? *global_end_date : default_end();
  if (dt < start || dt > end) {
    vesk::lib_warn("Warning: Date {} is out of global bounds. Clamping.\n", dt.str());
  }
  return position_in(dt, start, end);
}

std::vector<double> normalize_frame_times(const std::vector<DateTime>& dates,
                                          const std::optional<DateTime>& global_start_date,
                                          const std::optional<DateTime>& global_end_date) {
  const DateTime& start = global_start_date ? *global_start_date : default_start();
  const DateTime& end = global_end_date ? *global_end_date : default_end();
  std::vector<double> t;
  t.reserve(dates.size());
  for (const DateTime& d : dates) t.push_back(position_in(d, start, end));
  // Must come before the minimum and maximum are taken: with no dates those iterators point at the
  // end and may not be dereferenced.
  if (dates.empty()) return t;

  // A lambda, so that the text is built only when an error or a warning needs it.
  const auto range = [&] { return range_text(start, end, global_start_date.has_value(), global_end_date.has_value()); };
  const auto [first, last] = std::minmax_element(dates.begin(), dates.end());

  // Frames in order of their time, then date: frames that share a time are neighbours.
  std::vector<std::size_t> order(dates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices rather than the frames, so the returned times stay in the order of the input.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return t[a] != t[b] ? t[a] < t[b] : dates[a] < dates[b]; });
  for (std::size_t lo = 0, hi = 0; lo < order.size(); lo = hi) {
    // [lo, hi): the frames at one time, in date order.
    const double at = t[order[lo]];
    // Within a group the dates ascend, so comparing each with the last one kept is enough to drop
    // repeats.
    std::vector<const DateTime*> distinct{&dates[order[lo]]};
    bool touches_bound = false;
    for (hi = lo; hi < order.size() && t[order[hi]] == at; ++hi) {
      const DateTime& d = dates[order[hi]];
      if (d != *distinct.back()) distinct.push_back(&d);
      touches_bound = touches_bound || d == start || d == end;
    }
    // Frames of one and the same date may share a time; only different dates are a clash.
    if (distinct.size() < 2) continue;
    const std::string names =
        distinct.size() > 2
            ? fmt::format("{}, {} and {} more", distinct[0]->str(), distinct[1]->str(), distinct.size() - 2)
            : fmt::format("{} and {}", distinct[0]->str(), distinct[1]->str());
    std::string where;
    // The group ascends, so its two ends decide for all of it. With the default range, 2023-05-01
    // and 2023-06-01 both clamp to 0 and take this branch. The last branch is left for cases such
    // as dates on both sides of an empty range.
    if (*distinct.front() < start && !(start < *distinct.back())) {
      where = fmt::format("lie {}before the start of the global range {}, which clamps them all to its start",
                          touches_bound ? "at or " : "", range());
    } else if (end < *distinct.back() && !(*distinct.front() < end)) {
      where = fmt::format("lie {}after the end of the global range {}, which clamps them all to its end",
                          touches_bound ? "at or " : "", range());
    } else {
      where = fmt::format("all get the normalised time {} over the global range {}", at, range());
    }
    // The bounds suggested are the earliest and latest of all the frames, not of this group, so
    // following the advice does not push another frame outside.
    throw ValueError(fmt::format(
        "Frames of different dates would train as one frame: {} {}; give global_start_date {} (or earlier) and "
        "global_end_date {} (or later) so that every frame keeps its own time",
        names, where, first->str(), last->str()));
  }

  // Runs only once no clash was found, so a refused set of frames prints no warnings first. Goes
  // through the input order and warns once per frame, repeated dates included.
  for (const DateTime& d : dates) {
    if (!(d < start || d > end)) continue;
    const bool early = d < start;
    vesk::lib_warn(
        "Warning: Date {} is out of global bounds ({}). Clamping it to the {}; give global_{}_date {} (or {}) to keep "
        "its place in time.\n",
        d.str(), range(), early ? "start" : "end", early ? "start" : "end", d.str(), early ? "earlier" : "later");
  }
  return t;
}

void check_global_range(const std::optional<DateTime>& global_start_date,
                        const std::optional<DateTime>& global_end_date) {
  // Equal bounds pass, and a range with one bound absent is not compared with the default.
  if (global_start_date && global_end_date && *global_end_date < *global_start_date) {
    throw ValueError(fmt::format("global_end_date {} is before global_start_date {}; the range of normalised time "
                                 "must end at or after its start",
                                 global_end_date->str(), global_start_date->str()));
  }
}

std::optional<std::int64_t> nearest_frame(const std::vector<double>& times, double t) {
  std::optional<std::int64_t> frame;
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < times.size(); ++k) {
    const double d = std::fabs(times[k] - t);
    // Written as a negation so that a NaN distance is skipped too; with a NaN instant no frame is
    // ever chosen.
    if (!(d < best)) continue;
    // Nearer by more than the rounding of the times only: an instant halfway
    // between two frames is a tie whichever way its position rounded, and of
    // equally near frames the first stays.
    if (frame) {
      // The slack grows with the size of the numbers compared, so one rule serves fractions and
      // large second counts. For times 0.1 and 0.3 and the instant 0.2, the distances come out as
      // 0.1 and 0.09999999999999998; the gap is within the slack and the first frame stays.
      const double scale =
          std::max({std::fabs(t), std::fabs(times[k]), std::fabs(times[static_cast<std::size_t>(*frame)])});
      if (best - d <= 4.0 * std::numeric_limits<double>::epsilon() * scale) continue;
    }
    best = d;
    frame = static_cast<std::int64_t>(k);
  }
  return frame;
}

void append_year_file_dates(std::int64_t year, std::vector<DateTime>& dates) {
  // Checked on the 64-bit value, before the cast to int below could change it.
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
  const DateTime first(static_cast<int>(year), 1, 1);
  // Appends without clearing. The last frame starts 360 days after 1 January: 27 December, or 26
  // December in a leap year.
  for (int b = 0; b < kYearFileFrames; ++b) dates.push_back(first + std::chrono::days(kYearFileStepDays * b));
}

bool is_year_file_time_axis(const std::vector<DateTime>& stamps) {
  const auto n = static_cast<std::size_t>(kYearFileFrames);
  // A partial year is refused here, which also guarantees that each comparison below has a full
  // year of stamps to read.
  if (stamps.empty() || stamps.size() % n != 0) return false;
  std::vector<DateTime> want;
  for (std::size_t y = 0; y < stamps.size(); y += n) {
    // Years may be skipped but not repeated or reversed: the first stamp of a year must lie after
    // the last stamp of the one before.
    if (y > 0 && !(stamps[y - 1] < stamps[y])) return false;
    want.clear();
    append_year_file_dates(stamps[y].year(), want);
    if (!std::equal(want.begin(), want.end(), stamps.begin() + static_cast<std::ptrdiff_t>(y))) return false;
  }
  return true;
}

double denormalize_time_to_year_fraction(double t_val, const DateTime& global_start_date,
                                         const DateTime& global_end_date) {
  const double span = seconds_between(global_start_date, global_end_date);
  const double seconds = t_val * span;
  // The start date counts only through the length of the range: 0.5 of a 366-day range is 183 /
  // 365.25 years, so about 2000.501 whatever the start.
  return 2000 + seconds / kSecondsPerYear;
}

namespace {

// Reads a run of `least` to `most` decimal digits at `pos`.
std::optional<int> cf_digits(std::string_view s, std::size_t& pos, std::size_t least, std::size_t most) {
  std::size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < most && std::isdigit(static_cast<unsigned char>(s[pos + n]))) {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  // The cursor moves only on success, so a caller may try another reading from the same place. A
  // run longer than `most` is cut, and the rest is left for the caller: "20000-1-1" reads 2000 and
  // then fails on the missing dash.
  if (n < least) return std::nullopt;
  pos += n;
  return v;
}

bool cf_take(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

void cf_blanks(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
}

}  // namespace

// Walks one cursor through date, time and zone, each step consuming what it recognises. Whatever
// is left at the end makes the text invalid, so the steps need not look ahead for stray
// characters.
DateTime cf_reference_date(std::string_view text) {
  const auto bad = [&] { return ValueError("not a CF reference date: '" + std::string(text) + "'"); };
  std::size_t pos = 0;
  cf_blanks(text, pos);
  const auto year = cf_digits(text, pos, 1, 4);
  if (!year || !cf_take(text, pos, '-')) throw bad();
  const auto month = cf_digits(text, pos, 1, 2);
  if (!month || !cf_take(text, pos, '-')) throw bad();
  const auto day = cf_digits(text, pos, 1, 2);
  if (!day) throw bad();
  int hour = 0, minute = 0, second = 0, micro = 0;
  // A time of day follows a "T" or blanks; a zone may follow the date alone.
  const std::size_t after_date = pos;
  const bool t_sep = cf_take(text, pos, 'T') || cf_take(text, pos, 't');
  if (!t_sep) cf_blanks(text, pos);
  // A trial cursor: digits count as an hour only if a fitting character or the end follows. In
  // "2000-1-1 +5" there is no digit at this place, so the time stays 00:00:00 and the "+5" is left
  // for the zone.
  std::size_t at = pos;
  if (const auto h = cf_digits(text, at, 1, 2); h && (at == text.size() || text[at] == ':' || text[at] == ' ' ||
                                                     text[at] == 'Z' || text[at] == '+' || text[at] == '-')) {
    hour = *h;
    pos = at;
    if (cf_take(text, pos, ':')) {
      const auto m = cf_digits(text, pos, 1, 2);
      if (!m) throw bad();
      minute = *m;
      if (cf_take(text, pos, ':')) {
        const auto sec = cf_digits(text, pos, 1, 2);
        if (!sec) throw bad();
        second = *sec;
        if (cf_take(text, pos, '.')) {
          // Digits past the microsecond say nothing this clock can hold.
          std::size_t n = 0;
          while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            // Digits after the sixth are counted and skipped, not rounded: ".1234567" gives 123456
            // microseconds.
            if (n < 6) micro = micro * 10 + (text[pos] - '0');
            ++n;
            ++pos;
          }
          if (n == 0) throw bad();
          // Pads a short fraction to six digits: ".5" is read as 5 and becomes 500000.
          for (std::size_t k = n; k < 6; ++k) micro *= 10;
        }
      }
    }
  } else if (t_sep) {
    // A "T" promises a time of day, so one without a readable hour is an error, whereas blanks
    // alone may simply lead to a zone.
    throw bad();
  } else {
    pos = after_date;
  }
  cf_blanks(text, pos);
  std::int64_t offset_minutes = 0;
  if (cf_take(text, pos, 'Z') || cf_take(text, pos, 'z')) {
  } else if (const std::string zone = lower(std::string(text.substr(pos, 3))); zone == "utc" || zone == "gmt") {
    pos += 3;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const std::size_t start = pos;
    // Takes two digits where it can: "+5" is five hours, but "+530" reads 53 hours and is refused
    // by the range check below.
    const auto hh = cf_digits(text, pos, 1, 2);
    if (!hh) throw bad();
    int mm = 0;
    if (cf_take(text, pos, ':')) {
      const auto m = cf_digits(text, pos, 2, 2);
      if (!m) throw bad();
      mm = *m;
    } else if (pos - start == 2) {
      // "+0530": two digits of hours, then two of minutes.
      if (const auto m = cf_digits(text, pos, 2, 2)) mm = *m;
    }
    if (*hh > 23 || mm > 59) throw bad();
    // The sign covers hours and minutes together: "-0530" gives -330, not -300 plus 30.
    offset_minutes = sign * (std::int64_t{*hh} * 60 + mm);
  }
  cf_blanks(text, pos);
  if (pos != text.size()) throw bad();
  try {
    // Subtracting the offset turns local time into UTC: 2000-01-01 00:00 at "+05:30" becomes
    // 1999-12-31 18:30. Field ranges such as month 13 are left to DateTime, whose ValueError is
    // replaced by one quoting the whole text.
    return DateTime(*year, *month, *day, hour, minute, second, micro) - std::chrono::minutes(offset_minutes);
  } catch (const ValueError&) {
    throw bad();
  }
}

}  // namespace vesk
