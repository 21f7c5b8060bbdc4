#pragma once

// The array operations the library needs beyond element access, each written
// once: finiteness tests, NaN-ignoring reductions, percentiles, evenly spaced
// samples, outer-product selection, bit packing and rounding casts. Results
// follow the usual numerical-array conventions (NaN propagates unless a
// function says it ignores NaN; percentiles interpolate linearly between the
// closest ranks; rounding sends halves to the even neighbour).

#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "vesk/core/errors.hpp"
#include "vesk/core/half.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

// Element types with NaN and infinities.
template <typename T>
concept FloatElement = std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, half>;

inline bool is_nan(float v) { return std::isnan(v); }
inline bool is_nan(double v) { return std::isnan(v); }
inline bool is_nan(half v) { return (v.bits & 0x7fffu) > 0x7c00u; }
inline bool is_finite(float v) { return std::isfinite(v); }
inline bool is_finite(double v) { return std::isfinite(v); }
inline bool is_finite(half v) { return (v.bits & 0x7c00u) != 0x7c00u; }

// A view of T or const T whose element type is a FloatElement.
template <typename T>
concept FloatView = FloatElement<std::remove_const_t<T>>;

template <typename T>
using ConstView = ArrayView<const std::remove_const_t<T>>;

// Implementations, instantiated for float, double and half in the .cpp.
namespace detail {
template <FloatElement T>
void isfinite_into(ArrayView<const T> values, bool* out);
template <FloatElement T>
T nanmin(ArrayView<const T> values);
template <FloatElement T>
T nanmax(ArrayView<const T> values);
template <FloatElement T>
std::vector<double> percentiles(ArrayView<const T> values, std::span<const double> qs, bool skip_nan);
}  // namespace detail

// ---- finiteness and counting ---------------------------------------------

// Flags of the elements that are neither NaN nor infinite, in the shape of `values`.
template <FloatView T>
NDArray<bool> isfinite(ArrayView<T> values) {
  auto out = NDArray<bool>::uninitialized(values.shape());
  detail::isfinite_into(ConstView<T>(values), out.data());
  return out;
}
template <FloatElement T>
NDArray<bool> isfinite(const NDArray<T>& values) {
  return isfinite(values.view());
}

// Number of elements that are not zero; NaN counts as non-zero, -0.0 as zero.
template <typename T>
std::size_t count_nonzero(const T* values, std::size_t n) {
  std::size_t count = 0;
  if constexpr (std::is_same_v<T, half>) {
    for (std::size_t i = 0; i < n; ++i) count += (values[i].bits & 0x7fffu) != 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    // A bool is one byte holding 0 or 1: sum the bytes.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(values);
    for (std::size_t i = 0; i < n; ++i) count += bytes[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) count += values[i] != T(0);
  }
  return count;
}
template <typename T>
std::size_t count_nonzero(ArrayView<T> values) {
  using U = std::remove_const_t<T>;
  std::size_t count = 0;
  for_each_run(ConstView<T>(values), [&](const U* p, std::size_t n, std::ptrdiff_t stride) {
    if (stride == 1) {
      count += count_nonzero(p, n);
    } else {
      for (std::size_t i = 0; i < n; ++i) count += count_nonzero(p + static_cast<std::ptrdiff_t>(i) * stride, 1);
    }
  });
  return count;
}
template <typename T>
std::size_t count_nonzero(const NDArray<T>& values) {
  return count_nonzero(values.data(), values.size());
}

// ---- reductions ignoring NaN ---------------------------------------------

// Smallest / largest value ignoring NaN (infinities take part). NaN when every
// value is NaN; a ValueError for an array without elements.
template <FloatView T>
std::remove_const_t<T> nanmin(ArrayView<T> values) {
  return detail::nanmin(ConstView<T>(values));
}
template <FloatView T>
std::remove_const_t<T> nanmax(ArrayView<T> values) {
  return detail::nanmax(ConstView<T>(values));
}
template <FloatElement T>
T nanmin(const NDArray<T>& values) {
  return nanmin(values.view());
}
template <FloatElement T>
T nanmax(const NDArray<T>& values) {
  return nanmax(values.view());
}

// Per band (last axis) minima and maxima over the finite values only: NaN and
// infinities are skipped, and a band without a finite value gets +inf / -inf.
template <FloatElement T>
struct BandRange {
  std::vector<T> min;
  std::vector<T> max;
};

// `values` holds rows x channels in row-major order; `row_valid`, when given,
// has one flag per row and only rows flagged true take part.
template <FloatElement T>
BandRange<T> finite_range_per_band(const T* values, std::size_t rows, std::size_t channels,
                                   const bool* row_valid = nullptr);
