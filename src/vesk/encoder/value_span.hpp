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
#include <span>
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

// What one band keeps, in a record of fixed size, so that a pass holding one
// frame at a time judges a band of any length (far_values): the binary
// exponents of its values (x = f * 2^e with 1/2 <= |f| < 1, as frexp gives
// e), each with the count and the least and greatest value of that exponent;
// the kLargest largest distinct magnitudes with how many values hold each;
// and how many values are 0. Records of parts of a band merge into the
// record of the whole, in any order: a magnitude among the largest of the
// whole is among the largest of every part that holds it, and once passed
// over it is never taken in again, so its count is exact.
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
      if ((bits << 1) == 0) {
        ++zeros_;
        return;
      }
      (void)std::frexp(v, &e);  // a subnormal value
    } else {
      e = static_cast<int>(biased) - 126;
    }
    Bin& b = bins_[static_cast<std::size_t>(e - kLowestExponent)];
    ++b.count;
    if (v < b.least) b.least = v;
    if (v > b.greatest) b.greatest = v;
    // Most values lie below the largest few: one comparison passes them.
    const float m = std::fabs(v);
    if (largest_count_ == kLargest && m < largest_[kLargest - 1].magnitude) return;
    take_largest(m, 1);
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

  // How many distinct magnitudes the record keeps, largest first.
  static constexpr std::size_t kLargest = 16;
  struct Magnitude {
    float magnitude = 0.0f;
    std::uint64_t count = 0;
  };
  std::span<const Magnitude> largest() const noexcept { return {largest_.data(), largest_count_}; }
  std::uint64_t zeros() const noexcept { return zeros_; }

 private:
  // `m` held by `count` more values, into the largest magnitudes.
  void take_largest(float m, std::uint64_t count) noexcept;

  Bins bins_{};
  std::array<Magnitude, kLargest> largest_{};
  std::size_t largest_count_ = 0;
  std::uint64_t zeros_ = 0;
};

// A band's values measured against its largest magnitude M. With 2^E the
// least power of two above M, a value is far when its magnitude is 2^(E-10)
// or more (within about a thousand times of M), and below otherwise;
// values other than 0 below 2^(E-21) come back as noise whatever the
// verdict: training divides each value less the band's least by its span,
// and reading multiplies back, both in float32.
struct FarValues {
  double largest = 0;                    // M
  double fill = 0;                       // the value of magnitude M (+M where both signs hold it)
  bool both_signs = false;               // -M and +M are both values of the band
  double far_low = 0, far_high = 0;      // least and greatest far value
  double below_low = 0, below_high = 0;  // least and greatest value other than 0 below the far ones
  std::uint64_t far = 0, below = 0;      // how many of each
  // How many distinct magnitudes the far values hold (at most
  // KeptMagnitudes::kLargest counted), and how many values the
  // kLargest largest of them hold.
  std::uint64_t far_distinct = 0, held_by_largest = 0;
  std::uint64_t noise = 0;         // values other than 0 below 2^(E-21)
  double noise_below = 0;          // 2^(E-21)
  double least = 0, greatest = 0;  // of every value the band keeps, 0 included
  bool zeros = false;              // the band keeps values of 0
  // What training leaves of a band: about a thousandth of its span.
  double off() const { return 1e-3 * (greatest - least); }
  std::uint64_t nonzero() const { return far + below; }
};

// The measures of a band; none when it keeps no finite value other than 0.
std::optional<FarValues> far_values(const KeptMagnitudes& kept);

// The rule every road holds the bands it trains to, from what tells a fill
// from data: the far values themselves. A fill is one value a writer put on
// some pixels (or a pair of both signs), with the few values resampling
// blends from it near it, and the data all lie far below it; the far values
// of data are many and spread (storms, ships, city lights). A band is
// refused when values lie below its far values, they are not residues
// (residues are fewer than kResidueShare of its values other than 0: a few
// 1 - 0.99999994 or 1e-30 beside a 0/1 fraction), and its far values are a
// fill's: at most kFewFarValues distinct magnitudes (a fill on a handful of
// pixels and the blends about them), or values that repeat, the kLargest
// largest distinct magnitudes held by two values each on average and
// together by at least half the far values (a fill over many pixels, with
// the blends along its edges, which resampling weights repeat). However
// small the values below are, they do not exempt the band.
inline constexpr int kFarExponents = 10;           // 2^10: about a thousand times
inline constexpr double kResidueShare = 0.01;      // of the values other than 0
inline constexpr std::uint64_t kFewFarValues = 4;  // distinct far magnitudes
bool holds_far_fill(const FarValues& v);

// The band's values when holds_far_fill refuses it, else none.
std::optional<FarValues> fill_far_above_data(const KeptMagnitudes& kept);

// The words that say how a configuration that vesklib auto_encode plans is
// given a valid range.
inline constexpr const char* kValidRangeFromAutoEncode =
    " (from vesklib auto_encode: save the configuration with --save-config FILE, set data.input_valid_range in FILE, "
    "then run vesklib compress -c FILE)";

// The refusal of a band (`band` names it, and where it is) whose values lie
// far below a fill (`v`): the values below and the far ones, `under`
// (" under data_scale 0.0001", or empty), how many lie below and how far off
// training would bring them back, the value of largest magnitude as the
// fill (as the files store it too when `scale` is not 1) with the two ways
// to take a fill out (`remedy`, then `how_range`, how a valid range is set),
// and, should the values below be residues that mean 0 or the far values be
// data, the ways that keep every pixel (gdal_calc.py commands, of band
// `band_number` from 1 where it is more than 1).
std::string far_fill_refusal(const std::string& band, const FarValues& v, const std::string& under = {},
                             double scale = 1.0, std::string_view remedy = kFillValueRemedy,
                             std::string_view how_range = kValidRangeFromAutoEncode, std::size_t band_number = 0);

// What reads back as noise of a band that trains: its values other than 0
// below 2^(E-21), over every record it is judged in (the chunks of a tiled
// run), and a line for it where they are more than kNoiseShare of them.
inline constexpr double kNoiseShare = 0.05;
struct NoiseTally {
  std::uint64_t noise = 0, nonzero = 0;
  double off = 0;           // the largest a record's span leaves
  double noise_below = 0;   // the largest bound below which values are noise
  double stored_below = 0;  // the same as the files store the values
  double least = std::numeric_limits<double>::infinity();
  bool zeros = false;
  // A record of values under `scale` (the files' values times it).
  void add(const FarValues& v, double scale = 1.0);
  void merge(const NoiseTally& other);
  // "band 2: 61 % of its values other than 0 ...": the share, about how far
  // off, and the ways to keep them (decibels only where every value is
  // above 0; else, for trace values, setting them to 0). None at or below
  // kNoiseShare. The commands name band `band_number` (from 1) where it is
  // more than 1.
  std::optional<std::string> line(const std::string& band, std::size_t band_number = 0) const;
};

// The refusal of use_log for a band (`band` names it) whose least value is
// `least`, at or below -1: log1p of such a value is no number, so it would
// be left out of training yet read back as an invented value. `setting`
// names where use_log is set.
std::optional<std::string> log_refusal(const std::string& band, double least, std::string_view setting);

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
