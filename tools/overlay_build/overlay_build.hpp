#pragma once

// Builds a spine overlay for a road graph, so that long legs routed through it
// come out close to the best drive:
//
// - Representatives: nodes on the region's most important roads that a car can
//   leave both ways, at least `spacing_km` apart (a node a route can return
//   through, so that the loops a forced visit makes are removed again).
// - Clusters: every node belongs to the representative that reaches it first
//   by road; a cluster's centre is its representative. Representatives stand
//   on the public component alone (what public roads join both ways), so
//   that every cluster is linked in and out; a pocket of the main component
//   behind a private road joins the cluster whose representative reaches it
//   first over the private roads a route search takes away from its ends. Its skeleton nodes are
//   its two-way nodes down to `skeleton_tier`, so a route's ends meet the
//   skeleton close by and on a road they can drive both ways.
// - Candidates: from each representative to every representative within
//   `link_km` by road, entry and exit being the two representatives and the
//   costs those of the best drive between them under the shortest-distance,
//   travel-time and electric-vehicle profiles. A chain of candidates thus
//   costs exactly what driving it costs, and the cluster search's
//   straight-line estimate between representatives never overstates it.
// - One-way stretches: a carriageway between the junctions where traffic
//   joins and leaves it, at least `min_stretch_km` long, is a cluster of its
//   own. Drives out of it start at its last node, drives into it are costed
//   through to that node, so a route that starts on a motorway drives on to
//   the next exit instead of turning back to a representative behind it.
//
// Deterministic: the same graph and options give the same file, byte for
// byte, whatever the number of threads.

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "spine_writer/spine_writer.hpp"

namespace overlay_build {

struct Options {
  double spacing_km = 8.0;  // least straight-line distance between representatives
  // A node farther than this by road from every representative gets one of
  // its own (a valley that the spacing alone left to its neighbour's).
  double cover_km = 16.0;
  // Lowest road tier whose nodes become skeleton nodes: 0 trunk, 1 primary,
  // 2 secondary, 3 tertiary, 4 every two-way road, 5 every road, one-way
  // carriageways too. With 5 every node a route can start or end at is a
  // skeleton node itself, so no route's end is taken to a skeleton node
  // that is near as the crow flies but far by road.
  std::uint32_t skeleton_tier = 5;
  double link_km = 90.0;        // road distance within which representatives are linked
  std::uint32_t min_links = 6;  // links of a cluster at least, however far
  // One-way stretches (a carriageway between the junctions where traffic
  // joins and leaves it) at least this long are clusters of their own, left
  // at their end and entered at their start.
  double min_stretch_km = 2.0;
  std::uint32_t threads = 0;  // 0: one per hardware thread
  // Multiplier of the stored cost_ev. The cluster search estimates in metres
  // whatever the profile, so by default (0) the EV cost is stored in
  // metre-equivalents: divided by the least EV cost a metre can have (the
  // route search's own lower bound per metre for the default vehicle). The
  // estimate then never overstates a chain's cost and the search keeps the
  // cheapest chain instead of the one that merely heads straight for the goal.
  // 1 stores the EV profile's own cost unit.
  double ev_cost_scale = 0.0;
  // Called from the linking threads after each cluster, with the clusters
  // linked so far and the clusters in all; may be empty.
  std::function<void(std::size_t done, std::size_t total)> progress;
};

struct Stats {
  std::uint32_t skeleton_nodes = 0;
  std::uint32_t clusters = 0;
  std::uint32_t stretch_clusters = 0;  // of them, one-way stretches
  std::uint64_t links_tried = 0;       // representative pairs within reach
  std::uint64_t links_through = 0;     // left out: the drive passes another linked representative
  std::uint32_t candidates = 0;
  double ev_cost_scale = 0.0;  // the multiplier used
  // Main-component nodes the representatives reach over public roads, and
  // those in pockets they reach only over private roads; the rest (behind
  // destination-only or closed roads) are in no cluster.
  std::uint32_t public_nodes = 0;
  std::uint32_t pocket_nodes = 0;
  // Clusters without a link out or without a link in: none unless the region
  // is a single cluster. A route between such a cluster and another fails.
  std::uint32_t unlinked_clusters = 0;
};

common::Result<spine_writer::OverlayContent> build(const graph::MappedGraph& graph, const Options& options,
                                                   Stats* stats = nullptr);

}  // namespace overlay_build
