#pragma once

// Whether the values of a band come back through the float32 arithmetic of
// training and reading, shared by every road that normalises a band by its
// span.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Training takes each value less the band's least and divides by the span;
// reading multiplies the network's output by the span and adds the least,
// both in float32. A band whose values lie in [low, high] reads back as
// numbers when those values and a span more on either side stay within the
// float32 range (an output off by up to a span still is a number).
bool kept_span_reads_back(double low, double high);

// The two ways to take out a fill value the files do not declare, as the
// tiled road and a configuration set them.
inline constexpr const char* kFillValueRemedy =
    "declare it as the files' nodata value or exclude it with data.input_valid_range";
// The same for a cube loaded by a compressor's load_dataset_folder.
inline constexpr const char* kLoadedFillValueRemedy =
    "declare it as the files' nodata value or exclude it with LoadDatasetFolderOptions::valid_range";

// The refusal of a band (`band` names it, and where it is) whose values lie
// in [low, high] and do not read back: the value of largest magnitude, more
// often a fill value the files do not declare, and the two ways to take one
// out (`remedy`). `under` follows the range (" under data_scale 100", or
// empty).
std::string span_refusal(const std::string& band, double low, double high, const std::string& under = {},
                         std::string_view remedy = kFillValueRemedy);

// The binary exponents of the values one band keeps (x = f * 2^e with
// 1/2 <= |f| < 1, as frexp gives e), each with the count and the least and
// greatest value of that exponent: a record of fixed size, so that a pass
// holding one frame at a time judges a band of any length (lost_data).
// Records of parts of a band merge into the record of the whole, in any
// order. Zeros are not recorded: 0 comes back exactly.
class KeptMagnitudes {
 public:
  // A value the band keeps; one that is not finite is not recorded.
  void add(float v) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint32_t biased = (bits >> 23) & 0xFFu;
    int e;
    if (biased == 0xFFu) return;
    if (biased == 0) {
      if ((bits << 1) == 0) return;
      (void)std::frexp(v, &e);  // a subnormal value
    } else {
      e = static_cast<int>(biased) - 126;
    }
    Bin& b = bins_[static_cast<std::size_t>(e - kLowestExponent)];
    ++b.count;
    if (v < b.least) b.least = v;
    if (v > b.greatest) b.greatest = v;
  }
  void merge(const KeptMagnitudes& other) noexcept;

  // frexp's exponents of the finite float32 values other than 0.
  static constexpr int kLowestExponent = -148, kHighestExponent = 128;
  struct Bin {
    std::uint64_t count = 0;
    float least = std::numeric_limits<float>::infinity();
    float greatest = -std::numeric_limits<float>::infinity();
  };
  // Bin k holds the values of exponent kLowestExponent + k.
  using Bins = std::array<Bin, kHighestExponent - kLowestExponent + 1>;
  const Bins& bins() const noexcept { return bins_; }

 private:
  Bins bins_{};
};

// The values of a band that would come back as noise, beside those that
// come back.
struct LostValues {
  double lost_low = 0, lost_high = 0;  // least and greatest of the values lost
  double kept_low = 0, kept_high = 0;  // least and greatest of the other values other than 0
  std::uint64_t lost = 0, kept = 0;    // how many values of each
};

// The rule every road holds the bands it trains to: a band is refused where
// what comes back is not its data. With E the exponent of the band's
// largest magnitude M (M = f * 2^E, 1/2 <= f < 1: 2^E is the least power of
// two above M), its values other than 0 of magnitude below 2^(E-21) are
// lost: training divides each value less the band's least by its span, and
// reading multiplies back, both in float32, so they come back as noise of
// the band's error. The other values other than 0 come back; zeros never
// count. A band that loses values is refused (A) when they are most of its
// values other than 0, whatever lies above them (one fill value, a fill
// blended by resampling, real targets beside calm water or night lights),
// or (B) when nothing that comes back lies near their scale (the least
// exponent kept at least 21 above the greatest lost: only fill-like values
// come back) and they are not residues by their magnitude (the largest lost
// at least 2^-14: a residue lies within float32 rounding of zero, 1 -
// 0.99999994 = 2^-24, 1e-7, subnormals), as a flag or classes beside a fill
// on more pixels are. A few residues beside data that comes back, or a few
// small values beside heavy-tailed data whose values reach down near them,
// train. None when the band is not refused.
std::optional<LostValues> lost_data(const KeptMagnitudes& kept);

// The words a refusal of lost values ends with: a valid range that keeps
// every value says the values are data, which exempts the band; and how a
// configuration that auto_encode plans is given one.
inline constexpr const char* kFarValuesKeptExemption =
    "a data.input_valid_range that keeps every value exempts the band (from vesklib auto_encode: save the "
    "configuration with --save-config FILE, set data.input_valid_range in FILE, then run vesklib compress -c FILE)";
// The same for a cube loaded by a compressor's load_dataset_folder.
inline constexpr const char* kLoadedFarValuesKeptExemption =
    "a LoadDatasetFolderOptions::valid_range that keeps every value exempts the band";

// The refusal of a band (`band` names it, and where it is) that loses its
// data (`v`): the values lost and those that come back, `under` (" under
// data_scale 0.0001", or empty), how many would come back as noise and
// about how far off, the value of largest magnitude as the possible fill
// (as the files store it too when `scale` is not 1) with the two ways to
// take a fill out (`remedy`), a logarithmic scale for heavy-tailed data, and
// what exempts the band (`exemption`).
std::string lost_data_refusal(const std::string& band, const LostValues& v, const std::string& under = {},
                              double scale = 1.0, std::string_view remedy = kFillValueRemedy,
                              std::string_view exemption = kFarValuesKeptExemption);

// The refusal of a run whose input holds data but in which no pixel would
// (a pixel is no data when any of its bands is): `has_data[b]` says whether
// band b holds data in some pixel, `has_gaps[b]` whether it is no data in
// some. Names the bands that hold no data at all or, when each holds some,
// those whose gaps together leave no pixel; `causes` says what makes a value
// no data ("the nodata value -9999, NaN or masked"), `how` how a band is
// left out (" (drop its variable from layout \"variables\")"), `range` the
// valid range setting to correct, or empty when none is given. None when no
// band holds data: an input without data is not refused here.
std::optional<std::string> no_pixel_refusal(const std::vector<bool>& has_data, const std::vector<bool>& has_gaps,
                                            std::string_view causes, std::string_view how, std::string_view range);

}  // namespace vesk
