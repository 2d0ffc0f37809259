/*
 * Turns one telemetry snapshot into one navigation update for a session.
 * send_navigation_progress_update reads the position and charge, projects the position onto the
 * polyline in road metres, and lets the fused odometer refine that from an anchor. It then scales
 * the route's time and energy by the fraction of distance left. A car off the route for longer
 * than kOffRouteNotice gets one rerouting update per episode. Otherwise a progress or
 * charge-deviation update carries the next maneuvers. The anchor, charge and off-route start kept
 * in NavState carry over from one call to the next.
 */
#include "nav/progress_update.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/geo.hpp"
#include "common/log.hpp"
#include "maneuver/upcoming_window.hpp"

namespace nav {

namespace {

// Below this squared length in degrees a segment is a point: measured from
// its start.
constexpr double kDegenerateSegmentDeg2 = 1e-18;

// The odometer reading to dead-reckon with, when the snapshot offers one.
std::optional<double> usable_odometer_km(const std::optional<VehicleSnapshot>& snapshot) {
  // A source not marked ok, or a negative or non-finite reading, gives no odometer, and the caller
  // then drops its anchor.
  if (!snapshot || !snapshot->source_ok) return std::nullopt;
  const double odometer_km = snapshot->odometer_fused_km;
  if (!std::isfinite(odometer_km) || odometer_km < 0.0) return std::nullopt;
  return odometer_km;
}

// Progress along the route: the projection, or the odometer's estimate from
// the anchor while that stays within 40 m of the projection.
double dead_reckoned_progress_m(NavState& state, std::optional<double> odometer_km, double along_m) {
  // Dropping the anchor makes the next reading start afresh instead of measuring from an old one
  // across the gap.
  if (!odometer_km) {
    state.anchor_odometer_km.reset();
    return along_m;
  }
  if (!state.anchor_odometer_km) {
    state.anchor_odometer_km = *odometer_km;
    state.anchor_along_m = along_m;
    return along_m;
  }
  // Anchored at 10.000 km and 5000 m along, a reading of 10.250 km gives 5000 + 0.25 × 1000 = 5250
  // m.
  double estimate_m = state.anchor_along_m + (*odometer_km - *state.anchor_odometer_km) * 1000.0;
  // One bound after the other: a negative total wins over 0, and a total that
  // is not a number leaves only the lower bound.
  if (estimate_m < 0.0) estimate_m = 0.0;
  if (estimate_m > state.total_distance_m) estimate_m = state.total_distance_m;
  // When the estimate parts from the projection by more than kReanchorM, the projection wins and
  // becomes the new anchor.
  if (std::abs(estimate_m - along_m) > kReanchorM) {
    state.anchor_odometer_km = *odometer_km;
    state.anchor_along_m = along_m;
    return along_m;
  }
  return estimate_m;
}

double remaining_distance_m(const NavState& state, double progress_m) {
  const double difference = state.total_distance_m - progress_m;
  // NaN in either value gives 0 left. Progress beyond the total also gives 0, never a negative
  // distance.
  if (std::isnan(difference)) return 0.0;
  return difference > 0.0 ? difference : 0.0;
}

// Swap moves the list into the update without copying. The window is left holding the update's
// previous list.
void fill_window(orven_router::NavigationUpdate& update, maneuver::UpcomingWindow&& window) {
  update.mutable_maneuvers()->Swap(&window.maneuvers);
  update.set_next_maneuver_id(window.next_maneuver_id);
}

// A failed send means the client has gone, and false makes the session end.
bool deliver(UpdateSender& sender, orven_router::NavigationUpdate&& update) {
  if (sender.send(std::move(update))) return true;
  common::log::info(kNavSessionLogTarget, "Navigation stream closed by client");
  return false;
}

}  // namespace

std::string fixed_decimals(double value, int decimals) {
  // Otherwise fixed notation: (12.345, 1) gives "12.3".
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.{}f}", value, decimals);
}

