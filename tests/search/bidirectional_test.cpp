#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "fixtures.hpp"
#include "search/router.hpp"
#include "search/search_common.hpp"

namespace search_test {
namespace {

std::vector<std::string> router_lines(const common::log::Capture& capture) {
  return capture.messages("quarvel_routing::router");
}

// 0 → 1 → 2, 100 m each.
graph::MappedGraph chain3() {
  GraphBuilder b = points(3);
  b.edge(0, 1, 100);
  b.edge(1, 2, 100);
  return b.build();
}

struct BudgetCase {
  std::uint64_t budget;
  std::optional<Path> path;  // nullopt: StepBudgetExceeded(budget)
  double cost;
  std::uint64_t steps;
};

TEST(Bidirectional, BudgetOnChain) {
  // Pops: forward 0, backward 2, forward 1 (the directions meet at 1).
  const std::vector<BudgetCase> cases = {
      {0, std::nullopt, 0, 0},    {1, std::nullopt, 0, 0},
      {2, std::nullopt, 0, 0},    {3, Path{0, 1, 2}, 200, 3},  // budget ends right after the meeting
      {4, Path{0, 1, 2}, 200, 4}, {kNoLimit, Path{0, 1, 2}, 200, 4},
  };
  const graph::MappedGraph g = chain3();
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.budget);
    common::log::Capture capture;
    const RouteOutcome r = search::find_route_bidirectional(g, 0, 2, car_profile(), c.budget);
    if (!c.path) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), RouteFindError::step_budget_exceeded(c.budget));
      EXPECT_EQ(router_lines(capture),
                std::vector<std::string>{"Route search hit step limit (" + std::to_string(c.budget) + " steps)"});
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->node_path, *c.path);
    EXPECT_EQ(r->cost, c.cost);
    EXPECT_EQ(r->steps, c.steps);
  }
}

TEST(Bidirectional, ForwardOnlyPathWhenBudgetEndsBeforeMeeting) {
  GraphBuilder b = points(2);
  b.edge(0, 1, 100);
  const graph::MappedGraph g = b.build();
  common::log::Capture capture;
  // One pop: forward takes node 0 and reaches node 1 before the backward side moves.
  const RouteOutcome r = search::find_route_bidirectional(g, 0, 1, car_profile(), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node_path, (Path{0, 1}));
  EXPECT_EQ(r->cost, 100.0);
  EXPECT_EQ(r->steps, 1u);
  EXPECT_EQ(router_lines(capture),
            (std::vector<std::string>{"Route search hit step limit (1 steps)",
                                      "Forward search DID reach end node with cost=100.0, using forward-only path"}));
}

TEST(Bidirectional, StartEqualsEnd) {
  const graph::MappedGraph g = chain3();
  {
    common::log::Capture capture;
    const RouteOutcome r = search::find_route_bidirectional(g, 1, 1, car_profile(), 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node_path, (Path{1}));
    EXPECT_EQ(r->cost, 0.0);
    EXPECT_EQ(r->steps, 0u);
    EXPECT_EQ(router_lines(capture),
              (std::vector<std::string>{"Route search hit step limit (0 steps)",
                                        "Forward search DID reach end node with cost=0.0, using forward-only path"}));
  }
  const RouteOutcome r = search::find_route_bidirectional(g, 1, 1, car_profile(), 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node_path, (Path{1}));
  EXPECT_EQ(r->steps, 1u);
}

TEST(Bidirectional, DiamondTakesCheaperBranchAfterImprovingASettledNode) {
  // 0→1 300, 0→2 100, 2→1 100, 1→3 100. Forward: 0, 2, 1; backward: 3, 1, 2.
  GraphBuilder b = points(4);
  b.edge(0, 1, 300);
  b.edge(0, 2, 100);
  b.edge(2, 1, 100);
  b.edge(1, 3, 100);
  const graph::MappedGraph g = b.build();
  const RouteOutcome r = search::find_route_bidirectional(g, 0, 3, car_profile(), kNoLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node_path, (Path{0, 2, 1, 3}));
  EXPECT_EQ(r->cost, 300.0);
  EXPECT_EQ(r->steps, 6u);
}

