/*
 * Checks the byte helpers in common: little-endian loads of unsigned, signed and float values from
 * unaligned addresses, and 64-bit add, multiply and subtract that clamp to the type's limits or,
 * for checked_add, report overflow as an empty optional.
 */
#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(Bytes, LittleEndianLoadsFromUnalignedPositions) {
  // Position 1 keeps every load off its natural alignment.
  const std::uint8_t bytes[] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(common::load_u16(bytes + 1), 0x0201u);
  EXPECT_EQ(common::load_u32(bytes + 1), 0x04030201u);
  EXPECT_EQ(common::load_u64(bytes + 1), 0x0807060504030201ull);
  const std::uint8_t minus_two[] = {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Eight 0xFE, 0xFF… bytes read little-endian form two's-complement −2.
  EXPECT_EQ(common::load_i64(minus_two), -2);
  const std::uint8_t one_and_a_half[] = {0x00, 0x00, 0xC0, 0x3F};  // 0x3FC00000: exponent 0, mantissa .5
  EXPECT_EQ(common::load_f32(one_and_a_half), 1.5f);
}

// Each row pairs one input with both its clamped sum and its clamped product. For example, 2^32 ·
// 2^32 = 2^64 does not fit, so the product clamps to kMax, while 0 · kMax stays 0.
TEST(Bytes, UnsignedSumsAndProductsHoldAtTheLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b, sum, product;
  };
  const Case cases[] = {
      {2, 3, 5, 6},          {kMax - 1, 1, kMax, kMax - 1},
      {kMax, 1, kMax, kMax}, {1ull << 32, 1ull << 32, 1ull << 33, kMax},  // 2^64 is one past the largest
      {0, kMax, kMax, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(common::saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
  // checked_add returns the sum when it fits and std::nullopt when it would pass kMax, instead of
  // clamping.
  EXPECT_EQ(common::checked_add(kMax - 1, 1), kMax);
  EXPECT_EQ(common::checked_add(kMax, 1), std::nullopt);
}

// saturating_sub clamps at both ends: kMin − 1 stays kMin, and 0 − kMin, which is 2^63, becomes
// kMax.
TEST(Bytes, SignedDifferencesHoldAtTheLimits) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t a, b, difference;
  };
  const Case cases[] = {
      {5, 7, -2},       {kMin, 1, kMin}, {kMin + 1, 1, kMin},
      {kMax, -1, kMax}, {0, kMin, kMax},  // 2^63 is one past the largest
      {-1, kMin, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(common::saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
}

}  // namespace
