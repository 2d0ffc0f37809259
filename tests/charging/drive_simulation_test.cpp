/*
 * Checks how the charging simulation turns graph edges into records of length, drive time and
 * energy. sim_edge_for is tested on single edges from edge_of, with the out-degree passed in
 * directly. build_sim_edges is tested on node paths over junction_graph, where it resolves each
 * pair to an edge and counts out-degrees itself. Each test builds its own graph and its own copy
 * of default_ev, so a profile change made in one case cannot reach another.
 */
#include "charging/drive_simulation.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"

namespace {

using charging::build_sim_edges;
using charging::SimEdge;
using routing::EvProfile;
using routing::RoutingProfile;

using test_support::kMotorway;
using test_support::kNoClass;
using test_support::kResidential;
using test_support::kService;

// Default vehicle: drive speed factor 0.88, junction delay 3 s from an
// out-degree of 3.
using test_support::default_ev;

// Sets only class code, class name, posted limit and length, and every other field keeps its
// default. The 1000 m default is what makes each row's time equal 3600 / driven km/h.
graph::EdgeView edge_of(std::uint8_t class_code, std::uint8_t maxspeed_kmh, float length_m = 1000.0f) {
  graph::EdgeView e;
  e.road_class_code = class_code;
  e.road_class = graph::road_class_name(class_code);
  e.maxspeed_kmh = maxspeed_kmh;
  e.length_m = length_m;
  return e;
}

// Every row drives 1000 m into a junction of out-degree 3, so the time is
// 3600 / driven km/h plus the default 3 s delay times the multiplier.
// Driven speeds worked out by hand as 0.88 x speed x band factor.
TEST(SimEdgeTime, SpeedBandsDelayMultipliersAndCap) {
  // Holds only motorway, so a residential edge here falls back to 30 km/h. That gives 0.88 x 30 x
  // 0.72 = 19.008 km/h, the same speed as the full table's residential row.
  EvProfile sparse = default_ev();
  sparse.speed_table = routing::ClassTable{};
  sparse.speed_table.set("motorway", 120.0f);

  // The rows imply band factors of 1.0 from 100 km/h, 0.95 from 80, 0.9 from 60, 0.78 from 50,
  // 0.72 from 30 and 0.6 below that. They imply delay multipliers of 0.5 from 80, 1.0 from 50 and
  // 1.8 below. For example, 99 km/h gives 0.88 x 99 x 0.95 = 82.764 km/h and a delay of 3 x 0.5 =
  // 1.5 s.
  const struct {
    const char* what;
    bool sparse_table;
    std::uint8_t class_code;
    std::uint8_t posted_kmh;
    std::optional<float> cap_kmh;
    double driven_kmh;
    double delay_s;
  } cases[] = {
      {"posted above class speed", false, kMotorway, 130, {}, 114.4, 1.5},
      {"posted below class speed: the larger counts", false, kMotorway, 40, {}, 105.6, 1.5},
      {"100 km/h", false, kService, 100, {}, 88.0, 1.5},
      {"99 km/h", false, kService, 99, {}, 82.764, 1.5},
      {"exactly 80 km/h", false, kService, 80, {}, 66.88, 1.5},
      {"79 km/h", false, kService, 79, {}, 62.568, 3.0},
      {"60 km/h", false, kService, 60, {}, 47.52, 3.0},
      {"59 km/h", false, kService, 59, {}, 40.4976, 3.0},
      {"exactly 50 km/h", false, kService, 50, {}, 34.32, 3.0},
      {"49 km/h", false, kService, 49, {}, 31.0464, 5.4},
      {"exactly 30 km/h", false, kService, 30, {}, 19.008, 5.4},
      {"29 km/h", false, kService, 29, {}, 15.312, 5.4},
      {"no posted limit: class speed", false, kResidential, 0, {}, 19.008, 5.4},
      {"no class: unclassified 40 km/h", false, kNoClass, 0, {}, 25.344, 5.4},
      {"class missing from the table: 30 km/h", true, kResidential, 0, {}, 19.008, 5.4},
      {"cap below the driven speed", false, kMotorway, 130, 100.0f, 100.0, 1.5},
      {"cap above the driven speed", false, kMotorway, 130, 200.0f, 114.4, 1.5},
      {"cap 0 is no cap", false, kMotorway, 130, 0.0f, 114.4, 1.5},
      {"negative cap is no cap", false, kMotorway, 130, -5.0f, 114.4, 1.5},
      {"capped: delay still by the 80 km/h model speed", false, kService, 80, 20.0f, 20.0, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per case, because the cap set on the next line would otherwise carry into later
    // rows.
    EvProfile ev = c.sparse_table ? sparse : default_ev();
    ev.speed_cap_kmh = c.cap_kmh;
    const SimEdge sim = charging::sim_edge_for(edge_of(c.class_code, c.posted_kmh), 3, ev);
    EXPECT_EQ(sim.length_m, 1000.0);
    // For the first row: 3600 / 114.4 = 31.4685 s of driving plus the 1.5 s delay.
    EXPECT_NEAR(sim.time_s, 3600.0 / c.driven_kmh + c.delay_s, 1e-4);
  }
}

// CSR order:
//   node 0: e0 0->1 residential 1000 m, e1 0->1 motorway 2000 m (parallel)
//   node 1: e2 1->2 residential 500 m, e3 1->3 service (private), e4 1->4   out-degree 3
//   node 2: e5 2->3, e6 2->0 residential 1000 m                              out-degree 2
//   node 3: none
//   node 4: e7 4->5 residential 1000 m
//   node 5 (last node): e8 5->0, e9 5->1, e10 5->2 (access 3)                 out-degree 3
graph::MappedGraph junction_graph() {
  // Edges are added grouped by source node, which gives the indices e0 to e10 listed above.
  graph_writer::GraphSpec spec;
  for (int i = 0; i < 6; ++i) spec.add_node(47.0f + 0.001f * static_cast<float>(i), 8.0f, 500 + i);
  // Sets class and access on the edge just added; any edge not given an access keeps 0.
  const auto add = [&spec](std::uint32_t from, std::uint32_t to, double length_m, std::uint8_t road_class,
                           std::uint8_t access = 0) {
    const std::uint32_t e = spec.add_edge(from, to, length_m);
    spec.edges[e].road_class = road_class;
    spec.edges[e].access = access;
  };
  add(0, 1, 1000, kResidential);
  add(0, 1, 2000, kMotorway);
  add(1, 2, 500, kResidential);
  add(1, 3, 100, kService, 2);
  add(1, 4, 100, kMotorway);
  add(2, 3, 100, kResidential);
  add(2, 0, 1000, kResidential);
  add(4, 5, 1000, kResidential);
  add(5, 0, 100, kResidential);
  add(5, 1, 100, kResidential);
  add(5, 2, 100, kService, 3);
  return test_support::open_graph(spec);
}

// Residential at 0.88 x 30 x 0.72 = 19.008 km/h: 1000 m in 189.39394 s, 500 m
// in 94.69697 s; the delay 3 x 1.8 = 5.4 s. Energy of the default vehicle on
// flat residential road: 180 Wh/km plus drag 1000 x (8.3333 x (0.6 x 8.3333))
// / 3600 = 11.574 Wh per km.
constexpr SimEdge kKm{1000.0, 189.39394, 191.57407};
// kKm plus the 5.4 s residential delay: 189.39394 + 5.4 = 194.79394 s. The energy is unchanged,
// since the delay adds time only.
constexpr SimEdge kKmDelayed{1000.0, 194.79394, 191.57407};
constexpr SimEdge kHalfKm{500.0, 94.69697, 95.78704};
constexpr SimEdge kHalfKmDelayed{500.0, 100.09697, 95.78704};
// What a pair without an edge yields: a repeated node, an unconnected pair, or a node outside the
// graph.
constexpr SimEdge kZero{0.0, 0.0, 0.0};

TEST(BuildSimEdges, OneRecordPerSegment) {
  const graph::MappedGraph graph = junction_graph();
  const RoutingProfile ev(default_ev());
  const struct {
    const char* what;
    std::vector<std::uint32_t> path;
    std::vector<SimEdge> expected;
  } cases[] = {
      {"delay into out-degree 3, none into 2", {0, 1, 2}, {kKmDelayed, kHalfKm}},
      {"lower-indexed parallel edge; delay at the route's end", {0, 1}, {kKmDelayed}},
      {"last node of the graph counts edges up to the edge count", {4, 5}, {kKmDelayed}},
      {"repeated node gives a zero record, later indices kept", {1, 2, 2, 0}, {kHalfKm, kZero, kKm}},
      {"pairs without an edge", {0, 3, 2}, {kZero, kZero}},
      {"node beyond the graph", {0, 99, 0}, {kZero, kZero}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For path {0, 1, 2}, e0 arrives at node 1 (out-degree 3) and is delayed, while e2 arrives at
    // node 2 (out-degree 2) and is not. In every row, the record count is the path length minus
    // one, zero records included.
    const std::vector<SimEdge> sim = build_sim_edges(graph, c.path, ev);
    // Stops the case before the loop can index past a shorter result.
    ASSERT_EQ(sim.size(), c.expected.size());
    for (std::size_t i = 0; i < sim.size(); ++i) {
      SCOPED_TRACE(i);
      // Compared exactly, because every expected length is a whole number of metres.
      EXPECT_EQ(sim[i].length_m, c.expected[i].length_m);
      EXPECT_NEAR(sim[i].time_s, c.expected[i].time_s, 1e-4);
      EXPECT_NEAR(sim[i].energy_wh, c.expected[i].energy_wh, 1e-4);
    }
  }
}

TEST(BuildSimEdges, JunctionDelayFromTheMinimumOutDegree) {
  const graph::MappedGraph graph = junction_graph();
  const struct {
    std::uint32_t min_out_degree;
    std::vector<std::uint32_t> path;
    SimEdge expected;
  } cases[] = {
      {3, {0, 1}, kKmDelayed},  // out-degree 3: exactly the minimum
      {4, {0, 1}, kKm},
      {2, {1, 2}, kHalfKmDelayed},  // out-degree 2
      {3, {1, 2}, kHalfKm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.min_out_degree);
    EvProfile ev = default_ev();
    // A delay applies when the arrival node's out-degree is at least this minimum. Node 1
    // (out-degree 3) is delayed at minimum 3 but not at 4, and node 2 (out-degree 2) is delayed at
    // 2 but not at 3.
    ev.forecast_intersection_min_out_degree = c.min_out_degree;
    const std::vector<SimEdge> sim = build_sim_edges(graph, c.path, RoutingProfile(ev));
    ASSERT_EQ(sim.size(), 1u);
    EXPECT_NEAR(sim[0].time_s, c.expected.time_s, 1e-4);
  }
}

TEST(BuildSimEdges, NothingToSimulate) {
  const graph::MappedGraph graph = junction_graph();
  const std::vector<std::uint32_t> path = {0, 1, 2};
  // A car profile yields no records, even for a valid path.
  EXPECT_TRUE(build_sim_edges(graph, path, RoutingProfile(routing::CarProfile::car_short())).empty());
  const RoutingProfile ev(default_ev());
  // Paths of fewer than two nodes have no pair to simulate.
  EXPECT_TRUE(build_sim_edges(graph, std::vector<std::uint32_t>{0}, ev).empty());
  EXPECT_TRUE(build_sim_edges(graph, std::vector<std::uint32_t>{}, ev).empty());
}

}  // namespace
