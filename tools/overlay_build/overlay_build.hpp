#pragma once

// Builds a spine overlay for a road graph: clusters of major-road nodes on a
// coarse grid, candidate connections between neighbouring clusters costed by
// real graph searches under each profile kind, and the macro adjacency. Meant
// for benchmarks and demos on synthetic graphs: valid and good enough to carry
// long legs, built in seconds to minutes.

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "spine_writer/spine_writer.hpp"

namespace overlay_build {

struct Options {
  double cell_size_deg = 0.25;  // one cluster per grid cell holding skeleton nodes
  // Besides the eight surrounding cells, each cluster links to this many
  // nearest clusters within `max_link_km`.
  std::uint32_t nearest_links = 4;
  double max_link_km = 120.0;
  std::uint64_t max_steps = 20'000'000;  // budget of each costing search
  std::uint32_t threads = 0;             // 0: one per hardware thread
  // Multiplier of the stored cost_ev. The cluster search estimates in metres
  // whatever the profile, so by default (0) the EV cost is stored in
  // metre-equivalents: divided by the least EV cost a metre can have (the
  // route search's own lower bound per metre for the default vehicle). The
  // estimate then never overstates a chain's cost and the search keeps the
  // cheapest chain instead of the one that merely heads straight for the goal.
  // 1 stores the EV profile's own cost unit.
  double ev_cost_scale = 0.0;
  // Called from the costing threads after each link, with the links costed
  // so far and the links in all; may be empty.
  std::function<void(std::size_t done, std::size_t total)> progress;
};

struct Stats {
  std::uint32_t skeleton_nodes = 0;
  std::uint32_t clusters = 0;
  std::uint32_t links_tried = 0;
  std::uint32_t candidates = 0;
  double ev_cost_scale = 0.0;  // the multiplier used
};

// Skeleton nodes are the main-component nodes of each cell on its most
// important road tier (motorway and trunk, else primary, secondary, tertiary;
// links do not count). Candidate costs run between the clusters'
// representatives (the members nearest their centres); entry and exit nodes
// are the members nearest the midpoint of the two centres on the carriageway
// heading from one cluster to the other. A directed link whose
// searches fail is left out. Candidates mark the countries of the toll edges
// on their electric-vehicle path.
common::Result<spine_writer::OverlayContent> build(const graph::MappedGraph& graph, const Options& options,
                                                   Stats* stats = nullptr);

}  // namespace overlay_build
