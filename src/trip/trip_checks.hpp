#pragma once

// What refuses a trip, each with the message the client reads. A request is
// checked before any routing; the battery capacity only once charging is to
// be planned, since a route answered alone keeps the initial state of charge
// instead of dividing energies by it.

#include <span>
#include <string>
#include <string_view>

#include "charging/drive_simulation.hpp"
#include "common/error.hpp"
#include "common/geo.hpp"
#include "trip/trip_plan.hpp"

namespace trip {

// The server's vehicle's capacity, else the client's, else the default.
BatteryCapacity battery_capacity(const TripRequest& request, const TripSetup& setup);

// The one rule for a capacity that states of charge can be derived from:
// kMinBatteryCapacityKwh to kMaxBatteryCapacityKwh.
bool battery_capacity_usable(double capacity_kwh);

// The capacity as its source wrote it: the shortest text that reads back as
// the same number (the same 32-bit float for the vehicle file's).
std::string battery_capacity_text(const BatteryCapacity& capacity);

// Refuses a latitude and longitude that are no degrees on the globe, naming
// `field`: anything else would reach the nearest-node searches and the sorts
// as a NaN or an infinity.
common::Status check_position(std::string_view field, common::LatLon position);

// Refuses coordinates that are no degrees on the globe, an initial state of
// charge outside 0 to 100 % (0 itself asks for the telemetry's), and a
// client's capacity above kMaxBatteryCapacityKwh when the plan would use it.
common::Status check_request(const TripRequest& request, const TripSetup& setup);

// Refuses a state of charge reported by the vehicle (used when the request
// has none) outside 0 to 100 %, naming the telemetry.
common::Status check_telemetry_soc(double soc_percent);

// Refuses a capacity that battery_capacity_usable refuses, naming its source.
common::Status check_capacity(const BatteryCapacity& capacity);

// Refuses a simulated drive with a length, time or energy that is not finite.
common::Status check_simulation(std::span<const charging::SimEdge> edges);

}  // namespace trip
