/*
 * Re-plans a trip through its planned charge stops. Each pass merges the request's waypoints and
 * the current forecast's stops into one ordered list, routes through it, simulates the new route,
 * projects chargers onto it and forecasts again. The loop stops when the set of charger ids
 * repeats, a routing fails, the simulation comes back empty, a cancellation is seen, or
 * kMaxRealignPasses passes have run. Afterwards each request waypoint's distance is read from the
 * leg that ends at it on the kept route, and warnings are added for a failed routing or an
 * unsettled charger set.
 */
#include "trip/realign.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "trip/along_route.hpp"

namespace trip {

namespace {

// One point a pass routes through, sortable by its distance along the first route; waypoint ties
// it back to the request so its leg can be found after sorting.
struct RealignPoint {
  common::LatLon position;
  double distance_along_m = 0.0;
  std::optional<std::uint32_t> node_hint;
  std::optional<std::size_t> waypoint;  // the request waypoint's index; none for a stop
};

// One pass's routing points, and for each request waypoint the index of the
// leg it ends.
struct PassPoints {
  std::vector<LegWaypoint> legs;
  std::vector<std::size_t> waypoint_legs;
};

std::set<std::int64_t> charger_ids(const charging::SocForecastResult& forecast) {
  std::set<std::int64_t> ids;
  for (const auto& stop : forecast.charge_stops) ids.insert(stop.charger_id);
  return ids;
}

common::LatLon node_or(const NodePosition& node_position, std::optional<std::uint32_t> node, common::LatLon fallback) {
  // The stop's pin is used when it has no snapped node, no lookup is given, or the lookup has no
  // position for the node.
  if (!node || !node_position) return fallback;
  return node_position(*node).value_or(fallback);
}

// The client's waypoints and the planned stops, in order along the route
// (the client's first among equals), as the next pass routes through them,
// with the leg that ends at each client waypoint.
// The client's waypoints keep their first-pass distances: each pass's
// detours to the stops would otherwise move them past stops they precede.
PassPoints realign_points(const TripRequest& request, const MultiLegRoute& first_pass,
                          const charging::SocForecastResult& forecast, const PlanSteps& steps, bool log_local_roads) {
  std::vector<RealignPoint> points;
  points.reserve(request.waypoints.size() + forecast.charge_stops.size());
  for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
    const TripWaypoint& waypoint = request.waypoints[i];
    points.push_back({.position = {waypoint.latitude, waypoint.longitude},
                      .distance_along_m = first_pass.leg_end_distances_m[i],
                      .node_hint = std::nullopt,
                      .waypoint = i});
  }
  for (const auto& stop : forecast.charge_stops) {
    const common::LatLon at = node_or(steps.node_position, stop.snap_node, {stop.lat, stop.lon});
    // Logged only on the first pass (the caller passes pass == 1), so later passes do not repeat
    // the line.
    if (log_local_roads && stop.snap_node) {
      common::log::info(kLogTarget,
                        fmt::format("Charger '{}' routed via local-road node {}: ({:.5f}, {:.5f}) → ({:.5f}, {:.5f})",
                                    stop.label, *stop.snap_node, stop.lat, stop.lon, at.lat_deg, at.lon_deg));
    }
    points.push_back({.position = at,
                      .distance_along_m = stop.distance_along_route_m,
                      .node_hint = stop.snap_node,
                      .waypoint = std::nullopt});
  }
  // The sort is stable and the waypoints were pushed first, so a waypoint and a stop at the same
  // distance keep the waypoint ahead. Example: waypoints A at 80 km and B at 200 km with a stop at
  // 50 km give the order stop, A, B, so waypoint_legs becomes {1, 2}.
  std::ranges::stable_sort(points, nearer_along, &RealignPoint::distance_along_m);
  PassPoints out;
  out.legs.reserve(points.size());
  out.waypoint_legs.resize(request.waypoints.size());
  for (std::size_t leg = 0; leg < points.size(); ++leg) {
    const RealignPoint& point = points[leg];
    out.legs.push_back({point.position.lat_deg, point.position.lon_deg, point.node_hint});
    if (point.waypoint) out.waypoint_legs[*point.waypoint] = leg;
  }
  return out;
}

// The first pass routes through the request's waypoints alone, in order.
std::vector<std::size_t> first_pass_legs(std::size_t waypoints) {
  std::vector<std::size_t> legs(waypoints);
  for (std::size_t i = 0; i < waypoints; ++i) legs[i] = i;
  return legs;
}

}  // namespace

