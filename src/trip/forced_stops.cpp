/*
 * Turns the waypoints a request marks as charge stops into route stations. resolve_forced_stop
 * picks the charger nearest each such waypoint and a distance along the route for it.
 * forced_stations then prices that charger for the vehicle's plugs and power cap, snaps it to a
 * node and returns the stations sorted by that distance.
 */
#include "trip/forced_stops.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "charging/plugs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "trip/along_route.hpp"

namespace trip {

std::optional<ForcedStopCharger> resolve_forced_stop(common::LatLon waypoint,
                                                     std::span<const store::ChargerRecord> chargers,
                                                     std::span<const charging::RouteStation> candidates) {
  // Linear scan by great-circle distance; the strict < keeps the first of equally near chargers.
  const store::ChargerRecord* nearest = nullptr;
  double nearest_m = 0.0;
  for (const store::ChargerRecord& charger : chargers) {
    const double d = common::haversine_m(waypoint, {charger.lat, charger.lon});
    if (nearest == nullptr || d < nearest_m) {
      nearest = &charger;
      nearest_m = d;
    }
  }
  if (nearest == nullptr) return std::nullopt;

  // A candidate is matched against the charger's position, not the waypoint's: a candidate 1.2 km
  // from the charger at 40 km along places the stop at 40000 m, even if another candidate lies
  // nearer the waypoint.
  for (const charging::RouteStation& candidate : candidates) {
    if (common::haversine_m(candidate.lat, candidate.lon, nearest->lat, nearest->lon) < kForcedStopMatchM) {
      return ForcedStopCharger{nearest, candidate.distance_along_route_m};
    }
  }
  // With no candidates the stop still resolves, at 0 m along the route.
  if (candidates.empty()) return ForcedStopCharger{nearest, 0.0};
  // Fallback: the candidate nearest the waypoint itself, the first of equals, lends its distance
  // along the route.
  std::size_t best = 0;
  double best_m = common::haversine_m(waypoint, {candidates[0].lat, candidates[0].lon});
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double d = common::haversine_m(waypoint, {candidates[i].lat, candidates[i].lon});
    if (d < best_m) {
      best = i;
      best_m = d;
    }
  }
  return ForcedStopCharger{nearest, candidates[best].distance_along_route_m};
}

std::vector<charging::RouteStation> forced_stations(const TripRequest& request, const TripSetup& setup,
                                                    const PlanSteps& steps,
                                                    std::span<const charging::RouteStation> candidates) {
  // Without vehicle charge info the power is resolved against no plugs and no power cap.
  const charging::VehicleChargeInfo* info = setup.charge_info;
  const std::span<const std::string> plugs =
      info != nullptr ? std::span(info->plug_types) : std::span<const std::string>();
  const std::optional<float> max_power_kw = info != nullptr ? info->max_charge_power_kw : std::nullopt;

  std::vector<charging::RouteStation> forced;
  for (const TripWaypoint& waypoint : request.waypoints) {
    if (!waypoint.charge_stop) continue;
    const auto resolved = resolve_forced_stop({waypoint.latitude, waypoint.longitude}, setup.chargers, candidates);
    if (!resolved) continue;
    const store::ChargerRecord& charger = *resolved->charger;
    const std::string label(common::trim_white_space(waypoint.label));
    const auto power = charging::charger_effective_kw_and_display(charger, plugs, max_power_kw);
    // A charger with no usable power drops only this waypoint's stop; the trip goes on.
    if (!power) {
      common::log::info(
          kLogTarget,
          fmt::format("Forced charge stop '{}' skipped: no resolvable power for charger id {}", label, charger.id));
      continue;
    }
    common::log::info(
        kLogTarget, fmt::format("Forced charge stop '{}' at ({:.5f}, {:.5f}), {:.1f} kW, dist {:.1f} km", label,
                                charger.lat, charger.lon, power->power_kw, resolved->distance_along_route_m / 1000.0));
    forced.push_back({.label = label,
                      .plug_display = power->plug_display,
                      .snap_node = steps.snap_charger(charger.lat, charger.lon),
                      .distance_along_route_m = resolved->distance_along_route_m,
                      .lat = charger.lat,
                      .lon = charger.lon,
                      .charger_id = charger.id,
                      .power_kw = power->power_kw,
                      .distance_from_route_m = 0.0});
  }
  // Stable, so stops at equal distances keep waypoint order; a distance that is not a number sorts
  // last.
  std::ranges::stable_sort(forced, nearer_along, &charging::RouteStation::distance_along_route_m);
  return forced;
}

}  // namespace trip
