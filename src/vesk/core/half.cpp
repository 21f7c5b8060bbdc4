/*
 * Converts between float32 and 16-bit half floats, one value at a time by integer bit work or
 * eight at a time with F16C instructions. The public bulk functions ask cpu_has_f16c on each call
 * and pick a path. The vector loops hand the last few values to the scalar functions, so rounding
 * has to agree between the two.
 */
#include "vesk/core/half.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace vesk {

std::uint16_t float_to_half_bits(float value) {
  std::uint32_t f;
  std::memcpy(&f, &value, 4);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  const std::uint32_t exp = (f >> 23) & 0xffu;
  std::uint32_t mant = f & 0x7fffffu;

  if (exp == 0xff) {  // infinity or NaN; keep NaNs quiet and non-zero
    if (mant == 0) return static_cast<std::uint16_t>(sign | 0x7c00u);
    // Bit 0x200, part of 0x7e00, keeps the result a NaN even when the payload bits that survive
    // the shift are all zero.
    return static_cast<std::uint16_t>(sign | 0x7e00u | (mant >> 13));
  }
  // Changes the exponent bias from 127 to 15: 1.0f has exp 127, so e is 15 and the result is
  // 0x3c00.
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (e <= 0) {
    // Subnormal half (or zero): shift the mantissa with its hidden bit and
    // round to nearest even on the bits that fall off.
    if (e < -10) return static_cast<std::uint16_t>(sign);
    mant |= 0x800000u;
    // Subnormal halves count in units of 2^-24, which makes the shift 14 for e = 0 and 24 for e =
    // -10. At e = -10 exactly 2^-25 is a tie and goes to zero, while anything larger rounds up to
    // 0x0001.
    const int shift = 14 - e;
    std::uint32_t half_mant = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (half_mant & 1u))) ++half_mant;
    return static_cast<std::uint16_t>(sign | half_mant);
  }
  std::uint32_t out = sign | (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
  // The 13 dropped bits decide the rounding. 65520.0f gives 0x7bff with a remainder of exactly
  // 0x1000; the odd result rounds up to 0x7c00, infinity.
  const std::uint32_t rem = mant & 0x1fffu;
  // A carry out of the mantissa bumps the exponent, up to infinity: correct.
  if (rem > 0x1000u || (rem == 0x1000u && (out & 1u))) ++out;
  return static_cast<std::uint16_t>(out);
}

float half_bits_to_float(std::uint16_t bits) {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000u) << 16;
  std::uint32_t exp = (bits >> 10) & 0x1fu;
  std::uint32_t mant = bits & 0x3ffu;
  std::uint32_t f;
  if (exp == 0) {
    if (mant == 0) {
      f = sign;
    } else {
      // Shifts until the leading one reaches the hidden-bit position, as every half subnormal is a
      // normal float32. Bits 0x0001 need ten shifts, so e ends at 9 and the exponent field is 103,
      // meaning 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      f = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 0x1f) {
    f = sign | 0x7f800000u | (mant << 13);
  } else {
    f = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float out;
  std::memcpy(&out, &f, 4);
  return out;
}

void floats_to_halves_portable(const float* src, std::uint16_t* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = float_to_half_bits(src[i]);
}

void halves_to_floats_portable(const std::uint16_t* src, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = half_bits_to_float(src[i]);
}

namespace {

// Must only run after cpu_has_f16c has returned true, since the target attribute allows
// instructions that other processors lack. With n = 19, two blocks of eight are vectorised and
// three values go through the scalar loop.
__attribute__((target("avx,f16c"))) void to_halves_f16c(const float* src, std::uint16_t* dst,
                                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(src + i);
    // The rounding mode is given explicitly, so the thread's current SSE rounding setting has no
    // influence.
    __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), h);
  }
  for (; i < n; ++i) dst[i] = float_to_half_bits(src[i]);
}

__attribute__((target("avx,f16c"))) void to_floats_f16c(const std::uint16_t* src, float* dst,
                                                          std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) dst[i] = half_bits_to_float(src[i]);
}

}  // namespace

bool cpu_has_f16c() {
  // Asked of the processor directly: not every compiler knows "f16c" as a
  // feature name. AVX also needs the system to save the YMM state.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool f16c = (c >> 29) & 1u, avx = (c >> 28) & 1u, osxsave = (c >> 27) & 1u;
    if (!(f16c && avx && osxsave)) return false;
    unsigned lo = 0, hi = 0;
    // Executing xgetbv without OSXSAVE is an illegal instruction, hence the earlier return. Mask
    // 0x6 asks for both the XMM and the YMM state.
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;
  }();
  return has;
}

void floats_to_halves(const float* src, std::uint16_t* dst, std::size_t n) {
  if (cpu_has_f16c()) {
    to_halves_f16c(src, dst, n);
  } else {
    floats_to_halves_portable(src, dst, n);
  }
}

void halves_to_floats(const std::uint16_t* src, float* dst, std::size_t n) {
  if (cpu_has_f16c()) {
    to_floats_f16c(src, dst, n);
  } else {
    halves_to_floats_portable(src, dst, n);
  }
}

void floats_to_halves(const float* src, half* dst, std::size_t n) {
  // Relies on half being exactly its two bytes of bits, which the header asserts.
  floats_to_halves(src, reinterpret_cast<std::uint16_t*>(dst), n);
}

void halves_to_floats(const half* src, float* dst, std::size_t n) {
  halves_to_floats(reinterpret_cast<const std::uint16_t*>(src), dst, n);
}

}  // namespace vesk
