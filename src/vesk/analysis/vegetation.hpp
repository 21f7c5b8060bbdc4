#pragma once
// Analysis module for VESK: functions for analysing decoded data, among them
// derivatives and vegetation indices. Every function reads its inputs through
// views (no copies), never writes them and returns a new array.
//
// Element types. The arithmetic of an index runs in the element type of its
// bands: float32 bands give float32 in every step (the 1e-08 epsilon included,
// which then vanishes next to most sums), float64 gives float64, float16 rounds
// to float16 after every step (its epsilon is 0). Bands of two floating types
// use the wider one. Integer bands are converted to float64 before the first
// step, so no integer difference can wrap.
//
// Broadcasting: the bands of one call combine element by element with shapes
// aligned from the last axis, a size 1 stretching to the other size; shapes
// that do not combine are a ValueError.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/core/half.hpp"
#include "vesk/core/ndarray.hpp"

namespace vesk {

namespace detail {

// Arithmetic of one element type: half rounds each result back to half.
template <typename T>
struct IndexArith {
  using V = T;
  static V from(double x) { return static_cast<V>(x); }
  template <typename S>
  static V load(S x) {
    if constexpr (std::is_same_v<S, half>) {
      return static_cast<V>(x.to_float());
    } else {
      return static_cast<V>(x);
    }
  }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V div(V a, V b) { return a / b; }
  static bool finite(V a) { return std::isfinite(a); }
  static V nan() { return std::numeric_limits<V>::quiet_NaN(); }
};

template <>
struct IndexArith<half> {
  using V = half;
  static V from(double x) { return half(static_cast<float>(x)); }
  template <typename S>
  static V load(S x) {
    if constexpr (std::is_same_v<S, half>) {
      return x;
    } else {
      return half(static_cast<float>(x));
    }
  }
  static V add(V a, V b) { return half(a.to_float() + b.to_float()); }
  static V sub(V a, V b) { return half(a.to_float() - b.to_float()); }
  static V mul(V a, V b) { return half(a.to_float() * b.to_float()); }
  static V div(V a, V b) { return half(a.to_float() / b.to_float()); }
  static bool finite(V a) { return std::isfinite(a.to_float()); }
  static V nan() { return half(std::numeric_limits<float>::quiet_NaN()); }
};

template <typename T>
inline constexpr int float_rank = std::is_same_v<T, half> ? 1 : std::is_same_v<T, float> ? 2 : 3;

template <typename T>
inline constexpr bool is_float_like = std::is_floating_point_v<T> || std::is_same_v<T, half>;

// The element type of an index over bands of types A and B.
template <typename A, typename B>
struct IndexType {
  using AF = std::conditional_t<is_float_like<A>, A, double>;
  using BF = std::conditional_t<is_float_like<B>, B, double>;
  using type = std::conditional_t<(float_rank<AF> >= float_rank<BF>), AF, BF>;
};

template <typename A, typename B, typename C = A>
using index_t = typename IndexType<typename IndexType<A, B>::type, C>::type;

// Shape the operands broadcast to, and each operand's strides on it (0 on a
// stretched axis).
struct Broadcast {
  Shape shape;
  std::vector<Strides> strides;
};
Broadcast broadcast_shapes(const std::vector<std::pair<Shape, Strides>>& operands);

// Calls f(flat output index, offsets...) over the broadcast shape in row-major order.
template <std::size_t N, typename F>
void for_each_broadcast(const Broadcast& b, F&& f) {
  const std::size_t nd = b.shape.size();
  const std::size_t total = shape_size(b.shape);
  std::vector<std::size_t> idx(nd, 0);
  std::array<std::ptrdiff_t, N> off{};
  for (std::size_t flat = 0; flat < total; ++flat) {
    f(flat, off);
    for (std::size_t k = nd; k-- > 0;) {
      ++idx[k];
      for (std::size_t o = 0; o < N; ++o) off[o] += b.strides[o][k];
      if (idx[k] < b.shape[k]) break;
      for (std::size_t o = 0; o < N; ++o) off[o] -= b.strides[o][k] * static_cast<std::ptrdiff_t>(idx[k]);
      idx[k] = 0;
    }
  }
}

template <typename R, typename A, typename B, typename F>
NDArray<R> normalized_difference(const ArrayView<const A>& a, const ArrayView<const B>& b, F&& order) {
  using Ar = IndexArith<R>;
  const Broadcast bc = broadcast_shapes({{a.shape(), a.strides()}, {b.shape(), b.strides()}});
  NDArray<R> out = NDArray<R>::uninitialized(bc.shape);
  R* dst = out.data();
  const R eps = Ar::from(1e-08);
  for_each_broadcast<2>(bc, [&](std::size_t i, const std::array<std::ptrdiff_t, 2>& o) {
    auto [p, q] = order(Ar::load(a.data()[o[0]]), Ar::load(b.data()[o[1]]));
    const R num = Ar::sub(p, q);
    const R den = Ar::add(Ar::add(p, q), eps);
    const R v = Ar::div(num, den);
    dst[i] = Ar::finite(v) ? v : Ar::nan();
  });
  return out;
}

}  // namespace detail

// Compute Normalized Difference Vegetation Index: (nir - red) / ((nir + red) + 1e-08).
// red: Red band data. nir: Near-infrared band data.
// Returns NDVI values in range [-1, 1]; NaN where the quotient is not finite.
template <typename R, typename N>
NDArray<detail::index_t<R, N>> compute_ndvi(const ArrayView<const R>& red, const ArrayView<const N>& nir) {
  using T = detail::index_t<R, N>;
  return detail::normalized_difference<T>(red, nir, [](T r, T n) { return std::pair{n, r}; });
}

// Compute Normalized Difference Water Index: (green - nir) / ((green + nir) + 1e-08).
// green: Green band data. nir: Near-infrared band data.
// Returns NDWI values in range [-1, 1].
template <typename G, typename N>
NDArray<detail::index_t<G, N>> compute_ndwi(const ArrayView<const G>& green, const ArrayView<const N>& nir) {
  using T = detail::index_t<G, N>;
  return detail::normalized_difference<T>(green, nir, [](T g, T n) { return std::pair{g, n}; });
}

// Compute Normalized Difference Moisture Index: (nir - swir) / ((nir + swir) + 1e-08).
// nir: Near-infrared band data. swir: Short-wave infrared band data.
// Returns NDMI values in range [-1, 1].
template <typename N, typename S>
NDArray<detail::index_t<N, S>> compute_ndmi(const ArrayView<const N>& nir, const ArrayView<const S>& swir) {
  using T = detail::index_t<N, S>;
  return detail::normalized_difference<T>(nir, swir, [](T n, T s) { return std::pair{n, s}; });
}

// An EVI coefficient: a plain number, or an array that broadcasts with the
// bands (a value per band, per row, ...). Either enters the arithmetic in the
// bands' element type, as a plain number does.
struct EviCoefficient {
  EviCoefficient(double v) : value(v) {}
  EviCoefficient(NDArray<double> a) : array(std::move(a)) {}
  ArrayView<const double> view() const { return array ? array->view() : ArrayView<const double>(&value, Shape{}); }
  double value = 0.0;
  std::optional<NDArray<double>> array;
};

struct EviOptions {
  EviCoefficient g = 2.5;   // Gain factor
  EviCoefficient c1 = 6.0;  // Coefficient parameters
  EviCoefficient c2 = 7.5;
  EviCoefficient l = 1.0;   // Canopy background adjustment
};

// Compute Enhanced Vegetation Index:
// EVI = G * (NIR - RED) / (NIR + C1*RED - C2*BLUE + L)
// evaluated as (g * (nir - red)) / ((((nir + c1 * red) - c2 * blue) + l) + 1e-08).
// blue: Blue band data. red: Red band data. nir: Near-infrared band data.
// The coefficients take the bands' element type and broadcast with them
// (a shape that does not combine is a ValueError). Returns EVI values.
template <typename B, typename R, typename N>
NDArray<detail::index_t<B, R, N>> compute_evi(const ArrayView<const B>& blue, const ArrayView<const R>& red,
                                              const ArrayView<const N>& nir, const EviOptions& opt = {}) {
  using T = detail::index_t<B, R, N>;
  using Ar = detail::IndexArith<T>;
  const ArrayView<const double> gv = opt.g.view(), c1v = opt.c1.view(), c2v = opt.c2.view(), lv = opt.l.view();
  const detail::Broadcast bc = detail::broadcast_shapes(
      {{blue.shape(), blue.strides()}, {red.shape(), red.strides()}, {nir.shape(), nir.strides()},
       {gv.shape(), gv.strides()}, {c1v.shape(), c1v.strides()}, {c2v.shape(), c2v.strides()},
       {lv.shape(), lv.strides()}});
  NDArray<T> out = NDArray<T>::uninitialized(bc.shape);
  T* dst = out.data();
  const T eps = Ar::from(1e-08);
  detail::for_each_broadcast<7>(bc, [&](std::size_t i, const std::array<std::ptrdiff_t, 7>& o) {
    const T b = Ar::load(blue.data()[o[0]]);
    const T r = Ar::load(red.data()[o[1]]);
    const T n = Ar::load(nir.data()[o[2]]);
    const T g = Ar::from(gv.data()[o[3]]), c1 = Ar::from(c1v.data()[o[4]]);
    const T c2 = Ar::from(c2v.data()[o[5]]), l = Ar::from(lv.data()[o[6]]);
    const T num = Ar::mul(g, Ar::sub(n, r));
    const T den = Ar::add(Ar::add(Ar::sub(Ar::add(n, Ar::mul(c1, r)), Ar::mul(c2, b)), l), eps);
    const T v = Ar::div(num, den);
    dst[i] = Ar::finite(v) ? v : Ar::nan();
  });
  return out;
}

// Owning arrays and plain numbers are passed as views.
template <typename T>
ArrayView<const T> as_band(const NDArray<T>& a) {
  return a.view();
}
template <typename T>
ArrayView<const T> as_band(const T& scalar) {
  return ArrayView<const T>(&scalar, Shape{});
}

namespace detail {

template <typename T>
using wide_int_t = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;

// a - b in T's fixed width (wrapping, as the element type does), without signed overflow.
template <typename T>
T wrap_sub(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
  } else if constexpr (std::is_same_v<T, half>) {
    return half(a.to_float() - b.to_float());
  } else {
    return a - b;
  }
}

template <typename T>
T half_step(T d) {
  if constexpr (std::is_integral_v<T>) {
    // Halved in double precision and truncated toward zero.
    return static_cast<T>(static_cast<double>(d) / 2.0);
  } else if constexpr (std::is_same_v<T, half>) {
    return half(d.to_float() / 2.0f);
  } else {
    return d / T(2);
  }
}

}  // namespace detail

