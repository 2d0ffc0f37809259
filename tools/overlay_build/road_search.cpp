/*
 * Builds the costed rows the overlay builder searches over, and the Dijkstra steps that walk them.
 * CostedRows::build turns each node's graph out-edges into one compressed row, dropping the edges
 * that the access mode or the profile rule out. reversed regroups those same entries by target, so
 * a search can run against traffic. A Dijkstra is made once at the graph's node count and reused:
 * each search calls start, then add_source for every source, then run, while touch lazily resets a
 * node's slots the first time the current generation reaches it.
 */
#include "overlay_build/road_search.hpp"

#include <cmath>

#include "search/search_common.hpp"

namespace overlay_build {

CostedRows CostedRows::build(const graph::MappedGraph& graph, const routing::RoutingProfile& profile, Access access) {
  CostedRows rows;
  const std::uint32_t n = graph.node_count();
  rows.first.reserve(std::size_t{n} + 1);
  // The leading 0 and one push per node keep first at node_count + 1 entries, even for nodes whose
  // row stays empty.
  rows.first.push_back(0);
  for (std::uint32_t v = 0; v < n; ++v) {
    for (const std::uint32_t e : graph.out_edge_range(v)) {
      const graph::EdgeView edge = graph.edge(e);
      // Targets past the node count are skipped, so every kept target can index the per-node
      // arrays.
      if (edge.target >= n) continue;
      const bool private_road = search::is_private_road(edge.access);
      // Public edges always pass; any other edge passes only in MidRoute rows and only if it is a
      // private road, so destination-only and closed edges enter neither set.
      if (edge.access != graph::kAccessPublic && !(access == Access::MidRoute && private_road)) continue;
      float cost = profile.compute_cost_inline(edge);
      // The negated comparison also drops NaN costs, since NaN fails every comparison.
      if (!(cost >= 0.0f) || cost >= routing::kImpassable) continue;
      if (private_road) cost *= static_cast<float>(search::kPrivateRoadCostFactor);
      rows.target.push_back(edge.target);
      rows.edge.push_back(e);
      rows.cost.push_back(cost);
    }
    rows.first.push_back(static_cast<std::uint32_t>(rows.target.size()));
  }
  return rows;
}

CostedRows CostedRows::reversed() const {
  const std::uint32_t n = node_count();
  CostedRows rows;
  rows.first.assign(std::size_t{n} + 1, 0);
  // Each target's in-edges are counted one slot ahead, and the prefix sum turns the counts into
  // offsets: in-degrees 2, 0, 1 give first = 0, 2, 2, 3.
  for (const std::uint32_t t : target) ++rows.first[t + 1];
  for (std::uint32_t v = 0; v < n; ++v) rows.first[v + 1] += rows.first[v];
  rows.target.resize(target.size());
  rows.edge.resize(edge.size());
  rows.cost.resize(cost.size());
  // fill holds the next free slot of each target's row; walking the sources in index order leaves
  // every reversed row ordered by source node.
  std::vector<std::uint32_t> fill(rows.first.begin(), rows.first.end() - 1);
  for (std::uint32_t v = 0; v < n; ++v) {
    for (std::uint32_t i = first[v]; i < first[v + 1]; ++i) {
      const std::uint32_t slot = fill[target[i]]++;
      rows.target[slot] = v;
      rows.edge[slot] = edge[i];
      rows.cost[slot] = cost[i];
    }
  }
  return rows;
}

Dijkstra::Dijkstra(std::uint32_t node_count)
    : stamp_(node_count, 0),
      settled_(node_count, 0),
      cost_(node_count, 0.0),
      owner_(node_count, kNone),
      parent_entry_(node_count, kNone),
      parent_node_(node_count, kNone) {}

bool Dijkstra::touch(std::uint32_t node) {
  // A node already stamped in this generation keeps its state; the return value tells whether it
  // was reset.
  if (stamp_[node] == generation_) return false;
  stamp_[node] = generation_;
  settled_[node] = 0;
  cost_[node] = std::numeric_limits<double>::infinity();
  owner_[node] = kNone;
  parent_entry_[node] = kNone;
  parent_node_[node] = kNone;
  return true;
}

void Dijkstra::add_source(std::uint32_t node, std::uint32_t owner) {
  touch(node);
  // A node already at cost 0, such as a source added twice, keeps its first owner.
  if (cost_[node] <= 0.0) return;
  cost_[node] = 0.0;
  owner_[node] = owner;
  queue_.push({0.0, node});
}

void Dijkstra::start() {
  queue_ = {};
  if (++generation_ == 0) {
    // After 2^32 searches the stamps wrap: forget them all once.
    std::fill(stamp_.begin(), stamp_.end(), 0);
    // Restarting at 1 keeps every zeroed stamp different from the live generation.
    generation_ = 1;
  }
}

void Dijkstra::relax(const CostedRows& rows, std::uint32_t from, std::uint32_t entry) {
  const std::uint32_t to = rows.target[entry];
  touch(to);
  // Costs are never negative, so a settled node cannot improve.
  if (settled_[to] != 0) return;
  const double cost = cost_[from] + static_cast<double>(rows.cost[entry]);
  // Equal costs keep the first parent: the tree is the order of the rows.
  if (!(cost < cost_[to])) return;
  cost_[to] = cost;
  // Each reached node inherits the owner of the node it was reached from, so owners spread outward
  // from the sources.
  owner_[to] = owner_[from];
  parent_entry_[to] = entry;
  parent_node_[to] = from;
  // Older, costlier entries for the same node stay in the queue; run skips them because their cost
  // is above cost_.
  queue_.push({cost, to});
}

}  // namespace overlay_build
