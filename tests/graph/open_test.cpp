// Opening a graph file: the refusals of the header and base layout, and what
// each format version logs and finds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures.hpp"

namespace {

using graph::MappedGraph;
using graph_test::five_node_graph;
using test_support::graph_image;
using test_support::open_graph_bytes;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Builds a bare 64-byte header: four magic bytes, the version as a u32 at offset 4, and every
// other byte zero, so any count the header holds reads as zero.
std::vector<std::uint8_t> header_only(const char* magic, std::uint32_t version) {
  std::vector<std::uint8_t> b(64, 0);
  std::memcpy(b.data(), magic, 4);
  graph_writer::put_u32(b, 4, version);
  return b;
}

TEST(GraphOpen, OperatingSystemFailuresCarryContext) {
  const std::string missing = test_support::temp_path("missing.bin");
  auto r = MappedGraph::open(missing);
  ASSERT_FALSE(r);
  // The chain holds the context message with the path first, then the operating system's text as
  // its cause.
  EXPECT_THAT(r.error().chain(),
              ElementsAre("Failed to open graph file: " + missing, "No such file or directory (os error 2)"));

  // A directory opens but cannot be mapped.
  const std::string dir = test_support::temp_path("dir");
  std::filesystem::create_directory(dir);
  r = MappedGraph::open(dir);
  ASSERT_FALSE(r);
  // Unlike the open failure, the mapping failure's first message carries no path.
  EXPECT_THAT(r.error().chain(), ElementsAre("Failed to memory-map graph file", "No such device (os error 19)"));
}

TEST(GraphOpen, HeaderAndLayoutRefusals) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // Anything under 64 bytes is refused before the magic is read, an empty file included.
  cases.push_back({"empty", {}, "Graph file too small for header (0 bytes)"});
  cases.push_back({"63 bytes", std::vector<std::uint8_t>(63, 0), "Graph file too small for header (63 bytes)"});
  // The refused magic is reported as the decimal value of each byte, so "ABCD" shows as 65 to 68.
  cases.push_back({"bad magic", header_only("ABCD", 1), "Invalid magic bytes: [65, 66, 67, 68]"});
  // Versions 0 and 8 sit just outside the accepted range of 1 to 7.
  cases.push_back({"version 0", header_only("QRVL", 0), "Unsupported graph format version: 0 (expected 1–7)"});
  cases.push_back({"version 8", header_only("QRVL", 8), "Unsupported graph format version: 8 (expected 1–7)"});

  // Five nodes, six edges, one cell, version 1: 64 + 60 + 40 + 84 + 8 + 20 = 276 bytes.
  auto v1 = graph_image(five_node_graph(1)).bytes;
  ASSERT_EQ(v1.size(), 276u);
  // Dropping the final byte leaves the file one byte short of where the base sections end.
  v1.pop_back();
  cases.push_back({"one byte short", v1, "Graph file truncated: 275 bytes, expected at least 276"});

  // Largest counts without overflow: 64 + 68 × (2^32 − 1) + 4 = 68 × 2^32.
  auto huge = header_only("QRVL", 7);
  // Sets the three u32 fields at 8, 12 and 36 to their maximum; the computed end, 68 × 4294967296
  // = 292057776128, still fits in 64 bits and is reported as is.
  for (std::uint64_t pos : {8, 12, 36}) graph_writer::put_u32(huge, pos, 0xFFFFFFFF);
  cases.push_back({"largest counts", huge, "Graph file truncated: 64 bytes, expected at least 292057776128"});

  // A grid of (2^32 − 1)² cells overflows 64 bits: the end saturates.
  auto overflow = header_only("QRVL", 7);
  // With both u32 fields at 28 and 32 at their maximum, the required length exceeds 64 bits, and
  // the message shows 2^64 − 1 instead of a wrapped small value that a 64-byte file might pass.
  for (std::uint64_t pos : {28, 32}) graph_writer::put_u32(overflow, pos, 0xFFFFFFFF);
  cases.push_back(
      {"overflowing grid", overflow, "Graph file truncated: 64 bytes, expected at least 18446744073709551615"});

