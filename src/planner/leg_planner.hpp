#pragma once

// The leg planner: one leg between two coordinates, planned spine-first over
// the overlay, and for legs shorter than the minimum spine trip also by a
// direct graph search, keeping the cheaper. A longer leg whose spine attempt
// fails is searched directly before it is given up.

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "common/geo.hpp"
#include "planner/route_result.hpp"
#include "planner/routing_context.hpp"
#include "planner/stitch.hpp"
#include "routing/profile.hpp"

namespace planner {

// Radius within which a leg end without a node hint is snapped.
inline constexpr double kLegSnapRadiusM = 5000.0;
// Step budget of the direct search of a short leg, whatever budget the spine
// attempt gets.
inline constexpr std::uint64_t kDirectMaxSteps = 2'000'000;
inline constexpr double kDefaultSpineMinTripKm = 80.0;

// One end of a leg. A node hint, from an earlier plan on the same graph,
// stands in for snapping the position.
struct LegEnd {
  common::LatLon position;
  std::optional<std::uint32_t> node_hint = std::nullopt;
};

struct LegRequest {
  LegEnd start;
  LegEnd end;
  // Step budget of every search of the spine attempt, and of the direct
  // search a long leg falls back to.
  std::uint64_t max_steps = 0;
  // Great-circle length in km from which the spine attempt alone plans the leg.
  double spine_min_trip_km = kDefaultSpineMinTripKm;
};

// What a leg asked of a server without routing data fails with.
common::Error missing_context_error();

// A node hint beyond the graph is an error.
common::Result<DistanceRouteResult> plan_route_extras_with_hints(const SpineRoutingContext& context,
                                                                 const routing::RoutingProfile& profile,
                                                                 const LegRequest& leg,
                                                                 const RouteSearch& search = default_route_search());

}  // namespace planner
