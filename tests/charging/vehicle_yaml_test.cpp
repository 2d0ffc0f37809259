/*
 * Checks that charging::deserialize_ev_config turns a YAML document into an EvConfig, or into an
 * error whose full text names the problem and where it is. Every test turns literal YAML text into
 * an EvConfig the same way: parse loads the text with yaml-cpp and hands the node tree to the
 * deserializer, while parse_ok also expects success. The cases cover reading every key, falling
 * back to EvConfig::defaults() when no known key is present, null handling, YAML aliases, rounding
 * of numbers to f32, the u32 range of the out-degree key, and the wording and position of each
 * error.
 */
#include "charging/vehicle_yaml.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace {

using routing::EvConfig;

// Only deserialization failures come back as an error Result; a YAML syntax error would be thrown
// by YAML::Load before the deserializer runs.
common::Result<EvConfig> parse(const std::string& text) {
  return charging::deserialize_ev_config(YAML::Load(text));
}

// Uses EXPECT rather than ASSERT, so a failed parse is reported with the input and the full error
// chain and the test carries on, comparing against a default-constructed EvConfig.
EvConfig parse_ok(const std::string& text) {
  auto r = parse(text);
  // The ternary reads r.error() only when r holds no value, since the error is not there on
  // success.
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().full());
  return r.value_or(EvConfig{});
}

// Each key gets a value that differs from its default, so a key that was read but dropped shows up
// as a mismatch. The two string-keyed maps are written once in flow style and once in block style,
// and whole numbers such as 1500 must be accepted into f32 fields.
TEST(EvConfigDeserialize, ReadsAllEighteenKeys) {
  const EvConfig c = parse_ok(R"(
name: compact
vehicle_mass_kg: 1500
battery_capacity_kwh: 58.5
base_consumption_wh_per_km: 150
regen_efficiency: 0.7
motor_efficiency: 0.92
aero_factor: 0.5
time_weight: 3
road_class_factors: {residential: 2, track: 0.5}
speed_table:
  motorway: 110
initial_charge_kwh: 40
min_charge_kwh: 5
charge_target_pct: 0.9
max_charge_power_kw: 120
plug_types: [ccs2, type2]
forecast_drive_speed_factor: 0.8
forecast_intersection_delay_s: 4
forecast_intersection_min_out_degree: 4
)");
  EXPECT_EQ(c.name, "compact");
  EXPECT_EQ(c.vehicle_mass_kg, 1500.0f);
  EXPECT_EQ(c.battery_capacity_kwh, 58.5f);
  EXPECT_EQ(c.base_consumption_wh_per_km, 150.0f);
  EXPECT_EQ(c.regen_efficiency, 0.7f);
  EXPECT_EQ(c.motor_efficiency, 0.92f);
  EXPECT_EQ(c.aero_factor, 0.5f);
  EXPECT_EQ(c.time_weight, 3.0f);
  EXPECT_EQ(c.road_class_factors, (std::map<std::string, float>{{"residential", 2.0f}, {"track", 0.5f}}));
  EXPECT_EQ(c.speed_table, (std::map<std::string, float>{{"motorway", 110.0f}}));
  EXPECT_EQ(c.initial_charge_kwh, 40.0f);
  EXPECT_EQ(c.min_charge_kwh, 5.0f);
  EXPECT_EQ(c.charge_target_pct, 0.9f);
  EXPECT_EQ(c.max_charge_power_kw, 120.0f);
  EXPECT_EQ(c.plug_types, (std::vector<std::string>{"ccs2", "type2"}));
  EXPECT_EQ(c.forecast_drive_speed_factor, 0.8f);
  EXPECT_EQ(c.forecast_intersection_delay_s, 4.0f);
  // The out-degree is unsigned, hence the u literal.
  EXPECT_EQ(c.forecast_intersection_min_out_degree, 4u);
}

