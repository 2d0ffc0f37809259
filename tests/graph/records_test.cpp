// Decoded edges, node accessors, labels, in-edges and country bits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.hpp"

namespace {

using graph::InEdge;
using graph_test::five_node_graph;
using test_support::graph_image;
using test_support::open_graph_bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two nodes and one edge per record under test, so each case is one file.
graph::MappedGraph one_edge_graph(std::uint32_t version, const graph_writer::EdgeSpec& edge,
                                  std::vector<float> long_lengths = {}) {
  graph_writer::GraphSpec spec;
  spec.version = version;
  // Two nodes about 0.001° of latitude apart, with OSM ids 1 and 2.
  spec.add_node(50.0f, 8.0f, 1);
  spec.add_node(50.001f, 8.0f, 2);
  spec.edges = {edge};
  // The table gives the lengths that edges with the long-length flag point at.
  spec.long_lengths_m = std::move(long_lengths);
  auto g = open_graph_bytes(graph_image(spec).bytes);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
  // void.
  EXPECT_TRUE(g) << g.error().full();
  return std::move(*g);
}

// An edge from node 0 to node 1 with every other field left at its default.
graph_writer::EdgeSpec edge_to_1() {
  graph_writer::EdgeSpec e;
  e.source = 0;
  e.target = 1;
  return e;
}

TEST(EdgeView, Lengths) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::uint16_t length_dm;
    bool long_length;
    bool has_elevation;
    std::uint16_t elev_from_dm, elev_to_dm;
    float expected_m;
  };
  // Three entries, so long-length indices 0 to 2 are valid, and 3 and up fall outside the table.
  const std::vector<float> table = {1000.5f, 40.0f, 8000.75f};
  // A plain length is length_dm / 10: 125 gives 12.5 m. With the long flag, length_dm is a table
  // index instead: 2 gives 8000.75, and an index at or beyond the table size gives 0. Only version
  // 1 turns a run and a rise into a slope: 40 dm run and 30 dm rise give sqrt(4² + 3²) = 5 m, in
  // either direction. Long-table run 40 m and rise (400 − 100) dm = 30 m give 50 m.
  const Case cases[] = {
      {"decimetres", 2, 125, false, false, 0, 0, 12.5f},
      {"largest plain", 7, 65535, false, false, 0, 0, 6553.5f},
      {"long table entry", 2, 2, true, false, 0, 0, 8000.75f},
      {"long index at table size", 2, 3, true, false, 0, 0, 0.0f},
      {"long index far beyond", 7, 65535, true, false, 0, 0, 0.0f},
      // 4 m run, 3 m rise: the slope is 5 m in version 1 only.
      {"v1 slope", 1, 40, false, true, 0, 30, 5.0f},
      {"v1 slope downhill", 1, 40, false, true, 30, 0, 5.0f},
      {"v2 plan", 2, 40, false, true, 0, 30, 4.0f},
      {"v7 plan", 7, 40, false, true, 0, 30, 4.0f},
      {"v1 without elevation flag", 1, 40, false, false, 0, 30, 4.0f},
      // 40 m long-table run, 30 m rise: 50 m.
      {"v1 slope of a long length", 1, 1, true, true, 100, 400, 50.0f},
  };
  for (const auto& c : cases) {
    auto e = edge_to_1();
    e.length_dm = c.length_dm;
    e.long_length = c.long_length;
    e.has_elevation = c.has_elevation;
    e.elev_from_dm = c.elev_from_dm;
    e.elev_to_dm = c.elev_to_dm;
    const auto g = one_edge_graph(c.version, e, table);
    EXPECT_EQ(g.edge(0).length_m, c.expected_m) << c.name;
  }
}

