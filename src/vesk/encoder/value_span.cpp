/*
 * Judges from a band's value statistics whether its values can come back after encoding in
 * float32, and words the refusals and warnings for those that cannot. KeptMagnitudes gathers
 * counts per power of two plus the largest distinct magnitudes, and partial tallies can be merged.
 * far_values condenses a finished tally into FarValues, which holds_far_fill tests for a fill
 * value standing far above the data. The same FarValues feed far_fill_refusal, and NoiseTally sums
 * them over several inputs before line writes a warning. The remaining functions work on plain
 * limits or per-band flags.
 */
#include "vesk/encoder/value_span.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vesk {

// The arithmetic is in double so that the span of two float32 limits cannot overflow before it is
// compared. From -1e38 to 1e38 both ends fit a float, but the span is 2e38 and twice that, 4e38,
// exceeds about 3.4e38, so the result is false. A NaN limit also gives false, because the last
// comparison fails.
bool kept_span_reads_back(double low, double high) {
  const double span = high - low;
  const double reach = std::max({2.0 * span, std::fabs(high) + span, std::fabs(low) + span});
  return reach <= static_cast<double>(std::numeric_limits<float>::max());
}

std::string span_refusal(const std::string& band, double low, double high, const std::string& under,
                         std::string_view remedy) {
  // The end farther from 0 is named as the likely fill value; on a tie the upper end is taken.
  const double far = std::fabs(high) >= std::fabs(low) ? high : low;
  return fmt::format(
      "{} keeps values from {:.6g} to {:.6g}{}, a span that training and reading in float32 cannot bring back (the "
      "values and a span more on either side must stay within +/-{:.6g}); if {:.6g} is a fill value, {}",
      band, low, high, under, std::numeric_limits<float>::max(), far, remedy);
}

// Keeps largest_ sorted from greatest to least with one entry per magnitude. A magnitude pushed
// off the end can never return, since kLargest greater ones stay ahead of it, so the counts still
// listed miss nothing that was passed in.
void KeptMagnitudes::take_largest(float m, std::uint64_t count) noexcept {
  std::size_t at = 0;
  while (at < largest_count_ && largest_[at].magnitude > m) ++at;
  if (at < largest_count_ && largest_[at].magnitude == m) {
    largest_[at].count += count;
    return;
  }
  // The list is full of greater magnitudes, so this one is dropped.
  if (at == kLargest) return;
  // In a full list the shift overwrites the last entry, the smallest. With room for three, adding
  // 7 to 9, 5 moves 5 to the third place and gives 9, 7, 5.
  const std::size_t last = std::min(largest_count_, kLargest - 1);
  for (std::size_t k = last; k > at; --k) largest_[k] = largest_[k - 1];
  largest_[at] = {m, count};
  largest_count_ = std::min(largest_count_ + 1, kLargest);
}

void KeptMagnitudes::merge(const KeptMagnitudes& other) noexcept {
  for (std::size_t k = 0; k < bins_.size(); ++k) {
    const Bin& o = other.bins_[k];
    Bin& b = bins_[k];
    // The count of the other bin is not checked, so an empty bin must hold a least and a greatest
    // that leave min and max unchanged.
    b.count += o.count;
    b.least = std::min(b.least, o.least);
    b.greatest = std::max(b.greatest, o.greatest);
  }
  for (std::size_t k = 0; k < other.largest_count_; ++k) {
    take_largest(other.largest_[k].magnitude, other.largest_[k].count);
  }
  zeros_ += other.zeros_;
}

// Gives nothing when the list of largest magnitudes is empty, as there is then no top to measure
// from. Bins are taken whole: both bounds are powers of two, as the bin edges are, so no bin
// straddles one.
std::optional<FarValues> far_values(const KeptMagnitudes& kept) {
  const KeptMagnitudes::Bins& bins = kept.bins();
  const std::span<const KeptMagnitudes::Magnitude> largest = kept.largest();
  if (largest.empty()) return std::nullopt;
  const double inf = std::numeric_limits<double>::infinity();
  FarValues v{.far_low = inf, .far_high = -inf, .below_low = inf, .below_high = -inf, .least = inf, .greatest = -inf};
  v.largest = largest[0].magnitude;
  int top = 0;
  (void)std::frexp(v.largest, &top);
  // frexp gives largest = f * 2^top with f from 0.5 to below 1, so this bound lies between a
  // two-millionth and a millionth of the largest. For 1000, top is 10 and the bound is 2^-11,
  // about 0.00049.
  v.noise_below = std::ldexp(1.0, top - 21);
  const double far_from = std::ldexp(1.0, top - kFarExponents);
  for (std::size_t k = 0; k < bins.size(); ++k) {
    const KeptMagnitudes::Bin& b = bins[k];
    if (b.count == 0) continue;
    const int e = KeptMagnitudes::kLowestExponent + static_cast<int>(k);
    // Bin e holds magnitudes from 2^(e-1) to below 2^e.
    const bool far = e - 1 >= top - kFarExponents;
    (far ? v.far : v.below) += b.count;
    double& low = far ? v.far_low : v.below_low;
    double& high = far ? v.far_high : v.below_high;
    low = std::min(low, static_cast<double>(b.least));
    high = std::max(high, static_cast<double>(b.greatest));
    // Bin e ends below 2^e, so this takes exactly the bins that lie wholly under noise_below.
    if (e <= top - 21) v.noise += b.count;
    v.least = std::min(v.least, static_cast<double>(b.least));
    v.greatest = std::max(v.greatest, static_cast<double>(b.greatest));
  }
  // Zeros are in no bin, so they must widen least and greatest here; far_fill_refusal relies on
  // this when it tests least > 0.
  v.zeros = kept.zeros() > 0;
  if (v.zeros) {
    v.least = std::min(v.least, 0.0);
    v.greatest = std::max(v.greatest, 0.0);
  }
  // The limits are signed while largest is a magnitude, so comparing both ends shows which sign
  // the largest carries. When both signs reach it, fill is the positive one.
  const bool positive = v.far_high == v.largest, negative = v.far_low == -v.largest;
  v.both_signs = positive && negative;
  v.fill = positive ? v.largest : -v.largest;
  for (const KeptMagnitudes::Magnitude& m : largest) {
    // The list descends, so the first magnitude under the bound ends the far ones. far_distinct
    // therefore cannot exceed the length of the list, even where more far values exist.
    if (m.magnitude < far_from) break;
    ++v.far_distinct;
    v.held_by_largest += m.count;
  }
  return v;
}

