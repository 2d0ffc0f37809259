/*
 * Tests reading the spine overlay file. Each test builds `OverlayContent`, encodes it with
 * `spine_writer`, optionally corrupting it through `Damage` fields, writes it into the fixture's
 * temporary directory and opens it with `SpineOverlay::open`. The tests check the writer's section
 * offsets, the loaded clusters, candidates, adjacency and skeleton, and the exact error text for
 * each broken part in the order the reader checks them. They also cover truncation, the 8-byte
 * alignment of the adjacency section, what the reader tolerates, member lists that overlap,
 * `SkeletonMap` on its own, and random byte damage.
 */
#include "spine/overlay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/temp_files.hpp"

namespace {

using spine::Candidate;
using spine::MacroPair;
using spine::SpineOverlay;
using spine_writer::Damage;
using spine_writer::OverlayContent;

// Default counts passed to `open`, which compares them with the counts stored in the file's
// header.
constexpr std::uint32_t kNodes = 10;
constexpr std::uint32_t kEdges = 20;

// Three clusters, two portals, three candidates. Hand-computed layout:
// header 0..64, cluster table 64..160, six members 160..184, portals
// 184..232, candidates 232..376 (already a multiple of 8), list count at 376,
// lists 380..424.
OverlayContent small_overlay() {
  // The layout follows from the sizes these counts produce: 32 bytes per cluster entry, 4 per
  // member, 24 per portal, 48 per candidate, and 4 for each list's pair count plus 8 per pair. For
  // example, the lists take 12 + 20 + 12 = 44 bytes, from 380 to 424.
  OverlayContent c;
  c.node_count = kNodes;
  c.edge_count = kEdges;
  // Nodes 1 and 2 fall in cluster 0, nodes 3 to 5 in cluster 1 and node 6 in cluster 2; nodes 0,
  // 7, 8 and 9 belong to no cluster.
  c.clusters = {{47.0f, 8.0f, {1, 2}}, {47.5f, 8.5f, {3, 4, 5}}, {48.0f, 9.0f, {6}}};
  c.portal_count = 2;
  c.candidates = {
      {.entry_node = 1, .exit_node = 3, .cost_shortest = 10.0f, .cost_car = 20.0f, .cost_ev = 30.0f},
      {.entry_node = 4,
       .exit_node = 6,
       .cost_shortest = 1.5f,
       .cost_car = 2.5f,
       .cost_ev = 3.5f,
       .country_mask = (1ull << 4) | (1ull << 45)},
      {.entry_node = 6, .exit_node = 2, .cost_shortest = 7.0f, .cost_car = 8.0f, .cost_ev = 9.0f},
  };
  // Each pair is {neighbour cluster, candidate index}. For example, cluster 0 reaches cluster 1
  // through candidate 0 (node 1 to node 3), and cluster 2 reaches cluster 0 through candidate 2.
  c.macro_adjacency = {{{1, 0}}, {{2, 1}, {0, 0}}, {{0, 2}}};
  return c;
}

class OverlayFileTest : public ::testing::Test {
 protected:
  // `counter_` gives every file written in one test its own name, so a test can open several files
  // side by side.
  std::filesystem::path write_bytes(const std::vector<std::uint8_t>& bytes) {
    // Formatted in one step: GCC 12 at -O3 takes `"f" + std::to_string(...)`
    // for a copy of unbounded size (a false -Wstringop-overflow).
    const auto path = dir_ / fmt::format("f{}.bin", counter_++);
    EXPECT_TRUE(spine_writer::write_file(path, bytes).has_value());
    return path;
  }

  // With the default empty `Damage`, the file is a valid encoding of `content`.
  common::Result<SpineOverlay> open_encoded(const OverlayContent& content, const Damage& damage = {},
                                            std::uint32_t nodes = kNodes, std::uint32_t edges = kEdges) {
    return SpineOverlay::open(write_bytes(spine_writer::encode(content, damage).bytes), nodes, edges);
  }

