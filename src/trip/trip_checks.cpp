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

// A state of charge to start the plan from: a finite number whose charge in
// the battery, capacity times state of charge, is finite too; an overflowing
// charge would put infinities into the answer as surely as +inf does. With a
// capacity that cannot be used the charge is never computed.
common::Status check_soc(std::string_view source, double soc_percent, const BatteryCapacity& capacity) {
  if (!std::isfinite(soc_percent)) return common::fail("{} must be a finite number, got {}", source, soc_percent);
  if (battery_capacity_usable(capacity.kwh) && !std::isfinite(capacity.kwh * 1000.0 * soc_percent)) {
    return common::fail("{} {} is out of range: its charge in a {} kWh battery overflows", source, soc_percent,
                        battery_capacity_text(capacity));
  }
  return {};
}

}  // namespace

BatteryCapacity battery_capacity(const TripRequest& request, const TripSetup& setup) {
  if (setup.charge_info != nullptr) {
    return {.kwh = static_cast<double>(setup.charge_info->battery_capacity_kwh), .from_vehicle_file = true};
  }
  return {.kwh = request.battery_capacity_kwh.value_or(kDefaultBatteryCapacityKwh), .from_vehicle_file = false};
}

bool battery_capacity_usable(double capacity_kwh) {
  return capacity_kwh >= kMinBatteryCapacityKwh && std::isfinite(capacity_kwh * 1000.0);
}

std::string battery_capacity_text(const BatteryCapacity& capacity) {
  // The file's value is a float widened exactly, so narrowing it back is exact.
  if (capacity.from_vehicle_file) return fmt::format("{}", static_cast<float>(capacity.kwh));
  return fmt::format("{}", capacity.kwh);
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
  // A value at or below 0 (NaN included) is not used: the telemetry's or the
  // default is.
  if (!(request.initial_soc_percent > 0.0)) return {};
  return check_soc("initial_soc_percent", request.initial_soc_percent, battery_capacity(request, setup));
}

common::Status check_telemetry_soc(double soc_percent, const BatteryCapacity& capacity) {
  return check_soc("the vehicle telemetry's soc_percent", soc_percent, capacity);
}

// Only charge planning needs the capacity to divide energies into states of
// charge; a route answered alone keeps the initial state of charge instead.
common::Status check_capacity(const BatteryCapacity& capacity) {
  if (battery_capacity_usable(capacity.kwh)) return {};
  const std::string_view source =
      capacity.from_vehicle_file ? "the vehicle file's battery_capacity_kwh" : "vehicle_config.battery_capacity_kwh";
  const std::string shown = battery_capacity_text(capacity);
  if (capacity.kwh >= kMinBatteryCapacityKwh && std::isfinite(capacity.kwh)) {
    return common::fail("{} {} kWh is out of range: its energy in Wh overflows", source, shown);
  }
  return common::fail("{} must be a finite number of at least {} kWh, got {}", source, kMinBatteryCapacityKwh, shown);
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