// Needs enough values far below the top, and far values that look like repeated fills rather than
// a spread of data.
bool holds_far_fill(const FarValues& v) {
  if (v.below == 0) return false;
  // A few residues beside data: a fraction of 0 and 1 with 1 - 0.99999994.
  if (static_cast<double>(v.below) < kResidueShare * static_cast<double>(v.nonzero())) return false;
  // far_distinct stops at the list's length, so kLargest has to stay above kFewFarValues or this
  // would hold for every input.
  if (v.far_distinct <= kFewFarValues) return true;
  // With many far values, the listed ones must hold at least half of them and occur twice each on
  // average. Of 1000 far values, 8 magnitudes holding 600 pass (1200 >= 1000, 600 >= 16);
  // measurements that each occur once fail the second test.
  return 2 * v.held_by_largest >= v.far && v.held_by_largest >= 2 * v.far_distinct;
}

std::optional<FarValues> fill_far_above_data(const KeptMagnitudes& kept) {
  std::optional<FarValues> v = far_values(kept);
  if (!v || !holds_far_fill(*v)) return std::nullopt;
  return v;
}

namespace {

std::string values_text(double low, double high) {
  return low == high ? fmt::format("{:.6g}", low) : fmt::format("values of {:.6g} to {:.6g}", low, high);
}

// The gdal_calc.py command that writes band `band` of IN (from 1; 0 or 1
// name the first) as `calc` into OUT.
std::string gdal_calc(std::size_t band, const std::string& calc) {
  return fmt::format("gdal_calc.py -A IN{} --outfile OUT --calc=\"{}\"",
                     band > 1 ? fmt::format(" --A_band={}", band) : std::string(), calc);
}

}  // namespace

std::string far_fill_refusal(const std::string& band, const FarValues& v, const std::string& under, double scale,
                             std::string_view remedy, std::string_view how_range, std::size_t band_number) {
  // A scale of 0 counts as unscaled, which keeps the divisions below from dividing by it.
  const bool scaled = scale != 1.0 && scale != 0.0;
  // A nodata value is compared with the values as the files store them,
  // and so is what gdal_calc.py reads.
  const std::string stored = scaled ? fmt::format(" ({:.6g} as stored)", v.fill / scale) : std::string();
  const std::string another = v.both_signs ? fmt::format(" (and {:.6g} another)", -v.fill) : std::string();
  // A fill that resampling blended into the data leaves values beside it
  // that no nodata value matches: only a valid range takes them all out.
  const std::string blended =
      v.far_low != v.far_high && !v.both_signs
          ? fmt::format(" (a nodata value takes out {:.6g} alone, not the values of {:.6g} to {:.6g} beside it that "
                        "resampling may have blended from it: a valid range takes out those)",
                        v.fill, v.far_low, v.far_high)
          : std::string();
  // The bound the far values start at, as the files store it.
  int top = 0;
  (void)std::frexp(v.largest, &top);
  // The command compares abs(A), so the sign of the scale is dropped: a bound of 1 at scale -0.5
  // becomes 2 as stored.
  const double below_from = std::ldexp(1.0, top - kFarExponents) / (scaled ? std::fabs(scale) : 1.0);
  // Zeroing the values below helps only where the far values are data: beside
  // a fill that stays, zeros come back as noise of the fill's span. Decibels
  // keep every pixel only where every value is above 0.
  const std::string as_data =
      v.least > 0.0 ? fmt::format("; if {:.6g} and the values near it are data, convert the band to decibels before "
                                  "encoding ({}: every value is above 0)",
                                  v.fill, gdal_calc(band_number, "10*log10(A)"))
                    : std::string();
  return fmt::format(
      "{} keeps {} beside {}{}: {} of its {} values other than 0 lie a thousand times or more below {:.6g} and would "
      "come back as noise, about {:.2g} off (a thousandth of the span, what training leaves); if {:.6g}{} is a fill "
      "value{}, {}{}{}; if {:.6g} is data and the values below are residues that mean 0, set them to 0 before "
      "encoding ({}){}",
      band, values_text(v.below_low, v.below_high), values_text(v.far_low, v.far_high), under, v.below, v.nonzero(),
      v.fill, v.off(), v.fill, stored, another, remedy, how_range, blended, v.fill,
      gdal_calc(band_number, fmt::format("A*(abs(A)>={:.6g})", below_from)), as_data);
}