  std::string error_of(const OverlayContent& content, const Damage& damage = {}, std::uint32_t nodes = kNodes,
                       std::uint32_t edges = kEdges) {
    // Turning success into "loaded" lets one string comparison cover both good and broken files.
    auto r = open_encoded(content, damage, nodes, edges);
    if (r) return "loaded";
    return r.error().full();
  }

  // `tmp_` must be declared before `dir_`, because `dir_` is initialised from it and members are
  // initialised in declaration order.
  test_support::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  int counter_ = 0;
};

// These are the offsets worked out in the comment on `small_overlay`. The file ends exactly at the
// last list, with no trailing bytes.
TEST_F(OverlayFileTest, WriterLaysOutSectionsWhereTheFormatPutsThem) {
  const auto enc = spine_writer::encode(small_overlay());
  EXPECT_EQ(enc.layout.members, 160u);
  EXPECT_EQ(enc.layout.portals, 184u);
  EXPECT_EQ(enc.layout.candidates, 232u);
  EXPECT_EQ(enc.layout.macro_adjacency, 376u);
  EXPECT_EQ(enc.layout.end, 424u);
  ASSERT_EQ(enc.bytes.size(), 424u);
  EXPECT_EQ(std::string(enc.bytes.begin(), enc.bytes.begin() + 4), "SPIN");
}

TEST_F(OverlayFileTest, LoadsClustersCandidatesAdjacencyAndSkeleton) {
  auto r = open_encoded(small_overlay());
  ASSERT_TRUE(r.has_value()) << r.error().full();
  const SpineOverlay& o = *r;
  EXPECT_EQ(o.cluster_count(), 3u);
  EXPECT_EQ(o.cluster_centers()[1], (spine::ClusterCenter{47.5f, 8.5f}));
  ASSERT_EQ(o.candidates().size(), 3u);
  // The country mask of bits 4 and 45 reads back as 0x2000'0000'0010.
  EXPECT_EQ(o.candidates()[1], (Candidate{4, 6, 1.5f, 2.5f, 3.5f, 0x2000'0000'0010ull}));
  const auto adj1 = o.macro_adjacency(1);
  EXPECT_EQ(std::vector<MacroPair>(adj1.begin(), adj1.end()), (std::vector<MacroPair>{{2, 1}, {0, 0}}));
  // Index 3 equals the cluster count; the reader returns an empty list for it rather than failing.
  EXPECT_TRUE(o.macro_adjacency(3).empty());

  // Nodes in no member list map to nullopt, including node 0 and nodes 7 to 9.
  const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> skeleton = {
      {0, std::nullopt}, {1, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}, {7, std::nullopt}, {9, std::nullopt}};
  for (const auto& [node, cluster] : skeleton) EXPECT_EQ(o.skeleton_cluster(node), cluster) << "node " << node;
  // The six member nodes give six entries in the skeleton map.
  EXPECT_EQ(o.skeleton_map().size(), 6u);
}

// The error chain holds the open context first and the operating system's message second.
TEST_F(OverlayFileTest, MissingFileIsAnIoErrorUnderTheOpenContext) {
  const auto path = dir_ / "absent.bin";
  auto r = SpineOverlay::open(path, kNodes, kEdges);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"open spine overlay " + path.string(),
                                                         "No such file or directory (os error 2)"}));
}

// This overload of `open` takes its node and edge counts from the mapped graph rather than from
// arguments.
TEST_F(OverlayFileTest, ChecksTheCountsOfTheOpenedGraph) {
  // A 3 x 3 grid: 9 nodes, 2 x 6 links both ways = 24 edges.
  const auto graph_path = dir_ / "grid.bin";
  ASSERT_TRUE(graph_writer::write_graph_file(graph_path.string(), graph_writer::grid_graph({.rows = 3, .cols = 3})));
  auto graph = graph::MappedGraph::open(graph_path.string());
  ASSERT_TRUE(graph.has_value()) << graph.error().full();

  OverlayContent content = small_overlay();
  content.node_count = 9;
  content.edge_count = 24;
  const auto matching = write_bytes(spine_writer::encode(content).bytes);
  EXPECT_TRUE(SpineOverlay::open(matching, *graph).has_value());

  content.node_count = 10;
  auto other = SpineOverlay::open(write_bytes(spine_writer::encode(content).bytes), *graph);
  ASSERT_FALSE(other.has_value());
  // The message lists the overlay's counts first and then the graph's.
  EXPECT_EQ(other.error().full(), "spine overlay does not match loaded graph (overlay nodes 10 edges 24, graph 9 24)");
}

