/*
 * Deterministic 64-bit generator: each next() advances the state by a fixed step and mixes it.
 * unit() turns the top 53 bits into a double, and below(n) gives the remainder in 0..n-1.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace charger_writer {

// SplitMix64: fixed output on every platform, unlike the standard distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

}  // namespace charger_writer
