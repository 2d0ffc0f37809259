// The live bidirectional search against its frozen reference copy
// (reference_search.hpp): on random small graphs full of equal costs and keys,
// on a generated region and under step budgets, both must give the same node
// path, the same cost bit for bit, the same step count, the same error and the
// same router log lines.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "fixtures.hpp"
#include "graph/graph.hpp"
#include "graph_gen/generator.hpp"
#include "reference_search.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"
#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"

namespace search_test {
namespace {

constexpr std::string_view kRouterTarget = "quarvel_routing::router";
// Country codes of the graph records.
constexpr std::uint8_t kFrance = 9;
constexpr std::uint8_t kItaly = 14;

struct ProfileCase {
  std::string name;
  routing::RoutingProfile profile;
};

// Every profile the two searches are compared under. Variants of a profile
// that carry data precomputed for `graph` belong here too, one line each, so
// that every test compares them.
std::vector<ProfileCase> profile_cases(const graph::MappedGraph& graph) {
  routing::CarProfile fastest;
  fastest.name = "car-fast";
  fastest.shortest = false;
  fastest.speed_table.set("motorway", 130.0f);
  fastest.speed_table.set("primary", 90.0f);
  fastest.speed_table.set("residential", 40.0f);
  fastest.speed_table.set("service", 0.0f);  // closed
  fastest.road_class_factors.set("residential", 1.3f);
  fastest.road_class_factors.set("unclassified", 1.1f);

  routing::EvConfig custom = routing::EvConfig::defaults();
  custom.time_weight = 1.5f;
  // Speed 0 gives the class an infinite time term (a NaN one on zero-length
  // edges); a negative speed closes it.
  custom.speed_table = {{"motorway", 140.0f}, {"residential", 50.0f}, {"service", 0.0f}, {"living_street", -5.0f}};
  custom.road_class_factors = {{"tertiary", 1.4f}};
  routing::EvProfile ev_custom = routing::EvProfile::from_config(custom);
  ev_custom.name = "ev-custom";

  std::vector<ProfileCase> cases = {
      {"car-short", routing::RoutingProfile(routing::CarProfile::car_short())},
      {"car-fast", routing::RoutingProfile(fastest)},
      {"ev-default", routing::RoutingProfile(test_support::default_ev())},
      {"ev-custom", routing::RoutingProfile(ev_custom)},
  };
  const std::size_t plain = cases.size();
  for (std::size_t i = 0; i < plain; ++i) {
    // As the server holds it: the graph's rows costed once, and a request copy
    // that avoids tolls sharing them.
    ProfileCase prepared = cases[i];
    prepared.name += "/costed-rows";
    EXPECT_TRUE(routing::attach_costed_adjacency(prepared.profile, graph).has_value());
    EXPECT_NE(prepared.profile.costed_adjacency_for(graph), nullptr);
    cases.push_back(prepared);
  }
  const std::size_t with_rows = cases.size();
  for (std::size_t i = 0; i < with_rows; ++i) {
    ProfileCase no_tolls = cases[i];
    no_tolls.name += "/avoid-IT-tolls";
    no_tolls.profile.avoid_tolls()["IT"] = true;
    cases.push_back(std::move(no_tolls));
  }
  return cases;
}

struct Query {
  std::uint32_t start;
  std::uint32_t end;
  std::uint64_t max_steps;
};

// What a search answered and the router lines it logged at info and above.
struct Answer {
  RouteOutcome outcome;
  std::vector<std::string> lines;
};

template <typename Search>
Answer answer_of(Search&& search) {
  common::log::Capture capture;
  RouteOutcome outcome = search();
  Answer out{std::move(outcome), {}};
  for (const common::log::Event& e : capture.events()) {
    if (e.target == kRouterTarget && e.level <= common::log::Level::Info) out.lines.push_back(e.line());
  }
  return out;
}

std::string describe(const RouteOutcome& r) {
  if (!r) {
    const auto& e = r.error();
    return e.kind() == search::RouteFindError::Kind::NoRoute ? "NoRoute"
                                                             : fmt::format("StepBudgetExceeded({})", e.max_steps());
  }
  return fmt::format("path {} cost {} ({:#018x}) steps {}", r->node_path, r->cost,
                     std::bit_cast<std::uint64_t>(r->cost), r->steps);
}

::testing::AssertionResult same_answer(const Answer& live, const Answer& ref) {
  bool same = live.outcome.has_value() == ref.outcome.has_value() && live.lines == ref.lines;
  if (same && live.outcome) {
    same = live.outcome->node_path == ref.outcome->node_path &&
           std::bit_cast<std::uint64_t>(live.outcome->cost) == std::bit_cast<std::uint64_t>(ref.outcome->cost) &&
           live.outcome->steps == ref.outcome->steps;
  } else if (same) {
    same = live.outcome.error().kind() == ref.outcome.error().kind() &&
           live.outcome.error().max_steps() == ref.outcome.error().max_steps();
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  live:      " << describe(live.outcome)
                                       << "\n  reference: " << describe(ref.outcome)
                                       << fmt::format("\n  live lines:      {}", live.lines)
                                       << fmt::format("\n  reference lines: {}", ref.lines);
}

// Runs both searches on one query; `reference_answer` receives the reference's
// answer for the callers' tallies.
::testing::AssertionResult same_on(const graph::MappedGraph& g, const ProfileCase& p, const Query& q,
                                   Answer& reference_answer) {
  const Answer live =
      answer_of([&] { return search::find_route_bidirectional(g, q.start, q.end, p.profile, q.max_steps); });
  reference_answer =
      answer_of([&] { return reference::find_route_bidirectional(g, q.start, q.end, p.profile, q.max_steps); });
  ::testing::AssertionResult same = same_answer(live, reference_answer);
  if (!same) same << "\n  query: " << p.name << ", " << q.start << " -> " << q.end << ", max_steps " << q.max_steps;
  return same;
}

struct Rng {
  std::mt19937_64 engine;
  std::uint32_t between(std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(engine);
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0.0, 1.0)(engine) < p; }
};

// A random street grid of a few hundred junctions: two-way and one-way
// streets, random shortcuts (self-loops and parallel edges among them), a
// detached ring, two lone nodes and two edges to nowhere. Lengths are whole metres, some 0, so
// equal costs are everywhere; junctions share positions in blocks of four (or,
// every third seed, all lie at one point, where the lower bound is 0 and every
// key is a plain cost), so equal keys are too. Edges carry access codes 0-7,
// tolls in two countries, elevations, speed limits and many road classes.
graph_writer::GraphSpec random_spec(std::uint64_t seed) {
  Rng rng{std::mt19937_64(seed)};
  const std::uint32_t rows = rng.between(10, 18);
  const std::uint32_t cols = rng.between(10, 18);
  const bool one_point = seed % 3 == 0;
  graph_writer::GraphSpec spec;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const double lat = one_point ? 45.0 : 45.0 + 1e-4 * (r / 2);
      const double lon = one_point ? 7.0 : 7.0 + 1.4e-4 * (c / 2);
      spec.add_node(static_cast<float>(lat), static_cast<float>(lon), 1000 + spec.nodes.size());
    }
  }
  const std::uint32_t grid = rows * cols;
  const std::uint32_t ring = 6;
  for (std::uint32_t i = 0; i < ring + 2; ++i) spec.add_node(45.01f, 7.01f, 1000 + spec.nodes.size());

