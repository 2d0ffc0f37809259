/*
 * Tests the planner's search over clusters of a spine overlay. candidate_routing_cost returns the
 * candidate's stored cost for the profile, or kMaxCost when the index is past the table or the
 * candidate crosses a country whose tolls are avoided. macro_dijkstra walks macro_adjacency from a
 * start cluster to a goal cluster and returns the cluster chain with the candidate index of each
 * hop, or nullopt. Each test builds overlay content, writes and opens it through OverlayFixture,
 * and compares results per profile.
 */
#include "planner/cluster_search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "fixtures.hpp"

namespace planner_test {
namespace {

using planner::ClusterPath;
using planner::kMaxCost;
using spine::Candidate;

constexpr std::uint64_t kAustria = 1ull << 0;  // country bit of "AT"

// Clearing shortest makes the profile cost by cost_car, as the travel-time cases show.
routing::RoutingProfile car_time() {
  routing::CarProfile car = routing::CarProfile::car_short();
  car.shortest = false;
  return car;
}
// Sets the per-country avoid flag in the profile's toll map; codes are passed as written.
routing::RoutingProfile with_tolls(routing::RoutingProfile p, std::initializer_list<std::pair<const char*, bool>> t) {
  for (const auto& [code, avoid] : t) p.avoid_tolls()[code] = avoid;
  return p;
}

// A mask of 0 means the candidate crosses no country, so no toll setting can block it.
Candidate cand(std::uint32_t entry, std::uint32_t exit, float shortest, float car, float ev, std::uint64_t mask = 0) {
  return {.entry_node = entry,
          .exit_node = exit,
          .cost_shortest = shortest,
          .cost_car = car,
          .cost_ev = ev,
          .country_mask = mask};
}

// Graph only to satisfy the overlay's node and edge counts.
struct OverlayFixture {
  test_support::TempDir dir;
  graph::MappedGraph graph;
  OverlayFixture() : graph(build()) {}
  static graph::MappedGraph build() {
    test_support::GraphBuilder b;
    // Four nodes and one two-way edge, just enough for the overlay's node and edge counts.
    for (int i = 0; i < 4; ++i) b.node(0.0f, 0.01f * static_cast<float>(i));
    b.two_way(0, 1, 100);
    return b.build();
  }
  // The counter gives each overlay opened in one test its own file name.
  int files = 0;
  spine::SpineOverlay open(const spine_writer::OverlayContent& c) {
    // Formatted in one step: GCC 12 at -O3 takes `"o" + std::to_string(...)`
    // for a copy of unbounded size (a false -Wstringop-overflow).
    return planner_test::open_overlay(dir, c, graph, fmt::format("o{}.bin", files++));
  }
};

// Cluster 0 (west) reaches cluster 3 (east) through 1 (north, candidates 0
// and 1) or 2 (south, candidates 2 and 3, the first crossing Austria):
//            shortest  car    ev
//   via 1    260000    10000  1800
//   via 2    250000    12000  2000
spine_writer::OverlayContent diamond() {
  spine_writer::OverlayContent c;
  c.clusters = {{0.0f, 0.0f, {0}}, {0.5f, 1.0f, {1}}, {-0.5f, 1.0f, {2}}, {0.0f, 2.0f, {3}}};
  c.candidates = {cand(0, 1, 130000, 5000, 900), cand(1, 3, 130000, 5000, 900),
                  cand(0, 2, 125000, 6000, 1000, kAustria), cand(2, 3, 125000, 6000, 1000)};
  // Each adjacency entry is {next cluster, candidate index}; cluster 0 leads to 1 via candidate 0
  // and to 2 via candidate 2.
  c.macro_adjacency = {{{1, 0}, {2, 2}}, {{3, 1}}, {{3, 3}}, {}};
  return c;
}

TEST(CandidateCost, StoredCostOfTheProfileUnlessBlocked) {
  OverlayFixture f;
  const auto o = f.open(diamond());
  struct Case {
    const char* what;
    routing::RoutingProfile profile;
    std::uint32_t j;
    double expected;
  };
  // Toll codes match only exact upper-case country codes; unknown codes, three-letter codes and a
  // false flag block nothing, and out-of-range index 4 of four candidates costs kMaxCost.
  const Case cases[] = {
      {"shortest", car_short(), 0, 130000.0},
      {"travel time", car_time(), 0, 5000.0},
      {"ev", ev(), 2, 1000.0},
      {"beyond the table", car_short(), 4, kMaxCost},
      {"avoided toll country", with_tolls(ev(), {{"AT", true}}), 2, kMaxCost},
      {"country set to false", with_tolls(ev(), {{"AT", false}}), 2, 1000.0},
      {"lower-case code is no country", with_tolls(ev(), {{"at", true}}), 2, 1000.0},
      {"unknown code", with_tolls(ev(), {{"XX", true}, {"DEU", true}}), 2, 1000.0},
      {"other country avoided", with_tolls(ev(), {{"DE", true}}), 2, 1000.0},
      {"candidate without countries", with_tolls(ev(), {{"AT", true}}), 0, 900.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::candidate_routing_cost(c.profile, o, c.j), c.expected) << c.what;
  }
}

TEST(ClusterSearch, ChoosesTheCheapestChainPerProfile) {
  OverlayFixture f;
  const auto o = f.open(diamond());
  struct Case {
    const char* what;
    routing::RoutingProfile profile;
    ClusterPath expected;
  };
  // Shortest: 125000 + 125000 = 250000 beats 260000 via 2; travel time 10000 beats 12000 and ev
  // 1800 beats 2000 via 1; avoiding AT makes candidate 2 cost kMaxCost.
  const Case cases[] = {
      {"shortest sums cost_shortest", car_short(), {{0, 2, 3}, {2, 3}}},
      {"travel time sums cost_car", car_time(), {{0, 1, 3}, {0, 1}}},
      {"ev sums cost_ev", ev(), {{0, 1, 3}, {0, 1}}},
      {"toll avoidance blocks the south", with_tolls(car_short(), {{"AT", true}}), {{0, 1, 3}, {0, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::macro_dijkstra(o, f.graph, c.profile, 0, 3), c.expected) << c.what;
  }
}

TEST(ClusterSearch, TrivialAndImpossibleChains) {
  OverlayFixture f;
  const auto o = f.open(diamond());
  // Start equal to goal yields a one-cluster chain with no hops, even for 99, which is not in the
  // overlay.
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, car_short(), 2, 2), (ClusterPath{{2}, {}}));
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, car_short(), 99, 99), (ClusterPath{{99}, {}}));
  // Cluster 4 does not exist, so there is no chain whichever end it is.
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, car_short(), 0, 4), std::nullopt);
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, car_short(), 4, 0), std::nullopt);
  // The adjacency leads only eastwards.
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, car_short(), 3, 0), std::nullopt);
}

