/*
 * Checks the route a client sends to StartNavigation and returns the first problem as a message
 * naming the field under initial_route. The order is fixed: success, then the top-level totals,
 * then each leg, each charge stop and each polyline point by index. The first failure ends the
 * scan. Field names and messages are formatted only for the value that is refused.
 */
#include "service/navigation_route_checks.hpp"

#include <cmath>

#include <fmt/format.h>

#include "trip/trip_checks.hpp"

namespace service {

namespace {

bool is_length(double value) {
  // isfinite rejects NaN and both infinities; -0.0 passes because it compares equal to 0.0.
  return std::isfinite(value) && value >= 0.0;
}

std::string not_a_length(const std::string& field, double value) {
  return fmt::format("initial_route.{} must be a finite number of at least 0, got {}", field, value);
}

std::string not_finite(const std::string& field, double value) {
  return fmt::format("initial_route.{} must be a finite number, got {}", field, value);
}

// The field names are formatted only for the one refused: a route's lists
// may be long.
std::optional<std::string> leg_problem(int i, const orven_router::RouteLeg& leg) {
  // The lambda formats the name only when a check fails and calls it.
  const auto field = [i](const char* name) { return fmt::format("legs[{}].{}", i, name); };
  // The order of the checks decides the message: a leg whose distance and energy are both bad is
  // reported for distance_m.
  if (!is_length(leg.distance_m())) return not_a_length(field("distance_m"), leg.distance_m());
  if (!is_length(leg.time_s())) return not_a_length(field("time_s"), leg.time_s());
  if (!std::isfinite(leg.energy_wh())) return not_finite(field("energy_wh"), leg.energy_wh());
  if (!std::isfinite(leg.departure_soc_percent())) {
    return not_finite(field("departure_soc_percent"), leg.departure_soc_percent());
  }
  if (!std::isfinite(leg.arrival_soc_percent())) {
    return not_finite(field("arrival_soc_percent"), leg.arrival_soc_percent());
  }
  return std::nullopt;
}

std::optional<std::string> stop_problem(int i, const orven_router::ChargeStop& stop) {
  const auto field = [i](const char* name) { return fmt::format("charge_stops[{}].{}", i, name); };
  if (!is_length(stop.distance_along_m())) return not_a_length(field("distance_along_m"), stop.distance_along_m());
  if (!is_length(stop.charge_time_s())) return not_a_length(field("charge_time_s"), stop.charge_time_s());
  if (!std::isfinite(stop.charge_energy_kwh())) {
    return not_finite(field("charge_energy_kwh"), stop.charge_energy_kwh());
  }
  if (!std::isfinite(stop.arrival_soc_percent())) {
    return not_finite(field("arrival_soc_percent"), stop.arrival_soc_percent());
  }
  if (!std::isfinite(stop.departure_soc_percent())) {
    return not_finite(field("departure_soc_percent"), stop.departure_soc_percent());
  }
  return std::nullopt;
}

std::optional<std::string> point_problem(int i, const orven_router::LatLon& point) {
  const common::LatLon position{point.latitude(), point.longitude()};
  // The check first runs with an empty name, so a valid point costs no formatting. Only a refused
  // point is checked again with its indexed name to build the message.
  if (trip::check_position("", position)) return std::nullopt;
  return trip::check_position(fmt::format("initial_route.route_polyline[{}]", i), position).error().message();
}

}  // namespace

std::optional<std::string> navigation_route_problem(const orven_router::PlanRouteResponse& route) {
  // An unsuccessful plan is refused before any of its figures are read.
  if (!route.success()) return "initial_route.success must be true: a failed plan has no route to follow";
  if (!is_length(route.total_distance_m())) return not_a_length("total_distance_m", route.total_distance_m());
  if (!is_length(route.total_time_s())) return not_a_length("total_time_s", route.total_time_s());
  if (!std::isfinite(route.total_energy_wh())) return not_finite("total_energy_wh", route.total_energy_wh());
  if (!std::isfinite(route.arrival_soc_percent())) {
    return not_finite("arrival_soc_percent", route.arrival_soc_percent());
  }
  // Legs come before stops and stops before points, so a bad legs[2] is reported even when
  // route_polyline[0] is also bad.
  for (int i = 0; i < route.legs_size(); ++i) {
    if (auto problem = leg_problem(i, route.legs(i))) return problem;
  }
  for (int i = 0; i < route.charge_stops_size(); ++i) {
    if (auto problem = stop_problem(i, route.charge_stops(i))) return problem;
  }
  for (int i = 0; i < route.route_polyline_size(); ++i) {
    if (auto problem = point_problem(i, route.route_polyline(i))) return problem;
  }
  // Empty lists pass, so a successful route with valid totals and no legs, stops or points is
  // accepted.
  return std::nullopt;
}

}  // namespace service
