// Edge-based search: a state is a node together with the edge it was entered
// by, so that banned (in-edge, out-edge) pairs and banned OSM node triples can
// be refused at the moment the turn would be made, and turns can be priced by
// their geometry.
//
// The edge a state was entered by names it: state e is (target of e, e). Only
// the start state may lack an edge (or, in a damaged file, come with an edge
// that does not end at the start); it gets the one id past the edges. Labels
// are found by that id in pages (search/paged_labels.hpp), with no hashing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/geo.hpp"
#include "search/paged_labels.hpp"
#include "search/router.hpp"
#include "search/search_common.hpp"
#include "search/turn_penalty.hpp"
#include "search/workspace.hpp"

namespace search {

namespace {

using detail::kNoEdge;
using detail::kUnreached;

constexpr std::uint32_t kNone = 0xffffffffu;

// What the search knows of one state.
struct StateLabel {
  double best = kUnreached;
  // The initial bearing of the state's edge, from its source to its target:
  // the same for every state at the source that turns onto it and for the
  // state itself as it turns on. NaN until first needed.
  double bearing = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t parent = kNone;  // the state it was reached from
  std::uint32_t node = kNone;    // the node it stands at, once reached
};
using StateLabels = detail::PagedLabels<StateLabel>;

struct Entry {
  double f;
  double g;
  std::uint32_t state;
};

// Heap order: the entry with the smallest f comes first.
struct EntryAfter {
  bool operator()(const Entry& a, const Entry& b) const { return detail::key_less(b.f, a.f); }
};

struct EdgeBasedWorkspace {
  // What a workspace keeps between searches.
  static constexpr std::size_t kKeepLabelBytes = std::size_t{8} << 20;

  StateLabels labels;
  detail::NodeBounds node_bounds;
  std::vector<Entry> queue;
  PrivateIsland start_island;
  PrivateIsland end_island;
};

// The node whose out-edge range holds edge `e`: the last node whose first
// edge is not above it.
std::uint32_t source_node_of_edge(const graph::MappedGraph& graph, std::uint32_t e) {
  std::uint32_t lo = 0;
  std::uint32_t hi = graph.node_count();
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (graph.out_edge_range(mid).begin_idx <= e) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::pair<double, double> position(const graph::MappedGraph& graph, std::uint32_t node) {
  const auto [lat, lon] = graph.node_lat_lon(node);
  return {lat, lon};
}

// The route ending at state `last`: the nodes from `start_state` on, found by
// walking parent states back to that exact state (not merely to a visit of the
// start node: a path that passes the start node twice must keep its first
// loop, or it would not add up to the cost found).
RouteOutcome route_to(const StateLabels& labels, std::uint32_t last, std::uint32_t start_state,
                      std::uint32_t edge_count, double cost, std::uint64_t steps) {
  std::vector<std::uint32_t> path;
  std::uint32_t s = last;
  while (true) {
    const StateLabel* label = labels.find(s);
    if (label == nullptr) return common::unexpected(RouteFindError::no_route());
    path.push_back(label->node);
    if (s == start_state) break;
    s = label->parent;
    // Parent links of accepted states form a tree; the bound only guards
    // against a damaged graph.
    if (s == kNone || path.size() > std::size_t{edge_count} + 1) return common::unexpected(RouteFindError::no_route());
  }
  std::reverse(path.begin(), path.end());
  return RouteResult{std::move(path), cost, steps};
}

}  // namespace

RouteOutcome find_route_edge_based(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                   const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach_osm_id) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return common::unexpected(RouteFindError::no_route());

  detail::WorkspaceLease<EdgeBasedWorkspace> ws;
  ws->start_island.compute(graph, start);
  ws->end_island.compute(graph, end);
  const PrivateIsland& start_island = ws->start_island;
  const PrivateIsland& end_island = ws->end_island;
  StateLabels& labels = ws->labels;
  std::vector<Entry>& queue = ws->queue;
  queue.clear();
  const std::uint32_t edge_count = graph.edge_count();
  labels.prepare(std::size_t{edge_count} + 1);
  detail::NodeBounds& node_bounds = ws->node_bounds;
  node_bounds.prepare(n);
  struct ClearAfter {
    StateLabels& labels;
    detail::NodeBounds& node_bounds;
    ~ClearAfter() {
      labels.clear_and_trim(EdgeBasedWorkspace::kKeepLabelBytes);
      node_bounds.clear();
    }
  } clear_after{labels, node_bounds};

  const bool check_triples = !graph.restriction_triples().empty();
  const detail::LowerBound lower_bound(graph, profile, end);
  const auto to_end = [&](std::uint32_t v) { return node_bounds.at(lower_bound, v); };

