/*
 * Tests plan_route_extras_with_hints, which plans a leg either through the overlay's skeleton (the
 * spine route) or with one direct search, and falls back from one to the other. Detour writes a
 * five-node graph and three overlays: a working one, one without skeleton nodes, and one whose
 * clusters have no links. Searches wraps the real search to record every call. It can shift or
 * fail the direct search, which it recognises by its step budget. plan builds the leg request, and
 * each test checks the chosen path, its cost and its metrics, the calls made, or the error chain.
 */
#include "planner/leg_planner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/geo.hpp"
#include "fixtures.hpp"

namespace planner_test {
namespace {

// This is the leg's own budget, and it must differ from planner::kDirectMaxSteps, since Searches
// tells the direct search apart by its budget alone.
constexpr std::uint64_t kSpineSteps = 30'000'000;

// Start 0 and end 2 on a straight road through 1 (2000 m). The skeleton
// lies off to the north: 0 - 3 (600 m), 3 - 4 motorway (2500 m), 4 - 2
// (600 m); clusters {3} and {4}. Spine route 0 3 4 2 costs 3700 m. Two
// overlays the spine attempt fails on: one without skeleton nodes, one
// whose clusters have no links.
struct Detour {
  // dir is declared first because the path members below are initialised from it in declaration
  // order.
  TempDir dir;
  std::string graph_path = dir.file("graph.bin").string();
  std::string overlay_path = dir.file("overlay.bin").string();
  std::string empty_overlay_path = dir.file("empty.bin").string();
  std::string unlinked_overlay_path = dir.file("unlinked.bin").string();

  Detour() {
    GraphBuilder b;
    b.node(0.0f, 0.0f);
    b.node(0.0f, 0.01f);
    b.node(0.0f, 0.02f);
    b.node(0.005f, 0.0f);
    b.node(0.005f, 0.02f);
    b.two_way(0, 1, 1000);
    b.two_way(1, 2, 1000);
    b.two_way(0, 3, 600);
    b.two_way(2, 4, 600);
    // Road class 0 is the motorway class, as kMotorway in snap_test.
    b.two_way(3, 4, 2500, {.road_class = 0});
    // The graph is written to disk so load_with_chargers can open it by path.
    const graph::MappedGraph graph = b.build_at(graph_path);
    spine_writer::OverlayContent c;
    c.node_count = graph.node_count();
    c.edge_count = graph.edge_count();
    // The cluster positions sit on nodes 3 and 4, and each cluster has that node as its only
    // member.
    c.clusters = {{0.005f, 0.0f, {3}}, {0.005f, 0.02f, {4}}};
    // There is one candidate per direction, with a shortest cost equal to the motorway edge's 2500
    // m.
    c.candidates = {{.entry_node = 3, .exit_node = 4, .cost_shortest = 2500, .cost_car = 90, .cost_ev = 700},
                    {.entry_node = 4, .exit_node = 3, .cost_shortest = 2500, .cost_car = 90, .cost_ev = 700}};
    // Each cluster links to the other, so the macro search can go 0 -> 1 and 1 -> 0.
    c.macro_adjacency = {{{1, 0}}, {{0, 1}}};
    EXPECT_TRUE(spine_writer::write_overlay(overlay_path, c).has_value());
    // The unlinked overlay keeps both clusters and candidates. Because the links are cleared
    // before it, the skeleton-less overlay below also has no links.
    c.macro_adjacency = {{}, {}};
    EXPECT_TRUE(spine_writer::write_overlay(unlinked_overlay_path, c).has_value());
    c.clusters = {{0.005f, 0.0f, {}}, {0.005f, 0.02f, {}}};
    EXPECT_TRUE(spine_writer::write_overlay(empty_overlay_path, c).has_value());
  }
  // By default the working overlay is loaded, and with_skeleton false loads the one with empty
  // clusters.
  planner::SpineRoutingContext load(bool with_skeleton = true) const {
    return load_overlay(with_skeleton ? overlay_path : empty_overlay_path);
  }
  planner::SpineRoutingContext load_overlay(const std::string& path) const {
    // Passing std::nullopt as the charger file loads no chargers.
    auto ctx = planner::SpineRoutingContext::load_with_chargers(graph_path, path, std::nullopt);
    if (!ctx) {
      ADD_FAILURE() << ctx.error().full();
      std::abort();
    }
    return std::move(*ctx);
  }
};

// This is the straight-line distance between the leg's ends. Passed as spine_min_trip_km, it tests
// the boundary where a leg counts as long.
const double kLegKm = common::haversine_m(0.0, 0.0, 0.0, 0.02) / 1000.0;  // about 2.2 km

// The real search, recording each call; the direct search's cost (told apart
// by its budget) is shifted by `direct_delta`, or the direct search fails, or
// every search from the leg's start to its end fails.
struct Searches {
  std::vector<SearchCall> calls;
  double direct_delta = 0.0;
  bool direct_exhausts = false;
  bool start_to_end_exhausts = false;

