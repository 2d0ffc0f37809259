// The turn-restriction payload: where it may lie, what a short one keeps, and
// the order the lists come out in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using graph::RestrictionPair;
using graph::RestrictionTriple;
using graph_test::five_node_graph;
using graph_test::open_with_capture;
using test_support::graph_image;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The five-node graph in version 3 ends its base sections at 276; the writer
// puts the payload right there.
constexpr std::uint64_t kBase = 276;

// One banned pair and one banned triple, so each payload list has one entry to check.
graph_writer::GraphSpec with_restrictions() {
  auto spec = five_node_graph(3);
  spec.restriction_pairs = {{1, 4}};
  spec.restriction_triples = {{100, -102, 103}};
  return spec;
}

TEST(RestrictionPayload, OffsetOutsideTheFileTailLoadsNothingWithoutMismatch) {
  struct Case {
    const char* name;
    std::uint64_t offset;
  };
  auto file = graph_image(with_restrictions());
  // The payload is a 4-byte pair count, one 8-byte pair, a 4-byte triple count and one 24-byte
  // triple.
  const std::uint64_t len = file.bytes.size();  // 276 + 4 + 8 + 4 + 24 = 316
  ASSERT_EQ(len, 316u);
  // Only offsets from base_file_end up to, but not including, the file length are accepted: 275
  // and 316 are refused, as are 0 and the largest u64.
  for (const Case& c : {Case{"zero", 0}, Case{"inside base", kBase - 1}, Case{"at end", len}, Case{"huge", ~0ull}}) {
    auto bytes = file.bytes;
    // The header keeps the payload offset as a u64 at byte 40.
    graph_writer::put_u64(bytes, 40, c.offset);
    auto r = open_with_capture(bytes);
    ASSERT_TRUE(r.graph) << c.name;
    EXPECT_THAT(r.graph->restriction_pairs(), IsEmpty()) << c.name;
    EXPECT_THAT(r.graph->restriction_triples(), IsEmpty()) << c.name;
    // A refused offset yields this one warning, naming the header counts, and no mismatch warning
    // follows.
    EXPECT_THAT(r.warnings,
                ElementsAre("V3 graph " + r.path + ": restriction_payload_offset " + std::to_string(c.offset) +
                            " invalid (base_file_end=276, len=316); header lists 1 pairs + 1 triples — "
                            "turn restrictions were NOT loaded (routing behaves like unrestricted)"))
        << c.name;
  }
}

TEST(RestrictionPayload, ShortPayloadsKeepWhatFits) {
  struct Case {
    const char* name;
    std::uint64_t patch_pos;  // 0 = no patch
    std::uint32_t patch_value;
    std::size_t cut_to;  // 0 = keep the whole file
    std::vector<RestrictionPair> pairs;
    std::vector<RestrictionTriple> triples;
    std::vector<std::string> warnings;  // "P" stands for the path
  };
  // Each pair takes 8 bytes and each triple 24. A pair count of 1000 asks for 8000 bytes after the
  // count at 280, and 0xFFFFFFFF asks for 34359738360 without wrapping in 32 bits. The triple
  // count sits at 276 + 4 + 8 = 288, so 5 triples need 120 bytes from 292. Cutting the file at 288
  // keeps the pair and loses the triple count. Cutting at 279 leaves the pair count incomplete, so
  // nothing loads.
  const Case cases[] = {
      {"pairs run past the end",
       kBase,
       1000,
       0,
       {},
       {},
       {"V3 graph P: restriction pairs truncated at offset 280 (expected 8000 bytes past count)",
        "V3 graph P: restriction payload/header mismatch — loaded 0 pairs + 0 triples vs header 1 + 1 (file may be "
        "corrupt or from an incompatible writer)"}},
      {"largest pair count",
       kBase,
       0xFFFFFFFF,
       0,
       {},
       {},
       {"V3 graph P: restriction pairs truncated at offset 280 (expected 34359738360 bytes past count)",
        "V3 graph P: restriction payload/header mismatch — loaded 0 pairs + 0 triples vs header 1 + 1 (file may be "
        "corrupt or from an incompatible writer)"}},
      {"triples run past the end",
       kBase + 12,
       5,
       0,
       {{1, 4}},
       {},
       {"V3 graph P: restriction triples truncated at offset 292 (expected 120 bytes past count)",
        "V3 graph P: restriction payload/header mismatch — loaded 1 pairs + 0 triples vs header 1 + 1 (file may be "
        "corrupt or from an incompatible writer)"}},
      {"file ends before the triple count",
       0,
       0,
       kBase + 12,
       {{1, 4}},
       {},
       {"V3 graph P: restriction payload/header mismatch — loaded 1 pairs + 0 triples vs header 1 + 1 (file may be "
        "corrupt or from an incompatible writer)"}},
      {"file ends before the pair count",
       0,
       0,
       kBase + 3,
       {},
       {},
       {"V3 graph P: restriction payload/header mismatch — loaded 0 pairs + 0 triples vs header 1 + 1 (file may be "
        "corrupt or from an incompatible writer)"}},
      {"whole payload", 0, 0, 0, {{1, 4}}, {{100, -102, 103}}, {}},
  };
  const auto file = graph_image(with_restrictions());
  for (const auto& c : cases) {
    auto bytes = file.bytes;
    // Zero can mark "no patch" and "no cut" because no case patches byte 0 or cuts the file to
    // nothing.
    if (c.patch_pos != 0) graph_writer::put_u32(bytes, c.patch_pos, c.patch_value);
    if (c.cut_to != 0) bytes.resize(c.cut_to);
    auto r = open_with_capture(bytes);
    ASSERT_TRUE(r.graph) << c.name;
    EXPECT_EQ(std::vector(r.graph->restriction_pairs().begin(), r.graph->restriction_pairs().end()), c.pairs) << c.name;
    EXPECT_EQ(std::vector(r.graph->restriction_triples().begin(), r.graph->restriction_triples().end()), c.triples)
        << c.name;
    std::vector<std::string> expected;
    // Puts the temporary file's path in place of the P placeholder in each expected warning.
    for (std::string w : c.warnings) expected.push_back(w.replace(w.find(" P:"), 3, " " + r.path + ":"));
    EXPECT_EQ(r.warnings, expected) << c.name;
  }
}

