#include "planner/stitch.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "routing/drive_time.hpp"

namespace planner {

namespace {

template <typename T>
std::vector<T> join(const std::vector<T>& a, std::span<const T> b) {
  if (a.empty()) return {b.begin(), b.end()};
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  out.assign(a.begin(), a.end());
  if (b.empty()) return out;
  const std::ptrdiff_t skip = b.front() == a.back() ? 1 : 0;
  out.insert(out.end(), b.begin() + skip, b.end());
  return out;
}

// Appends b onto a in place by the junction rule.
template <typename T>
void append_joined(std::vector<T>& a, const std::vector<T>& b) {
  if (b.empty()) return;
  const std::ptrdiff_t skip = !a.empty() && b.front() == a.back() ? 1 : 0;
  a.insert(a.end(), b.begin() + skip, b.end());
}

// The first out-edge of u leading to v.
std::optional<graph::EdgeView> first_edge_between(const graph::MappedGraph& graph, std::uint32_t u, std::uint32_t v) {
  for (const std::uint32_t e : graph.out_edge_range(u)) {
    graph::EdgeView edge = graph.edge(e);
    if (edge.target == v) return edge;
  }
  return std::nullopt;
}

template <typename PerEdge>
double sum_over_path(const graph::MappedGraph& graph, std::span<const std::uint32_t> path, PerEdge per_edge) {
  double total = 0.0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (const auto edge = first_edge_between(graph, path[i - 1], path[i])) total += per_edge(*edge);
  }
  return total;
}

// Whether the route may turn from `before` through `via` to `after`: some
// pair of edges is free of a banned pair, and the node triple is not banned.
bool turn_allowed(const graph::MappedGraph& graph, std::uint32_t before, std::uint32_t via, std::uint32_t after) {
  if (!graph.restriction_triples().empty() &&
      graph.is_banned_triple(graph.node_osm_id(before), graph.node_osm_id(via), graph.node_osm_id(after))) {
    return false;
  }
  if (graph.restriction_pairs().empty()) return true;
  bool any_pair = false;
  for (const std::uint32_t in : graph.out_edge_range(before)) {
    if (graph.edge(in).target != via) continue;
    for (const std::uint32_t out : graph.out_edge_range(via)) {
      if (graph.edge(out).target != after) continue;
      if (!graph.is_banned_pair(in, out)) return true;
      any_pair = true;
    }
  }
  // Without the two edges there is no turn the graph could ban.
  return !any_pair;
}

// Loop removal with a veto on each splice: `allowed(j, i)` is asked before the
// positions j + 1 .. i are cut out.
template <typename Allowed>
void remove_loops_with(std::vector<std::uint32_t>& path, Allowed allowed) {
  if (path.size() <= 3) return;
  std::unordered_map<std::uint32_t, std::size_t> last_seen;
  last_seen.reserve(path.size());
  bool removed = true;
  while (removed) {
    removed = false;
    last_seen.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::uint32_t x = path[i];
      const auto it = last_seen.find(x);
      if (it != last_seen.end() && i - it->second >= 3 && allowed(it->second, i)) {
        path.erase(path.begin() + static_cast<std::ptrdiff_t>(it->second) + 1,
                   path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        removed = true;
        break;
      }
      last_seen[x] = i;
    }
  }
}

search::RouteOutcome find_route_plain(const graph::MappedGraph& graph, std::uint32_t from, std::uint32_t to,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id) {
  return search::find_route_with_approach(graph, from, to, profile, max_steps, approach_osm_id);
}

}  // namespace

const RouteSearch& default_route_search() {
  static const RouteSearch search = find_route_plain;
  return search;
}

std::vector<std::uint32_t> concat_u32(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return join<std::uint32_t>(a, b);
}

common::Error route_err(const search::RouteFindError& error) {
  return common::Error(error.message());
}

std::vector<std::int64_t> concat_osm(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  return join<std::int64_t>(a, b);
}

std::vector<std::uint32_t> concat_indices(const std::vector<std::uint32_t>& a, std::span<const std::uint32_t> b) {
  return join<std::uint32_t>(a, b);
}

void remove_path_loops(std::vector<std::uint32_t>& path) {
  remove_loops_with(path, [](std::size_t, std::size_t) { return true; });
}

void remove_path_loops(const graph::MappedGraph& graph, std::vector<std::uint32_t>& path) {
  if (graph.restriction_pairs().empty() && graph.restriction_triples().empty()) {
    remove_path_loops(path);
    return;
  }
  remove_loops_with(path, [&](std::size_t j, std::size_t i) {
    // A loop at either end of the path leaves no turn behind.
    if (j == 0 || i + 1 >= path.size()) return true;
    return turn_allowed(graph, path[j - 1], path[j], path[i + 1]);
  });
}

double graph_path_length_m_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path) {
  return sum_over_path(graph, path, [](const graph::EdgeView& e) { return static_cast<double>(e.length_m); });
}

