#include "overlay_build/overlay_build.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/geo.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"

namespace overlay_build {

namespace {

// Tier of the most important through road a node lies on: 0 motorway or
// trunk, 1 primary, 2 secondary, 3 tertiary; none for links and minor roads.
std::optional<int> road_tier(const graph::MappedGraph& graph, std::uint32_t node) {
  std::optional<int> best;
  for (const std::uint32_t e : graph.out_edge_range(node)) {
    const std::uint8_t c = graph.edge(e).road_class_code;
    if (c > 8 || c % 2 != 0) continue;
    const int tier = c <= 2 ? 0 : c / 2 - 1;
    if (!best || tier < *best) best = tier;
  }
  return best;
}

struct ClusterDraft {
  std::int64_t cell_row = 0;
  std::int64_t cell_col = 0;
  std::vector<std::uint32_t> members;
  double lat = 0.0;
  double lon = 0.0;
  std::uint32_t representative = 0;
};

std::vector<ClusterDraft> form_clusters(const graph::MappedGraph& graph, const Options& options,
                                        std::uint32_t& skeleton_count) {
  // Each cell keeps the nodes of its most important road tier, so that
  // regions without motorways still get clusters near their main roads.
  struct Cell {
    int tier = 4;
    std::vector<std::uint32_t> members;
  };
  std::map<std::pair<std::int64_t, std::int64_t>, Cell> by_cell;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) {
    if (!graph.in_main_component(v)) continue;
    const auto tier = road_tier(graph, v);
    if (!tier) continue;
    const auto [lat, lon] = graph.node_lat_lon(v);
    const auto row = static_cast<std::int64_t>(std::floor(lat / options.cell_size_deg));
    const auto col = static_cast<std::int64_t>(std::floor(lon / options.cell_size_deg));
    Cell& cell = by_cell[{row, col}];
    if (*tier < cell.tier) {
      cell.tier = *tier;
      cell.members.clear();
    }
    if (*tier == cell.tier) cell.members.push_back(v);
  }
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint32_t>> cells;
  skeleton_count = 0;
  for (auto& [key, cell] : by_cell) {
    skeleton_count += static_cast<std::uint32_t>(cell.members.size());
    cells[key] = std::move(cell.members);
  }
  std::vector<ClusterDraft> clusters;
  for (auto& [cell, members] : cells) {
    ClusterDraft c;
    c.cell_row = cell.first;
    c.cell_col = cell.second;
    double sum_lat = 0.0, sum_lon = 0.0;
    for (const std::uint32_t v : members) {
      const auto [lat, lon] = graph.node_lat_lon(v);
      sum_lat += lat;
      sum_lon += lon;
    }
    c.lat = sum_lat / static_cast<double>(members.size());
    c.lon = sum_lon / static_cast<double>(members.size());
    double best = std::numeric_limits<double>::infinity();
    for (const std::uint32_t v : members) {
      const auto [lat, lon] = graph.node_lat_lon(v);
      const double d = common::haversine_m(c.lat, c.lon, lat, lon);
      if (d < best) {
        best = d;
        c.representative = v;
      }
    }
    c.members = std::move(members);
    clusters.push_back(std::move(c));
  }
  return clusters;
}

double centre_distance_km(const ClusterDraft& a, const ClusterDraft& b) {
  return common::haversine_m(a.lat, a.lon, b.lat, b.lon) / 1000.0;
}

// Undirected links: surrounding cells, nearest clusters, then bridges until
// the cluster graph is connected.
std::set<std::pair<std::uint32_t, std::uint32_t>> choose_links(const std::vector<ClusterDraft>& clusters,
                                                               const Options& options) {
  const auto n = static_cast<std::uint32_t>(clusters.size());
  std::set<std::pair<std::uint32_t, std::uint32_t>> links;
  auto add = [&links](std::uint32_t a, std::uint32_t b) {
    if (a != b) links.insert({std::min(a, b), std::max(a, b)});
  };
  std::map<std::pair<std::int64_t, std::int64_t>, std::uint32_t> by_cell;
  for (std::uint32_t i = 0; i < n; ++i) by_cell[{clusters[i].cell_row, clusters[i].cell_col}] = i;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int dr = -1; dr <= 1; ++dr) {
      for (int dc = -1; dc <= 1; ++dc) {
        const auto it = by_cell.find({clusters[i].cell_row + dr, clusters[i].cell_col + dc});
        if (it != by_cell.end()) add(i, it->second);
      }
    }
    std::vector<std::pair<double, std::uint32_t>> near;
    for (std::uint32_t j = 0; j < n; ++j) {
      if (j != i) near.push_back({centre_distance_km(clusters[i], clusters[j]), j});
    }
    const std::size_t k = std::min<std::size_t>(options.nearest_links, near.size());
    std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(k), near.end());
    for (std::size_t t = 0; t < k; ++t) {
      if (near[t].first <= options.max_link_km) add(i, near[t].second);
    }
  }
  // Bridge components by their closest pair of clusters.
  while (true) {
    std::vector<std::uint32_t> parent(n);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&parent](std::uint32_t x) {
      while (parent[x] != x) x = parent[x] = parent[parent[x]];
      return x;
    };
    for (const auto& [a, b] : links) parent[find(a)] = find(b);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> bridge;
    double best = std::numeric_limits<double>::infinity();
    const std::uint32_t root0 = n == 0 ? 0 : find(0);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (find(i) != root0) continue;
      for (std::uint32_t j = 0; j < n; ++j) {
        if (find(j) == root0) continue;
        const double d = centre_distance_km(clusters[i], clusters[j]);
        if (d < best) {
          best = d;
          bridge = {i, j};
        }
      }
    }
    if (!bridge) break;
    add(bridge->first, bridge->second);
  }
  return links;
}

