#pragma once

// Charge stops the client forces: a waypoint marked as a charge stop stands
// for the charger nearest to it, placed on the first route where a candidate
// station stands for that charger.

#include <optional>
#include <span>
#include <vector>

#include "charging/charge_stop.hpp"
#include "common/geo.hpp"
#include "store/charger_record.hpp"
#include "trip/plan_steps.hpp"
#include "trip/trip_plan.hpp"

namespace trip {

// A candidate station this close to a forced stop's charger stands for it on the route.
inline constexpr double kForcedStopMatchM = 2000.0;

// The charger a forced stop resolves to and where along the route it counts as reached.
struct ForcedStopCharger {
  const store::ChargerRecord* charger = nullptr;
  double distance_along_route_m = 0.0;
};

// The charger nearest to the waypoint (the first of equals), placed at the
// first candidate station within kForcedStopMatchM of it; failing that at the
// only candidate, or the candidate nearest to the waypoint; at 0 without
// candidates. Nothing without chargers.
std::optional<ForcedStopCharger> resolve_forced_stop(common::LatLon waypoint,
                                                     std::span<const store::ChargerRecord> chargers,
                                                     std::span<const charging::RouteStation> candidates);

// The chargers the client forces, as stations on the first route, in order
// along it. A charger without a power the vehicle can use is skipped, with a
// log line.
std::vector<charging::RouteStation> forced_stations(const TripRequest& request, const TripSetup& setup,
                                                    const PlanSteps& steps,
                                                    std::span<const charging::RouteStation> candidates);

}  // namespace trip
