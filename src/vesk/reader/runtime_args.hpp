#pragma once

// Internal helpers shared by the runtime adapters (trainer and decoder) and the
// weight packer: arrays made contiguous only when they are not already, and
// the conversions of configuration and quantisation values that the stored
// JSON may carry as integers, floats, booleans or numeric texts.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk/core/errors.hpp"
#include "vesk/core/json.hpp"
#include "vesk/core/ndarray.hpp"
#include "vesk/core/text.hpp"
#include "vesk/format/convert.hpp"

namespace vesk::detail {

// A row-major contiguous view of an array: the caller's own memory when it
// already is contiguous (so runtimes see the very same buffer), otherwise a
// private copy that lives as long as this object.
template <typename T>
class Contiguous {
 public:
  explicit Contiguous(ArrayView<const T> v) {
    if (v.is_contiguous()) {
      view_ = ArrayView<const T>(v.data(), v.shape());
    } else {
      copy_ = NDArray<T>::from_view(v);
      view_ = copy_.view();
    }
  }
  Contiguous(const Contiguous&) = delete;
  Contiguous& operator=(const Contiguous&) = delete;

  const ArrayView<const T>& view() const { return view_; }
  // The same elements as one axis.
  ArrayView<const T> flat() const { return ArrayView<const T>(view_.data(), Shape{view_.size()}); }
  bool copied() const { return !copy_.empty(); }

 private:
  NDArray<T> copy_;
  ArrayView<const T> view_;
};

// ---- values as a dynamic language reads them --------------------------------

// The quoted form of a text in messages: single quotes unless the text holds a
// single quote and no double quote; backslashes, the enclosing quote and
// control characters escaped.
inline std::string quoted(std::string_view s) {
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char q = dq ? '"' : '\'';
  std::string out(1, q);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == q || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += q;
  return out;
}

// The text form of a value: a text as it is, null as None, booleans as
// True/False, numbers in their shortest form.
inline std::string text_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  }
  return json_dumps(v);
}

using format_detail::truthy;

// Integer conversion: integers as they are, floats truncated toward zero,
// booleans 0/1, texts holding a decimal integer parsed. Other kinds are a
// TypeError, unusable values a ValueError; both name `what`.
inline std::int64_t to_int(const Json& v, std::string_view what) {
  const std::string w(what);
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      throw ValueError(w + " is out of range: " + json_dumps(v));
    }
    return static_cast<std::int64_t>(v.get<unsigned long long>());
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
      throw ValueError(w + " cannot be converted to an integer: " + text_of(v));
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string s = strip(v.get<std::string>());
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool digits = i < s.size();
    for (std::size_t k = i; k < s.size(); ++k) digits = digits && std::isdigit(static_cast<unsigned char>(s[k]));
    if (!digits) throw ValueError(w + " is not an integer: " + detail::quoted(v.get<std::string>()));
    errno = 0;
    const long long out = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) throw ValueError(w + " is out of range: " + detail::quoted(v.get<std::string>()));
    return out;
  }
  throw TypeError(w + " must be a number, got " + text_of(v));
}

// Real conversion: numbers, booleans and numeric texts ("1.5", "1e-3", "nan",
// "inf"); other kinds are a TypeError naming `what`.
inline double to_real(const Json& v, std::string_view what) {
  const std::string w(what);
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = strip(v.get<std::string>());
    char* end = nullptr;
    const double d = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
    // strtod also reads hexadecimal floats, which no stored number is.
    const bool hex = s.find_first_of("xXpP") != std::string::npos;
    if (s.empty() || hex || end != s.c_str() + s.size()) {
      throw ValueError(w + " is not a number: " + detail::quoted(v.get<std::string>()));
    }
    return d;
  }
  throw TypeError(w + " must be a number, got " + text_of(v));
}

}  // namespace vesk::detail