  constexpr std::uint8_t kClasses[] = {0, 1, 2, 4, 6, 8, 10, 11, 11, 11, 12, 13, 14};
  constexpr std::uint8_t kLimits[] = {20, 30, 50, 70, 100, 130};
  std::vector<graph_writer::EdgeSpec> edges;
  const auto add = [&](std::uint32_t from, std::uint32_t to) {
    graph_writer::EdgeSpec e;
    e.source = from;
    e.target = to;
    e.length_dm = rng.chance(0.06) ? 0 : static_cast<std::uint16_t>(10 * rng.between(1, 20));
    e.road_class = kClasses[rng.between(0, std::size(kClasses) - 1)];
    if (rng.chance(0.3)) e.maxspeed_kmh = kLimits[rng.between(0, std::size(kLimits) - 1)];
    if (rng.chance(0.2)) e.access = static_cast<std::uint8_t>(rng.chance(0.75) ? rng.between(1, 4) : rng.between(5, 7));
    if (!rng.chance(0.1)) e.country = from % cols < cols / 2 ? kFrance : kItaly;
    e.toll = rng.chance(0.2);
    if (rng.chance(0.3)) {
      e.has_elevation = true;
      e.elev_from_dm = static_cast<std::uint16_t>(rng.between(0, 3000));
      e.elev_to_dm = static_cast<std::uint16_t>(rng.between(0, 3000));
    }
    edges.push_back(e);
  };
  const auto street = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint32_t kind = rng.between(0, 19);  // 60 % two-way, 15 % each one-way, 10 % none
    if (kind < 15) add(a, b);
    if (kind < 12 || (kind >= 15 && kind < 18)) add(b, a);
  };
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t v = r * cols + c;
      if (c + 1 < cols) street(v, v + 1);
      if (r + 1 < rows) street(v, v + cols);
    }
  }
  for (std::uint32_t k = 0; k < grid / 5; ++k) add(rng.between(0, grid - 1), rng.between(0, grid - 1));
  for (std::uint32_t i = 0; i < ring; ++i) street(grid + i, grid + (i + 1) % ring);
  // Damaged records: targets past the last node, which read as node 0.
  const auto n = static_cast<std::uint32_t>(spec.nodes.size());
  for (std::uint32_t k = 0; k < 2; ++k) add(rng.between(0, grid - 1), n + rng.between(0, 9));

  std::stable_sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.source < b.source; });
  spec.edges = std::move(edges);
  return spec;
}

