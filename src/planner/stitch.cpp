#include "planner/stitch.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <optional>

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

// The drive time of one edge by the profile's speed model.
double edge_travel_time_s(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                          const graph::EdgeView& e) {
  if (const routing::EvProfile* ev = profile.ev()) {
    const float s = routing::drive_model_speed_kmh(ev->speed_table, e);
    const float f = routing::drive_band_factor(s);
    float t = e.length_m / (ev->forecast_drive_speed_factor * s * f / 3.6f);
    if (graph.out_edge_range(e.target).size() >= ev->forecast_intersection_min_out_degree) {
      t += ev->forecast_intersection_delay_s * routing::intersection_delay_factor(s);
    }
    return static_cast<double>(t);
  }
  const float s = routing::drive_model_speed_kmh(profile.car()->speed_table, e);
  return static_cast<double>(e.length_m / (s / 3.6f));
}

template <typename PerEdge>
double sum_over_path(const graph::MappedGraph& graph, std::span<const std::uint32_t> path, PerEdge per_edge) {
  double total = 0.0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (const auto edge = graph.first_edge_view_between(path[i - 1], path[i])) total += per_edge(*edge);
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
    if (graph.edge_target(in) != via) continue;
    for (const std::uint32_t out : graph.out_edge_range(via)) {
      if (graph.edge_target(out) != after) continue;
      if (!graph.is_banned_pair(in, out)) return true;
      any_pair = true;
    }
  }
  // Without the two edges there is no turn the graph could ban.
  return !any_pair;
}

// Where each node of a path was last seen: open addressing over a table
// twice the path's size, so a pass over a path costs no allocation per node.
class LastSeen {
 public:
  explicit LastSeen(std::size_t path_size) : slots_(std::bit_ceil(std::max<std::size_t>(2 * path_size, 16))) {}

