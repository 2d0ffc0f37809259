#include "nav/plan_track.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "route_fixture.hpp"

namespace {

using nav_test::kMetresPerDegree;
using nav_test::make_route;

constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// ---- the polyline in road metres ----

// Three points 0.01 degrees apart on the equator: chords of 1111.95 m each.
TEST(RoadMetresAlong, SegmentLengthsOrTheStraightLineScaledToTheTotal) {
  const double chord_m = 0.01 * kMetresPerDegree;
  struct Case {
    const char* name;
    std::vector<float> lengths;
    double total_m;
    std::vector<double> along_m;
  };
  const std::vector<Case> cases = {
      {"the segments' road lengths", {1500.0f, 2500.0f}, 4000.0, {0.0, 1500.0, 4000.0}},
      // A route drawn by hand: the straight line, stretched to its total.
      {"no lengths", {}, 3000.0, {0.0, 1500.0, 3000.0}},
      {"lengths for another polyline", {1500.0f}, 3000.0, {0.0, 1500.0, 3000.0}},
      {"a length that is not a number", {1500.0f, std::numeric_limits<float>::quiet_NaN()}, 3000.0, {0, 1500, 3000}},
      {"a negative length", {1500.0f, -1.0f}, 3000.0, {0.0, 1500.0, 3000.0}},
      // Rounding in the total's sum lands the last point on the total.
      {"lengths a little off the total", {1500.0f, 2500.0f}, 4000.4, {0.0, 1500.15, 4000.4}},
      {"no total to scale to", {}, 0.0, {0.0, chord_m, 2 * chord_m}},
      {"a total that is not a number", {1500.0f, 2500.0f}, kNotANumber, {0.0, 1500.0, 4000.0}},
  };
  for (const Case& c : cases) {
    auto route = make_route({.polyline = {{0, 1.0}, {0, 1.01}, {0, 1.02}}, .total_distance_m = c.total_m});
    for (const float m : c.lengths) route.add_segment_length_m(m);
    const std::vector<double> along_m = nav::road_metres_along(route);
    ASSERT_EQ(along_m.size(), c.along_m.size()) << c.name;
    for (std::size_t i = 0; i < along_m.size(); ++i) EXPECT_NEAR(along_m[i], c.along_m[i], 1e-6) << c.name << " " << i;
  }
  EXPECT_EQ(nav::road_metres_along(make_route({.polyline = {{0, 1.0}}})), std::vector<double>{0.0});
  EXPECT_TRUE(nav::road_metres_along(make_route({.polyline = {}})).empty());
}

// ---- the prediction ----

// 100 km: leaving at 80 %, at the stop 60 km in with 20 %, charged to 80 %,
// arriving with 50 %; the plan keeps 10 % in reserve. Given by its profile,
// or by its legs alone: the charge falls evenly along each leg either way.
orven_router::PlanRouteResponse route_with_a_stop(bool with_profile) {
  auto route = make_route({.polyline = {{0, 1.0}, {0, 2.0}},
                           .total_distance_m = 100'000.0,
                           .arrival_soc_percent = 50.0,
                           .departure_soc_percent = std::nullopt});
  route.set_reserve_soc_percent(10.0);
  const auto add_leg = [&](double distance_m, double departure, double arrival) {
    auto* leg = route.add_legs();
    leg->set_distance_m(distance_m);
    leg->set_departure_soc_percent(departure);
    leg->set_arrival_soc_percent(arrival);
  };
  add_leg(60'000.0, 80.0, 20.0);
  add_leg(40'000.0, 80.0, 50.0);
  if (with_profile) {
    const std::vector<std::pair<double, double>> profile = {{0, 80},      {30'000, 50}, {60'000, 20}, {60'000, 20},
                                                            {60'000, 80}, {80'000, 65}, {100'000, 50}};
    for (const auto& [m, soc] : profile) {
      auto* sample = route.add_soc_profile();
      sample->set_distance_m(m);
      sample->set_soc_percent(soc);
    }
  }
  return route;
}

TEST(PredictedArrival, CarriesTheDeviationToTheNextStopOrTheDestination) {
  struct Case {
    const char* name;
    double along_m;
    std::optional<double> soc;
    double predicted;
  };
  const std::vector<Case> cases = {
      {"at the start as planned", 0, 80, 50},
      {"half way to the stop as planned", 30'000, 50, 50},
      // The stop charges to its target whatever the car brings...
      {"8 points low: still above the reserve at the stop", 30'000, 42, 50},
      {"10 points high", 30'000, 60, 50},
      {"reaching the stop exactly at the reserve", 30'000, 40, 50},
      // ...but a car that would reach it below the reserve shows the shortfall.
      {"15 points low: 5 below the reserve at the stop", 30'000, 35, 45},
      {"25 points low: 15 below", 30'000, 25, 35},
      {"at the stop before charging", 60'000, 20, 50},
      {"projected just past the stop, not yet charged", 60'500, 20, 50},
      {"projected just past the stop, charged", 60'500, 80, 50},
      {"past the stop, charged to 70 instead of 80", 62'001, 70 - 0.75 * 2.001, 40},
      // 3 km on without having charged: nothing absorbs it any more.
      {"driven past the stop without charging", 63'000, 17.75, 50 - 60},
      {"after the stop, 5 points low", 80'000, 60, 45},
      {"at the destination, 3 points high", 100'000, 53, 53},
      {"no reading", 30'000, std::nullopt, 50},
  };
  for (const bool with_profile : {true, false}) {
    const nav::PlanTrack track = nav::read_plan_track(route_with_a_stop(with_profile));
    ASSERT_EQ(track.stops.size(), 1u);
    EXPECT_EQ(track.stops[0].along_m, 60'000.0);
    for (const Case& c : cases) {
      EXPECT_NEAR(nav::predicted_arrival_soc_percent(track, c.along_m, c.soc), c.predicted, 1e-9)
          << c.name << (with_profile ? " (profile)" : " (legs)");
    }
  }
}

TEST(PredictedArrival, WithoutAPlanOfTheChargeThePlansArrival) {
  auto no_legs = make_route({.polyline = {{0, 1.0}, {0, 2.0}}, .departure_soc_percent = std::nullopt});
  auto broken_leg = make_route({.polyline = {{0, 1.0}, {0, 2.0}}, .departure_soc_percent = kNotANumber});
  for (const auto& route : {no_legs, broken_leg}) {
    const nav::PlanTrack track = nav::read_plan_track(route);
    EXPECT_FALSE(nav::planned_soc_percent_at(track, 10.0));
    EXPECT_EQ(nav::predicted_arrival_soc_percent(track, 10.0, 20.0), 60.0);
  }
  // A profile that goes back is not followed: the legs are.
  auto back = route_with_a_stop(true);
  back.mutable_soc_profile(2)->set_distance_m(10'000.0);
  EXPECT_EQ(nav::planned_soc_percent_at(nav::read_plan_track(back), 45'000.0), 35.0);
}

}  // namespace
