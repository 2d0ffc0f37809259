#pragma once

namespace common {

inline constexpr double kEarthRadiusM = 6'371'000.0;

// Great-circle distance in metres (haversine on a sphere of 6,371,000 m).
double haversine_m(double lat1_deg, double lon1_deg, double lat2_deg, double lon2_deg);

// Initial bearing from a to b in degrees clockwise from north, in [0, 360).
double initial_bearing_deg(double lat_a_deg, double lon_a_deg, double lat_b_deg, double lon_b_deg);

}  // namespace common
