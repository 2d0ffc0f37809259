/*
 * Builds the PlanSteps that plan_trip runs on the server's routing context. Each step is a lambda
 * that forwards to the routing or charging function of the same role. The lambdas capture the
 * context, its graph or the vehicle info by reference or pointer, so all of them must outlive the
 * returned steps. Only the leg planner depends on the measurement: when remembering, it shares one
 * remembered graph search across every leg it plans.
 */
#include "trip/plan_steps.hpp"

#include "charging/charger_projection.hpp"
#include "planner/snap.hpp"
#include "trip/trip_memo.hpp"

namespace trip {

PlanSteps context_plan_steps(const planner::SpineRoutingContext& context,
                             const charging::VehicleChargeInfo* charge_info, const PlanMeasurement& measurement) {
  const graph::MappedGraph& graph = context.global_graph;
  PlanSteps steps;
  if (measurement.remember) {
    // The search is wrapped once here, in the lambda's capture, so every leg this planner plans,
    // and every copy of it, consults the same memory of searches.
    steps.plan_leg = [&context, search = remember_searches(planner::default_route_search())](
                         const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
      return planner::plan_route_extras_with_hints(context, profile, leg, search);
    };
  } else {
    steps.plan_leg = [&context](const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
      return planner::plan_route_extras_with_hints(context, profile, leg, planner::default_route_search());
    };
  }
  steps.node_position = graph_node_position(graph);
  steps.simulate = [&graph](std::span<const std::uint32_t> path, const routing::RoutingProfile& profile) {
    return charging::build_sim_edges(graph, path, profile);
  };
  // Without vehicle info the projection gets an empty plug list and no power limit.
  steps.project_chargers = [&context, charge_info](std::span<const std::uint32_t> path) {
    const std::span<const std::string> plugs =
        charge_info != nullptr ? std::span(charge_info->plug_types) : std::span<const std::string>();
    return charging::project_chargers_onto_route(
        context.global_graph, path, context.chargers, plugs,
        charge_info != nullptr ? charge_info->max_charge_power_kw : std::nullopt, kChargerCorridorM);
  };
  steps.reproject_stops = [&graph](std::span<const std::uint32_t> path,
                                   std::span<const charging::PlannedChargeStop> stops) {
    return charging::reproject_charge_stops_onto_route(graph, path, stops);
  };
  steps.forecast = [](const charging::SocForecastParams& params, std::span<const charging::SimEdge> edges,
                      std::span<const charging::RouteStation> candidates,
                      std::span<const charging::RouteStation> user_requested) {
    return charging::forecast_soc(params, edges, candidates, user_requested);
  };
  steps.snap_charger = [&graph](double lat, double lon) {
    return planner::snap_charger_local(graph, lat, lon, kChargerCorridorM);
  };
  return steps;
}

}  // namespace trip