TEST_F(OverlayFileTest, EmptyFileIsTooSmall) {
  auto r = SpineOverlay::open(write_bytes({}), kNodes, kEdges);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"spine overlay file too small"}));
}

struct LoadErrorCase {
  std::string name;
  OverlayContent content;
  Damage damage;
  std::string message;
  std::uint32_t graph_nodes = kNodes;
};

// Each case damages one part of an otherwise valid file, so every check before the one it targets
// still passes and the message names that check.
TEST_F(OverlayFileTest, LoadErrorsInCheckOrder) {
  OverlayContent header_only;  // no clusters: a bare 64-byte header and an empty list count
  header_only.node_count = kNodes;
  header_only.edge_count = kEdges;

  OverlayContent shifted = small_overlay();
  shifted.node_count = 11;

  OverlayContent bad_entry = small_overlay();
  bad_entry.candidates[1].entry_node = 10;
  OverlayContent bad_exit = small_overlay();
  bad_exit.candidates[2].exit_node = 0xFFFFFFFF;
  OverlayContent bad_neighbour = small_overlay();
  bad_neighbour.macro_adjacency[1][1].neighbour_cluster = 3;

  // Two cases need a note: portals at count 11 need 264 bytes from offset 184, ending at 448, past
  // 424; the offset near 2^64 plus cluster 0's two members (8 bytes) wraps around and is reported
  // as out of range.
  const std::vector<LoadErrorCase> cases = {
      {"63 bytes", small_overlay(), {.truncate_to = 63}, "spine overlay file too small"},
      {"NIPS", small_overlay(), {.magic = 0x5350494E}, "spine overlay: bad magic (expected SPIN)"},
      {"version 2", small_overlay(), {.version = 2}, "spine overlay: unsupported format version 2"},
      {"version 4294967295",
       small_overlay(),
       {.version = 0xFFFFFFFF},
       "spine overlay: unsupported format version 4294967295"},
      {"built for 11 nodes",
       shifted,
       {},
       "spine overlay does not match loaded graph (overlay nodes 11 edges 20, graph 10 20)"},
      {"graph of 9 nodes",
       small_overlay(),
       {},
       "spine overlay does not match loaded graph (overlay nodes 10 edges 20, graph 9 20)",
       9},
      {"zero clusters", header_only, {.truncate_to = 64}, "spine overlay: invalid members section"},
      // 1000 clusters need 32,064 bytes; the file has 1000.
      {"cluster table past the end",
       header_only,
       {.cluster_count = 1000, .trailing_bytes = 932},
       "spine overlay: truncated cluster table"},
      {"empty list offset past the end",
       small_overlay(),
       {.members_offset = {{2, 100'000}}, .member_count = {{2, 0}}},
       "spine overlay: cluster members out of range"},
      {"list end overflows 64 bits",
       small_overlay(),
       {.members_offset = {{0, 0xFFFF'FFFF'FFFF'FFFCull}}},
       "spine overlay: cluster members out of range"},
      {"all lists inside the header",
       small_overlay(),
       {.members_offset = {{0, 64}, {1, 64}, {2, 64}}},
       "spine overlay: invalid members section"},
      {"portals past the end", small_overlay(), {.portal_count = 11}, "spine overlay: truncated portals"},
      {"candidates past the end",
       small_overlay(),
       {.candidate_count = 5},
       "spine overlay: truncated candidate records"},
      {"candidate entry at node count",
       bad_entry,
       {},
       "spine overlay: candidate 1 node out of range (entry 10 exit 6, node count 10)"},
      {"candidate exit far out",
       bad_exit,
       {},
       "spine overlay: candidate 2 node out of range (entry 6 exit 4294967295, node count 10)"},
      {"no room for the list count", small_overlay(), {.truncate_to = 379}, "spine overlay: missing macro adjacency"},
      {"list count 4 for 3 clusters",
       small_overlay(),
       {.macro_list_count = 4},
       "spine overlay: macro adj cluster count mismatch 4 vs 3"},
      {"pair count cut", small_overlay(), {.truncate_to = 382}, "spine overlay: truncated macro adjacency"},
      {"pairs cut", small_overlay(), {.truncate_to = 391}, "spine overlay: truncated macro adjacency pairs"},
      {"last list's pairs cut",
       small_overlay(),
       {.truncate_to = 423},
       "spine overlay: truncated macro adjacency pairs"},
      {"neighbour equal to C",
       bad_neighbour,
       {},
       "spine overlay: macro adjacency of cluster 1 names cluster 3 (cluster count 3)"},
  };
  // Only the "graph of 9 nodes" case changes the node count passed to `open`.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.content, c.damage, c.graph_nodes), c.message) << c.name;
  }
}

// At each cut the file ends exactly where the named section starts. At 380 the first list's pair
// count is missing; at 384 its pair is missing; at 392 the first list is complete and the second
// list's count is cut.
TEST_F(OverlayFileTest, TruncationAtEachSectionBoundaryNamesTheCutSection) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "spine overlay file too small"},
      {64, "spine overlay: truncated cluster table"},
      {160, "spine overlay: cluster members out of range"},
      {184, "spine overlay: truncated portals"},
      {232, "spine overlay: truncated candidate records"},
      {376, "spine overlay: missing macro adjacency"},
      {380, "spine overlay: truncated macro adjacency"},
      {384, "spine overlay: truncated macro adjacency pairs"},
      {392, "spine overlay: truncated macro adjacency"},
  };
  for (const auto& [length, message] : cases) {
    EXPECT_EQ(error_of(small_overlay(), {.truncate_to = length}), message) << "cut at " << length;
  }
  // Every shorter file fails, whatever byte it ends on.
  for (std::uint64_t length = 0; length < 424; ++length) {
    // Every length below 424 also fails, including lengths that fall inside a section rather than
    // on its boundary.
    EXPECT_FALSE(open_encoded(small_overlay(), {.truncate_to = length}).has_value()) << "cut at " << length;
  }
}

// 96 is the 64-byte header plus one 32-byte cluster entry; 214 members take 856 bytes; there are
// no portals.
TEST_F(OverlayFileTest, MacroAdjacencyStartsAtTheNextMultipleOfEight) {
  // One cluster of 214 members and one candidate: the candidate table ends at
  // 96 + gap + 856 + 48, i.e. at 1000 without a gap and at 1001 with one.
  OverlayContent c;
  c.node_count = kNodes;
  c.edge_count = kEdges;
  c.clusters = {{0.0f, 0.0f, std::vector<std::uint32_t>(214, 5)}};
  c.candidates = {{.entry_node = 5, .exit_node = 5}};
  c.macro_adjacency = {{{0, 0}}};

  EXPECT_EQ(spine_writer::encode(c).layout.macro_adjacency, 1000u);
  EXPECT_EQ(error_of(c, {.macro_padding = 0}), "loaded");
  EXPECT_EQ(spine_writer::encode(c, {.member_gap = 1}).layout.macro_adjacency, 1008u);
  EXPECT_EQ(error_of(c, {.member_gap = 1}), "loaded");
  // Written unpadded at 1001, the count is still read at 1008, where the last
  // byte of the pair count (0) and the first three of the neighbour (0) sit.
  EXPECT_EQ(error_of(c, {.member_gap = 1, .macro_padding = 0}),
            "spine overlay: macro adj cluster count mismatch 0 vs 1");

  // Small overlay shifted by one byte: unpadded, the count read at 384 is
  // byte 384 = 0 (top of pair count 1) then 01 00 00 (neighbour 1) = 256.
  EXPECT_EQ(error_of(small_overlay(), {.member_gap = 1, .macro_padding = 0}),
            "spine overlay: macro adj cluster count mismatch 256 vs 3");
  // Any gap from 0 to 7 loads, because the writer pads to the next multiple of 8 and the reader
  // rounds up to the same offset.
  for (std::uint64_t gap = 0; gap < 8; ++gap) {
    EXPECT_EQ(error_of(small_overlay(), {.member_gap = gap}), "loaded") << "gap " << gap;
  }
}

// With no portals and no candidates, both sections are empty and take no bytes.
TEST_F(OverlayFileTest, NoPortalsNoCandidatesPutsAdjacencyAfterMembersRoundedUp) {
  OverlayContent c;
  c.node_count = kNodes;
  c.edge_count = kEdges;
  c.clusters = {{0.0f, 0.0f, {3}}};  // members 96..100, adjacency at 104
  EXPECT_EQ(spine_writer::encode(c).layout.macro_adjacency, 104u);
  auto r = open_encoded(c);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  EXPECT_EQ(r->skeleton_cluster(3), 0u);
  EXPECT_TRUE(r->candidates().empty());
  // Written at 100, the reader looks at 104 and finds the empty list's count 0.
  EXPECT_EQ(error_of(c, {.macro_padding = 0}), "spine overlay: macro adj cluster count mismatch 0 vs 1");
}

TEST_F(OverlayFileTest, LenientPartsOfTheFormat) {
  // A list inside the header is read as node indices, unchecked against the
  // node count: the magic and the version become skeleton nodes of cluster 0.
  {
    auto r = open_encoded(small_overlay(), {.members_offset = {{0, 0}}});
    ASSERT_TRUE(r.has_value()) << r.error().full();
    // Cluster 0's two entries read the magic and the version from the header, and map those values
    // to cluster 0.
    EXPECT_EQ(r->skeleton_cluster(spine::kMagic), 0u);
    // The other clusters keep their own member lists, so node 3 is still in cluster 1 and node 1
    // has no cluster.
    EXPECT_EQ(r->skeleton_cluster(3), 1u);
    EXPECT_EQ(r->skeleton_cluster(1), std::nullopt);
  }
  // A node listed in clusters 0 and 2 belongs to cluster 2.
  {
    OverlayContent c = small_overlay();
    c.clusters[2].members = {6, 2};
    auto r = open_encoded(c);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->skeleton_cluster(2), 2u);
    // Node 1 is listed only in cluster 0, so it stays there.
    EXPECT_EQ(r->skeleton_cluster(1), 0u);
  }
  // A pair naming candidate K loads as written.
  {
    OverlayContent c = small_overlay();
    // Candidate index 3 equals the candidate count. Unlike neighbour clusters, a pair's candidate
    // index is not checked against the candidate table.
    c.macro_adjacency[0] = {{1, 3}, {2, 0xFFFFFFFF}};
    auto r = open_encoded(c);
    ASSERT_TRUE(r.has_value()) << r.error().full();
    EXPECT_EQ(r->macro_adjacency(0)[0], (MacroPair{1, 3}));
    EXPECT_EQ(r->macro_adjacency(0)[1], (MacroPair{2, 0xFFFFFFFF}));
  }
  // Trailing bytes after the last list are ignored.
  EXPECT_EQ(error_of(small_overlay(), {.trailing_bytes = 13}), "loaded");
}

TEST_F(OverlayFileTest, OverlappingListsClaimingMoreThanTheFileAreRefused) {
  // Twenty clusters all naming the six member slots: 120 members in 1,036 bytes load...
  OverlayContent c = small_overlay();
  Damage d;
  for (std::uint32_t i = 3; i < 20; ++i) c.clusters.push_back({0.0f, 0.0f, {}});
  c.macro_adjacency.resize(20);
  for (std::uint32_t i = 0; i < 20; ++i) {
    d.members_offset.push_back({i, 64 + 32 * 20});
    d.member_count.push_back({i, 6});
  }
  auto r = open_encoded(c, d);
  ASSERT_TRUE(r.has_value()) << r.error().full();
  // Node 6 is in every list, and the last list read, cluster 19, wins.
  EXPECT_EQ(r->skeleton_cluster(6), 19u);
  // ...but 20 lists of all 64 members claim 5,120 bytes of a 1,268-byte file.
  c.clusters[0].members = std::vector<std::uint32_t>(60, 1);
  // Cluster 0 now holds 60 members, which with clusters 1 and 2 makes 64 real member slots. Every
  // list claims all 64, so 20 × 64 = 1280 members are measured against the 1268-byte file size.
  for (auto& [cluster, count] : d.member_count) count = 64;
  const auto bytes = spine_writer::encode(c, d).bytes;
  ASSERT_EQ(bytes.size(), 1268u);
  auto refused = SpineOverlay::open(write_bytes(bytes), kNodes, kEdges);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().full(), "spine overlay: member lists overlap beyond the file (1280 members in 1268 bytes)");
}