// An empty stream, a bare document marker, an explicit null and an empty map all count as "no
// keys". Keys must match byte for byte. Unknown top-level keys are skipped whatever their value:
// nested maps holding a field name, nested sequences, and even a non-string key such as 42.
TEST(EvConfigDeserialize, DocumentsWithoutOwnKeysGiveDefaults) {
  for (const char* text : {
           "",
           "---\n",
           "~",
           "{}",
           "Vehicle_Mass_Kg: 1\n",       // case matters
           "\" vehicle_mass_kg\": 1\n",  // no trimming
           "other: {vehicle_mass_kg: 1, nested: [1, [2, {a: b}]]}\nlist: [x, y]\n42: 7\n",
       }) {
    EXPECT_EQ(parse_ok(text), EvConfig::defaults()) << text;
  }
}

// For these four keys, null written as ~, as null or as an empty value leaves the default in
// place. Other keys reject null, as the "unit value" errors below show for vehicle_mass_kg and
// plug_types.
TEST(EvConfigDeserialize, NullLeavesOptionalKeysUnset) {
  const EvConfig c = parse_ok("name: ~\ntime_weight: null\nmin_charge_kwh:\nforecast_intersection_min_out_degree: ~\n");
  EXPECT_EQ(c, EvConfig::defaults());
}

// A quoted key matches like a plain one, and an alias *m reads the anchored 1750 again. A key
// repeated inside a nested map keeps its last value (motorway becomes 110) without error, unlike a
// repeated top-level field. Plain scalars such as 123 and 7 are taken as strings wherever a string
// is expected.
TEST(EvConfigDeserialize, QuotedKeysAliasesAndRepeatedMapEntries) {
  const EvConfig c = parse_ok(
      "\"vehicle_mass_kg\": &m 1750\n"
      "battery_capacity_kwh: *m\n"
      "speed_table: {motorway: 100, motorway: 110, my_class: 5}\n"
      "name: 123\n"
      "plug_types: [ccs2, 7]\n");
  EXPECT_EQ(c.vehicle_mass_kg, 1750.0f);
  EXPECT_EQ(c.battery_capacity_kwh, 1750.0f);
  EXPECT_EQ(c.speed_table, (std::map<std::string, float>{{"motorway", 110.0f}, {"my_class", 5.0f}}));
  EXPECT_EQ(c.name, "123");
  EXPECT_EQ(c.plug_types, (std::vector<std::string>{"ccs2", "7"}));
}

// Each text is fed as aero_factor. The accepted forms include signs, a leading or trailing dot,
// exponents, 0x hex and 0o octal. 16777217 lies exactly halfway between the floats 16777216 and
// 16777218, so the tie goes to the even mantissa. Overflow becomes ±infinity and underflow becomes
// 0. An integer too wide for 64 bits is still rounded as a decimal, giving the float nearest 1e23.
TEST(EvConfigDeserialize, NumbersNarrowToNearestF32) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"1800", 1800.0f},
      {"+5", 5.0f},
      {"-0.5", -0.5f},
      {".5", 0.5f},
      {"7.", 7.0f},
      {"2.5e3", 2500.0f},
      {"1E-2", 0.01f},
      {"0x10", 16.0f},
      {"0o17", 15.0f},
      {"0.1", 0.1f},
      {"16777217", 16777216.0f},  // 2^24 + 1 ties to even
      {"3.4028235e38", std::numeric_limits<float>::max()},
      {"3.4028235677973366e38", inf},  // max + half an ulp rounds up
      {"1e39", inf},
      {"-1e400", -inf},
      {"1e-50", 0.0f},
      {"1e-400", 0.0f},
      {".inf", inf},
      {"-.Inf", -inf},
      {"99999999999999999999999", 1e23f},  // beyond 64 bits: read as a decimal number
  };
  for (const auto& c : cases) {
    const EvConfig config = parse_ok(std::string("aero_factor: ") + c.text);
    EXPECT_EQ(config.aero_factor, c.expected) << c.text;
  }
  // NaN is checked apart from the table because NaN never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(parse_ok("aero_factor: .NaN").aero_factor));
}

