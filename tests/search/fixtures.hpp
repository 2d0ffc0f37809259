#pragma once

// The profiles the search tests run with, and the shared graph builder.

#include "routing/config.hpp"
#include "routing/profile.hpp"
#include "support/graph_builder.hpp"

namespace search_test {

inline routing::RoutingProfile car_profile() {
  return routing::RoutingProfile(routing::CarProfile::car_short());
}

inline routing::RoutingProfile ev_profile() {
  return routing::RoutingProfile(routing::EvProfile::from_config(routing::EvConfig::defaults()));
}

}  // namespace search_test
