#pragma once

// Clusters that follow the road network. Representatives are spread over the
// region on its most important roads a car can leave both ways; every node
// then belongs to the representative that reaches it first by road (one
// search from all representatives at once), so that a cluster never holds two
// valleys that meet only far away.

#include <cstdint>
#include <vector>

#include "graph/graph.hpp"
#include "overlay_build/road_search.hpp"

namespace overlay_build {

// Road tier of a node on a two-way road: 0 trunk (or two-way motorway),
// 1 primary, 2 secondary, 3 tertiary, 4 any other road. A node a car cannot
// leave both ways (a one-way carriageway, a one-way street) has none.
inline constexpr std::uint8_t kNoTier = 5;
std::vector<std::uint8_t> two_way_tiers(const graph::MappedGraph& graph, const CostedRows& rows);

struct ClusterOptions {
  double spacing_km = 12.0;  // least straight-line distance between two representatives
  // A node of a representative tier farther than this by road from every
  // representative gets one of its own (valleys behind a ridge).
  double cover_km = 24.0;
  std::uint8_t skeleton_tier = 4;  // nodes of this tier or better become skeleton nodes
};

struct Clusters {
  std::vector<std::uint32_t> representatives;         // by cluster
  std::vector<std::vector<std::uint32_t>> skeletons;  // by cluster, ascending node indices
  std::vector<std::uint32_t> cluster_of_node;         // kNone: in no cluster
};

// `rows` are the shortest-distance rows.
Clusters form_clusters(const graph::MappedGraph& graph, const CostedRows& rows, const ClusterOptions& options);

}  // namespace overlay_build