TEST(Bidirectional, DisconnectedNodesHaveNoRoute) {
  const graph::MappedGraph g = points(2).build();
  common::log::Capture capture;
  const RouteOutcome r = search::find_route_bidirectional(g, 0, 1, car_profile(), kNoLimit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RouteFindError::no_route());
  EXPECT_TRUE(router_lines(capture).empty());
}

TEST(Bidirectional, ErrorTexts) {
  EXPECT_EQ(RouteFindError::no_route().message(),
            "No drivable route found between these points on the loaded map (disconnected network or impassable "
            "roads).");
  EXPECT_EQ(RouteFindError::step_budget_exceeded(2000000).message(),
            "Route search hit the step budget (2000000). The trip may be too long for this limit\u2014try increasing "
            "MaxSteps or splitting into shorter legs.");
  EXPECT_EQ(fmt::format("{}", RouteFindError::step_budget_exceeded(7)),
            RouteFindError::step_budget_exceeded(7).message());
}

TEST(Bidirectional, PostMeetingCapStopsAfterStalePops) {
  // S→E 100 km directly, and 20 nodes X each reached from S by 65,535
  // parallel edges of falling length (6553.5 m down to 0.1 m), each an
  // improvement and so a queue entry. The directions meet at E on the second
  // pop; then the forward side keeps popping entries of X that are already
  // settled, all cheaper than the meeting cost, until the cap ends it.
  graph_writer::GraphSpec spec;
  spec.version = 2;
  for (int i = 0; i < 22; ++i) spec.add_node(0.0f, 0.0f, i);
  spec.add_edge(0, 1, 100000.0);
  for (std::uint32_t x = 2; x < 22; ++x) {
    for (std::uint32_t dm = 65535; dm >= 1; --dm) {
      graph_writer::EdgeSpec e;
      e.source = 0;
      e.target = x;
      e.length_dm = static_cast<std::uint16_t>(dm);
      spec.edges.push_back(e);
    }
  }
  for (std::uint32_t x = 2; x < 22; ++x) spec.add_edge(x, 1, 100000.0);
  const graph::MappedGraph g = test_support::open_graph(spec);

  common::log::Capture capture;
  const RouteOutcome r = search::find_route_bidirectional(g, 0, 1, car_profile(), kNoLimit);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node_path, (Path{0, 1}));
  EXPECT_EQ(r->cost, 100000.0);
  // Meeting at pop 2; stop once more than 1,200,000 pops followed it.
  EXPECT_EQ(r->steps, 1'200'003u);
  EXPECT_EQ(router_lines(capture),
            std::vector<std::string>{
                "Bidirectional A*: stopping after 1200000 post-meeting expansions (best cost 100000.0)"});
}

TEST(Bidirectional, AvoidedTollEdgeIsNeverTaken) {
  // 0→1→3 is a German toll road (200 m); 0→2→3 is free (300 m).
  GraphBuilder b = points(4);
  b.edge(0, 1, 100, {.toll = true, .country = 5});
  b.edge(1, 3, 100);
  b.edge(0, 2, 150);
  b.edge(2, 3, 150);
  const graph::MappedGraph g = b.build();
  routing::RoutingProfile avoid = car_profile();
  avoid.avoid_tolls()["DE"] = true;
  const RouteOutcome plain = search::find_route_bidirectional(g, 0, 3, car_profile(), kNoLimit);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->node_path, (Path{0, 1, 3}));
  const RouteOutcome avoided = search::find_route_bidirectional(g, 0, 3, avoid, kNoLimit);
  ASSERT_TRUE(avoided.has_value());
  EXPECT_EQ(avoided->node_path, (Path{0, 2, 3}));
  EXPECT_EQ(avoided->cost, 300.0);
  EXPECT_FALSE(search::find_route_bidirectional(g, 0, 1, avoid, kNoLimit).has_value());
}

TEST(AllSearches, StartOrEndBeyondGraphHasNoRoute) {
  const graph::MappedGraph g = chain3();
  const auto car = car_profile();
  EXPECT_EQ(search::find_route_with_approach(g, 3, 0, car, 10, std::nullopt).error(), RouteFindError::no_route());
  EXPECT_EQ(search::find_route_bidirectional(g, 0, 99, car, 10).error(), RouteFindError::no_route());
  EXPECT_EQ(search::find_route_edge_based(g, 99, 0, car, 10, std::nullopt).error(), RouteFindError::no_route());
  EXPECT_EQ(search::find_route_triple_restricted(g, 0, 3, car, 10, std::nullopt).error(), RouteFindError::no_route());
}

