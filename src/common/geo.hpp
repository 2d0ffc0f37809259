#pragma once

#include <cmath>

namespace common {

inline constexpr double kEarthRadiusM = 6'371'000.0;
inline constexpr double kDegToRad = 0.017453292519943295;  // pi / 180

// The cosine of a latitude as haversine_m takes it; callers that measure many
// distances to one point keep it.
inline double cos_of_lat(double lat_deg) {
  return std::cos(lat_deg * kDegToRad);
}

// std::fmod(x, 360.0), bit for bit, without the library call for the values
// bearing arithmetic produces (0 up to, not including, 720): there the
// remainder is x itself or x - 360, which is exact for x in [360, 720).
inline double fmod_360(double x) {
  if (x >= 0.0 && x < 720.0) return x >= 360.0 ? x - 360.0 : x;
  return std::fmod(x, 360.0);
}

// A position on the earth: latitude and longitude in degrees.
struct LatLon {
  double lat_deg = 0.0;
  double lon_deg = 0.0;

  friend bool operator==(const LatLon&, const LatLon&) = default;
};

// Great-circle distance in metres (haversine on a sphere of 6,371,000 m).
double haversine_m(LatLon a, LatLon b);

// Initial bearing from a to b in degrees clockwise from north, in [0, 360).
double initial_bearing_deg(LatLon a, LatLon b);

// The same for callers that hold latitude and longitude apart (node records, generated places).
inline double haversine_m(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg) {
  return haversine_m(LatLon{lat1_deg, lon1_deg}, LatLon{lat2_deg, lon2_deg});
}
inline double initial_bearing_deg(double lat_a_deg, double lon_a_deg, double lat_b_deg, double lon_b_deg) {
  return initial_bearing_deg(LatLon{lat_a_deg, lon_a_deg}, LatLon{lat_b_deg, lon_b_deg});
}

}  // namespace common
