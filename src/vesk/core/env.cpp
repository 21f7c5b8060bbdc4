/*
 * Turns environment variables into typed values. The integer, float and boolean readers all take
 * their text from the one-argument env_str, so trimming and the test for emptiness happen in one
 * place. The _opt readers do the parsing, and the versions with a fallback only fill in for
 * nullopt, so malformed text still throws and does not fall back.
 */
#include "vesk/core/env.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"

namespace vesk {
namespace {

[[noreturn]] void bad(const std::string& name, const std::string& value, const char* what) {
  throw ValueError(name + " must be " + what + ", got '" + value + "'");
}

}  // namespace

std::optional<std::string> env_str(const std::string& name) {
  const char* raw = std::getenv(name.c_str());
  if (raw == nullptr) return std::nullopt;
  std::string v = strip(raw);
  // Tested after stripping, so a variable holding only blanks counts as unset.
  if (v.empty()) return std::nullopt;
  return v;
}

std::string env_str(const std::string& name, const std::string& fallback) {
  auto v = env_str(name);
  return v ? *v : fallback;
}

std::optional<long long> env_int_opt(const std::string& name) {
  auto v = env_str(name);
  if (!v) return std::nullopt;
  long long out = 0;
  const char* first = v->data();
  const char* last = v->data() + v->size();
  // std::from_chars accepts a minus sign but no plus sign, so "+5" is parsed from the "5".
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  // Trailing text such as "12x" and values beyond long long both end here.
  if (ec != std::errc() || ptr != last) bad(name, *v, "an integer");
  return out;
}

long long env_int(const std::string& name, long long fallback) {
  auto v = env_int_opt(name);
  return v ? *v : fallback;
}

std::optional<double> env_float_opt(const std::string& name) {
  auto v = env_str(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  double out = std::strtod(v->c_str(), &end);
  if (end != v->c_str() + v->size()) bad(name, *v, "a number");
  return out;
}

double env_float(const std::string& name, double fallback) {
  auto v = env_float_opt(name);
  return v ? *v : fallback;
}

bool env_bool(const std::string& name, bool fallback) {
  auto v = env_str(name);
  if (!v) return fallback;
  std::string w = lower(*v);
  if (w == "1" || w == "true" || w == "yes" || w == "on") return true;
  if (w == "0" || w == "false" || w == "no" || w == "off") return false;
  // The message quotes the text before lower-casing, as the user wrote it.
  bad(name, *v, "a boolean (1/0, true/false, yes/no, on/off)");
}

}  // namespace vesk
