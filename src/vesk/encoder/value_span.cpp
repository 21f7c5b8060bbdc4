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
    Bin& b = bins_[k];
    b.count += o.count;
    b.least = std::min(b.least, o.least);
    b.greatest = std::max(b.greatest, o.greatest);
  }
}

std::optional<LostValues> lost_data(const KeptMagnitudes& kept) {
  const KeptMagnitudes::Bins& bins = kept.bins();
  std::ptrdiff_t top = static_cast<std::ptrdiff_t>(bins.size()) - 1;
  while (top >= 0 && bins[static_cast<std::size_t>(top)].count == 0) --top;
  if (top < 0) return std::nullopt;
  // Exponents top - 21 and below are lost, the rest come back.
  const std::ptrdiff_t lost_end = top - 21;
  const double inf = std::numeric_limits<double>::infinity();
  LostValues v{.lost_low = inf, .lost_high = -inf, .kept_low = inf, .kept_high = -inf};
  std::ptrdiff_t highest_lost = -1, lowest_kept = -1;
  for (std::ptrdiff_t k = 0; k <= top; ++k) {
    const KeptMagnitudes::Bin& b = bins[static_cast<std::size_t>(k)];
    if (b.count == 0) continue;
    if (k <= lost_end) {
      highest_lost = k;
      v.lost += b.count;
      v.lost_low = std::min(v.lost_low, static_cast<double>(b.least));
      v.lost_high = std::max(v.lost_high, static_cast<double>(b.greatest));
    } else {
      if (lowest_kept < 0) lowest_kept = k;
      v.kept += b.count;
      v.kept_low = std::min(v.kept_low, static_cast<double>(b.least));
      v.kept_high = std::max(v.kept_high, static_cast<double>(b.greatest));
    }
  }
  if (v.lost == 0) return std::nullopt;
  // Most of the band would come back as noise, whatever lies above it.
  if (v.lost > v.kept) return v;
  // What comes back lies 21 exponents or more above every lost value, so it
  // is all fill-like; lost values from 2^-14 on (exponent -13) are the
  // values of a flag or of classes, not what float32 rounding leaves near 0.
  const int highest_lost_exponent = KeptMagnitudes::kLowestExponent + static_cast<int>(highest_lost);
  if (lowest_kept - highest_lost >= 21 && highest_lost_exponent >= -13) return v;
  return std::nullopt;
}

std::string lost_data_refusal(const std::string& band, const LostValues& v, const std::string& under, double scale,
                              std::string_view remedy, std::string_view exemption) {
  const auto values = [](double low, double high) {
    return low == high ? fmt::format("{:.6g}", low) : fmt::format("values of {:.6g} to {:.6g}", low, high);
  };
  // The possible fill is the value of largest magnitude; the other end of
  // what comes back is named beside it when it is as far (-1e20 and 1e20).
  const bool high_first = std::fabs(v.kept_high) >= std::fabs(v.kept_low);
  const double fill = high_first ? v.kept_high : v.kept_low, other = high_first ? v.kept_low : v.kept_high;
  int fill_exponent = 0, other_exponent = 0;
  (void)std::frexp(fill, &fill_exponent);
  (void)std::frexp(other, &other_exponent);
  const std::string another =
      other != fill && other_exponent == fill_exponent ? fmt::format(" (and {:.6g} another)", other) : std::string();
  // A nodata value is compared with the values as the files store them.
  const std::string stored =
      scale != 1.0 && scale != 0.0 ? fmt::format(" ({:.6g} as stored)", fill / scale) : std::string();
  // A fill that resampling blended into the data leaves values beside it
  // that no nodata value matches: only a valid range takes them all out.
  const std::string blended =
      v.kept_low != v.kept_high && another.empty()
          ? fmt::format(" (a nodata value takes out {:.6g} alone, not the values of {:.6g} to {:.6g} beside it that "
                        "resampling may have blended from it: a valid range takes out those)",
                        fill, v.kept_low, v.kept_high)
          : std::string();
  // What training leaves of a band: about a thousandth of its span, which
  // the lost values read back within.
  const double span = std::max(v.kept_high, v.lost_high) - std::min(v.kept_low, v.lost_low);
  return fmt::format(
      "{} keeps {} beside {}{}: {} of its {} values other than 0 lie below about a millionth of its largest "
      "magnitude and would come back as noise, about {:.2g} off (a thousandth of the span, what training leaves); if "
      "{:.6g}{} is a fill value{}, {}{}; if they are data with a heavy tail, convert the band to decibels "
      "(10*log10(x), with gdal_calc.py) before encoding, as use_log's log1p leaves 1e-4 at 1e-4; {}",
      band, values(v.lost_low, v.lost_high), values(v.kept_low, v.kept_high), under, v.lost, v.lost + v.kept,
      1e-3 * span, fill, stored, another, remedy, blended, exemption);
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
