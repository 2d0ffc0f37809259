#pragma once

// The electric-vehicle cost profile most tests route and simulate with.

#include "routing/profile.hpp"

namespace test_support {

// The profile of the built-in vehicle (EvConfig::defaults()). It converts to
// a RoutingProfile where a search takes one; tests that need another vehicle
// change the fields they care about on the copy.
routing::EvProfile default_ev();

}  // namespace test_support