  // Every refusal here is a single message with no cause, unlike the operating system failures
  // above.
  for (const auto& c : cases) {
    auto r = open_graph_bytes(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_TRUE(r.error().causes().empty()) << c.name;
  }
}

TEST(GraphOpen, ExactBaseLengthOpensAndTrailingBytesAreIgnored) {
  // Runs once with no extra bytes and once with seven junk bytes after the base sections.
  for (std::uint32_t trailing : {0u, 7u}) {
    graph_writer::WriterOptions options;
    options.trailing_bytes = trailing;
    const auto file = graph_image(five_node_graph(2), options);
    ASSERT_EQ(file.bytes.size(), 276u + trailing);
    auto g = open_graph_bytes(file.bytes);
    ASSERT_TRUE(g) << g.error().full();
    EXPECT_EQ(g->node_count(), 5u);
    EXPECT_EQ(g->edge_count(), 6u);
    // base_file_end stays at 276 whatever trails it, so extra bytes neither fail the open nor
    // shift the layout.
    EXPECT_EQ(graph::file_layout(*g).base_file_end, 276u);
  }
}

// Every version opens; what it logs shows which indexes were read in place.
TEST(GraphOpen, EachVersionOpensWithItsIndexes) {
  struct Case {
    std::uint32_t version;
    std::uint32_t node_size, edge_size;
    std::vector<std::string> info_patterns;
  };
  // These are regular expressions, so dots and brackets are escaped; a 276-byte file logs as 0.0
  // MB.
  const std::string opened = "Opened graph: 5 nodes, 6 edges, 1x1 grid, 0 restriction pairs, 0 OSM triples, 0\\.0 MB";
  // Timings are matched as any digits with one decimal, since they vary from run to run.
  const std::string built = "Reverse adjacency built in [0-9]+\\.[0-9]ms";
  const std::string computed =
      "Main SCC: 3 nodes \\(60\\.0%\\), fwd-reach=4, bwd-reach=4, computed in [0-9]+\\.[0-9]ms";
  // Versions 1 to 3 embed neither index, so both are computed at open and logged in five lines.
  const std::vector<std::string> rebuild_all = {opened, "Building reverse adjacency \\(6 edges\\)\\.\\.\\.", built,
                                                "Computing main strongly connected component\\.\\.\\.", computed};
  // Version 4 reads the reverse CSR in place but still computes the component; from 5 on, both are
  // read. The CSR offset grows with the records: 284 + 5 × 4 + 6 × 4 = 328 for version 6, and 328
  // + 5 × 4 + 6 × 14 = 432 for version 7. The bitset always lies 96 bytes past the CSR.
  const Case cases[] = {
      {1, 12, 14, rebuild_all},
      {2, 12, 14, rebuild_all},
      {3, 12, 14, rebuild_all},
      {4,
       12,
       14,
       {opened, "Reverse CSR: mmap-backed at offset 284 \\(zero-copy, 6 edges\\)",
        "Computing main strongly connected component\\.\\.\\.", computed}},
      {5,
       12,
       14,
       {opened, "Reverse CSR: mmap-backed at offset 284 \\(zero-copy, 6 edges\\)",
        "Main SCC: mmap-backed bitset at offset 380 — 3 nodes \\(60\\.0%\\)"}},
      {6,
       16,
       18,
       {opened, "Reverse CSR: mmap-backed at offset 328 \\(zero-copy, 6 edges\\)",
        "Main SCC: mmap-backed bitset at offset 424 — 3 nodes \\(60\\.0%\\)"}},
      {7,
       20,
       32,
       {opened, "Reverse CSR: mmap-backed at offset 432 \\(zero-copy, 6 edges\\)",
        "Main SCC: mmap-backed bitset at offset 528 — 3 nodes \\(60\\.0%\\)"}},
  };
  for (const auto& c : cases) {
    common::log::Capture capture;
    auto g = open_graph_bytes(graph_image(five_node_graph(c.version)).bytes);
    ASSERT_TRUE(g) << c.version << ": " << g.error().full();
    EXPECT_EQ(graph::file_layout(*g).version, c.version);
    EXPECT_EQ(graph::file_layout(*g).node_record_size, c.node_size);
    EXPECT_EQ(graph::file_layout(*g).edge_record_size, c.edge_size);
    // Each embedded section first appears at its own version: reverse adjacency at 4, component
    // bitset at 5, ref pool at 6, name pool at 7.
    EXPECT_EQ(graph::embedded_sections(*g).reverse_adjacency_in_file(), c.version >= 4) << c.version;
    EXPECT_EQ(graph::embedded_sections(*g).main_component_bitset_pos.has_value(), c.version >= 5) << c.version;
    EXPECT_EQ(graph::embedded_sections(*g).ref_pool.present, c.version >= 6) << c.version;
    EXPECT_EQ(graph::embedded_sections(*g).name_pool.present, c.version >= 7) << c.version;
    const auto messages = graph_test::infos(capture);
    // The exact count of info lines also checks that no other info message was logged.
    ASSERT_EQ(messages.size(), c.info_patterns.size()) << c.version;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_THAT(messages[i], MatchesRegex(c.info_patterns[i])) << c.version;
    }
    EXPECT_TRUE(graph_test::warnings(capture).empty()) << c.version;
    // Nodes 0 to 2 form the main component, whether it was computed or read from the bitset.
    for (std::uint32_t node = 0; node < 5; ++node) EXPECT_EQ(g->in_main_component(node), node <= 2) << node;
  }
}

