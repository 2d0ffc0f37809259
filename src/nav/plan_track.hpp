#pragma once

// What a navigation session reads off its route once, to judge the drive by
// the plan: where each point of the polyline lies in road metres, the charge
// the plan expects along the way, and where it charges.
//
// All of a route answer's distances (total, legs, stops, profile, maneuvers)
// are sums of edge lengths, which are longer than the straight line between
// the polyline's points; progress measured along the straight line would
// never reach the total and would put the car behind its maneuvers.

#include <optional>
#include <vector>

#include "orven_router.pb.h"

namespace nav {

// A car that charges at a stop leaves the road for the charger and comes
// back; its position may be projected up to this far past the point where
// the plan charges before the charge shows in its telemetry.
inline constexpr double kStopReachM = 2000.0;

struct PlannedCharge {
  double along_m = 0.0;
  double soc_percent = 0.0;
};

struct PlannedStop {
  double along_m = 0.0;
  double arrival_soc_percent = 0.0;  // as planned, before charging
};

struct PlanTrack {
  // Road metres from the start at each polyline point.
  std::vector<double> point_along_m;
  // The planned charge, point by point along the route, a stop appearing as
  // two points at one distance (before and after charging). Empty when the
  // route gives no usable plan of its charge.
  std::vector<PlannedCharge> planned;
  std::vector<PlannedStop> stops;  // in route order
  double arrival_soc_percent = 0.0;
  double reserve_soc_percent = 0.0;
};

// The road metres of each polyline point: the route's segment lengths when
// it carries one finite, non-negative length per segment, else the straight
// line between the points; either scaled so that the last point lies at
// `total_distance_m` when that is a positive finite number.
std::vector<double> road_metres_along(const orven_router::PlanRouteResponse& route);

// The plan's charge comes from its state-of-charge profile when that is
// usable (finite, at least two points, never going back), else from its legs,
// each falling evenly from its departure to its arrival charge. The stops are
// the ends of all legs but the last: those are where the plan charged.
PlanTrack read_plan_track(const orven_router::PlanRouteResponse& route);

// The charge the plan expects at `along_m`; at a stop, the charge it arrives
// with. Empty without a plan of the charge.
std::optional<double> planned_soc_percent_at(const PlanTrack& track, double along_m);

// The charge the car would arrive with if it drove the rest as planned and
// charged at the planned stops ahead. Its deviation from the plan here
// carries forward: to the destination when no stop is ahead; a stop ahead
// charges to its target and absorbs it, unless the car would reach that stop
// below the reserve, and that shortfall then shows in the prediction. Without
// a reading (`soc_percent` empty) or without a plan of the charge, the plan's
// arrival charge.
double predicted_arrival_soc_percent(const PlanTrack& track, double along_m, std::optional<double> soc_percent);

}  // namespace nav
