#include "vesk/encoder/value_span.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk {

bool kept_span_reads_back(double low, double high) {
  const double span = high - low;
  const double reach = std::max({2.0 * span, std::fabs(high) + span, std::fabs(low) + span});
  return reach <= static_cast<double>(std::numeric_limits<float>::max());
}

std::string span_refusal(const std::string& band, double low, double high, const std::string& under,
                         std::string_view remedy) {
  const double far = std::fabs(high) >= std::fabs(low) ? high : low;
  return fmt::format(
      "{} keeps values from {:.6g} to {:.6g}{}, a span that training and reading in float32 cannot bring back (the "
      "values and a span more on either side must stay within +/-{:.6g}); if {:.6g} is a fill value, {}",
      band, low, high, under, std::numeric_limits<float>::max(), far, remedy);
}

void KeptMagnitudes::merge(const KeptMagnitudes& other) noexcept {
  for (std::size_t k = 0; k < bins_.size(); ++k) {
    const Bin& o = other.bins_[k];
    if (o.count == 0) continue;
    Bin& b = bins_[k];
    if (b.count == 0) {
      b = o;
      continue;
    }
    const float least = std::min(b.least, o.least), greatest = std::max(b.greatest, o.greatest);
    // Every value of either part lies between its own least and greatest:
    // the whole holds a value strictly between its least and greatest when
    // a part did, or when an end of a part lies strictly inside.
    const auto inside = [&](float v) { return least < v && v < greatest; };
    b.between = b.between || o.between || inside(b.least) || inside(b.greatest) || inside(o.least) ||
                inside(o.greatest);
    b.count += o.count;
    b.least = least;
    b.greatest = greatest;
  }
}

std::optional<SwampedValues> swamped_values(const KeptMagnitudes& kept) {
  const KeptMagnitudes::Bins& bins = kept.bins();
  std::ptrdiff_t top = static_cast<std::ptrdiff_t>(bins.size()) - 1;
  while (top >= 0 && bins[static_cast<std::size_t>(top)].count == 0) --top;
  if (top < 0) return std::nullopt;
  // Exponents top - 21 and below are swamped, top - 20 to top - 10 bridge
  // the gap, the rest are the far values.
  const std::ptrdiff_t swamped_end = top - 21, bridge_end = top - 10;
  const double inf = std::numeric_limits<double>::infinity();
  SwampedValues s{.far_low = inf, .far_high = -inf, .small_low = inf, .small_high = -inf};
  bool swamped = false;
  // Distinct far values: exponents do not share values, so those of each
  // exponent add up.
  int far_distinct = 0, small_distinct = 0;
  std::uint64_t far_count = 0, small_count = 0;
  for (std::ptrdiff_t k = 0; k <= top; ++k) {
    const KeptMagnitudes::Bin& b = bins[static_cast<std::size_t>(k)];
    if (b.count == 0) continue;
    const int distinct = b.between ? 3 : b.least == b.greatest ? 1 : 2;
    if (k <= swamped_end) {
      swamped = true;
      small_distinct = std::min(small_distinct + distinct, 3);
      small_count += b.count;
      s.small_low = std::min(s.small_low, static_cast<double>(b.least));
      s.small_high = std::max(s.small_high, static_cast<double>(b.greatest));
    } else if (k <= bridge_end) {
      return std::nullopt;
    } else {
      // Three or more far values are data, not a fill value.
      far_distinct += distinct;
      far_count += b.count;
      if (far_distinct > 2) return std::nullopt;
      s.far_low = std::min(s.far_low, static_cast<double>(b.least));
      s.far_high = std::max(s.far_high, static_cast<double>(b.greatest));
    }
  }
  if (!swamped) return std::nullopt;
  // A fill swamps the data beside it. Where the small values are one or
  // two, on fewer pixels than the far ones, they are residues beside a band
  // of one or two values (a 0/1 fraction with a 1 - 0.99999994 here and
  // there), which come back within the band's error as 0 would.
  if (small_distinct <= 2 && small_count < far_count) return std::nullopt;
  return s;
}

