#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace YAML {
class Node;
}

namespace routing {

// The vehicle's physical and charging parameters and the tables that shape the
// electric-vehicle cost profile. Values are kept exactly as the vehicle file
// gives them; the clamps and floors belong to the profile that is built from
// the record, so that one place decides what a strange value means.
struct EvConfig {
  std::optional<std::string> name;
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;
  float base_consumption_wh_per_km = 180.0f;
  float regen_efficiency = 0.65f;
  float motor_efficiency = 0.9f;
  float aero_factor = 0.6f;
  std::optional<float> time_weight;
  std::map<std::string, float> road_class_factors;
  std::map<std::string, float> speed_table;
  std::optional<float> initial_charge_kwh;
  std::optional<float> min_charge_kwh;
  float charge_target_pct = 0.8f;
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<std::uint32_t> forecast_intersection_min_out_degree;

  // The built-in vehicle, used when no vehicle file is named. (`default` is a
  // C++ keyword, hence the plural.)
  static EvConfig defaults() { return EvConfig{}; }

  // Reads one YAML node (a document of a vehicle file). Unknown keys are
  // skipped whatever they hold; a known key given twice, a value of the wrong
  // type or a top-level node that is not a mapping fails the whole read.
  // An absent or null node is an empty document and gives the defaults.
  static common::Result<EvConfig> deserialize(const YAML::Node& node);

  friend bool operator==(const EvConfig&, const EvConfig&) = default;
};

}  // namespace routing
