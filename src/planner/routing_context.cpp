/*
 * Builds the shared routing context in a fixed order: the graph first, then the overlay opened
 * against that graph, then the optional charger records. Each step that fails returns at once,
 * with its file path added to the error's context, so no partly built context is ever returned.
 */
#include "planner/routing_context.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "store/charger_overlay.hpp"

namespace planner {

common::Result<SpineRoutingContext> SpineRoutingContext::load_with_chargers(
    const std::filesystem::path& graph_path, const std::filesystem::path& overlay_path,
    const std::optional<std::filesystem::path>& charger_path) {
  auto graph = graph::MappedGraph::open(graph_path.string());
  if (!graph) {
    return common::unexpected(
        std::move(graph.error()).context(fmt::format("open global graph {}", graph_path.string())));
  }
  auto spine = spine::SpineOverlay::open(overlay_path, *graph);
  if (!spine) {
    return common::unexpected(
        std::move(spine.error()).context(fmt::format("open spine overlay {}", overlay_path.string())));
  }

  std::vector<store::ChargerRecord> chargers;
  if (charger_path) {
    auto records = store::load_charger_overlay_records(*charger_path);
    if (!records) {
      return common::unexpected(
          std::move(records.error()).context(fmt::format("load charger overlay {}", charger_path->string())));
    }
    chargers.reserve(records->size());
    // Each overlay record is converted to a ChargerRecord in file order.
    for (const auto& record : *records) chargers.push_back(store::ChargerRecord::from_overlay(record));
    common::log::info(kLogTarget, fmt::format("Loaded {} charger records", chargers.size()));
  } else {
    // Without a charger file loading still succeeds, with an empty charger list.
    common::log::info(kLogTarget, "No charger overlay file specified; charge stop planning disabled");
  }

  return SpineRoutingContext{std::move(*graph), std::move(*spine), std::move(chargers)};
}

}  // namespace planner
