#pragma once

// The six-coefficient geotransform of a dataset grid: pixel (col, row) maps to
// world x = a*col + b*row + c, y = d*col + e*row + f. It enters and leaves the
// library as the "transform" object of "meta.json" (keys "a" to "f"), as GDAL's
// six numbers (c, a, b, f, d, e) or as a plain list in the order a to f.

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vesk/core/json.hpp"

namespace vesk {

class Affine {
 public:
  constexpr Affine(double a, double b, double c, double d, double e, double f)
      : a_(a), b_(b), c_(c), d_(d), e_(e), f_(f) {}

  // From the JSON object with the keys "a" to "f" (others ignored). A missing
  // key is a KeyError naming the first one missing; values are numbers, flags
  // or numeric texts.
  static Affine from_object(const Json& obj);
  // From GDAL's order (c, a, b, f, d, e): six numbers, or a JSON list of six
  // numbers or numeric texts.
  static Affine from_gdal(std::span<const double> gt);
  template <typename J>
  requires std::same_as<J, Json>
  static Affine from_gdal(const J& gt) { return from_gdal_json(gt); }
  // From six values in the order a to f.
  static Affine from_iterable(std::span<const double> it);
  template <typename J>
  requires std::same_as<J, Json>
  static Affine from_iterable(const J& it) { return from_iterable_json(it); }

  double a() const { return a_; }
  double b() const { return b_; }
  double c() const { return c_; }
  double d() const { return d_; }
  double e() const { return e_; }
  double f() const { return f_; }

  // {"a": a, ..., "f": f}, keys in this order.
  Json to_object() const;
  std::array<double, 6> to_gdal() const { return {c_, a_, b_, f_, d_, e_}; }
  std::vector<double> to_list() const { return {a_, b_, c_, d_, e_, f_}; }

  std::pair<double, double> map_pixel_to_world(double col, double row) const;
  // a*e - b*d is zero: every pixel lands on one line (or point), and no world
  // position leads back to a pixel.
  bool singular() const { return a_ * e_ - b_ * d_ == 0.0; }
  // The inverse, rotation terms included: fractional (col, row) of the world
  // position (x, y), pixel (0, 0) spanning [0, 1) on both axes; nullopt when
  // the transform is singular (a*e - b*d is zero).
  // (Inline: point queries convert many positions in a row.)
  std::optional<std::pair<double, double>> map_world_to_pixel(double x, double y) const {
    const double det = a_ * e_ - b_ * d_;
    if (det == 0.0) return std::nullopt;
    const double dx = x - c_, dy = y - f_;
    return std::pair{(e_ * dx - b_ * dy) / det, (-d_ * dx + a_ * dy) / det};
  }
  // The geotransform of the sub-window whose pixel (0, 0) lies at
  // (col_off, row_off) of this grid.
  Affine translate_pixel(double col_off, double row_off) const;

  bool operator==(const Affine&) const = default;

 private:
  static Affine from_gdal_json(const Json& gt);
  static Affine from_iterable_json(const Json& it);

  double a_, b_, c_, d_, e_, f_;
};

// Any accepted JSON form: an object with "a" to "f", or a list of six values
// in the order a to f. null is a ValueError ("affine is None"); anything else
// a TypeError ("cannot coerce <type> to Affine").
Affine coerce_affine(const Json& obj);
inline Affine coerce_affine(const Affine& obj) { return obj; }

}  // namespace vesk

template <>
struct std::hash<vesk::Affine> {
  std::size_t operator()(const vesk::Affine& t) const noexcept {
    std::size_t h = 0;
    for (double v : t.to_list()) h = h * 1000003u ^ std::hash<double>{}(v);
    return h;
  }
};