  planner::RouteSearch search() {
    return [this](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to, const routing::RoutingProfile& p,
                  std::uint64_t steps, std::optional<std::int64_t> approach) -> search::RouteOutcome {
      calls.push_back({from, to, steps, approach.has_value(), approach.value_or(0)});
      // Only the direct search runs with kDirectMaxSteps, so the budget alone marks it.
      const bool direct = steps == planner::kDirectMaxSteps;
      // start_to_end_exhausts fails every 0 -> 2 search whatever its budget, which includes the
      // fallback run with the leg's own budget.
      if ((direct && direct_exhausts) || (start_to_end_exhausts && from == 0 && to == 2)) {
        return common::unexpected(search::RouteFindError::step_budget_exceeded(steps));
      }
      auto r = search::find_route_with_approach(g, from, to, p, steps, approach);
      // The shift applies only to successful direct searches, so the spine's cost stays 3700.
      if (r && direct) r->cost += direct_delta;
      return r;
    };
  }
  std::size_t direct_calls() const {
    std::size_t n = 0;
    for (const SearchCall& c : calls) n += c.max_steps == planner::kDirectMaxSteps;
    return n;
  }
};

// car_short costs an edge by its length, so every cost in these tests is in metres.
const routing::RoutingProfile kCar = routing::CarProfile::car_short();

common::Result<planner::DistanceRouteResult> plan(const planner::SpineRoutingContext& ctx, Searches& s,
                                                  double min_trip_km, double start_lat = 0.0, double end_lat = 0.0) {
  // With both latitudes at 0, the start lies on node 0 and the end (longitude 0.02) on node 2.
  return planner::plan_route_extras_with_hints(ctx, kCar,
                                               {.start = {.position = {start_lat, 0.0}},
                                                .end = {.position = {end_lat, 0.02}},
                                                .max_steps = kSpineSteps,
                                                .spine_min_trip_km = min_trip_km},
                                               s.search());
}

// A leg from (0, 0) to (0, 0.02) with the given node hints.
planner::LegRequest hinted(std::optional<std::uint32_t> start_hint, std::optional<std::uint32_t> end_hint) {
  return {.start = {.position = {0.0, 0.0}, .node_hint = start_hint},
          .end = {.position = {0.0, 0.02}, .node_hint = end_hint},
          .max_steps = kSpineSteps,
          .spine_min_trip_km = 80.0};
}

TEST(LegPlanner, ChoiceBetweenSpineAndDirect) {
  Detour d;
  const auto ctx = d.load();
  struct Case {
    const char* what;
    double min_trip_km;
    double direct_delta;
    bool direct_exhausts;
    Path path;
    double cost;
    std::size_t direct_calls;
  };
  // At 80 km the 2.2 km leg is short, so the direct search runs: 2000 beats 3700. At exactly
  // kLegKm the leg counts as long and no direct search runs. A delta of 1700 makes the direct cost
  // 3700, and the tie keeps the spine. With 1699.5 the direct cost is 3699.5, which wins. A direct
  // search out of budget leaves the spine.
  const Case cases[] = {
      {"short leg, direct cheaper", 80.0, 0.0, false, {0, 1, 2}, 2000.0, 1},
      {"leg exactly at the minimum: spine only", kLegKm, 0.0, false, {0, 3, 4, 2}, 3700.0, 0},
      {"equal costs keep the spine", 80.0, 1700.0, false, {0, 3, 4, 2}, 3700.0, 1},
      {"direct cheaper by half a metre", 80.0, 1699.5, false, {0, 1, 2}, 3699.5, 1},
      {"direct out of budget", 80.0, 0.0, true, {0, 3, 4, 2}, 3700.0, 1},
  };
  for (const Case& c : cases) {
    Searches s;
    s.direct_delta = c.direct_delta;
    s.direct_exhausts = c.direct_exhausts;
    const auto r = plan(ctx, s, c.min_trip_km);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().full();
    EXPECT_EQ(r->node_path, c.path) << c.what;
    EXPECT_DOUBLE_EQ(r->cost, c.cost) << c.what;
    EXPECT_EQ(s.direct_calls(), c.direct_calls) << c.what;
    // Every search, spine or direct, runs with one of the two budgets and no other.
    for (const SearchCall& call : s.calls) {
      EXPECT_TRUE(call.max_steps == kSpineSteps || call.max_steps == planner::kDirectMaxSteps);
    }
  }
}

TEST(LegPlanner, DirectResultCarriesItsMetrics) {
  Detour d;
  const auto ctx = d.load();
  Searches s;
  const auto r = plan(ctx, s, 80.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->osm_node_ids, (std::vector<std::int64_t>{1000, 1001, 1002}));
  EXPECT_DOUBLE_EQ(r->distance_m, 2000.0);
  // Each 1000 m edge takes 120 s under car_short, which gives 240 s for two edges. The car profile
  // reports no energy.
  EXPECT_NEAR(r->travel_time_s, 240.0, 1e-3);
  EXPECT_EQ(r->energy_wh, 0.0);
}

// A failed spine attempt leaves the leg to the direct search: a short leg's
// with the direct budget, a long leg's with the leg's own budget (a drive the
// overlay cannot carry still plans). When that fails too, the spine's error
// is the leg's.
TEST(LegPlanner, FailedSpineAttempt) {
  Detour d;
  struct Case {
    const char* what;
    std::string overlay_path;
    double min_trip_km;
    bool direct_fails;
    std::uint64_t direct_steps;
    std::string message;  // empty: the leg plans as 0 1 2
  };
  // A short leg falls back to a direct search with the direct budget, while a long leg falls back
  // with kSpineSteps. When start_to_end_exhausts fails that fallback, the error is the spine
  // attempt's own message, unwrapped.
  const Case cases[] = {
      {"short leg, no skeleton", d.empty_overlay_path, 80.0, false, planner::kDirectMaxSteps, ""},
      {"long leg, no skeleton", d.empty_overlay_path, 1.0, false, kSpineSteps, ""},
      {"long leg, clusters without links", d.unlinked_overlay_path, 1.0, false, kSpineSteps, ""},
      {"long leg, no skeleton, no drive", d.empty_overlay_path, 1.0, true, kSpineSteps,
       "no skeleton node near start (searched up to 150 km)"},
      {"long leg, clusters without links, no drive", d.unlinked_overlay_path, 1.0, true, kSpineSteps,
       "macro spine search could not connect clusters 0 -> 1"},
  };
  for (const Case& c : cases) {
    const auto ctx = d.load_overlay(c.overlay_path);
    Searches s;
    s.start_to_end_exhausts = c.direct_fails;
    const auto r = plan(ctx, s, c.min_trip_km);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().full();
      EXPECT_EQ(r->node_path, (Path{0, 1, 2})) << c.what;
      EXPECT_DOUBLE_EQ(r->cost, 2000.0) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      // The chain holds exactly the spine's message, with no added context.
      EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message}) << c.what;
    }
    ASSERT_FALSE(s.calls.empty()) << c.what;
    // Whatever the outcome, the last search is the fallback from 0 to 2 without an approach.
    EXPECT_EQ(s.calls.back(), (SearchCall{0, 2, c.direct_steps, false, 0})) << c.what;
  }
}

