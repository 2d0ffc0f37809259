#pragma once

// The charger overlay: an optional JSON array of charging stations, read once
// at start-up. Each record is an object keyed by field name or, compactly, an
// array of its 17 values in declaration order (an offer: 3 values).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace store {

struct ConnectorOffer {
  std::string plug;  // plug code, free text
  std::uint32_t count = 0;
  float power_kw = 0.0f;
  friend bool operator==(const ConnectorOffer&, const ConnectorOffer&) = default;
};

struct ChargerOverlayRecord {
  std::int64_t id = 0;
  std::string source;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;  // JSON key "operator"
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated plug codes
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<std::int64_t> nearest_node_id;
  std::optional<std::int64_t> nearest_edge_from_node;
  std::optional<std::int64_t> nearest_edge_to_node;
  std::optional<float> edge_offset_m;
  friend bool operator==(const ChargerOverlayRecord&, const ChargerOverlayRecord&) = default;
};

// Larger files are refused rather than read: a real overlay of every public
// charger in Europe stays far below this.
inline constexpr std::uint64_t kMaxChargerOverlayBytes = std::uint64_t{1} << 30;

// Containers nested this deep (the top-level array counting as 1) are refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The records of the file in file order, or the first error with its
// position. Records are taken as written: nothing beyond the JSON shape is checked.
common::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::filesystem::path& path);

// The same parse on text already in memory; the error carries no file context.
common::Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(std::string_view json);

}  // namespace store
