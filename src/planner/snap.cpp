/*
 * Snaps positions and nodes onto graph nodes by running a nearest-node search under a filter that
 * decides which nodes qualify. Each routine is a template over the search: the plain overloads
 * call search::find_nearest through GridSearch, and the NearestSearch overloads run the caller's
 * std::function with identical logic. Leg ends use one radius, charger snaps climb a ladder capped
 * by the caller's maximum, and skeleton snaps climb a fixed ladder, searching the overlay's
 * skeleton cell subset when one is built for the graph.
 */
#include "planner/snap.hpp"

namespace planner {

namespace {

// Calls the real grid search without a std::function in between.
struct GridSearch {
  const graph::MappedGraph& graph;
  search::NearestCandidate operator()(search::NodeFilterRef filter, double lat, double lon, double radius_m) const {
    return search::find_nearest(graph, filter, lat, lon, radius_m);
  }
};

// Motorway, trunk and their link classes, compared by the numeric code stored on each edge.
bool is_through_road_class(std::uint8_t code) {
  using graph::RoadClass;
  return code == static_cast<std::uint8_t>(RoadClass::Motorway) ||
         code == static_cast<std::uint8_t>(RoadClass::MotorwayLink) ||
         code == static_cast<std::uint8_t>(RoadClass::Trunk) || code == static_cast<std::uint8_t>(RoadClass::TrunkLink);
}

template <typename Search>
std::optional<std::uint32_t> snap_global_routable_with(const graph::MappedGraph& graph, double lat, double lon,
                                                       double radius_m, const Search& nearest) {
  auto filter = [&graph](std::uint32_t node) { return is_routable_node(graph, node); };
  // A found candidate's first member is the node index; an empty result means no qualifying node
  // lay within the radius.
  if (auto found = nearest(search::NodeFilterRef(filter), lat, lon, radius_m)) return found->first;
  return std::nullopt;
}

template <typename Search>
std::optional<std::uint32_t> snap_charger_local_with(const graph::MappedGraph& graph, double lat, double lon,
                                                     double max_radius_m, const Search& nearest) {
  auto filter = [&graph](std::uint32_t node) { return is_local_node(graph, node); };
  // Largest radius searched so far, so that a radius clipped to the maximum is never searched
  // twice.
  double last_tried = 0.0;
  for (const double table_radius : kChargerSnapRadiiM) {
    // The smaller of the two; a NaN maximum leaves the table value.
    const double r = max_radius_m < table_radius ? max_radius_m : table_radius;
    // Skips any radius no larger than one already tried, which skips every rung when the maximum
    // is zero or negative.
    if (!(r > last_tried)) continue;
    if (auto found = nearest(search::NodeFilterRef(filter), lat, lon, r)) return found->first;
    last_tried = r;
    // Once the clipped radius reaches the maximum the ladder stops: with a maximum of 400 the
    // searches run at 150, 300, then 400. A NaN maximum stops here after the 150 m search.
    if (!(r < max_radius_m)) return std::nullopt;
  }
  // Only a maximum above the last table radius, 5000 m, gets one more search at the maximum
  // itself.
  if (max_radius_m > last_tried) {
    if (auto found = nearest(search::NodeFilterRef(filter), lat, lon, max_radius_m)) return found->first;
  }
  return std::nullopt;
}

template <typename Search>
std::optional<std::uint32_t> nearest_skeleton_node_with(const graph::MappedGraph& graph,
                                                        const spine::SpineOverlay& overlay, std::uint32_t node,
                                                        const Search& nearest) {
  const auto [lat, lon] = graph.node_lat_lon(node);
  const spine::SkeletonMap& skeleton = overlay.skeleton_map();
  auto filter = [&skeleton](std::uint32_t candidate) { return skeleton.contains(candidate); };
  // Radii are tried smallest first, so the result is the nearest skeleton node within the smallest
  // radius that holds one.
  for (const double radius : kSkeletonSnapRadiiM) {
    if (auto found =
            nearest(search::NodeFilterRef(filter), static_cast<double>(lat), static_cast<double>(lon), radius)) {
      return found->first;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_routable_node(const graph::MappedGraph& graph, std::uint32_t node) {
  if (!graph.in_main_component(node)) return false;
  // A main-component node with no edges in either direction is not routable; reverse_row is read
  // only when the out-edges are empty.
  return !graph.out_edge_range(node).empty() || !graph.reverse_row(node).empty();
}

bool is_local_node(const graph::MappedGraph& graph, std::uint32_t node) {
  if (!graph.in_main_component(node)) return false;
  // A node without out-edges, or with only through-road out-edges, is not local.
  for (const std::uint32_t e : graph.out_edge_range(node)) {
    if (!is_through_road_class(graph.edge(e).road_class_code)) return true;
  }
  return false;
}

std::optional<std::uint32_t> snap_global_routable(const graph::MappedGraph& graph, double lat, double lon,
                                                  double radius_m) {
  return snap_global_routable_with(graph, lat, lon, radius_m, GridSearch{graph});
}
std::optional<std::uint32_t> snap_global_routable(const graph::MappedGraph& graph, double lat, double lon,
                                                  double radius_m, const NearestSearch& nearest) {
  return snap_global_routable_with(graph, lat, lon, radius_m, nearest);
}

std::optional<std::uint32_t> snap_charger_local(const graph::MappedGraph& graph, double lat, double lon,
                                                double max_radius_m) {
  return snap_charger_local_with(graph, lat, lon, max_radius_m, GridSearch{graph});
}
std::optional<std::uint32_t> snap_charger_local(const graph::MappedGraph& graph, double lat, double lon,
                                                double max_radius_m, const NearestSearch& nearest) {
  return snap_charger_local_with(graph, lat, lon, max_radius_m, nearest);
}

std::optional<std::uint32_t> nearest_skeleton_node(const graph::MappedGraph& graph, const spine::SpineOverlay& overlay,
                                                   std::uint32_t node) {
  const graph::GridSubset& skeleton_cells = overlay.skeleton_cells();
  // Without a skeleton cell grid built for this graph, falls back to the full grid search filtered
  // by skeleton membership.
  if (!skeleton_cells.built_for(graph)) return nearest_skeleton_node_with(graph, overlay, node, GridSearch{graph});
  // The skeleton nodes of each cell, in the grid's order: the same answer as
  // the search that tests every node of the cells it opens.
  const auto among_skeleton = [&](search::NodeFilterRef, double lat, double lon, double radius_m) {
    // The filter argument is ignored; the skeleton cell subset restricts the search instead.
    return search::find_nearest(graph, skeleton_cells, lat, lon, radius_m);
  };
  return nearest_skeleton_node_with(graph, overlay, node, among_skeleton);
}
std::optional<std::uint32_t> nearest_skeleton_node(const graph::MappedGraph& graph, const spine::SpineOverlay& overlay,
                                                   std::uint32_t node, const NearestSearch& nearest) {
  return nearest_skeleton_node_with(graph, overlay, node, nearest);
}

}  // namespace planner