TEST(GraphOpen, FileSizeIsLoggedInMegabytes) {
  graph_writer::WriterOptions options;
  // Pads the file to 3 × 1048576 / 2 = 1572864 bytes, which logs as 1.5, so MB here means 1048576
  // bytes.
  options.trailing_bytes = 3 * 1048576 / 2 - 276;  // 1.5 MB in all
  common::log::Capture capture;
  auto g = open_graph_bytes(graph_image(five_node_graph(1), options).bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(graph_test::infos(capture).front(),
            "Opened graph: 5 nodes, 6 edges, 1x1 grid, 0 restriction pairs, 0 OSM triples, 1.5 MB");
}

TEST(GraphOpen, GraphWithoutNodesOpensWithEmptyComponent) {
  // A default spec has no nodes and no edges; only the version is set.
  graph_writer::GraphSpec spec;
  spec.version = 3;
  common::log::Capture capture;
  auto g = open_graph_bytes(graph_image(spec).bytes);
  ASSERT_TRUE(g) << g.error().full();
  EXPECT_EQ(g->node_count(), 0u);
  EXPECT_EQ(graph::embedded_sections(*g).main_component_size, 0u);
  // Node 0 does not exist, so the lookup answers false.
  EXPECT_FALSE(g->in_main_component(0));
  // With zero nodes, the share is logged as 0.0% rather than failing on a division by zero.
  EXPECT_THAT(graph_test::infos(capture).back(),
              MatchesRegex("Main SCC: 0 nodes \\(0\\.0%\\), fwd-reach=0, bwd-reach=0, computed in .*ms"));
}

TEST(GraphOpen, MovedGraphKeepsItsMapping) {
  auto opened = open_graph_bytes(graph_image(five_node_graph(7)).bytes);
  ASSERT_TRUE(opened);
  MappedGraph moved = std::move(*opened);
  // The moved-to graph still reads node data through the mapping it took over.
  EXPECT_EQ(moved.node_osm_id(2), -102);
  // The moved-from graph stays usable and reports an empty graph.
  EXPECT_EQ(opened->node_count(), 0u);
  EXPECT_TRUE(opened->out_edge_range(0).empty());
}

}  // namespace