TEST(SkeletonMap, GrowsOverwritesAndKeepsTheLargestNode) {
  spine::SkeletonMap map;
  EXPECT_EQ(map.find(0), std::nullopt);
  // 5,000 spread-out nodes, node 2654435761 k mod 2^32 in cluster k mod 13,
  // then the first 1,000 moved to cluster 99.
  const auto node_of = [](std::uint32_t k) { return static_cast<std::uint32_t>(2654435761u * k); };
  // An odd multiplier is a bijection modulo 2^32, so the 5,000 keys are distinct. Node 0 is among
  // them (`node_of(0)`).
  for (std::uint32_t k = 0; k < 5000; ++k) map.insert_or_assign(node_of(k), k % 13);
  for (std::uint32_t k = 0; k < 1000; ++k) map.insert_or_assign(node_of(k), 99);
  map.insert_or_assign(0xFFFFFFFFu, 7);
  // Assigning an existing key again replaces its cluster without adding an entry.
  map.insert_or_assign(0xFFFFFFFFu, 8);
  // 5,000 distinct nodes plus 0xFFFFFFFF make 5,001 entries; the 1,000 moves to cluster 99 added
  // none.
  EXPECT_EQ(map.size(), 5001u);
  const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> cases = {
      {node_of(0), 99},
      {node_of(999), 99},
      {node_of(1000), 1000 % 13},
      {node_of(4999), 4999 % 13},
      {node_of(5000), std::nullopt},
      {0xFFFFFFFFu, 8},
      {1, std::nullopt},
  };
  for (const auto& [node, cluster] : cases) EXPECT_EQ(map.find(node), cluster) << node;
}

