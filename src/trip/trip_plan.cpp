/*
 * Plans a trip. It checks the request, routes through the client's waypoints and simulates that
 * route. When chargers and a usable capacity exist, it forecasts the state of charge with
 * projected and forced chargers. When the forecast has stops, realign_through_stops re-plans
 * through them; otherwise the first route is the answer. Each stage can end the plan early with an
 * error, a cancellation or a route-only answer, and PartTimer records the stages' times when the
 * measurement asks for them.
 */
#include "trip/trip_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "trip/forced_stops.hpp"
#include "trip/realign.hpp"
#include "trip/trip_checks.hpp"
#include "trip/trip_memo.hpp"
#include "trip/trip_profiles.hpp"

namespace trip {

namespace {

// The request's state of charge when above 0, else the vehicle's last
// report (even 0), else the default. The request's was checked with the
// request; the vehicle's is checked here, as it is read.
common::Result<double> initial_soc_percent(const TripRequest& request, const TripSetup& setup,
                                           const BatteryCapacity& capacity) {
  // A request value of exactly 0 falls through, so with telemetry reporting 0 the plan starts from
  // 0, not from the default.
  if (request.initial_soc_percent > 0.0) return request.initial_soc_percent;
  if (!setup.telemetry_soc_percent) return kDefaultInitialSocPercent;
  const double reported = setup.telemetry_soc_percent();
  if (auto checked = check_telemetry_soc(reported, capacity); !checked) {
    return common::unexpected(std::move(checked.error()));
  }
  return reported;
}

std::vector<LegWaypoint> client_waypoints(const TripRequest& request) {
  std::vector<LegWaypoint> points;
  points.reserve(request.waypoints.size());
  for (const TripWaypoint& waypoint : request.waypoints) {
    points.push_back({waypoint.latitude, waypoint.longitude, std::nullopt});
  }
  return points;
}

charging::SocForecastParams forecast_params(const TripSetup& setup, double capacity_kwh, double initial_soc) {
  const charging::VehicleChargeInfo* info = setup.charge_info;
  return {
      .capacity_kwh = capacity_kwh,
      .initial_soc_percent = initial_soc,
      .reserve_soc_percent = info != nullptr && info->min_charge_kwh
                                 ? static_cast<double>(*info->min_charge_kwh) / capacity_kwh * 100.0
                                 : kDefaultReserveSocPercent,
      .target_soc_percent =
          info != nullptr ? static_cast<double>(info->charge_target_pct) * 100.0 : kDefaultTargetSocPercent,
  };
}

// `distances_m`: where each request waypoint lies along the answered route.
std::vector<ViaWaypoint> via_waypoints_of(const TripRequest& request, std::span<const double> distances_m) {
  std::vector<ViaWaypoint> via;
  // Waypoints marked as charge stops are left out; distances_m is indexed by request position, so
  // it needs one entry per request waypoint.
  for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
    const TripWaypoint& waypoint = request.waypoints[i];
    if (waypoint.charge_stop) continue;
    via.push_back({waypoint.label, distances_m[i], waypoint.latitude, waypoint.longitude});
  }
  return via;
}

std::string via_waypoints_line(std::span<const ViaWaypoint> via) {
  std::string line = "Via waypoints in response: ";
  for (std::size_t i = 0; i < via.size(); ++i) {
    if (i > 0) line += ", ";
    line += fmt::format("'{}' @ {:.1f}km", via[i].label, via[i].distance_along_m / 1000.0);
  }
  return line;
}

}  // namespace

