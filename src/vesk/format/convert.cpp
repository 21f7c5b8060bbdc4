/*
 * Turns loosely typed JSON values into text, integers, floats and truth values, and words the
 * errors for values that do not fit. The conversion functions dispatch on the JSON type; texts go
 * on to parse_int_text or parse_float_text, whose empty result the caller turns into a ValueError
 * carrying the key. A wrong type ends in conversion_type_error instead. Text shown in messages
 * passes through quoted, which decodes it as UTF-8 and escapes what cannot be printed. There is no
 * shared mutable state, so calls may come in any order.
 */
#include "vesk/format/convert.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "vesk/core/errors.hpp"
#include "vesk/core/text.hpp"

namespace vesk::format_detail {
namespace {

// The casts matter: std::tolower is undefined for a negative char, which a byte of 0x80 or more
// can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte fixes the length. 0xC0 and 0xC1 are left out because they could only start
  // overlong forms, 0xF5 and above because they would exceed U+10FFFF, and 0x80 to 0xBF because
  // they are continuation bytes.
  std::size_t len = b0 < 0x80                    ? 1
                    : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
                    : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                    : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                                 : 0;
  // Also catches a sequence cut off by the end of the text, so the loop below cannot read past it.
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. E2 82 AC gives
  // 0x2, then 0x82, then 0x20AC.
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // The lead byte alone cannot rule out overlong forms such as E0 80 80, surrogates, or values
  // past U+10FFFF such as F4 90 80 80, so the finished code point is checked.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Besides control characters this refuses the no-break space, the soft hyphen, zero-width and
// direction marks, line separators, the byte order mark and private-use ranges: they would be
// invisible or could reorder a message. Unassigned code points outside these ranges count as
// printable.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)) return false;
  if (cp == 0xFEFF || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;
  return true;
}

// Builds messages such as: integer expected for "size", got list. Being [[noreturn]], it lets the
// converters end on this call without a return value.
[[noreturn]] void conversion_type_error(const Json& v, std::string_view key, std::string_view want) {
  throw TypeError(std::string(want) + " expected for \"" + std::string(key) + "\", got " + type_name(v));
}

}  // namespace

std::string quoted(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Only a text with single quotes and no double quotes switches to double quotes. With both kinds
  // present the single quote stays the delimiter and is escaped inside.
  const char q = (has_single && !has_double) ? '"' : '\'';
  static const char* const hex = "0123456789abcdef";
  std::string out(1, q);
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {  // a stray byte: show it rather than pass it on
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0xF]);
      // Moves on by one byte only, so a valid character right after the stray byte is still
      // decoded: E2 followed by 41 comes out as \xe2A.
      ++i;
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<std::uint32_t>(q)) {
      out.push_back('\\');
      out.push_back(q);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      int digits = cp < 0x100 ? 2 : cp < 0x10000 ? 4 : 8;
      out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
      for (int k = digits - 1; k >= 0; --k) out.push_back(hex[(cp >> (4 * k)) & 0xF]);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out.push_back(q);
  return out;
}

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    // Reached by the remaining JSON kinds, such as binary values.
    default:
      return "bytes";
  }
}

void require_object(const Json& d, std::string_view arg, std::string_view record) {
  if (!d.is_object()) {
    throw TypeError(std::string(record) + ": argument '" + std::string(arg) + "' must be a dict, not " + type_name(d));
  }
}

// The result refers into `d`, so it is valid only while `d` lives and is not changed.
const Json& require_key(const Json& d, std::string_view key) {
  auto it = d.find(key);
  if (it == d.end()) throw KeyError("missing key " + format_detail::quoted(key));
  return *it;
}

bool has_value(const Json& d, std::string_view key) {
  auto it = d.find(key);
  return it != d.end() && !it->is_null();
}

// A flag is refused here, although to_int and to_float accept one. NaN and the infinities are
// spelled out by hand, in words that parse_float_text reads back.
std::string to_text(const Json& v, std::string_view key) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return json_dumps(v);
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    return json_dumps(v);
  }
  conversion_type_error(v, key, "text");
}

std::int64_t to_int(const Json& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the is_number_integer test, which is true for unsigned values too; reading a
  // value above the int64 maximum as signed would wrap it to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("integer out of range for \"" + std::string(key) + "\": " + std::to_string(u));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    // Truncation comes before the range test, so 2.9 gives 2 and -2.9 gives -2.
    const double x = std::trunc(v.get<double>());
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer for \"" + std::string(key) + "\"");
    // Both limits are powers of two and exact as doubles. The upper one is 2^63 itself and
    // excluded, since the largest int64 has no exact double. Infinities fail here as well; casting
    // such a value would be undefined.
    if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0)) {
      throw ValueError("integer out of range for \"" + std::string(key) + "\": " + json_dumps(v));
    }
    return static_cast<std::int64_t>(x);
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto r = parse_int_text(s)) return *r;
    throw ValueError("invalid literal for int() with base 10: " + format_detail::quoted(s) + " (\"" + std::string(key) +
                     "\")");
  }
  conversion_type_error(v, key, "integer");
}

double to_float(const Json& v, std::string_view key) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (auto r = parse_float_text(s)) return *r;
    throw ValueError("could not convert string to float: " + format_detail::quoted(s) + " (\"" + std::string(key) +
                     "\")");
  }
  conversion_type_error(v, key, "number");
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN counts as true
    case Json::value_t::string:
      // Json::empty() is false for every text, "" included.
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

const Json& require_list(const Json& v, std::string_view key) {
  if (!v.is_array()) conversion_type_error(v, key, "list");
  return v;
}

// The grammar is checked by hand before std::from_chars runs, because that function alone would
// stop quietly at trailing characters and accept forms such as "nan(x)". The sign is taken off
// first since from_chars takes no leading plus; a second sign, as in "+-5", then fails the digit
// scan.
std::optional<double> parse_float_text(std::string_view text) {
  std::string_view s = strip_view(text);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  // The sign of a NaN is dropped.
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Digits, an optional fraction (either side of the point may be empty, not
  // both) and an optional exponent; nothing else.
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // Accepts "5." and ".5" but not ".", "e5" or an empty rest after a sign.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    const std::size_t e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign goes on last, so "-0" yields negative zero.
  return neg ? -value : value;
}

std::optional<std::int64_t> parse_int_text(std::string_view text) {
  std::string_view s = strip_view(text);
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Having only digits left means from_chars below can fail on overflow alone.
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::uint64_t mag = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (r.ec != std::errc()) return std::nullopt;
  if (neg) {
    if (mag > 9223372036854775808ULL) return std::nullopt;
    // The magnitude 2^63 is valid only when negative and has no positive int64 counterpart, so it
    // maps straight to the minimum instead of being negated.
    return mag == 9223372036854775808ULL ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  }
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

}  // namespace vesk::format_detail
