#pragma once

// Pieces the two searches over hashed states (edge-based and
// triple-restricted) share: their scratch, the queue step, the acceptance of
// a cheaper label and the walk back along parent states.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "graph/graph.hpp"
#include "search/router.hpp"
#include "search/search_common.hpp"

namespace search::detail {

template <typename States, typename Entry>
struct StateSearchWorkspace {
  States states;
  std::vector<Entry> queue;
  PrivateIsland start_island;
  PrivateIsland end_island;
  NodeBounds node_bounds;  // cleared by the search as it ends

  void prepare(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end) {
    start_island.compute(graph, start);
    end_island.compute(graph, end);
    states.reset();
    queue.clear();
    node_bounds.prepare(graph.node_count());
  }
};

// Takes the first entry (by `after`, the heap order) off the queue.
template <typename Entry, typename After>
inline Entry pop_first(std::vector<Entry>& queue, After after) {
  std::pop_heap(queue.begin(), queue.end(), after);
  const Entry first = queue.back();
  queue.pop_back();
  return first;
}

// Offers the state of `key` the cost `g` by way of state `parent`. Returns the
// state's index when the offer beats its best so far (and records it), else
// States::kNone. The margin keeps a rounding-level gain from requeueing it.
template <typename States, typename Key>
inline std::uint32_t improve_state(States& states, const Key& key, double g, std::uint32_t parent) {
  const std::uint32_t next = states.find_or_insert(key, kUnreached);
  if (next == States::kNone) return States::kNone;
  auto& state = states[next];
  if (!(g < state.best - 1e-12)) return States::kNone;
  state.best = g;
  state.parent = parent;
  return next;
}

// The route ending at state `last`: the nodes from `start_state` on, found by
// walking parent states back to that exact state (not merely to a visit of the
// start node: a path that passes the start node twice must keep its first
// loop, or it would not add up to the cost found).
template <typename States, typename NodeOf>
RouteOutcome route_to_state(const States& states, std::uint32_t last, std::uint32_t start_state, NodeOf node_of,
                            double cost, std::uint64_t steps) {
  std::vector<std::uint32_t> path;
  std::uint32_t s = last;
  while (true) {
    path.push_back(node_of(states[s].key));
    if (s == start_state) break;
    s = states[s].parent;
    // Parent links of accepted states form a tree; the bound only guards
    // against a damaged graph.
    if (s == States::kNone || path.size() > states.size()) return common::unexpected(RouteFindError::no_route());
  }
  std::reverse(path.begin(), path.end());
  return RouteResult{std::move(path), cost, steps};
}

}  // namespace search::detail