  std::uint32_t start_in_edge = kNoEdge;
  if (approach_osm_id) {
    const std::optional<std::uint32_t> in = graph.incoming_edge_idx_from_source_osm(start, *approach_osm_id);
    if (in && *in < edge_count) start_in_edge = *in;
  }
  // The start state is the state of its edge when that edge ends at the start.
  const std::uint32_t start_state =
      start_in_edge != kNoEdge && graph.edge_target(start_in_edge) == start ? start_in_edge : edge_count;
  const auto in_edge_of = [&](std::uint32_t state) { return state < edge_count ? state : start_in_edge; };
  {
    StateLabel& first = labels.at(start_state);
    first.best = 0.0;
    first.node = start;
  }
  queue.push_back({to_end(start), 0.0, start_state});

  std::uint64_t steps = 0;
  while (true) {
    if (queue.empty()) return common::unexpected(RouteFindError::no_route());
    std::pop_heap(queue.begin(), queue.end(), EntryAfter{});
    const Entry cur = queue.back();
    queue.pop_back();
    if (steps == max_steps) return common::unexpected(RouteFindError::step_budget_exceeded(max_steps));
    ++steps;
    const StateLabel info = labels.at(cur.state);
    if (cur.g > info.best + 1e-9) continue;  // a cheaper entry for this state came first

    const std::uint32_t u = info.node;
    if (u == end) return route_to(labels, cur.state, start_state, edge_count, cur.g, steps);

    const std::uint32_t in_edge = in_edge_of(cur.state);
    const graph::EdgeRange out = graph.out_edge_range(u);
    const std::uint32_t out_degree = out.size();
    const std::int64_t osm_u = check_triples ? graph.node_osm_id(u) : 0;

    // The node the vehicle came from: the source of the incoming edge, which
    // is the parent state's node everywhere but at the start.
    std::uint32_t prev = detail::kNoNode;
    std::int64_t osm_prev = 0;
    double bearing_in = 0.0;
    std::pair<double, double> pos_u{};
    if (in_edge != kNoEdge) {
      prev = info.parent != kNone ? labels.at(info.parent).node : source_node_of_edge(graph, in_edge);
      if (check_triples) osm_prev = graph.node_osm_id(prev);
      if (out_degree >= 2) {
        pos_u = position(graph, u);
        // The parent state stands at the source of the in-edge, whose
        // bearing its relaxation may have found already.
        if (info.parent != kNone && !std::isnan(info.bearing)) {
          bearing_in = info.bearing;
        } else {
          const auto pos_prev = position(graph, prev);
          bearing_in = common::initial_bearing_deg(pos_prev.first, pos_prev.second, pos_u.first, pos_u.second);
        }
      }
    }

    for (const std::uint32_t e : out) {
      const graph::EdgeView edge = graph.edge(e);
      const std::uint32_t v = edge.target;
      if (v >= n) continue;
      const float c = profile.compute_cost_inline(edge);
      if (!detail::usable_cost(c)) continue;

      if (in_edge == kNoEdge) {
        // The approach node is not an in-neighbour of the start node: no pair
        // can name the turn, but a triple through the start still binds.
        if (approach_osm_id && check_triples && graph.is_banned_triple(*approach_osm_id, osm_u, graph.node_osm_id(v))) {
          continue;
        }
      } else {
        if (graph.is_banned_pair(in_edge, e)) continue;
        if (check_triples && graph.is_banned_triple(osm_prev, osm_u, graph.node_osm_id(v))) continue;
      }

      double penalty = 0.0;
      if (!detail::access_allows(edge.access, c, start_island, end_island, u, v, penalty)) continue;

      StateLabel& next = labels.at(e);
      double turn = 0.0;
      if (in_edge != kNoEdge && out_degree >= 2) {
        if (std::isnan(next.bearing)) {
          const auto pos_v = position(graph, v);
          next.bearing = common::initial_bearing_deg(pos_u.first, pos_u.second, pos_v.first, pos_v.second);
        }
        turn = detail::turn_penalty(bearing_in, next.bearing, out_degree);
      }

      const double g = penalty + ((cur.g + static_cast<double>(c)) + turn);
      // The margin keeps a rounding-level gain from requeueing a state.
      if (!(g < next.best - 1e-12)) continue;
      next.best = g;
      next.parent = cur.state;
      next.node = v;
      queue.push_back({g + to_end(v), g, e});
      std::push_heap(queue.begin(), queue.end(), EntryAfter{});
    }
  }
}

}  // namespace search
