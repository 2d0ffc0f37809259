/*
 * Implements the routing service's handlers. PlanRoute first checks GPS and CAN time stamps
 * against the wall clock, then plans one spine-first leg from the current position to the first
 * waypoint. PlanRouteV2 hands off to do_plan_route_v2, and UpdateWaypoints always answers
 * UNIMPLEMENTED. StartNavigation and StopNavigation swap the single session slot under a mutex.
 * spine_only fills every field before the object is shared. Content failures mostly come back as
 * answers with success false, while a request with no waypoints, or no initial_route, gets an
 * INVALID_ARGUMENT status.
 */
#include "service/grpc_service.hpp"

#include <limits>
#include <utility>

#include "common/bytes.hpp"
#include "planner/leg_planner.hpp"

namespace service {

namespace {

using orven_router::OrvenRoutePrecheckFailure;

// An age is out of bounds when the stamp lies more than 60 s in the future or
// is older than the limit, both compared as signed 64-bit values: a limit of
// 2^63 ms or more (no one means that) turns negative, as in two's complement.
bool age_out_of_bounds(std::int64_t now_unix_ms, std::int64_t stamp_unix_ms, std::uint64_t max_age_ms) {
  // saturating_sub keeps extreme stamps from overflowing, and a stamp in the future gives a
  // negative age. Example: now 1,000,000 and stamp 1,061,000 give age -61,000, below -60,000, so
  // out of bounds; a stamp of 1,059,000 passes.
  const std::int64_t age = common::saturating_sub(now_unix_ms, stamp_unix_ms);
  const auto limit = static_cast<std::int64_t>(max_age_ms);
  // The upper bound is inclusive: with a 5000 ms limit, a stamp 5000 ms old passes and one 5001 ms
  // old fails.
  return age < -kMaxFutureSkewMs || age > limit;
}

}  // namespace

std::int64_t wall_clock_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch reads as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

OrvenRoutePrecheckFailure precheck(const orven_router::OrvenEvRouteRequest& request, const PrecheckLimits& limits,
                                   std::int64_t now_unix_ms) {
  // A missing position and a fix time of 0 or less both give the same GPS failure.
  if (!request.has_current_position()) return orven_router::OrvenRoutePrecheckGpsMissingOrStale;
  const std::int64_t fix = request.current_position().fix_time_unix_ms();
  if (fix < 1) return orven_router::OrvenRoutePrecheckGpsMissingOrStale;
  // Without a GPS limit, any positive fix time passes, however old.
  if (limits.gps_max_age_ms && age_out_of_bounds(now_unix_ms, fix, *limits.gps_max_age_ms)) {
    return orven_router::OrvenRoutePrecheckGpsMissingOrStale;
  }

  // has_can tells an unset field apart from an explicit value, and only a positive stamp counts as
  // present.
  const bool has_can = request.has_vehicle_can_snapshot_unix_ms();
  const std::int64_t can = request.vehicle_can_snapshot_unix_ms();
  // When CAN is required, an absent or non-positive stamp fails before any age test.
  if (limits.require_can) {
    if (!has_can || can < 1) return orven_router::OrvenRoutePrecheckCanStaleOrMissing;
    if (limits.can_max_age_ms && age_out_of_bounds(now_unix_ms, can, *limits.can_max_age_ms)) {
      return orven_router::OrvenRoutePrecheckCanStaleOrMissing;
    }
  } else if (has_can && can > 0 && limits.can_max_age_ms &&
             age_out_of_bounds(now_unix_ms, can, *limits.can_max_age_ms)) {
    // When CAN is not required, an absent stamp is accepted, but a present positive one is still
    // age-checked if a limit exists.
    return orven_router::OrvenRoutePrecheckCanStaleOrMissing;
  }
  // GPS is tested first, so a request with both stamps stale reports the GPS failure.
  return orven_router::OrvenRoutePrecheckNone;
}

std::shared_ptr<OrvenRouterGrpc> OrvenRouterGrpc::spine_only(
    std::shared_ptr<const planner::SpineRoutingContext> spine_context, PrecheckLimits precheck_limits,
    std::shared_ptr<const routing::RoutingProfile> routing_profile, std::optional<nav::TelemetryHandle> telemetry,
    std::optional<charging::VehicleChargeInfo> charge_info, double spine_min_trip_km) {
  // The constructor is private, so make_shared cannot reach it and plain new is used.
  std::shared_ptr<OrvenRouterGrpc> service(new OrvenRouterGrpc());
  service->spine_context_ = std::move(spine_context);
  service->precheck_limits_ = precheck_limits;
  service->routing_profile_ = std::move(routing_profile);
  service->telemetry_ = std::move(telemetry);
  service->charge_info_ = std::move(charge_info);
  service->spine_min_trip_km_ = spine_min_trip_km;
  return service;
}

transport::Unary<orven_router::OrvenEvRouteResponse> OrvenRouterGrpc::plan_route_at(
    const orven_router::OrvenEvRouteRequest& request, std::int64_t now_unix_ms) const {
  orven_router::OrvenEvRouteResponse response;
  // A failed precheck is an ordinary answer with success false and the failure code, not a gRPC
  // error.
  const OrvenRoutePrecheckFailure failure = precheck(request, precheck_limits_, now_unix_ms);
  if (failure != orven_router::OrvenRoutePrecheckNone) {
    response.set_success(false);
    response.set_message("precheck: " + orven_router::OrvenRoutePrecheckFailure_Name(failure));
    response.set_precheck_failure(failure);
    return response;
  }
  // An empty waypoint list is the one content failure here that becomes a gRPC status instead of
  // an answer.
  if (request.waypoints_size() == 0) {
    return common::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "waypoints must contain at least one destination"));
  }
  // The first waypoint is the destination; the others, though not routed
  // through, count against the same cap as a trip's.
  if (auto counted = trip::check_waypoint_count(static_cast<std::size_t>(request.waypoints_size()) - 1); !counted) {
    // A waypoint count over the cap comes back as an answer whose message is the checker's text.
    response.set_success(false);
    response.set_message(counted.error().full());
    return response;
  }

  // A service built without a context answers each call with an error message and never
  // dereferences the context.
  if (!spine_context_) {
    response.set_success(false);
    response.set_message(planner::missing_context_error().full());
    return response;
  }
  const auto& start = request.current_position();
  const auto& end = request.waypoints(0);
  // Only waypoint 0 is routed, starting from the current position, with the same step budget as
  // every planned leg.
  auto leg = planner::plan_route_extras_with_hints(*spine_context_, *routing_profile_,
                                                   {.start = {.position = {start.latitude(), start.longitude()}},
                                                    .end = {.position = {end.latitude(), end.longitude()}},
                                                    .max_steps = kLegMaxSteps,
                                                    .spine_min_trip_km = spine_min_trip_km_});
  if (!leg) {
    response.set_success(false);
    response.set_message(leg.error().full());
    return response;
  }
  response.set_success(true);
  response.set_message("ok");
  response.set_route_mode(orven_router::ROUTE_MODE_SPINE_FIRST);
  response.set_total_distance_m(leg->distance_m);
  // The node ids are copied into the response, so the leg can be discarded afterwards.
  response.mutable_osm_node_ids()->Assign(leg->osm_node_ids.begin(), leg->osm_node_ids.end());
  response.set_route_cost(leg->cost);
  response.set_total_energy_wh(leg->energy_wh);
  return response;
}

