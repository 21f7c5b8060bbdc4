/*
 * Writes Json values as text and reads text back into Json. Writing recurses through write_value,
 * which appends to a single output string. Reading is a recursive descent in Parser, whose methods
 * share one cursor over the input and stop at the first error with a ValueError giving the
 * position. Both directions check strings with the same UTF-8 test, so what the reader stores in a
 * string can be written again. NaN and the infinities go beyond standard JSON and are handled as
 * bare words on both sides.
 */
#include "vesk/core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "vesk/core/errors.hpp"
#include "vesk/core/repr.hpp"

namespace vesk {
namespace {

// ---------------------------------------------------------------- UTF-8 ----

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not
// valid (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  // 0xC0 and 0xC1 could only start overlong forms and bytes above 0xF4 only code points past the
  // Unicode range, so none of them is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // E0 80 80 decodes to 0 and is refused as overlong; F4 90 80 80 decodes to 0x110000 and is
  // refused as too large. Two-byte forms need no test because a lead of 0xC2 already gives at
  // least 0x80.
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return len;
}

// Does not validate: the caller must have excluded surrogates and values above 0x10FFFF. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// --------------------------------------------------------------- writer ----

void write_string(std::string& out, std::string_view s) {
  static const char* const hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Non-ASCII characters are copied as they are, not escaped, and a whole sequence at a time so
    // that no continuation byte is examined alone.
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(s, i);
      if (len == 0) throw ValueError("cannot write JSON: string holds invalid UTF-8 at byte " + std::to_string(i));
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Non-finite values use the tokens other readers of our files accept.
std::string format_double(double v) {
  // NaN and infinities are filtered out first, so float_repr only receives finite numbers.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return float_repr(v);
}

// A negative indent puts everything on one line, as in {"a": [1, 2]}; zero or more starts a new
// line for each item. `level` is the nesting depth of v itself, so its items are indented by level
// + 1 steps and its closing bracket by level steps.
void write_value(std::string& out, const Json& v, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64 maximum would not survive a
      // signed read.
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
    case Json::value_t::object: {
      const bool is_obj = v.is_object();
      // Empty containers stay as "{}" or "[]" in multi-line output too; past this point at least
      // one item is written.
      if (v.empty()) {
        out += is_obj ? "{}" : "[]";
        return;
      }
      out.push_back(is_obj ? '{' : '[');
      const bool multiline = indent >= 0;
      // Call only when multiline is true: a negative indent cast to size_t would ask for an
      // enormous run of blanks.
      auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
      };
      bool first = true;
      if (is_obj) {
        for (const auto& [key, item] : v.items()) {
          // The multi-line separator has no blank after the comma, as a line break follows and
          // would leave trailing space.
          if (!first) out += multiline ? "," : ", ";
          first = false;
          if (multiline) newline(level + 1);
          write_string(out, key);
          out += ": ";
          write_value(out, item, indent, level + 1);
        }
      } else {
        for (const auto& item : v) {
          if (!first) out += multiline ? "," : ", ";
          first = false;
          if (multiline) newline(level + 1);
          write_value(out, item, indent, level + 1);
        }
      }
      if (multiline) newline(level);
      out.push_back(is_obj ? '}' : ']');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw TypeError(std::string("cannot write a JSON value of type ") + v.type_name());
}

// --------------------------------------------------------------- reader ----

// Deep nesting in outside input must not exhaust the stack.
constexpr int kMaxDepth = 512;

// Each parse method starts with i_ on the first character of its item and leaves it just behind
// the last one; whitespace between items is skipped by the containers and by parse_document.
// Errors leave through fail, which throws, so a partly built value is never returned.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Json parse_document() {
    if (s_.size() >= 3 && s_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    }
    skip_ws();
    Json v = parse_value(0);
    skip_ws();
    // Only whitespace may follow the value: "1 2" fails here with the position of the 2.
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& msg, std::size_t at) const {
    // Line, column and offset count characters, not bytes.
    std::size_t line = 1, col = 1, chars = 0;
    for (std::size_t k = 0; k < at && k < s_.size(); ++k) {
      const auto c = static_cast<unsigned char>(s_[k]);
      // Continuation bytes add neither a character nor a column. For ["é" 1] the missing comma is
      // noticed at byte 6 and reported as column 6, char 5. The scan from the start of the text
      // costs time only on failure.
      if ((c & 0xC0u) == 0x80u) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    throw ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char " +
                     std::to_string(chars) + ")");
  }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Moves the cursor only on a full match and does not look at what follows, so "nullx" yields
  // null and the x is rejected by the caller's next check.
  bool match(std::string_view word) {
    if (s_.compare(i_, word.size(), word) == 0) {
      i_ += word.size();
      return true;
    }
    return false;
  }

