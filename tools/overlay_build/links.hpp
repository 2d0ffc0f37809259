#pragma once

// Candidate connections between clusters. Each runs between the two
// clusters' representatives, and its costs are those of the best drive
// between exactly these two nodes, so a chain of candidates costs what
// driving it costs and the cluster search compares real drives. A cluster is
// linked to every cluster whose representative lies within the link radius
// by road; a link whose best drive passes another representative under every
// profile is left out, since the chain through that representative costs
// the same. A one-way stretch is linked from its last node to the
// representatives nearest by road ahead of it, and into its first node from
// those nearest behind it; the costs of a link into a stretch include the
// stretch, so that every drive between two clusters' departures is costed.

#include <cstdint>
#include <functional>
#include <vector>

#include "graph/graph.hpp"
#include "overlay_build/clusters.hpp"
#include "overlay_build/road_search.hpp"
#include "spine/overlay.hpp"

namespace overlay_build {

struct LinkOptions {
  double link_km = 90.0;                // road distance within which representatives are linked
  std::uint32_t min_links = 6;          // a cluster reaches at least this many others, however far
  double stretch_link_km = 10.0;        // a stretch links to representatives this near by road ahead and behind
  std::uint32_t stretch_min_links = 4;  // and to at least this many each way
  std::uint32_t threads = 0;            // 0: one per hardware thread
  double ev_cost_scale = 1.0;           // multiplier of the stored EV cost
  std::function<void(std::size_t done, std::size_t total)> progress;
};

// The rows of the three profiles the candidates are costed with.
struct ProfileRows {
  const CostedRows& shortest;
  const CostedRows& timed;
  const CostedRows& ev;
  const CostedRows& shortest_reversed;
};

struct Link {
  std::uint32_t to_cluster = 0;
  spine::Candidate candidate;
};

struct LinkStats {
  std::uint64_t considered = 0;  // representative pairs within reach
  std::uint64_t through = 0;     // left out: passes another representative
};

// Links by cluster, each list in order of the target cluster. Deterministic:
// the same whatever the number of threads.
std::vector<std::vector<Link>> link_clusters(const graph::MappedGraph& graph, const Clusters& clusters,
                                             const ProfileRows& rows, const LinkOptions& options, LinkStats& stats);

}  // namespace overlay_build