// The last axis of a contiguous `values` is the band; every other axis counts
// rows in row-major order (a (T, H, W, C) cube has T*H*W rows).
template <FloatView T>
BandRange<std::remove_const_t<T>> finite_range_per_band(ArrayView<T> values, const bool* row_valid = nullptr) {
  if (values.ndim() == 0) throw ValueError("a per-band range needs an array with a band axis");
  if (!values.is_contiguous()) throw ValueError("a per-band range needs a contiguous array");
  const std::size_t channels = values.shape().back();
  const std::size_t rows = channels == 0 ? 0 : values.size() / channels;
  return finite_range_per_band(values.data(), rows, channels, row_valid);
}
template <FloatElement T>
BandRange<T> finite_range_per_band(const NDArray<T>& values, const bool* row_valid = nullptr) {
  return finite_range_per_band(values.view(), row_valid);
}

// ---- percentiles -----------------------------------------------------------

// The q-th percentile (0 <= q <= 100) by linear interpolation between the
// closest ranks: with the values sorted ascending as x(0) .. x(n-1), r = q/100 *
// (n-1), i = floor(r), P = x(i) + (r - i) * (x(i+1) - x(i)), computed in double
// precision. Between two equal values, or at an exact rank, the result is that
// value also when it is infinite; between a finite value and an infinity it is
// that infinity.
//
// percentile: a ValueError for an empty input or q outside [0, 100]; NaN when any value is NaN.
// nanpercentile: NaN values are left out; NaN when no value remains.
template <FloatView T>
std::vector<double> percentile(ArrayView<T> values, std::span<const double> qs) {
  return detail::percentiles(ConstView<T>(values), qs, false);
}
template <FloatView T>
std::vector<double> nanpercentile(ArrayView<T> values, std::span<const double> qs) {
  return detail::percentiles(ConstView<T>(values), qs, true);
}
template <FloatView T>
double percentile(ArrayView<T> values, double q) {
  return detail::percentiles(ConstView<T>(values), std::span<const double>(&q, 1), false)[0];
}
template <FloatView T>
double nanpercentile(ArrayView<T> values, double q) {
  return detail::percentiles(ConstView<T>(values), std::span<const double>(&q, 1), true)[0];
}
template <FloatElement T>
double percentile(const NDArray<T>& values, double q) {
  return percentile(values.view(), q);
}
template <FloatElement T>
double nanpercentile(const NDArray<T>& values, double q) {
  return nanpercentile(values.view(), q);
}
template <FloatElement T>
double percentile(std::span<const T> values, double q) {
  return percentile(ArrayView<const T>(values.data(), Shape{values.size()}), q);
}
template <FloatElement T>
double nanpercentile(std::span<const T> values, double q) {
  return nanpercentile(ArrayView<const T>(values.data(), Shape{values.size()}), q);
}

// ---- evenly spaced samples -------------------------------------------------

// num values from start to stop, both included: value i is i * step + start
// with step = (stop - start) / (num - 1), and the last value is exactly stop.
// One value is start; zero values give an empty vector.
std::vector<double> linspace(double start, double stop, std::size_t num);
// The same values, each rounded to the nearest integer with halves to even.
std::vector<std::int64_t> linspace_rint(double start, double stop, std::size_t num);

// ---- outer-product selection -----------------------------------------------

// out[i, j, ...] = a[rows[i], cols[j], ...] for an array of two or more axes.
// A negative index counts from the end; an index outside the axis is an IndexError.
namespace detail {
std::vector<std::size_t> normalize_indices(std::span<const std::int64_t> idx, std::size_t axis_len, std::size_t axis);
}  // namespace detail

template <typename T>
NDArray<std::remove_const_t<T>> take_outer(ArrayView<T> a, std::span<const std::int64_t> rows,
                                           std::span<const std::int64_t> cols) {
  using U = std::remove_const_t<T>;
  if (a.ndim() < 2) {
    throw ValueError("outer selection needs an array of two or more axes, got shape " + shape_str(a.shape()));
  }
  const auto r = detail::normalize_indices(rows, a.shape()[0], 0);
  const auto c = detail::normalize_indices(cols, a.shape()[1], 1);
  const Shape rest_shape(a.shape().begin() + 2, a.shape().end());
  const Strides rest_strides(a.strides().begin() + 2, a.strides().end());
  Shape out_shape{r.size(), c.size()};
  out_shape.insert(out_shape.end(), rest_shape.begin(), rest_shape.end());
  auto out = NDArray<U>::uninitialized(out_shape);
  const std::size_t inner = shape_size(rest_shape);
  if (out.size() == 0) return out;
  const ArrayView<const U> probe(a.data(), rest_shape, rest_strides);
  const bool inner_contiguous = probe.is_contiguous();
  U* dst = out.data();
  for (std::size_t i = 0; i < r.size(); ++i) {
    const U* row = a.data() + static_cast<std::ptrdiff_t>(r[i]) * a.strides()[0];
    for (std::size_t j = 0; j < c.size(); ++j) {
      const U* src = row + static_cast<std::ptrdiff_t>(c[j]) * a.strides()[1];
      if (inner == 1) {
        *dst = *src;
      } else if (inner_contiguous) {
        std::memcpy(static_cast<void*>(dst), src, inner * sizeof(U));
      } else {
        U* d = dst;
        for_each_run(ArrayView<const U>(src, rest_shape, rest_strides),
                     [&](const U* p, std::size_t n, std::ptrdiff_t stride) {
                       for (std::size_t k = 0; k < n; ++k) d[k] = p[static_cast<std::ptrdiff_t>(k) * stride];
                       d += n;
                     });
      }
      dst += inner;
    }
  }
  return out;
}
template <typename T>
NDArray<T> take_outer(const NDArray<T>& a, std::span<const std::int64_t> rows, std::span<const std::int64_t> cols) {
  return take_outer(a.view(), rows, cols);
}