TEST(EdgeView, FlagsAndFields) {
  struct Case {
    std::uint8_t flags;
    bool toll, attach_blocked, has_elevation, long_length;
    std::uint8_t access;
  };
  const Case cases[] = {
      {0xE9, true, false, true, false, 7},                                          // 1110 1001
      {0x02, false, true, false, false, 0}, {0x04, false, false, false, false, 0},  // reserved bit means nothing
      {0x30, false, false, false, true, 1}, {0x80, false, false, false, false, 4},
  };
  for (const auto& c : cases) {
    auto e = edge_to_1();
    // The flag byte is bit 0 toll, bit 1 attach-blocked, bit 2 reserved, bit 3 elevation, bit 4
    // long length, and bits 5 to 7 access; 0xE9 sets bits 0 and 3 and access 7.
    e.toll = c.flags & 1;
    e.attach_blocked = c.flags & 2;
    e.reserved_flag = c.flags & 4;
    e.has_elevation = c.flags & 8;
    e.long_length = c.flags & 16;
    e.access = c.flags >> 5;
    // Checks that the writer packs the fields back into the intended byte before the reader is
    // tested.
    ASSERT_EQ(e.flags(), c.flags);
    // With length 0, a long-flagged edge reads table entry 0, which is 7.5, while a plain one
    // reads 0 m.
    e.length_dm = 0;
    const auto v = one_edge_graph(2, e, {7.5f}).edge(0);
    EXPECT_EQ(v.toll, c.toll) << int(c.flags);
    EXPECT_EQ(v.attach_blocked, c.attach_blocked) << int(c.flags);
    EXPECT_EQ(v.has_elevation, c.has_elevation) << int(c.flags);
    EXPECT_EQ(v.length_m, c.long_length ? 7.5f : 0.0f) << int(c.flags);
    EXPECT_EQ(v.access, c.access) << int(c.flags);
  }
}

TEST(EdgeView, RoadClassAndCountryTables) {
  struct Case {
    std::uint8_t code;
    std::optional<std::string_view> road_class;
    std::optional<std::string_view> country;
  };
  // In these cases, road-class names exist for codes 0 to 13 and country names for 1 to 46. Code 0
  // has no country, and 255 has neither.
  const Case cases[] = {
      {0, "motorway", std::nullopt},     {1, "motorway_link", "AT"}, {13, "living_street", "IE"},
      {14, std::nullopt, "IT"},          {46, std::nullopt, "TR"},   {47, std::nullopt, std::nullopt},
      {255, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = edge_to_1();
    e.road_class = c.code;
    e.country = c.code;
    const auto v = one_edge_graph(3, e).edge(0);
    EXPECT_EQ(v.road_class, c.road_class) << int(c.code);
    EXPECT_EQ(v.country, c.country) << int(c.code);
    // The raw codes come back unchanged even when no name matches them.
    EXPECT_EQ(v.road_class_code, c.code);
    EXPECT_EQ(v.country_code, c.code);
  }
}

TEST(EdgeView, VersionDecidesWhichLabelFieldsExist) {
  auto e = edge_to_1();
  e.maxspeed_kmh = 130;
  e.elev_from_dm = 1234;
  // 1234 dm reads as 123.4 m, and the largest u16, 65535, reads as 6553.5 m.
  e.elev_to_dm = 65535;
  e.ref_idx = 11;
  e.name_idx = 22;
  e.dest_idx = 33;
  e.dest_ref_idx = 44;
  e.lanes = 3;
  struct Case {
    std::uint32_t version;
    std::uint32_t ref, name, dest, dest_ref;
    std::uint8_t lanes;
  };
  // The label indices are read only from the versions that store them: ref from 6, and name,
  // destination, destination ref and lanes from 7. Older versions read all of these as 0.
  for (const Case& c : {Case{5, 0, 0, 0, 0, 0}, Case{6, 11, 0, 0, 0, 0}, Case{7, 11, 22, 33, 44, 3}}) {
    const auto v = one_edge_graph(c.version, e).edge(0);
    EXPECT_EQ(v.target, 1u);
    // Speed, elevation and target are read in every version tested.
    EXPECT_EQ(v.maxspeed_kmh, 130);
    EXPECT_EQ(v.elev_from_m, 123.4f);
    EXPECT_EQ(v.elev_to_m, 6553.5f);
    EXPECT_EQ(v.ref_idx, c.ref) << c.version;
    EXPECT_EQ(v.name_idx, c.name) << c.version;
    EXPECT_EQ(v.dest_idx, c.dest) << c.version;
    EXPECT_EQ(v.dest_ref_idx, c.dest_ref) << c.version;
    EXPECT_EQ(v.lanes, c.lanes) << c.version;
  }
}

TEST(Nodes, AccessorsReadTheRecords) {
  auto spec = five_node_graph(7);
  spec.nodes[2].junction_code = 4;
  spec.nodes[3].junction_code = 255;
  // Node records differ in size across versions 5 to 7, so the same accessors are checked against
  // each layout.
  for (std::uint32_t version : {5u, 6u, 7u}) {
    spec.version = version;
    auto g = open_graph_bytes(graph_image(spec).bytes);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->node_lat_lon(2), std::make_pair(48.001f, 11.0f));
    EXPECT_EQ(g->node_osm_id(2), -102);
    EXPECT_EQ(g->out_edge_range(0).begin_idx, 0u);
    EXPECT_EQ(g->out_edge_range(0).end_idx, 2u);
    EXPECT_EQ(g->out_edge_range(2).begin_idx, 3u);
    EXPECT_EQ(g->out_edge_range(2).end_idx, 5u);
    // Node 3 has no outgoing edges: its range is empty.
    EXPECT_TRUE(g->out_edge_range(3).empty());
    EXPECT_EQ(g->out_edge_range(4).begin_idx, 5u);  // the last node runs to edge_count
    EXPECT_EQ(g->out_edge_range(4).end_idx, 6u);
    // Junction codes are stored only from version 6; version 5 reads every node as 0.
    EXPECT_EQ(g->node_junction_code(2), version >= 6 ? 4 : 0) << version;
    EXPECT_EQ(g->node_junction_code(3), version >= 6 ? 255 : 0) << version;
    EXPECT_EQ(g->node_junction_code(0), 0);
  }
}

