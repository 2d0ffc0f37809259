#pragma once

#include <cmath>

namespace trip {

// Ascending distance along the route, with distances that are not numbers
// after every number: a strict weak order whatever the values, for the
// stable sorts of stops and waypoints along the route.
inline bool nearer_along(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

}  // namespace trip
