#pragma once

// The bidirectional A* route search as it stood before it was rewritten for
// speed, kept to prove that the fast search gives the same answers: the same
// node path, the same cost bits, the same step count, the same error and the
// same log lines.
//
// Everything the search leaned on that a rewrite may change (lower bound,
// great-circle distance from the target, key order, usable-cost and access
// rules, labels and queues) is copied here and frozen. Scratch memory is
// allocated per call; the answers never depended on its reuse. Change nothing
// here unless the search's answers are meant to change too.

#include <cstdint>
#include <optional>

#include "graph/graph.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"

namespace reference {

search::RouteOutcome find_route_bidirectional(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                              const routing::RoutingProfile& profile, std::uint64_t max_steps);

// The edge-based search (turn-restriction pairs and triples) as it stood
// before its labels moved to pages (reference_edge_based.cpp).
search::RouteOutcome find_route_edge_based(const graph::MappedGraph& graph, std::uint32_t start, std::uint32_t end,
                                           const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                           std::optional<std::int64_t> approach_osm_id);

}  // namespace reference
