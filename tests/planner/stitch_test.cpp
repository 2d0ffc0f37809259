/*
 * Tests the planner's path helpers and spine stitching against small hand-built graphs. Path joins
 * must drop the node the two halves share. Loop removal cuts any revisit three or more positions
 * after the last visit; it is checked against a plain rescanning version on random paths, and it
 * must keep a loop when the shortened route would take a banned turn. Path metrics sum length,
 * time and energy over each consecutive node pair. Stitching runs one injected search per leg and
 * hands each search the node before its start as approach.
 */
#include "planner/stitch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <vector>

#include "fixtures.hpp"

namespace planner_test {
namespace {

// Each join is checked with the 32-bit, index and 64-bit OSM variants. Only an equal last and
// first node is merged, so {1, 2} and {3, 4} just append, and {7} with {7} gives {7}.
TEST(Junction, JoinsWithoutRepeatingTheSharedNode) {
  struct Case {
    Path a, b, joined;
  };
  const Case cases[] = {
      {{1, 2, 3}, {3, 4}, {1, 2, 3, 4}},
      {{1, 2}, {3, 4}, {1, 2, 3, 4}},
      {{}, {5}, {5}},
      {{5}, {}, {5}},
      {{}, {}, {}},
      {{7}, {7}, {7}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::concat_u32(c.a, c.b), c.joined);
    EXPECT_EQ(planner::concat_indices(c.a, c.b), c.joined);
    const std::vector<std::int64_t> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
    const std::vector<std::int64_t> joined(c.joined.begin(), c.joined.end());
    EXPECT_EQ(planner::concat_osm(a, b), joined);
  }
}

TEST(LoopRemoval, CutsRevisitsThreeOrMoreApart) {
  enum : std::uint32_t { A = 10, B, C, D, E, F, G };
  struct Case {
    Path in, out;
  };
  // Distances count positions: in {A, B, C, A} the second A is 3 after the first, so everything
  // after the first A goes, while in {A, B, A} it is only 2 and stays.
  const Case cases[] = {
      {{A, B, C, D, A, E}, {A, E}},
      {{A, B, C, A}, {A}},
      {{A, B, A, C}, {A, B, A, C}},  // a return after two steps stays
      {{A, A, B, C}, {A, A, B, C}},
      {{A, B, A}, {A, B, A}},
      {{}, {}},
      {{A, B, C, A, D, E, F, D, G}, {A, D, G}},  // two loops, one after the other
      {{G, A, B, A, C, D, G}, {G}},              // the short return inside does not hide the long loop
  };
  for (const Case& c : cases) {
    Path path = c.in;
    planner::remove_path_loops(path);
    EXPECT_EQ(path, c.out);
  }
}

// The rule as written: find the first node seen again three or more
// positions after its last visit, cut the loop, rescan from the start.
Path without_loops_plainly(Path path) {
  // Each pass stops at the first cut and starts over with a fresh map, because erasing shifts
  // every later index; the loop ends after a pass that cuts nothing.
  for (bool removed = true; removed;) {
    removed = false;
    std::map<std::uint32_t, std::size_t> last;
    for (std::size_t i = 0; i < path.size() && !removed; ++i) {
      const auto it = last.find(path[i]);
      // last holds the most recent position of each node, so in {G, A, B, A, C, D, G} the final G
      // is 6 from the first and the path is cut to {G}, while A at 1 and 3 is only 2 apart.
      if (it != last.end() && i - it->second >= 3) {
        // Keeps the earlier visit and drops everything after it up to and including the repeat:
        // positions 1 to 4 of {A, B, C, D, A, E} go, leaving {A, E}.
        path.erase(path.begin() + static_cast<std::ptrdiff_t>(it->second) + 1,
                   path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        removed = true;
      }
      last[path[i]] = i;
    }
  }
  return path;
}

TEST(LoopRemoval, MatchesThePlainRuleOnRandomPaths) {
  // A fixed seed makes every trial reproducible, and the trial number in the failure message
  // identifies the failing path.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 2000; ++trial) {
    // Few distinct nodes make many loops; ids far apart and at the ends of the
    // range test the lookup table.
    const std::uint32_t distinct = 2 + static_cast<std::uint32_t>(rng() % 40);
    std::vector<std::uint32_t> ids(distinct);
    for (std::uint32_t& id : ids)
      id = trial % 3 == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 64);
    // One id is the largest uint32 value, so the top of the range is present in every trial.
    ids[0] = std::numeric_limits<std::uint32_t>::max();
    // Lengths run from 0 to 299, so empty paths are covered too.
    Path path(rng() % 300);
    for (std::uint32_t& v : path) v = ids[rng() % distinct];
    Path cut = path;
    planner::remove_path_loops(cut);
    ASSERT_EQ(cut, without_loops_plainly(path)) << "trial " << trial;
  }
}

// 0 -> 1 -> 2 -> 3 -> 4 -> 1 -> 5: a loop at node 1 whose removal makes the
// route turn 0 -> 1 -> 5.
struct LoopGraph {
  GraphBuilder b;
  // Edge handles kept for ban_pair: e01 and e15 form the turn the cut route would make, and e41
  // leads into the loop's second visit of node 1.
  std::uint32_t e01 = 0, e15 = 0, e41 = 0;
  void build() {
    for (int i = 0; i < 6; ++i) b.node(0.0f, 0.001f * static_cast<float>(i));
    e01 = b.edge(0, 1, 100);
    b.edge(1, 2, 100);
    e15 = b.edge(1, 5, 100);
    b.edge(2, 3, 100);
    b.edge(3, 4, 100);
    e41 = b.edge(4, 1, 100);
    b.edge(5, 0, 100);
  }
};

TEST(LoopRemoval, KeepsALoopWhoseRemovalWouldMakeABannedTurn) {
  // Cutting the loop joins edge 0-1 to edge 1-5. Banning the 4-1 to 1-5 turn, which only the
  // looped path uses, still lets the cut happen. A ban on the 0-1-5 turn, whether by edge pair or
  // by OSM node triple, keeps the path unchanged.
  const Path looped = {0, 1, 2, 3, 4, 1, 5};
  struct Case {
    const char* what;
    bool ban_pair_0_1_5;
    bool ban_pair_4_1_5;
    bool ban_triple_0_1_5;
    Path expected;
  };
  const Case cases[] = {
      {"no restriction at the splice", false, true, false, {0, 1, 5}},
      {"banned pair 0-1 then 1-5", true, false, false, looped},
      {"banned triple 0, 1, 5", false, false, true, looped},
  };
  for (const Case& c : cases) {
    LoopGraph g;
    g.build();
    if (c.ban_pair_0_1_5) g.b.ban_pair(g.e01, g.e15);
    if (c.ban_pair_4_1_5) g.b.ban_pair(g.e41, g.e15);
    if (c.ban_triple_0_1_5) g.b.ban_triple(osm(0), osm(1), osm(5));
    const graph::MappedGraph graph = g.b.build();
    Path path = looped;
    // This overload takes the graph, and the cases show it checks the turn created at the splice.
    planner::remove_path_loops(graph, path);
    EXPECT_EQ(path, c.expected) << c.what;
  }
}

// 0 -> 1: two parallel edges (300 m motorway first, then 200 m residential);
// 1 -> 2: 500 m residential; 2 -> 3: 500 m residential, posted 50 km/h.
// Node 3 has three out-edges.
struct MetricsGraph {
  graph::MappedGraph graph;
  MetricsGraph() : graph(build()) {}
  static graph::MappedGraph build() {
    GraphBuilder b;
    for (int i = 0; i < 5; ++i) b.node(0.0f, 0.005f * static_cast<float>(i));
    // Two parallel 0-1 edges; the metrics take the first, so {0, 1} measures 300 m, not the
    // shorter 200 m.
    b.edge(0, 1, 300, {.road_class = 0});
    b.edge(0, 1, 200, {.road_class = 11});
    b.edge(1, 2, 500, {.road_class = 11});
    b.edge(2, 3, 500, {.road_class = 11, .maxspeed_kmh = 50});
    // With two edges to 4 and one to 0, node 3 is the only node here with three out-edges, which
    // is where the EV time test adds an intersection delay.
    b.edge(3, 4, 10);
    b.edge(3, 4, 10);
    b.edge(3, 0, 10);
    b.edge(4, 3, 10);
    return b.build();
  }
};

TEST(PathMetrics, FirstEdgeOfEachPair) {
  MetricsGraph g;
  struct Case {
    Path path;
    double length_m;
    double car_time_s;
  };
  // Car times are length over speed: 500 m at 30 km/h is 500 / (30 / 3.6) = 60 s, and at the
  // posted 50 km/h it is 36 s. {2, 0} has no edge, so both values are 0.
  const Case cases[] = {
      {{0, 1}, 300.0, 36.0},  // the motorway edge at the default 30 km/h
      {{1, 2}, 500.0, 60.0}, {{2, 3}, 500.0, 36.0}, {{1, 1, 2}, 500.0, 60.0},  // a pair without an edge adds nothing
      {{2, 0}, 0.0, 0.0},    {{1}, 0.0, 0.0},       {{}, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(planner::graph_path_length_m_pub(g.graph, c.path), c.length_m);
    EXPECT_NEAR(planner::graph_path_travel_time_s(g.graph, c.path, car_short()), c.car_time_s, 1e-4);
    // The car profile reports no energy for any path.
    EXPECT_EQ(planner::leg_energy(g.graph, c.path, car_short()), 0.0);
  }
}

TEST(PathMetrics, ElectricVehicleTimeAndEnergy) {
  MetricsGraph g;
  const auto profile = ev();
  // 1 -> 2: residential at 30 km/h, band 0.72, drive factor 0.88:
  // 500 / (0.88 × 30 × 0.72 / 3.6) = 94.697 s; node 2 has one out-edge.
  EXPECT_NEAR(planner::leg_travel_time_pub(g.graph, Path{1, 2}, profile), 94.697, 1e-3);
  // 2 -> 3: posted 50 beats 30; band 0.78: 500 / (0.88 × 50 × 0.78 / 3.6) = 52.448 s,
  // plus the delay at node 3 (three out-edges): 3.0 × 1.0.
  EXPECT_NEAR(planner::leg_travel_time_pub(g.graph, Path{2, 3}, profile), 55.448, 1e-3);
  // Energy of 1 -> 2: 90 Wh base + 500 × (8.333 × 0.6 × 8.333) / 3600 = 5.787 Wh drag.
  EXPECT_NEAR(planner::leg_energy_pub(g.graph, Path{1, 2}, profile), 95.787, 1e-3);
}

// A line 0 - 1 - 2 - 3 - 4 - 5 - 6 of 1000 m two-way residential edges.
struct LineGraph {
  TempDir dir;
  graph::MappedGraph graph;
  LineGraph() : graph(build()) {}
  static graph::MappedGraph build() {
    GraphBuilder b;
    // Each 1000 m residential edge takes 1000 / (30 / 3.6) = 120 s at the 30 km/h car speed, which
    // is where the 5 × 120 s below comes from.
    for (int i = 0; i < 7; ++i) b.node(0.0f, 0.01f * static_cast<float>(i));
    for (std::uint32_t i = 0; i + 1 < 7; ++i) b.two_way(i, i + 1, 1000);
    return b.build();
  }
  spine::SpineOverlay overlay(std::vector<spine::Candidate> candidates) {
    spine_writer::OverlayContent c;
    // Three clusters, at nodes 1, 3 and 5, with no macro edges; the cluster path and candidate
    // indices passed to the stitcher pick the legs.
    c.clusters = {{0.0f, 0.0f, {1}}, {0.0f, 0.03f, {3}}, {0.0f, 0.05f, {5}}};
    c.candidates = std::move(candidates);
    c.macro_adjacency = {{}, {}, {}};
    return planner_test::open_overlay(dir, c, graph);
  }
};

// Every candidate cost is 1, so the stitched cost of 5000 in the first test comes from the graph
// legs, not from these values.
spine::Candidate link(std::uint32_t entry, std::uint32_t exit) {
  return {.entry_node = entry, .exit_node = exit, .cost_shortest = 1, .cost_car = 1, .cost_ev = 1};
}

TEST(Stitching, OneSearchPerLegWithTheApproachOfThePreviousLeg) {
  LineGraph g;
  const auto o = g.overlay({link(2, 3), link(4, 5)});
  std::vector<SearchCall> calls;
  // Start 1, end 6, clusters 0, 1, 2 and candidates 2 to 3 then 4 to 5 give five legs: approach 1
  // to 2, connection 2 to 3, approach 3 to 4, connection 4 to 5, and a final 5 to 6.
  const auto route = planner::stitch_spine_route(
      {.graph = g.graph, .overlay = o, .profile = car_short(), .max_steps = 77, .search = recording(calls)}, 1, 6,
      {0, 1, 2}, {0, 1});
  ASSERT_TRUE(route.has_value()) << route.error().full();
  // The first leg has no approach, and every later leg gets the OSM id of the node before its
  // start: leg 2 to 3 is approached from osm(1). The step budget 77 is passed to every search.
  const std::vector<SearchCall> expected = {
      {1, 2, 77, false, 0},     {2, 3, 77, true, osm(1)}, {3, 4, 77, true, osm(2)},
      {4, 5, 77, true, osm(3)}, {5, 6, 77, true, osm(4)},
  };
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(route->node_path, (Path{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(route->osm_node_ids, (std::vector<std::int64_t>{osm(1), osm(2), osm(3), osm(4), osm(5), osm(6)}));
  EXPECT_DOUBLE_EQ(route->distance_m, 5000.0);
  // With car_short the cost equals the 5000 m distance.
  EXPECT_DOUBLE_EQ(route->cost, 5000.0);
  EXPECT_NEAR(route->travel_time_s, 5 * 120.0, 1e-3);

  // Unmeasured, the same searches give the same path and cost.
  std::vector<SearchCall> path_calls;
  // The path variant must make the same calls and return the same nodes and cost as the route
  // variant.
  const auto path = planner::stitch_spine_path(
      {.graph = g.graph, .overlay = o, .profile = car_short(), .max_steps = 77, .search = recording(path_calls)}, 1, 6,
      {0, 1, 2}, {0, 1});
  ASSERT_TRUE(path.has_value()) << path.error().full();
  EXPECT_EQ(path_calls, expected);
  EXPECT_EQ(path->node_path, route->node_path);
  EXPECT_EQ(path->cost, route->cost);
}

TEST(Stitching, SingleNodeLegsGiveNoApproach) {
  LineGraph g;
  // Candidate entries equal the current node, so the approach legs are single nodes.
  const auto o = g.overlay({link(1, 3), link(3, 5)});
  std::vector<SearchCall> calls;
  const auto route = planner::stitch_spine_route(
      {.graph = g.graph, .overlay = o, .profile = car_short(), .max_steps = 9, .search = recording(calls)}, 1, 5,
      {0, 1, 2}, {0, 1});
  ASSERT_TRUE(route.has_value()) << route.error().full();
  const std::vector<SearchCall> expected = {
      {1, 1, 9, false, 0}, {1, 3, 9, false, 0}, {3, 3, 9, true, osm(2)}, {3, 5, 9, false, 0}, {5, 5, 9, true, osm(4)},
  };
  EXPECT_EQ(calls, expected);
  // The single-node legs add no nodes, so the route is four 1000 m edges with cost 4000.
  EXPECT_EQ(route->node_path, (Path{1, 2, 3, 4, 5}));
  EXPECT_DOUBLE_EQ(route->cost, 4000.0);
}

TEST(Stitching, SingleClusterIsOneSearchWithoutApproach) {
  LineGraph g;
  const auto o = g.overlay({});
  std::vector<SearchCall> calls;
  const auto route = planner::stitch_spine_route(
      {.graph = g.graph, .overlay = o, .profile = ev(), .max_steps = 5, .search = recording(calls)}, 2, 4, {1}, {});
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(calls, (std::vector<SearchCall>{{2, 4, 5, false, 0}}));
  EXPECT_EQ(route->node_path, (Path{2, 3, 4}));
  EXPECT_DOUBLE_EQ(route->distance_m, 2000.0);
  EXPECT_GT(route->energy_wh, 0.0);

  std::vector<SearchCall> path_calls;
  const auto path = planner::stitch_spine_path(
      {.graph = g.graph, .overlay = o, .profile = ev(), .max_steps = 5, .search = recording(path_calls)}, 2, 4, {1},
      {});
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path_calls, calls);
  EXPECT_EQ(path->node_path, route->node_path);
  EXPECT_EQ(path->cost, route->cost);
}

TEST(Stitching, Errors) {
  LineGraph g;
  const auto o = g.overlay({link(2, 3)});
  // Fails only the connection 2 to 3 of candidate 0 and forwards every other leg to the real
  // search.
  const planner::RouteSearch budget_on_connection =
      [](const graph::MappedGraph& gr, std::uint32_t from, std::uint32_t to, const routing::RoutingProfile& p,
         std::uint64_t steps, std::optional<std::int64_t> approach) -> search::RouteOutcome {
    if (from == 2 && to == 3) return common::unexpected(search::RouteFindError::step_budget_exceeded(steps));
    return search::find_route_with_approach(gr, from, to, p, steps, approach);
  };
  struct Case {
    std::vector<std::uint32_t> clusters, candidates;
    std::string message;
  };
  // Clusters must be non-empty and number one more than the candidates, and candidate indices must
  // exist (here only index 0). The last case passes these checks, succeeds on 1 to 2 and fails on
  // 2 to 3 with the budget of 123 in its message.
  const Case cases[] = {
      {{}, {}, "empty cluster path"},
      {{0, 1, 2}, {0}, "cluster path length 3 does not match 1 hops"},
      {{0}, {0}, "cluster path length 1 does not match 1 hops"},
      {{0, 1}, {7}, "invalid candidate index 7"},
      {{0, 1},
       {0},
       "Route search hit the step budget (123). The trip may be too long for this limit\u2014try increasing MaxSteps "
       "or splitting into shorter legs."},
  };
  for (const Case& c : cases) {
    const auto r = planner::stitch_spine_route(
        {.graph = g.graph, .overlay = o, .profile = car_short(), .max_steps = 123, .search = budget_on_connection}, 1,
        6, c.clusters, c.candidates);
    ASSERT_FALSE(r.has_value());
    // Each failure gives a single-message chain, the same for the route and the path variant.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message});
    const auto p = planner::stitch_spine_path(
        {.graph = g.graph, .overlay = o, .profile = car_short(), .max_steps = 123, .search = budget_on_connection}, 1,
        6, c.clusters, c.candidates);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().chain(), std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace planner_test