TEST(Nodes, IndicesBeyondTheGraphAnswerNeutrally) {
  auto g = open_graph_bytes(graph_image(five_node_graph(7)).bytes);
  ASSERT_TRUE(g);
  // Node 5 equals the node count, and 0xFFFFFFFF is the largest index; both must stay within
  // bounds.
  for (std::uint32_t node : {5u, 0xFFFFFFFFu}) {
    // Out-of-range coordinates are NaN, not 0, so they cannot be taken for a real position.
    EXPECT_TRUE(std::isnan(g->node_lat_lon(node).first));
    EXPECT_TRUE(g->out_edge_range(node).empty());
    EXPECT_EQ(g->node_osm_id(node), 0);
    EXPECT_FALSE(g->in_main_component(node));
    EXPECT_TRUE(g->reverse_row(node).empty());
    EXPECT_EQ(g->node_junction_code(node), 0);
    EXPECT_EQ(g->node_exit_ref_label_utf8(node), std::nullopt);
  }
  // Edge 6 equals the edge count, so a neutral view comes back: target 0, no length, no class.
  const auto v = g->edge(6);
  EXPECT_EQ(v.target, 0u);
  EXPECT_EQ(v.length_m, 0.0f);
  EXPECT_EQ(v.road_class, std::nullopt);
}

TEST(Labels, LookupRules) {
  auto spec = five_node_graph(7);
  // Label index i reads pool entry i − 1, and 0 means no label. An empty entry reads as an empty
  // string, not as none, while bytes that are not valid UTF-8 give none.
  spec.name_labels = {"Hauptstraße", "", "\xff\xfe", "Ring"};
  spec.ref_labels = {"A9"};
  spec.dest_labels = {"\xed\xa0\x80", "Graz"};  // an encoded surrogate is not UTF-8
  auto g = open_graph_bytes(graph_image(spec).bytes);
  ASSERT_TRUE(g);
  struct Case {
    std::uint32_t index;
    std::optional<std::string_view> name;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{1, "Hauptstraße"}, Case{2, ""}, Case{3, std::nullopt},
                        Case{4, "Ring"}, Case{5, std::nullopt}, Case{0xFFFFFFFF, std::nullopt}}) {
    // Cases: index 1 is "Hauptstraße", 2 is the empty entry, 3 is the invalid bytes, 4 is "Ring",
    // and 5 lies one past the four-entry pool.
    EXPECT_EQ(g->name_label_utf8(c.index), c.name) << c.index;
  }
  EXPECT_EQ(g->ref_label_utf8(1), "A9");
  // The ref pool has one entry, so index 2 lies beyond it.
  EXPECT_EQ(g->ref_label_utf8(2), std::nullopt);
  // The destination-ref lookup reads the pool filled from dest_labels: entry 1 is the encoded
  // surrogate and gives none, and entry 2 is "Graz".
  EXPECT_EQ(g->dest_ref_label_utf8(1), std::nullopt);
  EXPECT_EQ(g->dest_ref_label_utf8(2), "Graz");
}

