/*
 * Plans a trip through its waypoints as a chain of separately planned legs and joins them into one
 * route. legs_through cuts the trip into legs; route_multi_leg asks the LegPlanner for each leg in
 * order, logs it and appends its node lists and totals. The NodePosition function is used only for
 * logging. The context overload wraps a routing context and its graph in those two functions, both
 * holding references, so the context must outlive any call through them.
 */
#include "trip/multi_leg.hpp"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/cancel.hpp"
#include "common/log.hpp"

namespace trip {

namespace {

// One leg: where it starts and ends, and the node each end is pinned to.
struct Leg {
  common::LatLon start;
  std::optional<std::uint32_t> start_hint;
  common::LatLon end;
  std::optional<std::uint32_t> end_hint;
};

// n waypoints give n + 1 legs: with two, start→w0, w0→w1, w1→destination. Each waypoint's hint
// pins both the leg ending there and the next one starting there; the start and the destination
// carry no hint.
std::vector<Leg> legs_through(std::span<const LegWaypoint> waypoints, common::LatLon start,
                              common::LatLon destination) {
  std::vector<Leg> legs;
  legs.reserve(waypoints.size() + 1);
  common::LatLon from = start;
  std::optional<std::uint32_t> from_hint;
  for (const LegWaypoint& waypoint : waypoints) {
    const common::LatLon to{waypoint.latitude, waypoint.longitude};
    legs.push_back({from, from_hint, to, waypoint.node_hint});
    from = to;
    from_hint = waypoint.node_hint;
  }
  legs.push_back({from, from_hint, destination, std::nullopt});
  return legs;
}

// Whether a leg's path really begins or ends at the node it was pinned to.
std::string_view hint_marker(std::optional<std::uint32_t> hint, std::uint32_t path_node) {
  if (!hint) return "(no hint)";
  // Only feeds the path log line; nothing acts on a mismatch.
  return *hint == path_node ? "✓match" : "✗MISMATCH";
}

common::LatLon position_or_nan(const NodePosition& node_position, std::uint32_t node) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // A node beyond the graph logs as NaN coordinates instead of stopping the log line.
  return node_position(node).value_or(common::LatLon{kNaN, kNaN});
}

// Appends `leg` to `route`, the leg's first element dropped when it repeats
// the route's last one.
template <typename T>
void append_joined(std::vector<T>& route, const std::vector<T>& leg) {
  // The leg's first element is dropped only if it equals the route's last: route [5,8,9] and leg
  // [9,12] give [5,8,9,12], while leg [10,12] is appended whole. An empty route or leg drops
  // nothing.
  const bool repeats_junction = !route.empty() && !leg.empty() && route.back() == leg.front();
  route.insert(route.end(), leg.begin() + (repeats_junction ? 1 : 0), leg.end());
}

}  // namespace

common::Status check_waypoint_count(std::size_t waypoints) {
  // The cap itself is allowed: 25 waypoints pass, 26 fail.
  if (waypoints <= kMaxWaypoints) return {};
  return common::fail("too many waypoints: {}, at most {} per request", waypoints, kMaxWaypoints);
}

std::string hint_text(std::optional<std::uint32_t> hint) {
  return hint ? fmt::format("Some({})", *hint) : std::string("None");
}

LegPlanner context_leg_planner(const planner::SpineRoutingContext& context) {
  // Captures the context by reference, so it must outlive the returned planner.
  return [&context](const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
    return planner::plan_route_extras_with_hints(context, profile, leg);
  };
}

NodePosition graph_node_position(const graph::MappedGraph& graph) {
  return [&graph](std::uint32_t node) -> std::optional<common::LatLon> {
    // Indices at or past node_count yield nullopt rather than reading outside the graph.
    if (node >= graph.node_count()) return std::nullopt;
    const auto [lat, lon] = graph.node_lat_lon(node);
    return common::LatLon{lat, lon};
  };
}

