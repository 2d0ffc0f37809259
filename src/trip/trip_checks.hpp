#pragma once

// What refuses a trip, each with the message the client reads. A request is
// checked before any routing; the battery capacity only once charging is to
// be planned, since a route answered alone keeps the initial state of charge
// instead of dividing energies by it.

#include <optional>
#include <span>
#include <string>

#include "charging/drive_simulation.hpp"
#include "trip/trip_plan.hpp"

namespace trip {

// The server's vehicle's capacity, else the client's, else the default.
double battery_capacity_kwh(const TripRequest& request, const TripSetup& setup);

// Coordinates that are no degrees on the globe, and an initial state of
// charge that is not finite or whose charge in the battery overflows.
std::optional<std::string> request_problem(const TripRequest& request, const TripSetup& setup);

bool capacity_usable(double capacity_kwh);
std::string capacity_problem(const TripSetup& setup, double capacity_kwh);

bool simulation_is_finite(std::span<const charging::SimEdge> edges);

}  // namespace trip