std::string swamp_refusal(const std::string& band, const SwampedValues& s, const std::string& under, double scale,
                          std::string_view remedy, std::string_view exemption) {
  const bool two = s.far_low != s.far_high;
  const std::string far_values =
      two ? fmt::format("{:.6g} and {:.6g}", s.far_low, s.far_high) : fmt::format("{:.6g}", s.far_low);
  const std::string small_values = s.small_low == s.small_high
                                       ? fmt::format("the value {:.6g}", s.small_low)
                                       : fmt::format("values of {:.6g} to {:.6g}", s.small_low, s.small_high);
  // The possible fill is the far value of largest magnitude; the other far
  // value, if any, is named beside it.
  const bool high_first = std::fabs(s.far_high) >= std::fabs(s.far_low);
  const double fill = high_first ? s.far_high : s.far_low, other = high_first ? s.far_low : s.far_high;
  // A nodata value is compared with the values as the files store them.
  const std::string stored =
      scale != 1.0 && scale != 0.0 ? fmt::format(" ({:.6g} as stored)", fill / scale) : std::string();
  const std::string another = two ? fmt::format(" (and {:.6g} another)", other) : std::string();
  return fmt::format(
      "{} keeps {} beside {}{}: with 2^E the least power of two above a band's largest magnitude, its values other "
      "than 0 below 2^(E-21) are too small beside it for training and reading in float32 on the band's span to "
      "bring back, and a band is refused when it keeps such values, none from 2^(E-21) up to below 2^(E-10), and "
      "only one or two distinct values from 2^(E-10) on, beside small values of three or more distinct values or on no "
      "more pixels than those, as a fill value beside the data is; if {:.6g}{} is a fill "
      "value{}, {}; {}",
      band, far_values, small_values, under, fill, stored, another, remedy, exemption);
}

namespace {

// "band 2", "bands 2 and 3", "bands 1, 2 and 4" (numbers from 1).
std::string band_list(const std::vector<std::size_t>& bands) {
  if (bands.size() == 1) return fmt::format("band {}", bands[0]);
  std::string out = "bands ";
  for (std::size_t i = 0; i < bands.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == bands.size() ? " and " : ", ") + std::to_string(bands[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> no_pixel_refusal(const std::vector<bool>& has_data, const std::vector<bool>& has_gaps,
                                            std::string_view causes, std::string_view how, std::string_view range) {
  if (std::none_of(has_data.begin(), has_data.end(), [](bool b) { return b; })) return std::nullopt;
  std::vector<std::size_t> empty, gapped;
  for (std::size_t b = 0; b < has_data.size(); ++b) {
    if (!has_data[b]) {
      empty.push_back(b + 1);
    } else if (b < has_gaps.size() && has_gaps[b]) {
      gapped.push_back(b + 1);
    }
  }
  std::string who, leave;
  if (!empty.empty()) {
    who = fmt::format("{} {} no data in any pixel", band_list(empty), empty.size() == 1 ? "holds" : "hold");
    leave = fmt::format("leave {} out{}", band_list(empty), how);
  } else if (gapped.size() > 1) {
    who = fmt::format("{} each hold data, but never together in one pixel", band_list(gapped));
    leave = fmt::format("leave one of {} out{}", band_list(gapped), how);
  } else {
    who = "every pixel is marked no data";
  }
  std::string fix = leave;
  if (!range.empty()) fix += fmt::format("{}correct {}", fix.empty() ? "" : " or ", range);
  return fmt::format(
      "no pixel would hold data, so the container would hold none: {} (a value is no data where it is {}), and a "
      "pixel is no data when any of its bands is{}{}",
      who, causes, fix.empty() ? "" : "; ", fix);
}

}  // namespace vesk
