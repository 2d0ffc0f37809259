/*
 * Checks the simulated vehicle. drive_state places the car along the settings' polyline after a
 * given number of seconds at constant speed, and derives heading, speed, charge and odometer from
 * the distance driven. parse_polyline reads semicolon-separated "lat,lon" pairs.
 * charge_following_plan reads a planned charge curve by road distance and scales its falls by a
 * consumption factor. Each test runs a table of cases and names the case in every failed
 * expectation.
 */
#include "sim_node/sim_node.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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
  // The leg length at full precision, so that the 1e-9 tolerances below hold.
  constexpr double kLegM = 1111.9492664455873;
  struct Case {
    double elapsed_s;
    double lon;
    double driven_m;
    double heading_deg;
    bool arrived;
  };
  // At 10 m/s, 55.597 s covers half a leg (555.97 m, longitude 1.005). 150 s covers 1500 m, 388 m
  // into the second leg, and the longitude grows linearly with distance. 1000 s would cover 10 km,
  // far past the 2223.9 m end.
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
    // Once arrived, the reported speed drops to 0 while the position stays at the last point.
    EXPECT_EQ(state.speed_kmh, c.arrived ? 0.0 : 36.0) << c.elapsed_s;
    // 150 Wh per km of a 60 kWh battery: 0.25 points per km.
    EXPECT_NEAR(state.soc_percent, 80 - 0.25 * c.driven_m / 1000, 1e-9) << c.elapsed_s;
    // The odometer is the starting 100 km plus the distance driven.
    EXPECT_NEAR(state.odometer_km, 100 + c.driven_m / 1000, 1e-9) << c.elapsed_s;
  }
}

TEST(SimNode, PolylineText) {
  const auto ok = sim_node::parse_polyline("48.1,11.5; 47.2,11.4");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].latitude, 47.2);
  EXPECT_EQ((*ok)[1].longitude, 11.4);
  // Each of these is refused: empty text, a single point, a pair without a comma, latitude 91
  // outside [-90, 90], words, and a NaN longitude.
  for (const char* bad : {"", "48.1,11.5", "48.1;11.5", "91,0;0,0", "a,b;1,2", "1,2;3,nan"}) {
    EXPECT_FALSE(sim_node::parse_polyline(bad)) << bad;
  }
}

// A plan of 100 km: 80 % falling to 20 % at the stop 60 km in, charged to
// 80 %, then 50 % on arrival; a road of no length at 30 km.
const std::vector<sim_node::PlannedCharge> kPlan = {{0, 80},      {30'000, 50}, {30'000, 50}, {60'000, 20},
                                                    {60'000, 20}, {60'000, 80}, {100'000, 50}};

TEST(SimNode, ChargeFollowsThePlan) {
  struct Case {
    const char* name;
    double factor;
    double along_m;
    double soc;
  };
  const Case cases[] = {
      {"start", 1.0, 0, 80},
      {"as planned", 1.0, 45'000, 35},
      {"a road of no length leaves the charge", 1.0, 30'000, 50},
      {"at the stop: charged", 1.0, 60'000, 80},
      {"after the stop", 1.0, 80'000, 65},
      {"arrived", 1.0, 100'000, 50},
      {"beyond the plan", 1.0, 120'000, 50},
      {"25 % more: 1.25 times the planned fall", 1.25, 45'000, 23.75},
      {"25 % more: the stop charges to the plan's 80", 1.25, 60'000, 80},
      {"25 % more after the stop", 1.25, 100'000, 42.5},
  };
  for (const Case& c : cases) {
    // With factor 1, 45 km lies midway between 50 % at 30 km and 20 % at 60 km, giving 35. With
    // factor 1.25 the 45-point fall from 80 becomes 56.25, giving 23.75. After the stop, the
    // planned 30-point fall from 80 to 50 becomes 37.5, giving 42.5.
    EXPECT_NEAR(sim_node::charge_following_plan(kPlan, 80, c.factor, c.along_m), c.soc, 1e-9) << c.name;
  }
}

// Two legs whose road is 1500 m and 3000 m long, the car at 36 km/h.
TEST(SimNode, DrivesTheRoadMetresOfAPlan) {
  sim_node::DriveSettings settings = two_legs();
  // Road metres at each polyline point give legs of 1500 m and 3000 m, though each spans 0.01
  // degrees, so position follows road distance. At 75 s (750 m) the car is halfway along the first
  // leg, at longitude 1.005; at 300 s (3000 m) it is halfway along the second, at 1.015.
  settings.point_along_m = {0, 1500, 4500};
  settings.planned_charge = {{0, 80}, {4500, 71}};
  // The plan falls 9 points over 4500 m, times 1.5. At 750 m that is 1.5 × 1.5 = 2.25 (77.75); at
  // 3000 m, 6 × 1.5 = 9 (71); at the end, 13.5 (66.5).
  settings.consumption_factor = 1.5;
  const struct {
    double elapsed_s, lon, soc;
    bool arrived;
  } cases[] = {{75, 1.005, 77.75, false}, {300, 1.015, 71.0, false}, {1000, 1.02, 66.5, true}};
  for (const auto& c : cases) {
    const auto state = sim_node::drive_state(settings, c.elapsed_s);
    EXPECT_NEAR(state.position.longitude, c.lon, 1e-9) << c.elapsed_s;
    // driven_km counts road metres capped at the plan's 4500 m, not the 2223.9 m of the polyline.
    EXPECT_NEAR(state.driven_km, std::min(c.elapsed_s * 10, 4500.0) / 1000, 1e-9) << c.elapsed_s;
    EXPECT_NEAR(state.odometer_km, 100 + state.driven_km, 1e-9) << c.elapsed_s;
    EXPECT_NEAR(state.soc_percent, c.soc, 1e-9) << c.elapsed_s;
    EXPECT_EQ(state.arrived, c.arrived) << c.elapsed_s;
  }
}

}  // namespace
