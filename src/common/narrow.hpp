#pragma once

// Double-precision inputs (configuration numbers, profile factors) brought
// down to the single precision the cost and energy models compute in.

#include <limits>

namespace common {

// The float nearest to `x` (ties to even); past the float range the infinity
// of x's sign, and NaN for NaN. The range ends half an ulp beyond the largest
// float, where rounding to nearest reaches infinity anyway: testing for it
// here keeps the cast to values it is defined for.
inline float narrow_to_f32(double x) {
  constexpr double kRoundsToInfinity = 3.4028235677973366e38;  // 2^128 - 2^103
  if (x >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (x <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace common
