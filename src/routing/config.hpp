#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

  friend bool operator==(const EvConfig&, const EvConfig&) = default;
};

// A field a vehicle file key sets; its type says which values the key takes.
using EvConfigField = std::variant<std::optional<std::string> EvConfig::*, float EvConfig::*,
                                   std::optional<float> EvConfig::*, std::map<std::string, float> EvConfig::*,
                                   std::vector<std::string> EvConfig::*, std::optional<std::uint32_t> EvConfig::*>;

struct EvConfigKey {
  std::string_view name;
  EvConfigField field;
};

// The keys of a vehicle file, each named after the field it sets.
inline constexpr std::array<EvConfigKey, 18> kEvConfigKeys = {{
    {"name", &EvConfig::name},
    {"vehicle_mass_kg", &EvConfig::vehicle_mass_kg},
    {"battery_capacity_kwh", &EvConfig::battery_capacity_kwh},
    {"base_consumption_wh_per_km", &EvConfig::base_consumption_wh_per_km},
    {"regen_efficiency", &EvConfig::regen_efficiency},
    {"motor_efficiency", &EvConfig::motor_efficiency},
    {"aero_factor", &EvConfig::aero_factor},
    {"time_weight", &EvConfig::time_weight},
    {"road_class_factors", &EvConfig::road_class_factors},
    {"speed_table", &EvConfig::speed_table},
    {"initial_charge_kwh", &EvConfig::initial_charge_kwh},
    {"min_charge_kwh", &EvConfig::min_charge_kwh},
    {"charge_target_pct", &EvConfig::charge_target_pct},
    {"max_charge_power_kw", &EvConfig::max_charge_power_kw},
    {"plug_types", &EvConfig::plug_types},
    {"forecast_drive_speed_factor", &EvConfig::forecast_drive_speed_factor},
    {"forecast_intersection_delay_s", &EvConfig::forecast_intersection_delay_s},
    {"forecast_intersection_min_out_degree", &EvConfig::forecast_intersection_min_out_degree},
}};

}  // namespace routing