TEST(RestrictionPayload, HeaderDeclaringMoreStillKeepsTheLoadedItems) {
  auto spec = five_node_graph(5);
  spec.restriction_pairs = {{1, 4}, {3, 1}};
  graph_writer::WriterOptions options;
  // The header claims three pairs while two are written. The warning reports this but keeps both
  // loaded pairs, and it begins with "V3 graph" although the file is version 5.
  options.declared_pair_count = 3;
  auto r = open_with_capture(graph_image(spec, options).bytes);
  ASSERT_TRUE(r.graph);
  EXPECT_THAT(r.warnings,
              ElementsAre("V3 graph " + r.path +
                          ": restriction payload/header mismatch — loaded 2 pairs + 0 triples vs header 3 + 0 (file "
                          "may be corrupt or from an incompatible writer)"));
  EXPECT_TRUE(r.graph->is_banned_pair(3, 1));
  EXPECT_TRUE(r.graph->is_banned_pair(1, 4));
  // Pairs are directed: (1, 4) is banned, but (4, 1) is not.
  EXPECT_FALSE(r.graph->is_banned_pair(4, 1));
}

TEST(RestrictionPayload, ListsComeOutSortedWithDuplicates) {
  auto spec = five_node_graph(7);
  spec.restriction_pairs = {{5, 1}, {0x80000000u, 0}, {2, 9}, {2, 3}, {5, 0}, {2, 3}};
  spec.restriction_triples = {{5, 1, 1}, {-7, 2, 2}, {-7, -9, 3}, {-8, 100, 100}};
  auto r = open_with_capture(graph_image(spec).bytes);
  ASSERT_TRUE(r.graph);
  // Pairs are sorted by their first and then their second value, taken as unsigned, so 0x80000000
  // comes last, and the duplicate (2, 3) is kept twice.
  EXPECT_THAT(r.graph->restriction_pairs(),
              ElementsAre(RestrictionPair{2, 3}, RestrictionPair{2, 3}, RestrictionPair{2, 9}, RestrictionPair{5, 0},
                          RestrictionPair{5, 1}, RestrictionPair{0x80000000u, 0}));
  // Triples are sorted by their signed fields in order: −8 before −7 before 5, and then −9 before
  // 2.
  EXPECT_THAT(r.graph->restriction_triples(), ElementsAre(RestrictionTriple{-8, 100, 100}, RestrictionTriple{-7, -9, 3},
                                                          RestrictionTriple{-7, 2, 2}, RestrictionTriple{5, 1, 1}));
  EXPECT_TRUE(r.graph->is_banned_triple(-7, -9, 3));
  // A triple is banned only when all three values match.
  EXPECT_FALSE(r.graph->is_banned_triple(-7, -9, 4));
  EXPECT_THAT(r.warnings, IsEmpty());
}

TEST(RestrictionPayload, VersionsBelowThreeIgnoreHeaderBytes) {
  auto bytes = graph_image(five_node_graph(2)).bytes;
  graph_writer::put_u64(bytes, 40, 3);  // would be an invalid offset in version 3
  // The u32 at byte 48 is likewise left unread before version 3, so no warning and no restriction
  // appear.
  graph_writer::put_u32(bytes, 48, 9);
  auto r = open_with_capture(bytes);
  ASSERT_TRUE(r.graph);
  EXPECT_THAT(r.warnings, IsEmpty());
  EXPECT_THAT(r.graph->restriction_pairs(), IsEmpty());
}

}  // namespace
