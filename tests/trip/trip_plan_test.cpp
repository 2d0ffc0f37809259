/*
 * Checks trip::plan_trip, which validates a request, routes it once through injected PlanSteps,
 * simulates the route's energy, forecasts charge stops, and then runs re-align passes that route
 * through the planned stops until the stop set settles, a pass fails or three passes have run.
 * FakeTrip scripts every step on a line along the equator and records what each step receives,
 * with a pass counter. World supplies the TripSetup and PlanMeasurement. Further tests cover
 * remember_legs and remember_searches, which answer repeated questions from memory and replay what
 * the original call logged and wrote to stderr. Others cover resolve_forced_stop, the refusal of
 * unusable numbers and log_polyline_checks.
 */
#include "trip/trip_plan.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "graph_writer/graph_writer.hpp"
#include "planner/stderr_lines.hpp"
#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"
#include "trip/forced_stops.hpp"
#include "trip/polyline_check.hpp"
#include "trip/trip_memo.hpp"

namespace {

using Path = std::vector<std::uint32_t>;
using Ids = std::vector<std::int64_t>;
using charging::PlannedChargeStop;
using charging::RouteStation;
using charging::SocForecastResult;

// NaN and infinity feed the cases that must refuse non-finite numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A trip along the equator. Node n stands at longitude n / 100; a leg end
// without a hint snaps to the node at its longitude. A leg is the straight
// pair of its end nodes, 1 km per node step, 500 m more when it ends at a
// hinted node (the detour onto the local road).
std::uint32_t node_at(double lon) {
  // Rounds to the nearest node: longitude 1.5 gives node 150, and 4.0 gives 400.
  return static_cast<std::uint32_t>(std::lround(lon * 100.0));
}

// A planned stop at the charger with this id: its charger stands 111 m north
// of node 10 x id, which is its local road node.
PlannedChargeStop stop_at(std::int64_t id, bool user_requested = false) {
  // For id 15 this gives label S15, snap node 150, a charger 0.001 degrees north at longitude 1.5
  // and 150 km along the route, planned from 10 % to 80 %.
  return {.label = "S" + std::to_string(id),
          .plug_display = "",
          .snap_node = static_cast<std::uint32_t>(10 * id),
          .lat = 0.001,
          .lon = static_cast<double>(id) / 10.0,
          .charger_id = id,
          .distance_along_route_m = 10'000.0 * static_cast<double>(id),
          .arrival_soc_percent = 10.0,
          .departure_soc_percent = 80.0,
          .charge_time_s = 1200.0,
          .charge_energy_kwh = 30.0,
          .power_kw = 50.0,
          .is_user_requested = user_requested};
}

// The single 'own warning' lets tests tell the warnings plan_trip keeps from the forecast from
// those it adds.
SocForecastResult forecast_of(const Ids& ids, double arrival_soc) {
  SocForecastResult result;
  for (const auto id : ids) result.charge_stops.push_back(stop_at(id));
  result.arrival_soc_percent = arrival_soc;
  result.warnings = {"own warning"};
  return result;
}

struct FakeTrip {
  // The forecast of each call in turn; none left: the user-requested
  // stations come back as the stops.
  std::vector<SocForecastResult> forecasts;
  int failing_pass = -1;      // routing fails from the first leg of this pass on
  int empty_simulation = -1;  // this simulation call finds no edges
  // Returned by project_chargers for any path.
  std::vector<RouteStation> candidates;

  // Recorded.
  std::vector<planner::LegRequest> legs;
  // The pass each recorded leg belongs to, parallel to legs.
  std::vector<int> leg_pass;
  std::vector<routing::RoutingProfile> leg_profiles;
  std::vector<routing::RoutingProfile> sim_profiles;
  std::vector<charging::SocForecastParams> forecast_params;
  std::vector<std::vector<RouteStation>> forecast_user_stations;
  // Raised by plan_leg at each pass's first leg, so the first routing is pass 0 and the re-align
  // passes are 1, 2 and 3.
  int pass = -1;

  trip::PlanSteps steps() {
    trip::PlanSteps s;
    s.plan_leg = [this](const routing::RoutingProfile& profile,
                        const planner::LegRequest& leg) -> common::Result<planner::DistanceRouteResult> {
      // A leg starting at the request's origin without a hint is the first leg of a pass; every
      // request here starts at (0, 0).
      if (leg.start.position == common::LatLon{0.0, 0.0} && !leg.start.node_hint) ++pass;
      legs.push_back(leg);
      leg_pass.push_back(pass);
      leg_profiles.push_back(profile);
      // Only legs of that one pass fail.
      if (pass == failing_pass) return common::unexpected(common::Error("no route found").context("spine-first"));
      const std::uint32_t a = leg.start.node_hint.value_or(node_at(leg.start.position.lon_deg));
      const std::uint32_t b = leg.end.node_hint.value_or(node_at(leg.end.position.lon_deg));
      // A leg 0 → 150 ending at hinted node 150 measures 150,000 + 500 m, and 150 → 400 ends
      // unhinted at 250,000 m. Together they make the 400.5 km the re-align lines report against
      // the 400 km direct route.
      const double distance = std::abs(double(b) - double(a)) * 1000.0 + (leg.end.node_hint ? 500.0 : 0.0);
      // OSM ids are node + 1000; energy and time are a tenth and a twentieth of the distance.
      return planner::DistanceRouteResult{.osm_node_ids = {1000 + a, 1000 + b},
                                          .node_path = {a, b},
                                          .distance_m = distance,
                                          .cost = distance,
                                          .energy_wh = distance / 10.0,
                                          .travel_time_s = distance / 20.0};
    };
    s.node_position = [](std::uint32_t n) -> std::optional<common::LatLon> { return common::LatLon{0.0, n / 100.0}; };
    s.simulate = [this, calls = 0](std::span<const std::uint32_t> path,
                                   const routing::RoutingProfile& profile) mutable {
      sim_profiles.push_back(profile);
      std::vector<charging::SimEdge> edges;
      // calls counts every simulation, so empty_simulation 0 empties the first routing's and 1 the
      // first re-align pass's.
      if (calls++ == empty_simulation) return edges;
      // One identical edge per step of the path.
      for (std::size_t i = 1; i < path.size(); ++i) edges.push_back({1000.0, 50.0, 150.0});
      return edges;
    };
    s.project_chargers = [this](std::span<const std::uint32_t>) { return candidates; };
    s.reproject_stops = [](std::span<const std::uint32_t>, std::span<const PlannedChargeStop> stops) {
      std::vector<RouteStation> stations;
      for (const auto& st : stops) {
        stations.push_back({.label = st.label,
                            .plug_display = st.plug_display,
                            .snap_node = st.snap_node,
                            .distance_along_route_m = st.distance_along_route_m,
                            .lat = st.lat,
                            .lon = st.lon,
                            .charger_id = st.charger_id,
                            .power_kw = st.power_kw});
      }
      return stations;
    };
    s.forecast = [this, calls = std::size_t{0}](const charging::SocForecastParams& params,
                                                std::span<const charging::SimEdge>, std::span<const RouteStation>,
                                                std::span<const RouteStation> user) mutable {
      forecast_params.push_back(params);
      forecast_user_stations.emplace_back(user.begin(), user.end());
      // Scripted forecasts are handed out in call order. Once they run out, each user-requested
      // station comes back as a stop, keeping its label, node and distance.
      if (calls < forecasts.size()) return forecasts[calls++];
      SocForecastResult echo;
      for (const auto& st : user) {
        PlannedChargeStop stop = stop_at(st.charger_id, true);
        stop.label = st.label;
        stop.snap_node = st.snap_node;
        stop.distance_along_route_m = st.distance_along_route_m;
        echo.charge_stops.push_back(stop);
      }
      return echo;
    };
    // Latitude is ignored: a charger snaps to the node at its longitude.
    s.snap_charger = [](double, double lon) -> std::optional<std::uint32_t> { return node_at(lon); };
    return s;
  }
};

store::ChargerRecord charger(std::int64_t id, double lat, double lon, const char* plugs = "ccs") {
  store::ChargerRecord c;
  c.id = id;
  c.lat = lat;
  c.lon = lon;
  // Every test charger offers 50 kW.
  c.power_kw = 50.0f;
  c.plug_types = plugs;
  return c;
}

RouteStation candidate(std::int64_t id, double lat, double lon, double along_m) {
  // Candidates carry no snap node and are labelled C plus their id.
  return {.label = "C" + std::to_string(id),
          .plug_display = "",
          .snap_node = std::nullopt,
          .distance_along_route_m = along_m,
          .lat = lat,
          .lon = lon,
          .charger_id = id,
          .power_kw = 50.0};
}

const routing::RoutingProfile& ev() {
  // One profile object shared by all tests, so the toll test can check that plan_trip leaves it
  // unchanged.
  static const routing::RoutingProfile profile(test_support::default_ev());
  return profile;
}

struct World {
  std::vector<store::ChargerRecord> chargers = {charger(1, 0.5, 0.5)};
  // 58 kWh, a 5.8 kWh least charge and a 0.8 target, which the forecast sees as 10 % reserve and
  // 80 % target.
  charging::VehicleChargeInfo info{.plug_types = {"ccs"},
                                   .max_charge_power_kw = std::nullopt,
                                   .min_charge_kwh = 5.8f,
                                   .battery_capacity_kwh = 58.0f,
                                   .charge_target_pct = 0.8f};
  // False hands plan_trip a null charge_info, as for a vehicle the server has no file for.
  bool with_info = true;
  bool remember_legs = true;
  // Empty unless a test supplies a telemetry state of charge.
  std::function<double()> telemetry;

