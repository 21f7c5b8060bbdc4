#pragma once

// Small text helpers shared across the library. Case folding is ASCII only,
// byte by byte, so it does not depend on the process locale; every caller
// compares against ASCII words, file endings or names.

#include <string>
#include <string_view>

namespace vesk {

inline std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

inline std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The part of `s` without leading and trailing white space (space, tab,
// newline, carriage return, form feed, vertical tab); it views `s`.
inline std::string_view strip_view(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

inline std::string strip(std::string_view s) { return std::string(strip_view(s)); }

// `message` without the "NAME: " it starts with, for a caller that names
// NAME itself; as it is when it starts otherwise.
inline std::string without_leading_name(std::string message, std::string_view name) {
  if (message.size() > name.size() + 1 && message.starts_with(name) && message.compare(name.size(), 2, ": ") == 0) {
    message.erase(0, name.size() + 2);
  }
  return message;
}

// Sizes for people: "B" whole, then KB..TB (base 1024) with one decimal, so
// that a size of a few hundred bytes or kilobytes does not read as nothing.
std::string human_bytes(double n);

}  // namespace vesk
