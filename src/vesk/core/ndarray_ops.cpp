/*
 * Computes array statistics (finite masks, extremes, percentiles, per-band ranges) for float,
 * double and half, and also makes evenly spaced values, normalises indices and unpacks bits.
 * Extremes and percentiles read a view through for_each_block, which hands out contiguous float or
 * double blocks; from_compute brings an extreme back to the element type. Per-band ranges take a
 * raw row-major pointer instead and widen half rows themselves. No function keeps state between
 * calls, and arguments that fail a check end in a ValueError or IndexError.
 */
#include "vesk/core/ndarray_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace vesk {
namespace {

// Values are visited as float (float and half) or double in contiguous blocks,
// so that every loop below is a plain loop over a pointer. Half values are
// widened in blocks with the bulk converter; strided runs are gathered.
template <typename T>
using Compute = std::conditional_t<std::is_same_v<T, double>, double, float>;

constexpr std::size_t kBlock = 4096;

// Calls f(pointer, count) over the view in row-major order. The pointer may lead into buf, which
// the next block overwrites, so f must finish with the values before it returns.
template <FloatElement T, typename F>
void for_each_block(ArrayView<const T> v, F&& f) {
  using C = Compute<T>;
  std::array<C, kBlock> buf;
  for_each_run(v, [&](const T* p, std::size_t n, std::ptrdiff_t stride) {
    if constexpr (std::is_same_v<T, C>) {
      // Values that need neither widening nor gathering go out in place as one run, so count can
      // exceed kBlock here.
      if (stride == 1) {
        f(p, n);
        return;
      }
    }
    // A strided run of 10000 values arrives as blocks of 4096, 4096 and 1808.
    for (std::size_t start = 0; start < n; start += kBlock) {
      const std::size_t m = std::min(kBlock, n - start);
      const T* q = p + static_cast<std::ptrdiff_t>(start) * stride;
      if constexpr (std::is_same_v<T, half>) {
        if (stride == 1) {
          halves_to_floats(q, buf.data(), m);
        } else {
          for (std::size_t i = 0; i < m; ++i) buf[i] = q[static_cast<std::ptrdiff_t>(i) * stride].to_float();
        }
      } else {
        for (std::size_t i = 0; i < m; ++i) buf[i] = q[static_cast<std::ptrdiff_t>(i) * stride];
      }
      f(buf.data(), m);
    }
  });
}

template <FloatElement T>
T from_compute(Compute<T> v) {
  if constexpr (std::is_same_v<T, half>) {
    return half(v);  // exact: every value here came from a half
  } else {
    return v;
  }
}

// Linear interpolation between neighbouring ranks a <= b at fraction t in
// [0, 1). The plain formula gives NaN at an exact rank next to an infinity
// (inf * 0) and between two equal infinities (inf - inf); those cases have
// a well-defined answer, handled first.
double lerp_ranks(double a, double b, double t) {
  if (t == 0.0 || a == b) return a;
  if (std::isinf(a) || std::isinf(b)) {
    if (std::isinf(a) && std::isinf(b)) return std::numeric_limits<double>::quiet_NaN();  // -inf .. +inf
    return std::isinf(a) ? a : b;
  }
  const double d = b - a;
  // The second form is exact at t -> 1 and keeps the result monotonic in t.
  return t < 0.5 ? a + d * t : b - d * (1.0 - t);
}

}  // namespace

