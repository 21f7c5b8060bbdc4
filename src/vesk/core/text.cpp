/*
 * Scales a byte count by 1024 until it fits its unit or reaches TB; 1536 becomes "1.5 KB".
 */
#include "vesk/core/text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vesk {

std::string human_bytes(double n) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (u < 4 && !(n < 1024)) n /= 1024, ++u;
  if (u == 0) return fmt::format("{} B", static_cast<long long>(std::trunc(n)));
  return fmt::format("{:.1f} {}", n, units[u]);
}

}  // namespace vesk
