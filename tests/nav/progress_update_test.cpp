#include "nav/progress_update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/geo.hpp"
#include "common/log.hpp"
#include "manual_clock.hpp"
#include "nav/navigation_session.hpp"
#include "route_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using common::LatLon;
using nav::NavState;
using nav::VehicleSnapshot;
using nav_test::kMetresPerDegree;
using nav_test::make_route;
using nav_test::ManualClock;
using nav_test::RouteSpec;
using orven_router::NavigationUpdate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargest = std::numeric_limits<double>::max();

// One session's surroundings: its state, a snapshot channel the test writes,
// the update queue the test reads, a clock the test moves.
struct Session {
  explicit Session(orven_router::PlanRouteResponse route, bool with_telemetry = true) : state(std::move(route)) {
    auto [sender, receiver] = nav::make_update_channel();
    updates_in = std::move(sender);
    updates_out = std::move(receiver);
    if (with_telemetry) telemetry.emplace(snapshots.subscribe());
  }

  // Publishes `snapshot`, runs one progress update and returns what it sent.
  std::optional<NavigationUpdate> update(const VehicleSnapshot& snapshot) {
    snapshots.send(snapshot);
    return update();
  }
  std::optional<NavigationUpdate> update() {
    went_on = nav::send_navigation_progress_update(state, telemetry, updates_in, clock);
    return nav_test::take_update(updates_out);
  }

  NavState state;
  nav::Sender<VehicleSnapshot> snapshots = nav::channel(VehicleSnapshot{}).first;
  std::optional<nav::TelemetryHandle> telemetry;
  nav::UpdateSender updates_in;
  nav::UpdateReceiver updates_out;
  ManualClock clock;
  bool went_on = false;
};

// A fix and a state of charge the vehicle has reported.
VehicleSnapshot at(double lat, double lon, double soc_percent = 0.0) {
  VehicleSnapshot s;
  s.latitude = lat;
  s.longitude = lon;
  s.soc_percent = soc_percent;
  s.has_vehicle_telemetry = true;
  return s;
}

// A fix before any vehicle telemetry: the state of charge is the starting 0.
VehicleSnapshot gps_only(double lat, double lon) {
  VehicleSnapshot s;
  s.latitude = lat;
  s.longitude = lon;
  return s;
}

VehicleSnapshot with_odometer(VehicleSnapshot s, double odometer_fused_km, bool source_ok = true) {
  s.odometer_fused_km = odometer_fused_km;
  s.source_ok = source_ok;
  return s;
}

// ---- projection ----

