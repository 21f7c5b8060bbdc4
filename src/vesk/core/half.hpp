#pragma once

// IEEE 754 binary16 stored as its 16 raw bits. Conversions round to nearest
// even; NaN stays NaN (quiet), overflow goes to infinity. Bulk conversions use
// the CPU's F16C instructions when present and give the same bits without.

#include <cstddef>
#include <cstdint>

namespace vesk {

std::uint16_t float_to_half_bits(float value);
float half_bits_to_float(std::uint16_t bits);

struct half {
  std::uint16_t bits = 0;

  half() = default;
  explicit half(float value) : bits(float_to_half_bits(value)) {}
  static half from_bits(std::uint16_t b) {
    half h;
    h.bits = b;
    return h;
  }
  explicit operator float() const { return half_bits_to_float(bits); }
  float to_float() const { return half_bits_to_float(bits); }
  friend bool operator==(half a, half b) { return a.bits == b.bits; }
};

static_assert(sizeof(half) == 2);

void floats_to_halves(const float* src, std::uint16_t* dst, std::size_t n);
void halves_to_floats(const std::uint16_t* src, float* dst, std::size_t n);
void floats_to_halves(const float* src, half* dst, std::size_t n);
void halves_to_floats(const half* src, float* dst, std::size_t n);

// The portable paths, kept callable so tests can compare them with the fast ones.
void floats_to_halves_portable(const float* src, std::uint16_t* dst, std::size_t n);
void halves_to_floats_portable(const std::uint16_t* src, float* dst, std::size_t n);

bool cpu_has_f16c();

}  // namespace vesk