common::Result<MultiLegRoute> route_multi_leg(const LegPlanner& plan_leg, const NodePosition& node_position,
                                              std::span<const LegWaypoint> waypoints,
                                              const routing::RoutingProfile& profile, double spine_min_trip_km,
                                              common::LatLon start, common::LatLon destination) {
  MultiLegRoute route;
  double running_m = 0.0;
  const std::vector<Leg> legs = legs_through(waypoints, start, destination);
  for (std::size_t i = 0; i < legs.size(); ++i) {
    // Nobody reads a cancelled call's route: its next leg is not planned.
    if (common::cancel_requested()) return common::fail("cancelled before leg {}", i);
    const Leg& leg = legs[i];
    auto planned = plan_leg(profile, {.start = {.position = leg.start, .node_hint = leg.start_hint},
                                      .end = {.position = leg.end, .node_hint = leg.end_hint},
                                      .max_steps = kLegMaxSteps,
                                      .spine_min_trip_km = spine_min_trip_km});
    // The first failing leg ends the call; legs planned before it are discarded.
    if (!planned) return common::unexpected(std::move(planned.error()));

    common::log::info(kLogTarget,
                      fmt::format("  leg {}: ({:.4f},{:.4f})[node={}]→({:.4f},{:.4f})[node={}] = {:.1f} km, {:.0f} Wh, "
                                  "{:.0f}s",
                                  i, leg.start.lat_deg, leg.start.lon_deg, hint_text(leg.start_hint), leg.end.lat_deg,
                                  leg.end.lon_deg, hint_text(leg.end_hint), planned->distance_m / 1000.0,
                                  planned->energy_wh, planned->travel_time_s));
    const auto& path = planned->node_path;
    // An empty NodePosition, as with no routing context, skips only this path line.
    if (node_position && !path.empty()) {
      const common::LatLon first = position_or_nan(node_position, path.front());
      const common::LatLon last = position_or_nan(node_position, path.back());
      common::log::info(
          kLogTarget,
          fmt::format("    path: {} nodes, first={} ({:.5f},{:.5f}) {}, last={} ({:.5f},{:.5f}) {}", path.size(),
                      path.front(), first.lat_deg, first.lon_deg, hint_marker(leg.start_hint, path.front()),
                      path.back(), last.lat_deg, last.lon_deg, hint_marker(leg.end_hint, path.back())));
    }

    // Node ids and graph nodes are joined separately, each dropping its own repeated junction.
    append_joined(route.osm_node_ids, planned->osm_node_ids);
    append_joined(route.node_path, planned->node_path);
    running_m += planned->distance_m;
    // Running total after each leg: legs of 12 km and 30 km give [12000, 42000], the last equal to
    // total_distance_m.
    route.leg_end_distances_m.push_back(running_m);
    route.total_distance_m += planned->distance_m;
    route.total_energy_wh += planned->energy_wh;
    route.total_time_s += planned->travel_time_s;
  }
  return route;
}

common::Result<MultiLegRoute> route_multi_leg(const planner::SpineRoutingContext* context,
                                              std::span<const LegWaypoint> waypoints,
                                              const routing::RoutingProfile& profile, double spine_min_trip_km,
                                              common::LatLon start, common::LatLon destination) {
  // Without a context every leg fails with the missing-context error, and path logging is off
  // because the NodePosition is empty; a cancel request is still checked first.
  if (context == nullptr) {
    const LegPlanner no_context = [](const routing::RoutingProfile&,
                                     const planner::LegRequest&) -> common::Result<planner::DistanceRouteResult> {
      return common::unexpected(planner::missing_context_error());
    };
    return route_multi_leg(no_context, {}, waypoints, profile, spine_min_trip_km, start, destination);
  }
  return route_multi_leg(context_leg_planner(*context), graph_node_position(context->global_graph), waypoints, profile,
                         spine_min_trip_km, start, destination);
}

}  // namespace trip
