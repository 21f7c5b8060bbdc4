// The values of one band, recorded whole and in two parts merged either way
// round: the records must agree bin for bin and give one verdict of lost
// data, the verdict must follow from the values themselves (computed here
// from their magnitudes), and a refusal must be written out for any band
// refused. The first byte picks how the rest becomes float32 values: raw
// little-endian words, or a sign, an exponent and a few mantissa bits per
// two bytes (so that bands of widely apart scales are common), the next
// four bytes where to cut them.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "vesk/encoder/value_span.hpp"

using namespace vesk;

namespace {

std::vector<float> values_of(fuzz::Choices& ch) {
  const bool raw = ch.flip();
  std::vector<float> out;
  if (raw) {
    while (ch.left() >= 4) {
      const std::uint32_t bits = ch.u32();
      float v;
      std::memcpy(&v, &bits, sizeof v);
      out.push_back(v);
    }
    return out;
  }
  while (ch.left() >= 2) {
    const std::uint8_t a = ch.byte(), b = ch.byte();
    // Exponents -160..95 reach below the subnormals (to 0) and past the
    // largest float (to infinity); the top bit of `a` gives the sign.
    const int e = static_cast<int>(b) - 160;
    const double mantissa = 1.0 + static_cast<double>(a & 0x7Fu) / 128.0;
    out.push_back(static_cast<float>(((a & 0x80u) ? -1.0 : 1.0) * std::ldexp(mantissa, e)));
  }
  return out;
}

KeptMagnitudes record(std::span<const float> values) {
  KeptMagnitudes k;
  for (const float v : values) k.add(v);
  return k;
}

bool same_bins(const KeptMagnitudes& a, const KeptMagnitudes& b) {
  for (std::size_t i = 0; i < a.bins().size(); ++i) {
    const KeptMagnitudes::Bin &x = a.bins()[i], &y = b.bins()[i];
    if (x.count != y.count || x.least != y.least || x.greatest != y.greatest) return false;
  }
  return true;
}

bool same_verdict(const std::optional<LostValues>& a, const std::optional<LostValues>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->lost_low == b->lost_low && a->lost_high == b->lost_high && a->kept_low == b->kept_low &&
         a->kept_high == b->kept_high && a->lost == b->lost && a->kept == b->kept;
}

// The exponent frexp gives |v| (1/2 <= f < 1).
int exponent_of(float v) {
  int e = 0;
  (void)std::frexp(static_cast<double>(v), &e);
  return e;
}

// The verdict the rule states, from the values: those below 2^(E-21), E
// the exponent of the largest magnitude, are lost; refused when they
// outnumber the others, or when nothing kept lies within 21 exponents of
// them and the largest lost reaches 2^-14.
struct Expected {
  bool refused = false;
  std::uint64_t lost = 0, kept = 0;
  double lost_low = 0, lost_high = 0, kept_low = 0, kept_high = 0;
};

Expected expected_of(std::span<const float> values) {
  Expected x;
  int top = 0;
  bool any = false;
  for (const float v : values) {
    if (v == 0 || !std::isfinite(v)) continue;
    const int e = exponent_of(v);
    top = any ? std::max(top, e) : e;
    any = true;
  }
  if (!any) return x;
  bool first_lost = true, first_kept = true;
  int highest_lost = 0, lowest_kept = 0;
  for (const float v : values) {
    if (v == 0 || !std::isfinite(v)) continue;
    const int e = exponent_of(v);
    const double d = v;
    if (e <= top - 21) {
      ++x.lost;
      x.lost_low = first_lost ? d : std::min(x.lost_low, d);
      x.lost_high = first_lost ? d : std::max(x.lost_high, d);
      highest_lost = first_lost ? e : std::max(highest_lost, e);
      first_lost = false;
    } else {
      ++x.kept;
      x.kept_low = first_kept ? d : std::min(x.kept_low, d);
      x.kept_high = first_kept ? d : std::max(x.kept_high, d);
      lowest_kept = first_kept ? e : std::min(lowest_kept, e);
      first_kept = false;
    }
  }
  if (x.lost == 0) return x;
  x.refused = x.lost > x.kept || (lowest_kept - highest_lost >= 21 && highest_lost >= -13);
  return x;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Choices ch(data, size);
  const std::uint32_t cut_choice = ch.u32();
  const bool whole_first = ch.flip();
  const std::vector<float> values = values_of(ch);
  const std::size_t cut = values.empty() ? 0 : cut_choice % (values.size() + 1);
  const std::span<const float> all(values), head = all.first(cut), tail = all.subspan(cut);

  const KeptMagnitudes whole = record(all);
  KeptMagnitudes head_first = record(head), tail_first = record(tail);
  head_first.merge(record(tail));
  tail_first.merge(record(head));
  if (!same_bins(whole, head_first) || !same_bins(whole, tail_first)) {
    fuzz::broken(
        fmt::format("records of {} values cut at {} merge into other bins than the whole's", values.size(), cut));
  }
  // An empty record merged in changes nothing.
  KeptMagnitudes with_empty = whole_first ? KeptMagnitudes{} : whole;
  with_empty.merge(whole_first ? whole : KeptMagnitudes{});
  if (!same_bins(whole, with_empty)) fuzz::broken("an empty record merged in changed the bins");

  const std::optional<LostValues> verdict = lost_data(whole);
  if (!same_verdict(verdict, lost_data(head_first)) || !same_verdict(verdict, lost_data(tail_first))) {
    fuzz::broken(
        fmt::format("the parts cut at {} of {} values give another verdict than the whole", cut, values.size()));
  }

  const Expected x = expected_of(all);
  if (x.lost + x.kept == 0 && verdict) fuzz::broken("a band without a finite value other than 0 is refused");
  if (x.refused != verdict.has_value()) {
    fuzz::broken(fmt::format("{} values, {} lost and {} kept: refused {} where the rule says {}", values.size(), x.lost,
                             x.kept, verdict.has_value(), x.refused));
  }
  if (verdict) {
    const LostValues& v = *verdict;
    if (v.lost != x.lost || v.kept != x.kept || v.lost_low != x.lost_low || v.lost_high != x.lost_high ||
        (v.kept != 0 && (v.kept_low != x.kept_low || v.kept_high != x.kept_high))) {
      fuzz::broken(
          fmt::format("lost {} ({:g} to {:g}) and kept {} ({:g} to {:g}) where the values hold {} ({:g} to "
                      "{:g}) and {} ({:g} to {:g})",
                      v.lost, v.lost_low, v.lost_high, v.kept, v.kept_low, v.kept_high, x.lost, x.lost_low, x.lost_high,
                      x.kept, x.kept_low, x.kept_high));
    }
    const std::string band = "band 1 of chunk 0";
    const std::string text =
        lost_data_refusal(band, v, whole_first ? std::string() : " under data_scale 0.5", whole_first ? 1.0 : 0.5);
    if (text.empty() || text.find(band) == std::string::npos) fuzz::broken("a refusal that does not name its band");
  }
  return 0;
}
