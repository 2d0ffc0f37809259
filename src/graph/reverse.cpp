/*
 * Builds the reverse adjacency and the main strongly connected component directly from a mapped
 * graph file. ForwardCsr reads node runs and edge targets in place. Both entry points first use
 * tables_fit to check that the node and edge tables lie inside the mapping, and they give empty
 * results otherwise. The reverse adjacency is a counting sort of edges by target. The component is
 * where a forward search over ForwardCsr meets a backward search over the reverse adjacency the
 * caller hands in, both starting from one seed.
 */
#include "graph/reverse.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/log.hpp"
#include "graph/graph.hpp"

namespace graph {
namespace {

// Reads the forward CSR of a mapping that is known to hold the node and edge tables.
class ForwardCsr {
 public:
  ForwardCsr(const std::uint8_t* data, std::uint64_t edges_offset, std::uint32_t n, std::uint32_t m,
             std::uint32_t node_record_size, std::uint32_t edge_record_size)
      : data_(data), edges_(data + edges_offset), n_(n), m_(m), nrs_(node_record_size), ers_(edge_record_size) {}

  std::uint32_t first_edge(std::uint32_t u) const {
    // Node u's first edge index sits at byte 8 of its record, and the records follow the header;
    // tables_fit requires records of at least 12 bytes, so this read stays inside the node table.
    return common::load_u32(data_ + kHeaderSize + std::uint64_t{u} * nrs_ + 8);
  }
  // A run ends where the next node's run starts, and the last node's run ends at m; nothing orders
  // the two, so the loops below clamp the end to m, and an end below the start gives an empty run.
  std::uint32_t run_end(std::uint32_t u) const { return u + 1 < n_ ? first_edge(u + 1) : m_; }
  std::uint32_t target(std::uint32_t e) const {
    const std::uint32_t t = common::load_u32(edges_ + std::uint64_t{e} * ers_);
    // A target outside [0, n) reads as node 0, so callers may index per-node arrays with the
    // result.
    return t < n_ ? t : 0;
  }

  // Calls f(u, e) for every edge of every node run, each edge at most once and
  // within [0, m), even when the runs overlap or run past m.
  template <typename F>
  void for_each_run_edge(F&& f) const {
    std::uint32_t done = 0;  // edges below this were already visited
    for (std::uint32_t u = 0; u < n_; ++u) {
      std::uint32_t b = first_edge(u);
      std::uint32_t e = run_end(u);
      if (e > m_) e = m_;
      // Raising the start to the high-water mark skips edges that an earlier run already covered:
      // runs [0,5) then [3,7) visit 0 to 4, then only 5 and 6.
      if (b < done) b = done;
      for (std::uint32_t j = b; j < e; ++j) f(u, j);
      if (e > done) done = e;
    }
  }

  template <typename F>
  void for_each_out_edge(std::uint32_t u, F&& f) const {
    // The run is clamped only at m and not against other nodes' runs, so overlapping runs may hand
    // the same edge to two nodes.
    std::uint32_t b = first_edge(u);
    std::uint32_t e = run_end(u);
    if (e > m_) e = m_;
    for (std::uint32_t j = b; j < e; ++j) f(j);
  }