namespace detail {

// `out` is filled densely in row-major order whatever the strides of the view, so it needs room
// for values.size() flags.
template <FloatElement T>
void isfinite_into(ArrayView<const T> values, bool* out) {
  for_each_run(values, [&](const T* p, std::size_t n, std::ptrdiff_t stride) {
    if (stride == 1) {
      for (std::size_t i = 0; i < n; ++i) out[i] = is_finite(p[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) out[i] = is_finite(p[static_cast<std::ptrdiff_t>(i) * stride]);
    }
    out += n;
  });
}

template <FloatElement T, bool kMax>
T nan_extreme(ArrayView<const T> values) {
  using C = Compute<T>;
  if (values.size() == 0) {
    throw ValueError(std::string(kMax ? "nanmax" : "nanmin") + " of an array without elements (shape " +
                     shape_str(values.shape()) + ")");
  }
  // Starting from the opposite infinity lets the first value that is not NaN win or tie.
  // Infinities in the data take part like other values.
  C best = kMax ? -std::numeric_limits<C>::infinity() : std::numeric_limits<C>::infinity();
  std::size_t non_nan = 0;
  for_each_block(values, [&](const C* p, std::size_t n) {
    C b = best;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const C v = p[i];
      // NaN fails both comparisons, so it never replaces the running value.
      if constexpr (kMax) {
        b = v > b ? v : b;
      } else {
        b = v < b ? v : b;
      }
      // Adds 0 for NaN, the one value unequal to itself, and 1 otherwise.
      k += v == v;
    }
    best = b;
    non_nan += k;
  });
  // `best` alone can't tell an array of nothing but NaN from one whose extreme really is the
  // starting infinity; the count can.
  if (non_nan == 0) return from_compute<T>(std::numeric_limits<C>::quiet_NaN());
  return from_compute<T>(best);
}

template <FloatElement T>
T nanmin(ArrayView<const T> values) {
  return nan_extreme<T, false>(values);
}

template <FloatElement T>
T nanmax(ArrayView<const T> values) {
  return nan_extreme<T, true>(values);
}

// Gives one value per entry of qs, in the order of qs, interpolating linearly between neighbouring
// ranks. Without skip_nan a single NaN turns each result into NaN and an empty input throws; with
// it, an input that has nothing left gives NaN.
template <FloatElement T>
std::vector<double> percentiles(ArrayView<const T> values, std::span<const double> qs, bool skip_nan) {
  using C = Compute<T>;
  for (double q : qs) {
    // Written as a negated range test so that a NaN percentile is rejected too.
    if (!(q >= 0.0 && q <= 100.0)) {
      throw ValueError("percentiles must be in the range [0, 100], got " + std::to_string(q));
    }
  }
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<C> x;
  x.reserve(values.size());
  bool saw_nan = false;
  for_each_block(values, [&](const C* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(p[i])) {
        saw_nan = true;
      } else {
        // Values are copied out because the selection below reorders them, and NaN is left out
        // because it would break the ordering that sorting relies on.
        x.push_back(p[i]);
      }
    }
  });
  if (!skip_nan) {
    if (values.size() == 0) throw ValueError("percentile of an array without elements");
    if (saw_nan) return std::vector<double>(qs.size(), nan);
  }
  if (x.empty()) return std::vector<double>(qs.size(), nan);

  // Select only the ranks needed, in ascending order, each selection working
  // on what lies above the previous rank.
  const std::size_t n = x.size();
  std::vector<std::size_t> ranks;
  std::vector<double> pos(qs.size());
  for (std::size_t k = 0; k < qs.size(); ++k) {
    // With n = 5, q = 30 gives position 1.2: ranks 1 and 2 are needed and the fraction is 0.2. q =
    // 100 gives position 4, the last rank, which has no upper neighbour.
    pos[k] = qs[k] / 100.0 * static_cast<double>(n - 1);
    const auto i = static_cast<std::size_t>(pos[k]);
    ranks.push_back(i);
    if (i + 1 < n) ranks.push_back(i + 1);
  }
  std::sort(ranks.begin(), ranks.end());
  ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
  // With more than 32 distinct ranks, one full sort replaces the separate selections.
  if (ranks.size() > 32) {
    std::sort(x.begin(), x.end());
  } else {
    std::size_t lo = 0;
    for (std::size_t r : ranks) {
      // Afterwards x[r] holds its sorted value and nothing above it is smaller, so the next
      // selection can start at r + 1 without disturbing ranks already placed. This depends on the
      // ranks being ascending and free of duplicates.
      std::nth_element(x.begin() + static_cast<std::ptrdiff_t>(lo), x.begin() + static_cast<std::ptrdiff_t>(r),
                       x.end());
      lo = r + 1;
    }
  }
  std::vector<double> out(qs.size());
  for (std::size_t k = 0; k < qs.size(); ++k) {
    const auto i = static_cast<std::size_t>(pos[k]);
    const double a = x[i];
    const double b = i + 1 < n ? static_cast<double>(x[i + 1]) : a;
    out[k] = lerp_ranks(a, b, pos[k] - static_cast<double>(i));
  }
  return out;
}

// Maps Python-style indices to offsets from the front: for length 5, -1 becomes 4 and -5 becomes
// 0, while -6 and 5 throw. `axis` only serves the error message.
std::vector<std::size_t> normalize_indices(std::span<const std::int64_t> idx, std::size_t axis_len, std::size_t axis) {
  std::vector<std::size_t> out(idx.size());
  const auto len = static_cast<std::int64_t>(axis_len);
  for (std::size_t k = 0; k < idx.size(); ++k) {
    std::int64_t i = idx[k];
    if (i < -len || i >= len) {
      throw IndexError("index " + std::to_string(i) + " is out of bounds for axis " + std::to_string(axis) +
                       " with size " + std::to_string(axis_len));
    }
    out[k] = static_cast<std::size_t>(i < 0 ? i + len : i);
  }
  return out;
}

#define VESK_INSTANTIATE(T)                                  \
  template void isfinite_into<T>(ArrayView<const T>, bool*); \
  template T nanmin<T>(ArrayView<const T>);                  \
  template T nanmax<T>(ArrayView<const T>);                  \
  template std::vector<double> percentiles<T>(ArrayView<const T>, std::span<const double>, bool);
// The template bodies live in this source file, so other translation units can link only the
// element types instantiated here.
VESK_INSTANTIATE(float)
VESK_INSTANTIATE(double)
VESK_INSTANTIATE(half)
#undef VESK_INSTANTIATE

}  // namespace detail