graph::MappedGraph random_graph(std::uint64_t seed) {
  return test_support::open_graph(random_spec(seed));
}

// random_spec's graph with turn restrictions: banned pairs of an edge into a
// node and an edge out of it (U-turns and self-loops among them) and, on odd
// seeds, banned OSM node triples; some of each name no real turn.
graph::MappedGraph random_restricted_graph(std::uint64_t seed) {
  graph_writer::GraphSpec spec = random_spec(seed);
  Rng rng{std::mt19937_64(seed * 7919 + 1)};
  const auto n = static_cast<std::uint32_t>(spec.nodes.size());
  const auto m = static_cast<std::uint32_t>(spec.edges.size());
  std::vector<std::vector<std::uint32_t>> in_edges(n), out_edges(n);
  for (std::uint32_t e = 0; e < m; ++e) {
    out_edges[spec.edges[e].source].push_back(e);
    if (spec.edges[e].target < n) in_edges[spec.edges[e].target].push_back(e);
  }
  const auto osm_of = [&](std::uint32_t v) { return static_cast<std::int64_t>(spec.nodes[v].osm_id); };
  for (std::uint32_t v = 0; v < n; ++v) {
    for (const std::uint32_t in : in_edges[v]) {
      for (const std::uint32_t out : out_edges[v]) {
        if (rng.chance(0.15)) spec.restriction_pairs.emplace_back(in, out);
        if (seed % 2 == 1 && rng.chance(0.08)) {
          spec.restriction_triples.push_back(
              {osm_of(spec.edges[in].source), osm_of(v), osm_of(spec.edges[out].target % n)});
        }
      }
    }
  }
  for (std::uint32_t k = 0; k < 5; ++k)
    spec.restriction_pairs.emplace_back(rng.between(0, m - 1), rng.between(0, m - 1));
  std::sort(spec.restriction_pairs.begin(), spec.restriction_pairs.end());
  spec.restriction_pairs.erase(std::unique(spec.restriction_pairs.begin(), spec.restriction_pairs.end()),
                               spec.restriction_pairs.end());
  const auto triple_key = [](const graph_writer::GraphSpec::Triple& t) {
    return std::tuple(t.from_osm_id, t.via_osm_id, t.to_osm_id);
  };
  std::sort(spec.restriction_triples.begin(), spec.restriction_triples.end(),
            [&](const auto& a, const auto& b) { return triple_key(a) < triple_key(b); });
  spec.restriction_triples.erase(
      std::unique(spec.restriction_triples.begin(), spec.restriction_triples.end(),
                  [&](const auto& a, const auto& b) { return triple_key(a) == triple_key(b); }),
      spec.restriction_triples.end());
  return test_support::open_graph(spec);
}

// Random pairs over the whole graph (the detached ring and lone nodes
// included), a few trips from a node to itself, and node numbers past the end.
std::vector<Query> random_queries(const graph::MappedGraph& g, Rng& rng, std::uint32_t count) {
  const std::uint32_t n = g.node_count();
  std::vector<Query> out = {{n, 0, kNoLimit}, {0, n + 5, kNoLimit}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint32_t v = rng.between(0, n - 1);
    out.push_back({v, v, kNoLimit});
  }
  while (out.size() < count) out.push_back({rng.between(0, n - 1), rng.between(0, n - 1), kNoLimit});
  return out;
}

bool is_budget_error(const RouteOutcome& r) {
  return !r && r.error().kind() == search::RouteFindError::Kind::StepBudgetExceeded;
}

bool logged(const Answer& a, std::string_view start) {
  return std::any_of(a.lines.begin(), a.lines.end(), [&](const std::string& line) {
    return line.starts_with(fmt::format("INFO {}: {}", kRouterTarget, start));
  });
}

