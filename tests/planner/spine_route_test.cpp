/*
 * Tests try_spine_global_route on a line of ten nodes: a route within one cluster, access legs
 * joined to the stitched spine, loop removal switched by the kDisableLoopRemovalEnv variable
 * together with its stderr line, and the error message of each stage. ScopedEnv sets a variable
 * for one scope and restores it afterwards. Line builds the graph and opens its two-cluster
 * overlay. Searches are recorded through the shared recording wrapper or failed for one node pair.
 */
#include "planner/spine_route.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace planner_test {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before setenv, because setenv may overwrite the
    // storage that getenv's pointer refers to.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// A line of ten nodes, 0 - 1 - ... - 9, 1000 m two-way edges, 0.01° apart.
// Skeleton: node 0 (cluster 0), nodes 6 and 9 (cluster 1).
// Candidates: 0 -> 6 (cluster 0 to 1) and back.
struct Line {
  TempDir dir;
  graph::MappedGraph graph;
  spine::SpineOverlay spine;

  static graph::MappedGraph build() {
    GraphBuilder b;
    // At the equator, 0.01° is about 1.1 km, so node i lies about 1.1·i km east of node 0.
    for (int i = 0; i < 10; ++i) b.node(0.0f, 0.01f * static_cast<float>(i));
    for (std::uint32_t i = 0; i + 1 < 10; ++i) b.two_way(i, i + 1, 1000);
    return b.build();
  }
  static spine_writer::OverlayContent content() {
    spine_writer::OverlayContent c;
    // Cluster 1's position is node 7's, between its members 6 and 9.
    c.clusters = {{0.0f, 0.0f, {0}}, {0.0f, 0.07f, {6, 9}}};
    // The route's cost is the sum of its searches, so these candidate costs do not show up in it.
    c.candidates = {{.entry_node = 0, .exit_node = 6, .cost_shortest = 6000, .cost_car = 1, .cost_ev = 1},
                    {.entry_node = 6, .exit_node = 0, .cost_shortest = 6000, .cost_car = 1, .cost_ev = 1}};
    c.macro_adjacency = {{{1, 0}}, {{0, 1}}};
    return c;
  }
  Line() : graph(build()), spine(planner_test::open_overlay(dir, content(), graph)) {}
};

TEST(SpineRoute, SkeletonNodesOfOneClusterNeedOneSearch) {
  Line f;
  std::vector<SearchCall> calls;
  // Start 6 and end 9 are both in cluster 1, so a single search with the caller's budget of 50
  // covers the whole route.
  const auto r = planner::try_spine_global_route(f.graph, f.spine, car_short(), 6, 9, 50, recording(calls));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(calls, (std::vector<SearchCall>{{6, 9, 50, false, 0}}));
  EXPECT_EQ(r->node_path, (Path{6, 7, 8, 9}));
  EXPECT_DOUBLE_EQ(r->cost, 3000.0);
  EXPECT_EQ(r->energy_wh, 0.0);
}