// The member of `cluster` nearest to (lat, lon) that drives on in the
// direction `heading_deg` (an out-edge within 60° of it); the nearest member
// at all when none does.
std::uint32_t crossing_node(const graph::MappedGraph& graph, const ClusterDraft& cluster, double lat, double lon,
                            double heading_deg) {
  std::uint32_t best_any = cluster.representative, best_heading = cluster.representative;
  double d_any = std::numeric_limits<double>::infinity(), d_heading = d_any;
  for (const std::uint32_t v : cluster.members) {
    const auto [vlat, vlon] = graph.node_lat_lon(v);
    const double d = common::haversine_m(lat, lon, vlat, vlon);
    if (d < d_any) {
      d_any = d;
      best_any = v;
    }
    if (d >= d_heading) continue;
    for (const std::uint32_t e : graph.out_edge_range(v)) {
      const auto [tlat, tlon] = graph.node_lat_lon(graph.edge(e).target);
      const double diff =
          std::fabs(std::remainder(common::initial_bearing_deg(vlat, vlon, tlat, tlon) - heading_deg, 360.0));
      if (diff <= 60.0) {
        d_heading = d;
        best_heading = v;
        break;
      }
    }
  }
  return d_heading < std::numeric_limits<double>::infinity() ? best_heading : best_any;
}

struct CostedLink {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  bool ok = false;
  spine::Candidate candidate;
};

void cost_link(const graph::MappedGraph& graph, const std::vector<ClusterDraft>& clusters, const Options& options,
               double ev_cost_scale, const routing::RoutingProfile& shortest, const routing::RoutingProfile& timed,
               const routing::RoutingProfile& ev, CostedLink& link) {
  // Costs run between the cluster representatives, so that the sums along a
  // chain account for the travel through each cluster.
  const std::uint32_t from_rep = clusters[link.from].representative;
  const std::uint32_t to_rep = clusters[link.to].representative;
  const auto s = search::find_route_with_approach(graph, from_rep, to_rep, shortest, options.max_steps, std::nullopt);
  const auto t = search::find_route_with_approach(graph, from_rep, to_rep, timed, options.max_steps, std::nullopt);
  const auto e = search::find_route_with_approach(graph, from_rep, to_rep, ev, options.max_steps, std::nullopt);
  if (!s || !t || !e) return;
  std::uint64_t mask = 0;
  const auto& path = e->node_path;
  for (std::size_t i = 1; i < path.size(); ++i) {
    for (const std::uint32_t edge_index : graph.out_edge_range(path[i - 1])) {
      const graph::EdgeView edge = graph.edge(edge_index);
      if (edge.target != path[i]) continue;
      if (edge.toll && edge.country_code >= 1 && edge.country_code <= 46) mask |= 1ull << (edge.country_code - 1);
      break;
    }
  }
  // The route itself crosses between the clusters where they meet, on the
  // carriageway heading from one to the other, instead of detouring to each
  // cluster's representative.
  const ClusterDraft& a = clusters[link.from];
  const ClusterDraft& b = clusters[link.to];
  const double mid_lat = (a.lat + b.lat) / 2.0;
  const double mid_lon = (a.lon + b.lon) / 2.0;
  const double heading = common::initial_bearing_deg(a.lat, a.lon, b.lat, b.lon);
  const std::uint32_t entry = crossing_node(graph, a, mid_lat, mid_lon, heading);
  const std::uint32_t exit = crossing_node(graph, b, mid_lat, mid_lon, heading);
  link.candidate = {.entry_node = entry,
                    .exit_node = exit,
                    .cost_shortest = static_cast<float>(s->cost),
                    .cost_car = static_cast<float>(t->cost),
                    .cost_ev = static_cast<float>(e->cost * ev_cost_scale),
                    .country_mask = mask};
  link.ok = true;
}

}  // namespace

