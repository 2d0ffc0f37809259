#include "common/geo.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Geo, HaversineKnownDistances) {
  // One degree of latitude on a sphere of 6,371,000 m: 6371000 * pi / 180.
  EXPECT_NEAR(common::haversine_m(0, 0, 1, 0), 111194.92664455873, 1e-6);
  EXPECT_DOUBLE_EQ(common::haversine_m(48.1, 11.5, 48.1, 11.5), 0.0);
  // Quarter of the equator.
  EXPECT_NEAR(common::haversine_m(0, 0, 0, 90), 6371000.0 * M_PI / 2, 1e-6);
  // A degree of longitude at 60 degrees north: 2 R asin(cos 60 sin 0.5), half
  // a degree of latitude's length; with latitude and longitude swapped it would be a whole one.
  EXPECT_NEAR(common::haversine_m(common::LatLon{60, 0}, common::LatLon{60, 1}), 55596.934071140866, 1e-6);
}

TEST(Geo, InitialBearingCardinalDirections) {
  EXPECT_NEAR(common::initial_bearing_deg(0, 0, 1, 0), 0.0, 1e-9);
  EXPECT_NEAR(common::initial_bearing_deg(0, 0, 0, 1), 90.0, 1e-9);
  EXPECT_NEAR(common::initial_bearing_deg(1, 0, 0, 0), 180.0, 1e-9);
  EXPECT_NEAR(common::initial_bearing_deg(0, 1, 0, 0), 270.0, 1e-9);
  EXPECT_NEAR(common::initial_bearing_deg(common::LatLon{0, 0}, common::LatLon{0, 1}), 90.0, 1e-9);
  const double b = common::initial_bearing_deg(10, 10, 9, 9);
  EXPECT_GE(b, 0.0);
  EXPECT_LT(b, 360.0);
}

}  // namespace

namespace {

// fmod_360 must be std::fmod(x, 360.0) to the bit wherever it takes its short
// way, and wherever it does not.
TEST(Geo, Fmod360IsTheLibraryRemainderBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> xs = {0.0,    -0.0,
                            1e-300, 359.99999999999994,
                            360.0,  360.00000000000006,
                            540.0,  719.9999999999999,
                            720.0,  720.0000000000001,
                            1e6,    -1e-9,
                            -359.0, -360.0,
                            -720.5, nan,
                            -nan,   inf,
                            -inf,   1e300};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> around(-800.0, 1500.0);
  for (int i = 0; i < 100000; ++i) xs.push_back(around(rng));
  for (const double x : xs) {
    const double got = common::fmod_360(x);
    const double want = std::fmod(x, 360.0);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << x;
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << x;
    }
  }
}

}  // namespace
