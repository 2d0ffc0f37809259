/*
 * Tests the node filters and the snapping built on them. is_routable_node and is_local_node are
 * checked per node. snap_global_routable and snap_charger_local are checked with the radii they
 * try, and nearest_skeleton_node against small overlays. FilterGraph sets road classes and
 * main-component membership by hand. NearestSearch stubs record each radius requested and probe
 * the filter they are given. FarGraph places nodes 120 km and 160 km from the origin around the
 * 150 km limit.
 */
#include "planner/snap.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fixtures.hpp"

namespace {

using test_support::GraphBuilder;
using test_support::TempDir;

// These are road class codes passed to GraphBuilder edges.
constexpr std::uint8_t kMotorway = 0;
constexpr std::uint8_t kTrunkLink = 3;
constexpr std::uint8_t kResidential = 11;

// Nodes east of the query point (0, 0), membership of the main component set
// by hand:
//   0 (55 m)   in-edges only            member
//   1 (111 m)  motorway out-edge only   member
//   2 (334 m)  residential out-edge     not a member
//   3 (556 m)  residential out-edge     member
//   4 (778 m)  trunk_link, residential  member
//   5 (1001 m) out-edge without class   member
//   6 (1224 m) no edges                 member
struct FilterGraph {
  graph::MappedGraph graph;

  static graph::MappedGraph build() {
    GraphBuilder b;
    // The nodes run east along the equator at growing distances, as listed in the table above.
    for (float lon : {0.0005f, 0.001f, 0.003f, 0.005f, 0.007f, 0.009f, 0.011f}) b.node(0.0f, lon);
    b.edge(1, 0, 60, {.road_class = kMotorway});
    b.edge(2, 3, 220, {.road_class = kResidential});
    b.edge(3, 2, 220, {.road_class = kResidential});
    b.edge(4, 3, 220, {.road_class = kTrunkLink});
    b.edge(4, 3, 220, {.road_class = kResidential});
    // 200 is a class code without a name, which the filters treat as local.
    b.edge(5, 4, 220, {.road_class = 200});
    // One membership flag per node, where node 2 alone is outside the main component.
    b.spec.main_component = std::vector<std::uint8_t>{1, 1, 0, 1, 1, 1, 1};
    return b.build();
  }
  FilterGraph() : graph(build()) {}
};

TEST(NodeFilters, RoutableAndLocalPerNode) {
  FilterGraph f;
  struct Case {
    std::uint32_t node;
    bool routable;
    bool local;
  };
  // A node is routable when it is in the main component and has any edge, in or out, so node 6
  // with no edges is not. A node is local only when it is also routable and has an out-edge of a
  // local class. A motorway-only node is not local, and node 2 has a residential edge but is
  // outside the component.
  const Case cases[] = {
      {0, true, false},                                     // in-edges only
      {1, true, false},                                     // motorway only
      {2, false, false}, {3, true, true}, {4, true, true},  // the residential edge after the trunk link counts
      {5, true, true},                                      // a class code without name is local
      {6, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::is_routable_node(f.graph, c.node), c.routable) << "node " << c.node;
    EXPECT_EQ(planner::is_local_node(f.graph, c.node), c.local) << "node " << c.node;
  }
}

TEST(Snapping, EachFilterPicksItsNearestNode) {
  FilterGraph f;
  // Node 0 at 55 m is found within 5000 m but not within 50 m.
  EXPECT_EQ(planner::snap_global_routable(f.graph, 0.0, 0.0, 5000.0), 0u);
  EXPECT_EQ(planner::snap_global_routable(f.graph, 0.0, 0.0, 50.0), std::nullopt);
  // The motorway node 1 is closer, but only node 3 is on a local road.
  EXPECT_EQ(planner::snap_charger_local(f.graph, 0.0, 0.0, 1500.0), 3u);
  // Node 3 lies at 556 m, outside 500 m.
  EXPECT_EQ(planner::snap_charger_local(f.graph, 0.0, 0.0, 500.0), std::nullopt);
}

TEST(Snapping, ChargerRadiusLadder) {
  FilterGraph f;
  struct Case {
    double max_radius_m;
    std::vector<double> radii;
  };
  // The charger search climbs the fixed steps 150, 300, 600, 1000, 1500, 2500 and 5000 that lie
  // below the maximum, then ends at the maximum itself. A maximum under 150 gives just one search.
  // A radius of zero or below gives none.
  const Case cases[] = {
      {0.0, {}},
      {-5.0, {}},
      {100.0, {100}},
      {1200.0, {150, 300, 600, 1000, 1200}},
      {1500.0, {150, 300, 600, 1000, 1500}},
      {5000.0, {150, 300, 600, 1000, 1500, 2500, 5000}},
      {8000.0, {150, 300, 600, 1000, 1500, 2500, 5000, 8000}},
  };
  for (const Case& c : cases) {
    std::vector<double> radii;
    // This stub never finds a node, so every radius of the ladder is tried and recorded.
    const planner::NearestSearch never_finds = [&](search::NodeFilterRef, double, double, double r) {
      radii.push_back(r);
      return search::NearestCandidate{};
    };
    EXPECT_EQ(planner::snap_charger_local(f.graph, 0.0, 0.0, c.max_radius_m, never_finds), std::nullopt);
    EXPECT_EQ(radii, c.radii) << "max " << c.max_radius_m;
  }
}

TEST(Snapping, FirstSearchThatFindsDecides) {
  FilterGraph f;
  std::vector<double> radii;
  const planner::NearestSearch finds_from_600 = [&](search::NodeFilterRef filter, double, double, double r) {
    radii.push_back(r);
    EXPECT_TRUE(filter(3));
    EXPECT_FALSE(filter(1));
    // This stub finds node 3 from 600 m on, so the ladder stops at the first radius that succeeds.
    return r >= 600 ? search::NearestCandidate{{3u, 556.0}} : search::NearestCandidate{};
  };
  EXPECT_EQ(planner::snap_charger_local(f.graph, 0.0, 0.0, 5000.0, finds_from_600), 3u);
  EXPECT_EQ(radii, (std::vector<double>{150, 300, 600}));

  radii.clear();
  const planner::NearestSearch routable = [&](search::NodeFilterRef filter, double, double, double r) {
    radii.push_back(r);
    EXPECT_TRUE(filter(0));
    EXPECT_FALSE(filter(2));
    return search::NearestCandidate{};
  };
  EXPECT_EQ(planner::snap_global_routable(f.graph, 0.0, 0.0, 5000.0, routable), std::nullopt);
  // Routable snapping makes one search at the full radius instead of a ladder.
  EXPECT_EQ(radii, (std::vector<double>{5000}));
}

// Node 0 at the origin, node 1 120 km east of it, node 2 160 km west.
struct FarGraph {
  TempDir dir;
  graph::MappedGraph graph;
  static graph::MappedGraph build() {
    GraphBuilder b;
    b.spec.cell_size_deg = 0.5f;
    b.node(0.0f, 0.0f);
    b.node(0.0f, 1.0792f);   // 120.0 km
    b.node(0.0f, -1.4389f);  // 160.0 km
    b.two_way(0, 1, 120000);
    b.two_way(0, 2, 160000);
    return b.build();
  }
  FarGraph() : graph(build()) {}

