#include "planner/leg_planner.hpp"

#include "planner/snap.hpp"
#include "planner/spine_route.hpp"

namespace planner {

namespace {

// The hint, else the routable node nearest the position.
std::optional<std::uint32_t> leg_node(const graph::MappedGraph& graph, const LegEnd& end) {
  if (end.node_hint) return end.node_hint;
  return planner::snap_global_routable(graph, end.position.lat_deg, end.position.lon_deg, kLegSnapRadiusM);
}

common::Result<DistanceRouteResult> direct_route(const graph::MappedGraph& graph,
                                                 const routing::RoutingProfile& profile, const LegRequest& leg,
                                                 std::uint64_t max_steps, const planner::RouteSearch& search) {
  const auto start = leg_node(graph, leg.start);
  if (!start) return common::fail("direct A*: no routable node near start");
  const auto end = leg_node(graph, leg.end);
  if (!end) return common::fail("direct A*: no routable node near end");
  auto found = search(graph, *start, *end, profile, max_steps, std::nullopt);
  if (!found) return common::fail("direct A*: {}", found.error().message());
  return measure_path(graph, profile, std::move(found->node_path), found->cost);
}

}  // namespace

common::Error missing_context_error() {
  return common::Error("no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
}

common::Result<DistanceRouteResult> plan_route_extras_with_hints(const SpineRoutingContext& context,
                                                                 const routing::RoutingProfile& profile,
                                                                 const LegRequest& leg, const RouteSearch& search) {
  const graph::MappedGraph& graph = context.global_graph;
  // Hints come from earlier plans on the same graph; one beyond it would
  // otherwise be read as a node.
  if (leg.start.node_hint && *leg.start.node_hint >= graph.node_count()) {
    return common::fail("start node hint {} is not a node of the road graph ({} nodes)", *leg.start.node_hint,
                        graph.node_count());
  }
  if (leg.end.node_hint && *leg.end.node_hint >= graph.node_count()) {
    return common::fail("end node hint {} is not a node of the road graph ({} nodes)", *leg.end.node_hint,
                        graph.node_count());
  }

  const double gc_km = common::haversine_m(leg.start.position, leg.end.position) / 1000.0;

  auto spine_attempt = [&]() -> common::Result<DistanceRouteResult> {
    const auto start = leg_node(graph, leg.start);
    if (!start) {
      return common::fail("spine-first: no routable global-graph node within {:.0f} m of start", kLegSnapRadiusM);
    }
    const auto end = leg_node(graph, leg.end);
    if (!end) return common::fail("spine-first: no routable global-graph node within {:.0f} m of end", kLegSnapRadiusM);
    return planner::try_spine_global_route(graph, context.overlay, profile, *start, *end, leg.max_steps, search);
  };
  auto spine = spine_attempt();

  // NaN compares false here as well: only a leg known to be short gets the
  // direct search beside the spine's.
  const bool short_leg = gc_km < leg.spine_min_trip_km;
  if (spine && !short_leg) return spine;
  // A long leg the overlay cannot carry (an end it has no way to, say a home
  // behind a gate) is still a drive: it is searched directly too, with the
  // leg's own budget, since the direct budget is sized for short legs. Only
  // the spine's failure is told when both fail.
  auto direct = direct_route(graph, profile, leg, short_leg ? kDirectMaxSteps : leg.max_steps, search);
  if (!spine) {
    if (direct) return direct;
    return spine;
  }
  if (direct && direct->cost < spine->cost) return direct;
  return spine;
}

}  // namespace planner
