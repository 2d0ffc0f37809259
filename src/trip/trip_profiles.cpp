/*
 * Builds the profiles a trip uses: the route profile copies the server's and lays the request's
 * toll choices over it, and the simulation profile copies that route profile and overrides the EV
 * speed cap and energy factors the client gave.
 */
#include "trip/trip_profiles.hpp"

#include "common/narrow.hpp"

namespace trip {

routing::RoutingProfile route_profile_for(const routing::RoutingProfile& base,
                                          std::span<const std::pair<std::string, bool>> avoid_tolls) {
  routing::RoutingProfile profile = base;
  // insert_or_assign also overwrites any entry the base profile already had for the same
  // upper-cased key.
  for (const auto& [country, avoid] : avoid_tolls)
    profile.avoid_tolls().insert_or_assign(routing::upper_case_key(country), avoid);
  return profile;
}

routing::RoutingProfile simulation_profile_for(const routing::RoutingProfile& route_profile,
                                               const TripRequest& request) {
  routing::RoutingProfile profile = route_profile;
  // A profile without an EV part comes back as an unchanged copy.
  if (routing::EvProfile* ev = profile.ev()) {
    if (request.plan_max_speed_kmh > 0.0) ev->speed_cap_kmh = common::narrow_to_f32(request.plan_max_speed_kmh);
    if (request.learned_energy_scale > 0.0) ev->energy_scale = request.learned_energy_scale;
    if (request.learned_uphill_energy_factor > 0.0) ev->uphill_energy_factor = request.learned_uphill_energy_factor;
    if (request.learned_downhill_energy_factor > 0.0) {
      ev->downhill_energy_factor = request.learned_downhill_energy_factor;
    }
  }
  return profile;
}

}  // namespace trip
