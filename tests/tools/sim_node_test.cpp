#include "sim_node/sim_node.hpp"

#include <gtest/gtest.h>

namespace {

// Two legs of 0.01 degrees along the equator: 1111.95 m each
// (6,371,000 m x pi / 180 x 0.01), driven at 36 km/h = 10 m/s.
sim_node::DriveSettings two_legs() {
  sim_node::DriveSettings settings;
  settings.polyline = {{0, 1.00}, {0, 1.01}, {0, 1.02}};
  settings.speed_kmh = 36;
  settings.start_soc_percent = 80;
  settings.consumption_wh_per_km = 150;
  settings.battery_kwh = 60;
  settings.start_odometer_km = 100;
  return settings;
}

TEST(SimNode, DriveAlongThePolyline) {
  constexpr double kLegM = 1111.9492664455873;
  struct Case {
    double elapsed_s;
    double lon;
    double driven_m;
    double heading_deg;
    bool arrived;
  };
  const Case cases[] = {
      {0, 1.00, 0, 90, false},
      {55.59746332227937, 1.005, kLegM / 2, 90, false},
      {150, 1.0 + 0.01 * 1500 / kLegM, 1500, 90, false},
      {1000, 1.02, 2 * kLegM, 90, true},  // parked at the end
  };
  for (const auto& c : cases) {
    const auto state = sim_node::drive_state(two_legs(), c.elapsed_s);
    EXPECT_NEAR(state.position.longitude, c.lon, 1e-9) << c.elapsed_s;
    EXPECT_EQ(state.position.latitude, 0.0) << c.elapsed_s;
    EXPECT_NEAR(state.driven_km, c.driven_m / 1000, 1e-9) << c.elapsed_s;
    EXPECT_NEAR(state.heading_deg, c.heading_deg, 1e-9) << c.elapsed_s;
    EXPECT_EQ(state.arrived, c.arrived) << c.elapsed_s;
    EXPECT_EQ(state.speed_kmh, c.arrived ? 0.0 : 36.0) << c.elapsed_s;
    // 150 Wh per km of a 60 kWh battery: 0.25 points per km.
    EXPECT_NEAR(state.soc_percent, 80 - 0.25 * c.driven_m / 1000, 1e-9) << c.elapsed_s;
    EXPECT_NEAR(state.odometer_km, 100 + c.driven_m / 1000, 1e-9) << c.elapsed_s;
  }
}

TEST(SimNode, PolylineText) {
  const auto ok = sim_node::parse_polyline("48.1,11.5; 47.2,11.4");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].latitude, 47.2);
  EXPECT_EQ((*ok)[1].longitude, 11.4);
  for (const char* bad : {"", "48.1,11.5", "48.1;11.5", "91,0;0,0", "a,b;1,2", "1,2;3,nan"}) {
    EXPECT_FALSE(sim_node::parse_polyline(bad)) << bad;
  }
}

}  // namespace
