#pragma once

// Planned legs against the exact answers: seeded random node pairs a given
// great-circle distance apart, each planned as PlanRoute plans it, beside the
// shortest road distance and, for an electric vehicle, the route a direct
// search with the same profile finds.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "route_quality/common.hpp"

namespace route_quality {

struct LegsOptions {
  std::filesystem::path graph_path;
  std::filesystem::path overlay_path;
  VehicleChoice vehicle;
  std::size_t pairs = 200;
  std::uint64_t seed = 1;
  double min_km = 80.0;
  double max_km = 400.0;
  unsigned threads = 0;  // every core
  std::size_t worst = 5;
  // Of each worst pair, the searches of its plan that drove farthest beyond
  // their straight line, this many.
  std::size_t explain = 3;
};

struct NodePair {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// `count` pairs of distinct routable main-component nodes whose great-circle
// distance lies in [min_km, max_km], the same for the same seed and graph.
// Fails when the graph holds too few such pairs to find them by drawing.
common::Result<std::vector<NodePair>> pick_node_pairs(const graph::MappedGraph& graph, std::size_t count,
                                                      std::uint64_t seed, double min_km, double max_km);

// Measures and prints the report; the last line starts with "summary".
common::Status run_legs(const LegsOptions& options);

}  // namespace route_quality
