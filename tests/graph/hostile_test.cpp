// Damaged files: what open refuses, and what it opens but reads safely.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "fixtures.hpp"

namespace {

using graph_test::five_node_graph;
using test_support::graph_image;
using test_support::open_graph_bytes;

// Reads everything a caller can reach, so the sanitizers see every access.
std::uint64_t sweep(const graph::MappedGraph& g) {
  // The accessors are also called with ids one past the end: node n, edge edge_count() and cell
  // rows*cols.
  std::uint64_t sum = 0;
  const std::uint32_t n = g.node_count();
  for (std::uint32_t v = 0; v <= n; ++v) {
    sum += static_cast<std::uint64_t>(g.node_osm_id(v)) + g.in_main_component(v) + g.node_junction_code(v);
    sum += g.node_exit_ref_label_utf8(v).value_or("").size();
    for (std::uint32_t e : g.out_edge_range(v)) {
      const auto ev = g.edge(e);
      // max(n, 1) keeps the check meaningful when n is 0, since an out-of-range target reads as
      // node 0.
      EXPECT_LT(ev.target, std::max(n, 1u));
      EXPECT_EQ(g.edge_target(e), ev.target);
      // The first edge from v to this target must be this edge or an earlier one, and it must lead
      // to the same node.
      const std::optional<std::uint32_t> first = g.first_edge_between(v, ev.target);
      EXPECT_TRUE(first && *first <= e && g.edge_target(*first) == ev.target);
      // bit_cast adds the float's bits, so a NaN or infinite length still gives a defined sum.
      sum += ev.target + std::bit_cast<std::uint32_t>(ev.length_m) + ev.ref_idx + ev.name_idx;
    }
    for (const auto in : g.reverse_row(v)) {
      EXPECT_LT(in.source, n);
      EXPECT_LT(in.edge, g.edge_count());
      sum += in.source + in.edge;
    }
    // 100 is node 0's OSM id in the fixture.
    sum += g.incoming_edge_idx_from_source_osm(v, 100).value_or(0);
  }
  // Indices 0 to 3 run past every label pool these tests build, which hold at most two labels.
  for (std::uint32_t i = 0; i < 4; ++i) {
    sum += g.ref_label_utf8(i).value_or("").size() + g.name_label_utf8(i).value_or("").size() +
           g.dest_ref_label_utf8(i).value_or("").size();
  }
  // The product is taken in 64 bits so that two large 32-bit grid dimensions cannot overflow
  // before the one-past-the-end cell.
  for (std::uint64_t c = 0; c <= std::uint64_t{g.grid_rows()} * g.grid_cols(); ++c) {
    for (std::uint32_t node : g.grid_cell(c)) {
      EXPECT_LT(node, n);
      sum += node;
    }
  }
  sum += g.edge(g.edge_count()).target;
  EXPECT_EQ(g.edge_target(g.edge_count()), g.edge(g.edge_count()).target);
  return sum;
}

// Each case patches one u32 or one f32 in a copy of the version 3 image, and open must refuse it
// with exactly the given message.
TEST(HostileGraph, BrokenInvariantsAreRefused) {
  struct Case {
    const char* name;
    std::uint64_t pos;
    std::uint32_t value;
    bool is_float;
    float fvalue;
    std::string message;
  };
  // Version 3 five-node layout: node records of 12 bytes from 64 (first_edge
  // at +8: 0, 2, 3, 5, 5), grid node list at 256.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Node k's first_edge sits at 64 + 12k + 8. For example, node 2's sits at 96, and writing 1
  // there falls below node 1's 2. The grid list entry 2 sits at 256 + 4*2. The node count sits at
  // 8, the cell size at 16 and the origin at 20.
  const Case cases[] = {
      {"first node not at edge 0", 64 + 8, 1, false, 0,
       "Graph file corrupt: node 0 has first_edge 1 (previous 0, edge count 6)"},
      {"first_edge goes back", 64 + 24 + 8, 1, false, 0,
       "Graph file corrupt: node 2 has first_edge 1 (previous 2, edge count 6)"},
      {"first_edge beyond the edges", 64 + 48 + 8, 7, false, 0,
       "Graph file corrupt: node 4 has first_edge 7 (previous 5, edge count 6)"},
      {"grid lists a missing node", 256 + 8, 77, false, 0,
       "Graph file corrupt: grid node list entry 2 names node 77 of 5"},
      {"cell size zero", 16, 0, true, 0.0f, "Graph file corrupt: grid cell size 0 is not a finite positive number"},
      {"cell size negative", 16, 0, true, -0.5f,
       "Graph file corrupt: grid cell size -0.5 is not a finite positive number"},
      {"cell size NaN", 16, 0, true, nan, "Graph file corrupt: grid cell size nan is not a finite positive number"},
      {"cell size infinite", 16, 0, true, inf,
       "Graph file corrupt: grid cell size inf is not a finite positive number"},
      {"grid origin NaN", 20, 0, true, nan, "Graph file corrupt: grid origin (nan, 10.95) is not finite"},
      {"edges without nodes", 8, 0, false, 0, "Graph file corrupt: 6 edges but no nodes"},
  };
  const auto file = graph_image(five_node_graph(3));
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so no two damages ever combine in one file.
    auto bytes = file.bytes;
    if (c.is_float) {
      graph_writer::put_f32(bytes, c.pos, c.fvalue);
    } else {
      graph_writer::put_u32(bytes, c.pos, c.value);
    }
    auto g = open_graph_bytes(bytes);
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(g.error().message(), c.message) << c.name;
  }
}