TEST(Labels, DamagedOffsetsGiveNoneWhileNeighboursRead) {
  auto spec = five_node_graph(7);
  spec.name_labels = {"one", "two", "three", "four"};
  auto file = graph_image(spec);
  // Offsets 0, 3, 6, 11, 15 start 8 bytes into the pool.
  const std::uint64_t offsets = file.layout.name_pool_offset + 8;
  // Sets the offset that ends label 2 and starts label 3 from 6 to 2. Label 2 then spans 3 to 2
  // and is refused, while label 3 spans bytes 2 to 11, which is the "e" of "one" followed by
  // "twothree".
  graph_writer::put_u32(file.bytes, offsets + 4 * 2, 2);  // label 2 ends before it starts, label 3 starts early
  auto g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  // Labels whose own offsets are untouched still read, so one bad offset spoils only the labels
  // that use it.
  EXPECT_EQ(g->name_label_utf8(1), "one");
  EXPECT_EQ(g->name_label_utf8(2), std::nullopt);
  EXPECT_EQ(g->name_label_utf8(3), "etwothree");  // payload bytes 2..11
  EXPECT_EQ(g->name_label_utf8(4), "four");

  // The earlier patch stays in the bytes. Label 1 now ends at 0xFFFFFF00, and label 2 starts
  // there, so both are refused, while label 4 still spans 11 to 15.
  graph_writer::put_u32(file.bytes, offsets + 4 * 1, 0xFFFFFF00);  // label 1 ends far beyond the file
  g = open_graph_bytes(file.bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name_label_utf8(1), std::nullopt);
  EXPECT_EQ(g->name_label_utf8(2), std::nullopt);
  EXPECT_EQ(g->name_label_utf8(4), "four");
}

TEST(Labels, ExitRefsNeedVersionSeven) {
  auto spec = five_node_graph(7);
  spec.exit_ref_labels = {"12a", "13"};
  // Exit-ref index 2 names the second pool entry, "13"; index 3 lies beyond the two-entry pool.
  spec.nodes[1].exit_ref_idx = 2;
  spec.nodes[2].exit_ref_idx = 3;
  auto g = open_graph_bytes(graph_image(spec).bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->node_exit_ref_label_utf8(0), std::nullopt);  // index 0
  EXPECT_EQ(g->node_exit_ref_label_utf8(1), "13");
  EXPECT_EQ(g->node_exit_ref_label_utf8(2), std::nullopt);  // beyond the pool
  // The same spec written as version 6 has no exit-ref field, so no node finds a label.
  spec.version = 6;
  g = open_graph_bytes(graph_image(spec).bytes);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->node_exit_ref_label_utf8(1), std::nullopt);
}

TEST(InEdges, RowsBuiltAndEmbeddedAgree) {
  // Each row lists InEdge{source node, edge index} for every edge into that node. Node 4 has none.
  const std::vector<std::vector<InEdge>> expected = {{{2, 3}}, {{0, 0}}, {{0, 1}, {1, 2}, {4, 5}}, {{2, 4}}, {}};
  // Version 3 builds the rows at open, and version 5 reads them from the file; both must give the
  // same rows.
  for (std::uint32_t version : {3u, 5u}) {
    auto g = open_graph_bytes(graph_image(five_node_graph(version)).bytes);
    ASSERT_TRUE(g);
    for (std::uint32_t v = 0; v < 5; ++v) {
      const auto row = g->reverse_row(v);
      EXPECT_EQ(std::vector<InEdge>(row.begin(), row.end()), expected[v]) << version << " node " << v;
    }
  }
}

TEST(InEdges, IncomingEdgeBySourceOsmId) {
  auto g = open_graph_bytes(graph_image(five_node_graph(3)).bytes);
  ASSERT_TRUE(g);
  // The query takes the target node and the source's OSM id: node 1 has id 101 and reaches node 2
  // over edge 2, and node 2 has id −102 and reaches node 0 over edge 3.
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(2, 101), 2u);
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(2, 104), 5u);
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(0, -102), 3u);
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(2, 103), std::nullopt);  // 3 leads nowhere
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(4, 100), std::nullopt);  // empty row
}