TEST(SpineRoute, AccessLegsAndLoopRemoval) {
  // Start 2 snaps back to skeleton node 0 (2.2 km; node 6 is 4.4 km away), so
  // the joined path 2 1 0 1 2 3 4 5 6 7 runs through the start twice.
  Line f;
  ScopedEnv env(planner::kDisableLoopRemovalEnv, std::nullopt);
  std::vector<SearchCall> calls;
  ::testing::internal::CaptureStderr();
  // End 7 snaps to skeleton node 6, which is one edge away against three for node 9. The end leg
  // therefore runs from 6, and the spine runs from 0 to 6.
  const auto r = planner::try_spine_global_route(f.graph, f.spine, car_short(), 2, 7, 1000, recording(calls));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().full();
  const std::vector<SearchCall> expected = {
      {2, 0, 1000, false, 0},      // start leg
      {6, 7, 1000, false, 0},      // end leg, from the spine end
      {0, 0, 1000, false, 0},      // stitched spine: to the entry,
      {0, 6, 1000, false, 0},      // along the candidate,
      {6, 6, 1000, true, osm(5)},  // to the spine end
  };
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(r->node_path, (Path{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(r->osm_node_ids, (std::vector<std::int64_t>{osm(2), osm(3), osm(4), osm(5), osm(6), osm(7)}));
  EXPECT_DOUBLE_EQ(r->distance_m, 5000.0);
  // The sum is 2000 (2 to 0) + 1000 (6 to 7) + 0 + 6000 (0 to 6) + 0 = 9000. The distance counts
  // only the five edges left after removal.
  EXPECT_DOUBLE_EQ(r->cost, 9000.0);  // the searches' sum, loop included
  EXPECT_NEAR(r->travel_time_s, 5 * 120.0, 1e-3);
  EXPECT_EQ(err, "[spine-overlay] stitch::remove_path_loops collapsed 10 \u2192 6 nodes (4 removed)\n");
}

TEST(SpineRoute, LoopRemovalSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool removes;
  };
  // Removal stays on when the variable is unset or set to "0" or to the third value. It is off for
  // the last three values.
  const Case cases[] = {
      {std::nullopt, true}, {"0", true}, {"\xff\xfe", true}, {"", false}, {"1", false}, {"false", false},
  };
  Line f;
  for (const Case& c : cases) {
    ScopedEnv env(planner::kDisableLoopRemovalEnv, c.value);
    ::testing::internal::CaptureStderr();
    const auto r = planner::try_spine_global_route(f.graph, f.spine, car_short(), 2, 7, 1000);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    const std::string label = c.value ? "'" + *c.value + "'" : "unset";
    if (c.removes) {
      EXPECT_EQ(r->node_path.size(), 6u) << label;
      EXPECT_NE(err.find("collapsed 10"), std::string::npos) << label;
    } else {
      EXPECT_EQ(r->node_path, (Path{2, 1, 0, 1, 2, 3, 4, 5, 6, 7})) << label;
      // Without removal, all nine edges of the joined path count.
      EXPECT_DOUBLE_EQ(r->distance_m, 9000.0);
      EXPECT_EQ(err,
                "[spine-overlay] stitch::remove_path_loops SKIPPED via ORVEN_DISABLE_LOOP_REMOVAL (10 nodes "
                "preserved)\n")
          << label;
    }
  }
}

TEST(SpineRoute, NothingPrintedWithoutLoops) {
  Line f;
  ScopedEnv env(planner::kDisableLoopRemovalEnv, std::nullopt);
  ::testing::internal::CaptureStderr();
  const auto r = planner::try_spine_global_route(f.graph, f.spine, car_short(), 1, 7, 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node_path, (Path{1, 0, 1, 2, 3, 4, 5, 6, 7}));  // 1 0 1 is a return, not a loop
  // The cost is 1000 (1 to 0) + 6000 (0 to 6) + 1000 (6 to 7).
  EXPECT_DOUBLE_EQ(r->cost, 8000.0);
}

TEST(SpineRoute, FailureMessages) {
  Line f;
  // Builds a search that fails only for the one node pair given and runs the real search
  // otherwise.
  const auto fail_when = [](std::uint32_t bad_from, std::uint32_t bad_to) -> planner::RouteSearch {
    return [=](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to, const routing::RoutingProfile& p,
               std::uint64_t steps, std::optional<std::int64_t> approach) -> search::RouteOutcome {
      if (from == bad_from && to == bad_to) return common::unexpected(search::RouteFindError::no_route());
      return search::find_route_with_approach(g, from, to, p, steps, approach);
    };
  };
  const std::string no_route =
      "No drivable route found between these points on the loaded map (disconnected network or impassable roads).";
  struct Case {
    std::uint32_t start, end;
    planner::RouteSearch search;
    std::string message;
  };
  // The three failures hit, in order, the start leg (2 to 0), the end leg (6 to 7) and a
  // same-cluster route (6 to 9). Each of these gets its stage's prefix.
  const Case cases[] = {
      {2, 7, fail_when(2, 0), "A* start\u2192skeleton: " + no_route},
      {2, 7, fail_when(6, 7), "A* skeleton\u2192end: " + no_route},
      {6, 9, fail_when(6, 9), "A* same-cluster: " + no_route},
      {1, 7, fail_when(0, 6), no_route},  // inside the stitched spine: no prefix
  };
  for (const Case& c : cases) {
    const auto r = planner::try_spine_global_route(f.graph, f.spine, car_short(), c.start, c.end, 1000, c.search);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.message});
  }
}

TEST(SpineRoute, ClusterAndSkeletonFailures) {
  Line f;
  spine_writer::OverlayContent one_way = Line::content();
  // Cluster 1 has no link back to cluster 0. Start 7 snaps into cluster 1 and end 1 into cluster
  // 0, so the macro search cannot connect them.
  one_way.macro_adjacency = {{{1, 0}}, {}};
  const auto east_only = planner_test::open_overlay(f.dir, one_way, f.graph, "east_only.bin");
  const auto r = planner::try_spine_global_route(f.graph, east_only, car_short(), 7, 1, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "macro spine search could not connect clusters 1 -> 0");

  spine_writer::OverlayContent empty = Line::content();
  // With no members, skeleton snapping fails at every radius up to 150 km before any cluster
  // search.
  empty.clusters = {{0.0f, 0.0f, {}}, {0.0f, 0.07f, {}}};
  const auto no_skeleton = planner_test::open_overlay(f.dir, empty, f.graph, "empty.bin");
  const auto e = planner::try_spine_global_route(f.graph, no_skeleton, car_short(), 7, 1, 1000);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "no skeleton node near start (searched up to 150 km)");
}

}  // namespace
}  // namespace planner_test
