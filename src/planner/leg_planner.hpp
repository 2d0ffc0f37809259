#pragma once

// The leg planner: one leg between two coordinates, planned spine-first over
// the overlay, and for legs shorter than the minimum spine trip also by a
// direct graph search, keeping the cheaper.

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "planner/route_result.hpp"
#include "planner/routing_context.hpp"
#include "planner/stitch.hpp"
#include "routing/profile.hpp"

namespace planner {

// Radius within which a leg end without a node hint is snapped.
inline constexpr double kLegSnapRadiusM = 5000.0;
// Step budget of the direct search, whatever budget the spine attempt gets.
inline constexpr std::uint64_t kDirectMaxSteps = 2'000'000;
inline constexpr double kDefaultSpineMinTripKm = 80.0;

// Node hints stand in for snapping; a hint beyond the graph is an error.
common::Result<DistanceRouteResult> plan_route_extras_with_hints(
    const routing::RoutingProfile& profile, std::uint64_t max_steps, const planner::SpineRoutingContext* context,
    double start_lat, double start_lon, double end_lat, double end_lon, std::optional<std::uint32_t> start_hint,
    std::optional<std::uint32_t> end_hint, double spine_min_trip_km,
    const planner::RouteSearch& search = planner::default_route_search());

}  // namespace planner
