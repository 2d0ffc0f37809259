#pragma once

// The drive and energy simulation of a route that has already been found:
// one record per path segment with its length, the time the forecast assumes
// it takes to drive, and the battery energy it costs. The charging planner
// walks these records; a route answered without a forecast sums them.

#include <cstdint>
#include <span>
#include <vector>

#include "graph/graph.hpp"
#include "routing/profile.hpp"

namespace charging {

// One simulated path segment, from path node i to path node i + 1. A segment
// the graph has no edge for is all zeros.
struct SimEdge {
  double length_m = 0.0;
  double time_s = 0.0;  // junction delay at the segment's end included
  double energy_wh = 0.0;
};

// One record per segment of `path` (path.size() - 1 records), or none at all
// for the car profile or a path shorter than two nodes: without an energy
// model there is nothing to simulate. Never fails.
std::vector<SimEdge> build_sim_edges(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                                     const routing::RoutingProfile& profile);

// The record for one decoded edge ending at a node with `target_out_degree`
// outgoing edges; build_sim_edges applies it to every segment it finds.
SimEdge sim_edge_for(const graph::EdgeView& edge, std::uint32_t target_out_degree, const routing::EvProfile& ev);

}  // namespace charging