// Thousands of router lines and graph openings are logged; the lines are
// captured and compared, and printing them would only bury a failure.
class SearchEquivalence : public ::testing::Test {
 protected:
  void SetUp() override { common::log::set_filter(*common::log::parse_filter("warn")); }
  void TearDown() override { common::log::init_from_env(); }
};

TEST_F(SearchEquivalence, RandomGraphs) {
  std::size_t routes = 0, no_routes = 0;
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(fmt::format("random graph {}", seed));
    const graph::MappedGraph g = random_graph(seed);
    Rng rng{std::mt19937_64(seed * 7919)};
    const std::vector<Query> queries = random_queries(g, rng, 40);
    for (const ProfileCase& p : profile_cases(g)) {
      for (const Query& q : queries) {
        Answer ref;
        ASSERT_TRUE(same_on(g, p, q, ref));
        (ref.outcome ? routes : no_routes) += 1;
      }
    }
  }
  // The graphs are meant to give both answers plenty of times.
  EXPECT_GT(routes, 1000u);
  EXPECT_GT(no_routes, 200u);
}

TEST_F(SearchEquivalence, StepBudgetsAndLogLines) {
  std::size_t budget_errors = 0, step_limit_lines = 0, forward_only_lines = 0;
  for (std::uint64_t seed = 101; seed <= 108; ++seed) {
    SCOPED_TRACE(fmt::format("random graph {}", seed));
    const graph::MappedGraph g = random_graph(seed);
    Rng rng{std::mt19937_64(seed)};
    const std::vector<Query> pairs = random_queries(g, rng, 25);
    for (const ProfileCase& p : profile_cases(g)) {
      for (const Query& pair : pairs) {
        Answer full;
        ASSERT_TRUE(same_on(g, p, pair, full));
        // Budgets from none up to the whole search: the early ones stop before
        // the two sides meet, some after the forward side reached the end.
        const std::uint64_t steps = full.outcome ? full.outcome->steps : 60;
        const std::uint64_t budgets[] = {
            0, 1, 2, 3, steps / 3, steps / 2, rng.between(0, static_cast<std::uint32_t>(steps)), steps - 1, steps};
        for (const std::uint64_t budget : budgets) {
          Answer ref;
          ASSERT_TRUE(same_on(g, p, {pair.start, pair.end, budget}, ref));
          budget_errors += is_budget_error(ref.outcome);
          step_limit_lines += logged(ref, "Route search hit step limit");
          forward_only_lines += logged(ref, "Forward search DID reach end node");
        }
      }
    }
  }
  EXPECT_GT(budget_errors, 100u);
  EXPECT_GT(step_limit_lines, 100u);
  EXPECT_GT(forward_only_lines, 20u);
}

// A road-like region from the generator, as the benchmarks use at scale; a
// small one, since what is compared does not depend on its size.
TEST_F(SearchEquivalence, GeneratedRegion) {
  graph_gen::Options options;
  options.target_nodes = 5'000;
  options.seed = 5;
  options.restrictions = graph_gen::RestrictionKind::None;
  auto generated = graph_gen::generate(options);
  ASSERT_TRUE(generated) << generated.error().full();
  const bool italian_tolls = std::any_of(generated->graph.edges.begin(), generated->graph.edges.end(),
                                         [](const auto& e) { return e.toll && e.country == kItaly; });
  EXPECT_TRUE(italian_tolls) << "the avoided tolls should exist";
  const graph::MappedGraph g = test_support::open_graph(generated->graph);

  Rng rng{std::mt19937_64(17)};
  const std::uint32_t n = g.node_count();
  std::size_t routes = 0;
  for (const ProfileCase& p : profile_cases(g)) {
    for (int i = 0; i < 50; ++i) {
      const Query q{rng.between(0, n - 1), rng.between(0, n - 1), kNoLimit};
      Answer ref;
      ASSERT_TRUE(same_on(g, p, q, ref));
      routes += ref.outcome.has_value();
    }
  }
  EXPECT_GT(routes, 300u);  // the few others start or end off the main component
}

