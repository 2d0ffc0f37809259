#pragma once

// What the planner tests share: the support names they build graphs with, the
// car profile they route with, overlays beside small hand-made graphs, and a
// search that records its calls. The test files open this namespace.

#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "planner/stitch.hpp"
#include "search/router.hpp"
#include "spine/overlay.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/graph_builder.hpp"
#include "support/temp_files.hpp"

namespace planner_test {

using test_support::GraphBuilder;
using test_support::osm;
using test_support::TempDir;

// A route as the node indices it passes.
using Path = std::vector<std::uint32_t>;

// The car profile that costs an edge by its length.
routing::RoutingProfile car_short();
// The built-in vehicle's profile.
routing::RoutingProfile ev();

// Writes the overlay (its node and edge counts taken from `graph`) into `dir`
// and opens it beside the graph.
spine::SpineOverlay open_overlay(const test_support::TempDir& dir, const spine_writer::OverlayContent& content,
                                 const graph::MappedGraph& graph, const std::string& name = "overlay.bin");

// One recorded call of the graph search.
struct SearchCall {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint64_t max_steps = 0;
  bool has_approach = false;
  std::int64_t approach_osm_id = 0;
  friend bool operator==(const SearchCall&, const SearchCall&) = default;
};

// The real search, each call appended to `calls`.
planner::RouteSearch recording(std::vector<SearchCall>& calls);

}  // namespace planner_test
