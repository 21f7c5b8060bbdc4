#include "vesk/encoder/value_span.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vesk {

bool kept_span_reads_back(double low, double high) {
  const double span = high - low;
  const double reach = std::max({2.0 * span, std::fabs(high) + span, std::fabs(low) + span});
  return reach <= static_cast<double>(std::numeric_limits<float>::max());
}

std::string span_refusal(const std::string& band, double low, double high, const std::string& under) {
  const double far = std::fabs(high) >= std::fabs(low) ? high : low;
  return fmt::format(
      "{} keeps values from {:.6g} to {:.6g}{}, a span that training and reading in float32 cannot bring back (the "
      "values and a span more on either side must stay within +/-{:.6g}); if {:.6g} is a fill value, {}",
      band, low, high, under, std::numeric_limits<float>::max(), far, kFillValueRemedy);
}

}  // namespace vesk
