#pragma once

// The PlanRouteV2 answer as a driver would want to read it: how far, how
// long driving and charging, where to charge and for how long, what is left
// on arrival, and the first instructions.

#include <cstddef>
#include <string>

#include "orven_router.pb.h"

namespace plan_client {

// "2 h 05 min", "48 min"; whole minutes, rounded.
std::string duration_text(double seconds);

// Several lines, each ending in a newline. Shows at most `max_maneuvers` maneuvers.
std::string trip_card(const orven_router::PlanRouteResponse& response, std::size_t max_maneuvers);

}  // namespace plan_client