TEST(ProjectOntoRoute, Cases) {
  // A = (0, 1), B = (0, 1.5): half a degree along the equator.
  const double ab_m = common::haversine_m(0, 1.0, 0, 1.5);
  ASSERT_NEAR(ab_m, 0.5 * kMetresPerDegree, 1e-6);
  struct Case {
    const char* name;
    std::vector<LatLon> polyline;
    LatLon position;
    std::size_t segment;
    double off_m;
    double along_m;
  };
  const std::vector<Case> cases = {
      {"no points", {}, {0.1, 1.0}, 0, kLargest, 0.0},
      {"one point", {{0, 1.0}}, {0.1, 1.0}, 0, 0.1 * kMetresPerDegree, 0.0},
      {"foot inside the segment", {{0, 1.0}, {0, 1.5}}, {0.01, 1.25}, 0, 0.01 * kMetresPerDegree, ab_m / 2},
      {"before the start clamps to the start", {{0, 1.0}, {0, 1.5}}, {0, 0.9}, 0, 0.1 * kMetresPerDegree, 0.0},
      {"beyond the end clamps to the end", {{0, 1.0}, {0, 1.5}}, {0, 1.6}, 0, 0.1 * kMetresPerDegree, ab_m},
      // Out and back: both segments have their foot at (0, 1.25), at the
      // same distance; the earlier one gives `along`.
      {"tie goes to the earlier segment",
       {{0, 1.0}, {0, 1.5}, {0, 1.0}},
       {0.25, 1.25},
       0,
       0.25 * kMetresPerDegree,
       ab_m / 2},
      {"nearer later segment",
       {{0, 1.0}, {0, 1.5}, {0.5, 1.5}},
       {0.25, 1.51},
       1,
       common::haversine_m(0.25, 1.5, 0.25, 1.51),
       ab_m + 0.25 * kMetresPerDegree},
      // 5e-10 degrees long: below the 1e-18 squared-degree floor, so measured
      // from its first point although the position lies on it.
      {"degenerate segment measured from its start",
       {{0, 1.0}, {0, 1.0 + 5e-10}},
       {0, 1.0 + 4e-10},
       0,
       4e-10 * kMetresPerDegree,
       0.0},
      {"segment with a NaN end never wins",
       {{0, 1.0}, {0, 1.5}, {kNaN, kNaN}},
       {0.01, 1.25},
       0,
       0.01 * kMetresPerDegree,
       ab_m / 2},
      {"only NaN segments", {{kNaN, 1.0}, {0, kNaN}}, {0.01, 1.25}, 0, kLargest, 0.0},
  };
  for (const auto& c : cases) {
    // Measured along the straight line between the points.
    std::vector<double> along_m(c.polyline.size(), 0.0);
    for (std::size_t i = 1; i < c.polyline.size(); ++i) {
      along_m[i] = along_m[i - 1] + common::haversine_m(c.polyline[i - 1], c.polyline[i]);
    }
    const nav::RouteProjection p = nav::project_onto_route(c.polyline, along_m, c.position);
    EXPECT_EQ(p.segment, c.segment) << c.name;
    EXPECT_NEAR(p.off_route_m, c.off_m, std::max(1e-9, c.off_m * 1e-9)) << c.name;
    EXPECT_NEAR(p.along_m, c.along_m, 1e-6) << c.name;
  }
}

// ---- dead reckoning ----

// A one-point route: every position projects to along 0, so the progress is
// whatever the odometer says, as long as it stays within 40 m of 0.
TEST(ProgressUpdate, DeadReckoningFromTheOdometer) {
  struct Case {
    const char* name;
    double total_m;
    double first_km;  // anchors at along 0
    VehicleSnapshot second;
    double remaining_m;  // = total - progress, at least 0
    std::optional<double> anchor_km;
  };
  const VehicleSnapshot here = at(0, 1.0, 70);
  const std::vector<Case> cases = {
      // 0.04 km x 1000 is exactly 40.0 in doubles.
      {"40.0 m from the projection keeps the estimate", 1000, 0.0, with_odometer(here, 0.04), 960, 0.0},
      {"40.1 m re-anchors on the projection", 1000, 0.0, with_odometer(here, 0.0401), 1000, 0.0401},
      // -20 m is raised to 0 and kept: the progress is 0, not -20.
      {"going backwards is raised to 0", 1000, 1.0, with_odometer(here, 0.98), 1000, 1.0},
      // 70 m capped at 20 m lies within 40 m of the projection: kept.
      {"estimate capped at the total first", 20, 0.0, with_odometer(here, 0.07), 0, 0.0},
      {"source not ok clears the anchor", 1000, 0.0, with_odometer(here, 0.03, false), 1000, std::nullopt},
      {"negative odometer is unusable", 1000, 0.0, with_odometer(here, -0.01), 1000, std::nullopt},
      {"NaN odometer is unusable", 1000, 0.0, with_odometer(here, kNaN), 1000, std::nullopt},
      // Only the lower bound applies to a NaN total: 30 m is kept; the
      // remaining distance of a NaN difference is 0.
      {"NaN total", kNaN, 0.0, with_odometer(here, 0.03), 0, 0.0},
      // The estimate becomes the total (-100), 100 m from the projection:
      // re-anchored.
      {"negative total", -100, 0.0, with_odometer(here, 0.03), 0, 0.03},
  };
  for (const auto& c : cases) {
    Session s(make_route({.polyline = {{0, 1.0}}, .total_distance_m = c.total_m}));
    ASSERT_TRUE(s.update(with_odometer(here, c.first_km))) << c.name;
    ASSERT_EQ(s.state.anchor_odometer_km, c.first_km) << c.name;
    const auto second = s.update(c.second);
    ASSERT_TRUE(second) << c.name;
    EXPECT_TRUE(s.went_on) << c.name;
    EXPECT_EQ(second->remaining_distance_m(), c.remaining_m) << c.name;
    EXPECT_EQ(s.state.anchor_odometer_km, c.anchor_km) << c.name;
  }
}

