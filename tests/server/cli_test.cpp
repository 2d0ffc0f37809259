/*
 * Tests server::parse_cli, which turns an argument vector and an Environment into a CliOutcome
 * holding a Cli, a UsageError or a HelpRequest. The parse helper prepends a program path so each
 * case lists only its options. defaults() spells out the expected baseline, and each accepted case
 * edits a copy of it. Accepted command lines compare whole structs, with PrintTo making any
 * mismatch readable field by field. Refused ones look for message fragments plus the closing
 * '--help' hint, help cases compare the full text, and the last two tests run parse_cli_or_exit in
 * a child process to check its exit statuses.
 */
#include "server/cli.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace server {

// Readable failures: one line per field.
void PrintTo(const Cli& c, std::ostream* os) {
  // Renders an optional field as "absent" or its quoted text, converting through std::string so
  // one lambda serves every optional field in the format call below.
  const auto opt = [](const auto& v) -> std::string {
    if (!v) return "absent";
    return fmt::format("'{}'", std::string(*v));
  };
  *os << fmt::format(
      "listen='{}' gps={} can={} allow_missing_can={} distance_only={} vehicle_yaml={} vehicle_name={} "
      "config_dir='{}' spine_global_graph={} spine_overlay={} spine_min_trip_km={} compute_node='{}' "
      "charger_overlay={}",
      c.listen, c.gps_max_age_ms, c.can_max_age_ms, c.allow_missing_can, c.distance_only, opt(c.vehicle_yaml),
      opt(c.vehicle_name), c.config_dir.string(), opt(c.spine_global_graph), opt(c.spine_overlay), c.spine_min_trip_km,
      c.compute_node, opt(c.charger_overlay));
}

}  // namespace server