// Compute temporal gradient (first derivative) of time series.
// time_series_data: 3D array [T, H, W] or 2D array [T, pixels]; time is axis 0
// and every other position is its own series.
// Returns the temporal gradient array of the same shape and type: forward
// difference at the first step, halved central differences inside, backward
// difference at the last. Fewer than two steps is an IndexError.
template <typename T>
NDArray<T> compute_temporal_gradient(const ArrayView<const T>& time_series_data) {
  const auto& x = time_series_data;
  if (x.ndim() == 0) throw IndexError("compute_temporal_gradient: the input has no time axis");
  const std::size_t n_t = x.dim(0);
  if (n_t < 2) {
    throw IndexError("compute_temporal_gradient: needs at least 2 time steps, got " + std::to_string(n_t));
  }
  NDArray<T> out(x.shape());
  const std::size_t per = out.size() / n_t;
  // Gather each time slab contiguously, then difference slab against slab.
  NDArray<T> xc = NDArray<T>::from_view(x);
  const T* s = xc.data();
  T* d = out.data();
  for (std::size_t t = 0; t < n_t; ++t) {
    const T* next = s + (t + 1 < n_t ? t + 1 : t) * per;
    const T* prev = s + (t > 0 ? t - 1 : t) * per;
    T* row = d + t * per;
    const bool interior = t > 0 && t + 1 < n_t;
    for (std::size_t i = 0; i < per; ++i) {
      const T diff = detail::wrap_sub(next[i], prev[i]);
      row[i] = interior ? detail::half_step(diff) : diff;
    }
  }
  return out;
}

