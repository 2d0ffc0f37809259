#pragma once

// One progress update of a running navigation session: where the car is on
// the route (projected, then dead-reckoned with the fused odometer), what is
// left to drive, the predicted arrival state of charge, the next maneuvers,
// and, after more than 30 s more than 500 m off the route, a re-routing
// notice instead. The notice is only a message: no route is planned here.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nav/navigation_session.hpp"
#include "nav/session_clock.hpp"
#include "nav/telemetry_sub.hpp"
#include "nav/update_stream.hpp"

namespace nav {

// Farther than this from the route counts as off the route.
inline constexpr double kOffRouteM = 500.0;
// Off the route for longer than this sends a re-routing notice.
inline constexpr std::chrono::seconds kOffRouteNotice{30};
// A dead-reckoned progress farther than this from the projection is
// re-anchored on the projection.
inline constexpr double kReanchorM = 40.0;
// Battery capacity assumed when the route and the state of charge cannot
// give one: 17.6 kWh.
inline constexpr double kDefaultCapacityWh = 17600.0;
inline constexpr std::string_view kReroutingMessage = "Re-routing...";

struct RouteProjection {
  std::size_t segment = 0;
  double off_route_m = 0.0;  // distance from the route
  double along_m = 0.0;      // distance along the route to the foot of the position
};

// The nearest point of `polyline` to the position. The foot on a segment is
// found in raw degrees (no scaling of longitude by latitude); distances are
// great-circle. The first of equally near segments wins; a segment whose
// distance is not a number never does.
RouteProjection project_onto_route(std::span<const common::LatLon> polyline, common::LatLon position);

// Below this much energy used, the state of charge it cost is too coarse to
// estimate a capacity from. A state of charge is good to about 0.1 point
// (the divisor's floor below), which is 100 Wh of a 100 kWh battery: from
// 1 kWh used on, that is at most a tenth of the energy it is set against.
// Early in a drive, a few Wh against one such step made predictions of minus
// millions of percent.
inline constexpr double kMinEnergyForCapacityEstimateWh = 1000.0;

// The capacity in Wh that the used energy and the state of charge it cost
// imply, or the 17.6 kWh default when they cannot say: without a state of
// charge from the vehicle (absent), with less than
// kMinEnergyForCapacityEstimateWh used, or without a departure state of
// charge above 0.
double capacity_estimate_wh(const orven_router::PlanRouteResponse& route, double energy_used_wh,
                            std::optional<double> current_soc_percent);

// Computes one update from the latest snapshot and sends it, waiting while the
// queue is full. True while the session goes on (also when nothing was sent:
// no position yet); false when the client has gone.
bool send_navigation_progress_update(NavState& state, const std::optional<TelemetryHandle>& telemetry,
                                     UpdateSender& sender, const SessionClock& clock);

// A float as the session's log lines write it: fixed decimals, "NaN" for
// not-a-number.
std::string fixed_decimals(double value, int decimals);

}  // namespace nav
