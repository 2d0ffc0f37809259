#pragma once

// Spine-first route between two road graph nodes: an access search to the
// nearest skeleton node, the cluster search, stitched graph legs along its
// candidates, an access search from the end's skeleton node; the pieces
// joined, freed of loops, and measured on the final path.

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "planner/route_result.hpp"
#include "planner/stitch.hpp"
#include "routing/profile.hpp"
#include "spine/overlay.hpp"

namespace planner {

// Set to anything but "0" (empty included), the spine route keeps its loops.
inline constexpr const char* kDisableLoopRemovalEnv = "ORVEN_DISABLE_LOOP_REMOVAL";

// Whether loop removal is switched off, read from the environment on every call.
bool loop_removal_disabled();

common::Result<planner::DistanceRouteResult> try_spine_global_route(const graph::MappedGraph& graph,
                                                                    const spine::SpineOverlay& overlay,
                                                                    const routing::RoutingProfile& profile,
                                                                    std::uint32_t start, std::uint32_t end,
                                                                    std::uint64_t max_steps,
                                                                    const RouteSearch& search = default_route_search());

}  // namespace planner
