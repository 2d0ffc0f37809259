#include "search/nearest.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/geo.hpp"
#include "fixtures.hpp"
#include "graph/grid_subset.hpp"

namespace {

using graph_writer::GraphSpec;
using graph_writer::GridSpec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Point {
  double lat;
  double lon;
};

// Nodes 0.. at the given points on a 3 × 4 grid of 0.01° cells whose south-west
// corner is (-0.01, -0.01): cell (1, 1) spans [0, 0.01) × [0, 0.01).
graph::MappedGraph grid_graph(const std::vector<Point>& nodes, GridSpec grid = {0.01f, -0.01f, -0.01f, 3, 4}) {
  GraphSpec spec;
  for (const Point& p : nodes) spec.add_node(static_cast<float>(p.lat), static_cast<float>(p.lon), 0);
  spec.grid = grid;
  return test_support::open_graph(spec);
}

struct NearestCase {
  std::string name;
  std::vector<Point> nodes;
  Point query;
  double radius_m;
  std::optional<std::uint32_t> expected;
};

// Test names carry the case; keep ctest output free of byte dumps.
void PrintTo(const NearestCase& c, std::ostream* os) {
  *os << c.name;
}

class NearestTable : public ::testing::TestWithParam<NearestCase> {};

TEST_P(NearestTable, FindsExpectedNode) {
  const NearestCase& c = GetParam();
  const graph::MappedGraph g = grid_graph(c.nodes);
  const auto found = search::find_nearest(
      g, [](std::uint32_t) { return true; }, c.query.lat, c.query.lon, c.radius_m);
  if (!c.expected) {
    EXPECT_FALSE(found.has_value()) << "found node " << found->first;
    return;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, *c.expected);
  const auto [lat, lon] = g.node_lat_lon(*c.expected);
  EXPECT_DOUBLE_EQ(found->second, common::haversine_m(c.query.lat, c.query.lon, lat, lon));
}

// 0.00009° of latitude is about 10 m.
INSTANTIATE_TEST_SUITE_P(
    Cases, NearestTable,
    ::testing::Values(
        NearestCase{"QueryJustSouthOfGridFindsNothing",
                    {{-0.01 + 0.00009, 0.005}},
                    {-0.01 - 0.00009, 0.005},
                    5000,
                    std::nullopt},
        NearestCase{"QueryEastOfGridFindsNothing", {{0.005, 0.0299}}, {0.005, 0.0301}, 5000, std::nullopt},
        NearestCase{
            "ClosestOfSeveralInOwnCell", {{0.002, 0.002}, {0.005, 0.0052}, {0.008, 0.001}}, {0.005, 0.005}, 5000, 1},
        // Own cell's node (≈500 m) is farther than the boundary (≈445 m): the
        // south neighbour is searched and its node at ≈467 m wins.
        NearestCase{
            "NeighbourBeatsOwnCellBeyondBoundary", {{0.0085, 0.005}, {-0.0002, 0.005}}, {0.004, 0.005}, 5000, 1},
        NearestCase{"EmptyCellBetweenQueryAndNode", {{0.005, 0.012}}, {0.005, -0.005}, 5000, 0},
        NearestCase{"NodeBeyondRadius", {{0.005, 0.012}}, {0.005, -0.005}, 1000, std::nullopt},
        NearestCase{"ZeroRadiusMissesNodeOneMetreAway", {{0.00500899, 0.005}}, {0.005, 0.005}, 0, std::nullopt},
        NearestCase{"NaNLatitude", {{0.005, 0.005}}, {kNaN, 0.005}, 5000, std::nullopt},
        NearestCase{"NaNLongitude", {{0.005, 0.005}}, {0.005, kNaN}, 5000, std::nullopt},
        NearestCase{"NaNRadius", {{0.005, 0.005}}, {0.005, 0.005}, kNaN, std::nullopt}),
    [](const auto& test) { return test.param.name; });

TEST(Nearest, NodeAtExactlyTheRadiusIsAcceptedAndJustBeyondIsNot) {
  const graph::MappedGraph g = grid_graph({{0.0071, 0.0052}});
  const auto [lat, lon] = g.node_lat_lon(0);
  const double d = common::haversine_m(0.005, 0.005, lat, lon);
  const auto all = [](std::uint32_t) { return true; };
  const auto at_radius = search::find_nearest(g, all, 0.005, 0.005, d);
  ASSERT_TRUE(at_radius.has_value());
  EXPECT_EQ(at_radius->first, 0u);
  EXPECT_FALSE(search::find_nearest(g, all, 0.005, 0.005, std::nextafter(d, 0.0)).has_value());
}

TEST(Nearest, ZeroRadiusFindsNodeAtQueryPosition) {
  const graph::MappedGraph g = grid_graph({{0.006, 0.006}, {0.005, 0.005}});
  const auto [lat, lon] = g.node_lat_lon(1);
  const auto found = search::find_nearest(
      g, [](std::uint32_t) { return true; }, lat, lon, 0.0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, 1u);
  EXPECT_EQ(found->second, 0.0);
}

TEST(Nearest, FilterSkipsNodesAndSeesOnlyScannedCells) {
  // Query in cell (1, 1), 0.004° north of its south boundary. Node 0 is 55 m
  // away in the own cell, node 1 in the south neighbour, node 2 in the own
  // cell 330 m away.
  const graph::MappedGraph g = grid_graph({{0.0045, 0.005}, {-0.0002, 0.005}, {0.001, 0.005}});
  std::vector<std::uint32_t> offered;
  const auto all = [&](std::uint32_t node) {
    offered.push_back(node);
    return true;
  };
  const auto found = search::find_nearest(g, all, 0.004, 0.005, 5000);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, 0u);
  // Closer than the cell boundary: no neighbour cell is opened.
  EXPECT_EQ(offered, (std::vector<std::uint32_t>{0, 2}));