// A search for a cancelled call ends before its first step (its next checkpoint
// is every kCancelCheckSteps steps), without a log line; a live cancellation
// in scope changes nothing.
TEST(AllSearches, CancelledCallEndsTheSearch) {
  const graph::MappedGraph g = chain3();
  const auto car = car_profile();
  for (const SearchFn search : kSearches) {
    common::Cancellation cancellation;
    common::CancelScope scope(&cancellation);
    const RouteOutcome live = search(g, 0, 2, car, kNoLimit);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->node_path, (Path{0, 1, 2}));

    cancellation.cancel();
    common::log::Capture capture;
    EXPECT_EQ(search(g, 0, 2, car, kNoLimit).error(), RouteFindError::cancelled());
    EXPECT_EQ(search(g, 1, 1, car, kNoLimit).error(), RouteFindError::cancelled());
    EXPECT_TRUE(router_lines(capture).empty());
  }
  EXPECT_EQ(RouteFindError::cancelled().message(), "Route search cancelled: the call it served was cancelled.");
}

TEST(AllSearches, DamagedNegativeAndNaNLengthsAreImpassable) {
  // 0 ⇄ 1 is a cycle of -5 m edges and 0 → 2 is NaN m (long-length entries a
  // writer should never produce). Without a floor the searches that have no
  // closed set would improve 0 and 1 around the cycle for ever.
  GraphBuilder b = points(4);
  b.edge(0, 1, -5);
  b.edge(1, 0, -5);
  b.edge(0, 2, std::numeric_limits<double>::quiet_NaN());
  b.edge(0, 3, 100);
  b.edge(3, 2, 100);
  b.edge(1, 2, 1);
  const graph::MappedGraph g = b.build();
  for (SearchFn search : kSearches) {
    const RouteOutcome r = search(g, 0, 2, car_profile(), kNoLimit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node_path, (Path{0, 3, 2}));
    EXPECT_EQ(r->cost, 200.0);
    EXPECT_FALSE(search(g, 0, 1, car_profile(), kNoLimit).has_value());
  }
}

TEST(AllSearches, NaNCoordinatesStillGiveTheCheapestRoute) {
  // Nodes 1 and 3 of a ladder get a NaN latitude in the file. Their lower
  // bound counts as 0 rather than NaN, so they keep their place in the queues
  // and the cheapest route (through both) is still found.
  graph_writer::GraphSpec spec;
  spec.version = 7;
  for (int i = 0; i < 5; ++i) spec.add_node(0.0f, 0.0001f * static_cast<float>(i), 100 + i);
  spec.add_edge(0, 1, 100);
  spec.add_edge(0, 2, 250);
  spec.add_edge(1, 2, 100);
  spec.add_edge(1, 3, 300);
  spec.add_edge(2, 3, 100);
  spec.add_edge(2, 4, 300);
  spec.add_edge(3, 4, 100);
  const graph::MappedGraph g = test_support::open_graph(spec, [](graph_writer::GraphFile& f) {
    for (std::uint32_t node : {1u, 3u}) {
      graph_writer::put_f32(f.bytes, f.layout.node_record_pos(node), std::numeric_limits<float>::quiet_NaN());
    }
  });
  ASSERT_TRUE(std::isnan(g.node_lat_lon(1).first));
  for (SearchFn search : kSearches) {
    for (const auto& p : {car_profile(), ev_profile()}) {
      const RouteOutcome r = search(g, 0, 4, p, kNoLimit);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->node_path, (Path{0, 1, 2, 3, 4}));
    }
  }
}

TEST(QueueOrder, NaNRanksAfterEveryNumber) {
  using search::detail::key_less;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(key_less(1.0, 2.0));
  EXPECT_FALSE(key_less(2.0, 1.0));
  EXPECT_TRUE(key_less(inf, nan));
  EXPECT_TRUE(key_less(-inf, nan));
  EXPECT_FALSE(key_less(nan, inf));
  EXPECT_FALSE(key_less(nan, nan));  // irreflexive: all NaNs are equivalent
  EXPECT_FALSE(key_less(-0.0, 0.0));
  EXPECT_FALSE(key_less(0.0, -0.0));
}

}  // namespace
}  // namespace search_test