// The whole u32 range is accepted, up to 4294967295 = 2^32 − 1, and so is hex: 0x0A gives 10.
TEST(EvConfigDeserialize, OutDegreeTakesAnyU32) {
  EXPECT_EQ(parse_ok("forecast_intersection_min_out_degree: 1").forecast_intersection_min_out_degree, 1u);
  EXPECT_EQ(parse_ok("forecast_intersection_min_out_degree: 4294967295").forecast_intersection_min_out_degree,
            4294967295u);
  EXPECT_EQ(parse_ok("forecast_intersection_min_out_degree: 0x0A").forecast_intersection_min_out_degree, 10u);
}

// Each message gives the kind of problem, what was found, what was expected, and the 1-based line
// and column of the offending value. For example, "vehicle_mass_kg: " is 17 characters long, so
// the value sits at column 18. A duplicate is reported at the key of its second occurrence. A
// negative or too-large integer is an "invalid value" for u32, while 2.5 is an "invalid type". Hex
// integers are echoed in decimal (0x1F appears as 31), and a top-level value that is not a map is
// rejected as "expected struct EvConfig".
TEST(EvConfigDeserialize, ErrorsNameWhatWasFoundAndWhere) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"vehicle_mass_kg: 1800\nvehicle_mass_kg: 1800\n", "duplicate field `vehicle_mass_kg` at line 2 column 1"},
      {"name: a\nplug_types: []\nname: b\n", "duplicate field `name` at line 3 column 1"},
      {"vehicle_mass_kg: ~\n", "invalid type: unit value, expected f32 at line 1 column 18"},
      {"vehicle_mass_kg: \"1800\"\n", "invalid type: string \"1800\", expected f32 at line 1 column 18"},
      {"vehicle_mass_kg: !!str 1800\n", "invalid type: string \"1800\", expected f32 at line 1 column 18"},
      {"vehicle_mass_kg: true\n", "invalid type: boolean `true`, expected f32 at line 1 column 18"},
      {"vehicle_mass_kg: heavy\n", "invalid type: string \"heavy\", expected f32 at line 1 column 18"},
      {"vehicle_mass_kg: [1]\n", "invalid type: sequence, expected f32 at line 1 column 18"},
      {"time_weight: {a: 1}\n", "invalid type: map, expected f32 at line 1 column 14"},
      {"forecast_intersection_min_out_degree: -1\n", "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {"forecast_intersection_min_out_degree: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {"forecast_intersection_min_out_degree: 2.5\n",
       "invalid type: floating point `2.5`, expected u32 at line 1 column 39"},
      {"name: [a]\n", "invalid type: sequence, expected a string at line 1 column 7"},
      {"plug_types: ccs2\n", "invalid type: string \"ccs2\", expected a sequence at line 1 column 13"},
      {"plug_types: [ccs2, ~]\n", "invalid type: unit value, expected a string at line 1 column 20"},
      // an empty value is noticed where the next line starts
      {"plug_types:\n", "invalid type: unit value, expected a sequence at line 2 column 1"},
      {"speed_table: 5\n", "invalid type: integer `5`, expected a map at line 1 column 14"},
      {"speed_table: 0x1F\n", "invalid type: integer `31`, expected a map at line 1 column 14"},
      {"forecast_intersection_min_out_degree: -0x10\n",
       "invalid value: integer `-16`, expected u32 at line 1 column 39"},
      {"speed_table: {motorway: fast}\n", "invalid type: string \"fast\", expected f32 at line 1 column 25"},
      {"speed_table: {[a]: 1}\n", "invalid type: sequence, expected a string at line 1 column 15"},
      {"{[a]: 1}\n", "invalid type: sequence, expected field identifier at line 1 column 2"},
      {"- vehicle_mass_kg: 1\n", "invalid type: sequence, expected struct EvConfig at line 1 column 1"},
      {"5\n", "invalid type: integer `5`, expected struct EvConfig at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected struct EvConfig at line 1 column 1"},
      {"\"\"\n", "invalid type: string \"\", expected struct EvConfig at line 1 column 1"},
  };
  // The ASSERT stops the test at the first input that is wrongly accepted, because r.error() would
  // be invalid for it.
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().full(), c.message) << c.text;
  }
}

}  // namespace