Realigned realign_through_stops(const RealignSetup& setup, charging::SocForecastResult first_forecast,
                                PartTimer& timer) {
  const TripRequest& request = setup.request;
  const PlanSteps& steps = setup.steps;
  // The result starts as the first pass's route and the given forecast, so a loop that breaks
  // before any pass succeeds returns them unchanged.
  Realigned out{setup.first_pass, {}, std::move(first_forecast)};
  charging::SocForecastResult& current = out.forecast;
  // The legs that end at the request's waypoints on out.route.
  std::vector<std::size_t> waypoint_legs = first_pass_legs(request.waypoints.size());
  bool converged = false;
  std::optional<std::string> failure;
  for (int pass = 1; pass <= kMaxRealignPasses; ++pass) {
    // Nobody reads a cancelled call's plan: no further pass is planned, and a
    // pass the cancellation cut short is no routing failure to report.
    if (common::cancel_requested()) break;
    timer.start();
    PassPoints points = realign_points(request, setup.first_pass, current, steps, pass == 1);
    common::log::info(kLogTarget,
                      fmt::format("Re-align iter {}: routing through {} waypoints ({} user + {} charge stops)", pass,
                                  points.legs.size(), request.waypoints.size(), current.charge_stops.size()));
    auto routed = setup.route_through(points.legs);
    // A routing failure seen while a cancellation is pending ends the loop without recording a
    // failure or timing the pass.
    if (!routed && common::cancel_requested()) break;
    if (!routed) {
      failure = routed.error().full();
      common::log::info(kLogTarget,
                        fmt::format("Re-align iter {} routing failed ({}); keeping previous result", pass, *failure));
      timer.stop_realign_pass();
      break;
    }
    common::log::info(kLogTarget,
                      fmt::format("Re-align iter {} route: {:.1f} km (pass 1 was {:.1f} km)", pass,
                                  routed->total_distance_m / 1000.0, setup.first_pass.total_distance_m / 1000.0));

    const std::vector<charging::SimEdge> pass_sim = steps.simulate(routed->node_path, setup.sim_profile);
    // An empty simulation keeps the new route but not a new forecast, so the stops shown were
    // chosen on the earlier route.
    if (pass_sim.empty()) {
      common::log::info(kLogTarget,
                        fmt::format("Re-align iter {}: no sim edges; using previous forecast on this geometry", pass));
      out.route = std::move(*routed);
      waypoint_legs = std::move(points.waypoint_legs);
      timer.stop_realign_pass();
      break;
    }
    // Only the client's requested stops are carried to the next forecast, reprojected onto the new
    // path; the automatic stops are chosen again from the chargers projected onto this route.
    std::vector<charging::PlannedChargeStop> user_stops;
    std::ranges::copy_if(current.charge_stops, std::back_inserter(user_stops),
                         [](const charging::PlannedChargeStop& s) { return s.is_user_requested; });
    const std::vector<charging::RouteStation> user_stations = steps.reproject_stops(routed->node_path, user_stops);
    const std::vector<charging::RouteStation> pass_candidates = steps.project_chargers(routed->node_path);
    charging::SocForecastResult next = steps.forecast(setup.params, pass_sim, pass_candidates, user_stations);
    const std::size_t user_count = user_requested_count(next);
    common::log::info(kLogTarget,
                      fmt::format("Re-align iter {} forecast: {} stops ({} user + {} auto), arrival {:.1f}%", pass,
                                  next.charge_stops.size(), user_count, next.charge_stops.size() - user_count,
                                  next.arrival_soc_percent));

    // Convergence compares sets of charger ids, so order along the route and repeated chargers do
    // not count: {7, 12} before and {12, 7} after settle the loop.
    const std::set<std::int64_t> before = charger_ids(current);
    std::set<std::int64_t> after = charger_ids(next);
    // The new route and forecast are taken before the convergence test, so a run that reaches the
    // pass limit returns the last pass's plan.
    out.route = std::move(*routed);
    waypoint_legs = std::move(points.waypoint_legs);
    current = std::move(next);
    timer.stop_realign_pass();
    if (after == before) {
      common::log::info(kLogTarget, fmt::format("Re-align converged after iter {}: charger set stable ({} stops)", pass,
                                                after.size()));
      converged = true;
      break;
    }
  }

  out.waypoint_distances_m.reserve(waypoint_legs.size());
  // Reads each waypoint's distance from the end of its leg on whichever route was kept;
  // waypoint_legs was replaced only alongside out.route, so the indices match that route.
  for (const std::size_t leg : waypoint_legs) out.waypoint_distances_m.push_back(out.route.leg_end_distances_m[leg]);

  if (failure) {
    current.warnings.push_back(fmt::format(
        "Re-route through planned charge stops failed ({}). Showing geometry from an earlier pass; verify map vs. "
        "charge list.",
        *failure));
  }
  // A routing failure, an empty simulation or a cancellation also leaves converged false, so this
  // warning can come along with the failure warning above.
  if (!converged) {
    current.warnings.push_back(
        fmt::format("Charge stop set still shifting after {} re-route iterations; polyline and trip card may not "
                    "match every stop — recalculate if in doubt.",
                    kMaxRealignPasses));
  }
  return out;
}

std::size_t user_requested_count(const charging::SocForecastResult& forecast) {
  return static_cast<std::size_t>(std::ranges::count_if(
      forecast.charge_stops, [](const charging::PlannedChargeStop& s) { return s.is_user_requested; }));
}

}  // namespace trip
