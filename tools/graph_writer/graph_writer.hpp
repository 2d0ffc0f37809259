#pragma once

// Writes road graph files (format versions 1 to 7) from plain records, for
// tests, benchmarks and generators. Edges are given in CSR order (grouped by
// source node, sources ascending); the writer derives first_edge, the grid, the
// reverse adjacency and the main component itself, independently of the reader.
//
// Sections can be left out through WriterOptions; to damage a section, patch
// the returned bytes at the positions reported in Layout.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace graph_writer {

struct NodeSpec {
  float lat = 0.0f;
  float lon = 0.0f;
  std::int64_t osm_id = 0;
  std::uint8_t junction_code = 0;  // written from version 6
  std::uint32_t exit_ref_idx = 0;  // TJXR label, written in version 7
};

// Raw edge record fields. The length is either `length_dm` (decimetres) or,
// with `long_length`, an index into GraphSpec::long_lengths_m; set_length_m
// picks for you.
struct EdgeSpec {
  std::uint32_t source = 0;  // only used to derive first_edge; not stored
  std::uint32_t target = 0;  // stored as given (may be out of range on purpose)
  std::uint16_t length_dm = 0;
  std::uint8_t road_class = 11;  // residential
  std::uint8_t maxspeed_kmh = 0;
  bool toll = false;
  bool attach_blocked = false;
  bool reserved_flag = false;  // flag bit 2
  bool has_elevation = false;
  bool long_length = false;
  std::uint8_t access = 0;  // 0..7
  std::uint8_t country = 0;
  std::uint16_t elev_from_dm = 0;
  std::uint16_t elev_to_dm = 0;
  std::uint32_t ref_idx = 0;       // version 6+
  std::uint32_t name_idx = 0;      // version 7
  std::uint32_t dest_idx = 0;      // version 7
  std::uint32_t dest_ref_idx = 0;  // version 7
  std::uint8_t lanes = 0;          // version 7

  std::uint8_t flags() const;
};

struct GridSpec {
  float cell_size_deg = 0.01f;
  float lat0 = 0.0f;
  float lon0 = 0.0f;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
};

struct GraphSpec {
  std::uint32_t version = 7;
  std::vector<NodeSpec> nodes;
  std::vector<EdgeSpec> edges;  // CSR order
  std::vector<float> long_lengths_m;
  // Turn restrictions, written in this order (versions 3+).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> restriction_pairs;
  struct Triple {
    std::int64_t from_osm_id, via_osm_id, to_osm_id;
  };
  std::vector<Triple> restriction_triples;
  // Labels, 1-based in the records: label i is entry i - 1.
  std::vector<std::string> ref_labels;       // TREF, version 6+
  std::vector<std::string> name_labels;      // TNAM, version 7
  std::vector<std::string> dest_labels;      // TDST, version 7
  std::vector<std::string> exit_ref_labels;  // TJXR, version 7
  // Grid cell size used when the grid is derived from the node positions.
  float cell_size_deg = 0.01f;
  // Explicit grid instead of the derived one; every node must fall inside it.
  std::optional<GridSpec> grid;
  // Main-component bytes to embed (n entries, 1 = member) instead of the computed ones.
  std::optional<std::vector<std::uint8_t>> main_component;

  std::uint32_t add_node(float lat, float lon, std::int64_t osm_id);
  // Appends an edge (keep CSR order) and returns its index.
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, double length_m);
  // Sets the edge's length, falling back to the long-length table beyond 6553.5 m.
  void set_length_m(EdgeSpec& edge, double length_m);
};

struct WriterOptions {
  // Versions 3+: false writes restriction_payload_offset 0 (and no payload).
  bool write_restriction_payload = true;
  // Header counts; default: the numbers written.
  std::optional<std::uint32_t> declared_pair_count;
  std::optional<std::uint32_t> declared_triple_count;
  // Versions 4+: false writes rcsr_offset 0 and no chain at all.
  bool write_rcsr = true;
  // Versions 5+: the sections of the chain after RCSR; a left-out section
  // makes the next one start where it would have been.
  bool write_mccm = true;
  bool write_ref_pool = true;       // version 6+
  bool write_name_pool = true;      // version 7
  bool write_dest_pool = true;      // version 7
  bool write_exit_ref_pool = true;  // version 7
  // Bytes appended after everything.
  std::uint32_t trailing_bytes = 0;
};

// Where the writer put everything (0 = not written).
struct Layout {
  std::uint64_t nodes_offset = 64;
  std::uint64_t node_osm_ids_offset = 0;
  std::uint64_t edges_offset = 0;
  std::uint64_t grid_cell_offsets_offset = 0;
  std::uint64_t grid_cell_nodes_offset = 0;
  std::uint64_t long_length_table_offset = 0;
  std::uint64_t base_file_end = 0;
  std::uint64_t restriction_payload_offset = 0;
  std::uint64_t rcsr_offset = 0;
  std::uint64_t mccm_offset = 0;
  std::uint64_t ref_pool_offset = 0;
  std::uint64_t name_pool_offset = 0;
  std::uint64_t dest_pool_offset = 0;
  std::uint64_t exit_ref_pool_offset = 0;
  std::uint32_t node_record_size = 0;
  std::uint32_t edge_record_size = 0;
  GridSpec grid;

  std::uint64_t node_record_pos(std::uint32_t i) const { return nodes_offset + std::uint64_t{i} * node_record_size; }
  std::uint64_t edge_record_pos(std::uint32_t j) const { return edges_offset + std::uint64_t{j} * edge_record_size; }
};

struct GraphFile {
  std::vector<std::uint8_t> bytes;
  Layout layout;
};

// The file image. Fails for a version outside 1..7, edges out of CSR order or
// with a source beyond the nodes, or nodes outside an explicit grid.
common::Result<GraphFile> build_graph_file(const GraphSpec& spec, const WriterOptions& options = {});

common::Status write_graph_file(const std::string& path, const GraphSpec& spec, const WriterOptions& options = {});

// A grid-shaped road network for benchmarks, fuzz seeds and quick experiments:
// rows × cols nodes `spacing_deg` apart, every horizontal neighbour pair linked
// both ways, vertical links (both ways) in every `vertical_every`-th column.
// A 1000 × 1000 grid with vertical_every 4 has 2,497,500 edges. Every tenth
// row is a primary road with a reference; rows carry street names, edges
// elevations, and with `restrictions` every 97th node bans its U-turns.
struct GridGraphOptions {
  std::uint32_t version = 7;
  std::uint32_t rows = 10;
  std::uint32_t cols = 10;
  double spacing_deg = 0.001;
  float lat0 = 45.0f;
  float lon0 = 7.0f;
  std::uint32_t vertical_every = 1;
  bool labels = true;
  bool restrictions = true;
};
GraphSpec grid_graph(const GridGraphOptions& options);

// Writes raw bytes (e.g. a patched image) to a file.
common::Status write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Little-endian patch helpers for damaging an image in tests.
void put_u8(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint8_t v);
void put_u16(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint64_t v);
void put_i64(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::int64_t v);
void put_f32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, float v);

}  // namespace graph_writer
