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
#include <optional>
#include <utility>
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

// How the vehicle came to the node a state stands at, as far as the turns
// out of it need to know.
struct Arrival {
  std::uint32_t node;
  std::uint32_t in_edge;                 // kNoEdge at a start without an edge of its own
  std::int64_t osm_node;                 // the node's OSM id, when triples are checked
  std::int64_t osm_prev;                 // the previous node's, likewise
  std::uint32_t out_degree;              // turns are priced only where there is a choice
  std::pair<double, double> position{};  // of the node, when turns are priced
  double bearing_in = 0.0;               // likewise
};

// A* over states, from the start state until a state at the end is taken
// off the queue: each step takes the state with the smallest key and offers
// every turn out of its node that no restriction bans to the state of the
// edge turned onto.
class EdgeBasedSearch {
 public:
  EdgeBasedSearch(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                  EdgeBasedWorkspace& workspace, std::uint32_t start, std::uint32_t end,
                  std::optional<std::int64_t> approach_osm_id)
      : graph_(graph),
        profile_(profile),
        start_island_(workspace.start_island),
        end_island_(workspace.end_island),
        labels_(workspace.labels),
        node_bounds_(workspace.node_bounds),
        queue_(workspace.queue),
        lower_bound_(graph, profile, end),
        node_count_(graph.node_count()),
        edge_count_(graph.edge_count()),
        check_triples_(!graph.restriction_triples().empty()),
        approach_osm_id_(approach_osm_id),
        start_(start),
        end_(end),
        start_in_edge_(approach_edge(graph, start, approach_osm_id)),
        // The start state is the state of its edge when that edge ends at the start.
        start_state_(start_in_edge_ != kNoEdge && graph.edge_target(start_in_edge_) == start ? start_in_edge_
                                                                                             : edge_count_) {
    workspace.start_island.compute(graph, start);
    workspace.end_island.compute(graph, end);
    queue_.clear();
    labels_.prepare(std::size_t{edge_count_} + 1);
    node_bounds_.prepare(node_count_);
  }

  ~EdgeBasedSearch() {
    labels_.clear_and_trim(EdgeBasedWorkspace::kKeepLabelBytes);
    node_bounds_.clear();
  }
  EdgeBasedSearch(const EdgeBasedSearch&) = delete;
  EdgeBasedSearch& operator=(const EdgeBasedSearch&) = delete;

  RouteOutcome run(std::uint64_t max_steps) {
    begin();
    std::uint64_t steps = 0;
    while (true) {
      if (stop_for_cancel(steps)) return common::unexpected(RouteFindError::cancelled());
      if (queue_.empty()) return common::unexpected(RouteFindError::no_route());
      const Entry cur = pop();
      if (steps == max_steps) return common::unexpected(RouteFindError::step_budget_exceeded(max_steps));
      ++steps;
      const StateLabel label = labels_.at(cur.state);
      if (cur.g > label.best + 1e-9) continue;  // a cheaper entry for this state came first
      if (label.node == end_) return route_to(labels_, cur.state, start_state_, edge_count_, cur.g, steps);
      expand(cur, label);
    }
  }

 private:
  // The edge the request says the vehicle arrives at the start by: the one
  // from the approach node, if there is one.
  static std::uint32_t approach_edge(const graph::MappedGraph& graph, std::uint32_t start,
                                     std::optional<std::int64_t> approach_osm_id) {
    if (!approach_osm_id) return kNoEdge;
    const std::optional<std::uint32_t> in = graph.incoming_edge_idx_from_source_osm(start, *approach_osm_id);
    return in && *in < graph.edge_count() ? *in : kNoEdge;
  }

  double to_end(std::uint32_t v) { return node_bounds_.at(lower_bound_, v); }

  std::uint32_t in_edge_of(std::uint32_t state) const { return state < edge_count_ ? state : start_in_edge_; }

  void begin() {
    StateLabel& first = labels_.at(start_state_);
    first.best = 0.0;
    first.node = start_;
    queue_.push_back({to_end(start_), 0.0, start_state_});
  }

  Entry pop() {
    std::pop_heap(queue_.begin(), queue_.end(), EntryAfter{});
    const Entry first = queue_.back();
    queue_.pop_back();
    return first;
  }

  // Offers every edge out of the state's node to the state of that edge.
  void expand(const Entry& cur, const StateLabel& label) {
    const graph::EdgeRange out = graph_.out_edge_range(label.node);
    const Arrival arrival = arrival_of(cur.state, label, out.size());
    for (const std::uint32_t e : out) relax(cur, arrival, e);
  }

