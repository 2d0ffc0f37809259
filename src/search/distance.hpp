#pragma once

#include <cmath>

#include "common/geo.hpp"

namespace search::detail {

// Great-circle distance from one fixed point, with that point's cosine taken
// once. Performs the operations of common::haversine_m in the same order; as
// sine is odd and products commute, the result is bit-identical to it whichever
// argument the fixed point stands for.
class HaversineFrom {
 public:
  HaversineFrom(double lat_deg, double lon_deg)
      : lat_deg_(lat_deg), lon_deg_(lon_deg), cos_phi_(common::cos_of_lat(lat_deg)) {}

  double to(double lat_deg, double lon_deg) const { return to(lat_deg, lon_deg, common::cos_of_lat(lat_deg)); }
  // The same with the other point's common::cos_of_lat(lat_deg) known.
  double to(double lat_deg, double lon_deg, double cos_lat) const {
    const double s_phi = std::sin((lat_deg - lat_deg_) * kDegToRad / 2.0);
    const double s_lambda = std::sin((lon_deg - lon_deg_) * kDegToRad / 2.0);
    const double h = s_phi * s_phi + cos_phi_ * cos_lat * s_lambda * s_lambda;
    return 2.0 * common::kEarthRadiusM * std::asin(std::sqrt(h));
  }

 private:
  static constexpr double kDegToRad = common::kDegToRad;
  double lat_deg_;
  double lon_deg_;
  double cos_phi_;
};

}  // namespace search::detail
