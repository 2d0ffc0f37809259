#pragma once

// The charging planner: where along a simulated route the vehicle must charge,
// for how long, and the state of charge (SOC) it has on the way. It never
// fails; every problem it meets becomes a warning text in its result.

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "charging/charge_stop.hpp"
#include "charging/drive_simulation.hpp"

namespace charging {

struct SocForecastParams {
  double capacity_kwh = 0.0;         // usable battery capacity
  double initial_soc_percent = 0.0;  // at the start of the route
  double reserve_soc_percent = 0.0;  // planning keeps the SOC above this
  double target_soc_percent = 0.0;   // every stop charges to this
};

// The stretch between two consecutive applied stops, or between the start or
// the end of the route and a stop.
struct ForecastLeg {
  double distance_m = 0.0;
  double time_s = 0.0;  // driving only
  double energy_wh = 0.0;
  double departure_soc_percent = 0.0;
  double arrival_soc_percent = 0.0;
};

struct SocForecastResult {
  std::vector<ForecastLeg> legs;
  std::vector<PlannedChargeStop> charge_stops;         // in the order they were decided
  std::vector<std::pair<double, double>> soc_profile;  // (distance along the route m, SOC %)
  std::vector<std::string> warnings;
  double arrival_soc_percent = 0.0;
  double total_energy_wh = 0.0;
  double total_time_s = 0.0;  // driving plus the charging of the stops actually made
  double total_distance_m = 0.0;
  double reserve_soc_percent = 0.0;  // the reserve the stops were placed against
};

// Places charging stops along `edges`: every station of `user_requested`, in
// order, plus an automatic stop at one of `candidates` wherever the battery
// would otherwise fall below the reserve; then drives the route again through
// the stops to produce legs, the SOC profile and the totals. Both station lists
// are expected in order of distance along the route.
//
// The capacity must be above 0 and finite also in Wh: the caller refuses
// any other before planning, since no SOC can be derived from it.
SocForecastResult forecast_soc(const SocForecastParams& params, std::span<const SimEdge> edges,
                               std::span<const RouteStation> candidates, std::span<const RouteStation> user_requested);

}  // namespace charging