  // The node the vehicle came from is the source of the incoming edge: the
  // parent state's node everywhere but at the start.
  Arrival arrival_of(std::uint32_t state, const StateLabel& label, std::uint32_t out_degree) {
    const std::uint32_t u = label.node;
    Arrival arrival{.node = u,
                    .in_edge = in_edge_of(state),
                    .osm_node = check_triples_ ? graph_.node_osm_id(u) : 0,
                    .osm_prev = 0,
                    .out_degree = out_degree};
    if (arrival.in_edge == kNoEdge) return arrival;
    const std::uint32_t prev =
        label.parent != kNone ? labels_.at(label.parent).node : source_node_of_edge(graph_, arrival.in_edge);
    if (check_triples_) arrival.osm_prev = graph_.node_osm_id(prev);
    if (out_degree >= 2) {
      arrival.position = position(graph_, u);
      // The parent state stands at the source of the in-edge, whose bearing
      // its relaxation may have found already.
      if (label.parent != kNone && !std::isnan(label.bearing)) {
        arrival.bearing_in = label.bearing;
      } else {
        const auto pos_prev = position(graph_, prev);
        arrival.bearing_in = common::initial_bearing_deg(pos_prev.first, pos_prev.second, arrival.position.first,
                                                         arrival.position.second);
      }
    }
    return arrival;
  }

  // Whether a restriction bans turning from the way in onto edge e, to v.
  bool turn_banned(const Arrival& arrival, std::uint32_t e, std::uint32_t v) const {
    if (arrival.in_edge == kNoEdge) {
      // The approach node is not an in-neighbour of the start node: no pair
      // can name the turn, but a triple through the start still binds.
      return approach_osm_id_ && check_triples_ &&
             graph_.is_banned_triple(*approach_osm_id_, arrival.osm_node, graph_.node_osm_id(v));
    }
    return graph_.is_banned_pair(arrival.in_edge, e) ||
           (check_triples_ && graph_.is_banned_triple(arrival.osm_prev, arrival.osm_node, graph_.node_osm_id(v)));
  }

  // The price of the turn onto the edge of state `next`, which ends at v:
  // nothing unless the vehicle came in by an edge and had a choice.
  double turn_cost(const Arrival& arrival, StateLabel& next, std::uint32_t v) const {
    if (arrival.in_edge == kNoEdge || arrival.out_degree < 2) return 0.0;
    if (std::isnan(next.bearing)) {
      const auto pos_v = position(graph_, v);
      next.bearing =
          common::initial_bearing_deg(arrival.position.first, arrival.position.second, pos_v.first, pos_v.second);
    }
    return detail::turn_penalty(arrival.bearing_in, next.bearing, arrival.out_degree);
  }

  // Offers the state of edge e the way through the state taken.
  void relax(const Entry& cur, const Arrival& arrival, std::uint32_t e) {
    const graph::EdgeView edge = graph_.edge(e);
    const std::uint32_t v = edge.target;
    if (v >= node_count_) return;
    const float c = profile_.compute_cost_inline(edge);
    if (!detail::usable_cost(c)) return;
    if (turn_banned(arrival, e, v)) return;
    double penalty = 0.0;
    if (!detail::access_allows(edge.access, c, start_island_, end_island_, arrival.node, v, penalty)) return;

    StateLabel& next = labels_.at(e);
    const double turn = turn_cost(arrival, next, v);
    const double g = penalty + ((cur.g + static_cast<double>(c)) + turn);
    // The margin keeps a rounding-level gain from requeueing a state.
    if (!(g < next.best - 1e-12)) return;
    next.best = g;
    next.parent = cur.state;
    next.node = v;
    queue_.push_back({g + to_end(v), g, e});
    std::push_heap(queue_.begin(), queue_.end(), EntryAfter{});
  }

  const graph::MappedGraph& graph_;
  const routing::RoutingProfile& profile_;
  const PrivateIsland& start_island_;
  const PrivateIsland& end_island_;
  StateLabels& labels_;
  detail::NodeBounds& node_bounds_;
  std::vector<Entry>& queue_;
  const detail::LowerBound lower_bound_;
  const std::uint32_t node_count_;
  const std::uint32_t edge_count_;
  const bool check_triples_;
  const std::optional<std::int64_t> approach_osm_id_;
  const std::uint32_t start_;
  const std::uint32_t end_;
  const std::uint32_t start_in_edge_;  // the approach edge into the start, or kNoEdge
  const std::uint32_t start_state_;
};

}  // namespace

RouteOutcome find_route_edge_based(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                   const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach_osm_id) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return common::unexpected(RouteFindError::no_route());
  detail::WorkspaceLease<EdgeBasedWorkspace> workspace;
  return EdgeBasedSearch(graph, profile, *workspace, start, end, approach_osm_id).run(max_steps);
}

}  // namespace search