// ---- off-route timer ----

// The largest latitude whose distance from (0, 1) along the meridian is at
// most `metres`, found from the great-circle formula itself.
double latitude_within(double metres) {
  double lat = metres / kMetresPerDegree;
  while (common::haversine_m(0, 1.0, lat, 1.0) > metres) lat = std::nextafter(lat, 0.0);
  while (common::haversine_m(0, 1.0, std::nextafter(lat, 1.0), 1.0) <= metres) lat = std::nextafter(lat, 1.0);
  return lat;
}

TEST(ProgressUpdate, OffRouteNoticeAfterMoreThanThirtySeconds) {
  const double on_lat = latitude_within(500.0);
  ASSERT_LE(common::haversine_m(0, 1.0, on_lat, 1.0), 500.0);
  ASSERT_GT(common::haversine_m(0, 1.0, std::nextafter(on_lat, 1.0), 1.0), 500.0);
  const double off_lat = 500.1 / kMetresPerDegree;

  constexpr auto kProgress = orven_router::NAVIGATION_UPDATE_PROGRESS;
  constexpr auto kRerouting = orven_router::NAVIGATION_UPDATE_REROUTING;
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    double lat;
    orven_router::NavigationUpdateKind kind;
  };
  const std::vector<Step> steps = {
      {"at most 500 m is on the route", 0ms, on_lat, kProgress},
      {"500.1 m starts the timer", 0ms, off_lat, kProgress},
      {"exactly 30 s is not enough", 30'000ms, off_lat, kProgress},
      {"more than 30 s sends the notice", 1ms, off_lat, kRerouting},
      {"the notice ended the episode; a new one starts", 1000ms, off_lat, kProgress},
      {"30 s into the new episode", 30'000ms, off_lat, kProgress},
      {"more than 30 s again", 1ms, off_lat, kRerouting},
      {"a new episode", 0ms, off_lat, kProgress},
      {"back on the route ends it", 20'000ms, on_lat, kProgress},
      {"off again starts over", 0ms, off_lat, kProgress},
      {"20 s after that is not enough", 20'000ms, off_lat, kProgress},
  };
  common::log::Capture capture;
  // The car has the plan's charge, so the progress updates are not
  // state-of-charge deviations.
  Session s(make_route({.polyline = {{0, 1.0}}, .total_energy_wh = 0, .departure_soc_percent = 62.0}));
  s.state.route.add_maneuvers()->CopyFrom(nav_test::maneuver_at(7, 800, orven_router::MANEUVER_TURN_LEFT, "Oak Road"));
  for (const auto& step : steps) {
    s.clock.advance(step.advance);
    const auto update = s.update(at(step.lat, 1.0, 62));
    ASSERT_TRUE(update) << step.name;
    EXPECT_EQ(update->update_kind(), step.kind) << step.name;
    if (step.kind == kRerouting) {
      EXPECT_EQ(update->message(), "Re-routing...") << step.name;
      // The whole route is still ahead: its whole time and energy.
      EXPECT_EQ(update->remaining_time_s(), 600.0);
      EXPECT_EQ(update->remaining_energy_wh(), 0.0);
      EXPECT_EQ(update->remaining_distance_m(), 1000.0);
      EXPECT_EQ(update->current_soc_percent(), 62.0);
      EXPECT_EQ(update->predicted_arrival_soc_percent(), 60.0);
      EXPECT_EQ(update->next_maneuver_distance_m(), 0.0);
      EXPECT_EQ(update->next_maneuver_id(), 7u);
      EXPECT_EQ(update->maneuvers_size(), 1);
    } else {
      EXPECT_EQ(update->message(), "Turn left onto Oak Road") << step.name;
    }
  }
  const std::string notice = "Deviation detected: 500 m off-route for 30s, triggering re-route";
  EXPECT_EQ(capture.messages(nav::kNavSessionLogTarget), (std::vector<std::string>{notice, notice}));
}

// ---- remaining distance, time, energy and the predicted state of charge ----

// Route (0, 1) -> (0, 1.5), its total the polyline's length; 2000 Wh and
// 600 s in all, one leg leaving at 80 % and planned to arrive at 60 %: the
// plan's charge falls evenly along it, 70 % half way.
TEST(ProgressUpdate, RemainingAndPredictedArrival) {
  const double length_m = common::haversine_m(0, 1.0, 0, 1.5);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr auto kProgress = orven_router::NAVIGATION_UPDATE_PROGRESS;
  constexpr auto kDeviation = orven_router::NAVIGATION_UPDATE_SOC_DEVIATION;
  struct Case {
    const char* name;
    VehicleSnapshot snapshot;
    double remaining_m, time_s, energy_wh;
    double current, predicted;
    orven_router::NavigationUpdateKind kind;
  };
  const std::vector<Case> cases = {
      {"at the start as planned", at(0, 1.0, 80), length_m, 600, 2000, 80, 60, kProgress},
      {"half way as planned", at(0.001, 1.25, 70), length_m / 2, 300, 1000, 70, 60, kProgress},
      // The difference carries to the destination: 5 points is not more than 5.
      {"half way 5 points below the plan", at(0.001, 1.25, 65), length_m / 2, 300, 1000, 65, 55, kProgress},
      {"half way 8 points below the plan", at(0.001, 1.25, 62), length_m / 2, 300, 1000, 62, 52, kDeviation},
      {"half way 8 points above the plan", at(0.001, 1.25, 78), length_m / 2, 300, 1000, 78, 68, kDeviation},
      // Nothing left: the prediction is the current state of charge.
      {"beyond the end", at(0, 1.6, 55), 0, 0, 0, 55, 55, kProgress},
      {"no GPS fix yet: the route's start", at(0, 0, 80), length_m, 600, 2000, 80, 60, kProgress},
      // From the first metre on, whatever the energy used so far.
      {"a few metres in", at(0, 1.00005, 79.9), length_m - 5.559746, 599.94, 1999.8, 79.9, 59.902, kProgress},
      {"leaving with 50 % instead of 80", at(0, 1.0, 50), length_m, 600, 2000, 50, 30, kDeviation},
      {"readings at the bounds", at(0, 1.0, 100), length_m, 600, 2000, 100, 80, kDeviation},
      {"an empty battery is a reading", at(0.001, 1.25, 0), length_m / 2, 300, 1000, 0, -10, kDeviation},
      // No reading: the plan's charge here stands in, and the plan's arrival.
      {"no vehicle telemetry yet", gps_only(0.001, 1.25), length_m / 2, 300, 1000, 70, 60, kProgress},
      {"not a number", at(0.001, 1.25, kNaN), length_m / 2, 300, 1000, 70, 60, kProgress},
      {"infinite", at(0.001, 1.25, kInf), length_m / 2, 300, 1000, 70, 60, kProgress},
      {"above 100", at(0.001, 1.25, 150), length_m / 2, 300, 1000, 70, 60, kProgress},
      {"below 0", at(0.001, 1.25, -5), length_m / 2, 300, 1000, 70, 60, kProgress},
      {"one coordinate 0 is a position", at(0, 1.25, 70), length_m / 2, 300, 1000, 70, 60, kProgress},
  };
  for (const auto& c : cases) {
    Session s(make_route({.polyline = {{0, 1.0}, {0, 1.5}}, .total_distance_m = length_m}));
    const auto update = s.update(c.snapshot);
    ASSERT_TRUE(update) << c.name;
    EXPECT_EQ(update->update_kind(), c.kind) << c.name;
    EXPECT_NEAR(update->remaining_distance_m(), c.remaining_m, 1e-6) << c.name;
    EXPECT_NEAR(update->remaining_time_s(), c.time_s, 1e-3) << c.name;
    EXPECT_NEAR(update->remaining_energy_wh(), c.energy_wh, 1e-3) << c.name;
    EXPECT_NEAR(update->current_soc_percent(), c.current, 1e-9) << c.name;
    EXPECT_NEAR(update->predicted_arrival_soc_percent(), c.predicted, 1e-3) << c.name;
  }
}

TEST(ProgressUpdate, ZeroOrNaNTotalTakesTheWholeRouteAsRemaining) {
  for (const double total : {0.0, kNaN}) {
    Session s(make_route({.polyline = {{0, 1.0}, {0, 1.5}}, .total_distance_m = total, .total_energy_wh = 1760}));
    const auto update = s.update(at(0.001, 1.25, 75));
    ASSERT_TRUE(update) << total;
    EXPECT_TRUE(s.went_on);
    EXPECT_EQ(update->remaining_distance_m(), 0.0) << total;
    EXPECT_EQ(update->remaining_time_s(), 600.0) << total;
    EXPECT_EQ(update->remaining_energy_wh(), 1760.0) << total;
    // Without a total the leg ends where it starts: the plan's charge is its
    // arrival charge everywhere after, and the car has 15 points more.
    EXPECT_DOUBLE_EQ(update->predicted_arrival_soc_percent(), 75.0) << total;
  }
}

TEST(ProgressUpdate, NothingToSendWithoutAnyPosition) {
  struct Case {
    const char* name;
    RouteSpec route;
    bool with_telemetry;
  };
  const std::vector<Case> cases = {
      {"empty polyline, no fix", {.polyline = {}}, true},
      {"polyline starting at (0, 0), no fix", {.polyline = {{0, 0}, {0, 1}}}, true},
      {"no telemetry, empty polyline", {.polyline = {}}, false},
  };
  for (const auto& c : cases) {
    Session s(make_route(c.route), c.with_telemetry);
    EXPECT_FALSE(s.update()) << c.name;
    EXPECT_TRUE(s.went_on) << c.name;
  }
}

TEST(ProgressUpdate, WithoutTelemetryTheCarIsAtTheStartWithThePlansCharge) {
  Session s(make_route({.polyline = {{0, 1.0}, {0, 1.5}}}), /*with_telemetry=*/false);
  s.state.current_soc_percent = 50;
  const auto update = s.update();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->current_soc_percent(), 80.0);
  EXPECT_EQ(s.state.current_soc_percent, 80.0);
  EXPECT_EQ(update->predicted_arrival_soc_percent(), 60.0);
  EXPECT_EQ(update->update_kind(), orven_router::NAVIGATION_UPDATE_PROGRESS);
  EXPECT_EQ(update->remaining_distance_m(), 1000.0);
}

TEST(ProgressUpdate, ClientGoneEndsTheSession) {
  common::log::Capture capture;
  for (const bool off_route : {false, true}) {
    Session s(make_route({.polyline = {{0, 1.0}}}));
    const double lat = off_route ? 0.01 : 0.0;  // 1.1 km off
    if (off_route) {
      ASSERT_TRUE(s.update(at(lat, 1.0)));
      s.clock.advance(31s);
    }
    s.updates_out.close();
    EXPECT_FALSE(s.update(at(lat, 1.0)));
    EXPECT_FALSE(s.went_on);
  }
  const std::string closed = "Navigation stream closed by client";
  EXPECT_EQ(
      capture.messages(nav::kNavSessionLogTarget),
      (std::vector<std::string>{closed, "Deviation detected: 1112 m off-route for 31s, triggering re-route", closed}));
}

// ---- a drive along a drawn route with a charge stop ----

// Nine points 0.1 degrees apart on the equator; the road between them winds,
// 1.3 and 1.1 times as long as the straight line by turns. A 30 kWh battery
// at 150 Wh per road kilometre: leaving with 52 %, the stop at point 6 is
// reached with 12 % (the reserve is 10 %) and charges to 80 %.
struct DrawnTrip {
  static constexpr int kStopPoint = 6;
  static constexpr double kWhPerM = 0.15;
  static constexpr double kCapacityWh = 30'000.0;
  static constexpr double kDepartureSoc = 52.0;
  static constexpr double kTargetSoc = 80.0;

  std::vector<double> along_m{0.0};  // road metres at each point
  orven_router::PlanRouteResponse route;

  DrawnTrip() {
    const double chord_m = 0.1 * kMetresPerDegree;
    for (int i = 0; i < 8; ++i) {
      const float road_m = static_cast<float>(chord_m * (i % 2 == 0 ? 1.3 : 1.1));
      route.add_segment_length_m(road_m);
      along_m.push_back(along_m.back() + road_m);
    }
    const double stop_m = along_m[kStopPoint];
    const double total_m = along_m.back();
    for (int i = 0; i <= 8; ++i) {
      auto* point = route.add_route_polyline();
      point->set_longitude(1.0 + 0.1 * i);
      const double soc = planned_soc(along_m[static_cast<std::size_t>(i)]);
      add_sample(along_m[static_cast<std::size_t>(i)], soc);
      if (i == kStopPoint) add_sample(stop_m, kTargetSoc);
    }
    route.set_total_distance_m(total_m);
    route.set_total_energy_wh(total_m * kWhPerM);
    route.set_total_time_s(total_m / 25.0);
    route.set_arrival_soc_percent(planned_soc(total_m));
    route.set_reserve_soc_percent(10.0);
    add_leg(stop_m, kDepartureSoc, planned_soc(stop_m));
    add_leg(total_m - stop_m, kTargetSoc, planned_soc(total_m));
    *route.add_maneuvers() = nav_test::maneuver_at(1, total_m, orven_router::MANEUVER_ARRIVE);
  }

  // The plan's charge at `m` road metres, before charging at the stop.
  double planned_soc(double m) const {
    const double stop_m = along_m[kStopPoint];
    if (m <= stop_m) return kDepartureSoc - m * kWhPerM / kCapacityWh * 100.0;
    return kTargetSoc - (m - stop_m) * kWhPerM / kCapacityWh * 100.0;
  }
  void add_sample(double m, double soc) {
    auto* sample = route.add_soc_profile();
    sample->set_distance_m(m);
    sample->set_soc_percent(soc);
  }
  void add_leg(double m, double departure, double arrival) {
    auto* leg = route.add_legs();
    leg->set_distance_m(m);
    leg->set_departure_soc_percent(departure);
    leg->set_arrival_soc_percent(arrival);
  }
};

// One update a quarter of a segment apart, the odometer counting road
// kilometres, the battery spending `consumption` times the planned energy;
// at the stop, one update before and one after charging to the target.
struct DriveLog {
  struct Seen {
    double road_m;
    NavigationUpdate update;
  };
  std::vector<Seen> seen;
};

DriveLog drive(const DrawnTrip& trip, double consumption) {
  Session s(trip.route);
  DriveLog log;
  double soc = DrawnTrip::kDepartureSoc;
  double last_m = 0.0;
  const auto report = [&](double lon, double road_m) {
    soc -= (road_m - last_m) * DrawnTrip::kWhPerM * consumption / DrawnTrip::kCapacityWh * 100.0;
    last_m = road_m;
    const auto update = s.update(with_odometer(at(0, lon, soc), road_m / 1000.0));
    EXPECT_TRUE(update);
    if (update) log.seen.push_back({road_m, *update});
  };
  for (int i = 0; i < 8; ++i) {
    const double from_m = trip.along_m[static_cast<std::size_t>(i)];
    const double to_m = trip.along_m[static_cast<std::size_t>(i) + 1];
    for (int quarter = 0; quarter < 4; ++quarter) {
      report(1.0 + 0.1 * i + 0.025 * quarter, from_m + (to_m - from_m) * quarter / 4.0);
      if (i == DrawnTrip::kStopPoint && quarter == 0) {
        soc = DrawnTrip::kTargetSoc;
        report(1.0 + 0.1 * i, from_m);
      }
    }
  }
  report(1.8, trip.along_m.back());
  return log;
}

TEST(Drive, AsPlannedThePredictionIsThePlansArrivalAllTheWay) {
  const DrawnTrip trip;
  ASSERT_NEAR(trip.route.legs(0).arrival_soc_percent(), 12.0, 0.1);
  const DriveLog log = drive(trip, 1.0);
  ASSERT_EQ(log.seen.size(), 34u);
  for (const auto& [road_m, update] : log.seen) {
    EXPECT_EQ(update.update_kind(), orven_router::NAVIGATION_UPDATE_PROGRESS) << road_m;
    EXPECT_NEAR(update.predicted_arrival_soc_percent(), trip.route.arrival_soc_percent(), 1e-6) << road_m;
    // Road metres: the straight line would leave about 17 % of the route.
    EXPECT_NEAR(update.remaining_distance_m(), trip.route.total_distance_m() - road_m, 1e-3) << road_m;
    EXPECT_NEAR(update.remaining_energy_wh(), (trip.route.total_distance_m() - road_m) * DrawnTrip::kWhPerM, 1e-3);
  }
  const NavigationUpdate& last = log.seen.back().update;
  EXPECT_LE(last.remaining_distance_m(), 50.0);
  EXPECT_EQ(last.remaining_time_s(), 0.0);
  EXPECT_EQ(last.message(), "Arrive at destination");
  EXPECT_EQ(last.next_maneuver_distance_m(), 0.0);
}

TEST(Drive, TooMuchConsumptionShowsBeforeTheStopAndTheStopAbsorbsIt) {
  const DrawnTrip trip;
  const double stop_m = trip.along_m[DrawnTrip::kStopPoint];
  const DriveLog log = drive(trip, 1.25);
  std::optional<double> first_deviation_m;
  for (const auto& [road_m, update] : log.seen) {
    if (update.update_kind() == orven_router::NAVIGATION_UPDATE_SOC_DEVIATION && !first_deviation_m) {
      first_deviation_m = road_m;
    }
  }
  // 25 % more takes 10 points more to the stop: reached with 2 %, 8 below
  // the reserve, which shows once more than 5 of it are certain.
  ASSERT_TRUE(first_deviation_m);
  EXPECT_GT(*first_deviation_m, 0.0);
  EXPECT_LT(*first_deviation_m, stop_m);
  const auto at_stop = std::ranges::find_if(log.seen, [&](const auto& s) { return s.road_m == stop_m; });
  ASSERT_NE(at_stop, log.seen.end());
  EXPECT_NEAR(at_stop->update.predicted_arrival_soc_percent(), trip.route.arrival_soc_percent() - 8.0, 0.1);
  EXPECT_EQ(at_stop->update.update_kind(), orven_router::NAVIGATION_UPDATE_SOC_DEVIATION);
  // Charged to the target, the car is back on the plan; the last leg's 25 %
  // more costs 3.3 points by the destination, within the 5.
  for (auto it = at_stop + 1; it != log.seen.end(); ++it) {
    EXPECT_EQ(it->update.update_kind(), orven_router::NAVIGATION_UPDATE_PROGRESS) << it->road_m;
  }
  EXPECT_NEAR(log.seen.back().update.predicted_arrival_soc_percent(), trip.route.arrival_soc_percent() - 3.34, 0.05);
}

}  // namespace
