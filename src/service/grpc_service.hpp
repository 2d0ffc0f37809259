#pragma once

// The one service object behind the five methods of
// orven_router.OrvenEvRoutingService. Built once at start-up; everything but
// the navigation session slot is read-only afterwards and shared by every call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "charging/vehicle_charge_info.hpp"
#include "nav/navigation_session.hpp"
#include "nav/telemetry_sub.hpp"
#include "planner/routing_context.hpp"
#include "routing/profile.hpp"
#include "service/transport/dispatch.hpp"
#include "trip/multi_leg.hpp"

namespace service {

// One target for the handlers and the trip planning they run: planning is part of handling a request.
inline constexpr std::string_view kLogTarget = trip::kLogTarget;
// Step budget of every graph search of a planned leg.
inline constexpr std::uint64_t kLegMaxSteps = trip::kLegMaxSteps;
// How far ahead of the server clock a client's time stamp may lie.
inline constexpr std::int64_t kMaxFutureSkewMs = 60'000;

struct PrecheckLimits {
  std::optional<std::uint64_t> gps_max_age_ms;
  std::optional<std::uint64_t> can_max_age_ms;
  bool require_can = true;
};

// The freshness test of PlanRoute against the wall clock `now_unix_ms`.
orven_router::OrvenRoutePrecheckFailure precheck(const orven_router::OrvenEvRouteRequest& request,
                                                 const PrecheckLimits& limits, std::int64_t now_unix_ms);

// Wall-clock Unix time in whole milliseconds; 0 before the epoch.
std::int64_t wall_clock_unix_ms();

class OrvenRouterGrpc final : public transport::RoutingService {
 public:
  static std::shared_ptr<OrvenRouterGrpc> spine_only(std::shared_ptr<const planner::SpineRoutingContext> spine_context,
                                                     PrecheckLimits precheck_limits,
                                                     std::shared_ptr<const routing::RoutingProfile> routing_profile,
                                                     std::optional<nav::TelemetryHandle> telemetry,
                                                     std::optional<charging::VehicleChargeInfo> charge_info,
                                                     double spine_min_trip_km);

  transport::Unary<orven_router::OrvenEvRouteResponse> plan_route(orven_router::OrvenEvRouteRequest request) override;
  transport::Unary<orven_router::PlanRouteResponse> plan_route_v2(orven_router::PlanRouteRequest request) override;
  transport::Stream start_navigation(orven_router::StartNavigationRequest request) override;
  transport::Unary<orven_router::PlanRouteResponse> update_waypoints(
      orven_router::UpdateWaypointsRequest request) override;
  transport::Unary<google::protobuf::Empty> stop_navigation(orven_router::StopNavigationRequest request) override;

  // PlanRoute with an explicit clock, for tests. The precheck answers before
  // the waypoint test, so a stale request without waypoints still gets its
  // precheck answer.
  transport::Unary<orven_router::OrvenEvRouteResponse> plan_route_at(const orven_router::OrvenEvRouteRequest& request,
                                                                     std::int64_t now_unix_ms) const;

  // PlanRouteV2 itself: every failure is an answer with success false.
  orven_router::PlanRouteResponse do_plan_route_v2(const orven_router::PlanRouteRequest& request) const;

  const PrecheckLimits& precheck_limits() const { return precheck_limits_; }
  const std::optional<charging::VehicleChargeInfo>& charge_info() const { return charge_info_; }
  double spine_min_trip_km() const { return spine_min_trip_km_; }

 private:
  OrvenRouterGrpc() = default;

  PrecheckLimits precheck_limits_;
  std::optional<charging::VehicleChargeInfo> charge_info_;
  std::shared_ptr<const routing::RoutingProfile> routing_profile_;
  std::shared_ptr<const planner::SpineRoutingContext> spine_context_;
  double spine_min_trip_km_ = 80.0;
  std::optional<nav::TelemetryHandle> telemetry_;
  // The navigation session slot: the handle of the most recently started
  // session, until StopNavigation empties it. The mutex is held only while the
  // slot is swapped or emptied, never while anything waits.
  std::mutex active_session_mutex_;
  std::optional<nav::NavigationSessionHandle> active_session_;
};

}  // namespace service
