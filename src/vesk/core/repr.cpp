/*
 * Turns floating-point values into the shortest text that reads back to them. The float_repr
 * overloads choose the digits in scientific form and pass them to layout_scientific, which alone
 * decides between positional and exponent layout. `fixed` stands apart: it rounds to a given
 * number of places.
 */
#include "vesk/core/repr.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vesk {

std::string fixed(double v, int decimals) {
  // The largest double has 309 digits before the point, so with sign, point and end mark 512 bytes
  // hold up to 200 decimals; snprintf cuts off longer text.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string layout_scientific(std::string_view sci) {
  std::string out;
  std::size_t pos = 0;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < epos && k < sci.size(); ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = 0;
  if (epos != std::string_view::npos) {
    std::string_view es = sci.substr(epos + 1);
    if (!es.empty() && es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int nd = static_cast<int>(digits.size());
  if (exp >= -4 && exp < 16) {
    const int decpt = exp + 1;  // digits before the decimal point
    if (decpt <= 0) {
      out += "0.";
      // "1.5e-03" has decpt -2: "0." then "00" then "15" gives "0.0015".
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt < nd) {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt));
    } else {
      out += digits;
      // "1.2e+03" has decpt 4 and two digits, so two zeros follow: "1200.0".
      out.append(static_cast<std::size_t>(decpt - nd), '0');
      out += ".0";
    }
  } else {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: "1e-05".
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  }
  return out;
}

namespace {
template <typename F>
std::string repr_of(F v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return layout_scientific(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}
}  // namespace

std::string float_repr(double v) { return repr_of(v); }
std::string float_repr(float v) { return repr_of(v); }

std::string float_repr(half h) {
  const float v = h.to_float();
  if (!std::isfinite(v)) return repr_of(v);
  // Tries one digit, then two, and stops at the first text that converts back to `h`.
  for (int precision = 0; precision < 9; ++precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", precision, static_cast<double>(v));
    if (half(std::strtof(buf, nullptr)) == h) return layout_scientific(buf);
  }
  return repr_of(v);
}

}  // namespace vesk