  Json parse_value(int depth) {
    if (i_ >= s_.size()) fail("Expecting value", i_);
    const char c = s_[i_];
    switch (c) {
      case '{':
        // The outermost container gets depth 1, so 512 nested containers are accepted and the
        // 513th is refused.
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 'n':
        if (match("null")) return Json(nullptr);
        break;
      case 't':
        if (match("true")) return Json(true);
        break;
      case 'f':
        if (match("false")) return Json(false);
        break;
      case 'N':
        if (match("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Tried before parse_number, which needs a digit after the minus sign and would refuse the
        // word.
        if (match("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    fail("Expecting value", i_);
  }

  // First finds where the number ends by the JSON grammar, then converts exactly that range.
  // Integers without fraction or exponent stay integers where they fit in 64 bits; the rest become
  // doubles.
  Json parse_number() {
    const std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') fail("Expecting value", start);
    // A leading zero ends the integer part, so "012" reads as 0 and the leftover "12" makes the
    // caller fail.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    bool is_float = false;
    // The point is taken only with a digit behind it; for "1." the number ends before the point.
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      is_float = true;
      i_ += 2;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // Looks ahead with k and commits to i_ only once an exponent digit is found, so "1e+" stops
      // before the e.
      std::size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
        i_ = k;
        is_float = true;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (!is_float) {
      if (s_[start] == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Json(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) {
          // Values that fit are stored as signed, whatever their sign, and only larger ones as
          // unsigned: 9223372036854775807 is signed, 9223372036854775808 is unsigned.
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(v));
          }
          return Json(v);
        }
      }
      // Integers beyond 64 bits: the nearest double is the best we can hold.
    }
    double d = 0.0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as an infinity and underflow as a zero, as other
      // readers of these files do.
      const std::string_view txt(first, static_cast<std::size_t>(last - first));
      // from_chars leaves d unchanged when out of range, so the result is chosen from the text:
      // "-1e400" becomes negative infinity and "-1e-400" becomes -0.0.
      const std::size_t e = txt.find_first_of("eE");
      const bool neg_exp = e != std::string_view::npos && e + 1 < txt.size() && txt[e + 1] == '-';
      const bool neg = txt[0] == '-';
      if (neg_exp) {
        d = neg ? -0.0 : 0.0;
      } else {
        d = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      }
    } else if (r.ec != std::errc() || r.ptr != last) {
      fail("Expecting value", start);
    }
    return Json(d);
  }

  // Takes the index of the first hex digit and leaves i_ alone, so the caller can inspect a second
  // escape before deciding to consume it. Errors point at the u, one position earlier.
  unsigned parse_hex4(std::size_t at) {
    if (at + 4 > s_.size()) fail("Invalid \\uXXXX escape", at - 1);
    unsigned v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char h = s_[k];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        fail("Invalid \\uXXXX escape", at - 1);
      }
    }
    return v;
  }

  // Decodes both property names and string values, starting on the opening quote. An unterminated
  // string is reported at that quote, not at the end of the text.
  std::string parse_string() {
    const std::size_t start = i_;
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) fail("Unterminated string starting at", start);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", start);
        const char e = s_[i_ + 1];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::uint32_t cp = parse_hex4(i_ + 2);
            i_ += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              const unsigned lo = parse_hex4(i_ + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i_ += 6;
              }
            }
            // A lone surrogate has no UTF-8 form; refuse it rather than
            // store bytes that no later writer could reproduce.
            if (cp >= 0xD800 && cp <= 0xDFFF) fail("Unpaired surrogate in \\uXXXX escape", i_ - 6);
            append_utf8(out, cp);
            continue;
          }
          default:
            fail("Invalid \\escape", i_);
        }
        i_ += 2;
        continue;
      }
      // Raw control characters, line breaks included, are only allowed in escaped form.
      if (c < 0x20) fail("Invalid control character at", i_);
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      const std::size_t len = utf8_sequence_length(s_, i_);
      if (len == 0) fail("Invalid UTF-8 byte", i_);
      out.append(s_.substr(i_, len));
      i_ += len;
    }
  }

  Json parse_object(int depth) {
    if (depth > kMaxDepth) fail("JSON nested too deeply", i_);
    ++i_;  // '{'
    Json obj = Json::object();
    skip_ws();
    // Only an empty object may close here. After a comma the loop insists on another quoted name,
    // so a trailing comma as in {"a":1,} is an error.
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return obj;
    }
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes", i_);
      std::string key = parse_string();
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      // A repeated key keeps its first position and takes the last value.
      obj[key] = parse_value(depth);
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return obj;
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  Json parse_array(int depth) {
    if (depth > kMaxDepth) fail("JSON nested too deeply", i_);
    ++i_;  // '['
    Json arr = Json::array();
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    while (true) {
      // After a comma a value is required, so [1,] fails in parse_value on the closing bracket.
      arr.push_back(parse_value(depth));
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return arr;
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  // A view, not a copy: the text must outlive the parser.
  std::string_view s_;
  // Byte offset of the next unread character. It never passes s_.size(), which match depends on,
  // since string_view::compare throws for a start beyond the end.
  std::size_t i_ = 0;
};

}  // namespace

// Adds no final line break. If write_value throws, the partial text is dropped with `out`.
std::string json_dumps(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

Json json_loads(std::string_view text) { return Parser(text).parse_document(); }

}  // namespace vesk