double leg_energy(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                  const routing::RoutingProfile& profile) {
  const routing::EvProfile* ev = profile.ev();
  if (ev == nullptr) return 0.0;
  return sum_over_path(graph, path,
                       [ev](const graph::EdgeView& e) { return static_cast<double>(ev->compute_energy_inline(e)); });
}

double leg_energy_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                      const routing::RoutingProfile& profile) {
  return leg_energy(graph, path, profile);
}

double graph_path_travel_time_s(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                                const routing::RoutingProfile& profile) {
  if (const routing::EvProfile* ev = profile.ev()) {
    return sum_over_path(graph, path, [&graph, ev](const graph::EdgeView& e) {
      const float s = routing::drive_model_speed_kmh(ev->speed_table, e);
      const float f = routing::drive_band_factor(s);
      float t = e.length_m / (ev->forecast_drive_speed_factor * s * f / 3.6f);
      if (graph.out_edge_range(e.target).size() >= ev->forecast_intersection_min_out_degree) {
        t += ev->forecast_intersection_delay_s * routing::intersection_delay_factor(s);
      }
      return static_cast<double>(t);
    });
  }
  const routing::CarProfile* car = profile.car();
  return sum_over_path(graph, path, [car](const graph::EdgeView& e) {
    const float s = routing::drive_model_speed_kmh(car->speed_table, e);
    return static_cast<double>(e.length_m / (s / 3.6f));
  });
}

double leg_travel_time_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                           const routing::RoutingProfile& profile) {
  return graph_path_travel_time_s(graph, path, profile);
}

std::vector<std::int64_t> osm_ids_of(const graph::MappedGraph& graph, std::span<const std::uint32_t> path) {
  std::vector<std::int64_t> ids;
  ids.reserve(path.size());
  for (const std::uint32_t node : path) ids.push_back(graph.node_osm_id(node));
  return ids;
}

DistanceRouteResult measure_path(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                 std::vector<std::uint32_t> node_path, double cost) {
  DistanceRouteResult result;
  result.osm_node_ids = osm_ids_of(graph, node_path);
  result.distance_m = graph_path_length_m_pub(graph, node_path);
  result.energy_wh = leg_energy(graph, node_path, profile);
  result.travel_time_s = graph_path_travel_time_s(graph, node_path, profile);
  result.node_path = std::move(node_path);
  result.cost = cost;
  return result;
}

common::Result<DistanceRouteResult> route_leg(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                              std::uint32_t from, std::uint32_t to, std::uint64_t max_steps,
                                              std::optional<std::int64_t> approach_osm_id, const RouteSearch& search) {
  search::RouteOutcome found = search(graph, from, to, profile, max_steps, approach_osm_id);
  if (!found) return std::unexpected(route_err(found.error()));
  return measure_path(graph, profile, std::move(found->node_path), found->cost);
}

common::Result<planner::DistanceRouteResult> stitch_spine_route(
    const graph::MappedGraph& graph, const spine::SpineOverlay& overlay, const routing::RoutingProfile& profile,
    std::uint32_t spine_start, std::uint32_t spine_end, const std::vector<std::uint32_t>& clusters,
    const std::vector<std::uint32_t>& candidates, std::uint64_t max_steps, const RouteSearch& search) {
  if (clusters.empty()) return common::fail("empty cluster path");
  if (clusters.size() != candidates.size() + 1) {
    return common::fail("cluster path length {} does not match {} hops", clusters.size(), candidates.size());
  }

  if (candidates.empty()) return route_leg(graph, profile, spine_start, spine_end, max_steps, std::nullopt, search);

  planner::DistanceRouteResult route;
  std::optional<std::int64_t> approach_osm_id;
  auto run_leg = [&](std::uint32_t from, std::uint32_t to) -> common::Status {
    auto leg = route_leg(graph, profile, from, to, max_steps, approach_osm_id, search);
    if (!leg) return std::unexpected(std::move(leg.error()));
    const std::vector<std::uint32_t>& path = leg->node_path;
    // The next leg continues from where this one arrived.
    approach_osm_id = path.size() >= 2 ? std::optional(graph.node_osm_id(path[path.size() - 2])) : std::nullopt;
    append_joined(route.osm_node_ids, leg->osm_node_ids);
    append_joined(route.node_path, path);
    route.distance_m += leg->distance_m;
    route.cost += leg->cost;
    route.energy_wh += leg->energy_wh;
    route.travel_time_s += leg->travel_time_s;
    return {};
  };

  const auto table = overlay.candidates();
  std::uint32_t current = spine_start;
  for (const std::uint32_t j : candidates) {
    if (j >= table.size()) return common::fail("invalid candidate index {}", j);
    const spine::Candidate& candidate = table[j];
    if (auto s = run_leg(current, candidate.entry_node); !s) return std::unexpected(std::move(s.error()));
    if (auto s = run_leg(candidate.entry_node, candidate.exit_node); !s) return std::unexpected(std::move(s.error()));
    current = candidate.exit_node;
  }
  if (auto s = run_leg(current, spine_end); !s) return std::unexpected(std::move(s.error()));
  return route;
}

}  // namespace planner