common::Result<spine_writer::OverlayContent> build(const graph::MappedGraph& graph, const Options& options,
                                                   Stats* stats) {
  if (!(options.cell_size_deg > 0.0)) return common::fail("cell size must be positive");
  Stats local;
  std::vector<ClusterDraft> clusters = form_clusters(graph, options, local.skeleton_nodes);
  if (clusters.empty()) return common::fail("the graph has no major-road nodes to form clusters from");

  std::vector<CostedLink> links;
  for (const auto& [a, b] : choose_links(clusters, options)) {
    links.push_back({.from = a, .to = b, .ok = false, .candidate = {}});
    links.push_back({.from = b, .to = a, .ok = false, .candidate = {}});
  }
  local.clusters = static_cast<std::uint32_t>(clusters.size());
  local.links_tried = static_cast<std::uint32_t>(links.size());

  routing::CarProfile timed_car = routing::CarProfile::car_short();
  timed_car.name = "car-fast";
  timed_car.shortest = false;
  const routing::EvProfile ev_profile = routing::EvProfile::from_config(routing::EvConfig::defaults());
  for (const auto& [name, speed] : ev_profile.speed_table.entries()) timed_car.speed_table.set(name, speed);
  // Thousands of searches per profile: each reads the graph's rows costed once
  // (unless the graph's turn restrictions call for searches that read none).
  const auto with_rows = [&](routing::RoutingProfile profile) -> common::Result<routing::RoutingProfile> {
    if (!search::searches_read_costed_rows(graph)) return profile;
    if (auto costed = routing::attach_costed_adjacency(profile, graph); !costed) {
      return common::unexpected(std::move(costed.error()));
    }
    return profile;
  };
  auto shortest_rows = with_rows(routing::CarProfile::car_short());
  auto timed_rows = with_rows(timed_car);
  auto ev_rows = with_rows(ev_profile);
  if (!shortest_rows) return common::unexpected(std::move(shortest_rows.error()));
  if (!timed_rows) return common::unexpected(std::move(timed_rows.error()));
  if (!ev_rows) return common::unexpected(std::move(ev_rows.error()));
  const routing::RoutingProfile& shortest = *shortest_rows;
  const routing::RoutingProfile& timed = *timed_rows;
  const routing::RoutingProfile& ev = *ev_rows;
  // The route search's lower bound of the EV cost of one metre.
  const double ev_cost_per_m_bound =
      static_cast<double>(ev_profile.base_consumption_wh_per_km) * 0.08 / 1000.0 +
      static_cast<double>(ev_profile.time_weight) / (static_cast<double>(ev_profile.max_speed_kmh) / 3.6);
  const double ev_cost_scale = options.ev_cost_scale > 0.0 ? options.ev_cost_scale : 1.0 / ev_cost_per_m_bound;
  local.ev_cost_scale = ev_cost_scale;

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> costed{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < links.size(); i = next++) {
      cost_link(graph, clusters, options, ev_cost_scale, shortest, timed, ev, links[i]);
      const std::size_t done = ++costed;
      if (options.progress) options.progress(done, links.size());
    }
  };
  const std::uint32_t thread_count =
      options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < thread_count; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  spine_writer::OverlayContent content;
  content.node_count = graph.node_count();
  content.edge_count = graph.edge_count();
  content.macro_adjacency.resize(clusters.size());
  for (const ClusterDraft& c : clusters) {
    content.clusters.push_back({static_cast<float>(c.lat), static_cast<float>(c.lon), c.members});
  }
  for (const CostedLink& link : links) {
    if (!link.ok) continue;
    const auto index = static_cast<std::uint32_t>(content.candidates.size());
    content.candidates.push_back(link.candidate);
    content.macro_adjacency[link.from].push_back({link.to, index});
  }
  local.candidates = static_cast<std::uint32_t>(content.candidates.size());
  if (stats != nullptr) *stats = local;
  return content;
}

}  // namespace overlay_build
