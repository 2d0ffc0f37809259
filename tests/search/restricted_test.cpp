#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fixtures.hpp"
#include "search/router.hpp"
#include "search/turn_penalty.hpp"

namespace search_test {
namespace {

constexpr std::int64_t kUnknownOsm = 999;

TEST(TurnPenalty, Table) {
  struct Case {
    double in, out;
    std::uint32_t out_degree;
    double expected;
  };
  const std::vector<Case> cases = {
      {0, 90, 4, 0},                                         // right turn
      {0, 270, 2, 0},                                        // left turn of exactly 90°
      {0, 240, 2, 500.0 * (30.0 / 90) * (30.0 / 90)},        // left turn of 120°
      {0, 180, 3, 500},                                      // reversal at a junction: U-turn part only
      {0, 180, 2, 0},                                        // reversal where the road only goes on
      {0, 200, 3, 500 + 500.0 * (70.0 / 90) * (70.0 / 90)},  // sharp left at a junction: both parts
      {350, 10, 3, 0},                                       // straight on across north
      {10, 350, 2, 0},                                       // gentle left across north
      {0, 240, 1, 0},                                        // a node with one way out is no turn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " k=" << c.out_degree);
    EXPECT_NEAR(search::detail::turn_penalty(c.in, c.out, c.out_degree), c.expected, 1e-9);
  }
}

// A junction C at (0, 0) with four two-way arms, about 111 m long as the crow
// flies, of lengths N 200, S 250, E 210, W 300 m. C has four ways out; each
// arm end has one (back to C), so turning round there is free.
struct Junction {
  GraphBuilder b;
  std::uint32_t c, n, s, e, w;
  std::uint32_t c_n, n_c, c_s, s_c, c_e, e_c, c_w, w_c;  // edge handles

