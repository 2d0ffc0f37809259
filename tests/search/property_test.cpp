// Random small graphs: every search, with restrictions that never bind,
// agrees with a plain Dijkstra on the cost, and returns a path that exists.

#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/geo.hpp"
#include "fixtures.hpp"
#include "search/router.hpp"

namespace search_test {
namespace {

// Textbook Dijkstra over the profile's edge costs; +inf when unreachable.
double dijkstra(const graph::MappedGraph& g, const routing::RoutingProfile& p, std::uint32_t s, std::uint32_t t) {
  std::vector<double> dist(g.node_count(), std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  dist[s] = 0;
  queue.push({0, s});
  while (!queue.empty()) {
    const auto [d, u] = queue.top();
    queue.pop();
    if (d > dist[u]) continue;
    for (const std::uint32_t e : g.out_edge_range(u)) {
      const graph::EdgeView edge = g.edge(e);
      const float c = p.compute_cost_inline(edge);
      if (!(c < routing::kImpassable)) continue;
      if (d + c < dist[edge.target]) {
        dist[edge.target] = d + c;
        queue.push({d + c, edge.target});
      }
    }
  }
  return dist[t];
}

// Cheapest edge from a to b, +inf when there is none.
double cheapest_edge(const graph::MappedGraph& g, const routing::RoutingProfile& p, std::uint32_t a, std::uint32_t b) {
  double best = std::numeric_limits<double>::infinity();
  for (const std::uint32_t e : g.out_edge_range(a)) {
    const graph::EdgeView edge = g.edge(e);
    if (edge.target == b) best = std::min(best, static_cast<double>(p.compute_cost_inline(edge)));
  }
  return best;
}

enum class Selects { None, Pairs, Triples };

// n nodes in a box of about 1 km (or all at one point), about 3n random edges
// without self-loops, each at least as long as the straight line, so that the
// lower bound stays below the true cost.
graph::MappedGraph random_graph(std::mt19937& rng, std::uint32_t n, bool one_point, Selects selects) {
  graph_writer::GraphSpec spec;
  std::uniform_real_distribution<double> coord(0.0, 0.01);
  for (std::uint32_t i = 0; i < n; ++i) {
    spec.add_node(one_point ? 0.0f : static_cast<float>(coord(rng)), one_point ? 0.0f : static_cast<float>(coord(rng)),
                  100 + i);
  }
  std::uniform_int_distribution<std::uint32_t> pick(0, n - 1);
  std::uniform_real_distribution<double> stretch(1.0, 2.0);
  std::uniform_int_distribution<int> road_class(0, 13);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
  for (std::uint32_t k = 0; k < 3 * n; ++k) {
    const std::uint32_t a = pick(rng), b = pick(rng);
    if (a != b) ends.emplace_back(a, b);
  }
  std::sort(ends.begin(), ends.end(), [](auto& x, auto& y) { return x.first < y.first; });
  for (const auto& [a, b] : ends) {
    const auto& na = spec.nodes[a];
    const auto& nb = spec.nodes[b];
    const double crow = common::haversine_m(na.lat, na.lon, nb.lat, nb.lon);
    const std::uint32_t e = spec.add_edge(a, b, std::ceil(crow * stretch(rng) * 10 + 1) / 10);
    spec.edges[e].road_class = static_cast<std::uint8_t>(road_class(rng));
  }
  if (selects == Selects::Pairs && !spec.edges.empty()) {
    // Edge 0 followed by itself: only a self-loop could make that turn.
    spec.restriction_pairs.emplace_back(0, 0);
  }
  if (selects == Selects::Triples) spec.restriction_triples.push_back({-7, -8, -9});
  return test_support::open_graph(spec);
}

void check_path(const graph::MappedGraph& g, const routing::RoutingProfile& p, const search::RouteResult& r,
                std::uint32_t s, std::uint32_t t, bool cost_is_sum) {
  ASSERT_FALSE(r.node_path.empty());
  EXPECT_EQ(r.node_path.front(), s);
  EXPECT_EQ(r.node_path.back(), t);
  double sum = 0;
  for (std::size_t i = 1; i < r.node_path.size(); ++i) {
    const double c = cheapest_edge(g, p, r.node_path[i - 1], r.node_path[i]);
    ASSERT_TRUE(std::isfinite(c)) << "no edge " << r.node_path[i - 1] << "→" << r.node_path[i];
    sum += c;
  }
  if (cost_is_sum) {
    EXPECT_NEAR(sum, r.cost, 1e-9 * std::max(1.0, r.cost));
  } else {
    EXPECT_LE(sum, r.cost + 1e-9 * std::max(1.0, r.cost));
  }
}

struct Config {
  const char* name;
  Selects selects;
  bool one_point;
  bool penalties_possible;  // turn penalties may add to the cost
};

TEST(RandomGraphs, SearchesMatchDijkstra) {
  const Config configs[] = {
      {"bidirectional", Selects::None, false, false},
      {"triple-restricted", Selects::Triples, false, false},
      // Turn penalties need geometry: with every node at one point there is none.
      {"edge-based, one point", Selects::Pairs, true, false},
      {"edge-based", Selects::Pairs, false, true},
  };
  const routing::RoutingProfile profiles[] = {car_profile(), ev_profile()};
  std::mt19937 rng(20261214);
  int routes = 0;
  for (const Config& config : configs) {
    for (int round = 0; round < 60; ++round) {
      const auto n = static_cast<std::uint32_t>(2 + rng() % 25);
      const graph::MappedGraph g = random_graph(rng, n, config.one_point, config.selects);
      for (const routing::RoutingProfile& p : profiles) {
        for (int q = 0; q < 6; ++q) {
          const auto s = static_cast<std::uint32_t>(rng() % n), t = static_cast<std::uint32_t>(rng() % n);
          SCOPED_TRACE(testing::Message() << config.name << " round " << round << " " << s << "→" << t);
          const double expected = dijkstra(g, p, s, t);
          const RouteOutcome r = search::find_route_with_approach(g, s, t, p, kNoLimit, std::nullopt);
          if (!std::isfinite(expected)) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), search::RouteFindError::no_route());
            continue;
          }
          ASSERT_TRUE(r.has_value()) << r.error().message();
          ++routes;
          if (config.penalties_possible) {
            EXPECT_GE(r->cost, expected * (1 - 1e-12));
          } else {
            EXPECT_NEAR(r->cost, expected, 1e-9 * std::max(1.0, expected));
          }
          check_path(g, p, *r, s, t, !config.penalties_possible);
        }
      }
    }
  }
  EXPECT_GT(routes, 500);  // the graphs are connected often enough to mean something
}

}  // namespace
}  // namespace search_test