TEST(ClusterSearch, SoleTollConnection) {
  OverlayFixture f;
  spine_writer::OverlayContent c;
  c.clusters = {{0.0f, 0.0f, {0}}, {0.0f, 1.0f, {1}}};
  c.candidates = {cand(0, 1, 100, 100, 100, kAustria)};
  c.macro_adjacency = {{{1, 0}}, {}};
  const auto o = f.open(c);
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, with_tolls(ev(), {{"AT", true}}), 0, 1), std::nullopt);
  EXPECT_EQ(planner::macro_dijkstra(o, f.graph, with_tolls(ev(), {{"AT", false}}), 0, 1), (ClusterPath{{0, 1}, {0}}));
}

TEST(ClusterSearch, CandidateIndexBeyondTheTableIsNeverUsed) {
  OverlayFixture f;
  spine_writer::OverlayContent c;
  c.clusters = {{0.0f, 0.0f, {0}}, {0.0f, 1.0f, {1}}};
  c.candidates = {cand(0, 1, 100, 100, 100)};
  // The only edge names candidate 1, past the one-candidate table, so cluster 1 is unreachable.
  c.macro_adjacency = {{{1, 1}}, {}};
  EXPECT_EQ(planner::macro_dijkstra(f.open(c), f.graph, car_short(), 0, 1), std::nullopt);
}

TEST(ClusterSearch, DamagedCostsAndCentresStillEnd) {
  OverlayFixture f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 0 <-> 1 with negative costs (a cycle that would lower costs forever), the
  // end 3 reachable from 1 only through cluster 2; candidate 3 is NaN.
  spine_writer::OverlayContent c;
  // Cluster 1's centre is NaN, so its distance estimate is NaN too.
  c.clusters = {{0.0f, 0.0f, {0}}, {nan, nan, {1}}, {0.0f, 1.0f, {2}}, {0.0f, 2.0f, {3}}};
  c.candidates = {cand(0, 1, -50, -50, -50), cand(1, 0, -50, -50, -50), cand(1, 2, 10, 10, 10),
                  cand(2, 3, nan, nan, nan), cand(2, 3, 20, 20, 20)};
  c.macro_adjacency = {{{1, 0}}, {{0, 1}, {2, 2}}, {{3, 3}, {3, 4}}, {}};
  const auto o = f.open(c);
  for (const auto& p : {car_short(), car_time(), ev()}) {
    // The chain takes candidate 4 (cost 20) over the NaN candidate 3 and passes the negative 0 <->
    // 1 loop once.
    EXPECT_EQ(planner::macro_dijkstra(o, f.graph, p, 0, 3), (ClusterPath{{0, 1, 2, 3}, {0, 2, 4}}));
  }
  // Only the NaN candidate leads on: no chain.
  c.macro_adjacency = {{{1, 0}}, {{0, 1}, {2, 2}}, {{3, 3}}, {}};
  EXPECT_EQ(planner::macro_dijkstra(f.open(c), f.graph, ev(), 0, 3), std::nullopt);
}

TEST(ClusterSearch, EstimateMayPreferAChainThatLooksCloser) {
  // The search is best-first on cost plus distance; with cost_ev in Wh and
  // the estimate in metres, the estimate dominates and the chain through the
  // cluster nearer the goal is taken even at a higher Wh cost.
  OverlayFixture f;
  spine_writer::OverlayContent c;
  // Cluster 1 lies a tenth of a degree from the goal, cluster 2 three degrees, so the estimate
  // outweighs the 1000 Wh against 20 Wh difference.
  c.clusters = {{0.0f, 0.0f, {0}}, {0.0f, 1.9f, {1}}, {0.0f, -1.0f, {2}}, {0.0f, 2.0f, {3}}};
  c.candidates = {cand(0, 1, 0, 0, 500), cand(1, 3, 0, 0, 500), cand(0, 2, 0, 0, 10), cand(2, 3, 0, 0, 10)};
  c.macro_adjacency = {{{1, 0}, {2, 2}}, {{3, 1}}, {{3, 3}}, {}};
  EXPECT_EQ(planner::macro_dijkstra(f.open(c), f.graph, ev(), 0, 3), (ClusterPath{{0, 1, 3}, {0, 1}}));
}

}  // namespace
}  // namespace planner_test
