#pragma once

// The road graph's out-rows and in-rows with one profile's edge costs, built
// once at start-up. A search then reads eight bytes per relaxation (the node at
// the far end and the cost the profile gave the edge) instead of decoding a
// 32-byte edge record and costing it, and the backward direction no longer
// jumps from the reverse index to scattered edge records.
//
// Nodes are numbered anew along a space-filling curve, so that nodes near each
// other on the map sit near each other in memory: a search that spreads over a
// region then reads a few compact runs of rows, positions and labels instead of
// pages all over the graph. Rows keep the graph's entry order, and the
// numbering never enters a comparison, so a search makes exactly the same
// moves as it would on the graph's own numbering.
//
// The costs are the profile's own single-precision results, so every sum a
// search forms is what it would be had it costed the edge itself. Two kinds of
// edge cannot be settled ahead: access-restricted ones (their treatment
// depends on the trip's two ends) and toll roads in a country (a request may
// avoid that country's tolls). Their entries point into a small table with
// what the search needs to decide per call. Entries whose cost no search may
// use are kept, marked dropped, so that rows keep the graph's order.

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "routing/profile.hpp"

namespace routing {

class CostedAdjacency {
 public:
  struct Entry {
    std::uint32_t node;       // target of an out-row entry, source of an in-row entry (own numbering)
    std::uint32_t cost_bits;  // see the three kinds below
  };
  // A node's position as the graph file holds it, in degrees, and the cosine
  // of its latitude (std::cos of the latitude times pi/180, in double precision)
  // that every great-circle distance to it needs.
  struct Position {
    float lat;
    float lon;
    double cos_lat;
  };

  // Bits below this are a usable cost (from +0 up to, not including, the
  // impassable cost): positive floats order as their bit patterns do.
  static constexpr std::uint32_t kUsableBelow = std::bit_cast<std::uint32_t>(kImpassable);
  // Bits with the top bit set: an edge whose treatment depends on the call;
  // the low 31 bits index special().
  static constexpr std::uint32_t kPerCall = 0x8000'0000u;
  // Anything else (this value on build): never usable.
  static constexpr std::uint32_t kDropped = 0x7f80'0000u;

  static bool usable(std::uint32_t bits) { return bits < kUsableBelow; }
  static bool per_call(std::uint32_t bits) { return (bits & kPerCall) != 0; }
  static float cost(std::uint32_t bits) { return std::bit_cast<float>(bits); }

  // One pass over the edges and one over the reverse adjacency. Fails for a
  // damaged graph whose reverse adjacency lists more pairs than it has edges,
  // and when more edges need per-call costing than an entry can index; the
  // searches then read the edge records themselves.
  static common::Result<std::shared_ptr<const CostedAdjacency>> build(const graph::MappedGraph& graph,
                                                                      const RoutingProfile& profile);

  // Whether a search with `profile` on `graph` may read these rows: they were
  // built for that graph, and `profile` costs every edge that is not costed per
  // call as the profile they were built from does.
  bool serves(const graph::MappedGraph& graph, const RoutingProfile& profile) const;

  // Between the graph's node indices and the numbering of the rows.
  std::uint32_t own_index(std::uint32_t graph_node) const { return own_index_[graph_node]; }
  std::uint32_t graph_node(std::uint32_t own_index) const { return graph_node_[own_index]; }

  std::uint32_t node_count() const { return node_count_; }
  // Rows and positions by own index.
  Position position(std::uint32_t node) const { return positions_[node]; }
  const Position* position_address(std::uint32_t node) const { return &positions_[node]; }
  std::span<const Entry> out_row(std::uint32_t node) const { return row(out_offsets_, out_, node); }
  std::span<const Entry> in_row(std::uint32_t node) const { return row(in_offsets_, in_, node); }
  // Where a row begins, for a prefetch: one read where the row needs two.
  const Entry* out_row_start(std::uint32_t node) const { return row_start(out_offsets_, out_, node); }
  const Entry* in_row_start(std::uint32_t node) const { return row_start(in_offsets_, in_, node); }
  // What a per-call entry needs: the cost the profile gives the edge before
  // any toll avoidance (bits as in an entry: usable or not), its access code,
  // and the country whose toll avoidance closes it (0: none).
  struct Special {
    std::uint32_t edge;
    std::uint32_t cost_bits;
    std::uint8_t access;
    std::uint8_t toll_country;  // country code of a toll road, 0 otherwise
  };
  const Special& special(std::uint32_t cost_bits) const { return specials_[cost_bits & ~kPerCall]; }

 private:
  CostedAdjacency(const graph::MappedGraph& graph, const RoutingProfile& profile);

  // Offsets hold node_count_ + 1 entries.
  std::span<const Entry> row(const std::vector<std::uint32_t>& offsets, const std::vector<Entry>& entries,
                             std::uint32_t node) const {
    if (node >= node_count_) return {};
    return {entries.data() + offsets[node], entries.data() + offsets[node + 1]};
  }
  const Entry* row_start(const std::vector<std::uint32_t>& offsets, const std::vector<Entry>& entries,
                         std::uint32_t node) const {
    return node < node_count_ ? entries.data() + offsets[node] : entries.data();
  }

  std::uint64_t graph_instance_;
  std::uint32_t node_count_;
  std::uint32_t edge_count_;
  RoutingProfile built_for_;               // without its own rows attached
  std::vector<std::uint32_t> graph_node_;  // own index -> graph node
  std::vector<std::uint32_t> own_index_;   // graph node -> own index
  std::vector<Position> positions_;
  std::vector<std::uint32_t> out_offsets_;
  std::vector<Entry> out_;
  std::vector<std::uint32_t> in_offsets_;
  std::vector<Entry> in_;
  std::vector<Special> specials_;
};

// Builds the graph's rows for `profile` and attaches them to it: the profile as
// the server holds it. On failure the profile is left without rows.
common::Status attach_costed_adjacency(RoutingProfile& profile, const graph::MappedGraph& graph);

}  // namespace routing