  offered.clear();
  const auto not_zero = [&](std::uint32_t node) {
    offered.push_back(node);
    return node != 0;
  };
  const auto second = search::find_nearest(g, not_zero, 0.004, 0.005, 5000);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, 2u);
  EXPECT_EQ(offered, (std::vector<std::uint32_t>{0, 2}));
}

// Dyadic cell sizes and coordinates are exact in f32, so mirrored nodes are at
// bit-identical distances.
constexpr double kCell = 1.0 / 128;

TEST(Nearest, TieInOwnCellGoesToNodeListedFirst) {
  const double q = 1.5 * kCell;
  const graph::MappedGraph g =
      grid_graph({{q, q + kCell / 4}, {q, q - kCell / 4}}, GridSpec{static_cast<float>(kCell), 0.0f, 0.0f, 3, 3});
  const auto found = search::find_nearest(
      g, [](std::uint32_t) { return true; }, q, q, 5000);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, 0u);
}

TEST(Nearest, TieAcrossCellsGoesToCellScannedFirst) {
  // The query sits in the middle of the empty cell (1, 1); node 0 in the east
  // neighbour and node 1 in the west neighbour mirror each other. Both cells
  // have the same bound, and the smaller column is scanned first.
  const double q = 1.5 * kCell;
  const graph::MappedGraph g =
      grid_graph({{q, q + 1.25 * kCell}, {q, q - 1.25 * kCell}}, GridSpec{static_cast<float>(kCell), 0.0f, 0.0f, 3, 3});
  const auto found = search::find_nearest(
      g, [](std::uint32_t) { return true; }, q, q, 5000);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, 1u);
}

TEST(Nearest, EmptyGridFindsNothing) {
  GraphSpec spec;
  spec.grid = GridSpec{0.01f, 0.0f, 0.0f, 0, 0};
  const graph::MappedGraph g = test_support::open_graph(spec);
  EXPECT_FALSE(search::find_nearest(
                   g, [](std::uint32_t) { return true; }, 0.0, 0.0, 5000)
                   .has_value());
}