// Folds in one input's values. The bound is kept twice, as scaled and as stored, because inputs
// may differ in scale and the two maxima may then come from different inputs. A field added here
// needs its counterpart in merge.
void NoiseTally::add(const FarValues& v, double scale) {
  noise += v.noise;
  nonzero += v.nonzero();
  off = std::max(off, v.off());
  noise_below = std::max(noise_below, v.noise_below);
  stored_below = std::max(stored_below, v.noise_below / (scale != 0.0 ? std::fabs(scale) : 1.0));
  least = std::min(least, v.least);
  zeros = zeros || v.zeros;
}

void NoiseTally::merge(const NoiseTally& other) {
  noise += other.noise;
  nonzero += other.nonzero;
  off = std::max(off, other.off);
  noise_below = std::max(noise_below, other.noise_below);
  stored_below = std::max(stored_below, other.stored_below);
  least = std::min(least, other.least);
  zeros = zeros || other.zeros;
}

std::optional<std::string> NoiseTally::line(const std::string& band, std::size_t band_number) const {
  // A share of exactly kNoiseShare still passes without a warning.
  if (nonzero == 0 || static_cast<double>(noise) <= kNoiseShare * static_cast<double>(nonzero)) return std::nullopt;
  const double share = 100.0 * static_cast<double>(noise) / static_cast<double>(nonzero);
  // Decibels of 0 are -inf and of a negative value no number: offered only
  // where every value is above 0.
  const std::string decibels =
      least > 0.0 && !zeros ? fmt::format("convert the band to decibels before encoding ({}: every value is above 0), "
                                          "or, ",
                                          gdal_calc(band_number, "10*log10(A)"))
                            : std::string();
  return fmt::format(
      "{}: {} % of its values other than 0 ({} of {}) lie below {:.6g}, about a millionth of its largest "
      "magnitude, and read back as noise, about {:.2g} off (a thousandth of its span, what training leaves); to keep "
      "them, {}where they are trace amounts that mean 0, set them to 0 so that they read back as 0 ({})",
      band, share < 10.0 ? fmt::format("{:.1f}", share) : fmt::format("{:.0f}", share), noise, nonzero, noise_below,
      off, decibels,
      gdal_calc(band_number, fmt::format("A*(abs(A)>={:.6g})", stored_below)));
}

std::optional<std::string> log_refusal(const std::string& band, double least, std::string_view setting) {
  // log1p(x) is ln(1 + x), which is -inf at -1 and NaN below it, so -1 itself is refused while
  // -0.999 passes. Written as a negation, the test lets a NaN least through without a refusal.
  if (!(least <= -1.0)) return std::nullopt;
  return fmt::format(
      "{} holds values down to {:.6g}, and use_log cannot take a value at or below -1: its log1p is no number, so "
      "such values would be left out of training and read back as values never there; set {} to false for this "
      "input",
      band, least, setting);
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

// Words the case where no pixel has data in all its bands; the caller must have established that,
// as only per-band flags are seen here. Bands empty throughout are blamed first, then bands with
// gaps that never overlap in data, then the marking of the pixels as a whole.
std::optional<std::string> no_pixel_refusal(const std::vector<bool>& has_data, const std::vector<bool>& has_gaps,
                                            std::string_view causes, std::string_view how, std::string_view range) {
  // When no band has data, nothing is returned, so the advice to leave out empty bands always
  // leaves at least one.
  if (std::none_of(has_data.begin(), has_data.end(), [](bool b) { return b; })) return std::nullopt;
  std::vector<std::size_t> empty, gapped;
  for (std::size_t b = 0; b < has_data.size(); ++b) {
    if (!has_data[b]) {
      // Indexes count from 0 but the message numbers bands from 1: flags of true, false, true
      // report band 2.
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
  // Either remedy may be absent; " or " joins them only when both are there, and with neither the
  // message ends without a semicolon.
  if (!range.empty()) fix += fmt::format("{}correct {}", fix.empty() ? "" : " or ", range);
  return fmt::format(
      "no pixel would hold data, so the container would hold none: {} (a value is no data where it is {}), and a "
      "pixel is no data when any of its bands is{}{}",
      who, causes, fix.empty() ? "" : "; ", fix);
}

}  // namespace vesk
