#pragma once

// The spine overlay: a coarse layer of node clusters and precomputed
// inter-cluster connections (candidates) built for one particular road graph
// by a separate tool, read once at start-up and shared read-only by every
// routing request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/mapped_file.hpp"
#include "graph/graph.hpp"
#include "graph/grid_subset.hpp"

namespace spine {

inline constexpr std::uint32_t kMagic = 0x4E495053;  // "SPIN" read little-endian
inline constexpr std::uint32_t kVersion = 3;
inline constexpr std::uint64_t kHeaderSize = 64;
inline constexpr std::uint64_t kClusterRecordSize = 32;
inline constexpr std::uint64_t kPortalRecordSize = 24;
inline constexpr std::uint64_t kCandidateRecordSize = 48;

struct ClusterCenter {
  float lat = 0.0f;
  float lon = 0.0f;
  friend bool operator==(const ClusterCenter&, const ClusterCenter&) = default;
};

// A precomputed connection from one cluster to another through the road graph.
// The three costs are in the build tool's own unit; only sums of the same kind
// are ever compared.
struct Candidate {
  std::uint32_t entry_node = 0;
  std::uint32_t exit_node = 0;
  float cost_shortest = 0.0f;
  float cost_car = 0.0f;
  float cost_ev = 0.0f;
  std::uint64_t country_mask = 0;  // bit n: country bit n of graph::country_code_to_bit
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// One entry of a cluster's macro adjacency. `candidate_index` is not checked
// against the candidate table: searches treat an index beyond it as impassable.
struct MacroPair {
  std::uint32_t neighbour_cluster = 0;
  std::uint32_t candidate_index = 0;
  friend bool operator==(const MacroPair&, const MacroPair&) = default;
};

// Node → cluster map with open addressing. Lookups sit inside nearest-node
// filters, so they must be cheap: one multiplicative hash and a short linear
// probe over flat arrays.
class SkeletonMap {
 public:
  // Maps `node` to `cluster`, replacing an earlier mapping of the same node.
  void insert_or_assign(std::uint32_t node, std::uint32_t cluster);
  // Makes room for `count` distinct nodes without rehashing.
  void reserve(std::size_t count);
  std::optional<std::uint32_t> find(std::uint32_t node) const;
  bool contains(std::uint32_t node) const { return find(node).has_value(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // the node 0xFFFFFFFF lives in `max_key_cluster_`
  void grow();
  void rehash(std::size_t capacity);
  std::size_t slot_of(std::uint32_t node) const;

  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> values_;
  std::optional<std::uint32_t> max_key_cluster_;
  std::size_t size_ = 0;
};

class SpineOverlay {
 public:
  // Maps and validates the file against the road graph it must have been
  // built for; only the graph's node and edge counts are read.
  static common::Result<SpineOverlay> open(const std::filesystem::path& path, const graph::MappedGraph& graph);
  static common::Result<SpineOverlay> open(const std::filesystem::path& path, std::uint32_t graph_node_count,
                                           std::uint32_t graph_edge_count);

  std::uint32_t cluster_count() const { return static_cast<std::uint32_t>(cluster_centers_.size()); }
  std::span<const ClusterCenter> cluster_centers() const { return cluster_centers_; }
  std::span<const Candidate> candidates() const { return candidates_; }

  // The (neighbour, candidate) pairs of `cluster` in file order; empty beyond the cluster count.
  std::span<const MacroPair> macro_adjacency(std::uint32_t cluster) const {
    if (cluster >= cluster_count()) return {};
    return std::span<const MacroPair>(macro_pairs_)
        .subspan(macro_offsets_[cluster], macro_offsets_[cluster + 1] - macro_offsets_[cluster]);
  }

  const SkeletonMap& skeleton_map() const { return skeleton_map_; }
  // The skeleton nodes by cell of the road graph's grid, when the overlay
  // was opened against the graph itself (empty, built for no graph, when
  // opened against its counts alone).
  const graph::GridSubset& skeleton_cells() const { return skeleton_cells_; }
  // The cluster of a skeleton node; none for any other node.
  std::optional<std::uint32_t> skeleton_cluster(std::uint32_t node) const { return skeleton_map_.find(node); }
  bool is_skeleton_node(std::uint32_t node) const { return skeleton_map_.contains(node); }

 private:
  std::shared_ptr<const common::MappedFile> file_;  // kept for the overlay's lifetime
  std::vector<ClusterCenter> cluster_centers_;
  std::vector<Candidate> candidates_;
  std::vector<std::size_t> macro_offsets_;  // cluster_count + 1 entries into macro_pairs_
  std::vector<MacroPair> macro_pairs_;
  SkeletonMap skeleton_map_;
  graph::GridSubset skeleton_cells_;
};

}  // namespace spine
