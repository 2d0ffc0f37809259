// What a vehicle file read reports for start-up to warn about, while the
// record keeps every value as the file gave it.

#include "charging/vehicle_checks.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charging/vehicle_config.hpp"
#include "support/temp_files.hpp"

namespace {

using charging::VehicleFileWarning;

// Builds the warning expected for a key the reader does not recognise; the cases show that key
// matching is exact and case-sensitive, since both a misspelling and a capitalised copy of a known
// key are reported.
VehicleFileWarning unknown(std::string key) {
  return VehicleFileWarning::unknown_key(std::move(key));
}
// Builds the expected warning for a value outside its range: the key (nested keys joined with a
// dot), the value as text, and the wording of the allowed range. Warnings are compared with ==, so
// the wording must match word for word.
VehicleFileWarning out_of_range(std::string key, std::string value, std::string expected) {
  return VehicleFileWarning::out_of_range(std::move(key), std::move(value), std::move(expected));
}

// Prints each reported warning as "key=value expected ..." on its own line, so a failed comparison
// shows the whole list that was actually read.
std::string describe(const std::vector<VehicleFileWarning>& warnings) {
  std::string out;
  for (const auto& w : warnings) out += w.key + "=" + w.value + " expected " + w.expected + "\n";
  return out;
}

TEST(VehicleFileWarnings, NameWhatLooksWrongAndKeepTheValues) {
  struct Case {
    const char* text;
    std::vector<VehicleFileWarning> warnings;
  };
  // The expected lists are compared in order, and that order is not always the order of keys in
  // the file. In the road_class_factors case, max_charge_power_kw is reported before
  // forecast_intersection_min_out_degree although the file has them the other way round. The
  // limits for initial_charge_kwh and min_charge_kwh are worded with the file's own
  // battery_capacity_kwh, 60.5 here.
  const Case cases[] = {
      {"battery_capacity_kwh: 58\nmin_charge_kwh: 5.8\ncharge_target_pct: 0.8\nspeed_table: {motorway: 120}\n", {}},
      {"", {VehicleFileWarning::empty()}},
      {"# only a comment\n", {VehicleFileWarning::empty()}},
      {"batery_capacity_kwh: 60\nBattery_Capacity_Kwh: 61\n",
       {unknown("batery_capacity_kwh"), unknown("Battery_Capacity_Kwh")}},
      {"charge_target_pct: 80\n",
       {out_of_range("charge_target_pct", "80", "more than 0 and at most 1 (a fraction: 0.8 is 80 %)")}},
      {"battery_capacity_kwh: 0\n", {out_of_range("battery_capacity_kwh", "0", "at least 1 and at most 1000 (kWh)")}},
      {"battery_capacity_kwh: -5\nmin_charge_kwh: 1\n",
       {out_of_range("battery_capacity_kwh", "-5", "at least 1 and at most 1000 (kWh)")}},
      {"battery_capacity_kwh: 58000\n",
       {out_of_range("battery_capacity_kwh", "58000", "at least 1 and at most 1000 (kWh)")}},
      {"battery_capacity_kwh: 0.0005\n",
       {out_of_range("battery_capacity_kwh", "0.0005", "at least 1 and at most 1000 (kWh)")}},
      {"speed_table: {motorway: -10, primary: 80}\n",
       {out_of_range("speed_table.motorway", "-10", "more than 0 and at most 300 (km/h)")}},
      {"battery_capacity_kwh: 60.5\nmin_charge_kwh: 60.5\ninitial_charge_kwh: 61\n",
       {out_of_range("initial_charge_kwh", "61",
                     "at least 0 and at most 60.5 (kWh; the battery holds battery_capacity_kwh)"),
        out_of_range("min_charge_kwh", "60.5", "at least 0 and below 60.5 (kWh, kept in the battery)")}},
      {"regen_efficiency: .nan\nmotor_efficiency: 0\n",
       {out_of_range("regen_efficiency", "nan", "at least 0 and at most 1 (a fraction: 0.65 is 65 %)"),
        out_of_range("motor_efficiency", "0",
                     "more than 0 and at most 1 (a fraction: 0.9 is 90 %; climbing energy is divided by it)")}},
      {"road_class_factors: {motorway: 0.5}\nforecast_intersection_min_out_degree: 1\nmax_charge_power_kw: .inf\n",
       {out_of_range("road_class_factors.motorway", "0.5", "at least 1 (the profile raises a lower factor to 1)"),
        out_of_range("max_charge_power_kw", "inf", "more than 0 and at most 1000 (kW)"),
        out_of_range("forecast_intersection_min_out_degree", "1",
                     "at least 2 (the forecast raises a lower degree to 2)")}},
      {"unknown: 1\nvehicle_mass_kg: 0\n",
       {unknown("unknown"), out_of_range("vehicle_mass_kg", "0", "more than 0 and at most 60000 (kg)")}},
  };
  // One temporary directory serves every case; each case overwrites the same car.yaml before it is
  // read.
  const test_support::TempDir tmp;
  for (const Case& c : cases) {
    const auto path = tmp.write("car.yaml", c.text);
    // A file that only draws warnings still reads successfully; has_value() fails only when the
    // read itself fails.
    auto file = charging::read_vehicle_file(path);
    ASSERT_TRUE(file.has_value()) << c.text << file.error().full();
    EXPECT_EQ(file->warnings, c.warnings) << c.text << describe(file->warnings);
  }
}

// Warnings do not clamp anything: 80 stays 80 and -5 stays -5 in the loaded config.
TEST(VehicleFileWarnings, AValueIsKeptAsTheFileGaveIt) {
  const test_support::TempDir tmp;
  auto file = charging::read_vehicle_file(tmp.write("car.yaml", "charge_target_pct: 80\nbattery_capacity_kwh: -5\n"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->config.charge_target_pct, 80.0f);
  EXPECT_EQ(file->config.battery_capacity_kwh, -5.0f);
}

TEST(VehicleFileWarnings, TheShippedVehiclesHaveNone) {
  // The directory_iterator is not recursive, so only entries directly inside the vehicles
  // directory under ORVEN_CONFIG_DIR are read.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ORVEN_CONFIG_DIR) / "vehicles")) {
    auto file = charging::read_vehicle_file(entry.path());
    ASSERT_TRUE(file.has_value()) << entry.path();
    EXPECT_EQ(file->warnings, std::vector<VehicleFileWarning>{}) << entry.path() << describe(file->warnings);
  }
}

}  // namespace
