// Main component: seed choice, reach counts and membership, computed at open.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "graph/reverse.hpp"

namespace {

using test_support::graph_image;
using test_support::open_graph_bytes;
using ::testing::MatchesRegex;

// A version 3 graph (no embedded indexes) with the given edges, in CSR order.
graph_writer::GraphSpec graph_with(std::uint32_t nodes, std::vector<std::pair<std::uint32_t, std::uint32_t>> edges) {
  graph_writer::GraphSpec spec;
  spec.version = 3;
  for (std::uint32_t i = 0; i < nodes; ++i) spec.add_node(45.0f + 0.001f * static_cast<float>(i), 7.0f, 1000 + i);
  for (auto [s, t] : edges) spec.add_edge(s, t, 10.0);
  return spec;
}

TEST(MainComponent, Cases) {
  struct Case {
    const char* name;
    std::uint32_t nodes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    std::vector<std::uint8_t> members;
    const char* log;
  };
  const Case cases[] = {
      {"single node", 1, {}, {1}, "Main SCC: 1 nodes \\(100\\.0%\\), fwd-reach=1, bwd-reach=1, computed in .*ms"},
      // 3 (3→4, 3→5) and 7 (7→6, 7→5) share the largest out-degree: 7 seeds.
      {"tie goes to the last node",
       8,
       {{3, 4}, {3, 5}, {4, 3}, {6, 7}, {7, 6}, {7, 5}},
       {0, 0, 0, 0, 0, 0, 1, 1},
       "Main SCC: 2 nodes \\(25\\.0%\\), fwd-reach=3, bwd-reach=2, computed in .*ms"},
      // Seed 1 (degree 2); 3 is a dead end, 0 only leads in.
      {"one-way ends",
       4,
       {{0, 1}, {1, 2}, {1, 3}, {2, 1}},
       {0, 1, 1, 0},
       "Main SCC: 2 nodes \\(50\\.0%\\), fwd-reach=3, bwd-reach=3, computed in .*ms"},
      {"no edges: node 0 alone",
       3,
       {},
       {0, 0, 1},  // every degree ties at 0, so the last node seeds
       "Main SCC: 1 nodes \\(33\\.3%\\), fwd-reach=1, bwd-reach=1, computed in .*ms"},
      {"ring",
       3,
       {{0, 1}, {1, 2}, {2, 0}},
       {1, 1, 1},
       "Main SCC: 3 nodes \\(100\\.0%\\), fwd-reach=3, bwd-reach=3, computed in .*ms"},
  };
  for (const auto& c : cases) {
    common::log::Capture capture;
    auto g = open_graph_bytes(graph_image(graph_with(c.nodes, c.edges)).bytes);
    ASSERT_TRUE(g) << c.name;
    for (std::uint32_t v = 0; v < c.nodes; ++v) {
      EXPECT_EQ(g->in_main_component(v), c.members[v] == 1) << c.name << " node " << v;
    }
    const auto infos = graph_test::infos(capture);
    EXPECT_THAT(infos.back(), MatchesRegex(c.log)) << c.name;
    EXPECT_EQ(infos[infos.size() - 2], "Computing main strongly connected component...") << c.name;
  }
}

TEST(MainComponent, UsesTheEmbeddedReverseAdjacency) {
  // Version 4 keeps its RCSR in place; the backward search walks it. The file's
  // rows say nothing reaches node 1, so the seed's component shrinks to itself.
  auto spec = graph_with(3, {{0, 1}, {1, 0}, {1, 2}, {2, 1}});
  spec.version = 4;
  auto file = graph_image(spec);
  // Rows: 0 ← (1,1); 1 ← (0,0), (2,3); 2 ← (1,2). Empty row 1 by moving its start to its end.
  graph_writer::put_u32(file.bytes, file.layout.rcsr_offset + 12 + 4, 3);
  auto g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  ASSERT_TRUE(graph::embedded_sections(*g).reverse_adjacency_in_file());
  EXPECT_TRUE(g->in_main_component(1));
  EXPECT_FALSE(g->in_main_component(0));
  EXPECT_FALSE(g->in_main_component(2));
}

TEST(ReverseAdjacency, BuildFromMapping) {
  // Row offsets and pairs for 0→1, 0→1, 1→1, 2→0 over three nodes.
  auto spec = graph_with(3, {{0, 1}, {0, 1}, {1, 1}, {2, 0}});
  const auto file = graph_image(spec);
  const auto csr = graph::build_reverse_adjacency_from_mmap(file.bytes, file.layout.edges_offset, 3, 4, 12, 14);
  EXPECT_EQ(csr.offsets, (std::vector<std::uint32_t>{0, 1, 4, 4}));
  EXPECT_EQ(csr.pairs, (std::vector<graph::InEdge>{{2, 3}, {0, 0}, {0, 1}, {1, 2}}));
  // Tables that do not fit the mapping give nothing rather than reading past it.
  const auto none = graph::build_reverse_adjacency_from_mmap(file.bytes, file.layout.edges_offset, 3, 1000, 12, 14);
  EXPECT_TRUE(none.offsets.empty());
  EXPECT_TRUE(none.pairs.empty());
}

}  // namespace
