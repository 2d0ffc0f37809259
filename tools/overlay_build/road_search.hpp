#pragma once

// The builder's own view of the road graph: forward rows costed once by a
// profile, and a plain Dijkstra over them that runs from one or many sources
// and stops when told. The builder runs thousands of one-to-many searches, for
// which the server's point-to-point searches are the wrong tool.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "graph/graph.hpp"
#include "routing/profile.hpp"

namespace overlay_build {

inline constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Which access-restricted edges a set of rows holds.
enum class Access {
  // Public roads only: what every drive between two representatives may use.
  Public,
  // Also the private roads a route search takes away from its ends (access
  // codes 1 to 3), at the ten times their cost it counts for them there.
  // Destination-only roads (4) serve only a search's own ends, and 5 to 7
  // no search: both stay out.
  MidRoute,
};

// Out-edges of every node with the profile's cost. Edges no through route may
// use (impassable for the profile, not a number, or under an access
// restriction `access` leaves out) are left out.
struct CostedRows {
  std::vector<std::uint32_t> first;  // node_count + 1 offsets
  std::vector<std::uint32_t> target;
  std::vector<std::uint32_t> edge;  // the graph's edge index
  std::vector<float> cost;

  static CostedRows build(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                          Access access = Access::Public);
  // The same edges in the other direction: the rows of a node are its
  // in-edges, `target` naming where each comes from.
  CostedRows reversed() const;
  std::uint32_t node_count() const { return static_cast<std::uint32_t>(first.size() - 1); }
};

// Scratch of one search thread, reset in O(nodes touched) by a generation
// stamp. Settles nodes in order of cost, ties by node index, so that a
// search's tree depends on nothing but the graph and its sources.
class Dijkstra {
 public:
  explicit Dijkstra(std::uint32_t node_count);

  // Forgets the previous search.
  void start();
  // `owner` is handed down the tree from each source.
  void add_source(std::uint32_t node, std::uint32_t owner);
  // Settles nodes until none is left or `settled(node, cost)` returns false
  // (the node it was called with is settled all the same).
  template <typename Settled>
  void run(const CostedRows& rows, Settled&& settled) {
    while (!queue_.empty()) {
      const auto [cost, node] = queue_.top();
      queue_.pop();
      if (settled_[node] != 0 || cost > cost_[node]) continue;
      settled_[node] = 1;
      for (std::uint32_t i = rows.first[node]; i < rows.first[node + 1]; ++i) relax(rows, node, i);
      if (!settled(node, cost)) return;
    }
  }

  bool is_settled(std::uint32_t node) const { return stamp_[node] == generation_ && settled_[node] != 0; }
  // Of a settled node.
  double cost(std::uint32_t node) const { return cost_[node]; }
  std::uint32_t owner(std::uint32_t node) const { return owner_[node]; }
  // Index into the rows of the edge the tree reaches `node` by; kNone at a source.
  std::uint32_t parent_entry(std::uint32_t node) const { return parent_entry_[node]; }
  std::uint32_t parent_node(std::uint32_t node) const { return parent_node_[node]; }

 private:
  using QueueEntry = std::pair<double, std::uint32_t>;
  bool touch(std::uint32_t node);
  void relax(const CostedRows& rows, std::uint32_t from, std::uint32_t entry);

  std::uint32_t generation_ = 0;
  std::vector<std::uint32_t> stamp_;
  std::vector<std::uint8_t> settled_;
  std::vector<double> cost_;
  std::vector<std::uint32_t> owner_;
  std::vector<std::uint32_t> parent_entry_;
  std::vector<std::uint32_t> parent_node_;
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, std::greater<>> queue_;
};

}  // namespace overlay_build