namespace detail {

// The half nearest to x (ties to even), rounded once. x goes to float by
// truncation with the lowest bit set when anything was cut off ("round to
// odd"): float keeps 13 bits more than half, so that mark decides the
// half's rounding as x itself would, where a plain conversion to float first
// could round twice (2049 + 2^-14 would become the tie 2049, then 2048).
inline half half_from_double(double x) {
  float f = static_cast<float>(x);
  if (std::isfinite(x) && static_cast<double>(f) != x) {
    if (std::fabs(static_cast<double>(f)) > std::fabs(x)) f = std::nextafter(f, 0.0f);
    f = std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) | 1u);
  }
  return half(f);
}

template <typename T>
T sobel_store(std::conditional_t<is_float_like<T>, double, std::int64_t> sum) {
  if constexpr (std::is_same_v<T, half>) {
    return half_from_double(sum);
  } else if constexpr (std::is_integral_v<T>) {
    // Keep the low-order bits, as a fixed-width conversion does.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(static_cast<std::uint64_t>(sum)));
  } else {
    return static_cast<T>(sum);
  }
}

template <typename T>
auto sobel_load(T v) {
  if constexpr (std::is_same_v<T, half>) {
    return static_cast<double>(v.to_float());
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(v);
  } else {
    return static_cast<std::int64_t>(v);
  }
}

