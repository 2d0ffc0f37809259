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
#include "store/charger_record.hpp"

namespace planner {

inline constexpr const char* kLogTarget = "orven_router::spine";

struct SpineRoutingContext {
  graph::MappedGraph global_graph;
  spine::SpineOverlay overlay;
  std::vector<store::ChargerRecord> chargers;  // file order; empty without a charger file

  // Opens the graph, then the overlay (which must match the graph), then the
  // charger file when one is given. Logs the charger count, or that charge
  // stop planning is off.
  static common::Result<SpineRoutingContext> load_with_chargers(
      const std::filesystem::path& graph_path, const std::filesystem::path& overlay_path,
      const std::optional<std::filesystem::path>& charger_path);
};

}  // namespace planner