TEST(LegPlanner, UnsnappableEnds) {
  Detour d;
  const auto ctx = d.load();
  struct Case {
    double start_lat, end_lat, min_trip_km;
    std::string message;
  };
  // Latitude 1.0 lies about 111 km from every node, beyond the 5000 m snap radius, and a NaN
  // latitude snaps to nothing either. Snapping fails before the spine-or-direct choice, so the
  // minimum trip makes no difference, and the start is checked before the end.
  const Case cases[] = {
      {1.0, 0.0, 1000.0, "spine-first: no routable global-graph node within 5000 m of start"},
      {1.0, 0.0, 1.0, "spine-first: no routable global-graph node within 5000 m of start"},
      {0.0, 1.0, 1000.0, "spine-first: no routable global-graph node within 5000 m of end"},
      {std::nan(""), 0.0, 80.0, "spine-first: no routable global-graph node within 5000 m of start"},
  };
  for (const Case& c : cases) {
    Searches s;
    const auto r = plan(ctx, s, c.min_trip_km, c.start_lat, c.end_lat);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message});
    // An unsnappable end stops the leg before any search runs.
    EXPECT_TRUE(s.calls.empty());
  }
}

TEST(LegPlanner, HintsReplaceSnapping) {
  Detour d;
  const auto ctx = d.load();
  Searches s;
  // Far from every node: only the hints make the leg plannable.
  const auto r = planner::plan_route_extras_with_hints(ctx, kCar,
                                                       {.start = {.position = {50.0, 50.0}, .node_hint = 0u},
                                                        .end = {.position = {50.0, 50.0}, .node_hint = 2u},
                                                        .max_steps = kSpineSteps,
                                                        .spine_min_trip_km = 80.0},
                                                       s.search());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->node_path, (Path{0, 1, 2}));
}

TEST(LegPlanner, RefusesMissingContextAndForeignHints) {
  Detour d;
  const auto ctx = d.load();
  // Without a loaded context, planners report this message, which names the two options needed.
  EXPECT_EQ(planner::missing_context_error().message(),
            "no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  const auto start = planner::plan_route_extras_with_hints(ctx, kCar, hinted(5u, std::nullopt));
  ASSERT_FALSE(start.has_value());
  // The hint 5 equals the node count, one past the last valid index. The second case uses the
  // largest uint32 value.
  EXPECT_EQ(start.error().message(), "start node hint 5 is not a node of the road graph (5 nodes)");
  const auto end = planner::plan_route_extras_with_hints(ctx, kCar, hinted(std::nullopt, 4294967295u));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "end node hint 4294967295 is not a node of the road graph (5 nodes)");
}

}  // namespace
}  // namespace planner_test
