#include "trip/trip_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace trip {

namespace {

// Latitude and longitude as numbers of degrees on the globe; anything else
// would reach the nearest-node searches and the sorts as a NaN or an infinity.
common::Status check_position(std::string_view field, common::LatLon position) {
  if (!(position.lat_deg >= -90.0 && position.lat_deg <= 90.0)) {
    return common::fail("{}.latitude must be a number in [-90, 90], got {}", field, position.lat_deg);
  }
  if (!(position.lon_deg >= -180.0 && position.lon_deg <= 180.0)) {
    return common::fail("{}.longitude must be a number in [-180, 180], got {}", field, position.lon_deg);
  }
  return {};
}

bool capacity_usable(double capacity_kwh) {
  return capacity_kwh >= kMinBatteryCapacityKwh && std::isfinite(capacity_kwh);
}

}  // namespace

double battery_capacity_kwh(const TripRequest& request, const TripSetup& setup) {
  if (setup.charge_info != nullptr) return static_cast<double>(setup.charge_info->battery_capacity_kwh);
  return request.battery_capacity_kwh.value_or(kDefaultBatteryCapacityKwh);
}

common::Status check_request(const TripRequest& request, const TripSetup& setup) {
  if (auto checked = check_position("current_position", request.current_position); !checked) return checked;
  if (auto checked = check_position("destination", request.destination); !checked) return checked;
  for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
    const TripWaypoint& waypoint = request.waypoints[i];
    if (auto checked = check_position(fmt::format("waypoints[{}]", i), {waypoint.latitude, waypoint.longitude});
        !checked) {
      return checked;
    }
  }
  // The forecast and the route-only answer start from the charge in the
  // battery, capacity times state of charge: a state of charge that makes it
  // overflow would put infinities into the answer as surely as +inf does.
  const double soc = request.initial_soc_percent;
  const double capacity_kwh = battery_capacity_kwh(request, setup);
  const bool charge_overflows = capacity_usable(capacity_kwh) && !std::isfinite(capacity_kwh * 1000.0 * soc);
  if (soc > 0.0 && (!std::isfinite(soc) || charge_overflows)) {
    return common::fail("initial_soc_percent must be a finite number, got {}", request.initial_soc_percent);
  }
  return {};
}

// Only charge planning needs the capacity to divide energies into states of
// charge; a route answered alone keeps the initial state of charge instead.
common::Status check_capacity(const TripSetup& setup, double capacity_kwh) {
  if (capacity_usable(capacity_kwh)) return {};
  const std::string_view source =
      setup.charge_info != nullptr ? "the vehicle file's battery_capacity_kwh" : "vehicle_config.battery_capacity_kwh";
  return common::fail("{} must be a finite number of at least {} kWh, got {}", source, kMinBatteryCapacityKwh,
                      capacity_kwh);
}

common::Status check_simulation(std::span<const charging::SimEdge> edges) {
  const bool finite = std::ranges::all_of(edges, [](const charging::SimEdge& e) {
    return std::isfinite(e.length_m) && std::isfinite(e.time_s) && std::isfinite(e.energy_wh);
  });
  if (finite) return {};
  return common::fail(
      "the simulated drive has an energy or a time that is not a finite number; check plan_max_speed_kmh, "
      "learned_energy_scale, learned_uphill_energy_factor and learned_downhill_energy_factor");
}

}  // namespace trip