TEST(HostileGraph, OutOfRangeEdgeTargetsReadAsNodeZero) {
  for (std::uint32_t version : {3u, 5u}) {  // rebuilt and embedded reverse adjacency
    auto file = graph_image(five_node_graph(version));
    // Version 3 rebuilds the reverse adjacency and version 5 reads it from the file; both must
    // read the target 99 as node 0.
    graph_writer::put_u32(file.bytes, file.layout.edge_record_pos(4), 99);  // e4: 2→3 becomes 2→99
    auto g = open_graph_bytes(file.bytes);
    ASSERT_TRUE(g) << version;
    EXPECT_EQ(g->edge(4).target, 0u) << version;
    sweep(*g);
  }
  // The rebuilt rows agree with what edge() reads: e4 arrives at node 0.
  auto file = graph_image(five_node_graph(3));
  graph_writer::put_u32(file.bytes, file.layout.edge_record_pos(4), 0xFFFFFFFF);
  auto g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  const auto row = g->reverse_row(0);
  // Node 0 keeps e3 from node 2 and gains the damaged e4. Node 3, whose only incoming edge was e4,
  // is left with none.
  EXPECT_EQ(std::vector<graph::InEdge>(row.begin(), row.end()), (std::vector<graph::InEdge>{{2, 3}, {2, 4}}));
  EXPECT_TRUE(g->reverse_row(3).empty());
}

TEST(HostileGraph, DamagedEmbeddedRowsAreClampedAndSkipped) {
  auto file = graph_image(five_node_graph(5));
  // The reverse section holds six u32 offsets (five nodes plus one) after a 12-byte start, then
  // (source, edge) pairs of 8 bytes each.
  const std::uint64_t offsets = file.layout.rcsr_offset + 12;
  const std::uint64_t pairs = offsets + 4 * 6;
  graph_writer::put_u32(file.bytes, offsets + 4 * 1, 0xFFFFFFF0);  // row 0 runs to the end, row 1 is empty
  graph_writer::put_u32(file.bytes, offsets + 4 * 3, 2);           // row 2 ends before it starts
  graph_writer::put_u32(file.bytes, pairs, 99);                    // a source beyond the nodes
  graph_writer::put_u32(file.bytes, pairs + 8 + 4, 1000);          // an edge beyond the edges
  auto g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  ASSERT_TRUE(graph::embedded_sections(*g).reverse_adjacency_in_file());
  const auto row0 = g->reverse_row(0);
  // Row 0 now spans all six stored pairs; the two damaged ones are skipped.
  EXPECT_EQ(std::vector<graph::InEdge>(row0.begin(), row0.end()),
            (std::vector<graph::InEdge>{{0, 1}, {1, 2}, {4, 5}, {2, 4}}));
  // stored_count still counts the two skipped pairs.
  EXPECT_EQ(row0.stored_count(), 6u);
  EXPECT_TRUE(g->reverse_row(1).empty());
  EXPECT_TRUE(g->reverse_row(2).empty());
  sweep(*g);
}

