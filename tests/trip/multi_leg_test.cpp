/*
 * Checks trip::route_multi_leg, which plans one leg for each stretch between start, waypoints and
 * destination through an injected LegPlanner. It joins the legs' node paths and OSM ids, sums
 * distance, energy and time, records each leg's cumulative end distance, and logs a leg line and a
 * path line per leg. A failed or cancelled leg ends the call with an error, and no later leg is
 * planned. ScriptedLegs answers legs in order from a prepared list and records every request and
 * profile; positions() gives each node a coordinate for the path lines.
 */
#include "trip/multi_leg.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/log.hpp"

namespace {

using Path = std::vector<std::uint32_t>;
using Ids = std::vector<std::int64_t>;

// Scripted legs, handed out in order; every request is recorded.
struct ScriptedLegs {
  // The answer for the n-th request; a request beyond the list makes at() throw.
  std::vector<common::Result<planner::DistanceRouteResult>> answers;
  std::vector<planner::LegRequest> requests;
  std::vector<const routing::RoutingProfile*> profiles;

  trip::LegPlanner planner() {
    return [this](const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
      // Addresses are kept so a test can check that the caller's own profile object reaches the
      // planner.
      profiles.push_back(&profile);
      requests.push_back(leg);
      return answers.at(requests.size() - 1);
    };
  }
};

planner::DistanceRouteResult leg(Path path, Ids osm, double distance_m, double energy_wh, double time_s) {
  return {.osm_node_ids = std::move(osm),
          .node_path = std::move(path),
          .distance_m = distance_m,
          .cost = 0.0,
          .energy_wh = energy_wh,
          .travel_time_s = time_s};
}

// Node n lies at (n / 100, n / 1000) degrees.
trip::NodePosition positions() {
  // Node 14, for example, lies at (0.14, 0.014).
  return [](std::uint32_t n) -> std::optional<common::LatLon> { return common::LatLon{n / 100.0, n / 1000.0}; };
}

const routing::RoutingProfile& car() {
  static const routing::RoutingProfile profile(routing::CarProfile::car_short());
  return profile;
}

std::vector<std::string> lines(const common::log::Capture& capture) {
  return capture.messages("orven_router::grpc_service");
}

TEST(RouteMultiLeg, JoinsLegsAtTheirJunctionsAndAddsUpTheLegs) {
  ScriptedLegs legs;
  // Legs of 5 and 7 nodes meeting at node 14; the second leg's OSM ids do
  // not start with the first leg's last id, so all of them are kept.
  legs.answers = {leg({10, 11, 12, 13, 14}, {110, 111, 112, 113, 114}, 1200.0, 150.0, 60.0),
                  leg({14, 15, 16, 17, 18, 19, 20}, {999, 115, 116, 117, 118, 119, 120}, 800.5, 90.0, 40.0)};
  // Latitude, longitude and the node hint that pins the junction of the two legs.
  const std::vector<trip::LegWaypoint> waypoints = {{0.14, 0.014, 14}};

  const auto route =
      trip::route_multi_leg(legs.planner(), positions(), waypoints, car(), 80.0, {0.1, 0.01}, {0.2, 0.02});

  ASSERT_TRUE(route.has_value()) << route.error().full();
  // Node 14 ends the first leg and starts the second, so it appears once.
  EXPECT_EQ(route->node_path, (Path{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(route->osm_node_ids, (Ids{110, 111, 112, 113, 114, 999, 115, 116, 117, 118, 119, 120}));
  // Each leg's end is measured from the start: 1200, then 1200 + 800.5.
  EXPECT_EQ(route->leg_end_distances_m, (std::vector<double>{1200.0, 2000.5}));
  EXPECT_DOUBLE_EQ(route->total_distance_m, 2000.5);
  // 150 + 90 Wh here, and 60 + 40 s below.
  EXPECT_DOUBLE_EQ(route->total_energy_wh, 240.0);
  EXPECT_DOUBLE_EQ(route->total_time_s, 100.0);

  // Start and destination are snapped; the waypoint's hint pins both legs meeting there.
  ASSERT_EQ(legs.requests.size(), 2u);
  const auto& first = legs.requests[0];
  const auto& second = legs.requests[1];
  EXPECT_EQ(first.start.position, (common::LatLon{0.1, 0.01}));
  EXPECT_EQ(first.start.node_hint, std::nullopt);
  EXPECT_EQ(first.end.position, (common::LatLon{0.14, 0.014}));
  EXPECT_EQ(first.end.node_hint, 14u);
  EXPECT_EQ(second.start.node_hint, 14u);
  EXPECT_EQ(second.end.position, (common::LatLon{0.2, 0.02}));
  EXPECT_EQ(second.end.node_hint, std::nullopt);
  for (const auto& r : legs.requests) {
    // Every leg gets the same 30,000,000-step budget and the 80 km spine threshold passed in.
    EXPECT_EQ(r.max_steps, 30'000'000u);
    EXPECT_EQ(r.spine_min_trip_km, 80.0);
  }
  EXPECT_EQ(legs.profiles[0], &car());
}

TEST(RouteMultiLeg, WithoutWaypointsIsOneLegAndLegsWithoutCommonEndAreAppendedWhole) {
  ScriptedLegs legs;
  legs.answers = {leg({3, 4}, {7, 8}, 500.0, 0.0, 30.0)};
  // With no waypoints, start and destination form the only leg.
  const auto one = trip::route_multi_leg(legs.planner(), positions(), {}, car(), 80.0, {0, 0}, {1, 1});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->leg_end_distances_m, (std::vector<double>{500.0}));
  EXPECT_EQ(one->total_distance_m, 500.0);

  ScriptedLegs apart;
  apart.answers = {leg({1, 2}, {11, 12}, 1.0, 0.0, 0.0), leg({5, 6}, {15, 16}, 1.0, 0.0, 0.0)};
  const std::vector<trip::LegWaypoint> waypoints = {{0.0, 0.0, std::nullopt}};
  const auto joined = trip::route_multi_leg(apart.planner(), positions(), waypoints, car(), 80.0, {0, 0}, {1, 1});
  ASSERT_TRUE(joined.has_value());
  // The path ending at 2 and the one starting at 5 share no node, so nothing is dropped at the
  // joint.
  EXPECT_EQ(joined->node_path, (Path{1, 2, 5, 6}));
  EXPECT_EQ(joined->osm_node_ids, (Ids{11, 12, 15, 16}));
}

TEST(RouteMultiLeg, LogsEveryLegWithItsHintsAndWhetherThePathHonoursThem) {
  ScriptedLegs legs;
  // The second leg was pinned to start at 14 but its path starts at 13.
  legs.answers = {leg({10, 14}, {1, 2}, 12345.0, 1499.6, 600.4), leg({13, 20}, {3, 4}, 50.0, 2.4, 3.6)};
  const std::vector<trip::LegWaypoint> waypoints = {{0.123456, 7.65432, 14}};
  common::log::Capture capture;
  ASSERT_TRUE(
      trip::route_multi_leg(legs.planner(), positions(), waypoints, car(), 80.0, {45.5, 9.25}, {46.0, -0.00004}));

  // Distances print in km to one place (12345 m → 12.3), and energy and time are rounded (1499.6 →
  // 1500 Wh, 600.4 → 600s). Coordinates have four places in the leg line and five in the path
  // line, where node 10 lies at (0.10000, 0.01000). A path end is checked only against a hint: leg
  // 1 was hinted to start at 14 but starts at 13.
  EXPECT_EQ(lines(capture),
            (std::vector<std::string>{
                "  leg 0: (45.5000,9.2500)[node=None]→(0.1235,7.6543)[node=Some(14)] = 12.3 km, 1500 Wh, 600s",
                "    path: 2 nodes, first=10 (0.10000,0.01000) (no hint), last=14 (0.14000,0.01400) ✓match",
                "  leg 1: (0.1235,7.6543)[node=Some(14)]→(46.0000,-0.0000)[node=None] = 0.1 km, 2 Wh, 4s",
                "    path: 2 nodes, first=13 (0.13000,0.01300) ✗MISMATCH, last=20 (0.20000,0.02000) (no hint)",
            }));
}

TEST(RouteMultiLeg, AFailedLegFailsTheRouteWithItsWholeErrorChain) {
  ScriptedLegs legs;
  // The second of three legs fails with an error wrapped in the context 'spine-first'.
  legs.answers = {leg({1, 2}, {1, 2}, 100.0, 0.0, 0.0),
                  common::unexpected(common::Error("budget of 30000000 steps exhausted").context("spine-first")),
                  leg({3, 4}, {3, 4}, 100.0, 0.0, 0.0)};
  const std::vector<trip::LegWaypoint> waypoints = {{0, 0, std::nullopt}, {0, 0, std::nullopt}};
  common::log::Capture capture;
  const auto route = trip::route_multi_leg(legs.planner(), positions(), waypoints, car(), 80.0, {0, 0}, {0, 0});

  ASSERT_FALSE(route.has_value());
  // The chain lists the outermost context first, and full() joins its parts with ': '.
  EXPECT_EQ(route.error().chain(), (std::vector<std::string>{"spine-first", "budget of 30000000 steps exhausted"}));
  EXPECT_EQ(route.error().full(), "spine-first: budget of 30000000 steps exhausted");
  EXPECT_EQ(legs.requests.size(), 2u);  // the third leg is never planned
  const auto logged = lines(capture);
  // Only leg 0's leg and path lines are logged; the failed leg writes nothing.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_TRUE(logged[0].starts_with("  leg 0: "));
}

// The call is cancelled while one leg is planned: that leg still ends, and no
// later one is planned.
TEST(RouteMultiLeg, ACancelledCallPlansNoFurtherLeg) {
  struct Case {
    std::optional<std::size_t> cancel_during_leg;
    std::size_t legs_planned;
  };
  // Three waypoints make four legs. Cancelling during leg i lets it finish, so i + 1 legs are
  // planned. Cancelling during leg 3, the last, leaves no leg unplanned.
  const Case cases[] = {{std::nullopt, 4}, {0, 1}, {2, 3}, {3, 4}};
  for (const auto& c : cases) {
    common::Cancellation cancellation;
    common::CancelScope scope(&cancellation);
    std::size_t planned = 0;
    const trip::LegPlanner plan_leg = [&](const routing::RoutingProfile&, const planner::LegRequest&) {
      // planned still holds the index of the leg now being planned.
      if (c.cancel_during_leg == planned) cancellation.cancel();
      ++planned;
      return common::Result<planner::DistanceRouteResult>(leg({1, 2}, {1, 2}, 100.0, 0.0, 0.0));
    };
    const std::vector<trip::LegWaypoint> waypoints(3, {0, 0, std::nullopt});
    const auto route = trip::route_multi_leg(plan_leg, positions(), waypoints, car(), 80.0, {0, 0}, {0, 0});
    EXPECT_EQ(planned, c.legs_planned);
    // Cancelled during the last leg, the route is whole; the dispatch throws
    // it away all the same.
    EXPECT_EQ(route.has_value(), c.legs_planned == 4);
    if (!route) {
      // The error names the index of the first leg that was not planned.
      EXPECT_EQ(route.error().full(), fmt::format("cancelled before leg {}", c.legs_planned));
    }
  }
}

TEST(RouteMultiLeg, WithoutARoadGraphNoPathLineIsWritten) {
  ScriptedLegs legs;
  legs.answers = {leg({1, 2}, {1, 2}, 100.0, 0.0, 0.0)};
  common::log::Capture capture;
  // An empty NodePosition leaves only the leg line; the path line needs node coordinates.
  ASSERT_TRUE(trip::route_multi_leg(legs.planner(), {}, {}, car(), 80.0, {0, 0}, {0, 0}));
  EXPECT_EQ(lines(capture).size(), 1u);

  // Given nullptr where this overload takes its first argument, the call fails with
  // planner::missing_context_error() instead of routing.
  const auto no_context = trip::route_multi_leg(nullptr, {}, car(), 80.0, {0, 0}, {0, 0});
  ASSERT_FALSE(no_context.has_value());
  EXPECT_EQ(no_context.error(), planner::missing_context_error());
}

}  // namespace