// Apply Sobel operator to 2D image: unscaled kernels, edge-replicated borders,
// correlation (no kernel flip). Writes gx, gy with the given output strides.
template <typename T>
void sobel_2d(const ArrayView<const T>& img, T* gx, T* gy, std::ptrdiff_t out_stride) {
  const std::size_t h = img.dim(0), w = img.dim(1);
  if (h == 0 || w == 0) throw ValueError("compute_spatial_gradient: an image with no rows or columns cannot be padded");
  using Acc = std::conditional_t<is_float_like<T>, double, std::int64_t>;
  static constexpr int sx[3][3] = {{-1, 0, 1}, {-2, 0, 2}, {-1, 0, 1}};
  static constexpr int sy[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
  auto at = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
    r = std::clamp<std::ptrdiff_t>(r, 0, static_cast<std::ptrdiff_t>(h) - 1);
    c = std::clamp<std::ptrdiff_t>(c, 0, static_cast<std::ptrdiff_t>(w) - 1);
    return sobel_load(img.data()[r * img.strides()[0] + c * img.strides()[1]]);
  };
  for (std::size_t i = 0; i < h; ++i) {
    for (std::size_t j = 0; j < w; ++j) {
      Acc ax{}, ay{};
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
          // Every product enters the sum, zero weights included, so a NaN or
          // infinity anywhere in the window reaches both responses.
          const Acc v = at(static_cast<std::ptrdiff_t>(i) + a - 1, static_cast<std::ptrdiff_t>(j) + b - 1);
          if constexpr (std::is_integral_v<Acc>) {
            // Wrapping 64-bit arithmetic without signed overflow.
            ax = static_cast<Acc>(static_cast<std::uint64_t>(ax) + static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(static_cast<Acc>(sx[a][b])));
            ay = static_cast<Acc>(static_cast<std::uint64_t>(ay) + static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(static_cast<Acc>(sy[a][b])));
          } else {
            ax += v * sx[a][b];
            ay += v * sy[a][b];
          }
        }
      }
      const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(i * w + j) * out_stride;
      gx[o] = sobel_store<T>(ax);
      gy[o] = sobel_store<T>(ay);
    }
  }
}

}  // namespace detail

// Compute spatial gradient using Sobel operator.
// image_data: 2D array [H, W] or 3D array [H, W, C] (channels filtered one by one).
// Returns the pair (grad_x, grad_y), each of the input's shape and type:
// grad_x grows with the column index, grad_y with the row index (downward).
// Sums run in double precision for floating images and in 64-bit integers for
// integer images; narrower integer results keep the low-order bits (an
// unsigned image wraps negative responses).
template <typename T>
std::pair<NDArray<T>, NDArray<T>> compute_spatial_gradient(const ArrayView<const T>& image_data) {
  const auto& img = image_data;
  if (img.ndim() < 2) {
    throw IndexError("compute_spatial_gradient: needs a 2D [H, W] or 3D [H, W, C] array, got shape " +
                     shape_str(img.shape()));
  }
  if (img.ndim() > 3) {
    throw ValueError("compute_spatial_gradient: needs a 2D [H, W] or 3D [H, W, C] array, got shape " +
                     shape_str(img.shape()));
  }
  NDArray<T> gx(img.shape()), gy(img.shape());
  if (img.ndim() == 2) {
    detail::sobel_2d(img, gx.data(), gy.data(), 1);
    return {std::move(gx), std::move(gy)};
  }
  const std::size_t c_n = img.dim(2);
  for (std::size_t c = 0; c < c_n; ++c) {
    ArrayView<const T> channel(img.data() + static_cast<std::ptrdiff_t>(c) * img.strides()[2],
                               Shape{img.dim(0), img.dim(1)}, Strides{img.strides()[0], img.strides()[1]});
    detail::sobel_2d(channel, gx.data() + c, gy.data() + c, static_cast<std::ptrdiff_t>(c_n));
  }
  return {std::move(gx), std::move(gy)};
}

}  // namespace vesk