namespace {

using server::Cli;
using server::Environment;
using server::HelpRequest;
using server::UsageError;

// Expected value for the cases where the kilometre option parses to positive or negative infinity.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The program path is prepended because parse_cli reads the first element as the program name, not
// as an option; the environment defaults to an empty one, so a case sees only the variables it
// lists.
server::CliOutcome parse(std::vector<std::string> args, const Environment& env = {}) {
  args.insert(args.begin(), "/usr/local/bin/orven-router-server");
  return server::parse_cli(args, env);
}

// The documented defaults, written out rather than taken from `Cli{}`.
Cli defaults() {
  // Assigning every field over a default-constructed Cli means a field left out here would still
  // compare equal through its initialiser, which is why the test below also checks the literals
  // directly.
  Cli c;
  c.listen = "0.0.0.0:50052";
  c.gps_max_age_ms = 120000;
  c.can_max_age_ms = 300000;
  c.allow_missing_can = false;
  c.distance_only = false;
  c.vehicle_yaml.reset();
  c.vehicle_name.reset();
  c.config_dir = "config";
  c.spine_global_graph.reset();
  c.spine_overlay.reset();
  c.spine_min_trip_km = 80.0;
  c.compute_node = "http://127.0.0.1:50051";
  c.charger_overlay.reset();
  return c;
}

TEST(Cli, DefaultsMatchTheDocumentedValues) {
  // std::get throws if parsing yields a usage error or a help request instead of a Cli, which
  // fails the test.
  const Cli c = std::get<Cli>(parse({}));
  EXPECT_EQ(c, defaults());
  // Guard against a helper that merely mirrors the struct's initialisers.
  EXPECT_EQ(c.listen, "0.0.0.0:50052");
  EXPECT_EQ(c.gps_max_age_ms, 120000u);
  EXPECT_EQ(c.can_max_age_ms, 300000u);
  EXPECT_EQ(c.config_dir, "config");
  EXPECT_EQ(c.spine_min_trip_km, 80.0);
  EXPECT_EQ(c.compute_node, "http://127.0.0.1:50051");
  EXPECT_FALSE(c.vehicle_yaml || c.vehicle_name || c.spine_global_graph || c.spine_overlay || c.charger_overlay);
}

// One accepted command line and environment; expect edits a copy of defaults(), so a case names
// only the fields it changes and an empty lambda demands the defaults unchanged.
struct ParsedCase {
  const char* name;
  std::vector<std::string> args;
  Environment env;
  std::function<void(Cli&)> expect;  // applied to the defaults
};

// The table covers precedence (command line over variable over default), empty text values, both
// value forms, number edge cases and the end-of-options marker; for example "+007" yields 7,
// "1e400" rounds to infinity and "5e-324" keeps the smallest subnormal.
TEST(Cli, AcceptedCommandLines) {
  const std::vector<ParsedCase> cases = {
      {"command line over environment",
       {"--gps-max-age-ms", "7000"},
       {{"ORVEN_ROUTER_GPS_MAX_AGE_MS", "5000"}},
       [](Cli& c) { c.gps_max_age_ms = 7000; }},
      {"environment over default",
       {},
       {{"ORVEN_ROUTER_GPS_MAX_AGE_MS", "5000"}},
       [](Cli& c) { c.gps_max_age_ms = 5000; }},
      {"every variable",
       {},
       {{"ORVEN_ROUTER_LISTEN", "[::1]:9000"},
        {"ORVEN_ROUTER_CAN_MAX_AGE_MS", "0"},
        {"ORVEN_ROUTER_VEHICLE_YAML", "car.yaml"},
        {"ORVEN_ROUTER_VEHICLE_NAME", "compact_ev"},
        {"ORVEN_ROUTER_CONFIG_DIR", "/etc/orven"},
        {"ORVEN_ROUTER_SPINE_GLOBAL_GRAPH", "g.bin"},
        {"ORVEN_ROUTER_SPINE_OVERLAY", "s.bin"},
        {"ORVEN_ROUTER_SPINE_MIN_TRIP_KM", "12.5"},
        {"ORVEN_ROUTER_COMPUTE_NODE", "http://10.0.0.7:50051"},
        {"ORVEN_ROUTER_CHARGER_OVERLAY", "chargers.json"},
        {"ORVEN_ROUTER_GPS_MAX_AGE_MS_EXTRA", "not ours"}},
       [](Cli& c) {
         // The extra variable whose name only begins like a real one is ignored, so gps_max_age_ms
         // keeps its default in this case.
         c.listen = "[::1]:9000";
         // Zero is a valid age limit, not a request for the default.
         c.can_max_age_ms = 0;
         c.vehicle_yaml = "car.yaml";
         c.vehicle_name = "compact_ev";
         c.config_dir = "/etc/orven";
         c.spine_global_graph = "g.bin";
         c.spine_overlay = "s.bin";
         c.spine_min_trip_km = 12.5;
         c.compute_node = "http://10.0.0.7:50051";
         c.charger_overlay = "chargers.json";
       }},
      {"flags have no environment variable",
       {},
       {{"ORVEN_ROUTER_ALLOW_MISSING_CAN", "true"}, {"ORVEN_ROUTER_DISTANCE_ONLY", "1"}},
       [](Cli&) {}},
      {"flags on the command line",
       {"--distance-only", "--allow-missing-can"},
       {},
       [](Cli& c) {
         // Flags are read only from the command line; the case above shows that same-named
         // variables leave both false.
         c.distance_only = true;
         c.allow_missing_can = true;
       }},
      {"empty text variable counts as set",
       {},
       {{"ORVEN_ROUTER_LISTEN", ""}, {"ORVEN_ROUTER_VEHICLE_NAME", ""}, {"ORVEN_ROUTER_COMPUTE_NODE", ""}},
       [](Cli& c) {
         // An empty text variable replaces the default rather than counting as unset; paths refuse
         // empty values instead, as the usage-error table shows.
         c.listen = "";
         c.vehicle_name = "";
         c.compute_node = "";
       }},
      {"empty text after equals", {"--listen="}, {}, [](Cli& c) { c.listen = ""; }},
      {"empty text as next argument", {"--vehicle-name", ""}, {}, [](Cli& c) { c.vehicle_name = ""; }},
      {"value keeps later equals signs",
       {"--compute-node=http://h:1/?a=b"},
       {},
       [](Cli& c) { c.compute_node = "http://h:1/?a=b"; }},
      {"vehicle options beside distance-only",
       {"--vehicle-yaml", "a.yaml", "--vehicle-name=b", "--distance-only"},
       {},
       [](Cli& c) {
         // The parser keeps both vehicle options side by side and accepts them together with
         // --distance-only; it does not choose between them.
         c.vehicle_yaml = "a.yaml";
         c.vehicle_name = "b";
         c.distance_only = true;
       }},
      {"path of arbitrary bytes",
       {"--charger-overlay=\xff\xfe.json"},
       {},
       [](Cli& c) { c.charger_overlay = "\xff\xfe.json"; }},
      {"zero milliseconds", {"--gps-max-age-ms", "0"}, {}, [](Cli& c) { c.gps_max_age_ms = 0; }},
      {"largest unsigned",
       {"--can-max-age-ms=18446744073709551615"},
       {},
       [](Cli& c) { c.can_max_age_ms = 18446744073709551615u; }},
      {"leading zeros and plus", {"--gps-max-age-ms", "+007"}, {}, [](Cli& c) { c.gps_max_age_ms = 7; }},
      {"negative float after equals", {"--spine-min-trip-km=-3"}, {}, [](Cli& c) { c.spine_min_trip_km = -3; }},
      {"negative float as next argument", {"--spine-min-trip-km", "-3"}, {}, [](Cli& c) { c.spine_min_trip_km = -3; }},
      {"float forms", {"--spine-min-trip-km", "2.5E2"}, {}, [](Cli& c) { c.spine_min_trip_km = 250; }},
      {"leading dot", {"--spine-min-trip-km", ".5"}, {}, [](Cli& c) { c.spine_min_trip_km = 0.5; }},
      {"trailing dot", {"--spine-min-trip-km", "7."}, {}, [](Cli& c) { c.spine_min_trip_km = 7; }},
      {"infinity word", {"--spine-min-trip-km", "-Infinity"}, {}, [](Cli& c) { c.spine_min_trip_km = -kInf; }},
      {"overflow rounds to infinity", {"--spine-min-trip-km", "1e400"}, {}, [](Cli& c) { c.spine_min_trip_km = kInf; }},
      {"underflow rounds to zero", {"--spine-min-trip-km", "0.0001e-320"}, {}, [](Cli& c) { c.spine_min_trip_km = 0; }},
      {"subnormal kept",
       {"--spine-min-trip-km", "5e-324"},
       {},
       [](Cli& c) { c.spine_min_trip_km = std::numeric_limits<double>::denorm_min(); }},
      {"end of options marker alone", {"--distance-only", "--"}, {}, [](Cli& c) { c.distance_only = true; }},
  };
  for (const ParsedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cli expected = defaults();
    tc.expect(expected);
    const server::CliOutcome got = parse(tc.args, tc.env);
    // On failure the stream shows the usage message, or the word help when a help request came
    // back instead.
    ASSERT_TRUE(std::holds_alternative<Cli>(got))
        << (std::holds_alternative<UsageError>(got) ? std::get<UsageError>(got).message : std::string("help"));
    EXPECT_EQ(std::get<Cli>(got), expected);
  }
}

// NaN cannot sit in the table because NaN never compares equal, so the Cli comparison would always
// fail; isnan checks it instead. Only bare words are accepted, since "nan(1)" is refused in the
// table below.
TEST(Cli, NotANumberIsPassedOn) {
  for (const char* text : {"nan", "NaN", "-nan"}) {
    const Cli c = std::get<Cli>(parse({"--spine-min-trip-km", text}));
    EXPECT_TRUE(std::isnan(c.spine_min_trip_km)) << text;
  }
}

// A refused input; every fragment must appear in the usage message, alongside the '--help' hint
// the loop checks for every case.
struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  Environment env;
  std::vector<std::string> fragments;  // each must appear in the message
};

