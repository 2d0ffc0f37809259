// Rows costed once for the server's profile: request copies of the profile
// share them (tolls avoided per request included), and a profile that costs
// edges differently, or another graph, never reads them.

#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/router.hpp"

namespace search_test {
namespace {

// 0→1→3 is a German toll motorway (2 km), 0→2→3 a free residential road (3 km).
GraphBuilder toll_or_free() {
  GraphBuilder b;
  for (int i = 0; i < 4; ++i) b.node(47.0 + 0.001 * i, 11.0);
  b.edge(0, 1, 1000, {.toll = true, .country = 5, .road_class = 0});
  b.edge(1, 3, 1000, {.road_class = 0});
  b.edge(0, 2, 1500);
  b.edge(2, 3, 1500);
  return b;
}

routing::RoutingProfile prepared(const graph::MappedGraph& g, routing::RoutingProfile profile) {
  EXPECT_TRUE(routing::attach_costed_adjacency(profile, g).has_value());
  return profile;
}

TEST(CostedRows, RequestCopiesShareThemAndAvoidTollsPerRequest) {
  const graph::MappedGraph g = toll_or_free().build();
  for (const routing::RoutingProfile& base : {prepared(g, car_profile()), prepared(g, ev_profile())}) {
    ASSERT_NE(base.costed_adjacency_for(g), nullptr);
    routing::RoutingProfile avoiding = base;
    avoiding.avoid_tolls()["DE"] = true;
    EXPECT_EQ(avoiding.costed_adjacency_for(g), base.costed_adjacency_for(g));

    const RouteOutcome plain = search::find_route_bidirectional(g, 0, 3, base, kNoLimit);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->node_path, (Path{0, 1, 3}));
    const RouteOutcome avoided = search::find_route_bidirectional(g, 0, 3, avoiding, kNoLimit);
    ASSERT_TRUE(avoided.has_value());
    EXPECT_EQ(avoided->node_path, (Path{0, 2, 3}));
    EXPECT_FALSE(search::find_route_bidirectional(g, 0, 1, avoiding, kNoLimit).has_value());
  }
}

TEST(CostedRows, AProfileThatCostsEdgesDifferentlyUsesItsOwnCosts) {
  const graph::MappedGraph g = toll_or_free().build();
  const routing::RoutingProfile base = prepared(g, ev_profile());
  // Motorways slowed to a crawl: the time term makes the toll motorway the dearer way.
  routing::RoutingProfile slow = base;
  slow.ev()->speed_table.set("motorway", 5.0f);
  EXPECT_EQ(slow.costed_adjacency_for(g), nullptr);
  const RouteOutcome route = search::find_route_bidirectional(g, 0, 3, slow, kNoLimit);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->node_path, (Path{0, 2, 3}));

  // Fields the routing cost does not read keep the rows.
  routing::RoutingProfile capped = base;
  capped.ev()->speed_cap_kmh = 80.0f;
  capped.ev()->energy_scale = 1.3;
  EXPECT_NE(capped.costed_adjacency_for(g), nullptr);

  // Nor does a car profile find rows built for an electric vehicle.
  routing::RoutingProfile car = car_profile();
  car.attach_costed_adjacency(*routing::CostedAdjacency::build(g, ev_profile()));
  EXPECT_EQ(car.costed_adjacency_for(g), nullptr);
}

TEST(CostedRows, RowsServeOnlyTheGraphTheyWereBuiltFor) {
  const GraphBuilder b = toll_or_free();
  const graph::MappedGraph g = b.build();
  const graph::MappedGraph twin = b.build();
  const routing::RoutingProfile profile = prepared(g, car_profile());
  EXPECT_NE(profile.costed_adjacency_for(g), nullptr);
  EXPECT_EQ(profile.costed_adjacency_for(twin), nullptr);
  const RouteOutcome route = search::find_route_bidirectional(twin, 0, 3, profile, kNoLimit);
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(route->node_path, (Path{0, 1, 3}));
}

}  // namespace
}  // namespace search_test
