/*
 * Builds the built-in vehicle's cost profile from the default configuration.
 */
#include "ev_profile.hpp"

#include "routing/config.hpp"

namespace test_support {

routing::EvProfile default_ev() {
  return routing::EvProfile::from_config(routing::EvConfig::defaults());
}

}  // namespace test_support
