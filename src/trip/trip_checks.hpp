#pragma once

// What refuses a trip, each with the message the client reads. A request is
// checked before any routing; the battery capacity only once charging is to
// be planned, since a route answered alone keeps the initial state of charge
// instead of dividing energies by it.

#include <span>

#include "charging/drive_simulation.hpp"
#include "common/error.hpp"
#include "trip/trip_plan.hpp"

namespace trip {

// The server's vehicle's capacity, else the client's, else the default.
double battery_capacity_kwh(const TripRequest& request, const TripSetup& setup);

// Refuses coordinates that are no degrees on the globe, and an initial state
// of charge that is not finite or whose charge in the battery overflows.
common::Status check_request(const TripRequest& request, const TripSetup& setup);

// Refuses a capacity below kMinBatteryCapacityKwh or not finite, naming
// where it came from.
common::Status check_capacity(const TripSetup& setup, double capacity_kwh);

// Refuses a simulated drive with a length, time or energy that is not finite.
common::Status check_simulation(std::span<const charging::SimEdge> edges);

}  // namespace trip