transport::Unary<orven_router::OrvenEvRouteResponse> OrvenRouterGrpc::plan_route(
    orven_router::OrvenEvRouteRequest request) {
  // The wall clock is read once per call and that value is used for every age in the precheck.
  return plan_route_at(request, wall_clock_unix_ms());
}

transport::Unary<orven_router::PlanRouteResponse> OrvenRouterGrpc::plan_route_v2(
    orven_router::PlanRouteRequest request) {
  return do_plan_route_v2(request);
}

transport::Stream OrvenRouterGrpc::start_navigation(orven_router::StartNavigationRequest request) {
  // The route is tested before any channel or session is created, so a refused call leaves the
  // current session running.
  if (!request.has_initial_route()) {
    return common::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "initial_route required"));
  }
  // The channel holds at most kNavigationQueueCapacity updates; the sender goes to the session and
  // the receiver becomes the stream.
  auto [sender, receiver] = nav::make_update_channel(nav::kNavigationQueueCapacity);
  std::optional<nav::TelemetryHandle> telemetry;
  // Each session gets its own telemetry clone; without a subscriber it runs with none.
  if (telemetry_) telemetry = telemetry_->clone();
  // Started before the slot is locked: two overlapping calls both start their
  // sessions, and the one that takes the lock second stops the other's.
  auto session = nav::NavigationSessionHandle::start(std::move(*request.mutable_initial_route()), std::move(telemetry),
                                                     std::move(sender));
  std::optional<nav::NavigationSessionHandle> replaced;
  {
    std::lock_guard lock(active_session_mutex_);
    // exchange puts the new session in the slot and takes out the previous one, which may be
    // empty.
    replaced = std::exchange(active_session_, std::move(session));
    // Stopping never waits for the old session: it ends at its next look at
    // its flag, or at once if it waits on a client that does not read.
    if (replaced) std::move(*replaced).stop();
  }
  return std::move(receiver);
}

transport::Unary<orven_router::PlanRouteResponse> OrvenRouterGrpc::update_waypoints(
    orven_router::UpdateWaypointsRequest) {
  // The answer is the same whatever the request holds.
  return common::unexpected(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                         "UpdateWaypoints will be wired once Phase 3 nav session is complete"));
}

transport::Unary<google::protobuf::Empty> OrvenRouterGrpc::stop_navigation(orven_router::StopNavigationRequest) {
  std::optional<nav::NavigationSessionHandle> session;
  {
    std::lock_guard lock(active_session_mutex_);
    // The slot is emptied and the old session stopped under the lock. With no active session the
    // call does nothing and still answers Empty, so repeating it is harmless.
    session = std::exchange(active_session_, std::nullopt);
    if (session) std::move(*session).stop();
  }
  return google::protobuf::Empty();
}

}  // namespace service
