#pragma once

#include <cmath>
#include <cstdint>

#include "common/geo.hpp"

namespace search::detail {

// Price of turning from bearing `bearing_in` onto `bearing_out` (degrees
// clockwise from north) at a node with `out_degree` out-edges. Right turns and
// gentle left turns are free; a left turn sharper than 90° grows
// quadratically to 500 at a full reversal; at a real junction (three or more
// ways out) a turn sharper than 150° either way costs a further 500, to keep
// routes from turning back on themselves.
inline double turn_penalty(double bearing_in, double bearing_out, std::uint32_t out_degree) {
  double penalty = 0.0;
  if (out_degree >= 3) {
    const double diff = common::fmod_360(std::fabs(bearing_in - bearing_out));
    const double angle = diff > 180.0 ? 360.0 - diff : diff;
    if (angle > 150.0) penalty += 500.0;
  }
  if (out_degree >= 2) {
    const double r = common::fmod_360(bearing_out - bearing_in + 360.0);
    if (r > 180.0) {
      const double left = 360.0 - r;
      if (left > 90.0) {
        const double x = (left - 90.0) / 90.0;
        penalty += 500.0 * (x * x);
      }
    }
  }
  return penalty;
}

}  // namespace search::detail
