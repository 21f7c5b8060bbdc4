/*
 * Builds Affine values from JSON objects, GDAL-ordered sequences and plain sequences, and applies
 * them to pixel positions. Both sequence forms pass through six_values, which insists on exactly
 * six entries, and then through gdal_order or plain_order, which hand them to the constructor in
 * the order a to f. coerce_affine picks the route from the JSON type.
 */
#include "vesk/format/affine.hpp"

#include <string>

#include "vesk/core/errors.hpp"
#include "vesk/format/convert.hpp"

namespace vesk {
namespace {

// Numbers, flags and numeric texts; null, lists and objects are refused.
double coefficient(const Json& v, std::string_view key) {
  if (!v.is_number() && !v.is_boolean() && !v.is_string()) {
    throw TypeError("affine coefficient \"" + std::string(key) + "\" must be a number, not " +
                    format_detail::type_name(v));
  }
  return format_detail::to_float(v, key);
}

[[noreturn]] void too_few(std::size_t k) {
  throw ValueError("need more than " + std::to_string(k) + (k == 1 ? " value" : " values") + " to unpack");
}

[[noreturn]] void too_many() { throw ValueError("too many values to unpack (expected 6)"); }

// Values are taken and converted one at a time, so a bad value is reported
// before a wrong count that only shows later.
std::array<double, 6> six_values(const Json& seq) {
  if (!seq.is_array()) throw TypeError("'" + format_detail::type_name(seq) + "' object is not iterable");
  std::array<double, 6> out{};
  std::size_t k = 0;
  for (const auto& v : seq) {
    const std::string key = "[" + std::to_string(k) + "]";
    const double x = coefficient(v, key);
    // Tested after the conversion, so a null in seventh place raises the TypeError and not the
    // count error. It also keeps out[k] within its six slots.
    if (k == 6) too_many();
    out[k++] = x;
  }
  if (k < 6) too_few(k);
  return out;
}

std::array<double, 6> six_values(std::span<const double> seq) {
  if (seq.size() < 6) too_few(seq.size());
  if (seq.size() > 6) too_many();
  return {seq[0], seq[1], seq[2], seq[3], seq[4], seq[5]};
}

// GDAL puts each offset before its two factors: (100, 10, 0, 200, 0, -10) becomes a=10, b=0,
// c=100, d=0, e=-10, f=200.
Affine gdal_order(const std::array<double, 6>& g) { return Affine(g[1], g[2], g[0], g[4], g[5], g[3]); }
Affine plain_order(const std::array<double, 6>& v) { return Affine(v[0], v[1], v[2], v[3], v[4], v[5]); }

}  // namespace

Affine Affine::from_object(const Json& obj) {
  format_detail::require_object(obj, "obj", "Affine.from_object");
  double v[6];
  const char* keys[6] = {"a", "b", "c", "d", "e", "f"};
  for (int i = 0; i < 6; ++i) v[i] = coefficient(format_detail::require_key(obj, keys[i]), keys[i]);
  return Affine(v[0], v[1], v[2], v[3], v[4], v[5]);
}

Affine Affine::from_gdal(std::span<const double> gt) { return gdal_order(six_values(gt)); }
Affine Affine::from_gdal_json(const Json& gt) { return gdal_order(six_values(gt)); }
Affine Affine::from_iterable(std::span<const double> it) { return plain_order(six_values(it)); }
Affine Affine::from_iterable_json(const Json& it) { return plain_order(six_values(it)); }

Json Affine::to_object() const {
  Json o = Json::object();
  o["a"] = a_;
  o["b"] = b_;
  o["c"] = c_;
  o["d"] = d_;
  o["e"] = e_;
  o["f"] = f_;
  return o;
}

std::pair<double, double> Affine::map_pixel_to_world(double col, double row) const {
  const double x = (a_ * col + b_ * row) + c_;
  const double y = (d_ * col + e_ * row) + f_;
  return {x, y};
}

Affine Affine::translate_pixel(double col_off, double row_off) const {
  // Only the offsets move; the four factors stay. With a=10, b=0, c=100 and an offset of 3
  // columns, the new c is 130, which is where map_pixel_to_world puts column 3 of the old grid.
  const double c2 = (c_ + a_ * col_off) + b_ * row_off;
  const double f2 = (f_ + d_ * col_off) + e_ * row_off;
  return Affine(a_, b_, c2, d_, e_, f2);
}

Affine coerce_affine(const Json& obj) {
  if (obj.is_null()) throw ValueError("affine is None");
  if (obj.is_object()) return Affine::from_object(obj);
  // A list of another length falls through to the TypeError below, so the count errors of
  // six_values are not seen from here.
  if (obj.is_array() && obj.size() == 6) return Affine::from_iterable(obj);
  throw TypeError("cannot coerce " + format_detail::type_name(obj) + " to Affine");
}

}  // namespace vesk