RouteProjection project_onto_route(std::span<const common::LatLon> polyline, std::span<const double> point_along_m,
                                   common::LatLon position) {
  // The largest double as a start means the first segment always wins. An empty polyline returns
  // segment 0 and along 0 with that distance, which exceeds any finite off-route threshold.
  RouteProjection best{0, std::numeric_limits<double>::max(), 0.0};
  if (polyline.empty()) return best;
  // With a single point there is no segment: only the distance is known, and progress stays 0.
  if (polyline.size() == 1) {
    best.off_route_m = common::haversine_m(polyline[0], position);
    return best;
  }
  for (std::size_t i = 0; i + 1 < polyline.size(); ++i) {
    const common::LatLon& a = polyline[i];
    const common::LatLon& b = polyline[i + 1];
    const double d_lat = b.lat_deg - a.lat_deg;
    const double d_lon = b.lon_deg - a.lon_deg;
    // The foot is found in flat degree space and then measured with haversine. t is its clamped
    // fraction of the segment: a position beside the midpoint gives t 0.5, halfway between the two
    // points' road metres.
    const double denominator = d_lat * d_lat + d_lon * d_lon;
    double t = 0.0;
    // A segment shorter than the threshold keeps t at 0, so the foot is its start and there is no
    // division by a near-zero length.
    if (!(denominator < kDegenerateSegmentDeg2)) {
      t = ((position.lat_deg - a.lat_deg) * d_lat + (position.lon_deg - a.lon_deg) * d_lon) / denominator;
      if (t < 0.0) t = 0.0;
      if (t > 1.0) t = 1.0;
    }
    const double foot_lat = a.lat_deg + t * d_lat;
    const double foot_lon = a.lon_deg + t * d_lon;
    const double d = common::haversine_m(common::LatLon{foot_lat, foot_lon}, position);
    // Strictly less, so on a tie the earlier segment is kept.
    if (d < best.off_route_m) {
      best.off_route_m = d;
      best.segment = i;
      // Interpolated in road metres, not straight-line metres, so progress can reach the route's
      // total.
      best.along_m = point_along_m[i] + (point_along_m[i + 1] - point_along_m[i]) * t;
    }
  }
  return best;
}

std::optional<double> soc_reading(const std::optional<VehicleSnapshot>& snapshot) {
  // A charge outside 0–100 or not finite counts as no reading, and the plan's charge later stands
  // in.
  if (!snapshot || !snapshot->has_vehicle_telemetry) return std::nullopt;
  const double soc_percent = snapshot->soc_percent;
  if (!std::isfinite(soc_percent) || soc_percent < 0.0 || soc_percent > 100.0) return std::nullopt;
  return soc_percent;
}

double soc_within_range(double soc_percent) {
  // Checked first, because clamping a NaN yields NaN.
  if (std::isnan(soc_percent)) return 0.0;
  return std::clamp(soc_percent, 0.0, 100.0);
}

