#pragma once

// The charger overlay: an optional JSON array of charging stations, read once
// at start-up. Each record is an object keyed by field name or, compactly, an
// array of its 17 values in file order: id, source, lat, lon, power_kw,
// connector_offers, type2_max_kw, type2_cable_max_kw, operator, network,
// plug_types, is_fast_ac, is_fast_dc, nearest_node_id, nearest_edge_from_node,
// nearest_edge_to_node, edge_offset_m (an offer: plug, count, power_kw).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "store/charger_record.hpp"

namespace store {

// A record of the file: the charger as planning reads it, then the fields
// planning does not read. `source` sits between `id` and `lat` in file order.
struct ChargerOverlayRecord : ChargerRecord {
  std::string source;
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
