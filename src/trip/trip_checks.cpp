#include "trip/trip_checks.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

namespace trip {

namespace {

// A state of charge to start the plan from: a share of the battery, so 0 to
// 100 %. Anything else would be carried into every figure of the answer (a
// departure at 150 % arrives above a full battery). Within that range its
// charge fits in any capacity battery_capacity_usable accepts.
common::Status check_soc(std::string_view source, double soc_percent) {
  if (!(soc_percent >= 0.0 && soc_percent <= 100.0)) {
    return common::fail("{} must be a number in [0, 100], got {}", source, soc_percent);
  }
  return {};
}

// Names the capacity's source, the vehicle file or the request's field.
common::Status capacity_out_of_range(const BatteryCapacity& capacity) {
  const std::string_view source =
      capacity.from_vehicle_file ? "the vehicle file's battery_capacity_kwh" : "vehicle_config.battery_capacity_kwh";
  return common::fail("{} must be a number in [{}, {}] kWh, got {}", source, kMinBatteryCapacityKwh,
                      kMaxBatteryCapacityKwh, battery_capacity_text(capacity));
}

}  // namespace

common::Status check_position(std::string_view field, common::LatLon position) {
  if (!(position.lat_deg >= -90.0 && position.lat_deg <= 90.0)) {
    return common::fail("{}.latitude must be a number in [-90, 90], got {}", field, position.lat_deg);
  }
  if (!(position.lon_deg >= -180.0 && position.lon_deg <= 180.0)) {
    return common::fail("{}.longitude must be a number in [-180, 180], got {}", field, position.lon_deg);
  }
  return {};
}

BatteryCapacity battery_capacity(const TripRequest& request, const TripSetup& setup) {
  if (setup.charge_info != nullptr) {
    return {.kwh = static_cast<double>(setup.charge_info->battery_capacity_kwh), .from_vehicle_file = true};
  }
  return {.kwh = request.battery_capacity_kwh.value_or(kDefaultBatteryCapacityKwh), .from_vehicle_file = false};
}

bool battery_capacity_usable(double capacity_kwh) {
  return capacity_kwh >= kMinBatteryCapacityKwh && capacity_kwh <= kMaxBatteryCapacityKwh;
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
  // Exactly 0 (what an unset field reads as) asks for the vehicle's own state
  // of charge; a negative one or NaN is no state of charge at all, and is
  // refused rather than taken for "unset".
  if (request.initial_soc_percent != 0.0) {
    if (auto checked = check_soc("initial_soc_percent", request.initial_soc_percent); !checked) return checked;
  }
  // A capacity too large for a charge in it to be a number is refused however
  // the trip is answered; one too small or no number at all only keeps charge
  // planning from it (check_capacity), since a route answered alone shows its
  // states of charge without consumption.
  if (setup.charge_info == nullptr && request.battery_capacity_kwh && std::isfinite(*request.battery_capacity_kwh) &&
      *request.battery_capacity_kwh > kMaxBatteryCapacityKwh) {
    return capacity_out_of_range(battery_capacity(request, setup));
  }
  return {};
}

common::Status check_telemetry_soc(double soc_percent) {
  return check_soc("the vehicle telemetry's soc_percent", soc_percent);
}

// Only charge planning needs the capacity to divide energies into states of
// charge; a route answered alone keeps the initial state of charge instead.
common::Status check_capacity(const BatteryCapacity& capacity) {
  if (battery_capacity_usable(capacity.kwh)) return {};
  return capacity_out_of_range(capacity);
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
