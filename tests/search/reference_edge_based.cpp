// The edge-based route search as it stood before its labels moved from a
// hash table to pages indexed by edge, kept to prove that the rewrite gives
// the same answers. It leans on the shared search pieces (hash tables, lower
// bound, access rule, turn penalty, bearings), which have tests of their own.
// Change nothing here unless the search's answers are meant to change too.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/geo.hpp"
#include "reference_search.hpp"
#include "search/hash_tables.hpp"
#include "search/router.hpp"
#include "search/search_common.hpp"
#include "search/state_search.hpp"
#include "search/turn_penalty.hpp"
#include "search/workspace.hpp"

namespace reference {

using search::PrivateIsland;
using search::RouteFindError;
using search::RouteOutcome;
namespace detail = search::detail;

namespace {

using detail::kNoEdge;
using detail::kUnreached;

std::uint64_t state_key(std::uint32_t node, std::uint32_t in_edge) {
  return (std::uint64_t{node} << 32) | in_edge;
}
std::uint32_t state_node(std::uint64_t key) {
  return static_cast<std::uint32_t>(key >> 32);
}
std::uint32_t state_in_edge(std::uint64_t key) {
  return static_cast<std::uint32_t>(key);
}

using States = detail::StateTable<std::uint64_t, detail::U64Hash>;
constexpr std::uint32_t kNone = States::kNone;

struct Entry {
  double f;
  double g;
  std::uint32_t state;  // index in the state table
};

bool entry_after(const Entry& a, const Entry& b) {
  return detail::key_less(b.f, a.f);
}

using EdgeBasedWorkspace = detail::StateSearchWorkspace<States, Entry>;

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

}  // namespace

RouteOutcome find_route_edge_based(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                   const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach_osm_id) {
  const std::uint32_t n = graph.node_count();
  if (start >= n || end >= n) return common::unexpected(RouteFindError::no_route());

  detail::WorkspaceLease<EdgeBasedWorkspace> ws;
  ws->prepare(graph, start, end);
  const PrivateIsland& start_island = ws->start_island;
  const PrivateIsland& end_island = ws->end_island;
  auto& states = ws->states;
  auto& queue = ws->queue;

  const bool check_triples = !graph.restriction_triples().empty();
  const detail::LowerBound to_end(graph, profile, end);

  std::uint32_t start_in_edge = kNoEdge;
  if (approach_osm_id) {
    const std::optional<std::uint32_t> in = graph.incoming_edge_idx_from_source_osm(start, *approach_osm_id);
    if (in && *in < graph.edge_count()) start_in_edge = *in;
  }
  const std::uint32_t start_state = states.find_or_insert(state_key(start, start_in_edge), kUnreached);
  states[start_state].best = 0.0;
  queue.push_back({to_end(start), 0.0, start_state});

  std::uint64_t steps = 0;
  while (true) {
    if (queue.empty()) return common::unexpected(RouteFindError::no_route());
    const Entry cur = detail::pop_first(queue, entry_after);
    if (steps == max_steps) return common::unexpected(RouteFindError::step_budget_exceeded(max_steps));
    ++steps;
    const States::State info = states[cur.state];
    if (cur.g > info.best + 1e-9) continue;  // a cheaper entry for this state came first

    const std::uint32_t u = state_node(info.key);
    if (u == end) return detail::route_to_state(states, cur.state, start_state, state_node, cur.g, steps);

    const std::uint32_t in_edge = state_in_edge(info.key);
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
      prev = info.parent != kNone ? state_node(states[info.parent].key) : source_node_of_edge(graph, in_edge);
      if (check_triples) osm_prev = graph.node_osm_id(prev);
      if (out_degree >= 2) {
        pos_u = position(graph, u);
        const auto pos_prev = position(graph, prev);
        bearing_in = common::initial_bearing_deg(pos_prev.first, pos_prev.second, pos_u.first, pos_u.second);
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

      double turn = 0.0;
      if (in_edge != kNoEdge && out_degree >= 2) {
        const auto pos_v = position(graph, v);
        const double bearing_out = common::initial_bearing_deg(pos_u.first, pos_u.second, pos_v.first, pos_v.second);
        turn = detail::turn_penalty(bearing_in, bearing_out, out_degree);
      }

      const double g = penalty + ((cur.g + static_cast<double>(c)) + turn);
      const std::uint32_t next = detail::improve_state(states, state_key(v, e), g, cur.state);
      if (next == kNone) continue;
      queue.push_back({g + to_end(v), g, next});
      std::push_heap(queue.begin(), queue.end(), entry_after);
    }
  }
}

}  // namespace reference