// The search among a prebuilt subset of the grid answers what the search with
// the matching filter answers, node and distance, on random grids where many
// nodes share a position (ties) and most cells hold no kept node.
TEST(Nearest, SubsetOfTheGridAnswersAsTheFilterDoes) {
  std::mt19937 rng(11);
  // Nodes inside the 4 × 4 grid of 0.01° cells from (-0.01, -0.01); queries
  // inside and a little outside it.
  std::uniform_real_distribution<double> inside(-0.0099, 0.0299);
  std::uniform_real_distribution<double> around(-0.012, 0.032);
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<Point> nodes;
    for (int i = 0; i < 300; ++i) {
      // A third of the nodes repeat an earlier node's position.
      if (!nodes.empty() && rng() % 3 == 0) {
        nodes.push_back(nodes[rng() % nodes.size()]);
      } else {
        nodes.push_back({inside(rng), inside(rng)});
      }
    }
    const graph::MappedGraph g = grid_graph(nodes, GridSpec{0.01f, -0.01f, -0.01f, 4, 4});
    const std::uint32_t modulus = 2 + static_cast<std::uint32_t>(rng() % 20);
    const auto kept = [modulus](std::uint32_t node) { return (node * 2654435761u) % modulus == 0; };
    const graph::GridSubset subset = graph::GridSubset::build(g, kept);
    for (int q = 0; q < 50; ++q) {
      const double lat = around(rng);
      const double lon = around(rng);
      const double radius = rng() % 4 == 0 ? 5000.0 : 200.0 + static_cast<double>(rng() % 1500);
      const auto found = search::find_nearest(g, subset, lat, lon, radius);
      EXPECT_EQ(found, search::find_nearest(g, kept, lat, lon, radius)) << "trial " << trial << " query " << q;
      // Against every kept node: the least distance within the radius (a
      // query outside the grid finds nothing).
      const bool in_grid = lat >= -0.01 && lat < 0.03 && lon >= -0.01 && lon < 0.03;
      if (!in_grid) continue;
      std::optional<double> least;
      for (std::uint32_t v = 0; v < g.node_count(); ++v) {
        if (!kept(v)) continue;
        const auto [node_lat, node_lon] = g.node_lat_lon(v);
        const double d = common::haversine_m(lat, lon, node_lat, node_lon);
        if (d <= radius && (!least || d < *least)) least = d;
      }
      EXPECT_EQ(found.has_value(), least.has_value()) << "trial " << trial << " query " << q;
      if (found && least) {
        EXPECT_EQ(found->second, *least) << "trial " << trial << " query " << q;
      }
    }
  }
}

TEST(Nearest, SubsetOfAnotherGraphFindsNothing) {
  const graph::MappedGraph g = grid_graph({{0.004, 0.005}});
  const graph::MappedGraph same_file = grid_graph({{0.004, 0.005}});
  const auto all = [](std::uint32_t) { return true; };
  const graph::GridSubset subset = graph::GridSubset::build(g, all);
  EXPECT_TRUE(search::find_nearest(g, subset, 0.004, 0.005, 5000).has_value());
  EXPECT_FALSE(search::find_nearest(same_file, subset, 0.004, 0.005, 5000).has_value());
  EXPECT_FALSE(search::find_nearest(g, graph::GridSubset(), 0.004, 0.005, 5000).has_value());
}

TEST(Nearest, DistanceToCellBoundary) {
  // Query 0.004° north of the south side and 0.005° from west and east: the
  // south side is nearest, one 0.004° arc of a meridian away.
  const double south = common::haversine_m(0.004, 0.005, 0.0, 0.005);
  EXPECT_NEAR(south, 0.004 * 6371000.0 * M_PI / 180, 1e-6);
  EXPECT_EQ(search::dist_query_inside_cell_to_boundary_m(0.004, 0.005, 0.0, 0.01, 0.0, 0.01), south);
  // Bounds in either order.
  EXPECT_EQ(search::dist_query_inside_cell_to_boundary_m(0.004, 0.005, 0.01, 0.0, 0.01, 0.0), south);
}

}  // namespace
