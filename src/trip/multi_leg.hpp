#pragma once

// Planning a trip through intermediate points: one leg at a time through the
// leg planner, joined into one route.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/geo.hpp"
#include "planner/leg_planner.hpp"
#include "planner/route_result.hpp"
#include "planner/routing_context.hpp"
#include "routing/profile.hpp"
#include "trip/multi_leg_route.hpp"

namespace trip {

// Trip planning logs as part of request handling, under the handlers' target.
inline constexpr std::string_view kLogTarget = "orven_router::grpc_service";
// Step budget of every search of a leg.
inline constexpr std::uint64_t kLegMaxSteps = 30'000'000;
// Waypoints a request may route through between its start and destination.
// Each one is a leg, planned again in every re-align pass, and the answer
// grows with the route (100 waypoints took 23 s and a 10 MB answer); 25 is
// what routing servers commonly allow and keeps a trip within a few seconds
// of one worker.
inline constexpr std::size_t kMaxWaypoints = 25;

// Refuses more than kMaxWaypoints waypoints, naming the cap.
common::Status check_waypoint_count(std::size_t waypoints);

// Plans one leg with the given profile. The real one is
// planner::plan_route_extras_with_hints on the routing context.
using LegPlanner = std::function<common::Result<planner::DistanceRouteResult>(const routing::RoutingProfile&,
                                                                              const planner::LegRequest&)>;

// A node's position in the road graph; nullopt for a node beyond the graph.
// Empty when there is no road graph to ask.
using NodePosition = std::function<std::optional<common::LatLon>(std::uint32_t node)>;

LegPlanner context_leg_planner(const planner::SpineRoutingContext& context);
NodePosition graph_node_position(const graph::MappedGraph& graph);

// Legs from `start` through every waypoint, in order, to `destination`; the
// start and the destination are always snapped, a waypoint with a node hint
// never is. Each leg is logged, and so is its node path with whether the
// path's ends are the hinted nodes. A failed leg fails the whole route with
// its error, context chain and all.
common::Result<MultiLegRoute> route_multi_leg(const LegPlanner& plan_leg, const NodePosition& node_position,
                                              std::span<const LegWaypoint> waypoints,
                                              const routing::RoutingProfile& profile, double spine_min_trip_km,
                                              common::LatLon start, common::LatLon destination);

// The same on the routing context; without one every leg fails.
common::Result<MultiLegRoute> route_multi_leg(const planner::SpineRoutingContext* context,
                                              std::span<const LegWaypoint> waypoints,
                                              const routing::RoutingProfile& profile, double spine_min_trip_km,
                                              common::LatLon start, common::LatLon destination);

// "Some(12)" or "None", as hints appear in the leg lines.
std::string hint_text(std::optional<std::uint32_t> hint);

}  // namespace trip
