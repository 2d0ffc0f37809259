#include "planner/leg_planner.hpp"

#include "common/geo.hpp"
#include "planner/snap.hpp"
#include "planner/spine_route.hpp"

namespace planner {

namespace {

common::Result<DistanceRouteResult> direct_route(const graph::MappedGraph& graph,
                                                 const routing::RoutingProfile& profile, double start_lat,
                                                 double start_lon, double end_lat, double end_lon,
                                                 std::optional<std::uint32_t> start_hint,
                                                 std::optional<std::uint32_t> end_hint,
                                                 const planner::RouteSearch& search) {
  const auto start =
      start_hint ? start_hint : planner::snap_global_routable(graph, start_lat, start_lon, kLegSnapRadiusM);
  if (!start) return common::fail("direct A*: no routable node near start");
  const auto end = end_hint ? end_hint : planner::snap_global_routable(graph, end_lat, end_lon, kLegSnapRadiusM);
  if (!end) return common::fail("direct A*: no routable node near end");
  auto found = search(graph, *start, *end, profile, kDirectMaxSteps, std::nullopt);
  if (!found) return common::fail("direct A*: {}", found.error().message());
  return measure_path(graph, profile, std::move(found->node_path), found->cost);
}

}  // namespace

common::Result<DistanceRouteResult> plan_route_extras_with_hints(
    const routing::RoutingProfile& profile, std::uint64_t max_steps, const planner::SpineRoutingContext* context,
    double start_lat, double start_lon, double end_lat, double end_lon, std::optional<std::uint32_t> start_hint,
    std::optional<std::uint32_t> end_hint, double spine_min_trip_km, const planner::RouteSearch& search) {
  if (context == nullptr) {
    return common::fail("no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  }
  const graph::MappedGraph& graph = context->global_graph;
  // Hints come from earlier plans on the same graph; one beyond it would
  // otherwise be read as a node.
  if (start_hint && *start_hint >= graph.node_count()) {
    return common::fail("start node hint {} is not a node of the road graph ({} nodes)", *start_hint,
                        graph.node_count());
  }
  if (end_hint && *end_hint >= graph.node_count()) {
    return common::fail("end node hint {} is not a node of the road graph ({} nodes)", *end_hint, graph.node_count());
  }

  const double gc_km = common::haversine_m(start_lat, start_lon, end_lat, end_lon) / 1000.0;

  auto spine_attempt = [&]() -> common::Result<DistanceRouteResult> {
    const auto start =
        start_hint ? start_hint : planner::snap_global_routable(graph, start_lat, start_lon, kLegSnapRadiusM);
    if (!start) {
      return common::fail("spine-first: no routable global-graph node within {:.0f} m of start", kLegSnapRadiusM);
    }
    const auto end = end_hint ? end_hint : planner::snap_global_routable(graph, end_lat, end_lon, kLegSnapRadiusM);
    if (!end) return common::fail("spine-first: no routable global-graph node within {:.0f} m of end", kLegSnapRadiusM);
    return planner::try_spine_global_route(graph, context->overlay, profile, *start, *end, max_steps, search);
  };
  auto spine = spine_attempt();

  // NaN compares false here as well: only a leg known to be short gets the direct search.
  if (!(gc_km < spine_min_trip_km)) return spine;

  auto direct = direct_route(graph, profile, start_lat, start_lon, end_lat, end_lon, start_hint, end_hint, search);
  if (!spine) {
    if (direct) return direct;
    return spine;
  }
  if (direct && direct->cost < spine->cost) return direct;
  return spine;
}

}  // namespace planner
