#pragma once

// Snapping positions and nodes onto suitable nodes of the road graph: the
// routable node where a leg starts or ends, the local-road node where a
// charger is reached, and the skeleton node where the spine part of a route
// begins. Each is a nearest-node search with a filter of its own.

#include <cstdint>
#include <functional>
#include <optional>

#include "graph/graph.hpp"
#include "search/nearest.hpp"
#include "spine/overlay.hpp"

namespace planner {

// The nearest-node search the snapping runs. Replaceable so that callers can
// observe the radius ladders; the plain overloads use search::find_nearest.
using NearestSearch =
    std::function<search::NearestCandidate(search::NodeFilterRef filter, double lat, double lon, double radius_m)>;

// Radius ladder of snap_charger_local; the caller's maximum cuts it short.
inline constexpr double kChargerSnapRadiiM[] = {150.0, 300.0, 600.0, 1000.0, 1500.0, 2500.0, 5000.0};
// Radius ladder of nearest_skeleton_node. The spine route's message says "150 km".
inline constexpr double kSkeletonSnapRadiiM[] = {5000.0, 15000.0, 50000.0, 150000.0};

// In the main component with at least one out-edge, or failing that an in-edge.
bool is_routable_node(const graph::MappedGraph& graph, std::uint32_t node);
// In the main component with an out-edge that is not motorway, trunk or one of their links.
bool is_local_node(const graph::MappedGraph& graph, std::uint32_t node);

std::optional<std::uint32_t> snap_global_routable(const graph::MappedGraph& graph, double lat, double lon,
                                                  double radius_m);
std::optional<std::uint32_t> snap_global_routable(const graph::MappedGraph& graph, double lat, double lon,
                                                  double radius_m, const NearestSearch& nearest);

std::optional<std::uint32_t> snap_charger_local(const graph::MappedGraph& graph, double lat, double lon,
                                                double max_radius_m);
std::optional<std::uint32_t> snap_charger_local(const graph::MappedGraph& graph, double lat, double lon,
                                                double max_radius_m, const NearestSearch& nearest);

// The skeleton node nearest to `node` (possibly `node` itself) within 150 km.
std::optional<std::uint32_t> nearest_skeleton_node(const graph::MappedGraph& graph, const spine::SpineOverlay& overlay,
                                                   std::uint32_t node);
std::optional<std::uint32_t> nearest_skeleton_node(const graph::MappedGraph& graph, const spine::SpineOverlay& overlay,
                                                   std::uint32_t node, const NearestSearch& nearest);

}  // namespace planner