bool send_navigation_progress_update(NavState& state, const std::optional<TelemetryHandle>& telemetry,
                                     UpdateSender& sender, const SessionClock& clock) {
  std::optional<VehicleSnapshot> snapshot;
  common::LatLon position;
  if (telemetry) {
    snapshot = telemetry->snapshot();
    position = {snapshot->latitude, snapshot->longitude};
  }
  const std::optional<double> reading = soc_reading(snapshot);
  if (reading) state.current_soc_percent = *reading;

  // No fix yet: the car is taken to be at the start of the route.
  if (position.lat_deg == 0.0 && position.lon_deg == 0.0 && !state.polyline.empty()) position = state.polyline.front();
  // Still 0,0 only with no fix and an empty polyline. There is nothing to measure, so nothing is
  // sent, and true keeps the session running.
  if (position.lat_deg == 0.0 && position.lon_deg == 0.0) return true;

  const RouteProjection projection = project_onto_route(state.polyline, state.track.point_along_m, position);
  const double progress_m = dead_reckoned_progress_m(state, usable_odometer_km(snapshot), projection.along_m);
  // Without a reading the plan's charge here stands in: nothing says the car
  // has another.
  if (!reading)
    state.current_soc_percent = soc_within_range(planned_soc_percent_at(state.track, progress_m).value_or(0.0));
  const double remaining_m = remaining_distance_m(state, progress_m);
  // A total that is not positive (or is NaN) gives fraction 1, so all the time and energy remain.
  // For example, 30 km left of 120 km gives 0.25 of each.
  const double fraction = state.total_distance_m > 0.0 ? remaining_m / state.total_distance_m : 1.0;
  const double remaining_time_s = state.route.total_time_s() * fraction;
  const double remaining_energy_wh = state.route.total_energy_wh() * fraction;

  if (projection.off_route_m > kOffRouteM) {
    const SessionClock::TimePoint now = clock.now();
    if (!state.off_route_since) {
      state.off_route_since = now;
    } else {
      // A clock that appears to go back gives zero elapsed rather than a negative duration.
      const auto elapsed =
          now > *state.off_route_since ? now - *state.off_route_since : SessionClock::TimePoint::duration{0};
      // The first off-route update only starts the episode. A notice needs a later update more
      // than kOffRouteNotice after it.
      if (elapsed > kOffRouteNotice) {
        const double elapsed_s = std::chrono::duration<double>(elapsed).count();
        common::log::info(kNavSessionLogTarget,
                          fmt::format("Deviation detected: {} m off-route for {}s, triggering re-route",
                                      fixed_decimals(projection.off_route_m, 0), fixed_decimals(elapsed_s, 0)));
        orven_router::NavigationUpdate update;
        update.set_update_kind(orven_router::NAVIGATION_UPDATE_REROUTING);
        update.set_remaining_distance_m(remaining_m);
        update.set_remaining_time_s(remaining_time_s);
        update.set_remaining_energy_wh(remaining_energy_wh);
        update.set_current_soc_percent(state.current_soc_percent);
        // The plan's arrival charge is kept, and no maneuver distance is given while rerouting.
        update.set_predicted_arrival_soc_percent(state.track.arrival_soc_percent);
        update.set_message(std::string(kReroutingMessage));
        update.set_next_maneuver_distance_m(0.0);
        fill_window(update, maneuver::upcoming_window(state.route.maneuvers(), kManeuverWindow, progress_m));
        if (!deliver(sender, std::move(update))) return false;
        // The next notice needs another whole episode.
        state.off_route_since.reset();
        // This update replaces the progress update for this event.
        return true;
      }
    }
  } else {
    // Also when the distance is not a number.
    state.off_route_since.reset();
  }

  const double predicted_soc_percent = predicted_arrival_soc_percent(state.track, progress_m, reading);
  // A prediction more than 5 percentage points from the plan in either direction marks a
  // deviation. For example, a plan of 20% and a prediction of 14% differ by 6.
  const bool deviates = std::abs(predicted_soc_percent - state.track.arrival_soc_percent) > 5.0;

  maneuver::UpcomingWindow window = maneuver::upcoming_window(state.route.maneuvers(), kManeuverWindow, progress_m);
  orven_router::NavigationUpdate update;
  update.set_update_kind(deviates ? orven_router::NAVIGATION_UPDATE_SOC_DEVIATION
                                  : orven_router::NAVIGATION_UPDATE_PROGRESS);
  update.set_remaining_distance_m(remaining_m);
  update.set_remaining_time_s(remaining_time_s);
  update.set_remaining_energy_wh(remaining_energy_wh);
  update.set_current_soc_percent(state.current_soc_percent);
  update.set_predicted_arrival_soc_percent(predicted_soc_percent);
  update.set_message(std::move(window.instruction));
  update.set_next_maneuver_distance_m(window.next_maneuver_distance_m);
  fill_window(update, std::move(window));
  return deliver(sender, std::move(update));
}

}  // namespace nav
