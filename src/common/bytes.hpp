#pragma once

// Numbers read out of file images, and the overflow-safe arithmetic that
// positions taken from such files need.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace common {

// The little-endian value stored at `p`, which need not be aligned.
template <typename T>
requires std::is_integral_v<T> T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return load_le<std::uint16_t>(p);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return load_le<std::uint32_t>(p);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return load_le<std::uint64_t>(p);
}
inline std::int64_t load_i64(const std::uint8_t* p) {
  return load_le<std::int64_t>(p);
}
inline float load_f32(const std::uint8_t* p) {
  return std::bit_cast<float>(load_le<std::uint32_t>(p));
}

// Sums and products of positions read from a file: an overflowing result is
// held at the largest value, which lies beyond any file, so a bounds check on
// it fails instead of wrapping around to a small position.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// a + b, or nothing when it overflows.
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a − b held within the signed 64-bit range.
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

}  // namespace common
