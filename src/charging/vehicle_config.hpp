#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "routing/config.hpp"

namespace charging {

// Vehicle files are a few hundred bytes; anything far larger is refused
// before the YAML reader builds a node tree for it.
inline constexpr std::size_t kMaxVehicleFileBytes = 256 * 1024;

// Reads the vehicle file at `path`. Failures before the text is in memory
// (missing, unreadable, a directory, not UTF-8, too large) carry the context
// "read vehicle YAML <path>"; failures after it "parse vehicle YAML <path>".
common::Result<routing::EvConfig> load_ev_config_yaml(const std::filesystem::path& path);

// Reads `<config_dir>/vehicles/<name>.yaml`, the name taken exactly as given.
common::Result<routing::EvConfig> load_ev_config_named(const std::filesystem::path& config_dir, std::string_view name);

}  // namespace charging
