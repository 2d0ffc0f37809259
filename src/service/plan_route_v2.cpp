// PlanRouteV2: the request turned into a trip plan, the plan turned into the answer.

#include <algorithm>
#include <vector>

#include "common/cancel.hpp"
#include "planner/leg_planner.hpp"
#include "service/grpc_service.hpp"
#include "service/response_assembly.hpp"
#include "trip/polyline_check.hpp"
#include "trip/trip_plan.hpp"

namespace service {

namespace {

trip::TripRequest trip_request_from(const orven_router::PlanRouteRequest& request) {
  trip::TripRequest out;
  // The caller has already checked that current_position is present, so this read is never of an
  // unset field.
  out.current_position = {request.current_position().latitude(), request.current_position().longitude()};
  out.destination = {request.destination().latitude(), request.destination().longitude()};
  out.destination_label = request.destination().label();
  out.waypoints.reserve(static_cast<std::size_t>(request.waypoints_size()));
  for (const auto& waypoint : request.waypoints()) {
    // Any waypoint type other than a charge stop becomes a plain via point.
    out.waypoints.push_back({.latitude = waypoint.latitude(),
                             .longitude = waypoint.longitude(),
                             .label = waypoint.label(),
                             .charge_stop = waypoint.type() == orven_router::WAYPOINT_TYPE_CHARGE_STOP});
  }
  // The map's own order is unspecified; sorted by key, two keys that differ
  // only in case combine the same way in every call ("at" after "AT" wins).
  for (const auto& [country, avoid] : request.toll_avoidance().avoid_tolls())
    out.avoid_tolls.emplace_back(country, avoid);
  // The pairs sort by country text and then by flag, so the order and the combined result are the
  // same on every call.
  std::ranges::sort(out.avoid_tolls);
  // Without vehicle_config in the request, battery_capacity_kwh keeps whatever TripRequest
  // defaults it to.
  if (request.has_vehicle_config()) out.battery_capacity_kwh = request.vehicle_config().battery_capacity_kwh();
  out.initial_soc_percent = request.initial_soc_percent();
  out.plan_max_speed_kmh = request.plan_max_speed_kmh();
  out.learned_energy_scale = request.learned_energy_scale();
  out.learned_uphill_energy_factor = request.learned_uphill_energy_factor();
  out.learned_downhill_energy_factor = request.learned_downhill_energy_factor();
  return out;
}

orven_router::PlanRouteResponse failure(std::string message) {
  orven_router::PlanRouteResponse response;
  response.set_success(false);
  response.set_message(std::move(message));
  return response;
}

}  // namespace

orven_router::PlanRouteResponse OrvenRouterGrpc::do_plan_route_v2(const orven_router::PlanRouteRequest& request) const {
  // A missing position also carries the GPS precheck code, the same code PlanRoute reports for it.
  if (!request.has_current_position()) {
    orven_router::PlanRouteResponse response = failure("missing current_position");
    response.set_precheck_failure(orven_router::OrvenRoutePrecheckGpsMissingOrStale);
    return response;
  }
  if (!request.has_destination()) return failure("missing destination");
  // Every waypoint counts here, unlike PlanRoute, where the first one is the destination and is
  // not counted.
  if (auto counted = trip::check_waypoint_count(static_cast<std::size_t>(request.waypoints_size())); !counted) {
    return failure(counted.error().full());
  }
  if (!spine_context_) return failure(planner::missing_context_error().full());

  // A null pointer tells the planner there is no charge data, which is the case after a
  // distance-only start.
  const charging::VehicleChargeInfo* charge_info = charge_info_ ? &*charge_info_ : nullptr;
  trip::TripSetup setup{.profile = routing_profile_.get(),
                        .charge_info = charge_info,
                        .chargers = spine_context_->chargers,
                        .spine_min_trip_km = spine_min_trip_km_,
                        .telemetry_soc_percent = {}};
  // The lambda reads a fresh telemetry snapshot each time the planner calls it. It captures this,
  // which outlives the plan within this call.
  if (telemetry_) setup.telemetry_soc_percent = [this] { return telemetry_->snapshot().soc_percent; };
  // The plan steps depend on the context and on whether charge data exists.
  const trip::PlanSteps steps = trip::context_plan_steps(*spine_context_, charge_info);
  const trip::TripRequest trip_request = trip_request_from(request);

  auto plan = trip::plan_trip(trip_request, setup, steps);
  // Planner errors become answers with success false carrying the error's full text.
  if (!plan) return failure(plan.error().full());
  // A plan cut short by its call's cancellation is thrown away unassembled.
  if (common::cancel_requested()) return failure("cancelled");

  const graph::MappedGraph& graph = spine_context_->global_graph;
  // A plan without a forecast gets the route-only answer, whose totals and state of charge come
  // from the route or its simulated edges.
  if (!plan->forecast) {
    return build_route_only_response(plan->route, &graph, plan->battery_capacity, plan->initial_soc_percent,
                                     plan->sim_edges, trip_request.destination_label);
  }
  orven_router::PlanRouteResponse response = build_forecast_response(plan->route, graph, *plan->forecast);
  for (const trip::ViaWaypoint& via : plan->via_waypoints) {
    orven_router::RouteViaWaypoint* out = response.add_via_waypoints();
    out->set_label(via.label);
    out->set_distance_along_m(via.distance_along_m);
    out->set_latitude(via.latitude);
    out->set_longitude(via.longitude);
  }
  // The polyline is rebuilt from the response's points only to log the checks; the response itself
  // is not changed.
  if (plan->realigned) {
    std::vector<common::LatLon> polyline;
    polyline.reserve(static_cast<std::size_t>(response.route_polyline_size()));
    for (const auto& point : response.route_polyline()) polyline.push_back({point.latitude(), point.longitude()});
    trip::log_polyline_checks(polyline, plan->forecast->charge_stops, steps.node_position);
  }
  return response;
}

}  // namespace service
