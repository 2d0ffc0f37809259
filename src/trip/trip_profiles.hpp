#pragma once

// The profiles a trip routes and simulates with: the server's, changed by the
// request. Copies: nothing reaches the next call.

#include <span>
#include <string>
#include <utility>

#include "routing/profile.hpp"
#include "trip/trip_plan.hpp"

namespace trip {

// The server's profile with the request's toll countries (keys upper-cased) added.
routing::RoutingProfile route_profile_for(const routing::RoutingProfile& base,
                                          std::span<const std::pair<std::string, bool>> avoid_tolls);

// The route profile with the client's speed cap and learned energy factors,
// each only when above 0.
routing::RoutingProfile simulation_profile_for(const routing::RoutingProfile& route_profile,
                                               const TripRequest& request);

}  // namespace trip
