#pragma once

// Small text helpers shared across the library. Case folding is ASCII only,
// byte by byte, so it does not depend on the process locale; every caller
// compares against ASCII words, file endings or names.

#include <string>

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

}  // namespace vesk
