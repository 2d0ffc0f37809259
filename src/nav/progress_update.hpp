#pragma once

// One progress update of a running navigation session: where the car is on
// the route (projected, then dead-reckoned with the fused odometer), what is
// left to drive, the predicted arrival state of charge, the next maneuvers,
// and, after more than 30 s more than 500 m off the route, a re-routing
// notice instead. The notice is only a message: no route is planned here.
//
// Every distance is in the road metres of the route's total: the projection
// places the car on the edge it is on, and the odometer counts road metres
// too.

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
inline constexpr std::string_view kReroutingMessage = "Re-routing...";

struct RouteProjection {
  std::size_t segment = 0;
  double off_route_m = 0.0;  // distance from the route
  double along_m = 0.0;      // distance along the route to the foot of the position
};

// The nearest point of `polyline` to the position. The foot on a segment is
// found in raw degrees (no scaling of longitude by latitude); distances are
// great-circle. The first of equally near segments wins; a segment whose
// distance is not a number never does. `along_m` is measured on
// `point_along_m`, the distance of each point from the start: the foot's
// share of its segment is that share of the segment's length there.
RouteProjection project_onto_route(std::span<const common::LatLon> polyline, std::span<const double> point_along_m,
                                   common::LatLon position);

// The vehicle's own state of charge, when the snapshot holds a reading of
// it: reported by the vehicle (not the 0 it starts from), finite, and within
// 0-100. Anything else says nothing about the battery.
std::optional<double> soc_reading(const std::optional<VehicleSnapshot>& snapshot);

// A state of charge as an update may carry it: within 0-100, and 0 for one
// that is not a number.
double soc_within_range(double soc_percent);

// Computes one update from the latest snapshot and sends it, waiting while the
// queue is full. True while the session goes on (also when nothing was sent:
// no position yet); false when the client has gone.
bool send_navigation_progress_update(NavState& state, const std::optional<TelemetryHandle>& telemetry,
                                     UpdateSender& sender, const SessionClock& clock);

// A float as the session's log lines write it: fixed decimals, "NaN" for
// not-a-number.
std::string fixed_decimals(double value, int decimals);

}  // namespace nav
