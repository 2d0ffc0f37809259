#pragma once

// Charging stations as charge-stop planning sees them: a charger placed along
// a route, and a stop the planner decided to make there.

#include <cstdint>
#include <optional>
#include <string>

namespace charging {

// A charger attached to a route: where along the route it is reached, how far
// off the route it lies and how fast this vehicle charges there.
struct RouteStation {
  std::string label;                       // operator, else network, else "Station #<id>"
  std::string plug_display;                // connectors offered, for the driver; empty without offers
  std::optional<std::uint32_t> snap_node;  // local road node the charger is reached at
  double distance_along_route_m = 0.0;     // route length up to the attachment node
  double lat = 0.0;                        // the charger's own position, not the node's
  double lon = 0.0;
  std::int64_t charger_id = 0;
  double power_kw = 0.0;               // effective charging power for this vehicle
  double distance_from_route_m = 0.0;  // great-circle distance to the attachment node
};

// A charging stop chosen by the state-of-charge forecast.
struct PlannedChargeStop {
  std::string label;
  std::string plug_display;
  std::optional<std::uint32_t> snap_node;
  double lat = 0.0;
  double lon = 0.0;
  std::int64_t charger_id = 0;
  double distance_along_route_m = 0.0;
  double arrival_soc_percent = 0.0;
  double departure_soc_percent = 0.0;  // always the charge target
  double charge_time_s = 0.0;          // fixed overhead included
  double charge_energy_kwh = 0.0;
  double power_kw = 0.0;  // at least 0.05
  bool is_user_requested = false;
};

}  // namespace charging
