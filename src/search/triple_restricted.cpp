// Triple-restricted search: a state is a node together with the OSM id of the
// node before it, enough to refuse a banned (from, via, to) OSM node sequence
// when it would be driven. No turn penalties.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "search/hash_tables.hpp"
#include "search/router.hpp"
#include "search/search_common.hpp"
#include "search/state_search.hpp"
#include "search/workspace.hpp"

namespace search {

namespace {

using detail::kUnreached;

// Previous OSM id of a start state without approach: no OSM id takes it.
constexpr std::int64_t kNoPrevious = std::numeric_limits<std::int64_t>::min();

struct State {
  std::int64_t prev_osm_id = 0;
  std::uint32_t node = detail::kNoNode;
  friend bool operator==(const State&, const State&) = default;
};

struct StateHash {
  std::uint64_t operator()(const State& s) const {
    return detail::mix64(static_cast<std::uint64_t>(s.prev_osm_id) ^ detail::mix64(s.node));
  }
};

using States = detail::StateTable<State, StateHash>;
constexpr std::uint32_t kNoState = States::kNone;

struct TripleEntry {
  std::int64_t prev_osm_id;
  double f;
  double g;
  std::uint32_t node;
  std::uint32_t state;  // index in the state table
};

// Smallest f first; among equal f the larger node, then the larger previous
// id. NaN keys rank after every number so the order stays a strict weak one.
struct TripleEntryAfter {
  bool operator()(const TripleEntry& a, const TripleEntry& b) const {
    if (detail::key_less(a.f, b.f)) return false;
    if (detail::key_less(b.f, a.f)) return true;
    if (a.node != b.node) return a.node < b.node;
    return a.prev_osm_id < b.prev_osm_id;
  }
};

using TripleWorkspace = detail::StateSearchWorkspace<States, TripleEntry>;

std::uint32_t state_node(const State& s) {
  return s.node;
}

}  // namespace

RouteOutcome find_route_triple_restricted(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                          const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                          std::optional<std::int64_t> approach_osm_id) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return common::unexpected(RouteFindError::no_route());

  detail::WorkspaceLease<TripleWorkspace> ws;
  ws->prepare(graph, start, end);
  const PrivateIsland& start_island = ws->start_island;
  const PrivateIsland& end_island = ws->end_island;
  auto& states = ws->states;
  auto& queue = ws->queue;

  struct ClearAfter {
    detail::NodeBounds& node_bounds;
    ~ClearAfter() { node_bounds.clear(); }
  } clear_after{ws->node_bounds};
  const detail::LowerBound lower_bound(graph, profile, end);
  const auto to_end = [&](std::uint32_t v) { return ws->node_bounds.at(lower_bound, v); };
  const std::int64_t start_prev = approach_osm_id.value_or(kNoPrevious);
  const std::uint32_t start_state = states.find_or_insert(State{start_prev, start}, kUnreached);
  states[start_state].best = 0.0;
  queue.push_back({start_prev, to_end(start), 0.0, start, start_state});

  std::uint64_t steps = 0;
  while (true) {
    if (stop_for_cancel(steps)) return common::unexpected(RouteFindError::cancelled());
    if (queue.empty()) return common::unexpected(RouteFindError::no_route());
    const TripleEntry cur = detail::pop_first(queue, TripleEntryAfter{});
    if (steps == max_steps) return common::unexpected(RouteFindError::step_budget_exceeded(max_steps));
    ++steps;
    if (cur.g > states[cur.state].best + 1e-9) continue;  // superseded by a cheaper entry

    const std::uint32_t u = cur.node;
    if (u == end) return detail::route_to_state(states, cur.state, start_state, state_node, cur.g, steps);

    const std::int64_t osm_u = graph.node_osm_id(u);
    for (const std::uint32_t e : graph.out_edge_range(u)) {
      const graph::EdgeView edge = graph.edge(e);
      const std::uint32_t v = edge.target;
      if (v >= n) continue;
      const float c = profile.compute_cost_inline(edge);
      if (!detail::usable_cost(c)) continue;
      if (graph.is_banned_triple(cur.prev_osm_id, osm_u, graph.node_osm_id(v))) continue;
      double penalty = 0.0;
      if (!detail::access_allows(edge.access, c, start_island, end_island, u, v, penalty)) continue;

      const double g = (cur.g + static_cast<double>(c)) + penalty;
      const std::uint32_t next = detail::improve_state(states, State{osm_u, v}, g, cur.state);
      if (next == kNoState) continue;
      queue.push_back({osm_u, g + to_end(v), g, v, next});
      std::push_heap(queue.begin(), queue.end(), TripleEntryAfter{});
    }
  }
}

}  // namespace search