TEST(HostileGraph, DamagedGridOffsetsAreClamped) {
  auto file = graph_image(five_node_graph(7));
  graph_writer::put_u32(file.bytes, file.layout.grid_cell_offsets_offset, 3);
  graph_writer::put_u32(file.bytes, file.layout.grid_cell_offsets_offset + 4, 0xFFFFFFFF);
  auto g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  // The offsets of cell 0 become [3, 0xFFFFFFFF), so its end is cut to 5 and it holds nodes 3 and
  // 4.
  EXPECT_EQ(g->grid_cell(0).size(), 2u);  // [3, 5): clamped to the node count
  EXPECT_TRUE(g->grid_cell(1).empty());   // beyond the grid
  // Column 1 lies outside the one-column grid.
  EXPECT_TRUE(g->grid_cell(0, 1).empty());
  graph_writer::put_u32(file.bytes, file.layout.grid_cell_offsets_offset, 4);
  graph_writer::put_u32(file.bytes, file.layout.grid_cell_offsets_offset + 4, 1);
  g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  // [4, 1) ends before it starts and reads as empty.
  EXPECT_TRUE(g->grid_cell(0).empty());
}

TEST(HostileGraph, HugeCountsAllocateNothing) {
  auto spec = five_node_graph(7);
  spec.name_labels = {"x"};
  auto file = graph_image(spec);
  // A count of 0xFFFFFFFF at the head of the restriction payload and in the name pool must still
  // open; the pairs then read as empty and the pool as absent.
  graph_writer::put_u32(file.bytes, file.layout.restriction_payload_offset, 0xFFFFFFFF);
  graph_writer::put_u32(file.bytes, file.layout.name_pool_offset + 4, 0xFFFFFFFF);
  auto g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->restriction_pairs().empty());
  EXPECT_FALSE(graph::embedded_sections(*g).name_pool.present);
}

// Every single byte of a complete version 7 file set to 0xFF, and separately
// to 0x00: each damaged file is refused or opens and reads safely.
TEST(HostileGraph, EverySingleByteDamage) {
  auto spec = five_node_graph(7);
  // Every optional section is filled, so each has bytes that can be damaged, including a long
  // length on edge 3 whose own length_dm is 0.
  spec.restriction_pairs = {{0, 1}, {3, 4}};
  spec.restriction_triples = {{100, 101, -102}};
  spec.ref_labels = {"A9"};
  spec.name_labels = {"Ring", "Weg"};
  spec.dest_labels = {"Graz"};
  spec.exit_ref_labels = {"3"};
  spec.nodes[1].exit_ref_idx = 1;
  spec.edges[2].name_idx = 2;
  spec.long_lengths_m = {9000.0f};
  spec.edges[3].long_length = true;
  spec.edges[3].length_dm = 0;
  const auto file = graph_image(spec);
  // A single path is overwritten for each of the two damaged files per byte.
  const std::string path = test_support::temp_path("flip.bin");
  std::uint64_t opened = 0;
  for (std::size_t pos = 0; pos < file.bytes.size(); ++pos) {
    for (std::uint8_t value : {std::uint8_t{0xFF}, std::uint8_t{0x00}}) {
      auto bytes = file.bytes;
      bytes[pos] = value;
      ASSERT_TRUE(graph_writer::write_bytes(path, bytes));
      auto g = graph::MappedGraph::open(path);
      if (g) {
        ++opened;
        sweep(*g);
      }
    }
  }
  // Out of twice the byte count of attempts, more than half must open, so open is not passing the
  // test by refusing nearly everything.
  EXPECT_GT(opened, file.bytes.size());
}

}  // namespace
