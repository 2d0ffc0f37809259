// The optional chain behind the base sections: RCSR and MCCM used in place or
// rebuilt, and the label pools found through the MCCM header.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "graph/sections.hpp"

namespace {

using graph_test::five_node_graph;
using graph_test::open_with_capture;
using test_support::graph_image;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A copy with the u32 at `pos` replaced by `value`, or, for `pos` 0, with the
// last byte cut off.
std::vector<std::uint8_t> damaged(std::vector<std::uint8_t> bytes, std::uint64_t pos, std::uint32_t value) {
  // Pos 0 doubles as the signal to cut instead of patch. The vector is taken by value, so each
  // case damages its own copy and the caller's image stays whole for the next case.
  if (pos != 0) {
    graph_writer::put_u32(bytes, pos, value);
  } else {
    // Losing one byte leaves the last section one byte short. For the version 4 image that is the
    // RCSR (file end 368); for version 5 it is the one-byte bitset.
    bytes.pop_back();
  }
  return bytes;
}

// Which of these four pools reach the file depends on the version and on the writer options. The
// LabelPools cases show version 5 with none, version 6 with TREF only and version 7 with all four.
graph_writer::GraphSpec labelled_graph(std::uint32_t version) {
  auto spec = five_node_graph(version);
  spec.ref_labels = {"A9", "B2"};
  spec.name_labels = {"Hauptstraße", "Ring"};
  spec.dest_labels = {"München", "Salzburg"};
  spec.exit_ref_labels = {"12"};
  return spec;
}

// Version 4 five-node layout: base 276, empty payload 8 bytes, RCSR 284..368.
TEST(EmbeddedRcsr, WithoutOffsetBuildsSilently) {
  graph_writer::WriterOptions options;
  // With no RCSR offset in the header there is nothing to validate, so the reverse adjacency is
  // rebuilt without a warning. The six edges in the info line are the five-node graph's forward
  // edges.
  options.write_rcsr = false;
  auto r = open_with_capture(graph_image(five_node_graph(4), options).bytes);
  ASSERT_TRUE(r.graph);
  EXPECT_FALSE(graph::embedded_sections(*r.graph).reverse_adjacency_in_file());
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_THAT(r.infos, Contains("Building reverse adjacency (6 edges)..."));
}

TEST(EmbeddedRcsr, DamagedSectionIsRebuiltWithWarning) {
  struct Case {
    const char* name;
    std::uint64_t pos;  // u32 patch position; 0 = cut the file instead
    std::uint32_t value;
    std::uint64_t rcsr_offset = 284;
  };
  // Each case breaks one check. The last row offset sits after the 12-byte header (magic, n, m) at
  // index n: 284 + 12 + 5 × 4 = 316, and it must hold m = 6.
  const Case cases[] = {
      {"magic", 284, 0x52534358},             // "XCSR"
      {"node count", 288, 6},                 // n is 5
      {"edge count", 292, 7},                 // m is 6
      {"last row offset", 284 + 12 + 20, 5},  // must equal m
      {"section cut short", 0, 0},
  };
  const auto file = graph_image(five_node_graph(4));
  // 368 is where the RCSR ends, so the version 4 file ends with it and the cut case truncates
  // exactly that section.
  ASSERT_EQ(file.bytes.size(), 368u);
  for (const auto& c : cases) {
    auto r = open_with_capture(damaged(file.bytes, c.pos, c.value));
    ASSERT_TRUE(r.graph) << c.name;
    EXPECT_FALSE(graph::embedded_sections(*r.graph).reverse_adjacency_in_file()) << c.name;
    // Whichever check fails, the warning names only the section's offset. The rebuild then shows
    // up in the info log as for a file without the section.
    EXPECT_THAT(r.warnings,
                ElementsAre("V4+ graph: embedded reverse CSR at offset 284 invalid; rebuilding from forward CSR"))
        << c.name;
    EXPECT_THAT(r.infos, Contains("Building reverse adjacency (6 edges)...")) << c.name;
  }
}

TEST(EmbeddedRcsr, OffsetsBeyondTheFileAreInvalid) {
  // The header's u64 at 56 is the RCSR offset, as the first warning echoes. The three values cover
  // the old MCCM start in this 381-byte version 5 image, a position far past the end, and one so
  // close to 2^64 that adding anything overflows.
  for (std::uint64_t offset : {368ull, 1ull << 40, ~0ull - 3}) {
    auto bytes = graph_image(five_node_graph(5)).bytes;
    graph_writer::put_u64(bytes, 56, offset);
    auto r = open_with_capture(bytes);
    ASSERT_TRUE(r.graph) << offset;
    // A bad RCSR offset also moves where the MCCM is looked for, so both sections fail and two
    // warnings follow.
    ASSERT_EQ(r.warnings.size(), 2u) << offset;
    EXPECT_EQ(r.warnings[0], "V4+ graph: embedded reverse CSR at offset " + std::to_string(offset) +
                                 " invalid; rebuilding from forward CSR");
    // The MCCM position follows the offset (held at 2^64 − 1 on overflow).
    const std::uint64_t mccm = offset > ~0ull - 84 ? ~0ull : offset + 84;
    EXPECT_EQ(r.warnings[1], "V5 graph " + r.path + ": embedded main SCC at offset " + std::to_string(mccm) +
                                 " invalid; computing at open");
  }
}

// Version 5 five-node layout: RCSR 284..368, MCCM 368, bitset 380..381.
TEST(EmbeddedMccm, DamagedSectionIsComputedWithWarning) {
  struct Case {
    const char* name;
    std::uint64_t pos;  // u32 patch position; 0 = cut the file instead
    std::uint32_t value;
  };
  const Case cases[] = {
      {"magic", 368, 0x4D43434E},  // "NCCM"
      {"node count", 372, 4},
      {"byte length one too many", 376, 2},
      {"bitset cut off", 0, 0},
  };
  const auto file = graph_image(five_node_graph(5));
  // 381 = 368 + 12 header bytes (magic, node count, byte length at 368, 372, 376) + 1 bitset byte,
  // since five nodes fit in one byte.
  ASSERT_EQ(file.bytes.size(), 381u);
  for (const auto& c : cases) {
    auto r = open_with_capture(damaged(file.bytes, c.pos, c.value));
    ASSERT_TRUE(r.graph) << c.name;
    // No bitset position means membership was recomputed. The computed main component of this
    // graph has three nodes, whichever check failed.
    EXPECT_FALSE(graph::embedded_sections(*r.graph).main_component_bitset_pos) << c.name;
    EXPECT_THAT(r.warnings,
                ElementsAre("V5 graph " + r.path + ": embedded main SCC at offset 368 invalid; computing at open"))
        << c.name;
    EXPECT_THAT(r.infos, Contains("Computing main strongly connected component...")) << c.name;
    EXPECT_EQ(graph::embedded_sections(*r.graph).main_component_size, 3u) << c.name;
  }
}

TEST(EmbeddedMccm, IsFoundEvenWhenTheRcsrBeforeItFails) {
  auto bytes = graph_image(five_node_graph(5)).bytes;
  // Only the RCSR's edge count is broken. The MCCM is still found with its bitset at 380, so its
  // position does not hinge on the RCSR passing its checks.
  graph_writer::put_u32(bytes, 292, 7);  // RCSR edge count
  auto r = open_with_capture(bytes);
  ASSERT_TRUE(r.graph);
  EXPECT_FALSE(graph::embedded_sections(*r.graph).reverse_adjacency_in_file());
  EXPECT_EQ(graph::embedded_sections(*r.graph).main_component_bitset_pos, 380u);
  EXPECT_THAT(r.warnings, ElementsAre("V4+ graph: embedded reverse CSR at offset 284 invalid; rebuilding from forward "
                                      "CSR"));
}

TEST(EmbeddedMccm, BitsAreReadInPlace) {
  // The file's bitset rules membership, whatever the edges say.
  auto spec = five_node_graph(5);
  // Membership is set for nodes 3 and 4 only: 2 of 5 nodes gives the 40.0% in the info line.
  spec.main_component = std::vector<std::uint8_t>{0, 0, 0, 1, 1};
  auto r = open_with_capture(graph_image(spec).bytes);
  ASSERT_TRUE(r.graph);
  EXPECT_THAT(r.infos, Contains("Main SCC: mmap-backed bitset at offset 380 — 2 nodes (40.0%)"));
  for (std::uint32_t node = 0; node < 5; ++node) EXPECT_EQ(r.graph->in_main_component(node), node >= 3) << node;
}

TEST(LabelPools, ChainLosesEveryPoolBehindAFailedSection) {
  struct Case {
    const char* name;
    std::uint32_t version;
    graph_writer::WriterOptions options;
    const char* damage;  // which section's magic to break, "" for none
    bool ref, name_pool, dest, exit_ref;
  };
  graph_writer::WriterOptions no_name;
  no_name.write_name_pool = false;
  graph_writer::WriterOptions no_ref;
  no_ref.write_ref_pool = false;
  graph_writer::WriterOptions no_rcsr;
  no_rcsr.write_rcsr = false;
  // Pools are chained in the order TREF, TNAM, TDST, exit refs, after the MCCM. A pool the writer
  // left out is skipped and the chain continues, but a pool with a bad magic ends the chain for
  // every pool behind it. Without TREF, or with the MCCM or the whole chain gone, no pool is
  // found.
  const Case cases[] = {
      {"v7 complete", 7, {}, "", true, true, true, true},
      {"v6 has TREF only", 6, {}, "", true, false, false, false},
      {"v5 has none", 5, {}, "", false, false, false, false},
      {"v7 without TNAM", 7, no_name, "", true, false, true, true},
      {"v7 TNAM magic damaged", 7, {}, "name", true, false, false, false},
      {"v7 TDST magic damaged", 7, {}, "dest", true, true, false, false},
      {"v7 TREF magic damaged", 7, {}, "ref", false, false, false, false},
      {"v7 without TREF", 7, no_ref, "", false, false, false, false},
      {"v7 MCCM byte length wrong", 7, {}, "mccm", false, false, false, false},
      {"v6 MCCM byte length wrong", 6, {}, "mccm", false, false, false, false},
      {"v7 without chain", 7, no_rcsr, "", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto file = graph_image(labelled_graph(c.version), c.options);
    const std::string damage = c.damage;
    // Overwriting the first byte of a pool's magic is enough to make its probe fail.
    if (damage == "name") graph_writer::put_u8(file.bytes, file.layout.name_pool_offset, 'X');
    if (damage == "dest") graph_writer::put_u8(file.bytes, file.layout.dest_pool_offset, 'X');
    if (damage == "ref") graph_writer::put_u8(file.bytes, file.layout.ref_pool_offset, 'X');
    // MCCM + 8 is the bitset byte-length field. Five nodes need one byte, so 2 makes the section
    // invalid.
    if (damage == "mccm") graph_writer::put_u32(file.bytes, file.layout.mccm_offset + 8, 2);
    auto r = open_with_capture(file.bytes);
    ASSERT_TRUE(r.graph) << c.name;
    EXPECT_EQ(graph::embedded_sections(*r.graph).ref_pool.present, c.ref) << c.name;
    EXPECT_EQ(graph::embedded_sections(*r.graph).name_pool.present, c.name_pool) << c.name;
    EXPECT_EQ(graph::embedded_sections(*r.graph).dest_pool.present, c.dest) << c.name;
    EXPECT_EQ(graph::embedded_sections(*r.graph).exit_ref_pool.present, c.exit_ref) << c.name;
    // Label lookups follow the descriptors: with a pool absent they return no value instead of
    // reading stray bytes.
    EXPECT_EQ(r.graph->ref_label_utf8(2).has_value(), c.ref) << c.name;
    EXPECT_EQ(r.graph->dest_ref_label_utf8(1).has_value(), c.dest) << c.name;
  }
}

TEST(LabelPools, DescriptorPositionsAndFound) {
  // Version 7 five-node layout: bitset at 528, so TREF at 529 with two labels
  // "A9", "B2": offsets at 537, payload at 549, 4 bytes, ending at 553.
  auto r = open_with_capture(graph_image(labelled_graph(7)).bytes);
  ASSERT_TRUE(r.graph);
  const auto& ref = graph::embedded_sections(*r.graph).ref_pool;
  // Magic at 529 and count at 533 put the offsets at 537. Two labels need three u32 offsets (12
  // bytes), so the payload starts at 549, and "A9B2" ends it at 553.
  EXPECT_EQ(ref.offsets_pos, 537u);
  EXPECT_EQ(ref.payload_pos, 549u);
  EXPECT_EQ(ref.label_count, 2u);
  EXPECT_EQ(ref.end_pos, 553u);
  // TNAM follows TREF directly: 553 + 4 magic + 4 count = 561.
  EXPECT_EQ(graph::embedded_sections(*r.graph).name_pool.offsets_pos, 561u);
  EXPECT_EQ(r.graph->name_label_utf8(1), "Hauptstraße");
  EXPECT_EQ(r.graph->dest_ref_label_utf8(2), "Salzburg");
}

TEST(LabelPools, ProbeNeedsTheWholePayload) {
  // A pool "TJXR" with one label "ab" at position 3: 4 + 4 + 8 + 2 = 18 bytes.
  std::vector<std::uint8_t> file = {0, 0, 0, 'T', 'J', 'X', 'R', 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'};
  // Magic at 3..7 and count at 7..11. The two offsets (0 and 2) fill 11..19, so the payload is
  // 19..21.
  const auto pool = graph::probe_label_pool(file, 3, graph::kExitRefPoolMagic);
  EXPECT_TRUE(pool.present);
  EXPECT_EQ(pool.payload_pos, 19u);
  EXPECT_EQ(pool.end_pos, 21u);
  // Keeping the first 20 bytes drops the last payload byte. The probe measures the payload by its
  // last offset, so it rejects the pool.
  EXPECT_FALSE(graph::probe_label_pool(std::span(file).first(20), 3, graph::kExitRefPoolMagic).present);
  EXPECT_FALSE(graph::probe_label_pool(file, 3, graph::kRefPoolMagic).present);
  // A count of 2^32 − 1 would need an offsets table of about 16 GiB, which cannot fit and must not
  // wrap into a small size.
  graph_writer::put_u32(file, 7, 0xFFFFFFFF);  // count far beyond the file
  EXPECT_FALSE(graph::probe_label_pool(file, 3, graph::kExitRefPoolMagic).present);
  // A position 2 below 2^64 has no room even for the magic, and the bound check must not overflow
  // when adding to it.
  EXPECT_FALSE(graph::probe_label_pool(file, ~0ull - 2, graph::kExitRefPoolMagic).present);
}

}  // namespace
