/*
 * Validates the options, then builds costed rows for the shortest, timed and EV profiles. Clusters
 * are formed on the shortest rows and linked under all three profiles. Clusters, candidates and
 * each cluster's adjacency are then packed into overlay content, and the counts are reported
 * through the optional stats.
 */
#include "overlay_build/overlay_build.hpp"

#include <utility>
#include <vector>

#include "overlay_build/clusters.hpp"
#include "overlay_build/links.hpp"
#include "overlay_build/road_search.hpp"
#include "routing/config.hpp"
#include "routing/profile.hpp"

namespace overlay_build {

common::Result<spine_writer::OverlayContent> build(const graph::MappedGraph& graph, const Options& options,
                                                   Stats* stats) {
  // The negated comparisons also reject NaN.
  if (!(options.spacing_km > 0.0)) return common::fail("representative spacing must be positive");
  if (!(options.link_km >= 0.0)) return common::fail("link radius must not be negative");
  if (!(options.cover_km > 0.0)) return common::fail("cover distance must be positive");
  if (!(options.min_stretch_km >= 0.0)) return common::fail("stretch length must not be negative");

  // The timed profile starts from the shortest car, turns off its shortest mode and takes every
  // speed of the EV profile's table, so timed and EV drives use the same speed entries.
  routing::CarProfile timed_car = routing::CarProfile::car_short();
  timed_car.name = "car-fast";
  timed_car.shortest = false;
  const routing::EvProfile ev_profile = routing::EvProfile::from_config(routing::EvConfig::defaults());
  for (const auto& [name, speed] : ev_profile.speed_table.entries()) timed_car.speed_table.set(name, speed);
  const CostedRows shortest = CostedRows::build(graph, routing::CarProfile::car_short());
  const CostedRows timed = CostedRows::build(graph, timed_car);
  const CostedRows ev = CostedRows::build(graph, ev_profile);
  const CostedRows shortest_reversed = shortest.reversed();

  Stats local;
  const Clusters clusters = form_clusters(
      graph,
      {.shortest = shortest,
       .shortest_reversed = shortest_reversed,
       .mid_route = CostedRows::build(graph, routing::CarProfile::car_short(), Access::MidRoute)},
      {.spacing_km = options.spacing_km,
       .cover_km = options.cover_km,
       .skeleton_tier = static_cast<std::uint8_t>(std::min<std::uint32_t>(options.skeleton_tier, kOneWay)),
       .min_stretch_km = options.min_stretch_km});
  if (clusters.area_count == 0) return common::fail("the graph has no two-way road to form clusters on");

  // The route search's lower bound of the EV cost of one metre.
  const double ev_cost_per_m_bound =
      static_cast<double>(ev_profile.base_consumption_wh_per_km) * 0.08 / 1000.0 +
      static_cast<double>(ev_profile.time_weight) / (static_cast<double>(ev_profile.max_speed_kmh) / 3.6);
  // Only when no positive scale is given does it become 1 / bound, which makes the stored EV costs
  // metre-equivalents.
  const double ev_cost_scale = options.ev_cost_scale > 0.0 ? options.ev_cost_scale : 1.0 / ev_cost_per_m_bound;
  local.ev_cost_scale = ev_cost_scale;

  LinkStats link_stats;
  // Stretch radius and stretch link count are not passed, so they keep LinkOptions' defaults of 10
  // km and 4.
  const std::vector<std::vector<Link>> links = link_clusters(
      graph, clusters, {.shortest = shortest, .timed = timed, .ev = ev, .shortest_reversed = shortest_reversed},
      {.link_km = options.link_km,
       .min_links = options.min_links,
       .threads = options.threads,
       .ev_cost_scale = ev_cost_scale,
       .progress = options.progress},
      link_stats);

  spine_writer::OverlayContent content;
  content.node_count = graph.node_count();
  content.edge_count = graph.edge_count();
  // Cluster index order follows the clusters: area clusters first, then stretches.
  content.macro_adjacency.resize(clusters.arrival.size());
  for (std::size_t c = 0; c < clusters.arrival.size(); ++c) {
    // The cluster search's straight-line estimate runs from here: every drive
    // out of the cluster starts at this node.
    const auto [lat, lon] = graph.node_lat_lon(clusters.departure[c]);
    content.clusters.push_back({lat, lon, clusters.skeletons[c]});
    local.skeleton_nodes += static_cast<std::uint32_t>(clusters.skeletons[c].size());
    for (const Link& link : links[c]) {
      // The adjacency entry refers to the candidate by its position in the flat candidate list.
      const auto index = static_cast<std::uint32_t>(content.candidates.size());
      content.candidates.push_back(link.candidate);
      content.macro_adjacency[c].push_back({link.to_cluster, index});
    }
  }
  std::vector<std::uint8_t> linked_in(clusters.arrival.size(), 0);
  for (const auto& list : links) {
    for (const Link& link : list) linked_in[link.to_cluster] = 1;
  }
  for (std::size_t c = 0; c < clusters.arrival.size(); ++c) {
    // A cluster counts as unlinked when it has no link out or none in.
    if (links[c].empty() || linked_in[c] == 0) ++local.unlinked_clusters;
  }
  local.public_nodes = clusters.public_nodes;
  local.pocket_nodes = clusters.pocket_nodes;
  local.clusters = static_cast<std::uint32_t>(clusters.arrival.size());
  local.stretch_clusters = local.clusters - clusters.area_count;
  local.links_tried = link_stats.considered;
  local.links_through = link_stats.through;
  local.candidates = static_cast<std::uint32_t>(content.candidates.size());
  // stats may be null; it is written only once the build has succeeded.
  if (stats != nullptr) *stats = local;
  return content;
}

}  // namespace overlay_build
