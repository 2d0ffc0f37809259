#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "search/router.hpp"

namespace search_test {
namespace {

struct Hop {
  std::uint32_t from, to;
  std::uint8_t access;
};

struct AccessCase {
  std::string name;
  std::vector<Hop> hops;  // 100 m each, all nodes at one point
  std::uint32_t from, to;
  std::optional<double> cost;  // nullopt: no route
};

// Test names carry the case; keep ctest output free of byte dumps.
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << c.name;
}

class AccessTable : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTable, CostUnderEverySearch) {
  const AccessCase& c = GetParam();
  std::uint32_t n = 0;
  for (const Hop& h : c.hops) n = std::max({n, h.from + 1, h.to + 1});
  GraphBuilder b = points(n);
  for (const Hop& h : c.hops) b.edge(h.from, h.to, 100, {.access = h.access});
  const graph::MappedGraph g = b.build();
  for (const SearchFn search : kSearches) {
    const RouteOutcome r = search(g, c.from, c.to, car_profile(), kNoLimit);
    if (!c.cost) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->cost, *c.cost);
  }
}

std::vector<Hop> chain_with_middle(std::uint8_t access) {
  return {{0, 1, 0}, {1, 2, access}, {2, 3, 0}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccessTable,
    ::testing::Values(AccessCase{"PublicMiddle", chain_with_middle(0), 0, 3, 300},
                      // Private (1-3): ten times the cost away from the ends, plain at them.
                      AccessCase{"Private1Middle", chain_with_middle(1), 0, 3, 1200},
                      AccessCase{"Private2Middle", chain_with_middle(2), 0, 3, 1200},
                      AccessCase{"Private3Middle", chain_with_middle(3), 0, 3, 1200},
                      AccessCase{"Private1LeavingStart", chain_with_middle(1), 1, 3, 200},
                      AccessCase{"Private3EnteringEnd", chain_with_middle(3), 0, 2, 200},
                      // Destination-only (4): only at the ends.
                      AccessCase{"Code4Middle", chain_with_middle(4), 0, 3, std::nullopt},
                      AccessCase{"Code4LeavingStart", chain_with_middle(4), 1, 3, 200},
                      AccessCase{"Code4EnteringEnd", chain_with_middle(4), 0, 2, 200},
                      // 5-7: never.
                      AccessCase{"Code5AtStart", chain_with_middle(5), 1, 3, std::nullopt},
                      AccessCase{"Code6AtEnd", chain_with_middle(6), 0, 2, std::nullopt},
                      AccessCase{"Code7", chain_with_middle(7), 1, 2, std::nullopt},
                      // The start's island runs on over private out-edges: 1→2 lies inside
                      // it and costs plain; 3→4 lies in neither island and costs ten times.
                      AccessCase{
                          "StartIslandSpreads", {{0, 1, 2}, {1, 2, 2}, {2, 3, 0}, {3, 4, 2}, {4, 5, 0}}, 0, 5, 1400},
                      // The end's island follows the end's own private out-edges: 3→2 puts
                      // 2 in it, so the code-4 edge 1→2 touches it.
                      AccessCase{"EndIslandFollowsOutEdges", {{0, 1, 0}, {1, 2, 4}, {2, 3, 0}, {3, 2, 4}}, 0, 3, 300},
                      // ...but not the edges that lead into the end.
                      AccessCase{"EndIslandIgnoresInEdges", {{0, 1, 0}, {1, 2, 4}, {2, 3, 4}}, 0, 3, std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST(PrivateIsland, GrowsDepthFirstAndStopsAtTenThousand) {
  // Node 0 reaches 10,005 leaves over private edges, in edge order.
  graph_writer::GraphSpec spec;
  spec.version = 2;
  for (int i = 0; i <= 10'005; ++i) spec.add_node(0.0f, 0.0f, i);
  for (std::uint32_t i = 1; i <= 10'005; ++i) {
    graph_writer::EdgeSpec e;
    e.source = 0;
    e.target = i;
    e.length_dm = 10;
    e.access = 1;
    spec.edges.push_back(e);
  }
  const graph::MappedGraph g = test_support::open_graph(spec);
  const search::PrivateIsland island = search::private_island_from(g, 0);
  EXPECT_EQ(island.size(), 10'000u);
  EXPECT_TRUE(island.contains(0));
  EXPECT_TRUE(island.contains(9'999));
  EXPECT_FALSE(island.contains(10'000));

  // A leaf has no private way out: its island is itself.
  const search::PrivateIsland leaf = search::private_island_from(g, 5);
  EXPECT_EQ(leaf.size(), 1u);
  EXPECT_TRUE(leaf.contains(5));
}

TEST(PrivateIsland, TerminusEdgeTouchesEitherIsland) {
  GraphBuilder b = points(4);
  b.edge(0, 1, 1, {.access = 4});
  const graph::MappedGraph g = b.build();
  const search::PrivateIsland start = search::private_island_from(g, 0);  // {0, 1}
  const search::PrivateIsland end = search::private_island_from(g, 3);    // {3}
  EXPECT_TRUE(search::edge_is_terminus(start, end, 1, 2));
  EXPECT_TRUE(search::edge_is_terminus(start, end, 2, 3));
  EXPECT_FALSE(search::edge_is_terminus(start, end, 2, 2));
}

}  // namespace
}  // namespace search_test
