// The values of one band, recorded whole and in two parts merged either way
// round: the records must agree bin for bin and magnitude for magnitude and
// measure alike, the measures and the verdict of a fill far above the data
// must follow from the values themselves (computed here from them sorted),
// a refusal must be written out for any band measured, and the line of what
// reads back as noise said exactly past 5 %, never offering decibels to a
// band holding 0 or a negative value. The first byte picks how the rest becomes float32 values: raw
// little-endian words, or a sign, an exponent and a few mantissa bits per
// two bytes (so that bands of widely apart scales are common), the next
// four bytes where to cut them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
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

bool same_record(const KeptMagnitudes& a, const KeptMagnitudes& b) {
  for (std::size_t i = 0; i < a.bins().size(); ++i) {
    const KeptMagnitudes::Bin &x = a.bins()[i], &y = b.bins()[i];
    if (x.count != y.count || x.least != y.least || x.greatest != y.greatest) return false;
  }
  if (a.largest().size() != b.largest().size() || a.zeros() != b.zeros()) return false;
  for (std::size_t i = 0; i < a.largest().size(); ++i) {
    if (a.largest()[i].magnitude != b.largest()[i].magnitude || a.largest()[i].count != b.largest()[i].count) {
      return false;
    }
  }
  return true;
}

bool same_measures(const std::optional<FarValues>& a, const std::optional<FarValues>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->largest == b->largest && a->fill == b->fill && a->both_signs == b->both_signs &&
         a->far_low == b->far_low && a->far_high == b->far_high && a->below_low == b->below_low &&
         a->below_high == b->below_high && a->far == b->far && a->below == b->below &&
         a->far_distinct == b->far_distinct && a->held_by_largest == b->held_by_largest && a->noise == b->noise &&
         a->least == b->least && a->greatest == b->greatest && a->zeros == b->zeros;
}

// The exponent frexp gives |v| (1/2 <= f < 1).
int exponent_of(double v) {
  int e = 0;
  (void)std::frexp(v, &e);
  return e;
}

// The measures and the verdict the rule states, from the values sorted by
// magnitude: with 2^E the least power of two above the largest magnitude,
// magnitudes from 2^(E-10) on are far, the others other than 0 below, those
// below 2^(E-21) noise; refused when values lie below, at least 1 % of the
// values other than 0, and the far values hold at most 4 distinct
// magnitudes, or their 16 largest distinct magnitudes hold two values each
// on average and half the far values.
struct Expected {
  bool any = false, refused = false;
  std::uint64_t far = 0, below = 0, noise = 0, distinct = 0, held = 0;
};

Expected expected_of(std::span<const float> values) {
  Expected x;
  std::vector<double> m;
  for (const float v : values) {
    if (v != 0 && std::isfinite(v)) m.push_back(std::fabs(static_cast<double>(v)));
  }
  if (m.empty()) return x;
  x.any = true;
  std::sort(m.begin(), m.end(), std::greater<>());
  const int top = exponent_of(m.front());
  const double far_from = std::ldexp(1.0, top - 10), noise_below = std::ldexp(1.0, top - 21);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] >= far_from) {
      ++x.far;
      if (i == 0 || m[i] != m[i - 1]) ++x.distinct;
      if (x.distinct <= 16) ++x.held;
    } else {
      ++x.below;
    }
    if (m[i] < noise_below) ++x.noise;
  }
  x.distinct = std::min<std::uint64_t>(x.distinct, 16);
  x.refused = x.below > 0 && static_cast<double>(x.below) >= 0.01 * static_cast<double>(m.size()) &&
              (x.distinct <= 4 || (2 * x.held >= x.far && x.held >= 2 * x.distinct));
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
  if (!same_record(whole, head_first) || !same_record(whole, tail_first)) {
    fuzz::broken(
        fmt::format("records of {} values cut at {} merge into another record than the whole's", values.size(), cut));
  }
  // An empty record merged in changes nothing.
  KeptMagnitudes with_empty = whole_first ? KeptMagnitudes{} : whole;
  with_empty.merge(whole_first ? whole : KeptMagnitudes{});
  if (!same_record(whole, with_empty)) fuzz::broken("an empty record merged in changed the record");

  const std::optional<FarValues> measures = far_values(whole);
  if (!same_measures(measures, far_values(head_first)) || !same_measures(measures, far_values(tail_first))) {
    fuzz::broken(
        fmt::format("the parts cut at {} of {} values measure otherwise than the whole", cut, values.size()));
  }

  const Expected x = expected_of(all);
  const bool refused = fill_far_above_data(whole).has_value();
  if (!x.any && (measures || refused)) fuzz::broken("a band without a finite value other than 0 is measured");
  if (x.refused != refused) {
    fuzz::broken(fmt::format("{} values, {} far ({} distinct, {} held by the largest) and {} below: refused {} "
                             "where the rule says {}",
                             values.size(), x.far, x.distinct, x.held, x.below, refused, x.refused));
  }
  if (measures) {
    const FarValues& v = *measures;
    if (v.far != x.far || v.below != x.below || v.noise != x.noise || v.far_distinct != x.distinct ||
        v.held_by_largest != x.held) {
      fuzz::broken(fmt::format("measured {} far ({} distinct, {} held), {} below, {} noise where the values hold {} "
                               "({}, {}), {}, {}",
                               v.far, v.far_distinct, v.held_by_largest, v.below, v.noise, x.far, x.distinct, x.held,
                               x.below, x.noise));
    }
    const std::string band = "band 1 of chunk 0";
    const std::string text =
        far_fill_refusal(band, v, whole_first ? std::string() : " under data_scale 0.5", whole_first ? 1.0 : 0.5);
    if (text.empty() || text.find(band) == std::string::npos) fuzz::broken("a refusal that does not name its band");
    NoiseTally tally;
    tally.add(v, whole_first ? 1.0 : 0.5);
    const std::optional<std::string> line = tally.line(band);
    if (line.has_value() != (static_cast<double>(v.noise) > 0.05 * static_cast<double>(v.nonzero()))) {
      fuzz::broken(fmt::format("{} of {} values are noise, and the line is {}", v.noise, v.nonzero(),
                               line ? "said" : "not said"));
    }
    // Decibels of 0 or of a negative value lose the pixel.
    if (line && line->find("log10") != std::string::npos && (v.zeros || v.least <= 0)) {
      fuzz::broken("a line offers decibels for a band holding 0 or a negative value");
    }
  }
  return 0;
}