common::Result<TripPlan> plan_trip(const TripRequest& request, const TripSetup& setup, const PlanSteps& steps,
                                   const PlanMeasurement& measurement) {
  if (auto checked = check_request(request, setup); !checked) return common::unexpected(std::move(checked.error()));
  const routing::RoutingProfile route_profile = route_profile_for(*setup.profile, request.avoid_tolls);
  // Leg memory is added per call on top of whatever the steps' own leg planner remembers, and is
  // dropped when the plan returns.
  const LegPlanner plan_leg = measurement.remember ? remember_legs(steps.plan_leg) : steps.plan_leg;
  // Captures request, setup, steps, plan_leg and route_profile by reference; realign_through_stops
  // calls it before plan_trip returns, so they outlive every use.
  const RouteThrough route_through = [&](std::span<const LegWaypoint> points) {
    return route_multi_leg(plan_leg, steps.node_position, points, route_profile, setup.spine_min_trip_km,
                           request.current_position, request.destination);
  };

  PartTimer timer(measurement.timings);
  TripPlan plan;
  timer.start();
  auto first_pass = route_through(client_waypoints(request));
  if (!first_pass) return common::unexpected(std::move(first_pass.error()));
  timer.stop(&PlanTimings::first_pass_s);
  // Simulating and projecting a long route costs a good part of a second:
  // not for a call nobody waits for.
  if (common::cancel_requested()) return common::fail("cancelled after the first routing");
  // Capacity and starting charge are resolved only after a route exists, so a telemetry problem is
  // reported only for a routable trip.
  plan.battery_capacity = battery_capacity(request, setup);
  auto initial_soc = initial_soc_percent(request, setup, plan.battery_capacity);
  if (!initial_soc) return common::unexpected(std::move(initial_soc.error()));
  plan.initial_soc_percent = *initial_soc;

  timer.start();
  const routing::RoutingProfile sim_profile = simulation_profile_for(route_profile, request);
  std::vector<charging::SimEdge> sim = steps.simulate(first_pass->node_path, sim_profile);
  timer.stop(&PlanTimings::simulation_s);
  if (auto checked = check_simulation(sim); !checked) return common::unexpected(std::move(checked.error()));
  // The vehicle file's capacity is the server's to mend, not the client's: one
  // the plan cannot use answers the route alone with a warning, as a server
  // without chargers does. The client's own is refused, naming its field.
  const bool file_capacity_unusable =
      plan.battery_capacity.from_vehicle_file && !battery_capacity_usable(plan.battery_capacity.kwh);
  // Route-only answers cover three cases: nothing to simulate, no chargers, or a vehicle file
  // capacity out of range. The plan then carries the simulation but no forecast set and no via
  // waypoints.
  if (sim.empty() || setup.chargers.empty() || file_capacity_unusable) {
    plan.route = std::move(*first_pass);
    plan.sim_edges = std::move(sim);
    return plan;
  }
  // Reached only when charging will be planned, so a client capacity below the minimum or not a
  // number is refused only here.
  if (auto checked = check_capacity(plan.battery_capacity); !checked) {
    return common::unexpected(std::move(checked.error()));
  }

  const charging::SocForecastParams params =
      forecast_params(setup, plan.battery_capacity.kwh, plan.initial_soc_percent);
  timer.start();
  const std::vector<charging::RouteStation> candidates = steps.project_chargers(first_pass->node_path);
  common::log::info(kLogTarget, fmt::format("Charge planning pass 1: {} compatible stations within {:.0f}m corridor",
                                            candidates.size(), kChargerCorridorM));
  // The forced stations go to the forecast as user-requested stops, separately from the automatic
  // candidates.
  const std::vector<charging::RouteStation> forced = forced_stations(request, setup, steps, candidates);
  timer.stop(&PlanTimings::projection_s);

  timer.start();
  charging::SocForecastResult forecast = steps.forecast(params, sim, candidates, forced);
  timer.stop(&PlanTimings::forecast_s);
  common::log::info(kLogTarget, fmt::format("Charge planning: {} forced + {} automatic = {} total stops", forced.size(),
                                            forecast.charge_stops.size() - user_requested_count(forecast),
                                            forecast.charge_stops.size()));
  // No stop is needed: the first route and its forecast are the answer, and no re-align runs.
  if (forecast.charge_stops.empty()) {
    plan.via_waypoints = via_waypoints_of(request, first_pass->leg_end_distances_m);
    plan.route = std::move(*first_pass);
    plan.forecast = std::move(forecast);
    return plan;
  }

  // The first forecast has at least one stop here, as realign_through_stops requires.
  Realigned realigned = realign_through_stops({request, *first_pass, route_through, steps, sim_profile, params},
                                              std::move(forecast), timer);
  // Via distances come from the realigned route, not the first pass, since the stops' detours move
  // them.
  plan.via_waypoints = via_waypoints_of(request, realigned.waypoint_distances_m);
  common::log::info(kLogTarget, via_waypoints_line(plan.via_waypoints));
  plan.route = std::move(realigned.route);
  plan.forecast = std::move(realigned.forecast);
  plan.realigned = true;
  return plan;
}

}  // namespace trip
