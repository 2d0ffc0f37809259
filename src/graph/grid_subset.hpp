#pragma once

// Some of the nodes of a road graph's spatial grid, kept cell by cell in the
// order the grid lists them. A nearest-node search for nodes of one rare kind
// (the spine's skeleton nodes, say) scans these instead of testing every node
// of every cell it opens, and meets the kept nodes in the same order.

#include <cstdint>
#include <span>
#include <vector>

#include "graph/graph.hpp"

namespace graph {

class GridSubset {
 public:
  // Kept for no graph.
  GridSubset() = default;

  // The nodes of `graph`'s grid for which `keep(node)` holds, one pass over
  // the grid. Entries naming no node of the graph are left out, as a search
  // over the grid skips them.
  template <typename Keep>
  static GridSubset build(const MappedGraph& graph, Keep&& keep) {
    GridSubset subset;
    subset.graph_instance_ = graph.instance();
    subset.rows_ = graph.grid_rows();
    subset.cols_ = graph.grid_cols();
    const std::uint32_t n = graph.node_count();
    const std::uint64_t cells = std::uint64_t{subset.rows_} * subset.cols_;
    for (std::uint64_t cell = 0; cell < cells; ++cell) {
      const std::size_t before = subset.nodes_.size();
      for (const std::uint32_t node : graph.grid_cell(cell)) {
        if (node < n && keep(node)) subset.nodes_.push_back(node);
      }
      if (subset.nodes_.size() == before) continue;
      subset.cells_.push_back(cell);
      subset.ends_.push_back(subset.nodes_.size());
    }
    return subset;
  }

  // Whether this was built from `graph` (the same open graph, not a copy of its file).
  bool built_for(const MappedGraph& graph) const { return graph_instance_ != 0 && graph_instance_ == graph.instance(); }
  // The kept nodes of a cell; empty beyond the grid.
  std::span<const std::uint32_t> cell(std::uint32_t row, std::uint32_t col) const;

 private:
  std::uint64_t graph_instance_ = 0;
  std::uint32_t rows_ = 0;
  std::uint32_t cols_ = 0;
  std::vector<std::uint64_t> cells_;  // indices (row × cols + column) of the cells with kept nodes, ascending
  std::vector<std::size_t> ends_;     // by entry of cells_: where its nodes end in nodes_
  std::vector<std::uint32_t> nodes_;
};

}  // namespace graph