  trip::TripSetup setup() const {
    return {.profile = &ev(),
            .charge_info = with_info ? &info : nullptr,
            .chargers = chargers,
            .spine_min_trip_km = 80.0,
            .telemetry_soc_percent = telemetry};
  }
  trip::PlanMeasurement measurement() const { return {.remember = remember_legs}; }
};

// From the equator's origin to 400 km east.
trip::TripRequest request_east() {
  // In FakeTrip each node step is 1 km, so the direct route 0 → 400 measures 400 km.
  trip::TripRequest r;
  r.current_position = {0.0, 0.0};
  r.destination = {0.0, 4.0};
  r.destination_label = "Goal";
  r.initial_soc_percent = 60.0;
  return r;
}

// The plan's own lines, without the per-leg ones.
std::vector<std::string> plan_lines(const common::log::Capture& capture) {
  std::vector<std::string> out;
  for (auto& line : capture.messages("orven_router::grpc_service")) {
    // Per-leg lines from route_multi_leg start with two spaces and are dropped.
    if (!line.starts_with("  ")) out.push_back(std::move(line));
  }
  return out;
}

Ids ids_of(const SocForecastResult& f) {
  Ids ids;
  for (const auto& s : f.charge_stops) ids.push_back(s.charger_id);
  return ids;
}

const std::string kShifting =
    "Charge stop set still shifting after 3 re-route iterations; polyline and trip card may not match every stop — "
    "recalculate if in doubt.";

// Stop 15 is reached at node 150 (longitude 1.5), stop 25 at node 250.
TEST(PlanTrip, RealignPassesEndAsTheChargerSetSettlesFailsOrRunsOut) {
  // Stop 15's charger stands 0.001 degrees north of node 150, and the re-align legs reach it
  // through that node.
  const std::string routed_15 = "Charger 'S15' routed via local-road node 150: (0.00100, 1.50000) → (0.00000, 1.50000)";
  const std::string route_via_one = "Re-align iter {} route: 400.5 km (pass 1 was 400.0 km)";
  struct Case {
    const char* name;
    std::vector<SocForecastResult> forecasts;
    int failing_pass;
    int empty_simulation;
    std::vector<std::string> lines;  // after the two charge planning lines
    Path route;
    Ids final_stops;
    std::vector<std::string> warnings;
  };
  // In the first case, pass 1 routes through stop 15 and its forecast picks 15 again, so the set
  // is stable. In the second, stops alternate 15, 25, 15, 25: after three passes the last route,
  // through 15, is answered with the last forecast, 25, and the shifting warning. A failed pass 2
  // keeps pass 1's route and forecast. An empty second simulation keeps the first forecast on the
  // new route. Without a stop there is no re-align pass.
  const Case cases[] = {
      {"converged after pass 1",
       {forecast_of({15}, 40.0), forecast_of({15}, 33.0)},
       -1,
       -1,
       {routed_15, "Re-align iter 1: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 1 route: 400.5 km (pass 1 was 400.0 km)",
        "Re-align iter 1 forecast: 1 stops (0 user + 1 auto), arrival 33.0%",
        "Re-align converged after iter 1: charger set stable (1 stops)", "Via waypoints in response: "},
       {0, 150, 400},
       {15},
       {"own warning"}},
      {"never converging",
       {forecast_of({15}, 40.0), forecast_of({25}, 31.0), forecast_of({15}, 32.0), forecast_of({25}, 34.0)},
       -1,
       -1,
       {routed_15, "Re-align iter 1: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 1 route: 400.5 km (pass 1 was 400.0 km)",
        "Re-align iter 1 forecast: 1 stops (0 user + 1 auto), arrival 31.0%",
        "Re-align iter 2: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 2 route: 400.5 km (pass 1 was 400.0 km)",
        "Re-align iter 2 forecast: 1 stops (0 user + 1 auto), arrival 32.0%",
        "Re-align iter 3: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 3 route: 400.5 km (pass 1 was 400.0 km)",
        "Re-align iter 3 forecast: 1 stops (0 user + 1 auto), arrival 34.0%", "Via waypoints in response: "},
       {0, 150, 400},  // pass 3 routes through stop 15 of pass 2
       {25},
       {"own warning", kShifting}},
      {"failed pass 2 keeps pass 1",
       {forecast_of({15}, 40.0), forecast_of({25}, 31.0)},
       2,
       -1,
       {routed_15, "Re-align iter 1: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 1 route: 400.5 km (pass 1 was 400.0 km)",
        "Re-align iter 1 forecast: 1 stops (0 user + 1 auto), arrival 31.0%",
        "Re-align iter 2: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 2 routing failed (spine-first: no route found); keeping previous result",
        "Via waypoints in response: "},
       {0, 150, 400},
       {25},
       {"own warning",
        "Re-route through planned charge stops failed (spine-first: no route found). Showing geometry from an earlier "
        "pass; verify map vs. charge list.",
        kShifting}},
      {"empty simulation keeps the earlier forecast on the new route",
       {forecast_of({25}, 40.0)},
       -1,
       1,
       {"Charger 'S25' routed via local-road node 250: (0.00100, 2.50000) → (0.00000, 2.50000)",
        "Re-align iter 1: routing through 1 waypoints (0 user + 1 charge stops)",
        "Re-align iter 1 route: 400.5 km (pass 1 was 400.0 km)",
        "Re-align iter 1: no sim edges; using previous forecast on this geometry", "Via waypoints in response: "},
       {0, 250, 400},
       {25},
       {"own warning", kShifting}},
      {"no stop planned", {forecast_of({}, 70.0)}, -1, -1, {}, {0, 400}, {}, {"own warning"}},
  };
  for (const Case& c : cases) {
    // Each case runs with and without remembered legs and must log and answer the same way.
    for (const bool remember : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (remember ? ", legs remembered" : ""));
      World world;
      world.remember_legs = remember;
      FakeTrip fake;
      fake.forecasts = c.forecasts;
      fake.failing_pass = c.failing_pass;
      fake.empty_simulation = c.empty_simulation;
      fake.candidates = {candidate(15, 0.0, 1.5, 150'000.0), candidate(25, 0.0, 2.5, 250'000.0)};
      common::log::Capture capture;

      const auto plan = trip::plan_trip(request_east(), world.setup(), fake.steps(), world.measurement());

      ASSERT_TRUE(plan.has_value()) << plan.error().full();
      // Both candidates are compatible, and the second line counts the first forecast's stops,
      // none of them forced.
      std::vector<std::string> expected = {
          "Charge planning pass 1: 2 compatible stations within 5000m corridor",
          fmt::format("Charge planning: 0 forced + {} automatic = {} total stops", c.forecasts[0].charge_stops.size(),
                      c.forecasts[0].charge_stops.size())};
      expected.insert(expected.end(), c.lines.begin(), c.lines.end());
      EXPECT_EQ(plan_lines(capture), expected);
      EXPECT_EQ(plan->route.node_path, c.route);
      ASSERT_TRUE(plan->forecast.has_value());
      EXPECT_EQ(ids_of(*plan->forecast), c.final_stops);
      EXPECT_EQ(plan->forecast->warnings, c.warnings);
      // realigned is set exactly when the final forecast has stops, even after a failed pass.
      EXPECT_EQ(plan->realigned, !c.final_stops.empty());
      // 58 kWh; reserve 5.8 kWh = 10 %; target 0.8 = 80 %.
      for (const auto& p : fake.forecast_params) {
        EXPECT_DOUBLE_EQ(p.capacity_kwh, 58.0);
        EXPECT_DOUBLE_EQ(p.initial_soc_percent, 60.0);
        EXPECT_NEAR(p.reserve_soc_percent, 10.0, 1e-5);
        EXPECT_NEAR(p.target_soc_percent, 80.0, 1e-5);
      }
      // Every leg asked for is planned once when remembered.
      std::set<std::tuple<double, std::optional<std::uint32_t>, double, std::optional<std::uint32_t>>> distinct;
      for (const auto& leg : fake.legs) {
        distinct.insert({leg.start.position.lon_deg, leg.start.node_hint, leg.end.position.lon_deg, leg.end.node_hint});
      }
      if (remember) {
        // Repeated legs, such as 150 → 400 in passes 1 and 3 when the set never settles, reach the
        // fake planner only once.
        EXPECT_EQ(fake.legs.size(), distinct.size());
      }
    }
  }
}

