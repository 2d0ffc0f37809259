#pragma once

// Re-planning through the planned stops. The first route runs on the main
// roads; the stops pull the route onto local roads near the chargers, and on
// the new route other chargers may suit better. The route is planned again
// through the stops until the set of chargers settles, a pass fails, or the
// passes run out.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "charging/soc_forecast.hpp"
#include "common/error.hpp"
#include "routing/profile.hpp"
#include "trip/multi_leg_route.hpp"
#include "trip/plan_steps.hpp"
#include "trip/trip_plan.hpp"

namespace trip {

// Re-plans through the planned stops at most this often.
inline constexpr int kMaxRealignPasses = 3;

// A route from the trip's start through these points to its destination.
using RouteThrough = std::function<common::Result<MultiLegRoute>(std::span<const LegWaypoint> points)>;

// What every pass plans with.
struct RealignSetup {
  const TripRequest& request;
  const MultiLegRoute& first_pass;
  const RouteThrough& route_through;
  const PlanSteps& steps;
  const routing::RoutingProfile& sim_profile;
  const charging::SocForecastParams& params;
};

// How many of the forecast's stops the client asked for.
std::size_t user_requested_count(const charging::SocForecastResult& forecast);

struct Realigned {
  MultiLegRoute route;
  // Where each request waypoint lies along `route`, in request order. The
  // passes themselves order the waypoints by their first-pass distances.
  std::vector<double> waypoint_distances_m;
  // The last pass's forecast, or the one before it when the last pass had no
  // simulation; warns when a pass failed or the chargers never settled.
  charging::SocForecastResult forecast;
};

// From the first pass's forecast, which has at least one stop. A failed
// pass keeps the route and forecast of the pass before it.
Realigned realign_through_stops(const RealignSetup& setup, charging::SocForecastResult first_forecast,
                                PartTimer& timer);

}  // namespace trip