  spine::SpineOverlay overlay_with_members(std::vector<std::uint32_t> members, const char* name) {
    spine_writer::OverlayContent c;
    c.clusters = {{0.0f, 0.0f, std::move(members)}};
    // open_overlay takes the node and edge counts from this graph.
    return planner_test::open_overlay(dir, c, graph, name);
  }
};

TEST(SkeletonSnapping, FourRadiiUpTo150Km) {
  FarGraph f;
  const auto empty = f.overlay_with_members({}, "empty.bin");
  std::vector<double> radii;
  const planner::NearestSearch recording = [&](search::NodeFilterRef filter, double lat, double lon, double r) {
    radii.push_back(r);
    return search::find_nearest(f.graph, filter, lat, lon, r);
  };
  EXPECT_EQ(planner::nearest_skeleton_node(f.graph, empty, 0, recording), std::nullopt);
  // An empty skeleton makes all four radii fail, up to 150 km.
  EXPECT_EQ(radii, (std::vector<double>{5000, 15000, 50000, 150000}));

  EXPECT_EQ(planner::nearest_skeleton_node(f.graph, f.overlay_with_members({1}, "east.bin"), 0), 1u);
  // Node 2 at 160 km lies beyond the largest radius, so it is not found.
  EXPECT_EQ(planner::nearest_skeleton_node(f.graph, f.overlay_with_members({2}, "west.bin"), 0), std::nullopt);
  // A skeleton node is its own nearest.
  EXPECT_EQ(planner::nearest_skeleton_node(f.graph, f.overlay_with_members({0, 1}, "both.bin"), 0), 0u);
}

}  // namespace