TEST_F(OverlayFileTest, RandomByteDamageNeverReadsOutsideTheFile) {
  const auto valid = spine_writer::encode(small_overlay()).bytes;
  // A fixed seed makes the 3,000 damaged files the same on every run.
  std::mt19937_64 rng(20260214);
  int loaded = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    auto bytes = valid;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) {
      // Aim at the header and the counts half of the time: that is where damage changes the parse.
      const std::size_t at = (rng() & 1) ? rng() % 32 : rng() % bytes.size();
      bytes[at] = static_cast<std::uint8_t>(rng());
    }
    // About one file in four is also cut to a random length, which may be zero.
    if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
    auto r = SpineOverlay::open(write_bytes(bytes), kNodes, kEdges);
    // For every damaged file that still loads, candidate nodes must be below the node count and
    // adjacency neighbours below the cluster count.
    if (!r) continue;
    ++loaded;
    for (const Candidate& cand : r->candidates()) {
      EXPECT_LT(cand.entry_node, kNodes);
      EXPECT_LT(cand.exit_node, kNodes);
    }
    for (std::uint32_t cl = 0; cl < r->cluster_count(); ++cl) {
      for (const MacroPair& p : r->macro_adjacency(cl)) EXPECT_LT(p.neighbour_cluster, r->cluster_count());
    }
  }
  // Guards against every damaged file failing, which would leave the range checks above
  // unexercised.
  EXPECT_GT(loaded, 0);
}

}  // namespace