// A call cancelled during a pass (0: the first routing) plans no further
// pass, and a pass cut short is not reported as a failed one.
TEST(PlanTrip, ACancelledCallPlansNoFurtherRealignPass) {
  // Cancel after a leg of pass 0, 1 or 2 completes.
  for (const int cancel_in_pass : {0, 1, 2}) {
    SCOPED_TRACE(cancel_in_pass);
    World world;
    FakeTrip fake;
    fake.forecasts = {forecast_of({15}, 40.0), forecast_of({25}, 31.0), forecast_of({15}, 32.0),
                      forecast_of({25}, 34.0)};
    fake.candidates = {candidate(15, 0.0, 1.5, 150'000.0), candidate(25, 0.0, 2.5, 250'000.0)};
    trip::PlanSteps steps = fake.steps();
    common::Cancellation cancellation;
    common::CancelScope scope(&cancellation);
    // Wraps the fake planner, so the leg finishes and is recorded before the cancellation is
    // raised.
    steps.plan_leg = [&, plan_leg = steps.plan_leg](const routing::RoutingProfile& profile,
                                                    const planner::LegRequest& leg) {
      auto planned = plan_leg(profile, leg);
      if (fake.pass == cancel_in_pass) cancellation.cancel();
      return planned;
    };
    common::log::Capture capture;

    (void)trip::plan_trip(request_east(), world.setup(), steps, world.measurement());

    ASSERT_FALSE(fake.leg_pass.empty());
    // The last leg planned belongs to the cancelled pass, so no later pass started.
    EXPECT_EQ(fake.leg_pass.back(), cancel_in_pass);
    // Cancelled in the first routing, not even the charging plan is made.
    EXPECT_EQ(plan_lines(capture).empty(), cancel_in_pass == 0);
    for (const auto& line : plan_lines(capture)) {
      // There is no line from the pass after the cancelled one, and the cut-short pass logs no
      // routing failure.
      EXPECT_FALSE(line.starts_with(fmt::format("Re-align iter {}", cancel_in_pass + 1))) << line;
      EXPECT_EQ(line.find("routing failed"), std::string::npos) << line;
    }
  }
}

