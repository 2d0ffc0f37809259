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
      : lat_deg_(lat_deg), lon_deg_(lon_deg), cos_phi_(std::cos(lat_deg * kDegToRad)) {}

  double to(double lat_deg, double lon_deg) const {
    const double s_phi = std::sin((lat_deg - lat_deg_) * kDegToRad / 2.0);
    const double s_lambda = std::sin((lon_deg - lon_deg_) * kDegToRad / 2.0);
    const double h = s_phi * s_phi + cos_phi_ * std::cos(lat_deg * kDegToRad) * s_lambda * s_lambda;
    return 2.0 * common::kEarthRadiusM * std::asin(std::sqrt(h));
  }

 private:
  static constexpr double kDegToRad = 0.017453292519943295;
  double lat_deg_;
  double lon_deg_;
  double cos_phi_;
};

}  // namespace search::detail
