#include "common/geo.hpp"

#include <cmath>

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
