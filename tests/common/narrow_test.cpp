/*
 * Checks common::narrow_to_f32 by comparing the bit patterns of its float results. Double inputs
 * go to the nearest float with ties to even, become ±infinity from the halfway point past FLT_MAX,
 * round through the subnormals down to a zero that keeps its sign, and NaN stays NaN.
 */
#include "common/narrow.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

// Expected results as bit patterns, so that the sign of a zero counts.
TEST(NarrowToF32, NearestFloatAndInfinityPastTheRange) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kHalfUlpPastMax = 0x1.ffffffp127;  // 2^128 - 2^103: the tie between FLT_MAX and 2^128
  struct Case {
    const char* name;
    double in;
    std::uint32_t out_bits;
  };
  // 0x1.000001p0 lies halfway between 1 and the next float up, so the tie goes to 1, whose
  // mantissa is even. 0x1.000003p0 lies halfway between mantissa 1 (odd) and mantissa 2 (even), so
  // it rounds up to 0x3F800002. 0x1p-140 is 2^9 steps of 2^-149, giving 0x200. Half the smallest
  // subnormal rounds to zero on the tie, and just above that half it gives 1.
  const Case cases[] = {
      {"zero", 0.0, 0x00000000},
      {"negative zero", -0.0, 0x80000000},
      {"one", 1.0, 0x3F800000},
      {"a tenth rounds to nearest", 0.1, 0x3DCCCCCD},
      {"tie above one goes to even", 0x1.000001p0, 0x3F800000},
      {"tie goes up to even", 0x1.000003p0, 0x3F800002},
      {"negative side", -2.5, 0xC0200000},
      {"largest float", 0x1.fffffep127, 0x7F7FFFFF},
      {"just short of the tie rounds down", std::nextafter(kHalfUlpPastMax, 0.0), 0x7F7FFFFF},
      {"the tie rounds to infinity", kHalfUlpPastMax, 0x7F800000},
      {"far beyond the range", 1e300, 0x7F800000},
      {"negative largest float", -0x1.fffffep127, 0xFF7FFFFF},
      {"negative, just short of the tie", std::nextafter(-kHalfUlpPastMax, 0.0), 0xFF7FFFFF},
      {"negative tie", -kHalfUlpPastMax, 0xFF800000},
      {"far beyond on the negative side", -1e300, 0xFF800000},
      {"infinity", kInf, 0x7F800000},
      {"negative infinity", -kInf, 0xFF800000},
      {"smallest normal float", 0x1p-126, 0x00800000},
      {"subnormal float", 0x1p-140, 0x00000200},
      {"smallest subnormal float", 0x1p-149, 0x00000001},
      {"half the smallest subnormal is a tie to zero", 0x1p-150, 0x00000000},
      {"just past that tie", 0x1.000002p-150, 0x00000001},
      {"negative tiny value keeps its sign", -0x1p-151, 0x80000000},
      {"double subnormal", 0x1p-1074, 0x00000000},
  };
  for (const Case& c : cases) {
    // Names the failing row in the report, because every row runs the same assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(common::narrow_to_f32(c.in)), c.out_bits);
  }
}

// Only NaN-ness is checked here, for either sign of input: sign and payload bits are not compared.
TEST(NarrowToF32, NotANumberStaysNotANumber) {
  EXPECT_TRUE(std::isnan(common::narrow_to_f32(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(common::narrow_to_f32(-std::numeric_limits<double>::quiet_NaN())));
}

}  // namespace
