#pragma once

// Small hand-made routes for the navigation tests. Points on the equator
// keep distances easy to check by hand: one degree of longitude there is
// 6,371,000 m x pi / 180 = 111,194.93 m.

#include <optional>
#include <utility>
#include <vector>

#include "common/geo.hpp"
#include "nav/update_stream.hpp"
#include "orven_router.pb.h"

namespace nav_test {

inline constexpr double kMetresPerDegree = 111194.92664455873;

struct RouteSpec {
  std::vector<common::LatLon> polyline;
  double total_distance_m = 1000.0;
  double total_time_s = 600.0;
  double total_energy_wh = 2000.0;
  double arrival_soc_percent = 60.0;
  std::optional<double> departure_soc_percent = 80.0;  // of the one leg; no leg when absent
};

inline orven_router::PlanRouteResponse make_route(const RouteSpec& spec) {
  orven_router::PlanRouteResponse route;
  route.set_success(true);
  for (const common::LatLon& at : spec.polyline) {
    auto* point = route.add_route_polyline();
    point->set_latitude(at.lat_deg);
    point->set_longitude(at.lon_deg);
  }
  route.set_total_distance_m(spec.total_distance_m);
  route.set_total_time_s(spec.total_time_s);
  route.set_total_energy_wh(spec.total_energy_wh);
  route.set_arrival_soc_percent(spec.arrival_soc_percent);
  if (spec.departure_soc_percent) {
    auto* leg = route.add_legs();
    leg->set_departure_soc_percent(*spec.departure_soc_percent);
    leg->set_arrival_soc_percent(spec.arrival_soc_percent);
  }
  return route;
}

inline orven_router::ManeuverInstruction maneuver_at(std::uint32_t id, double along_m, orven_router::ManeuverKind kind,
                                                     const char* street = "") {
  orven_router::ManeuverInstruction m;
  m.set_id(id);
  m.set_kind(kind);
  m.set_distance_along_route_m(along_m);
  m.set_street_name(street);
  return m;
}

// The next update in the queue, if one is there now.
inline std::optional<orven_router::NavigationUpdate> take_update(nav::UpdateReceiver& receiver) {
  nav::UpdateItem item;
  if (receiver.try_recv(item) != nav::UpdateReceiver::Poll::Ready) return std::nullopt;
  if (auto* update = std::get_if<orven_router::NavigationUpdate>(&item)) return std::move(*update);
  return std::nullopt;
}

}  // namespace nav_test
