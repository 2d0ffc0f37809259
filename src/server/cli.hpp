#pragma once

// The server's command line: long options only (plus -h/--help), each value
// option falling back to its ORVEN_ROUTER_* environment variable and then to
// its default.
//
// `parse_cli` is pure: it never prints and never exits, so every rule can be
// tested in-process. `parse_cli_or_exit` is the thin process wrapper.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace server {

// Used when the compute node runs on the same machine; a deployment with a
// separate compute node sets --compute-node. A literal address keeps the
// default independent of name resolution.
inline constexpr const char* kDefaultComputeNode = "http://127.0.0.1:50051";

inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;

struct Cli {
  std::string listen = "0.0.0.0:50052";
  std::uint64_t gps_max_age_ms = 120000;
  std::uint64_t can_max_age_ms = 300000;
  bool allow_missing_can = false;
  bool distance_only = false;
  std::optional<std::filesystem::path> vehicle_yaml;
  std::optional<std::string> vehicle_name;
  std::filesystem::path config_dir = "config";
  std::optional<std::filesystem::path> spine_global_graph;
  std::optional<std::filesystem::path> spine_overlay;
  double spine_min_trip_km = 80.0;
  std::string compute_node = kDefaultComputeNode;
  std::optional<std::filesystem::path> charger_overlay;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// -h/--help was given: `text` goes to standard output, status 0.
struct HelpRequest {
  std::string text;
};

// The command line or environment is unusable: `message` (ending with a line
// break) goes to standard error, status 2.
struct UsageError {
  std::string message;
};

using CliOutcome = std::variant<Cli, HelpRequest, UsageError>;

// Environment variables by name. Strings are raw operating-system bytes.
using Environment = std::map<std::string, std::string, std::less<>>;

// `args` are the process arguments including the program name at [0].
CliOutcome parse_cli(std::span<const std::string> args, const Environment& env);

// The process's own environment (first definition wins, as with getenv).
Environment process_environment();

// Parses the process's arguments and environment; prints the help and exits
// with status 0, or prints the usage error and exits with status 2.
Cli parse_cli_or_exit(int argc, char** argv);

}  // namespace server