 private:
  const std::uint8_t* data_;
  const std::uint8_t* edges_;
  std::uint32_t n_, m_, nrs_, ers_;
};

bool tables_fit(std::span<const std::uint8_t> file, std::uint64_t edges_offset, std::uint32_t n, std::uint32_t m,
                std::uint32_t nrs, std::uint32_t ers) {
  // u32 counts times record sizes below 2^8 cannot overflow 64 bits.
  if (nrs < 12 || ers < 4) return false;
  const std::uint64_t nodes_end = kHeaderSize + std::uint64_t{n} * nrs;
  const std::uint64_t edges_bytes = std::uint64_t{m} * ers;
  // The edge table is checked against the room left after edges_offset instead of adding the two,
  // and the && order ensures that subtraction cannot wrap.
  return nodes_end <= file.size() && edges_offset <= file.size() && edges_bytes <= file.size() - edges_offset;
}

double percent(std::uint64_t part, std::uint32_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

ReverseCsr build_reverse_adjacency_from_mmap(std::span<const std::uint8_t> file, std::uint64_t edges_offset,
                                             std::uint32_t n, std::uint32_t m, std::uint32_t node_record_size,
                                             std::uint32_t edge_record_size) {
  ReverseCsr csr;
  if (!tables_fit(file, edges_offset, n, m, node_record_size, edge_record_size)) return csr;
  const ForwardCsr fwd(file.data(), edges_offset, n, m, node_record_size, edge_record_size);

  csr.offsets.assign(std::size_t{n} + 1, 0);
  // With n == 0, offsets has one slot and every target reads as node 0, so counting would write
  // past it.
  if (n > 0) {
    // Counts land one slot to the right so that the prefix sum turns offsets[v] into row v's
    // start. For example, n = 3 with targets 2, 0, 2 counts [0,1,0,2] and sums to [0,1,1,3].
    for (std::uint32_t j = 0; j < m; ++j) ++csr.offsets[fwd.target(j) + 1];
  }
  for (std::uint32_t v = 0; v < n; ++v) csr.offsets[v + 1] += csr.offsets[v];

  csr.pairs.assign(m, InEdge{});
  // Each row's write position starts at its offset. Every edge is counted once and placed at most
  // once, so no position passes the next row's start. Visiting nodes and edges in increasing order
  // sorts rows by source, then edge.
  std::vector<std::uint32_t> cursor(csr.offsets.begin(), csr.offsets.end() - 1);
  fwd.for_each_run_edge([&](std::uint32_t u, std::uint32_t j) { csr.pairs[cursor[fwd.target(j)]++] = {u, j}; });
  return csr;
}

std::vector<std::uint8_t> compute_main_component_from_mmap(std::span<const std::uint8_t> file,
                                                           std::uint64_t edges_offset, std::uint32_t n, std::uint32_t m,
                                                           std::uint32_t node_record_size,
                                                           std::uint32_t edge_record_size,
                                                           const ReverseAdjacencyView& reverse) {
  common::log::info(kLogTarget, "Computing main strongly connected component...");
  const auto start = std::chrono::steady_clock::now();

  std::vector<std::uint8_t> member;
  std::uint64_t fwd_reach = 0;
  std::uint64_t bwd_reach = 0;
  std::uint64_t size = 0;
  if (n > 0 && tables_fit(file, edges_offset, n, m, node_record_size, edge_record_size)) {
    const ForwardCsr fwd(file.data(), edges_offset, n, m, node_record_size, edge_record_size);

    std::uint32_t seed = 0;
    std::uint32_t best_degree = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t degree = fwd.run_end(i) - fwd.first_edge(i);
      // i == 0 sets the first candidate, and >= lets a later node of equal degree take over.
      if (i == 0 || degree >= best_degree) {
        seed = i;
        best_degree = degree;
      }
    }

    // Each node enters the queue at most once, so an n-slot array is the FIFO.
    std::vector<std::uint32_t> queue(n);
    // Breadth-first search from the seed. Marking before enqueueing gives each node at most one
    // queue slot, and the returned tail counts the nodes reached, seed included.
    auto search = [&](std::vector<std::uint8_t>& marked, auto&& expand) {
      marked.assign(n, 0);
      std::size_t head = 0;
      std::size_t tail = 0;
      marked[seed] = 1;
      queue[tail++] = seed;
      auto visit = [&](std::uint32_t v) {
        if (!marked[v]) {
          marked[v] = 1;
          queue[tail++] = v;
        }
      };
      while (head < tail) expand(queue[head++], visit);
      return tail;
    };

    std::vector<std::uint8_t> forward;
    fwd_reach = search(forward, [&](std::uint32_t u, auto& visit) {
      fwd.for_each_out_edge(u, [&](std::uint32_t j) { visit(fwd.target(j)); });
    });
    std::vector<std::uint8_t> backward;
    bwd_reach = search(backward, [&](std::uint32_t v, auto& visit) {
      for (const InEdge in : reverse.row(v)) visit(in.source);
    });

    member.assign(n, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      // A node that is reached from the seed and also reaches it lies in the seed's strongly
      // connected component.
      member[i] = forward[i] & backward[i];
      size += member[i];
    }
  }

  common::log::info(kLogTarget,
                    fmt::format("Main SCC: {} nodes ({:.1f}%), fwd-reach={}, bwd-reach={}, computed in {:.1f}ms", size,
                                percent(size, n), fwd_reach, bwd_reach, common::log::ms_since(start)));
  return member;
}

}  // namespace graph
