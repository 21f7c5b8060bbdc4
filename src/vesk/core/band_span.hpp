#pragma once

// The divisor that takes a band's values from [low, high] to [0, 1] for
// training. Every reader turns a normalised value v back into
// v * (high - low) + low, with the bounds and their difference in float32:
// dividing by exactly that span is what brings every band back whatever its
// size, one of 1e-7 kg/kg as well as one of 1e4. (A constant added to the
// span would shrink a band of small values by span / (span + constant).)
//
// A constant band has no span: it divides by a small number that is not
// zero, all its values normalise to 0 and read back as `low`.

namespace vesk {

inline constexpr float kConstantBandDivisor = 1e-6f;

// high - low in float32, or kConstantBandDivisor when that is not above 0.
inline float band_divisor(float low, float high) {
  const float span = high - low;
  return span > 0.0f ? span : kConstantBandDivisor;
}

}  // namespace vesk
