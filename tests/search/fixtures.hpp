#pragma once

// The profiles the search tests run with, and the shared graph builder.

#include "routing/profile.hpp"
#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"

namespace search_test {

inline routing::RoutingProfile car_profile() {
  return routing::RoutingProfile(routing::CarProfile::car_short());
}

inline routing::RoutingProfile ev_profile() {
  return routing::RoutingProfile(test_support::default_ev());
}

}  // namespace search_test
