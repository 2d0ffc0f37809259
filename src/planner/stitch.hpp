#pragma once

// Turning a cluster chain into a road path: one graph search per leg, legs
// joined by the junction rule; plus the helpers the spine route and the leg
// planner share: loop removal and the path metrics (length, energy, travel
// time) read from the edge records.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "planner/route_result.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"
#include "spine/overlay.hpp"

namespace planner {

// The graph search stitching runs: search::find_route_with_approach's
// signature. Replaceable so that callers can observe the searches made.
using RouteSearch = std::function<search::RouteOutcome(
    const graph::MappedGraph& graph, std::uint32_t from, std::uint32_t to, const routing::RoutingProfile& profile,
    std::uint64_t max_steps, std::optional<std::int64_t> approach_osm_id)>;

// search::find_route_with_approach itself.
const RouteSearch& default_route_search();

// Junction rule: b appended to a, its first element dropped when it repeats a's last.
std::vector<std::uint32_t> concat_u32(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

// The search's own text, nothing added.
common::Error route_err(const search::RouteFindError& error);

std::vector<std::int64_t> concat_osm(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);
std::vector<std::uint32_t> concat_indices(const std::vector<std::uint32_t>& a, std::span<const std::uint32_t> b);

// Removes loops (a node revisited three or more positions later) in place,
// rescanning from the start after each removal. This form knows no graph and
// so cannot see turn restrictions; routes use the overload below.
void remove_path_loops(std::vector<std::uint32_t>& path);
// As above, but a loop is kept when cutting it out would join the node before
// the loop to the node after it through a turn the graph bans (a restriction
// pair on the two edges, or an OSM node triple).
void remove_path_loops(const graph::MappedGraph& graph, std::vector<std::uint32_t>& path);

// Metrics over consecutive node pairs, each on the first out-edge of the first
// node that leads to the second (pairs without an edge add nothing).
double graph_path_length_m_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path);
double leg_energy(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                  const routing::RoutingProfile& profile);
double leg_energy_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                      const routing::RoutingProfile& profile);
double graph_path_travel_time_s(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                                const routing::RoutingProfile& profile);
double leg_travel_time_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                           const routing::RoutingProfile& profile);

// A planned leg from its node path and search cost: the OSM ids and the three
// metrics above, all read off that path. It computes the same sums as the
// functions above, in one walk over the path instead of one walk each.
DistanceRouteResult measure_path(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                 std::vector<std::uint32_t> node_path, double cost);

// One graph search, measured.
common::Result<DistanceRouteResult> route_leg(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                              std::uint32_t from, std::uint32_t to, std::uint64_t max_steps,
                                              std::optional<std::int64_t> approach_osm_id,
                                              const RouteSearch& search = default_route_search());

// What every search of one stitched route runs on: the road graph, the spine
// overlay whose candidates name the legs, the profile, the step budget of
// each search, and the search itself. Borrowed for the length of one call.
struct StitchContext {
  const graph::MappedGraph& graph;
  const spine::SpineOverlay& overlay;
  const routing::RoutingProfile& profile;
  std::uint64_t max_steps;
  const RouteSearch& search = default_route_search();
};

// One search per leg along the candidates: spine start → entry 1 → exit 1 →
// entry 2 → ... → spine end; each leg after a leg of two or more nodes
// approaches from that leg's second-to-last node.
common::Result<planner::DistanceRouteResult> stitch_spine_route(const StitchContext& context, std::uint32_t spine_start,
                                                                std::uint32_t spine_end,
                                                                const std::vector<std::uint32_t>& clusters,
                                                                const std::vector<std::uint32_t>& candidates);

// What stitch_spine_route finds, before measuring: the joined node path and
// the sum of the searches' costs (route.cost there). For callers that measure
// the whole path themselves.
struct SearchedPath {
  std::vector<std::uint32_t> node_path;
  double cost = 0.0;
};
common::Result<SearchedPath> stitch_spine_path(const StitchContext& context, std::uint32_t spine_start,
                                               std::uint32_t spine_end, const std::vector<std::uint32_t>& clusters,
                                               const std::vector<std::uint32_t>& candidates);

}  // namespace planner