// ---- bit packing (most significant bit first) ------------------------------

// Bytes that hold n bits.
constexpr std::size_t packed_size(std::size_t nbits) { return nbits / 8 + (nbits % 8 != 0); }

// Packs n flags (non-zero = 1) eight to a byte, the first flag in the most
// significant bit: flag i is bit 7 - (i mod 8) of byte i div 8. The low bits of
// a last, partial byte are 0. `out` has packed_size(n) bytes.
template <std::integral T>
void packbits(const T* flags, std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
  std::size_t b = 0;
  if constexpr (std::is_same_v<T, bool> && std::endian::native == std::endian::little) {
    // Eight 0/1 bytes at once: the multiplier moves byte k to bit 63 - k
    // without carries, so the top byte holds the flags, the first one highest.
    for (; i + 8 <= n; i += 8, ++b) {
      std::uint64_t x;
      std::memcpy(&x, flags + i, 8);
      out[b] = static_cast<std::uint8_t>((x * 0x8040201008040201ull) >> 56);
    }
  } else {
    for (; i + 8 <= n; i += 8, ++b) {
      unsigned v = 0;
      for (std::size_t k = 0; k < 8; ++k) v = (v << 1) | (flags[i + k] != T(0) ? 1u : 0u);
      out[b] = static_cast<std::uint8_t>(v);
    }
  }
  if (i < n) {
    unsigned v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = (v << 1) | (i + k < n && flags[i + k] != T(0) ? 1u : 0u);
    out[b] = static_cast<std::uint8_t>(v);
  }
}
template <typename T>
requires std::integral<std::remove_const_t<T>> std::vector<std::uint8_t> packbits(
    ArrayView<T> flags) {  // row-major order
  using U = std::remove_const_t<T>;
  std::vector<std::uint8_t> out(packed_size(flags.size()));
  if (flags.is_contiguous()) {
    packbits(static_cast<const U*>(flags.data()), flags.size(), out.data());
  } else {
    const auto dense = NDArray<U>::from_view(ConstView<T>(flags));
    packbits(dense.data(), dense.size(), out.data());
  }
  return out;
}
template <std::integral T>
std::vector<std::uint8_t> packbits(const NDArray<T>& flags) {
  return packbits(flags.view());
}

// Unpacks exactly `count` bits, most significant bit first. Bits past
// `count` are ignored; bits missing from a short input read as 0.
void unpackbits(std::span<const std::uint8_t> packed, std::size_t count, bool* out);
// The bits laid out in row-major order over `shape`.
NDArray<bool> unpackbits(std::span<const std::uint8_t> packed, const Shape& shape);

// Bit i of a packed sequence, read as unpackbits reads it (0 past the end).
inline bool packed_bit(std::span<const std::uint8_t> packed, std::size_t i) {
  const std::size_t byte = i / 8;
  return byte < packed.size() && ((packed[byte] >> (7 - i % 8)) & 1u) != 0;
}

// ---- rounding casts --------------------------------------------------------

// v rounded to the nearest integer with halves to even, clipped to the range
// of I. NaN becomes 0 (a float-to-integer cast of NaN has no defined value).
template <std::integral I>
I rint_clip(double v) {
  if (std::isnan(v)) return I(0);
  const double r = std::nearbyint(v);
  // The limits of I as doubles: lowest() is a power of two (or 0) and exact;
  // max() + 1 is a power of two and exact, so r >= hi means "above max()".
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::lowest());
  constexpr double hi = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (r <= lo) return std::numeric_limits<I>::lowest();
  if (r >= hi) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}

template <std::integral I, FloatElement F>
void rint_clip(const F* values, std::size_t n, I* out) {
  if constexpr (std::is_same_v<F, half>) {
    for (std::size_t i = 0; i < n; ++i) out[i] = rint_clip<I>(static_cast<double>(values[i].to_float()));
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = rint_clip<I>(static_cast<double>(values[i]));
  }
}

}  // namespace vesk
