#pragma once

// The routing data of the server: the road graph, the spine overlay built for
// it, and the chargers that charge-stop planning may use. Loaded once at
// start-up, then shared read-only by every request.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "spine/overlay.hpp"
#include "store/charger_overlay.hpp"

namespace spine {

inline constexpr const char* kLogTarget = "orven_router::spine";

// One charger as charge-stop planning sees it, taken unchanged from the
// charger overlay record at the same position.
struct ChargerRecord {
  std::int64_t id = 0;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<float> power_kw;
  std::vector<routing_store::ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;  // "operator" in the file
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated plug codes

  static ChargerRecord from_overlay(const routing_store::ChargerOverlayRecord& record);

  friend bool operator==(const ChargerRecord&, const ChargerRecord&) = default;
};

struct SpineRoutingContext {
  graph::MappedGraph global_graph;
  overlay::SpineOverlay overlay;
  std::vector<ChargerRecord> chargers;  // file order; empty without a charger file

  // Opens the graph, then the overlay (which must match the graph), then the
  // charger file when one is given. Logs the charger count, or that charge
  // stop planning is off.
  static common::Result<SpineRoutingContext> load_with_chargers(
      const std::filesystem::path& graph_path, const std::filesystem::path& overlay_path,
      const std::optional<std::filesystem::path>& charger_path);
};

}  // namespace spine
