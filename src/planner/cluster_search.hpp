#pragma once

// Cluster search over the spine overlay: the cheapest chain of clusters from
// the start's cluster to the end's, with the candidate connection of each hop,
// for one routing profile.

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "graph/graph.hpp"
#include "routing/profile.hpp"
#include "spine/overlay.hpp"

namespace planner {

// Cost of a candidate that cannot be used (largest finite f64).
inline constexpr double kMaxCost = std::numeric_limits<double>::max();

struct ClusterPath {
  std::vector<std::uint32_t> clusters;    // start cluster first, end cluster last
  std::vector<std::uint32_t> candidates;  // entry i leads from clusters[i] to clusters[i + 1]

  friend bool operator==(const ClusterPath&, const ClusterPath&) = default;
};

// Bit set of the countries whose tolls the profile avoids (entries set to true
// with a known country code).
std::uint64_t avoid_toll_mask(const routing::RoutingProfile& profile);

// The stored cost of candidate `j` for the profile (cost_shortest, cost_car or
// cost_ev), or kMaxCost for an index beyond the table or a candidate crossing
// an avoided toll country.
double candidate_routing_cost(const routing::RoutingProfile& profile, const spine::SpineOverlay& overlay,
                              std::uint32_t j);

// Best-first search over the macro adjacency, estimating by the great-circle
// distance between cluster centres (in seconds at the top speed for a
// travel-time car profile). `graph` is not read. Negative stored costs count
// as 0 and NaN ones as impassable, so that a damaged overlay can neither loop
// the search nor reorder its queue.
std::optional<ClusterPath> macro_dijkstra(const spine::SpineOverlay& overlay, const graph::MappedGraph& graph,
                                          const routing::RoutingProfile& profile, std::uint32_t cs, std::uint32_t ce);

}  // namespace planner
