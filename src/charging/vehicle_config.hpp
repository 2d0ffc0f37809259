#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "charging/vehicle_checks.hpp"
#include "common/error.hpp"
#include "routing/config.hpp"

namespace charging {

// Vehicle files are a few hundred bytes; anything far larger is refused
// before the YAML reader builds a node tree for it.
inline constexpr std::size_t kMaxVehicleFileBytes = 256 * 1024;

// A vehicle file as read, and what start-up should warn about in it. The
// record is kept as the file gives it whatever the warnings say.
struct VehicleFile {
  routing::EvConfig config;
  std::vector<VehicleFileWarning> warnings;
};

// Reads the vehicle file at `path`. Failures before the text is in memory
// (missing, unreadable, a directory, not UTF-8, too large) carry the context
// "read vehicle YAML <path>"; failures after it "parse vehicle YAML <path>".
// Nothing is logged here.
common::Result<VehicleFile> read_vehicle_file(const std::filesystem::path& path);

// `<config_dir>/vehicles/<name>.yaml`, the name taken exactly as given.
std::filesystem::path named_vehicle_file(const std::filesystem::path& config_dir, std::string_view name);

// The record alone, for callers that have no one to warn; by name, the file
// `named_vehicle_file` gives.
common::Result<routing::EvConfig> load_ev_config_yaml(const std::filesystem::path& path);
common::Result<routing::EvConfig> load_ev_config_named(const std::filesystem::path& config_dir, std::string_view name);

}  // namespace charging