  void clear() { std::fill(slots_.begin(), slots_.end(), Slot{}); }
  // The position recorded for `node`, if any.
  std::optional<std::size_t> find(std::uint32_t node) const {
    for (std::size_t i = home(node);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.position == kEmpty) return std::nullopt;
      if (slot.node == node) return slot.position == kForgotten ? std::nullopt : std::optional(slot.position);
    }
  }
  // Records `position` for `node`, or forgets the node (nullopt). A node
  // keeps its slot once it has one, so the table holds at most the path's
  // nodes, half its slots, and a free slot is always found.
  void set(std::uint32_t node, std::optional<std::size_t> position) {
    for (std::size_t i = home(node);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[i];
      if (slot.position == kEmpty || slot.node == node) {
        slot = {node, position.value_or(kForgotten)};
        return;
      }
    }
  }

 private:
  static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kForgotten = kEmpty - 1;
  struct Slot {
    std::uint32_t node = 0;
    std::size_t position = kEmpty;
  };
  std::size_t home(std::uint32_t node) const {
    return static_cast<std::size_t>((node * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
  }
  std::vector<Slot> slots_;
};

// Loop removal with a veto on each splice: `allowed(j, i)` is asked before the
// positions j + 1 .. i are cut out.
template <typename Allowed>
void remove_loops_with(std::vector<std::uint32_t>& path, Allowed allowed) {
  if (path.size() <= 3) return;
  LastSeen last_seen(path.size());
  bool removed = true;
  while (removed) {
    removed = false;
    last_seen.clear();
    for (std::size_t i = 0; i < path.size(); ++i) {
      const std::uint32_t x = path[i];
      const std::optional<std::size_t> seen = last_seen.find(x);
      if (seen && i - *seen >= 3 && allowed(*seen, i)) {
        path.erase(path.begin() + static_cast<std::ptrdiff_t>(*seen) + 1,
                   path.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        removed = true;
        break;
      }
      last_seen.set(x, i);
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

// The rule without a veto in one pass. The nodes kept so far are a path the
// rule would leave as it is, and the table holds their last positions; a node
// seen three or more positions back cuts the kept nodes after that position,
// and undoing their records, last first, leaves the table as a scan of what
// remains would. That is where the rescan from the start would stand, since
// nothing before the cut triggered a removal: the result and every cut on the
// way are the rescanning rule's, at a cost in proportion to the path.
void remove_path_loops(std::vector<std::uint32_t>& path) {
  if (path.size() <= 3) return;
  LastSeen last_seen(path.size());
  std::vector<std::optional<std::size_t>> shadowed(path.size());  // by kept position: the record it replaced
  std::size_t kept = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::uint32_t x = path[i];
    const std::optional<std::size_t> seen = last_seen.find(x);
    if (seen && kept - *seen >= 3) {
      while (kept > *seen + 1) {
        --kept;
        last_seen.set(path[kept], shadowed[kept]);
      }
      continue;  // x is the node kept at *seen
    }
    shadowed[kept] = seen;
    last_seen.set(x, kept);
    path[kept++] = x;
  }
  path.resize(kept);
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
  return sum_over_path(graph, path, [&](const graph::EdgeView& e) { return edge_travel_time_s(graph, profile, e); });
}

double leg_travel_time_pub(const graph::MappedGraph& graph, std::span<const std::uint32_t> path,
                           const routing::RoutingProfile& profile) {
  return graph_path_travel_time_s(graph, path, profile);
}

DistanceRouteResult measure_path(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                 std::vector<std::uint32_t> node_path, double cost) {
  DistanceRouteResult result;
  // The three sums of graph_path_length_m_pub, leg_energy and
  // graph_path_travel_time_s, each added in the same order, over one walk.
  const routing::EvProfile* ev = profile.ev();
  const std::size_t count = node_path.size();
  result.osm_node_ids.reserve(count);
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < count && i < kAhead; ++i) graph.prefetch_node(node_path[i]);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) graph.prefetch_node(node_path[i + kAhead]);
    if (i + kAhead / 2 < count) graph.prefetch_out_edges(node_path[i + kAhead / 2]);
    result.osm_node_ids.push_back(graph.node_osm_id(node_path[i]));
    if (i == 0) continue;
    const auto edge = graph.first_edge_view_between(node_path[i - 1], node_path[i]);
    if (!edge) continue;
    result.distance_m += static_cast<double>(edge->length_m);
    if (ev != nullptr) result.energy_wh += static_cast<double>(ev->compute_energy_inline(*edge));
    result.travel_time_s += edge_travel_time_s(graph, profile, *edge);
  }
  result.node_path = std::move(node_path);
  result.cost = cost;
  return result;
}

common::Result<DistanceRouteResult> route_leg(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                              std::uint32_t from, std::uint32_t to, std::uint64_t max_steps,
                                              std::optional<std::int64_t> approach_osm_id, const RouteSearch& search) {
  search::RouteOutcome found = search(graph, from, to, profile, max_steps, approach_osm_id);
  if (!found) return common::unexpected(route_err(found.error()));
  return measure_path(graph, profile, std::move(found->node_path), found->cost);
}

namespace {

// One search per leg along the candidates (see stitch_spine_route); each found
// leg goes to `take` (a common::Status), which may keep what it needs of it.
template <typename Take>
common::Status stitch_legs(const StitchContext& context, std::uint32_t spine_start, std::uint32_t spine_end,
                           const std::vector<std::uint32_t>& candidates, Take take) {
  std::optional<std::int64_t> approach_osm_id;
  auto run_leg = [&](std::uint32_t from, std::uint32_t to) -> common::Status {
    search::RouteOutcome found =
        context.search(context.graph, from, to, context.profile, context.max_steps, approach_osm_id);
    if (!found) return common::unexpected(route_err(found.error()));
    const std::vector<std::uint32_t>& path = found->node_path;
    // The next leg continues from where this one arrived.
    approach_osm_id = path.size() >= 2 ? std::optional(context.graph.node_osm_id(path[path.size() - 2])) : std::nullopt;
    return take(std::move(*found));
  };

  const auto table = context.overlay.candidates();
  std::uint32_t current = spine_start;
  for (const std::uint32_t j : candidates) {
    if (j >= table.size()) return common::fail("invalid candidate index {}", j);
    const spine::Candidate& candidate = table[j];
    if (auto s = run_leg(current, candidate.entry_node); !s) return s;
    if (auto s = run_leg(candidate.entry_node, candidate.exit_node); !s) return s;
    current = candidate.exit_node;
  }
  return run_leg(current, spine_end);
}

common::Status check_cluster_path(const std::vector<std::uint32_t>& clusters,
                                  const std::vector<std::uint32_t>& candidates) {
  if (clusters.empty()) return common::fail("empty cluster path");
  if (clusters.size() != candidates.size() + 1) {
    return common::fail("cluster path length {} does not match {} hops", clusters.size(), candidates.size());
  }
  return {};
}

}  // namespace

common::Result<planner::DistanceRouteResult> stitch_spine_route(const StitchContext& context, std::uint32_t spine_start,
                                                                std::uint32_t spine_end,
                                                                const std::vector<std::uint32_t>& clusters,
                                                                const std::vector<std::uint32_t>& candidates) {
  if (auto s = check_cluster_path(clusters, candidates); !s) return common::unexpected(std::move(s.error()));
  if (candidates.empty()) {
    return route_leg(context.graph, context.profile, spine_start, spine_end, context.max_steps, std::nullopt,
                     context.search);
  }

  planner::DistanceRouteResult route;
  const auto add_measured = [&](search::RouteResult found) -> common::Status {
    const DistanceRouteResult leg =
        measure_path(context.graph, context.profile, std::move(found.node_path), found.cost);
    append_joined(route.osm_node_ids, leg.osm_node_ids);
    append_joined(route.node_path, leg.node_path);
    route.distance_m += leg.distance_m;
    route.cost += leg.cost;
    route.energy_wh += leg.energy_wh;
    route.travel_time_s += leg.travel_time_s;
    return {};
  };
  if (auto s = stitch_legs(context, spine_start, spine_end, candidates, add_measured); !s) {
    return common::unexpected(std::move(s.error()));
  }
  return route;
}

common::Result<SearchedPath> stitch_spine_path(const StitchContext& context, std::uint32_t spine_start,
                                               std::uint32_t spine_end, const std::vector<std::uint32_t>& clusters,
                                               const std::vector<std::uint32_t>& candidates) {
  if (auto s = check_cluster_path(clusters, candidates); !s) return common::unexpected(std::move(s.error()));
  SearchedPath route;
  const auto add = [&](const search::RouteResult& found) -> common::Status {
    append_joined(route.node_path, found.node_path);
    route.cost += found.cost;
    return {};
  };
  // Without candidates this is the one search from spine start to spine end.
  if (auto s = stitch_legs(context, spine_start, spine_end, candidates, add); !s) {
    return common::unexpected(std::move(s.error()));
  }
  return route;
}

}  // namespace planner
