#include "vesk/utils/dates.hpp"

#include <cctype>
#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/core/library_output.hpp"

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
  char literal;        // 0 for a run of digits
  std::size_t digits;  // length of the run
};

// Leftmost position at which the pieces match, if any. No boundaries are
// required around a match.
std::optional<std::size_t> search(std::string_view s, std::initializer_list<Piece> pattern) {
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

DateTime at_half_past_ten(const DateTime& day) { return DateTime(day.year(), day.month(), day.day(), 10, 30, 0); }

constexpr double kSecondsPerYear = 31557600.0;  // 365.25 days

}  // namespace

const DateTime& default_start() {
  static const DateTime d(2024, 1, 1, 10, 30, 0);
  return d;
}
const DateTime& default_end() {
  static const DateTime d(2025, 1, 1, 10, 30, 0);
  return d;
}

std::optional<DateTime> extract_date_from_filename(std::string_view name) {
  constexpr Piece D8{0, 8};
  if (auto at = search(name, {{'_', 0}, {'D', 0}, D8, {'T', 0}, {0, 6}, {'_', 0}})) {
    std::string text(name.substr(*at + 2, 8));
    text += name.substr(*at + 11, 6);
    return DateTime::strptime(text, "%Y%m%d%H%M%S");
  }
  if (auto at = search(name, {{'_', 0}, {'D', 0}, D8, {'_', 0}})) {
    return at_half_past_ten(DateTime::strptime(name.substr(*at + 2, 8), "%Y%m%d"));
  }
  if (auto at = search(name, {{0, 4}, {'-', 0}, {0, 2}, {'-', 0}, {0, 2}})) {
    return at_half_past_ten(DateTime::strptime(name.substr(*at, 10), "%Y-%m-%d"));
  }
  if (auto at = search(name, {D8})) {
    return at_half_past_ten(DateTime::strptime(name.substr(*at, 8), "%Y%m%d"));
  }
  // Compact year and day of year, "A2004001": a letter A that starts a word,
  // then exactly seven digits.
  for (std::size_t at = 0; at + 8 <= name.size(); ++at) {
    if (name[at] != 'A' || !digits_at(name, at + 1, 7)) continue;
    if (at > 0 && std::isalnum(static_cast<unsigned char>(name[at - 1]))) continue;
    if (at + 8 < name.size() && is_digit(name[at + 8])) continue;
    const int year = std::stoi(std::string(name.substr(at + 1, 4)));
    const int doy = std::stoi(std::string(name.substr(at + 5, 3)));
    const DateTime first(year, 1, 1);
    if (doy < 1 || doy > (DateTime(year, 12, 31).day_of_year())) {
      throw ValueError("day of year " + std::to_string(doy) + " outside " + std::to_string(year) + " in '" +
                       std::string(name) + "'");
    }
    return at_half_past_ten(first.add_days(doy - 1));
  }
  return std::nullopt;
}

bool filename_has_time_of_day(std::string_view name) {
  return search(name, {{'_', 0}, {'D', 0}, {0, 8}, {'T', 0}, {0, 6}, {'_', 0}}).has_value();
}

double normalize_time(const DateTime& dt, const std::optional<DateTime>& global_start_date,
                      const std::optional<DateTime>& global_end_date) {
  const DateTime& start = global_start_date ? *global_start_date : default_start();
  const DateTime& end = global_end_date ? *global_end_date : default_end();
  if (dt < start || dt > end) {
    vesk::lib_warn("Warning: Date {} is out of global bounds. Clamping.\n", dt.str());
  }
  const double delta = seconds_between(start, dt);
  const double span = seconds_between(start, end);
  if (span == 0.0) return 0.0;
  double t = delta / span;
  t = t < 1.0 ? t : 1.0;
  return t > 0.0 ? t : 0.0;
}

double denormalize_time_to_year_fraction(double t_val, const DateTime& global_start_date,
                                         const DateTime& global_end_date) {
  const double span = seconds_between(global_start_date, global_end_date);
  const double seconds = t_val * span;
  return 2000 + seconds / kSecondsPerYear;
}

}  // namespace vesk
