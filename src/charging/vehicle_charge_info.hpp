#pragma once

// What charge-stop planning needs to know of the vehicle, taken from the
// vehicle configuration at start-up and read-only afterwards.

#include <optional>
#include <string>
#include <vector>

namespace charging {

struct VehicleChargeInfo {
  std::vector<std::string> plug_types;
  std::optional<float> max_charge_power_kw;
  std::optional<float> min_charge_kwh;
  float battery_capacity_kwh = 0.0f;
  float charge_target_pct = 0.0f;  // a fraction: 0.8 is 80 %
};

}  // namespace charging