// The benchmark reads one time per re-align pass made, whichever way the pass ended.
TEST(PlanTrip, MeasuredPlansTimeEveryRealignPassTheyMake) {
  struct Case {
    const char* name;
    std::vector<SocForecastResult> forecasts;
    int failing_pass;
    int empty_simulation;
    std::size_t passes;
  };
  const Case cases[] = {
      {"converged", {forecast_of({15}, 40.0), forecast_of({15}, 33.0)}, -1, -1, 1},
      {"failed pass 2", {forecast_of({15}, 40.0), forecast_of({25}, 31.0)}, 2, -1, 2},
      {"no simulation in pass 1", {forecast_of({25}, 40.0)}, -1, 1, 1},
      {"never converging",
       {forecast_of({15}, 40.0), forecast_of({25}, 31.0), forecast_of({15}, 32.0), forecast_of({25}, 34.0)},
       -1,
       -1,
       3},
      {"no stop", {forecast_of({}, 70.0)}, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    FakeTrip fake;
    fake.forecasts = c.forecasts;
    fake.failing_pass = c.failing_pass;
    fake.empty_simulation = c.empty_simulation;
    fake.candidates = {candidate(15, 0.0, 1.5, 150'000.0), candidate(25, 0.0, 2.5, 250'000.0)};
    trip::PlanTimings timings;
    // Set to -1 so that the check below proves plan_trip wrote it.
    timings.first_pass_s = -1.0;

    // Only timings is set; remember stays at its default.
    const auto plan = trip::plan_trip(request_east(), world.setup(), fake.steps(), {.timings = &timings});

    ASSERT_TRUE(plan.has_value());
    // One entry per re-align pass made: 1 when converged, 2 when pass 2 fails, 1 when pass 1 has
    // no simulation, 3 when never converging and 0 without a stop.
    EXPECT_EQ(timings.realign_pass_s.size(), c.passes);
    EXPECT_GE(timings.first_pass_s, 0.0);
  }
}

TEST(PlanTrip, ForcedStopsResolveToChargersAndEveryPinStaysALegEnd) {
  World world;
  world.remember_legs = false;  // every leg of every pass reaches the planner
  // Chargers 5 and 6 take the vehicle's CCS plug; 9 only CHAdeMO.
  world.chargers = {charger(5, 0.001, 3.0), charger(6, 0.001, 2.0), charger(9, 0.001, 2.6, "chademo")};
  FakeTrip fake;  // no scripted forecast: the forced stops come back as the stops
  // Candidate 101 stands 1.1 km from charger 5, candidate 100 0.6 km from charger 6.
  fake.candidates = {candidate(100, 0.0, 2.005, 200'500.0), candidate(101, 0.0, 3.01, 301'000.0)};
  trip::TripRequest request = request_east();
  // The true flag marks a forced charge stop, and Town is an ordinary waypoint. Labels lose their
  // surrounding spaces and tabs, as the log lines below show.
  request.waypoints = {
      {0.0, 1.0, "Town", false}, {0.0, 3.0, "  Far ", true}, {0.0, 2.0, "\tNear", true}, {0.0, 2.6, "Skip", true}};
  common::log::Capture capture;

  const auto plan = trip::plan_trip(request, world.setup(), fake.steps(), world.measurement());

  ASSERT_TRUE(plan.has_value()) << plan.error().full();
  const auto lines = plan_lines(capture);
  ASSERT_GE(lines.size(), 6u);
  // Far resolves to charger 5 through candidate 101 at 301 km, and Near to charger 6 through
  // candidate 100 at 200.5 km. Skip's charger, 9, is dropped with a line naming its id.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5),
            (std::vector<std::string>{
                "Charge planning pass 1: 2 compatible stations within 5000m corridor",
                "Forced charge stop 'Far' at (0.00100, 3.00000), 50.0 kW, dist 301.0 km",
                "Forced charge stop 'Near' at (0.00100, 2.00000), 50.0 kW, dist 200.5 km",
                "Forced charge stop 'Skip' skipped: no resolvable power for charger id 9",
                "Charge planning: 2 forced + 0 automatic = 2 total stops",
            }));
  // The forced stations reach the forecast in order along the route.
  ASSERT_EQ(fake.forecast_user_stations.size(), 2u);
  // Forced stations are ordered by distance along the route, so Near precedes Far, though the
  // request lists Far first.
  const auto& forced = fake.forecast_user_stations[0];
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0].label, "Near");
  EXPECT_EQ(forced[0].charger_id, 6);
  // snap_charger puts charger 6, at longitude 2.0, on node 200.
  EXPECT_EQ(forced[0].snap_node, 200u);
  EXPECT_DOUBLE_EQ(forced[0].distance_along_route_m, 200'500.0);
  EXPECT_DOUBLE_EQ(forced[0].power_kw, 50.0);
  EXPECT_EQ(forced[1].label, "Far");
  EXPECT_EQ(forced[1].charger_id, 5);

  // First pass: legs 0→100→300→200→260→400 end at 100, 300, 400, 460 and 600 km.
  // The re-align pass goes through the client's points at those distances and
  // the stops at 200.5 km (node 200) and 301 km (node 300), so in this order:
  std::vector<std::pair<double, std::optional<std::uint32_t>>> pass1_ends;
  for (std::size_t i = 0; i < fake.legs.size(); ++i) {
    if (fake.leg_pass[i] == 1) pass1_ends.emplace_back(fake.legs[i].end.position.lon_deg, fake.legs[i].end.node_hint);
  }
  using End = std::pair<double, std::optional<std::uint32_t>>;
  EXPECT_EQ(pass1_ends, (std::vector<End>{{1.0, std::nullopt},
                                          {2.0, 200u},
                                          {3.0, std::nullopt},
                                          {3.0, 300u},
                                          {2.0, std::nullopt},
                                          {2.6, std::nullopt},
                                          {4.0, std::nullopt}}));
  // All four client points count as user waypoints, Skip included; the two charge stops are Near's
  // and Far's.
  EXPECT_NE(std::ranges::find(lines, "Re-align iter 1: routing through 6 waypoints (4 user + 2 charge stops)"),
            lines.end());
  // Only the ordinary waypoint is listed, at its first-pass distance.
  EXPECT_EQ(lines.back(), "Via waypoints in response: 'Town' @ 100.0km");
  ASSERT_EQ(plan->via_waypoints.size(), 1u);
  EXPECT_EQ(plan->via_waypoints[0].label, "Town");
  // Town's first-pass distance, the length of leg 0 → 100.
  EXPECT_DOUBLE_EQ(plan->via_waypoints[0].distance_along_m, 100'000.0);
}

// The client's waypoints keep the distances of the first pass in every
// re-align pass, though each pass's detours to the stops lengthen the route;
// the answer lists them at their distances along the route it answers.
TEST(PlanTrip, RealignPassesOrderTheClientsWaypointsByTheirFirstPassDistances) {
  using End = std::pair<double, std::optional<std::uint32_t>>;
  struct Case {
    const char* name;
    double town_lon;
    std::vector<SocForecastResult> forecasts;
    int pass;  // whose leg ends are looked at
    std::vector<End> ends;
    double via_m;
    // -1: no pass fails.
    int failing_pass = -1;
  };
  const Case cases[] = {
      // Town and stop 15 both at 150 km: the client's waypoint comes first.
      {"a stop at the waypoint's distance",
       1.5,
       {forecast_of({15}, 40.0), forecast_of({15}, 30.0)},
       1,
       {{1.5, std::nullopt}, {1.5, 150u}, {4.0, std::nullopt}},
       150'000.0},
      // Pass 1 reaches Town at 200.5 km, behind stop 15 at 150.5 km; on that
      // route leg end 0 is the stop's. Pass 2 still puts Town at 200 km, after
      // stop 16 at 160 km, and its route, the one answered, reaches Town
      // after the 500 m detour to stop 16: at 200.5 km.
      {"the waypoint's distance after a detour",
       2.0,
       {forecast_of({15}, 40.0), forecast_of({16}, 30.0), forecast_of({16}, 30.0)},
       2,
       {{1.6, 160u}, {2.0, std::nullopt}, {4.0, std::nullopt}},
       200'500.0},
      // Pass 1 routes Town (200 km) before stop 25; pass 2, which would put it
      // after stop 15, fails: pass 1's route is answered, Town at 200 km.
      {"a failed pass answers the route before it",
       2.0,
       {forecast_of({25}, 40.0), forecast_of({15}, 30.0)},
       1,
       {{2.0, std::nullopt}, {2.5, 250u}, {4.0, std::nullopt}},
       200'000.0,
       2},
      // The same, pass 2 routed and answered: Town at 150.5 + 50 km.
      {"the last pass's route answered",
       2.0,
       {forecast_of({25}, 40.0), forecast_of({15}, 30.0), forecast_of({15}, 30.0)},
       2,
       {{1.5, 150u}, {2.0, std::nullopt}, {4.0, std::nullopt}},
       200'500.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.remember_legs = false;
    FakeTrip fake;
    fake.forecasts = c.forecasts;
    fake.failing_pass = c.failing_pass;
    trip::TripRequest request = request_east();
    // One ordinary waypoint, so each pass routes from the start through waypoint and stops by
    // distance to the destination.
    request.waypoints = {{0.0, c.town_lon, "Town", false}};
    common::log::Capture capture;

    const auto plan = trip::plan_trip(request, world.setup(), fake.steps(), world.measurement());

    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    std::vector<End> ends;
    for (std::size_t i = 0; i < fake.legs.size(); ++i) {
      // Leg ends of the pass under inspection, as (longitude, hint).
      if (fake.leg_pass[i] == c.pass) ends.emplace_back(fake.legs[i].end.position.lon_deg, fake.legs[i].end.node_hint);
    }
    EXPECT_EQ(ends, c.ends);
    ASSERT_EQ(plan->via_waypoints.size(), 1u);
    // The distance along the route answered, which includes any 500 m detour to a stop before
    // Town.
    EXPECT_EQ(plan->via_waypoints[0].distance_along_m, c.via_m);
    EXPECT_EQ(plan_lines(capture).back(), fmt::format("Via waypoints in response: 'Town' @ {:.1f}km", c.via_m / 1000));
  }
}

TEST(RememberLegs, PlansEachDistinctLegOnce) {
  int planned = 0;
  // Each call's distance is its call number, so a result tells which call produced it; a leg
  // ending at hint 9 fails.
  const trip::LegPlanner counting =
      [&planned](const routing::RoutingProfile&,
                 const planner::LegRequest& leg) -> common::Result<planner::DistanceRouteResult> {
    ++planned;
    if (leg.end.node_hint == 9u) return common::unexpected(common::Error("no route"));
    planner::DistanceRouteResult result;
    result.distance_m = planned;
    return result;
  };
  const trip::LegPlanner remembered = trip::remember_legs(counting);
  // A copy of ev(), equal in value but a separate object.
  const routing::RoutingProfile other = ev();
  const planner::LegRequest leg{.start = {.position = {1.0, 2.0}},
                                .end = {.position = {3.0, 4.0}, .node_hint = 7},
                                .max_steps = 100,
                                .spine_min_trip_km = 80.0};
  planner::LegRequest moved = leg;
  moved.end.node_hint = 8;
  planner::LegRequest failing = leg;
  failing.end.node_hint = 9;

  EXPECT_EQ(remembered(ev(), leg)->distance_m, 1.0);
  // Another end hint makes another leg: call 2.
  EXPECT_EQ(remembered(ev(), moved)->distance_m, 2.0);
  EXPECT_EQ(remembered(other, leg)->distance_m, 3.0);  // another profile is another question
  // The failure is call 4.
  EXPECT_FALSE(remembered(ev(), failing).has_value());
  EXPECT_EQ(remembered(ev(), leg)->distance_m, 1.0);
  // A repeated failure also comes from memory, so planned stays 4.
  EXPECT_FALSE(remembered(ev(), failing).has_value());
  // Calls were made for leg, moved, the other profile and failing; the last two requests were
  // answered from memory.
  EXPECT_EQ(planned, 4);
}

// Each leg writes a line as the spine route does; each pass re-routes through
// the stop it planned before, so later passes repeat the legs of earlier ones.
TEST(RememberLegs, ATripLogsTheSameLinesWithAndWithoutRememberedLegs) {
  // What one trip run leaves on stderr and in the log, and how many legs reached the planner.
  struct Run {
    std::string stderr_text;
    std::vector<std::string> log_lines;
    std::size_t legs_planned = 0;
  };
  const auto run = [](bool remember) {
    World world;
    world.remember_legs = remember;
    FakeTrip fake;
    fake.forecasts = {forecast_of({15}, 40.0), forecast_of({25}, 31.0), forecast_of({15}, 32.0),
                      forecast_of({25}, 34.0)};
    fake.candidates = {candidate(15, 0.0, 1.5, 150'000.0), candidate(25, 0.0, 2.5, 250'000.0)};
    trip::PlanSteps steps = fake.steps();
    // Writes one stderr line per leg naming its last node, as the spine route does.
    steps.plan_leg = [inner = steps.plan_leg](const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
      auto answer = inner(profile, leg);
      planner::write_stderr_line(fmt::format("[spine-overlay] stitch::remove_path_loops collapsed {} \u2192 2 nodes\n",
                                             answer->node_path.back()));
      return answer;
    };
    common::log::Capture capture;
    ::testing::internal::CaptureStderr();
    const auto plan = trip::plan_trip(request_east(), world.setup(), steps, world.measurement());
    Run out{::testing::internal::GetCapturedStderr(), {}, fake.legs.size()};
    EXPECT_TRUE(plan.has_value());
    // Every captured log event's full line, per-leg lines included.
    for (const auto& event : capture.events()) out.log_lines.push_back(event.line());
    return out;
  };
  const Run planned = run(false);
  const Run remembered = run(true);
  // The first pass: 0 to 400; passes 1 to 3 through stops 15, 25, 15.
  const std::string to_150 = "[spine-overlay] stitch::remove_path_loops collapsed 150 \u2192 2 nodes\n";
  const std::string to_250 = "[spine-overlay] stitch::remove_path_loops collapsed 250 \u2192 2 nodes\n";
  const std::string to_400 = "[spine-overlay] stitch::remove_path_loops collapsed 400 \u2192 2 nodes\n";
  // Pass 0 routes 0 → 400; passes 1 to 3 route through stops 15, 25 and 15, with two legs each.
  EXPECT_EQ(planned.stderr_text, to_400 + to_150 + to_400 + to_250 + to_400 + to_150 + to_400);
  EXPECT_EQ(remembered.stderr_text, planned.stderr_text);
  EXPECT_EQ(remembered.log_lines, planned.log_lines);
  // 7 legs: one for pass 0 and two for each of passes 1 to 3.
  EXPECT_EQ(planned.legs_planned, 7u);
  EXPECT_EQ(remembered.legs_planned, 5u);  // pass 3 repeats pass 1
}

// What a leg wrote when it was planned, of both kinds and in their order, is
// written again with every answer from memory.
TEST(RememberLegs, ALegFromMemoryWritesAgainWhatItWroteWhenPlanned) {
  // Logs an info event and writes a stderr line on each real call.
  int planned = 0;
  const trip::LegPlanner loud = [&planned](const routing::RoutingProfile&,
                                           const planner::LegRequest&) -> common::Result<planner::DistanceRouteResult> {
    ++planned;
    common::log::info(search::kLogTarget, "Route search hit step limit (100 steps)", {{"leg", planned}});
    planner::write_stderr_line("collapsed\n");
    return planner::DistanceRouteResult{};
  };
  const trip::LegPlanner remembered = trip::remember_legs(loud);
  const planner::LegRequest leg{.start = {.position = {1.0, 2.0}}, .end = {.position = {3.0, 4.0}}};
  // Made before the calls, the recording captures the log events and stderr lines written while it
  // lives.
  const planner::LineRecording recording;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(remembered(ev(), leg).has_value());
  EXPECT_TRUE(remembered(ev(), leg).has_value());
  // The leg was planned once, yet the answer from memory writes 'collapsed' again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "collapsed\ncollapsed\n");
  EXPECT_EQ(planned, 1);
  std::vector<std::string> written;
  for (const planner::WrittenLine& line : recording.lines()) {
    // A written line is either a log event or a raw stderr string.
    if (const auto* event = std::get_if<common::log::Event>(&line)) {
      written.push_back(event->line());
    } else {
      written.push_back(std::get<std::string>(line));
    }
  }
  const std::string logged = "INFO quarvel_routing::router: Route search hit step limit (100 steps) leg=1";
  // The replayed log line keeps leg=1, since the second answer is the first call's.
  EXPECT_EQ(written, (std::vector<std::string>{logged, "collapsed\n", logged, "collapsed\n"}));
}

TEST(RememberSearches, SearchesEachDistinctQuestionOnce) {
  graph_writer::GraphSpec spec;
  // Two nodes are enough: the counting search below never walks the graph, which only has to
  // exist.
  spec.add_node(0.0f, 0.0f, 1);
  spec.add_node(0.0f, 0.01f, 2);
  // The process id keeps concurrent runs from sharing one file.
  const std::string path = ::testing::TempDir() + "remember_searches_" + std::to_string(::getpid()) + ".bin";
  ASSERT_TRUE(graph_writer::write_graph_file(path, spec).has_value());
  auto graph = graph::MappedGraph::open(path);
  // The file is removed right after opening, and the mapped graph is used from then on.
  std::remove(path.c_str());
  ASSERT_TRUE(graph.has_value());

  int searched = 0;
  const planner::RouteSearch counting = [&searched](const graph::MappedGraph&, std::uint32_t from, std::uint32_t to,
                                                    const routing::RoutingProfile&, std::uint64_t,
                                                    std::optional<std::int64_t>) -> search::RouteOutcome {
    ++searched;
    // The cost is the call number, so each result tells which search produced it.
    return search::RouteResult{.node_path = {from, to}, .cost = static_cast<double>(searched), .steps = 1};
  };
  const planner::RouteSearch remembered = trip::remember_searches(counting);
  const routing::RoutingProfile other = ev();
  // Each of the next four lookups differs from this one in a single key: approach 7, budget 200,
  // another profile object or reversed ends.
  EXPECT_EQ(remembered(*graph, 0, 1, ev(), 100, std::nullopt)->cost, 1.0);
  EXPECT_EQ(remembered(*graph, 0, 1, ev(), 100, 7)->cost, 2.0);  // another approach
  EXPECT_EQ(remembered(*graph, 0, 1, ev(), 200, std::nullopt)->cost, 3.0);
  EXPECT_EQ(remembered(*graph, 0, 1, other, 100, std::nullopt)->cost, 4.0);
  EXPECT_EQ(remembered(*graph, 1, 0, ev(), 100, std::nullopt)->cost, 5.0);
  const planner::RouteSearch copy = remembered;  // copies share the memory
  EXPECT_EQ(copy(*graph, 0, 1, ev(), 100, std::nullopt)->cost, 1.0);
  EXPECT_EQ(remembered(*graph, 0, 1, ev(), 100, 7)->cost, 2.0);
  // Five distinct questions were searched; the copy's lookup and the repeated one were answered
  // from memory.
  EXPECT_EQ(searched, 5);
}

// The graph search logs as it stops on its step budget; an answer from memory
// logs again what its search logged, found or not.
TEST(RememberSearches, AnAnswerFromMemoryLogsWhatItsSearchLogged) {
  test_support::GraphBuilder builder;
  // Three nodes 0.001 degrees apart, joined by two-way edges of 100, so 0 → 2 needs two edges.
  for (int i = 0; i < 3; ++i) builder.node(0.0, 0.001 * i);
  builder.two_way(0, 1, 100.0);
  builder.two_way(1, 2, 100.0);
  const graph::MappedGraph graph = builder.build();

  struct Case {
    const char* name;
    std::uint64_t max_steps;
    bool found;
    std::vector<std::string> logged;  // by one search
  };
  // With a budget of 1 step, the search reports no route and logs the step limit; with 100 it
  // finds one and logs nothing.
  const Case cases[] = {
      {"found within the budget", 100, true, {}},
      {"stopped at the budget", 1, false, {"Route search hit step limit (1 steps)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int searched = 0;
    const planner::RouteSearch counting = [&searched](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to,
                                                      const routing::RoutingProfile& p, std::uint64_t max_steps,
                                                      std::optional<std::int64_t> approach) {
      ++searched;
      // Delegates to the real search so that its own log lines are produced.
      return planner::default_route_search()(g, from, to, p, max_steps, approach);
    };
    const planner::RouteSearch remembered = trip::remember_searches(counting);
    const common::log::Capture capture;
    const search::RouteOutcome first = remembered(graph, 0, 2, ev(), c.max_steps, std::nullopt);
    const search::RouteOutcome again = remembered(graph, 0, 2, ev(), c.max_steps, std::nullopt);
    EXPECT_EQ(searched, 1);
    EXPECT_EQ(first.has_value(), c.found);
    EXPECT_EQ(again.has_value(), c.found);
    std::vector<std::string> twice = c.logged;
    twice.insert(twice.end(), c.logged.begin(), c.logged.end());
    // The log holds the search's lines twice, once from the search and once from the replay.
    EXPECT_EQ(capture.messages(search::kLogTarget), twice);
  }
}

TEST(ResolveForcedStop, PlacesTheNearestChargerAtTheCandidateThatStandsForIt) {
  // On the equator 0.01 degrees is 1112 m. The waypoint is at longitude 1.
  const common::LatLon waypoint{0.0, 1.0};
  // Charger 2 at 0.99 is 1112 m from the waypoint and charger 1 at 1.02 is 2224 m away, so charger
  // 2 is resolved in every case.
  const std::vector<store::ChargerRecord> chargers = {charger(1, 0.0, 1.02), charger(2, 0.0, 0.99),
                                                      charger(3, 0.0, 0.99)};  // 2 and 3 tie; 2 comes first
  struct Case {
    const char* name;
    std::vector<RouteStation> candidates;
    double expected_m;
  };
  // In the first case candidate 10 at 1.05 is 6.7 km from charger 2, candidate 11 at 0.975 is 1.67
  // km and candidate 12 stands at the charger itself. A lone candidate is used even 2502 m (0.0225
  // degrees) away.
  const Case cases[] = {
      // Charger 2 is at 0.99. The first candidate within 2 km of it wins, not the nearest.
      {"within 2 km",
       {candidate(10, 0.0, 1.05, 10.0), candidate(11, 0.0, 0.975, 11.0), candidate(12, 0.0, 0.99, 12.0)},
       11.0},
      {"single candidate 2.5 km away", {candidate(10, 0.0, 1.0125, 10.0)}, 10.0},
      // Both beyond 2 km of the charger: 0.96 is 3.3 km from it and 4.4 km from
      // the waypoint, 1.02 is 3.3 km from it but only 2.2 km from the waypoint.
      {"nearest of several to the waypoint", {candidate(10, 0.0, 0.96, 10.0), candidate(11, 0.0, 1.02, 11.0)}, 11.0},
      {"no candidate", {}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result names the charger and takes its distance along the route from the chosen
    // candidate.
    const auto resolved = trip::resolve_forced_stop(waypoint, chargers, c.candidates);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->charger->id, 2);
    // A candidate's distance along equals its id here, so the expected value names the chosen
    // candidate; without a candidate it is 0.
    EXPECT_EQ(resolved->distance_along_route_m, c.expected_m);
  }
  // With no charger nothing resolves, whatever the candidates.
  EXPECT_FALSE(trip::resolve_forced_stop(waypoint, {}, {}).has_value());
}

// The charger stands at the origin, the waypoint and candidate 11 at 11 km
// east of it, candidate 10 west of it: 1 km away, or at the longitudes on
// either side of 2 km, where the haversine gives 1999.9999999999995 m and
// 2000.0000000000002 m (no longitude gives 2000 m itself).
TEST(ResolveForcedStop, ACandidateStandsForTheChargerOnlyCloserThanTwoKilometres) {
  const std::vector<store::ChargerRecord> chargers = {charger(1, 0.0, 0.0)};
  struct Case {
    const char* name;
    double west_lon;
    double expected_m;
  };
  const Case cases[] = {
      {"1 km", -0.008993216059187306, 10.0},
      {"just inside 2 km", -0.017986432118374605, 10.0},
      {"just outside 2 km", -0.017986432118374612, 11.0},  // the candidate nearer to the waypoint
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RouteStation> candidates = {candidate(10, 0.0, c.west_lon, 10.0), candidate(11, 0.0, 0.1, 11.0)};
    // Candidate 11 stands at the waypoint, so it wins whenever candidate 10 is not close enough to
    // the charger.
    const auto resolved = trip::resolve_forced_stop({0.0, 0.1}, chargers, candidates);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->distance_along_route_m, c.expected_m);
  }
}

TEST(PlanTrip, TollCountriesApplyToTheirCallOnlyAndOnlyToRouting) {
  World world;
  FakeTrip fake;
  fake.forecasts = {forecast_of({}, 50.0)};
  trip::TripRequest request = request_east();
  request.avoid_tolls = {{"at", true}, {"ch", false}};
  request.plan_max_speed_kmh = 90.0;
  request.learned_energy_scale = 1.25;
  request.learned_uphill_energy_factor = -2.0;  // not above 0: left as it is
  ASSERT_TRUE(trip::plan_trip(request, world.setup(), fake.steps(), world.measurement()));

  const auto& tolls = fake.leg_profiles.at(0).avoid_tolls();
  // Lower-case country codes from the request reach routing upper-cased, with their flags.
  EXPECT_EQ(tolls, (routing::TollMap{{"AT", true}, {"CH", false}}));
  EXPECT_EQ(fake.leg_profiles[0].ev()->speed_cap_kmh, ev().ev()->speed_cap_kmh);  // routing keeps its speeds
  const routing::EvProfile& sim = *fake.sim_profiles.at(0).ev();
  // Only the simulation profile gets the request's speed cap and energy scale.
  EXPECT_EQ(sim.speed_cap_kmh, 90.0f);
  EXPECT_EQ(sim.energy_scale, 1.25);
  EXPECT_EQ(sim.uphill_energy_factor, ev().ev()->uphill_energy_factor);
  // The simulation profile carries the same tolls as routing.
  EXPECT_EQ(sim.avoid_tolls, tolls);

  FakeTrip next;
  next.forecasts = {forecast_of({}, 50.0)};
  ASSERT_TRUE(trip::plan_trip(request_east(), world.setup(), next.steps(), world.measurement()));
  // The tolls did not stay behind: a later request routes without them, and the shared ev() has
  // none.
  EXPECT_TRUE(next.leg_profiles.at(0).avoid_tolls().empty());
  EXPECT_TRUE(ev().avoid_tolls().empty());
}

TEST(PlanTrip, InitialStateOfChargeAndCapacityComeFromTheirSources) {
  struct Case {
    const char* name;
    double request_soc;
    std::optional<double> telemetry;
    bool with_info;
    std::optional<double> request_capacity;
    double expected_soc;
    double expected_capacity;
  };
  // A request of 42 wins over telemetry of 55 or 0, while 0 or a negative request falls to
  // telemetry, even telemetry of 0; with NaN and no telemetry, 80 % is used. Capacity comes from
  // the vehicle file when the server has one, then from the request, then defaults to 17.6 kWh.
  // 1e303 % still fits, since 58,000 Wh × 1e303 = 5.8e307 Wh.
  const Case cases[] = {
      {"request soc", 42.0, 55.0, true, std::nullopt, 42.0, 58.0},
      {"request soc over telemetry at 0", 42.0, 0.0, true, std::nullopt, 42.0, 58.0},
      {"telemetry even at 0", 0.0, 0.0, true, 3.0, 0.0, 58.0},
      {"negative request soc falls to telemetry", -5.0, 61.5, false, 30.0, 61.5, 30.0},
      {"no telemetry at all", kNaN, std::nullopt, false, std::nullopt, 80.0, 17.6},
      {"huge request soc whose charge still fits", 1e303, std::nullopt, true, std::nullopt, 1e303, 58.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.with_info = c.with_info;
    if (c.telemetry) world.telemetry = [v = *c.telemetry] { return v; };
    FakeTrip fake;
    fake.forecasts = {forecast_of({}, 50.0)};
    trip::TripRequest request = request_east();
    request.initial_soc_percent = c.request_soc;
    request.battery_capacity_kwh = c.request_capacity;
    const auto plan = trip::plan_trip(request, world.setup(), fake.steps(), world.measurement());
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->initial_soc_percent, c.expected_soc);
    EXPECT_EQ(plan->battery_capacity.kwh, c.expected_capacity);
    EXPECT_EQ(plan->battery_capacity.from_vehicle_file, c.with_info);
    ASSERT_EQ(fake.forecast_params.size(), 1u);
    EXPECT_EQ(fake.forecast_params[0].capacity_kwh, c.expected_capacity);
    // Without the vehicle file, reserve and target are 5 % and 95 %.
    if (!c.with_info) {
      EXPECT_EQ(fake.forecast_params[0].reserve_soc_percent, 5.0);
      EXPECT_EQ(fake.forecast_params[0].target_soc_percent, 95.0);
    }
  }
}

TEST(PlanTrip, WithoutSimulationOrChargersTheRouteIsAnsweredAlone) {
  for (const bool no_chargers : {true, false}) {
    SCOPED_TRACE(no_chargers ? "no chargers" : "no simulation");
    World world;
    if (no_chargers) world.chargers.clear();
    FakeTrip fake;
    // Chargers remain, but the first simulation finds no edges.
    if (!no_chargers) fake.empty_simulation = 0;
    common::log::Capture capture;
    const auto plan = trip::plan_trip(request_east(), world.setup(), fake.steps(), world.measurement());
    ASSERT_TRUE(plan.has_value());
    EXPECT_FALSE(plan->forecast.has_value());
    EXPECT_EQ(plan->route.node_path, (Path{0, 400}));
    // Without chargers the simulation still runs, one edge for 0 → 400, but nothing is forecast.
    EXPECT_EQ(plan->sim_edges.size(), no_chargers ? 1u : 0u);
    EXPECT_TRUE(fake.forecast_params.empty());
    EXPECT_TRUE(plan_lines(capture).empty());
  }
}

TEST(PlanTrip, RequestsThatCannotBePlannedAreRefusedBeforeAnyRouting) {
  struct Case {
    const char* name;
    std::function<void(trip::TripRequest&)> change;
    bool server_knows_vehicle;
    std::string message;
  };
  // Coordinates and initial_soc_percent are checked before the first leg, and each message names
  // the field and the value.
  const Case cases[] = {
      {"NaN latitude", [](auto& r) { r.current_position.lat_deg = kNaN; }, true,
       "current_position.latitude must be a number in [-90, 90], got nan"},
      {"longitude beyond 180", [](auto& r) { r.destination.lon_deg = 180.5; }, true,
       "destination.longitude must be a number in [-180, 180], got 180.5"},
      {"infinite waypoint",
       [](auto& r) {
         // The waypoint at index 1 is checked, not only the first one.
         r.waypoints = {{0.0, 0.0, "", false}, {-kInf, 0.0, "", true}};
       },
       true, "waypoints[1].latitude must be a number in [-90, 90], got -inf"},
      {"infinite initial soc", [](auto& r) { r.initial_soc_percent = kInf; }, true,
       "initial_soc_percent must be a finite number, got inf"},
      // 58 kWh = 58,000 Wh; the charge in Wh overflows beyond 1.797e308 / 58,000 = 3.1e303 %.
      {"initial soc whose charge overflows", [](auto& r) { r.initial_soc_percent = 1e306; }, true,
       "initial_soc_percent 1e+306 is out of range: its charge in a 58 kWh battery overflows"},
      {"initial soc just past the overflow", [](auto& r) { r.initial_soc_percent = 1e304; }, true,
       "initial_soc_percent 1e+304 is out of range: its charge in a 58 kWh battery overflows"},
      // 17.6 kWh = 17,600 Wh: the overflow begins at 1.797e308 / 17,600 = 1.02e304 %.
      {"initial soc past the overflow of the client's battery",
       [](auto& r) {
         r.initial_soc_percent = 1.1e304;
         r.battery_capacity_kwh = 17.6;
       },
       false, "initial_soc_percent 1.1e+304 is out of range: its charge in a 17.6 kWh battery overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // This decides whose capacity sizes the overflow check: the file's 58 kWh or the request's
    // 17.6 kWh.
    world.with_info = c.server_knows_vehicle;
    FakeTrip fake;
    trip::TripRequest request = request_east();
    c.change(request);
    const auto plan = trip::plan_trip(request, world.setup(), fake.steps(), world.measurement());
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().full(), c.message);
    EXPECT_TRUE(fake.legs.empty());
  }
  // The server's own vehicle makes the client's capacity irrelevant.
  World world;
  FakeTrip fake;
  fake.forecasts = {forecast_of({}, 50.0)};
  trip::TripRequest request = request_east();
  request.battery_capacity_kwh = 0.0;
  EXPECT_TRUE(trip::plan_trip(request, world.setup(), fake.steps(), world.measurement()).has_value());
}

// The vehicle's own state of charge, taken when the request has none, is
// refused on the request's terms; a finite one whose charge fits is used as
// it is, even below 0.
TEST(PlanTrip, AStateOfChargeFromTelemetryIsCheckedLikeTheRequests) {
  const std::string finite = "the vehicle telemetry's soc_percent must be a finite number, got ";
  const std::string overflows = " is out of range: its charge in a 58 kWh battery overflows";
  struct Case {
    double telemetry;
    std::string refusal;  // empty: planned from it
  };
  // 1e303 % × 58,000 Wh = 5.8e307 Wh fits below 1.797e308, while ±1e308 % does not. -5 is finite
  // and fits, so it is used as it is.
  const Case cases[] = {
      {kNaN, finite + "nan"},
      {kInf, finite + "inf"},
      {-kInf, finite + "-inf"},
      {1e308, "the vehicle telemetry's soc_percent 1e+308" + overflows},
      {-1e308, "the vehicle telemetry's soc_percent -1e+308" + overflows},
      {1e303, ""},
      {-5.0, ""},
  };
  // Checked with and without chargers, so a bad state of charge is refused even when no charging
  // is planned.
  for (const bool chargers : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.telemetry << (chargers ? " with chargers" : " without chargers"));
      World world;
      if (!chargers) world.chargers.clear();
      world.telemetry = [v = c.telemetry] { return v; };
      FakeTrip fake;
      fake.forecasts = {forecast_of({}, 50.0)};
      trip::TripRequest request = request_east();
      // With 0 in the request, plan_trip takes the telemetry value.
      request.initial_soc_percent = 0.0;

      const auto plan = trip::plan_trip(request, world.setup(), fake.steps(), world.measurement());

      if (!c.refusal.empty()) {
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(plan.error().full(), c.refusal);
        EXPECT_TRUE(fake.forecast_params.empty());
        continue;
      }
      ASSERT_TRUE(plan.has_value()) << plan.error().full();
      EXPECT_EQ(plan->initial_soc_percent, c.telemetry);
    }
  }
}

TEST(PlanTrip, AnUnusableCapacityRefusesChargePlanningButNotARouteAlone) {
  const std::string request_rule = "vehicle_config.battery_capacity_kwh must be a finite number of at least 0.001 kWh";
  struct Case {
    const char* name;
    std::optional<float> file_capacity;  // the server's vehicle, when it has one
    std::optional<double> request_capacity;
    bool chargers;  // with a simulation too: charge stops are to be planned
    std::string refusal;
    bool forecast;  // charging planned; otherwise the route answered alone
  };
  // A capacity must be finite and at least 0.001 kWh. 1e306 kWh is finite, but its 1e309 Wh is
  // not.
  const Case cases[] = {
      {"request 0", std::nullopt, 0.0, true, request_rule + ", got 0", false},
      {"request negative", std::nullopt, -58.0, true, request_rule + ", got -58", false},
      {"request infinite", std::nullopt, kInf, true, request_rule + ", got inf", false},
      {"request NaN", std::nullopt, kNaN, true, request_rule + ", got nan", false},
      {"request just below the least", std::nullopt, 0.000999, true, request_rule + ", got 0.000999", false},
      {"request finite only in kWh", std::nullopt, 1e306, true,
       "vehicle_config.battery_capacity_kwh 1e+306 kWh is out of range: its energy in Wh overflows", false},
      {"request at the least", std::nullopt, 0.001, true, "", true},
      // The vehicle file's capacity is the server's: the route alone, as
      // without chargers, whatever the client sent.
      {"vehicle file 0", 0.0f, 58.0, true, "", false},
      {"vehicle file below the least", 0.0005f, std::nullopt, true, "", false},
      {"vehicle file NaN", std::numeric_limits<float>::quiet_NaN(), std::nullopt, true, "", false},
      {"request 0, no chargers", std::nullopt, 0.0, false, "", false},
      {"request NaN, no chargers", std::nullopt, kNaN, false, "", false},
      {"request finite only in kWh, no chargers", std::nullopt, 1e306, false, "", false},
      {"vehicle file 0, no chargers", 0.0f, std::nullopt, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.with_info = c.file_capacity.has_value();
    if (c.file_capacity) world.info.battery_capacity_kwh = *c.file_capacity;
    if (!c.chargers) world.chargers.clear();
    FakeTrip fake;
    fake.forecasts = {forecast_of({}, 50.0)};
    trip::TripRequest request = request_east();
    request.battery_capacity_kwh = c.request_capacity;

    const auto plan = trip::plan_trip(request, world.setup(), fake.steps(), world.measurement());

    EXPECT_FALSE(fake.legs.empty());  // decided on the first route, not before it
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().full(), c.refusal);
      EXPECT_TRUE(fake.forecast_params.empty());
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().full();
    EXPECT_EQ(plan->forecast.has_value(), c.forecast);
    EXPECT_EQ(fake.forecast_params.empty(), !c.forecast);
    EXPECT_EQ(plan->route.node_path, (Path{0, 400}));
    EXPECT_EQ(plan->initial_soc_percent, 60.0);
    if (!c.forecast) {
      // The route's simulation still ran, giving one edge for 0 → 400.
      EXPECT_EQ(plan->sim_edges.size(), 1u);
    }
    // The reported capacity is the one given, usable or not; NaN needs isnan to compare.
    const double capacity = c.file_capacity ? *c.file_capacity : *c.request_capacity;
    EXPECT_EQ(plan->battery_capacity.from_vehicle_file, c.file_capacity.has_value());
    if (std::isnan(capacity)) {
      EXPECT_TRUE(std::isnan(plan->battery_capacity.kwh));
    } else {
      EXPECT_EQ(plan->battery_capacity.kwh, capacity);
    }
  }
}

TEST(PlanTrip, ASimulationBeyondEveryNumberIsRefused) {
  World world;
  FakeTrip fake;
  trip::PlanSteps steps = fake.steps();
  steps.simulate = [](std::span<const std::uint32_t>, const routing::RoutingProfile&) {
    // One edge whose third value is infinite.
    return std::vector<charging::SimEdge>{{1000.0, 50.0, kInf}};
  };
  const auto plan = trip::plan_trip(request_east(), world.setup(), steps, world.measurement());
  ASSERT_FALSE(plan.has_value());
  // The test only checks that the refusal mentions learned_energy_scale.
  EXPECT_TRUE(plan.error().full().find("learned_energy_scale") != std::string::npos) << plan.error().full();
}

TEST(PolylineCheck, MeasuresEachStopAndItsLocalRoadNodeAgainstTheNearestPoint) {
  // Points 0.01 degrees apart on the equator; node n at longitude n / 100.
  const std::vector<common::LatLon> polyline = {{0.0, 0.0}, {0.0, 0.01}, {0.0, 0.02}, {0.0, 0.02}};
  const trip::NodePosition nodes = [](std::uint32_t n) -> std::optional<common::LatLon> {
    return common::LatLon{0.0, n / 100.0};
  };
  PlannedChargeStop first = stop_at(7);
  first.lat = 0.001;  // 111.2 m north of the second point
  first.lon = 0.01;
  first.snap_node = 2;              // on the third point (the first of the two equal ones)
  PlannedChargeStop again = first;  // the same charger once more, without a node of its own
  again.snap_node = std::nullopt;
  again.lon = 0.0;
  PlannedChargeStop other = stop_at(8);
  other.snap_node = std::nullopt;
  other.lat = 0.0;
  other.lon = 0.03;  // 1111.9 m beyond the end
  const std::vector<PlannedChargeStop> stops = {first, again, other};
  common::log::Capture capture;

  // Writes one line per stop, including a charger that appears twice.
  trip::log_polyline_checks(polyline, stops, nodes);

  // Node 2 sits on the third point; of the two equal nearest points, the first, index 2, is
  // reported.
  const std::string snap = ", snap_node=2 (0.00000,0.02000) → polyline[2/4]=(0.00000,0.02000) is 0.0 m away";
  // Each line names the nearest polyline point as index/count and its distance from the pin, then
  // the same for the snap node. 'again', at longitude 0, is nearest point 0, and the stop beyond
  // the end is nearest point 2, 1111.9 m away.
  EXPECT_EQ(capture.messages("orven_router::grpc_service"),
            (std::vector<std::string>{
                "POLYLINE-CHECK 'S7': pin=(0.00100,0.01000) → polyline[1/4]=(0.00000,0.01000) is 111.2 m away" + snap,
                "POLYLINE-CHECK 'S7': pin=(0.00100,0.00000) → polyline[0/4]=(0.00000,0.00000) is 111.2 m away" + snap,
                "POLYLINE-CHECK 'S8': pin=(0.00000,0.03000) → polyline[2/4]=(0.00000,0.02000) is 1111.9 m away, "
                "snap_node=<none>",
            }));
}

}  // namespace
