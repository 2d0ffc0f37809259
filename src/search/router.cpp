// What the three searches share at their entry: the error text, the private
// islands, and the choice of search by the graph's turn restrictions. Each
// search lives in its own file (bidirectional.cpp, edge_based.cpp,
// triple_restricted.cpp).

#include "search/router.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace search {

// Returns an empty string only if kind_ holds a value outside the three enumerators.
std::string RouteFindError::message() const {
  switch (kind_) {
    case Kind::NoRoute:
      return "No drivable route found between these points on the loaded map (disconnected network or impassable "
             "roads).";
    case Kind::StepBudgetExceeded:
      return fmt::format(
          "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing "
          "MaxSteps or splitting into shorter legs.",
          max_steps_);
    case Kind::Cancelled: return "Route search cancelled: the call it served was cancelled.";
  }
  return {};
}

void PrivateIsland::compute(const graph::MappedGraph& graph, std::uint32_t node) {
  // Clearing both containers first lets one object be recomputed for another node without carrying
  // over earlier nodes.
  nodes_.reset();
  stack_.clear();
  nodes_.insert(node);
  stack_.push_back(node);
  const std::uint32_t n = graph.node_count();
  // Depth-first from the given node, so the node itself is always a member; the size check here
  // and the return below stop growth at kPrivateIslandCap, even partway through a node's edges.
  while (!stack_.empty() && nodes_.size() < kPrivateIslandCap) {
    const std::uint32_t u = stack_.back();
    stack_.pop_back();
    for (const std::uint32_t e : graph.out_edge_range(u)) {
      const graph::EdgeView edge = graph.edge(e);
      // Only private-access codes 1 to 4 extend the island; a target at or past the node count is
      // skipped rather than read.
      if (edge.access < 1 || edge.access > 4 || edge.target >= n) continue;
      // insert is false for a node already present, so each node is pushed at most once and cycles
      // end.
      if (!nodes_.insert(edge.target)) continue;
      stack_.push_back(edge.target);
      if (nodes_.size() >= kPrivateIslandCap) return;
    }
  }
}

PrivateIsland private_island_from(const graph::MappedGraph& graph, std::uint32_t node) {
  PrivateIsland island;
  island.compute(graph, node);
  return island;
}

bool searches_read_costed_rows(const graph::MappedGraph& graph) {
  return graph.restriction_pairs().empty() && graph.restriction_triples().empty();
}

RouteOutcome find_route_with_approach(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id) {
  // Checked here, before any search runs, so no search sees an out-of-range end.
  if (start >= graph.node_count() || end >= graph.node_count()) return common::unexpected(RouteFindError::no_route());
  if (searches_read_costed_rows(graph)) return find_route_bidirectional(graph, start, end, profile, max_steps);
  // A graph carrying both banned pairs and triples goes to the edge-based search.
  if (!graph.restriction_pairs().empty()) {
    return find_route_edge_based(graph, start, end, profile, max_steps, approach_osm_id);
  }
  return find_route_triple_restricted(graph, start, end, profile, max_steps, approach_osm_id);
}

}  // namespace search
