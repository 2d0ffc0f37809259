#include "common/geo.hpp"

#include <cmath>

namespace common {

namespace {
constexpr double kRadToDeg = 57.29577951308232;  // 180 / pi
}  // namespace

double haversine_m(LatLon a, LatLon b) {
  const double s_phi = std::sin((b.lat_deg - a.lat_deg) * kDegToRad / 2.0);
  const double s_lambda = std::sin((b.lon_deg - a.lon_deg) * kDegToRad / 2.0);
  const double h = s_phi * s_phi + cos_of_lat(a.lat_deg) * cos_of_lat(b.lat_deg) * s_lambda * s_lambda;
  return 2.0 * kEarthRadiusM * std::asin(std::sqrt(h));
}

double initial_bearing_deg(LatLon a, LatLon b) {
  const double phi_a = a.lat_deg * kDegToRad;
  const double phi_b = b.lat_deg * kDegToRad;
  // Each longitude in radians first, then the difference: the turn penalties
  // and the maneuver bearings depend on this exact order.
  const double dlambda = b.lon_deg * kDegToRad - a.lon_deg * kDegToRad;
  const double y = std::sin(dlambda) * std::cos(phi_b);
  const double x = std::cos(phi_a) * std::sin(phi_b) - std::sin(phi_a) * std::cos(phi_b) * std::cos(dlambda);
  return fmod_360(std::atan2(y, x) * kRadToDeg + 360.0);
}

}  // namespace common
