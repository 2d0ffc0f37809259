#include "charging/vehicle_checks.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace charging {
namespace {

constexpr double kNoLimit = std::numeric_limits<double>::infinity();

struct Range {
  double min = 0.0;
  bool min_included = true;
  double max = kNoLimit;
  bool max_included = true;
  std::string_view note;  // what the number is, or what the profile does outside the range

  bool holds(double value) const {
    if (!std::isfinite(value)) return false;
    const bool above_min = min_included ? value >= min : value > min;
    const bool below_max = max_included ? value <= max : value < max;
    return above_min && below_max;
  }

  std::string words() const;
};

constexpr Range above_zero_up_to(double max, std::string_view note) {
  return {0.0, false, max, true, note};
}
constexpr Range between(double min, double max, std::string_view note) {
  return {min, true, max, true, note};
}
constexpr Range at_least(double min, std::string_view note) {
  return {min, true, kNoLimit, true, note};
}

// The bounds and why: a mass, a power, a speed at or below zero is no
// vehicle, nor is a battery below 1 kWh (a bicycle's); the upper bounds sit
// far above any road vehicle, where a value given in the wrong unit (Wh for
// kWh, W for kW) lands; efficiencies and the charge target are fractions; the
// rest are where the profile starts to clamp what it is given.
constexpr Range kMass = above_zero_up_to(60'000.0, "kg");
constexpr Range kCapacity = between(1.0, 1'000.0, "kWh");
constexpr Range kConsumption = above_zero_up_to(3'000.0, "Wh per km");
constexpr Range kRegen = between(0.0, 1.0, "a fraction: 0.65 is 65 %");
constexpr Range kMotor = above_zero_up_to(1.0, "a fraction: 0.9 is 90 %; climbing energy is divided by it");
constexpr Range kAero = between(0.0, 5.0, "the drag energy grows with it");
constexpr Range kTimeWeight = at_least(0.0, "Wh per second of driving");
constexpr Range kClassFactor = at_least(1.0, "the profile raises a lower factor to 1");
constexpr Range kClassSpeed = above_zero_up_to(300.0, "km/h");
constexpr Range kChargeTarget = above_zero_up_to(1.0, "a fraction: 0.8 is 80 %");
constexpr Range kChargePower = above_zero_up_to(1'000.0, "kW");
constexpr Range kDriveSpeedFactor = between(0.3, 1.0, "the forecast clamps it to this range");
constexpr Range kIntersectionDelay = between(0.0, 60.0, "seconds; the forecast raises a negative to 0");
constexpr Range kMinOutDegree = at_least(2.0, "the forecast raises a lower degree to 2");

// Numbers print as single precision, the type the record keeps: shortest
// digits give back what the file said ("0.0005", not the widened double's
// "0.0005000000237487257").
std::string number_text(double value) {
  return fmt::format("{}", static_cast<float>(value));
}

std::string Range::words() const {
  std::string out = fmt::format("{} {}", min_included ? "at least" : "more than", number_text(min));
  if (max != kNoLimit) out += fmt::format(" and {} {}", max_included ? "at most" : "below", number_text(max));
  if (!note.empty()) out += fmt::format(" ({})", note);
  return out;
}

class Checker {
 public:
  void check(std::string key, double value, const Range& range) {
    if (range.holds(value)) return;
    warnings_.push_back(VehicleFileWarning::out_of_range(std::move(key), number_text(value), range.words()));
  }
  template <typename T>
  void check(std::string key, const std::optional<T>& value, const Range& range) {
    if (value) check(std::move(key), static_cast<double>(*value), range);
  }

  std::vector<VehicleFileWarning> take() && { return std::move(warnings_); }

 private:
  std::vector<VehicleFileWarning> warnings_;
};

}  // namespace

std::vector<VehicleFileWarning> out_of_range_values(const routing::EvConfig& config) {
  Checker checker;
  checker.check("vehicle_mass_kg", config.vehicle_mass_kg, kMass);
  checker.check("battery_capacity_kwh", config.battery_capacity_kwh, kCapacity);
  checker.check("base_consumption_wh_per_km", config.base_consumption_wh_per_km, kConsumption);
  checker.check("regen_efficiency", config.regen_efficiency, kRegen);
  checker.check("motor_efficiency", config.motor_efficiency, kMotor);
  checker.check("aero_factor", config.aero_factor, kAero);
  checker.check("time_weight", config.time_weight, kTimeWeight);
  for (const auto& [road_class, factor] : config.road_class_factors) {
    checker.check("road_class_factors." + road_class, factor, kClassFactor);
  }
  for (const auto& [road_class, speed] : config.speed_table) {
    checker.check("speed_table." + road_class, speed, kClassSpeed);
  }
  // Charges are shares of the capacity: bounded by it when it is itself
  // sensible, else only by zero (every charge would be out of a range that
  // is empty, and the capacity's own warning says what is wrong).
  const bool capacity_sensible = kCapacity.holds(config.battery_capacity_kwh);
  const double capacity = capacity_sensible ? config.battery_capacity_kwh : kNoLimit;
  const Range initial = between(0.0, capacity, "kWh; the battery holds battery_capacity_kwh");
  const Range reserve{0.0, true, capacity, false, "kWh, kept in the battery"};
  checker.check("initial_charge_kwh", config.initial_charge_kwh, initial);
  checker.check("min_charge_kwh", config.min_charge_kwh, reserve);
  checker.check("charge_target_pct", config.charge_target_pct, kChargeTarget);
  checker.check("max_charge_power_kw", config.max_charge_power_kw, kChargePower);
  checker.check("forecast_drive_speed_factor", config.forecast_drive_speed_factor, kDriveSpeedFactor);
  checker.check("forecast_intersection_delay_s", config.forecast_intersection_delay_s, kIntersectionDelay);
  checker.check("forecast_intersection_min_out_degree", config.forecast_intersection_min_out_degree, kMinOutDegree);
  return std::move(checker).take();
}

}  // namespace charging
