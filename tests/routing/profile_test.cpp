#include "routing/profile.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/ev_profile.hpp"

namespace {

using graph::EdgeView;
using routing::CarProfile;
using routing::EvProfile;
using routing::kImpassable;
using routing::RoutingProfile;
using test_support::default_ev;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// An edge as the graph decodes it: class code 0-13 or none (>= 14).
EdgeView edge(std::uint8_t class_code, float length_m, std::uint8_t maxspeed_kmh = 0) {
  EdgeView e;
  e.road_class_code = class_code;
  e.road_class = graph::road_class_name(class_code);
  e.length_m = length_m;
  e.maxspeed_kmh = maxspeed_kmh;
  return e;
}

EdgeView with_elevation(EdgeView e, float from_m, float to_m) {
  e.has_elevation = true;
  e.elev_from_m = from_m;
  e.elev_to_m = to_m;
  return e;
}

EdgeView with_toll(EdgeView e, std::optional<std::uint8_t> country_code) {
  e.toll = true;
  if (country_code) {
    e.country_code = *country_code;
    e.country = graph::country_code_name(*country_code);
  }
  return e;
}

constexpr std::uint8_t kMotorway = 0, kPrimary = 4, kUnclassified = 10, kResidential = 11, kNoClass = 255;
constexpr std::uint8_t kDE = 5, kFR = 9;

// Expected values were worked out step by step in single precision, in the
// order the cost model prescribes (base, climb, drag, time term, factor).
TEST(EvProfileCost, DefaultVehicleTable) {
  const struct {
    const char* what;
    EdgeView e;
    float cost;
    float energy;
  } cases[] = {
      // base 180, v = 33.333334, drag 185.18524, time term 135: the 500.2 / 365.2 of the model description
      {"motorway 1 km flat", edge(kMotorway, 1000.0f), 0x1.f42f6cp+8f /*500.18524*/, 0x1.6d2f6cp+8f /*365.18524*/},
      // cost drives 130 capped at 120; energy 120
      {"motorway posted 130", edge(kMotorway, 1000.0f, 130), 0x1.f42f6cp+8f, 0x1.6d2f6cp+8f},
      // cost drives the faster class speed 120; energy the posted 50
      {"motorway posted 50", edge(kMotorway, 1000.0f, 50), 0x1.f42f6cp+8f, 0x1.a84ce8p+7f /*212.15021*/},
      // climb 10 m: 10 * 19620 / 3240 = 60.555557 Wh; factor 1.45
      {"residential 250 m up 10 m", with_elevation(edge(kResidential, 250.0f), 100.0f, 110.0f),
       0x1.61004cp+8f /*353.00116*/, 0x1.b1cbdap+6f /*108.44907*/},
      // descent regains -10 * 19620 * 0.65 / 3600 = -35.425 Wh; cost at 100 km/h, energy at 80; factor 1.05
      {"primary 400 m down 10 m posted 100", with_elevation(edge(kPrimary, 400.0f, 100), 110.0f, 100.0f),
       0x1.40e986p+7f /*160.4561*/, 0x1.15fcbep+6f /*69.49682*/},
      // regained 354.25 Wh exceeds the rest: both floors at 0.1
      {"residential 100 m down 100 m", with_elevation(edge(kResidential, 100.0f), 200.0f, 100.0f), 0.1f, 0.1f},
      // speed 40, factor 1.15
      {"unclassified 300 m", edge(kUnclassified, 300.0f), 0x1.a1d8f6p+7f /*208.92375*/, 0x1.e161fcp+5f /*60.172844*/},
      {"no class 300 m", edge(kNoClass, 300.0f), 0x1.a1d8f6p+7f, 0x1.e161fcp+5f},
      // elevations present but has_elevation clear: flat
      {"elevation without flag",
       [] {
         EdgeView e = edge(kUnclassified, 300.0f);
         e.elev_to_m = 500.0f;
         return e;
       }(),
       0x1.a1d8f6p+7f, 0x1.e161fcp+5f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_ev().compute_cost_inline(c.e), c.cost) << c.what;
    EXPECT_EQ(default_ev().compute_energy_inline(c.e), c.energy) << c.what;
  }
}

TEST(EvProfileCost, ClassKnownOnlyByNameUsesTheMaps) {
  // "road" has a factor (1.15) but no speed (30 km/h default); a view built
  // by hand carries only the name.
  EdgeView road = edge(kNoClass, 300.0f);
  road.road_class = "road";
  EXPECT_EQ(default_ev().compute_cost_inline(road), 0x1.f8c93cp+7f /*252.39304*/);
  EXPECT_EQ(default_ev().compute_energy_inline(road), 0x1.cbc71ep+5f /*57.472225*/);

  EdgeView motorway_by_name = edge(kNoClass, 1000.0f);
  motorway_by_name.road_class = "motorway";
  EXPECT_EQ(default_ev().compute_cost_inline(motorway_by_name), 0x1.f42f6cp+8f);
}

TEST(EvProfileCost, TollAvoidanceByCountry) {
  EvProfile p = default_ev();
  p.avoid_tolls = {{"DE", true}, {"FR", false}};
  const EdgeView flat = edge(kMotorway, 1000.0f);
  EXPECT_EQ(p.compute_cost_inline(with_toll(flat, kDE)), kImpassable);
  EXPECT_EQ(p.compute_energy_inline(with_toll(flat, kDE)), 0x1.6d2f6cp+8f);  // energy ignores tolls
  EXPECT_EQ(p.compute_cost_inline(with_toll(flat, kFR)), 0x1.f42f6cp+8f);
  EXPECT_EQ(p.compute_cost_inline(with_toll(flat, std::nullopt)), 0x1.f42f6cp+8f);
  EdgeView untolled_de = flat;
  untolled_de.country = "DE";
  EXPECT_EQ(p.compute_cost_inline(untolled_de), 0x1.f42f6cp+8f);
}

TEST(EvProfileCost, RequestFactorsActOnEnergyOnly) {
  EvProfile p = default_ev();
  const EdgeView up = with_elevation(edge(kResidential, 250.0f), 100.0f, 110.0f);
  const EdgeView motorway = edge(kMotorway, 1000.0f);
  p.uphill_energy_factor = 2.0;
  // climb 60.555557 doubled to 121.111115, plus base 45 and drag 2.8935184
  EXPECT_EQ(p.compute_energy_inline(up), 0x1.520260p+7f /*169.00464*/);
  p.energy_scale = 0.5;
  EXPECT_EQ(p.compute_energy_inline(motorway), 0x1.6d2f6cp+7f /*182.59262*/);
  p.energy_scale = 0.0;
  EXPECT_EQ(p.compute_energy_inline(motorway), 0.1f);
  p.energy_scale = 1.0;
  p.speed_cap_kmh = 90.0f;
  EXPECT_EQ(p.compute_energy_inline(motorway), 0x1.1c2aacp+8f /*284.16669*/);
  p.speed_cap_kmh = 0.0f;  // not a cap
  EXPECT_EQ(p.compute_energy_inline(motorway), 0x1.6d2f6cp+8f);
  EXPECT_EQ(p.compute_cost_inline(up), 0x1.61004cp+8f);  // the cost never sees them
}

TEST(EvProfileCost, TimeWeightAtOrBelowZeroDropsTheTimeTerm) {
  routing::EvConfig c;
  c.time_weight = 0.0f;
  EXPECT_EQ(EvProfile::from_config(c).compute_cost_inline(edge(kMotorway, 1000.0f)), 0x1.6d2f6cp+8f);
  c.time_weight = -3.0f;
  EXPECT_EQ(EvProfile::from_config(c).compute_cost_inline(edge(kMotorway, 1000.0f)), 0x1.6d2f6cp+8f);
}

// Configured class speeds are kept as they stand; each value has its own
// meaning in the cost and energy formulas. Expected values follow those
// formulas by hand with the default vehicle (180 Wh/km, aero 0.6, time weight
// 4.5, residential factor 1.45, motorway factor 1.0).
TEST(EvProfileCost, ConfiguredSpeedsAsTheyStand) {
  struct Case {
    const char* what;
    float residential_kmh;
    std::optional<float> time_weight;
    EdgeView e;
    float cost;
    float energy;
  };
  const Case cases[] = {
      // Speed 0 without a time term: base 18 only, no drag; 18 x 1.45 = 26.1.
      {"0 with time weight 0", 0.0f, 0.0f, edge(kResidential, 100.0f), 0x1.a1999ap+4f /*26.1*/, 18.0f},
      // With the time term the cost is 100 x 4.5 / 0: infinite, never taken.
      {"0 with the time term", 0.0f, std::nullopt, edge(kResidential, 100.0f), kInf, 18.0f},
      // The cost drives the larger of posted 30 and 0 (base 36, drag 1.3888888,
      // time 108, x 1.45); the energy the smaller, 0: base 36, no drag.
      {"0 with a posted 30", 0.0f, std::nullopt, edge(kResidential, 200.0f, 30), 0x1.a8501ep+7f /*212.15648*/, 36.0f},
      // NaN drives at max_speed_kmh 120: base 36, drag 37.037037, time 27,
      // x 1.45. The energy's speed is NaN, so its sum is NaN and the floor 0.1
      // is what the formula leaves.
      {"NaN", kNaN, std::nullopt, edge(kResidential, 200.0f), 0x1.221b82p+7f /*145.05373*/, 0.1f},
      // +inf lifts max_speed_kmh: a motorway posted 130 is now costed at 130
      // (base 180, drag 217.33539, time 124.61539); the energy keeps 120.
      {"+inf lifts the posted cap", kInf, std::nullopt, edge(kMotorway, 1000.0f, 130), 0x1.04f9b4p+9f /*521.9508*/,
       0x1.6d2f6cp+8f /*365.18524*/},
      // A negative speed would turn the time term negative and the cost into
      // its 0.1 floor: the class is closed instead.
      {"negative", -50.0f, std::nullopt, edge(kResidential, 200.0f), kImpassable, 0x1.5370bap+5f /*42.430042*/},
      // A posted limit above it is driven as usual.
      {"negative with a posted 30", -50.0f, std::nullopt, edge(kResidential, 200.0f, 30), 0x1.a8501ep+7f,
       0x1.5370bap+5f},
  };
  for (const auto& c : cases) {
    routing::EvConfig config;
    config.speed_table = {{"residential", c.residential_kmh}};
    config.time_weight = c.time_weight;
    const EvProfile p = EvProfile::from_config(config);
    const float kept = *p.speed_table.find("residential");
    EXPECT_TRUE(kept == c.residential_kmh || (std::isnan(kept) && std::isnan(c.residential_kmh))) << c.what;
    EXPECT_EQ(p.compute_cost_inline(c.e), c.cost) << c.what;
    EXPECT_EQ(p.compute_energy_inline(c.e), c.energy) << c.what;
  }
  routing::EvConfig config;
  config.speed_table = {{"residential", kNaN}};
  EXPECT_EQ(EvProfile::from_config(config).max_speed_kmh, 120.0f);
  config.speed_table = {{"residential", kInf}};
  EXPECT_EQ(EvProfile::from_config(config).max_speed_kmh, kInf);
}

TEST(EvProfileFromConfig, TablesClampsAndDefaults) {
  routing::EvConfig c;
  c.name = "my car";
  c.speed_table = {{"motorway", 100.0f}, {"ferry", 15.0f}};
  c.road_class_factors = {{"residential", 0.5f}, {"service", kNaN}, {"track", 2.5f}};
  c.forecast_drive_speed_factor = 0.1f;
  c.forecast_intersection_delay_s = -2.0f;
  c.forecast_intersection_min_out_degree = 1;
  c.vehicle_mass_kg = 1600.0f;
  const EvProfile p = EvProfile::from_config(c);
  EXPECT_EQ(p.name, "ev-default");
  EXPECT_EQ(p.speed_table.find("motorway"), 100.0f);
  EXPECT_EQ(p.speed_table.find("trunk"), 100.0f);  // built-in kept
  EXPECT_EQ(p.speed_table.find("ferry"), 15.0f);
  EXPECT_EQ(p.speed_table.size(), 15u);
  EXPECT_EQ(p.speed_table.find("road"), std::nullopt);
  EXPECT_EQ(p.max_speed_kmh, 100.0f);
  EXPECT_EQ(p.road_class_factors.find("residential"), 1.0f);
  EXPECT_EQ(p.road_class_factors.find("service"), 1.0f);
  EXPECT_EQ(p.road_class_factors.find("track"), 2.5f);
  EXPECT_EQ(p.road_class_factors.find("primary_link"), 1.06f);
  EXPECT_EQ(p.road_class_factors.size(), 16u);
  EXPECT_EQ(p.forecast_drive_speed_factor, 0.3f);
  EXPECT_EQ(p.forecast_intersection_delay_s, 0.0f);
  EXPECT_EQ(p.forecast_intersection_min_out_degree, 2u);
  EXPECT_EQ(p.time_weight, 4.5f);
  EXPECT_EQ(p.vehicle_mass_kg, 1600.0f);
  EXPECT_FALSE(p.speed_cap_kmh);
  EXPECT_TRUE(p.avoid_tolls.empty());
  EXPECT_EQ(p.energy_scale, 1.0);

  const EvProfile d = default_ev();
  EXPECT_EQ(d.max_speed_kmh, 120.0f);
  EXPECT_EQ(d.forecast_drive_speed_factor, 0.88f);
  EXPECT_EQ(d.forecast_intersection_delay_s, 3.0f);
  EXPECT_EQ(d.forecast_intersection_min_out_degree, 3u);
  EXPECT_EQ(d.base_consumption_wh_per_km, 180.0f);
  EXPECT_EQ(d.regen_efficiency, 0.65f);
  EXPECT_EQ(d.motor_efficiency, 0.9f);
  EXPECT_EQ(d.aero_factor, 0.6f);
  EXPECT_EQ(d.battery_capacity_kwh, 75.0f);
}

TEST(EvProfileFromConfig, DriveSpeedFactorRange) {
  const struct {
    float configured;
    float expected;
  } cases[] = {{0.1f, 0.3f}, {1.5f, 1.0f}, {0.5f, 0.5f}, {kNaN, 0.3f}};
  for (const auto& c : cases) {
    routing::EvConfig cfg;
    cfg.forecast_drive_speed_factor = c.configured;
    EXPECT_EQ(EvProfile::from_config(cfg).forecast_drive_speed_factor, c.expected) << c.configured;
  }
}

TEST(EvProfileFromConfig, SlowestTableStillHasThirtyAsTopSpeed) {
  routing::EvConfig c;
  for (const char* name : {"motorway", "motorway_link", "trunk", "trunk_link", "primary", "primary_link", "secondary",
                           "secondary_link", "tertiary", "unclassified"}) {
    c.speed_table[name] = 25.0f;
  }
  EXPECT_EQ(EvProfile::from_config(c).max_speed_kmh, 30.0f);
}

TEST(EvProfileRoadClassFactor, LooksUpByNameWithUnclassifiedForNone) {
  EXPECT_EQ(default_ev().road_class_factor(std::nullopt), 1.15f);
  EXPECT_EQ(default_ev().road_class_factor("unclassified"), 1.15f);
  EXPECT_EQ(default_ev().road_class_factor("track"), 1.6f);
  EXPECT_EQ(default_ev().road_class_factor("no_such_class"), 1.0f);
  EvProfile p = default_ev();
  p.road_class_factors.set("residential", 0.2f);  // set by hand below 1
  EXPECT_EQ(p.road_class_factor("residential"), 1.0f);
}

TEST(CarProfile, ShortestDistanceCostsTheLength) {
  CarProfile p = CarProfile::car_short();
  EXPECT_EQ(p.name, "car-short");
  EXPECT_TRUE(p.shortest);
  EXPECT_TRUE(p.speed_table.empty());
  EXPECT_TRUE(p.road_class_factors.empty());
  EXPECT_EQ(p.compute_cost_inline(edge(kResidential, 123.5f, 30)), 123.5f);
  EXPECT_EQ(p.compute_cost_inline(with_toll(edge(kMotorway, 50.0f), kDE)), 50.0f);
  p.avoid_tolls["DE"] = true;
  EXPECT_EQ(p.compute_cost_inline(with_toll(edge(kMotorway, 50.0f), kDE)), kImpassable);
  EXPECT_EQ(p.compute_cost_inline(with_toll(edge(kMotorway, 50.0f), kFR)), 50.0f);
  EXPECT_EQ(p.max_speed_ms(), 30.0 / 3.6);
}

TEST(CarProfile, TimeCostTakesTheSlowerSpeed) {
  CarProfile p;
  p.speed_table.set("primary", 80.0f);
  p.speed_table.set("motorway", 130.0f);
  p.road_class_factors.set("primary", 1.5f);
  // 2 km at min(50, 80) km/h = 144 s, times 1.5
  EXPECT_EQ(p.compute_cost_inline(edge(kPrimary, 2000.0f, 50)), 216.0f);
  // 1 km at the 30 km/h default: 1 / 30 rounds up to 0.033333335, times 3600 = 120.00001 s, factor 1
  EXPECT_EQ(p.compute_cost_inline(edge(kResidential, 1000.0f)), 0x1.e00002p+6f);
  EXPECT_EQ(p.max_speed_ms(), 130.0 / 3.6);
  for (float bad : {0.0f, -10.0f, kNaN, kInf}) {
    p.speed_table.set("residential", bad);
    EXPECT_EQ(p.compute_cost_inline(edge(kResidential, 1000.0f)), kImpassable) << bad;
  }
}

TEST(RoutingProfile, CopiesAreDeepAndDispatchByKind) {
  const RoutingProfile shared(default_ev());
  RoutingProfile copy = shared;
  copy.avoid_tolls()["DE"] = true;
  const EdgeView toll_de = with_toll(edge(kMotorway, 1000.0f), kDE);
  EXPECT_TRUE(shared.avoid_tolls().empty());
  EXPECT_EQ(shared.compute_cost_inline(toll_de), 0x1.f42f6cp+8f);
  EXPECT_EQ(copy.compute_cost_inline(toll_de), kImpassable);
  ASSERT_TRUE(copy.is_ev());
  EXPECT_EQ(copy.car(), nullptr);
  EXPECT_EQ(copy.name(), "ev-default");

  const RoutingProfile car(CarProfile::car_short());
  ASSERT_TRUE(car.is_car());
  EXPECT_EQ(car.ev(), nullptr);
  EXPECT_EQ(car.compute_cost_inline(toll_de), 1000.0f);
}

TEST(AvoidedTollCountryMask, OnlyKnownCodesSetToTrue) {
  EXPECT_EQ(routing::avoided_toll_country_mask({}), 0u);
  // DE is bit 4 and TR bit 45; FR is not avoided, the others are no country codes.
  const routing::TollMap tolls = {{"DE", true}, {"FR", false}, {"de", true}, {"DEU", true}, {"TR", true}, {"", true}};
  EXPECT_EQ(routing::avoided_toll_country_mask(tolls), (std::uint64_t{1} << 4) | (std::uint64_t{1} << 45));
}

TEST(MinMaxNum, NaNOperandIsIgnored) {
  EXPECT_EQ(routing::min_num(kNaN, 2.0f), 2.0f);
  EXPECT_EQ(routing::min_num(2.0f, kNaN), 2.0f);
  EXPECT_EQ(routing::max_num(kNaN, -1.0f), -1.0f);
  EXPECT_EQ(routing::max_num(3.0f, 5.0f), 5.0f);
  EXPECT_EQ(routing::min_num(3.0f, 5.0f), 3.0f);
  EXPECT_TRUE(std::isnan(routing::max_num(kNaN, kNaN)));
}

TEST(UpperCaseKey, UpperCasesLettersThatBecomeCountryCodes) {
  EXPECT_EQ(routing::upper_case_key("at"), "AT");
  EXPECT_EQ(routing::upper_case_key("De"), "DE");
  EXPECT_EQ(routing::upper_case_key("\xC4\xB1t"), "IT");                 // dotless i
  EXPECT_EQ(routing::upper_case_key("\xC5\xBFi"), "SI");                 // long s
  EXPECT_EQ(routing::upper_case_key("\xEF\xAC\x81"), "FI");              // the fi ligature
  EXPECT_EQ(routing::upper_case_key("\xC3\xA9z\xFF"), "\xC3\xA9Z\xFF");  // other text keeps its bytes
}

}  // namespace
