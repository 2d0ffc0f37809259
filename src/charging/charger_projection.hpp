#pragma once

// Relating chargers to a planned route: which chargers lie within a corridor
// around it, where along it each is reached, and, for stops already planned,
// where they fall on a re-planned route.
//
// Both work on the same path geometry and attach a point to the same path
// node: the nearest of every stride-th node, then the nearest within one
// stride on either side of it. That node is not always the nearest of the
// whole path (a route that doubles back can offer a nearer sampled node on
// its other leg), and the attachment is defined that way on purpose so that
// the planner's choices stay the same however the search is carried out.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "charging/charge_stop.hpp"
#include "charging/nearest_point_index.hpp"
#include "graph/graph.hpp"
#include "store/charger_record.hpp"

namespace charging {

// Radius within which a projected charger must have a local road node.
inline constexpr double kProjectionSnapRadiusM = 1500.0;
// Stations closer than this along the route compete for one place.
inline constexpr double kStationSpacingM = 2000.0;
// Corridor metres per degree of the bounding-box test, in latitude and (on
// purpose, without the cosine of the latitude) in longitude alike.
inline constexpr double kBoxMetresPerDegree = 111000.0;
// About one sampled node per this much route, at most kMaxSamplingStride apart.
inline constexpr double kSamplingSpacingM = 500.0;
inline constexpr std::size_t kMaxSamplingStride = 50;

// Node positions and cumulative road distances along a path, with the index
// of its sampled nodes. Built per call.
//
// Distances along the route are road metres, the lengths of the edges driven
// (the first edge from one path node to the next, as the drive simulation
// takes it; none adds nothing): the forecast applies a stop where its own sum
// of edge lengths reaches the stop's distance, and the answer's legs, totals
// and profile are sums of edge lengths too. Roads are longer than their
// chords, so a straight-line measure would put every stop early.
struct PathGeometry {
  std::vector<double> lat_deg;  // the graph's single-precision coordinates, widened
  std::vector<double> lon_deg;
  std::vector<double> cum_m;  // road metres from node 0 to node i; cum_m[0] = 0
  std::size_t stride = 1;
  NearestPointIndex samples;  // nodes 0, stride, 2 x stride, ...

  std::size_t size() const { return cum_m.size(); }
};

// k = route length / 500 m, truncated, at least 1; stride = nodes / k, then
// kept within 1..50. A length that is not a number counts as k = 1. The
// sampling is a matter of where the nodes lie, so build_path_geometry gives
// it the straight-line length of the path, not its road length.
std::size_t sampling_stride(double route_length_m, std::size_t node_count);

PathGeometry build_path_geometry(const graph::MappedGraph& graph, std::span<const std::uint32_t> path);

struct PathNodeHit {
  std::size_t index = 0;
  double distance_m = 0.0;
};

// The attachment node of a point: the nearest sampled node (strictly nearer
// wins, so the first of equals stays), then every node within one stride of
// it in ascending order under the same rule. When no distance is a number the
// answer is node 0 at the largest finite distance. The path must not be empty.
PathNodeHit nearest_path_node(const PathGeometry& geometry, double lat_deg, double lon_deg);

// Interior path nodes between two segments whose first edge (in edge order)
// carries attach_blocked; chargers are never attached there.
std::vector<bool> blocked_route_nodes(const graph::MappedGraph& graph, std::span<const std::uint32_t> path);

// Stable ascending order of distance_along_route_m; a distance that is not a
// number goes after every number.
void sort_stations_along_route(std::vector<RouteStation>& stations);

// At most one station per kStationSpacingM: a station closer than that to the
// last kept one replaces it when it charges faster, or as fast from nearer
// the route, and is dropped otherwise. Replacements chain, so a run of close
// stations can collapse into one even when the run is longer than the spacing.
std::vector<RouteStation> thin_stations(const std::vector<RouteStation>& sorted);

// The compatible, usable chargers within `corridor_m` of the route, each at
// its attachment node and with the local road node it is reached at, ordered
// along the route and thinned. `vehicle_plugs` empty: every plug fits. Powers
// are capped at the vehicle's maximum when it has one.
std::vector<RouteStation> project_chargers_onto_route(const graph::MappedGraph& graph,
                                                      std::span<const std::uint32_t> path,
                                                      std::span<const store::ChargerRecord> chargers,
                                                      std::span<const std::string> vehicle_plugs,
                                                      std::optional<float> max_charge_power_kw, double corridor_m);

// Planned stops placed on a new path, one station per stop at its attachment
// node, however far away; ordered along the route, not thinned.
std::vector<RouteStation> reproject_charge_stops_onto_route(const graph::MappedGraph& graph,
                                                            std::span<const std::uint32_t> path,
                                                            std::span<const PlannedChargeStop> stops);

}  // namespace charging
