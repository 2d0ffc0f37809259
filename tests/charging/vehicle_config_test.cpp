/*
 * Tests loading a vehicle's EvConfig from YAML, both by path and by name under a config directory.
 * A failure carries a two-entry error chain: a context of "read vehicle YAML <path>" or "parse
 * vehicle YAML <path>", followed by the cause. Read failures cover a missing file, a directory,
 * invalid UTF-8 and the size limit. Parse failures cover multiple documents, duplicate keys, wrong
 * types, bad syntax and too much nesting. Each test gets a fresh temporary directory from the
 * fixture.
 */
#include "charging/vehicle_config.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using routing::EvConfig;

// dir_ is initialised from tmp_, which works only because tmp_ is declared first; members are
// built in declaration order, so swapping the two fields would read an unconstructed TempDir.
class VehicleFile : public ::testing::Test {
 protected:
  fs::path write(const fs::path& relative, const std::string& bytes) { return tmp_.write(relative, bytes); }

  test_support::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

// The ASSERT returns only from this helper, so the calling test keeps running after a failure. The
// chain must hold exactly the context and the cause, nothing more.
void expect_error(const common::Result<EvConfig>& r, const std::string& context, const std::string& cause) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{context, cause}));
}

// The comment and the unknown key wheels are ignored; every other field must equal a
// default-constructed EvConfig.
TEST_F(VehicleFile, ReadsOneMapping) {
  const fs::path p = write("car.yaml", "# my car\nvehicle_mass_kg: 1650\nplug_types: [ccs2]\nwheels: 4\n");
  auto r = charging::load_ev_config_yaml(p);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EvConfig expected;
  expected.vehicle_mass_kg = 1650.0f;
  expected.plug_types = {"ccs2"};
  EXPECT_EQ(*r, expected);
}

// Empty input, a lone comment, blank lines and bare document markers all yield
// EvConfig::defaults() rather than an error.
TEST_F(VehicleFile, StreamsWithoutADocumentGiveDefaults) {
  for (const char* text : {"", "# only a comment\n", "\n\n", "---\n", "---\n...\n"}) {
    auto r = charging::load_ev_config_yaml(write("v.yaml", text));
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, EvConfig::defaults()) << text;
  }
}

TEST_F(VehicleFile, ReadFailuresCarryTheReadContext) {
  const fs::path missing = dir_ / "missing.yaml";
  expect_error(charging::load_ev_config_yaml(missing), "read vehicle YAML " + missing.string(),
               "No such file or directory (os error 2)");
  expect_error(charging::load_ev_config_yaml(dir_), "read vehicle YAML " + dir_.string(),
               "Is a directory (os error 21)");
  // The single byte \xE9 has no valid UTF-8 continuation after it, so the whole read fails.
  const fs::path latin1 = write("latin1.yaml", "name: caf\xE9\n");
  expect_error(charging::load_ev_config_yaml(latin1), "read vehicle YAML " + latin1.string(),
               "stream did not contain valid UTF-8");
  const fs::path surrogate = write("surrogate.yaml", "name: \xED\xA0\x80\n");  // U+D800 encoded
  expect_error(charging::load_ev_config_yaml(surrogate), "read vehicle YAML " + surrogate.string(),
               "stream did not contain valid UTF-8");
  // The content is kMaxVehicleFileBytes plus 3 bytes ("# " and the newline), just over the limit.
  // The expected message also fixes the limit at 262144.
  const fs::path huge = write("huge.yaml", "# " + std::string(charging::kMaxVehicleFileBytes, 'x') + "\n");
  expect_error(charging::load_ev_config_yaml(huge), "read vehicle YAML " + huge.string(),
               "file is larger than 262144 bytes");
}

