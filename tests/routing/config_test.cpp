/*
 * Checks that EvConfig::defaults() gives the built-in numbers, leaves every optional setting
 * without a value and every table empty.
 */
#include "routing/config.hpp"

#include <gtest/gtest.h>

namespace {

using routing::EvConfig;

TEST(EvConfigDefaults, EveryKeyHasItsBuiltInValue) {
  const EvConfig c = EvConfig::defaults();
  // EXPECT_FALSE on these optional fields checks that no value is present, not that the value is
  // zero.
  EXPECT_FALSE(c.name);
  EXPECT_EQ(c.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(c.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(c.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(c.regen_efficiency, 0.65f);
  EXPECT_EQ(c.motor_efficiency, 0.9f);
  EXPECT_EQ(c.aero_factor, 0.6f);
  EXPECT_FALSE(c.time_weight);
  EXPECT_TRUE(c.road_class_factors.empty());
  EXPECT_TRUE(c.speed_table.empty());
  EXPECT_FALSE(c.initial_charge_kwh);
  EXPECT_FALSE(c.min_charge_kwh);
  EXPECT_EQ(c.charge_target_pct, 0.8f);
  EXPECT_FALSE(c.max_charge_power_kw);
  EXPECT_TRUE(c.plug_types.empty());
  EXPECT_FALSE(c.forecast_drive_speed_factor);
  EXPECT_FALSE(c.forecast_intersection_delay_s);
  EXPECT_FALSE(c.forecast_intersection_min_out_degree);
}

}  // namespace
