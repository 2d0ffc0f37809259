#pragma once

// Clusters that follow the road network. Representatives are spread over the
// region on its most important roads a car can leave both ways; every node
// then belongs to the representative that reaches it first by road (one
// search from all representatives at once), so that a cluster never holds two
// valleys that meet only far away.
//
// Representatives stand only on the public component: the nodes that public
// roads lead to from the best-ranked representative and back. Public roads
// are what links run on, so every cluster can be linked both ways. The rest
// of the main component (pockets behind a gate or a private road: an estate,
// a car park, a home on a private lane) joins the cluster of the
// representative that reaches it first over the roads a route search takes
// away from its ends, so that a route end in a pocket is a skeleton node
// whose cluster is linked, and its search leaves the pocket the way a
// direct search would.
//
// A long one-way stretch (a motorway carriageway between a junction where
// traffic joins and the next where it can leave) is a cluster of its own,
// entered at its first node and left at its last: a route starting on it
// drives on to its end, and one ending on it comes in at its start, instead
// of turning at the next exit to reach a representative behind it.

#include <cstdint>
#include <vector>

#include "graph/graph.hpp"
#include "overlay_build/road_search.hpp"

namespace overlay_build {

// Road tier of a node on a two-way road: 0 trunk (or two-way motorway),
// 1 primary, 2 secondary, 3 tertiary, 4 any other road. A node of the main
// component that a car cannot leave both ways (on a one-way carriageway or
// street) is of tier kOneWay; a node outside the main component has none.
inline constexpr std::uint8_t kOneWay = 5;
inline constexpr std::uint8_t kNoTier = 6;

struct ClusterOptions {
  double spacing_km = 8.0;  // least straight-line distance between two representatives
  // A node of a representative tier farther than this by road from every
  // representative gets one of its own (valleys behind a ridge).
  double cover_km = 16.0;
  std::uint8_t skeleton_tier = kOneWay;  // nodes of this tier or better become skeleton nodes
  double min_stretch_km = 2.0;           // one-way stretches this long or longer are clusters
};

struct Clusters {
  // Area clusters first, one per representative, which they are entered and
  // left at; then the stretches. By cluster:
  std::vector<std::uint32_t> arrival;                 // where the drives into the cluster end
  std::vector<std::uint32_t> departure;               // where the drives out of it begin
  std::vector<std::vector<std::uint32_t>> skeletons;  // ascending node indices
  std::uint32_t area_count = 0;
  // Of the main component: nodes the representatives reach over public
  // roads, and nodes they reach only over private ones (in a cluster all the same).
  std::uint32_t public_nodes = 0;
  std::uint32_t pocket_nodes = 0;
};

// The shortest-distance rows: public roads both ways, and those with the
// private roads as a route search costs them away from its ends.
struct ClusterRows {
  const CostedRows& shortest;
  const CostedRows& shortest_reversed;
  const CostedRows& mid_route;
};

Clusters form_clusters(const graph::MappedGraph& graph, const ClusterRows& rows, const ClusterOptions& options);

}  // namespace overlay_build
