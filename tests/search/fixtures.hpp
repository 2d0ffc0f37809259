#pragma once

// What the search tests share: the names they use, the profiles they run
// with, graphs with every node at one point, and the node-to-node searches
// under one signature. The test files open this namespace.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "graph/graph.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"
#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"

namespace search_test {

using search::RouteFindError;
using search::RouteOutcome;
using test_support::GraphBuilder;

// A route as the node indices it passes.
using Path = std::vector<std::uint32_t>;

// A step budget no test graph reaches.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

inline routing::RoutingProfile car_profile() {
  return routing::RoutingProfile(routing::CarProfile::car_short());
}

inline routing::RoutingProfile ev_profile() {
  return routing::RoutingProfile(test_support::default_ev());
}

// `n` nodes, all at one point: the lower bound is 0 everywhere, so the
// searches run as plain Dijkstra and their traces can be worked by hand.
inline GraphBuilder points(std::uint32_t n) {
  GraphBuilder b;
  for (std::uint32_t i = 0; i < n; ++i) b.node(0.0, 0.0);
  return b;
}

// A node-to-node search without an approach.
using SearchFn = RouteOutcome (*)(const graph::MappedGraph&, std::uint32_t, std::uint32_t,
                                  const routing::RoutingProfile&, std::uint64_t);

inline RouteOutcome edge_based(const graph::MappedGraph& g, std::uint32_t s, std::uint32_t t,
                               const routing::RoutingProfile& p, std::uint64_t budget) {
  return search::find_route_edge_based(g, s, t, p, budget, std::nullopt);
}

inline RouteOutcome triple(const graph::MappedGraph& g, std::uint32_t s, std::uint32_t t,
                           const routing::RoutingProfile& p, std::uint64_t budget) {
  return search::find_route_triple_restricted(g, s, t, p, budget, std::nullopt);
}

// Every node-to-node search, so a test can hold them all to the same result.
inline constexpr SearchFn kSearches[] = {search::find_route_bidirectional, edge_based, triple};

}  // namespace search_test