  Junction() {
    c = b.node(0, 0);
    n = b.node(0.001, 0);
    s = b.node(-0.001, 0);
    e = b.node(0, 0.001);
    w = b.node(0, -0.001);
    c_n = b.edge(c, n, 200);
    n_c = b.edge(n, c, 200);
    c_s = b.edge(c, s, 250);
    s_c = b.edge(s, c, 250);
    c_e = b.edge(c, e, 210);
    e_c = b.edge(e, c, 210);
    c_w = b.edge(c, w, 300);
    w_c = b.edge(w, c, 300);
  }
  // A banned pair that no route of these tests can meet (the turn W→C→W).
  void select_edge_based() { b.ban_pair(w_c, c_w); }
  // A banned triple of OSM ids no node carries.
  void select_triples() { b.ban_triple(-1, -2, -3); }
};

struct RestrictedCase {
  std::string name;
  bool pair_s_c_e = false;          // ban the pair (S→C, C→E)
  bool triple_s_c_e = false;        // ban the OSM triple (S, C, E)
  bool triple_unknown_c_e = false;  // ban (999, C, E)
  bool edge_based = true;           // else triples only
  char from, to;
  std::optional<char> approach;  // arm letter, or 'X' for an OSM id no node has
  std::string expected_path;     // letters
  double expected_cost;
};

// Test names carry the case; keep ctest output free of byte dumps.
void PrintTo(const RestrictedCase& c, std::ostream* os) {
  *os << c.name;
}

std::uint32_t letter_node(const Junction& j, char l) {
  switch (l) {
    case 'C': return j.c;
    case 'N': return j.n;
    case 'S': return j.s;
    case 'E': return j.e;
    default: return j.w;
  }
}

class RestrictedTable : public ::testing::TestWithParam<RestrictedCase> {};

TEST_P(RestrictedTable, Route) {
  const RestrictedCase& c = GetParam();
  Junction j;
  if (c.pair_s_c_e) j.b.ban_pair(j.s_c, j.c_e);
  if (c.triple_s_c_e) j.b.ban_triple(j.b.osm(j.s), j.b.osm(j.c), j.b.osm(j.e));
  if (c.triple_unknown_c_e) j.b.ban_triple(kUnknownOsm, j.b.osm(j.c), j.b.osm(j.e));
  if (c.edge_based) {
    j.select_edge_based();
  } else {
    j.select_triples();
  }
  const graph::MappedGraph g = j.b.build();
  std::optional<std::int64_t> approach;
  if (c.approach) approach = *c.approach == 'X' ? kUnknownOsm : j.b.osm(letter_node(j, *c.approach));
  common::log::Capture capture;
  // Through the entry point, which must pick the search the restrictions call for.
  const RouteOutcome r = search::find_route_with_approach(g, letter_node(j, c.from), letter_node(j, c.to),
                                                          car_profile(), kNoLimit, approach);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  Path expected;
  for (char l : c.expected_path) expected.push_back(letter_node(j, l));
  EXPECT_EQ(r->node_path, expected);
  EXPECT_NEAR(r->cost, c.expected_cost, 1e-9);
  EXPECT_TRUE(capture.messages("quarvel_routing::router").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestrictedTable,
    ::testing::Values(
        // Right turn S→C→E: free.
        RestrictedCase{"EdgeBasedRightTurn", false, false, false, true, 'S', 'E', std::nullopt, "SCE", 460},
        // With S→C→E banned, the cheapest legal way loops round the N arm
        // (250 + 200 + 200 + 210; the left turn N→C→E is exactly 90°).
        RestrictedCase{"EdgeBasedBannedPair", true, false, false, true, 'S', 'E', std::nullopt, "SCNCE", 860},
        RestrictedCase{"EdgeBasedBannedTriple", false, true, false, true, 'S', 'E', std::nullopt, "SCNCE", 860},
        RestrictedCase{"TripleSearchBannedTriple", false, true, false, false, 'S', 'E', std::nullopt, "SCNCE", 860},
        // Arriving from S, turning back at C costs 250 + 500; looping round N
        // is cheaper and passes the start node twice: the whole walk is the path.
        RestrictedCase{"EdgeBasedUTurnWithApproach", false, false, false, true, 'C', 'S', 'S', "CNCS", 650},
        // Without approach, or with one that is not an in-neighbour, the first
        // move has no turn and costs nothing extra.
        RestrictedCase{"EdgeBasedNoApproachNoTurn", false, false, false, true, 'C', 'S', std::nullopt, "CS", 250},
        RestrictedCase{"EdgeBasedUnknownApproachNoTurn", false, false, false, true, 'C', 'S', 'X', "CS", 250},
        // The triple search has no turn penalties.
        RestrictedCase{"TripleSearchUTurnFree", false, false, false, false, 'C', 'S', 'S', "CS", 250},
        // The approach's in-edge makes the banned pair bind on the first move.
        RestrictedCase{"EdgeBasedApproachPairBinds", true, false, false, true, 'C', 'E', 'S', "CNCE", 610},
        RestrictedCase{"EdgeBasedNoApproachPairFree", true, false, false, true, 'C', 'E', std::nullopt, "CE", 210},
        RestrictedCase{"EdgeBasedApproachTripleBinds", false, true, false, true, 'C', 'E', 'S', "CNCE", 610},
        RestrictedCase{"TripleSearchApproachTripleBinds", false, true, false, false, 'C', 'E', 'S', "CNCE", 610},
        RestrictedCase{"TripleSearchNoApproachFree", false, true, false, false, 'C', 'E', std::nullopt, "CE", 210},
        // An approach that is no in-neighbour still makes its triple bind.
        RestrictedCase{"EdgeBasedUnknownApproachTripleBinds", false, false, true, true, 'C', 'E', 'X', "CNCE", 610},
        RestrictedCase{"TripleSearchUnknownApproachTripleBinds", false, false, true, false, 'C', 'E', 'X', "CNCE",
                       610}),
    [](const auto& test) { return test.param.name; });

// Costed rows serve only the bidirectional search: a graph with turn
// restrictions of either kind is searched without them.
TEST(Restricted, OnlyGraphsWithoutRestrictionsHaveTheirSearchesReadCostedRows) {
  struct Case {
    bool pairs, triples, reads_rows;
  };
  for (const Case& c :
       {Case{false, false, true}, Case{true, false, false}, Case{false, true, false}, Case{true, true, false}}) {
    Junction j;
    if (c.pairs) j.select_edge_based();
    if (c.triples) j.select_triples();
    const graph::MappedGraph g = j.b.build();
    EXPECT_EQ(search::searches_read_costed_rows(g), c.reads_rows) << "pairs " << c.pairs << ", triples " << c.triples;
  }
}

TEST(Restricted, BidirectionalIgnoresApproach) {
  Junction j;
  const graph::MappedGraph g = j.b.build();
  const RouteOutcome r = search::find_route_with_approach(g, j.c, j.s, car_profile(), kNoLimit, j.b.osm(j.s));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->node_path, (Path{j.c, j.s}));
  EXPECT_EQ(r->cost, 250.0);
}

TEST(Restricted, LeftTurnPenaltyInSearch) {
  // A south of C, driving north into C; C has two ways out: to D (north) and
  // to B, 120° to the left (bearing 240°) or 90° to the left (bearing 270°).
  struct Case {
    double b_lat, b_lon;
    double expected_penalty;
    double tolerance;  // bearings on the sphere are a hair off the plane angle
  };
  const std::vector<Case> cases = {
      {-0.0005, -0.000866025403784, 500.0 * (30.0 / 90) * (30.0 / 90), 1e-3},
      {0.0, -0.001, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    GraphBuilder b;
    const std::uint32_t a = b.node(-0.001, 0);
    const std::uint32_t cn = b.node(0, 0);
    const std::uint32_t bn = b.node(c.b_lat, c.b_lon);
    const std::uint32_t d = b.node(0.001, 0);
    const std::uint32_t a_c = b.edge(a, cn, 200);
    b.edge(cn, bn, 200);
    const std::uint32_t c_d = b.edge(cn, d, 200);
    b.ban_pair(c_d, a_c);  // never met; selects the edge-based search
    const graph::MappedGraph g = b.build();
    const RouteOutcome r = search::find_route_with_approach(g, a, bn, car_profile(), kNoLimit, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->node_path, (Path{a, cn, bn}));
    EXPECT_NEAR(r->cost, 400 + c.expected_penalty, c.tolerance);
  }
}

// The restricted searches, which also take an approach.
using ApproachSearchFn = RouteOutcome (*)(const graph::MappedGraph&, std::uint32_t, std::uint32_t,
                                          const routing::RoutingProfile&, std::uint64_t, std::optional<std::int64_t>);

TEST(Restricted, BudgetCountsEveryPopAndStopsBeforeLookingAtTheEntry) {
  // All nodes at one point (lower bound 0). Two parallel edges 0→1 of 300 and
  // 200 m, then 1→2 of 500 m. Pops: 0; 1 at 200; 1 at 300 (stale in the triple
  // search, a second state in the edge-based one); 2.
  GraphBuilder b = points(3);
  b.edge(0, 1, 300);
  b.edge(0, 1, 200);
  b.edge(1, 2, 500);
  const graph::MappedGraph g = b.build();
  for (ApproachSearchFn search :
       {ApproachSearchFn{search::find_route_edge_based}, ApproachSearchFn{search::find_route_triple_restricted}}) {
    common::log::Capture capture;
    const RouteOutcome ok = search(g, 0, 2, car_profile(), 4, std::nullopt);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->node_path, (Path{0, 1, 2}));
    EXPECT_EQ(ok->cost, 700.0);
    EXPECT_EQ(ok->steps, 4u);
    EXPECT_EQ(search(g, 0, 2, car_profile(), 3, std::nullopt).error(), RouteFindError::step_budget_exceeded(3));

    const RouteOutcome same = search(g, 1, 1, car_profile(), 1, std::nullopt);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->node_path, (Path{1}));
    EXPECT_EQ(same->cost, 0.0);
    EXPECT_EQ(same->steps, 1u);
    EXPECT_EQ(search(g, 1, 1, car_profile(), 0, std::nullopt).error(), RouteFindError::step_budget_exceeded(0));
    EXPECT_EQ(search(g, 2, 0, car_profile(), kNoLimit, std::nullopt).error(), RouteFindError::no_route());
    EXPECT_TRUE(capture.messages("quarvel_routing::router").empty());
  }
}

}  // namespace
}  // namespace search_test