TEST(InEdges, ParallelEdgesAndSelfLoops) {
  graph_writer::GraphSpec spec;
  spec.version = 2;
  spec.add_node(1.0f, 1.0f, 7);
  spec.add_node(1.0f, 1.001f, 8);
  spec.add_node(1.001f, 1.0f, 9);
  // Node 0 reaches node 1 twice and itself once; node 2 has no incoming edges.
  spec.add_edge(0, 1, 5);  // e0
  spec.add_edge(0, 0, 5);  // e1 self-loop
  spec.add_edge(0, 1, 6);  // e2 parallel to e0
  spec.add_edge(1, 0, 5);  // e3
  auto g = open_graph_bytes(graph_image(spec).bytes);
  ASSERT_TRUE(g);
  auto row = [&](std::uint32_t v) {
    const auto r = g->reverse_row(v);
    return std::vector<InEdge>(r.begin(), r.end());
  };
  // A self-loop appears in its own node's row, and both parallel edges are kept in row 1.
  EXPECT_THAT(row(0), ElementsAre(InEdge{0, 1}, InEdge{1, 3}));
  EXPECT_THAT(row(1), ElementsAre(InEdge{0, 0}, InEdge{0, 2}));
  EXPECT_THAT(row(2), IsEmpty());
  // The offsets have one more entry than there are nodes, and node 2's range of 4 to 4 is empty.
  EXPECT_EQ(graph::embedded_sections(*g).reverse_csr->offsets, (std::vector<std::uint32_t>{0, 2, 4, 4}));
  // Two edges run from OSM id 7 into node 1; the lower edge index, 0, is returned.
  EXPECT_EQ(g->incoming_edge_idx_from_source_osm(1, 7), 0u);
}

TEST(Countries, CodeToBit) {
  struct Case {
    std::string_view code;
    std::optional<std::uint32_t> bit;
  };
  // Only known two-letter uppercase codes map to a bit. Lowercase, three letters, empty, unknown
  // and an embedded NUL all give none. AT is code 1 and bit 0, and TR is code 46 and bit 45.
  for (const Case& c :
       {Case{"AT", 0}, Case{"DE", 4}, Case{"XK", 33}, Case{"IS", 44}, Case{"TR", 45}, Case{"tr", std::nullopt},
        Case{"de", std::nullopt}, Case{"DEU", std::nullopt}, Case{"", std::nullopt}, Case{"XX", std::nullopt},
        Case{std::string_view("D\0", 2), std::nullopt}}) {
    EXPECT_EQ(graph::country_code_to_bit(c.code), c.bit) << c.code;
  }
}

TEST(Writer, EveryNodeIsListedInTheCellContainingIt) {
  graph_writer::GraphSpec spec;
  spec.version = 7;
  spec.cell_size_deg = 0.01f;
  // With 0.01° cells, several nodes sit on or next to a cell border: 47.9999 lies just below 48.0,
  // and 48.01 lies on a border.
  const float lats[] = {48.0f, 48.0049f, 48.0231f, 47.9999f, 48.01f};
  const float lons[] = {11.0f, 11.0317f, 10.9901f, 11.0f, 11.02f};
  for (int i = 0; i < 5; ++i) spec.add_node(lats[i], lons[i], i);
  auto g = open_graph_bytes(graph_image(spec).bytes);
  ASSERT_TRUE(g);
  std::uint32_t listed = 0;
  for (std::uint32_t row = 0; row < g->grid_rows(); ++row) {
    for (std::uint32_t col = 0; col < g->grid_cols(); ++col) {
      for (std::uint32_t node : g->grid_cell(row, col)) {
        ++listed;
        const auto [lat, lon] = g->node_lat_lon(node);
        // A listed node must sit in the cell whose row and column come from flooring its offset
        // from the grid origin, divided by the cell size.
        EXPECT_EQ(std::floor((lat - g->grid_lat0()) / g->cell_size_deg()), row) << node;
        EXPECT_EQ(std::floor((lon - g->grid_lon0()) / g->cell_size_deg()), col) << node;
      }
    }
  }
  // The number of listings must equal the node count.
  EXPECT_EQ(listed, 5u);
}

}  // namespace
