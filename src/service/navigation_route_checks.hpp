#pragma once

// What StartNavigation refuses of the route a client sends back: a session
// computes every remaining figure from the route's own, so a route that is
// not a successful plan, or whose figures are no numbers (or negative
// distances and times), would stream nonsense for as long as it runs.

#include <optional>
#include <string>

#include "orven_router.pb.h"

namespace service {

// The first problem of `route`, naming its field under `initial_route`, or
// nothing when a session can follow it. Distances and times must be finite
// and at least 0; energies and states of charge finite only, since a plan
// that recovers more energy downhill than it uses has a negative energy, and
// one whose battery does not make it arrives below 0 %. Polyline points must
// be degrees on the globe.
std::optional<std::string> navigation_route_problem(const orven_router::PlanRouteResponse& route);

}  // namespace service