// Takes rows * channels values, row by row, and finds each channel's smallest and largest finite
// value. A null row_valid means that each row counts. A channel without a finite value keeps min =
// +infinity and max = -infinity, so min > max marks it.
template <FloatElement T>
BandRange<T> finite_range_per_band(const T* values, std::size_t rows, std::size_t channels, const bool* row_valid) {
  using C = Compute<T>;
  std::vector<C> mn(channels, std::numeric_limits<C>::infinity());
  std::vector<C> mx(channels, -std::numeric_limits<C>::infinity());
  // row0 is the index of the block's first row in the whole input, needed because row_valid is
  // indexed by overall row while p starts at the block.
  auto scan = [&](const C* p, std::size_t nrows, std::size_t row0) {
    for (std::size_t r = 0; r < nrows; ++r, p += channels) {
      if (row_valid && !row_valid[row0 + r]) continue;
      for (std::size_t c = 0; c < channels; ++c) {
        const C v = p[c];
        if (!std::isfinite(v)) continue;
        mn[c] = v < mn[c] ? v : mn[c];
        mx[c] = v > mx[c] ? v : mx[c];
      }
    }
  };
  if constexpr (std::is_same_v<T, half>) {
    // Widen a block of whole rows at a time.
    const std::size_t block_rows = channels == 0 ? rows : std::max<std::size_t>(1, kBlock / channels);
    // Three channels make blocks of 1365 rows, and more than 4096 channels make blocks of one row.
    // Input shorter than a block gets a buffer of just its own size.
    std::vector<float> buf(std::min(rows, block_rows) * channels);
    for (std::size_t r0 = 0; r0 < rows; r0 += block_rows) {
      const std::size_t m = std::min(block_rows, rows - r0);
      halves_to_floats(values + r0 * channels, buf.data(), m * channels);
      scan(buf.data(), m, r0);
    }
  } else {
    scan(values, rows, 0);
  }
  BandRange<T> out;
  out.min.reserve(channels);
  out.max.reserve(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    out.min.push_back(from_compute<T>(mn[c]));
    out.max.push_back(from_compute<T>(mx[c]));
  }
  return out;
}

template BandRange<float> finite_range_per_band<float>(const float*, std::size_t, std::size_t, const bool*);
template BandRange<double> finite_range_per_band<double>(const double*, std::size_t, std::size_t, const bool*);
template BandRange<half> finite_range_per_band<half>(const half*, std::size_t, std::size_t, const bool*);

std::vector<double> linspace(double start, double stop, std::size_t num) {
  std::vector<double> out(num);
  if (num == 0) return out;
  if (num == 1) {
    out[0] = start;
    return out;
  }
  const double div = static_cast<double>(num - 1);
  const double delta = stop - start;
  const double step = delta / div;
  // Equal ends also come here: delta is 0, so each value is start.
  if (step == 0.0) {
    // A step that underflows to zero: scale the position first.
    for (std::size_t i = 0; i < num; ++i) out[i] = static_cast<double>(i) / div * delta + start;
  } else {
    for (std::size_t i = 0; i < num; ++i) out[i] = static_cast<double>(i) * step + start;
  }
  // Rounding in i * step + start can miss the end by a little, so the last value is set exactly.
  out[num - 1] = stop;
  return out;
}

std::vector<std::int64_t> linspace_rint(double start, double stop, std::size_t num) {
  const auto values = linspace(start, stop, num);
  std::vector<std::int64_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Finite ends can still fail here: from -1e308 to 1e308 the difference overflows to infinity,
    // and 0 * infinity makes the first value NaN.
    if (!std::isfinite(values[i])) {
      throw ValueError("evenly spaced values from " + std::to_string(start) + " to " + std::to_string(stop) +
                       " are not finite");
    }
    out[i] = rint_clip<std::int64_t>(values[i]);
  }
  return out;
}

// Bits are read from the highest down, so a byte 0b10100000 starts true, false, true. For count =
// 10 and two packed bytes, the first byte is expanded whole and bits 8 and 9 go through
// packed_bit.
void unpackbits(std::span<const std::uint8_t> packed, std::size_t count, bool* out) {
  const std::size_t whole = std::min(count / 8, packed.size());
  for (std::size_t b = 0; b < whole; ++b) {
    const unsigned v = packed[b];
    bool* o = out + b * 8;
    for (unsigned k = 0; k < 8; ++k) o[k] = ((v >> (7 - k)) & 1u) != 0;
  }
  for (std::size_t i = whole * 8; i < count; ++i) out[i] = packed_bit(packed, i);
}

NDArray<bool> unpackbits(std::span<const std::uint8_t> packed, const Shape& shape) {
  // Uninitialised memory is enough because the call below writes all out.size() flags.
  auto out = NDArray<bool>::uninitialized(shape);
  unpackbits(packed, out.size(), out.data());
  return out;
}

}  // namespace vesk