TEST(Cli, UsageErrors) {
  // The labels the messages use for the integer option and the floating-point option, reused as
  // fragments below.
  const std::string gps = "'--gps-max-age-ms <GPS_MAX_AGE_MS>'";
  const std::string km = "'--spine-min-trip-km <SPINE_MIN_TRIP_KM>'";
  // The table pins down these rules: no abbreviations or positional arguments; a value option
  // refuses a following argument that starts with '--', even --help; flags and --help refuse an
  // attached value; repeats fail in either form; integers refuse fractions, a minus sign even on
  // zero, blanks and values above 2^64-1; floats refuse hex, blanks and nan payloads; empty paths
  // fail while empty text does not; messages from variables name the variable.
  const std::vector<RefusedCase> cases = {
      {"unknown long option", {"--version"}, {}, {"unknown option '--version'"}},
      {"unknown short option", {"-V"}, {}, {"unknown option '-V'"}},
      {"no abbreviations", {"--list", "x"}, {}, {"unknown option '--list'"}},
      {"unknown with value", {"--colour=always"}, {}, {"unknown option '--colour'"}},
      {"positional", {"serve"}, {}, {"unexpected argument 'serve'"}},
      {"lone dash", {"-"}, {}, {"unexpected argument '-'"}},
      {"positional after marker", {"--", "--listen"}, {}, {"unexpected argument '--listen'"}},
      {"missing value at end", {"--listen"}, {}, {"'--listen <LISTEN>' needs a value"}},
      {"option instead of value", {"--listen", "--distance-only"}, {}, {"'--listen <LISTEN>' needs a value"}},
      {"help instead of value", {"--config-dir", "--help"}, {}, {"'--config-dir <CONFIG_DIR>' needs a value"}},
      {"flag with value", {"--distance-only=true"}, {}, {"'--distance-only' takes no value", "'true'"}},
      {"flag with empty value", {"--allow-missing-can="}, {}, {"'--allow-missing-can' takes no value"}},
      {"help with value", {"--help=all"}, {}, {"'--help' takes no value"}},
      {"text option twice", {"--listen", "a:1", "--listen=b:2"}, {}, {"'--listen <LISTEN>' was given more than once"}},
      {"flag twice", {"--distance-only", "--distance-only"}, {}, {"'--distance-only' was given more than once"}},
      {"fraction for integer", {"--gps-max-age-ms", "1.5"}, {}, {gps, "'1.5'", "not an unsigned decimal integer"}},
      {"negative integer", {"--gps-max-age-ms", "-1"}, {}, {gps, "'-1'", "negative"}},
      {"negative zero integer", {"--gps-max-age-ms=-0"}, {}, {gps, "negative"}},
      {"integer overflow", {"--gps-max-age-ms", "18446744073709551616"}, {}, {gps, "too large"}},
      {"empty integer", {"--gps-max-age-ms="}, {}, {gps, "''"}},
      {"sign alone", {"--gps-max-age-ms=+"}, {}, {gps, "'+'"}},
      {"blank in integer", {"--gps-max-age-ms", " 5"}, {}, {gps}},
      {"word for float", {"--spine-min-trip-km", "far"}, {}, {km, "'far'", "not a decimal floating-point number"}},
      {"hex float", {"--spine-min-trip-km", "0x10"}, {}, {km}},
      {"blank in float", {"--spine-min-trip-km", "1 "}, {}, {km}},
      {"empty exponent", {"--spine-min-trip-km", "1e"}, {}, {km}},
      {"dot alone", {"--spine-min-trip-km=."}, {}, {km}},
      {"nan payload", {"--spine-min-trip-km", "nan(1)"}, {}, {km}},
      {"empty path after equals", {"--charger-overlay="}, {}, {"'--charger-overlay <CHARGER_OVERLAY>'", "empty"}},
      {"empty path as next argument", {"--config-dir", ""}, {}, {"'--config-dir <CONFIG_DIR>'", "empty"}},
      {"empty path in environment",
       {},
       {{"ORVEN_ROUTER_CHARGER_OVERLAY", ""}},
       {"'--charger-overlay <CHARGER_OVERLAY>'", "ORVEN_ROUTER_CHARGER_OVERLAY", "empty"}},
      {"bad number in environment",
       {},
       {{"ORVEN_ROUTER_CAN_MAX_AGE_MS", "abc"}},
       {"'--can-max-age-ms <CAN_MAX_AGE_MS>'", "ORVEN_ROUTER_CAN_MAX_AGE_MS", "'abc'"}},
      {"text not UTF-8",
       {"--vehicle-name", "ev\xff"},
       {},
       {"'--vehicle-name <VEHICLE_NAME>'", "'ev\xEF\xBF\xBD'", "UTF-8"}},
      {"overlong UTF-8", {"--listen=\xC0\xAE"}, {}, {"'--listen <LISTEN>'", "UTF-8"}},
      {"surrogate in UTF-8", {"--listen=\xED\xA0\x80"}, {}, {"UTF-8"}},
      {"beyond U+10FFFF", {"--listen=\xF4\x90\x80\x80"}, {}, {"UTF-8"}},
      {"truncated UTF-8", {"--listen=\xE2\x82"}, {}, {"UTF-8"}},
      {"text variable not UTF-8", {}, {{"ORVEN_ROUTER_COMPUTE_NODE", "\x80"}}, {"ORVEN_ROUTER_COMPUTE_NODE", "UTF-8"}},
      {"error before help is reported", {"--bogus", "--help"}, {}, {"unknown option '--bogus'"}},
  };
  for (const RefusedCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const server::CliOutcome got = parse(tc.args, tc.env);
    // ASSERT ends the whole test at the first case that does not produce a usage error.
    ASSERT_TRUE(std::holds_alternative<UsageError>(got));
    const std::string& message = std::get<UsageError>(got).message;
    for (const std::string& fragment : tc.fragments) {
      EXPECT_NE(message.find(fragment), std::string::npos) << "missing '" << fragment << "' in:\n" << message;
    }
    // Every usage error ends with the pointer to --help, whatever its cause.
    EXPECT_NE(message.find("try '--help'"), std::string::npos) << message;
  }
}

