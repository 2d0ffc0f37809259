#pragma once

// Point-to-point route search on the road graph.
//
// One entry point, three searches, chosen by the turn restrictions the graph
// carries: banned edge pairs → the edge-based search (states are node plus
// incoming edge, with turn penalties); else banned OSM node triples → the
// triple-restricted search (states are node plus previous OSM id); else the
// bidirectional A* over plain nodes. All three share the private islands, the
// access rule and the lower bound.
//
// Searches are synchronous and read the graph and the profile without locks,
// so any number may run at once. The bidirectional search reads the graph's
// rows as the profile costed them at start-up (routing/costed_adjacency.hpp);
// with a profile that has none for the graph it decodes and costs each edge as
// it relaxes it, with the same answers. It takes its scratch memory from a pool
// shared by all threads; the turn-restricted searches keep theirs per thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "common/cancel.hpp"
#include "common/expected_compat.hpp"

#include <fmt/format.h>

#include "graph/graph.hpp"
#include "routing/profile.hpp"
#include "search/hash_tables.hpp"

namespace search {

inline constexpr const char* kLogTarget = "quarvel_routing::router";

// Node count at which a private island stops growing.
inline constexpr std::size_t kPrivateIslandCap = 10'000;
// Expansions allowed after the two directions of the bidirectional search first met.
inline constexpr std::uint64_t kPostMeetingExpansions = 1'200'000;
// Steps between two looks at the call's cancellation: about a millisecond of
// search, so a cancelled search frees its worker at once, while the look (a
// thread-local read) costs nothing beside the steps.
inline constexpr std::uint64_t kCancelCheckSteps = 4096;

// Whether a search at `steps` stops for its call's cancellation; looks at
// step 0, so a search started for a cancelled call takes no step.
inline bool stop_for_cancel(std::uint64_t steps) {
  return steps % kCancelCheckSteps == 0 && common::cancel_requested();
}

struct RouteResult {
  std::vector<std::uint32_t> node_path;  // start first, end last
  double cost = 0.0;                     // profile cost units, penalties included
  std::uint64_t steps = 0;               // queue entries taken, stale ones included

  friend bool operator==(const RouteResult&, const RouteResult&) = default;
};

class RouteFindError {
 public:
  enum class Kind { NoRoute, StepBudgetExceeded, Cancelled };

  static RouteFindError no_route() { return RouteFindError(Kind::NoRoute, 0); }
  // The call the search works for was cancelled: nobody waits for its path.
  static RouteFindError cancelled() { return RouteFindError(Kind::Cancelled, 0); }
  // Carries the budget that was passed in, not the steps taken.
  static RouteFindError step_budget_exceeded(std::uint64_t max_steps) {
    return RouteFindError(Kind::StepBudgetExceeded, max_steps);
  }

  Kind kind() const { return kind_; }
  std::uint64_t max_steps() const { return max_steps_; }
  // The display text callers wrap into their own errors.
  std::string message() const;

  friend bool operator==(const RouteFindError&, const RouteFindError&) = default;

 private:
  RouteFindError(Kind kind, std::uint64_t max_steps) : kind_(kind), max_steps_(max_steps) {}
  Kind kind_;
  std::uint64_t max_steps_;
};

using RouteOutcome = common::expected<RouteResult, RouteFindError>;

// The least-cost path from `start` to `end` within `max_steps` queue entries.
// `approach_osm_id`, when given, is the OSM id of the node the vehicle arrives
// from just before `start`; only the turn-restricted searches use it. Start or
// end at or beyond the node count: NoRoute.
RouteOutcome find_route_with_approach(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach_osm_id);

// Whether find_route_with_approach searches this graph with the bidirectional
// search, the one search that reads a profile's costed rows
// (routing/costed_adjacency.hpp): the graph carries no turn restrictions. On
// other graphs, rows would cost memory and serve nothing.
bool searches_read_costed_rows(const graph::MappedGraph& graph);

// The three searches, callable directly (find_route_with_approach picks one).
RouteOutcome find_route_bidirectional(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                      const routing::RoutingProfile& profile, std::uint64_t max_steps);
RouteOutcome find_route_edge_based(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                   const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach_osm_id);
RouteOutcome find_route_triple_restricted(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                          const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                          std::optional<std::int64_t> approach_osm_id);

// The nodes reachable from a node over private-access edges (access codes 1
// to 4), depth-first in edge order, at most kPrivateIslandCap of them; the
// node itself always belongs.
class PrivateIsland {
 public:
  bool contains(std::uint32_t node) const { return nodes_.contains(node); }
  std::size_t size() const { return nodes_.size(); }

  // Recomputes the island of `node`, reusing this object's memory.
  void compute(const graph::MappedGraph& graph, std::uint32_t node);

 private:
  detail::StampedSet nodes_;
  std::vector<std::uint32_t> stack_;
};

PrivateIsland private_island_from(const graph::MappedGraph& graph, std::uint32_t node);

// An edge touching either island at either end. Such edges are exempt from
// the private-access penalty, and only they may use access code 4.
inline bool edge_is_terminus(const PrivateIsland& start_island, const PrivateIsland& end_island, std::uint32_t from,
                             std::uint32_t to) {
  return start_island.contains(from) || start_island.contains(to) || end_island.contains(from) ||
         end_island.contains(to);
}

}  // namespace search

template <>
struct fmt::formatter<search::RouteFindError> : fmt::formatter<std::string> {
  auto format(const search::RouteFindError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