// Node 0 reaches node 1 over one edge of 1,000,000 km, and a chain of 38
// links, each of 32,768 parallel edges of 3,276.8 m to 6,553.5 m. Every
// parallel edge, taken longest first, improves the next chain node and leaves
// an entry in the queue: some 1.25 million in all, each below the cost of the
// direct edge. All nodes lie at one point (the lower bound is 0). The two
// sides meet at node 1 on the second pop, the backward side's first; the
// forward side then has more entries to take than the search may after
// meeting. A link's longest edge is shorter than twice its shortest, so the
// entries of a link are taken before those of the next: the queue stays small
// and the test quick.
graph::MappedGraph post_meeting_graph() {
  constexpr std::uint32_t kLinks = 38;
  graph_writer::GraphSpec spec;
  for (std::uint32_t i = 0; i < 2 + kLinks; ++i) spec.add_node(45.0f, 7.0f, 1000 + i);
  spec.add_edge(0, 1, 1e9);
  for (std::uint32_t link = 0; link < kLinks; ++link) {
    const std::uint32_t from = link == 0 ? 0 : link + 1;
    for (std::uint32_t dm = 65535; dm >= 32768; --dm) {
      graph_writer::EdgeSpec e;
      e.source = from;
      e.target = link + 2;
      e.length_dm = static_cast<std::uint16_t>(dm);
      spec.edges.push_back(e);
    }
  }
  return test_support::open_graph(spec);
}

TEST_F(SearchEquivalence, PostMeetingCap) {
  const graph::MappedGraph g = post_meeting_graph();
  // Each search is over a million steps, and costing the rows of a million
  // edges for every profile takes longer still. With every node at one point,
  // all profiles order the parallel edges alike and the graph has no tolls: the
  // search over the graph file and the one over costed rows, with the car's
  // and the EV's cost, are all the cap can meet.
  std::vector<ProfileCase> cases = {{"car-short", routing::RoutingProfile(routing::CarProfile::car_short())},
                                    {"ev-default", routing::RoutingProfile(test_support::default_ev())}};
  ProfileCase rows = cases.front();
  rows.name += "/costed-rows";
  ASSERT_TRUE(routing::attach_costed_adjacency(rows.profile, g).has_value());
  cases.push_back(std::move(rows));
  for (const ProfileCase& p : cases) {
    Answer ref;
    ASSERT_TRUE(same_on(g, p, {0, 1, kNoLimit}, ref));
    if (p.name != "car-short") continue;
    // Worked by hand: met at step 2, so the cap stops the loop when the step
    // count reaches 2 + 1,200,000 + 1; the route is the direct edge.
    ASSERT_TRUE(ref.outcome);
    EXPECT_EQ(ref.outcome->node_path, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(ref.outcome->cost, 1e9);
    EXPECT_EQ(ref.outcome->steps, 1'200'003u);
    EXPECT_EQ(ref.lines, std::vector<std::string>{"INFO quarvel_routing::router: Bidirectional A*: stopping after "
                                                  "1200000 post-meeting expansions (best cost 1000000000.0)"});
  }
}

}  // namespace

namespace {

// The edge-based search against its frozen copy, on random restricted graphs:
// with and without an approach (a real in-neighbour of the start, a node that
// is none, and no node at all), under every profile and under step budgets.
TEST_F(SearchEquivalence, EdgeBasedOnRestrictedGraphs) {
  std::size_t routes = 0;
  std::size_t budget_errors = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const graph::MappedGraph g = random_restricted_graph(seed);
    ASSERT_FALSE(g.restriction_pairs().empty());
    Rng rng{std::mt19937_64(seed + 100)};
    const std::vector<ProfileCase> profiles = profile_cases(g);
    const std::vector<Query> queries = random_queries(g, rng, 30);
    for (const ProfileCase& p : profiles) {
      for (const Query& q : queries) {
        std::vector<std::optional<std::int64_t>> approaches = {std::nullopt, std::int64_t{-1}};
        if (q.start < g.node_count()) {
          for (const graph::InEdge in : g.reverse_row(q.start)) {
            approaches.push_back(g.node_osm_id(in.source));
            break;
          }
        }
        for (const auto& approach : approaches) {
          for (const std::uint64_t max_steps : {kNoLimit, std::uint64_t{0}, std::uint64_t{1 + rng.between(0, 60)}}) {
            const Answer live = answer_of(
                [&] { return search::find_route_edge_based(g, q.start, q.end, p.profile, max_steps, approach); });
            const Answer ref = answer_of(
                [&] { return reference::find_route_edge_based(g, q.start, q.end, p.profile, max_steps, approach); });
            ASSERT_TRUE(same_answer(live, ref))
                << "seed " << seed << ", " << p.name << ", " << q.start << " -> " << q.end << ", max_steps "
                << max_steps << ", approach " << approach.value_or(0);
            routes += ref.outcome.has_value() ? 1 : 0;
            budget_errors += is_budget_error(ref.outcome) ? 1 : 0;
          }
        }
      }
    }
  }
  // The comparison means something only if both kinds of answer came up often.
  EXPECT_GT(routes, 5000u);
  EXPECT_GT(budget_errors, 5000u);
}

}  // namespace
}  // namespace search_test
