#pragma once

// The two indexes a graph file may lack: the reverse adjacency and the main
// strongly connected component. Each is one linear pass over the forward CSR
// read from the mapping; neither recurses nor allocates beyond O(n + m).

#include <cstdint>
#include <span>
#include <vector>

#include "graph/file_layout.hpp"

namespace graph {

// Rows ordered by source node, then edge index. Edges are visited through the
// node runs, each edge at most once, so a damaged first_edge table cannot make
// a row overflow; a target beyond the graph counts as node 0, as MappedGraph::edge
// reads it. Returns empty lists when the node or edge table does not fit in `file`.
ReverseCsr build_reverse_adjacency_from_mmap(std::span<const std::uint8_t> file, std::uint64_t edges_offset,
                                             std::uint32_t node_count, std::uint32_t edge_count,
                                             std::uint32_t node_record_size, std::uint32_t edge_record_size);

// One byte per node, 1 for the members of the strongly connected component
// around the seed (the node of largest out-degree, the last one on ties).
// Logs its start and its result. A graph without nodes has an empty component.
// Expects the first_edge table to be a CSR, as MappedGraph::open checks: with
// overlapping node runs the forward search stays in bounds but may revisit edges.
std::vector<std::uint8_t> compute_main_component_from_mmap(std::span<const std::uint8_t> file,
                                                           std::uint64_t edges_offset, std::uint32_t node_count,
                                                           std::uint32_t edge_count, std::uint32_t node_record_size,
                                                           std::uint32_t edge_record_size,
                                                           const ReverseAdjacencyView& reverse);

}  // namespace graph