TEST_F(VehicleFile, ParseFailuresCarryTheParseContext) {
  const struct {
    const char* text;
    const char* cause;
  } cases[] = {
      {"vehicle_mass_kg: 1800\n---\nvehicle_mass_kg: 1800\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"vehicle_mass_kg: 1800\nvehicle_mass_kg: 1800\n", "duplicate field `vehicle_mass_kg` at line 2 column 1"},
      {"vehicle_mass_kg: ~\n", "invalid type: unit value, expected f32 at line 1 column 18"},
      {"- 1\n- 2\n", "invalid type: sequence, expected struct EvConfig at line 1 column 1"},
      // yaml-cpp alone would hand out empty documents for the stray comma forever
      {",\n", "unexpected character at line 1 column 1"},
      {"vehicle_mass_kg: 1800\n---\n,\n", "unexpected character at line 3 column 1"},
  };
  // Every case reuses the file name v.yaml, so the expected context is the same path each time.
  for (const auto& c : cases) {
    const fs::path p = write("v.yaml", c.text);
    expect_error(charging::load_ev_config_yaml(p), "parse vehicle YAML " + p.string(), c.cause);
  }
}

// Only the context message is checked here, not the cause. The 100000 opening brackets run into
// the nesting limit, and the self-referencing alias under the known key plug_types must still
// fail.
TEST_F(VehicleFile, HostileSyntaxFailsCleanly) {
  for (const std::string& text : {
           std::string("speed_table: {motorway: 1\n"),
           std::string("key: [unclosed\n"),
           std::string("\t- tab indented\n"),
           std::string(100000, '['),
           std::string("plug_types: &x [*x]\n"),  // a sequence holding itself
           std::string("- !+(.,.)\n"),
           std::string("[:\n"),
           std::string("{:\n"),
           std::string("bad YAML: [\n"),
           std::string("a: 1\n---\n,\n"),
       }) {
    const fs::path p = write("v.yaml", text);
    auto r = charging::load_ev_config_yaml(p);
    // substr keeps the failure output short for the 100000-character input.
    ASSERT_FALSE(r.has_value()) << text.substr(0, 40);
    EXPECT_EQ(r.error().message(), "parse vehicle YAML " + p.string());
  }
}

// The YAML parser stops at 500 nested nodes, the top-level mapping counting as one.
TEST_F(VehicleFile, NestingIsBoundedWithAClearMessage) {
  // nested(d) puts d brackets under one unknown key, so the file has d+1 nested nodes counting the
  // top mapping: 498 gives 499 and loads, while 499 gives 500 and fails.
  const auto nested = [](int depth) { return "unknown: " + std::string(depth, '[') + std::string(depth, ']') + "\n"; };
  auto deepest = charging::load_ev_config_yaml(write("ok.yaml", nested(498)));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().full();
  EXPECT_EQ(*deepest, EvConfig::defaults());

  const fs::path p = write("deep.yaml", nested(499));
  expect_error(charging::load_ev_config_yaml(p), "parse vehicle YAML " + p.string(), "nesting deeper than 499 levels");
}

// Unlike the plug_types case above, an alias cycle under an unknown key is skipped without being
// expanded, and defaults result.
TEST_F(VehicleFile, SelfReferenceUnderAnUnknownKeyIsSkipped) {
  auto r = charging::load_ev_config_yaml(write("v.yaml", "a: &x [*x, {b: *x}]\n"));
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(*r, EvConfig::defaults());
}

TEST_F(VehicleFile, PathWithInvalidUtf8IsShownWithReplacementCharacters) {
  // The two bytes \xFF and \xC3 are not valid UTF-8, and each becomes one U+FFFD (EF BF BD) in the
  // message.
  const fs::path p = dir_ / "car\xFF\xC3.yaml";
  expect_error(charging::load_ev_config_yaml(p),
               "read vehicle YAML " + dir_.string() + "/car\xEF\xBF\xBD\xEF\xBF\xBD.yaml",
               "No such file or directory (os error 2)");
}

TEST_F(VehicleFile, NamedVehicleLivesUnderVehicles) {
  write("config/vehicles/compact_ev.yaml", "battery_capacity_kwh: 52\n");
  // A name resolves to <config>/vehicles/<name>.yaml, and a slash in the name reaches into
  // subdirectories.
  auto r = charging::load_ev_config_named(dir_ / "config", "compact_ev");
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->battery_capacity_kwh, 52.0f);

  write("config/vehicles/fleet/van.yaml", "vehicle_mass_kg: 3100\n");
  auto van = charging::load_ev_config_named(dir_ / "config", "fleet/van");
  ASSERT_TRUE(van.has_value()) << van.error().full();
  EXPECT_EQ(van->vehicle_mass_kg, 3100.0f);

  // An absolute name replaces the directory.
  const fs::path elsewhere = write("elsewhere/truck.yaml", "vehicle_mass_kg: 9000\n");
  // Appending an absolute path with std::filesystem's / replaces the left side, so the config
  // directory is ignored.
  auto truck = charging::load_ev_config_named(dir_ / "config", (dir_ / "elsewhere/truck").string());
  ASSERT_TRUE(truck.has_value()) << truck.error().full();
  EXPECT_EQ(truck->vehicle_mass_kg, 9000.0f);

  // The name is used exactly as given: case is kept and the trailing space is not trimmed.
  expect_error(charging::load_ev_config_named(dir_ / "config", "Compact_EV "),
               "read vehicle YAML " + (dir_ / "config/vehicles/Compact_EV .yaml").string(),
               "No such file or directory (os error 2)");
  // A relative directory stays relative in the message.
  expect_error(charging::load_ev_config_named("no_such_config_dir", "compact_ev"),
               "read vehicle YAML no_such_config_dir/vehicles/compact_ev.yaml",
               "No such file or directory (os error 2)");
}

}  // namespace