// Pins the whole message layout: an error line naming the value, the option, its variable and the
// reason, then a blank line, the usage line, a blank line and the hint. The valid --listen does
// not stop the invalid variable for another option from failing.
TEST(Cli, UsageMessageFromEnvironmentInFull) {
  const auto got = parse({"--listen", "127.0.0.1:1"}, {{"ORVEN_ROUTER_CAN_MAX_AGE_MS", "abc"}});
  EXPECT_EQ(std::get<UsageError>(got).message,
            "error: invalid value 'abc' for '--can-max-age-ms <CAN_MAX_AGE_MS>' (from environment variable "
            "ORVEN_ROUTER_CAN_MAX_AGE_MS): not an unsigned decimal integer\n"
            "\n"
            "Usage: orven-router-server [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
}

// Compared byte for byte, so any change to an option's order, description, variable or default
// must be mirrored here.
const char* const kHelp =
    "Usage: orven-router-server [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  --listen <LISTEN>\n"
    "      [env: ORVEN_ROUTER_LISTEN] [default: 0.0.0.0:50052]\n"
    "  --gps-max-age-ms <GPS_MAX_AGE_MS>\n"
    "      [env: ORVEN_ROUTER_GPS_MAX_AGE_MS] [default: 120000]\n"
    "  --can-max-age-ms <CAN_MAX_AGE_MS>\n"
    "      [env: ORVEN_ROUTER_CAN_MAX_AGE_MS] [default: 300000]\n"
    "  --allow-missing-can\n"
    "      Allow requests without `vehicle_can_snapshot_unix_ms` (development only)\n"
    "  --distance-only\n"
    "      Use shortest **distance** on corridor + CH instead of default EV energy profile\n"
    "  --vehicle-yaml <VEHICLE_YAML>\n"
    "      Load [`EvConfig`](quarvel_routing::config::EvConfig) from this YAML file (overrides `--vehicle-name`)\n"
    "      [env: ORVEN_ROUTER_VEHICLE_YAML]\n"
    "  --vehicle-name <VEHICLE_NAME>\n"
    "      Load `config/vehicles/<name>.yaml` under `--config-dir` (e.g. `compact_ev`)\n"
    "      [env: ORVEN_ROUTER_VEHICLE_NAME]\n"
    "  --config-dir <CONFIG_DIR>\n"
    "      Base directory for `--vehicle-name` (default: `config` next to cwd)\n"
    "      [env: ORVEN_ROUTER_CONFIG_DIR] [default: config]\n"
    "  --spine-global-graph <SPINE_GLOBAL_GRAPH>\n"
    "      Global `global_routing_graph.bin` for spine-first routing (with `--spine-overlay`)\n"
    "      [env: ORVEN_ROUTER_SPINE_GLOBAL_GRAPH]\n"
    "  --spine-overlay <SPINE_OVERLAY>\n"
    "      `spine_overlay_v1.bin` from `spine-overlay-build` (with `--spine-global-graph`)\n"
    "      [env: ORVEN_ROUTER_SPINE_OVERLAY]\n"
    "  --spine-min-trip-km <SPINE_MIN_TRIP_KM>\n"
    "      Minimum great-circle trip length (km) to try spine-first (default 80)\n"
    "      [env: ORVEN_ROUTER_SPINE_MIN_TRIP_KM] [default: 80]\n"
    "  --compute-node <COMPUTE_NODE>\n"
    "      compute-node gRPC address for GPS + vehicle telemetry subscription\n"
    "      [env: ORVEN_ROUTER_COMPUTE_NODE] [default: http://127.0.0.1:50051]\n"
    "  --charger-overlay <CHARGER_OVERLAY>\n"
    "      `charger-overlay.json` for charge stop planning (optional)\n"
    "      [env: ORVEN_ROUTER_CHARGER_OVERLAY]\n"
    "  -h, --help\n"
    "      Print help\n";

// Help comes back without validating variables (an invalid number and an empty path pass here),
// after other options and before an unknown one; with the "error before help" usage case this
// shows arguments are handled in order and whichever of help or an error comes first decides the
// outcome.
TEST(Cli, HelpText) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
  };
  const std::vector<Case> cases = {
      {"long", {"--help"}, {}},
      {"short", {"-h"}, {}},
      {"environment not validated",
       {"--help"},
       {{"ORVEN_ROUTER_CAN_MAX_AGE_MS", "abc"}, {"ORVEN_ROUTER_CONFIG_DIR", ""}}},
      {"after other options", {"--distance-only", "--listen", "x", "-h"}, {}},
      {"before an unknown option", {"--help", "--bogus"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = parse(tc.args, tc.env);
    ASSERT_TRUE(std::holds_alternative<HelpRequest>(got));
    EXPECT_EQ(std::get<HelpRequest>(got).text, kHelp);
  }
}

// The usage line names the program by the last component of the first argument, so "./build/srv"
// gives "srv"; an empty first argument falls back to the default name.
TEST(Cli, HelpAndUsageNameTheProgramByItsFileName) {
  const std::vector<std::string> help_args = {"./build/srv", "--help"};
  EXPECT_TRUE(std::get<HelpRequest>(server::parse_cli(help_args, {})).text.starts_with("Usage: srv [OPTIONS]\n"));
  const std::vector<std::string> bad_args = {"/opt/orven/bin/router", "-x"};
  EXPECT_NE(std::get<UsageError>(server::parse_cli(bad_args, {})).message.find("\nUsage: router [OPTIONS]\n"),
            std::string::npos);
  const std::vector<std::string> nameless_args = {"", "--help"};
  EXPECT_TRUE(
      std::get<HelpRequest>(server::parse_cli(nameless_args, {})).text.starts_with("Usage: orven-router-server "));
}

// EXPECT_EXIT runs the call in a child process; argv ends with a null pointer as main receives it,
// and the usage error must exit with status 2 with the message on standard error.
TEST(CliProcess, UsageErrorExitsWithStatusTwo) {
  char arg0[] = "orven-router-server";
  char arg1[] = "--version";
  char* argv[] = {arg0, arg1, nullptr};
  EXPECT_EXIT(server::parse_cli_or_exit(2, argv), ::testing::ExitedWithCode(2), "unknown option '--version'");
}

TEST(CliProcess, HelpExitsWithStatusZero) {
  char arg0[] = "orven-router-server";
  char arg1[] = "--help";
  char* argv[] = {arg0, arg1, nullptr};
  // An empty pattern matches any standard error output, so only exit status 0 is checked.
  EXPECT_EXIT(server::parse_cli_or_exit(2, argv), ::testing::ExitedWithCode(0), "");
}

}  // namespace
