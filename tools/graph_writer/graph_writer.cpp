/*
 * Builds a road graph file image in memory from a GraphSpec and optionally writes it to disk.
 * build_graph_file checks that edges are in CSR order, derives per-node first-edge indices, then
 * lays out a 64-byte header, node records, OSM ids, edge records, a node grid and a long-length
 * table. Depending on version and WriterOptions it then appends restrictions, a reverse adjacency
 * (RCSR), and a chain of a main-component bitset and label pools, recording every offset in
 * Layout. Header fields at bytes 40-63 are patched with put_* after their sections are placed.
 * grid_graph produces a synthetic grid-shaped GraphSpec to feed it.
 */
#include "graph_writer/graph_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/file_replace.hpp"

namespace graph_writer {
namespace {

// Append-only writer over a caller-owned byte vector; pos() is the current size, so it is also the
// file offset of the next byte written.
class Out {
 public:
  explicit Out(std::vector<std::uint8_t>& bytes) : b_(bytes) {}
  std::uint64_t pos() const { return b_.size(); }
  // Copies the value's in-memory bytes as they are, with no byte swapping.
  void raw(const void* p, std::size_t len) {
    const auto* c = static_cast<const std::uint8_t*>(p);
    b_.insert(b_.end(), c, c + len);
  }
  void u8(std::uint8_t v) { b_.push_back(v); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void i64(std::int64_t v) { raw(&v, 8); }
  void f32(float v) { raw(&v, 4); }
  void magic(const char* m) { raw(m, 4); }
  void zeros(std::size_t count) { b_.insert(b_.end(), count, 0); }

 private:
  std::vector<std::uint8_t>& b_;
};

// Node record: lat, lon and first_edge make 12 bytes; version 6 adds the junction code plus 3
// padding bytes (16); version 7 adds exit_ref_idx (20).
std::uint32_t node_record_size(std::uint32_t version) {
  return version >= 7 ? 20 : version == 6 ? 16 : 12;
}
// Edge record: target 4, length 2, class, speed, flags and country 1 each, two elevations 2 each
// (14); version 6 adds ref_idx (18); version 7 adds name, dest and dest-ref indices, lanes and a
// pad byte (32).
std::uint32_t edge_record_size(std::uint32_t version) {
  return version >= 7 ? 32 : version == 6 ? 18 : 14;
}

// The cell row/column of a coordinate, computed in single precision exactly as
// the nearest-node search locates a query.
std::int64_t cell_index_1d(float value, float origin, float cell) {
  return static_cast<std::int64_t>(std::floor((value - origin) / cell));
}

// Pool layout: magic, label count, count + 1 running end offsets starting at 0, then all label
// bytes concatenated without separators. For {"B1", "B2"} the offsets are 0, 2, 4 and the bytes
// are "B1B2".
void write_pool(Out& out, const char* magic, const std::vector<std::string>& labels) {
  out.magic(magic);
  out.u32(static_cast<std::uint32_t>(labels.size()));
  std::uint32_t offset = 0;
  out.u32(0);
  for (const auto& l : labels) {
    offset += static_cast<std::uint32_t>(l.size());
    out.u32(offset);
  }
  for (const auto& l : labels) out.raw(l.data(), l.size());
}

// Forward and backward reachability from the seed (largest out-degree, last on
// ties), written plainly with adjacency lists.
std::vector<std::uint8_t> main_component(std::uint32_t n, const std::vector<std::uint32_t>& first_edge,
                                         const std::vector<EdgeSpec>& edges) {
  std::vector<std::uint8_t> out(n, 0);
  if (n == 0) return out;
  std::vector<std::vector<std::uint32_t>> fwd(n), bwd(n);
  for (const auto& e : edges) {
    // A target at or beyond n is counted as node 0 here, so out-of-range targets never index past
    // the adjacency lists.
    const std::uint32_t t = e.target < n ? e.target : 0;
    fwd[e.source].push_back(t);
    bwd[t].push_back(e.source);
  }
  // Picks the node with the largest out-degree, measured as the gap between consecutive first_edge
  // entries; the last edge's end is the edge count.
  std::uint32_t seed = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t end = i + 1 < n ? first_edge[i + 1] : static_cast<std::uint32_t>(edges.size());
    const std::uint32_t best_end = seed + 1 < n ? first_edge[seed + 1] : static_cast<std::uint32_t>(edges.size());
    // Using >= makes a later node win a tie, so with all degrees equal the seed is the last node.
    if (end - first_edge[i] >= best_end - first_edge[seed]) seed = i;
  }
  auto reach = [&](const std::vector<std::vector<std::uint32_t>>& adj) {
    std::vector<std::uint8_t> seen(n, 0);
    std::vector<std::uint32_t> stack = {seed};
    seen[seed] = 1;
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      for (std::uint32_t v : adj[u]) {
        if (!seen[v]) {
          seen[v] = 1;
          stack.push_back(v);
        }
      }
    }
    return seen;
  };
  const auto f = reach(fwd);
  const auto b = reach(bwd);
  // A node belongs to the main component only if the seed reaches it and it reaches the seed, that
  // is, the seed's strongly connected component.
  for (std::uint32_t i = 0; i < n; ++i) out[i] = f[i] && b[i];
  return out;
}

}  // namespace

// Bits 0-4 are toll, attach_blocked, reserved, elevation and long length; the low three bits of
// access go into bits 5-7, so access 5 with toll gives 0xA1.
std::uint8_t EdgeSpec::flags() const {
  return static_cast<std::uint8_t>((toll ? 1 : 0) | (attach_blocked ? 2 : 0) | (reserved_flag ? 4 : 0) |
                                   (has_elevation ? 8 : 0) | (long_length ? 16 : 0) | ((access & 7) << 5));
}

std::uint32_t GraphSpec::add_node(float lat, float lon, std::int64_t osm_id) {
  nodes.push_back(NodeSpec{lat, lon, osm_id});
  return static_cast<std::uint32_t>(nodes.size() - 1);
}

std::uint32_t GraphSpec::add_edge(std::uint32_t source, std::uint32_t target, double length_m) {
  EdgeSpec e;
  e.source = source;
  e.target = target;
  set_length_m(e, length_m);
  edges.push_back(e);
  return static_cast<std::uint32_t>(edges.size() - 1);
}

void GraphSpec::set_length_m(EdgeSpec& edge, double length_m) {
  // Rounds to decimetres: 1234.56 m becomes 12346 dm. Anything above 6553.5 m, or negative, goes
  // to the long-length table instead, for example 7000 m rounds to 70000 dm.
  const double dm = std::round(length_m * 10.0);
  if (dm >= 0 && dm <= 65535) {
    edge.length_dm = static_cast<std::uint16_t>(dm);
    edge.long_length = false;
  } else if (long_lengths_m.size() <= 65535) {
    edge.length_dm = static_cast<std::uint16_t>(long_lengths_m.size());
    edge.long_length = true;
    long_lengths_m.push_back(static_cast<float>(length_m));
  } else {
    // The table is addressable by 16 bits only; saturate.
    edge.length_dm = 65535;
    edge.long_length = false;
  }
}

common::Result<GraphFile> build_graph_file(const GraphSpec& spec, const WriterOptions& options) {
  const std::uint32_t version = spec.version;
  // The record sizes and optional sections below are all chosen by version, so any other value is
  // rejected before writing.
  if (version < 1 || version > 7) return common::fail("graph writer: unsupported version {}", version);
  if (spec.nodes.size() > std::numeric_limits<std::uint32_t>::max() ||
      spec.edges.size() > std::numeric_limits<std::uint32_t>::max()) {
    return common::fail("graph writer: too many nodes or edges");
  }
  const auto n = static_cast<std::uint32_t>(spec.nodes.size());
  const auto m = static_cast<std::uint32_t>(spec.edges.size());

  // first_edge[u] ends up as the index of u's first edge; a node without edges gets the next
  // node's start, giving an out-degree of zero.
  std::vector<std::uint32_t> first_edge(n, m);
  {
    std::uint32_t previous = 0;
    // Sources must be valid and non-decreasing; the loop below depends on this to find each node's
    // edges as one contiguous run.
    for (std::uint32_t j = 0; j < m; ++j) {
      const std::uint32_t s = spec.edges[j].source;
      if (s >= n) return common::fail("graph writer: edge {} has source {} but there are {} nodes", j, s, n);
      if (s < previous)
        return common::fail("graph writer: edge {} breaks CSR order (source {} after {})", j, s, previous);
      previous = s;
    }
    std::uint32_t j = 0;
    // Example: sources {0, 0, 2} with three nodes give first_edge {0, 2, 2}, so node 1 has no
    // edges and node 2 owns edge 2.
    for (std::uint32_t u = 0; u < n; ++u) {
      while (j < m && spec.edges[j].source < u) ++j;
      first_edge[u] = j;
    }
  }

  // Grid.
  GridSpec grid;
  if (spec.grid) {
    grid = *spec.grid;
  } else {
    // Without an explicit grid, the origin and size are fitted to the node positions.
    grid.cell_size_deg = spec.cell_size_deg;
    if (n > 0) {
      float min_lat = spec.nodes[0].lat, min_lon = spec.nodes[0].lon;
      for (const auto& node : spec.nodes) {
        min_lat = std::min(min_lat, node.lat);
        min_lon = std::min(min_lon, node.lon);
      }
      // Half a cell of margin keeps the southernmost and westernmost nodes clear of the edge.
      grid.lat0 = min_lat - grid.cell_size_deg / 2;
      grid.lon0 = min_lon - grid.cell_size_deg / 2;
      // Rows and columns are counted in the same float arithmetic the reader uses, for instance
      // cell 0.01 with latitudes 45.000-45.009 gives lat0 44.995 and rows 2.
      std::int64_t max_row = 0, max_col = 0;
      for (const auto& node : spec.nodes) {
        max_row = std::max(max_row, cell_index_1d(node.lat, grid.lat0, grid.cell_size_deg));
        max_col = std::max(max_col, cell_index_1d(node.lon, grid.lon0, grid.cell_size_deg));
      }
      // Caps the derived grid at 2^28 cells; the general check below allows up to 2^30 cells for
      // an explicit grid too.
      if ((max_row + 1) * (max_col + 1) > (std::int64_t{1} << 28)) {
        return common::fail("graph writer: grid of {}x{} cells is too large; raise cell_size_deg", max_row + 1,
                            max_col + 1);
      }
      grid.rows = static_cast<std::uint32_t>(max_row + 1);
      grid.cols = static_cast<std::uint32_t>(max_col + 1);
    }
  }
  const std::uint64_t cells = std::uint64_t{grid.rows} * grid.cols;
  if (cells > (std::uint64_t{1} << 30)) return common::fail("graph writer: grid too large");
  // Cells are numbered row-major, row * cols + column; an explicit grid that misses a node fails
  // here.
  std::vector<std::uint32_t> cell_of(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int64_t r = cell_index_1d(spec.nodes[i].lat, grid.lat0, grid.cell_size_deg);
    const std::int64_t c = cell_index_1d(spec.nodes[i].lon, grid.lon0, grid.cell_size_deg);
    if (r < 0 || c < 0 || r >= grid.rows || c >= grid.cols) {
      return common::fail("graph writer: node {} lies outside the grid", i);
    }
    cell_of[i] = static_cast<std::uint32_t>(r * grid.cols + c);
  }
  // Counting sort of nodes by cell: counts go in at index + 1, and the prefix sum turns them into
  // start offsets, with cell_offsets[cells] equal to n.
  std::vector<std::uint32_t> cell_offsets(cells + 1, 0);
  for (std::uint32_t i = 0; i < n; ++i) ++cell_offsets[cell_of[i] + 1];
  for (std::uint64_t c = 0; c < cells; ++c) cell_offsets[c + 1] += cell_offsets[c];
  std::vector<std::uint32_t> cell_nodes(n);
  {
    // Per-cell write cursors; since nodes are visited in id order, each cell lists its nodes in
    // ascending id.
    std::vector<std::uint32_t> cursor(cell_offsets.begin(), cell_offsets.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) cell_nodes[cursor[cell_of[i]]++] = i;
  }

  GraphFile file;
  Layout& layout = file.layout;
  layout.node_record_size = node_record_size(version);
  layout.edge_record_size = edge_record_size(version);
  layout.grid = grid;
  Out out(file.bytes);

  // Header; the offsets of bytes 40-63 are patched in once known.
  out.magic("QRVL");
  out.u32(version);
  out.u32(n);
  out.u32(m);
  out.f32(grid.cell_size_deg);
  out.f32(grid.lat0);
  out.f32(grid.lon0);
  out.u32(grid.rows);
  out.u32(grid.cols);
  out.u32(static_cast<std::uint32_t>(spec.long_lengths_m.size()));
  // 40 bytes so far; the zeros reserve the restriction payload offset (40), pair count (48),
  // triple count (52) and RCSR offset (56), making the header 64 bytes.
  out.zeros(24);

  layout.nodes_offset = out.pos();
  for (std::uint32_t i = 0; i < n; ++i) {
    const NodeSpec& node = spec.nodes[i];
    out.f32(node.lat);
    out.f32(node.lon);
    out.u32(first_edge[i]);
    // The junction code is padded to four bytes so the version 6 record is 16 bytes.
    if (version >= 6) {
      out.u8(node.junction_code);
      out.zeros(3);
    }
    if (version >= 7) out.u32(node.exit_ref_idx);
  }
  layout.node_osm_ids_offset = out.pos();
  for (const auto& node : spec.nodes) out.i64(node.osm_id);
  layout.edges_offset = out.pos();
  // Only the target is stored; the source is implied by first_edge.
  for (const auto& e : spec.edges) {
    out.u32(e.target);
    out.u16(e.length_dm);
    out.u8(e.road_class);
    out.u8(e.maxspeed_kmh);
    out.u8(e.flags());
    out.u8(e.country);
    out.u16(e.elev_from_dm);
    out.u16(e.elev_to_dm);
    if (version >= 6) out.u32(e.ref_idx);
    if (version >= 7) {
      out.u32(e.name_idx);
      out.u32(e.dest_idx);
      out.u32(e.dest_ref_idx);
      // The trailing zero pads the version 7 record to 32 bytes.
      out.u8(e.lanes);
      out.u8(0);
    }
  }
  // cells + 1 offsets followed by n node ids, as built above.
  layout.grid_cell_offsets_offset = out.pos();
  for (std::uint32_t v : cell_offsets) out.u32(v);
  layout.grid_cell_nodes_offset = out.pos();
  for (std::uint32_t v : cell_nodes) out.u32(v);
  layout.long_length_table_offset = out.pos();
  for (float v : spec.long_lengths_m) out.f32(v);
  // End of the sections every version has; later sections start here when present.
  layout.base_file_end = out.pos();

  if (version >= 3) {
    // Without the payload the offset at byte 40 stays 0.
    if (options.write_restriction_payload) {
      layout.restriction_payload_offset = out.pos();
      out.u32(static_cast<std::uint32_t>(spec.restriction_pairs.size()));
      for (const auto& [in, outgoing] : spec.restriction_pairs) {
        out.u32(in);
        out.u32(outgoing);
      }
      out.u32(static_cast<std::uint32_t>(spec.restriction_triples.size()));
      for (const auto& t : spec.restriction_triples) {
        out.i64(t.from_osm_id);
        out.i64(t.via_osm_id);
        out.i64(t.to_osm_id);
      }
    }
    // The counts are patched even when no payload is written, and declared counts may differ from
    // the real ones, so headers that disagree with their payload can be produced.
    put_u64(file.bytes, 40, layout.restriction_payload_offset);
    put_u32(file.bytes, 48,
            options.declared_pair_count.value_or(static_cast<std::uint32_t>(spec.restriction_pairs.size())));
    put_u32(file.bytes, 52,
            options.declared_triple_count.value_or(static_cast<std::uint32_t>(spec.restriction_triples.size())));
  }

  // RCSR and everything after it are written only inside this block, so write_rcsr false drops the
  // whole chain.
  if (version >= 4 && options.write_rcsr) {
    layout.rcsr_offset = out.pos();
    std::vector<std::uint32_t> offsets(std::size_t{n} + 1, 0);
    // Counting sort of edges by target, with out-of-range targets placed under node 0, as in
    // main_component.
    for (const auto& e : spec.edges) ++offsets[(e.target < n ? e.target : 0) + 1];
    for (std::uint32_t v = 0; v < n; ++v) offsets[v + 1] += offsets[v];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(m);
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::uint32_t j = 0; j < m; ++j) {
      const std::uint32_t t = spec.edges[j].target < n ? spec.edges[j].target : 0;
      // Each entry is (source, edge index); within a target, edges appear in ascending index
      // order.
      pairs[cursor[t]++] = {spec.edges[j].source, j};
    }
    out.magic("RCSR");
    out.u32(n);
    out.u32(m);
    for (std::uint32_t v : offsets) out.u32(v);
    for (const auto& [s, j] : pairs) {
      out.u32(s);
      out.u32(j);
    }
    put_u64(file.bytes, 56, layout.rcsr_offset);

    // A supplied main_component replaces the computed one; entries beyond its size stay 0 bits.
    if (version >= 5 && options.write_mccm) {
      layout.mccm_offset = out.pos();
      const std::vector<std::uint8_t> member =
          spec.main_component ? *spec.main_component : main_component(n, first_edge, spec.edges);
      std::vector<std::uint8_t> bits((std::size_t{n} + 7) / 8, 0);
      for (std::uint32_t i = 0; i < n && i < member.size(); ++i) {
        // Bits are packed least significant first: node 10 sets bit 2 of byte 1.
        if (member[i]) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      out.magic("MCCM");
      out.u32(n);
      out.u32(static_cast<std::uint32_t>(bits.size()));
      out.raw(bits.data(), bits.size());
    }
    // No header field points at MCCM or the pools; each starts where the previous chained section
    // ends, so a left-out section moves the following ones earlier.
    if (version >= 6 && options.write_ref_pool) {
      layout.ref_pool_offset = out.pos();
      write_pool(out, "TREF", spec.ref_labels);
    }
    if (version >= 7) {
      if (options.write_name_pool) {
        layout.name_pool_offset = out.pos();
        write_pool(out, "TNAM", spec.name_labels);
      }
      if (options.write_dest_pool) {
        layout.dest_pool_offset = out.pos();
        write_pool(out, "TDST", spec.dest_labels);
      }
      if (options.write_exit_ref_pool) {
        layout.exit_ref_pool_offset = out.pos();
        write_pool(out, "TJXR", spec.exit_ref_labels);
      }
    }
  }
  // Trailing zeros come after every section and are not recorded in Layout.
  out.zeros(options.trailing_bytes);
  return file;
}

// A server may have the old file mapped: it is replaced, never rewritten in place.
common::Status write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  if (auto replaced = common::replace_file(path, bytes); !replaced) {
    return common::unexpected(std::move(replaced.error()).context(fmt::format("write graph file {}", path)));
  }
  return {};
}

// Any build failure is returned unchanged and nothing is written; otherwise the image goes through
// write_bytes.
common::Status write_graph_file(const std::string& path, const GraphSpec& spec, const WriterOptions& options) {
  auto file = build_graph_file(spec, options);
  if (!file) return common::unexpected(std::move(file.error()));
  return write_bytes(path, file->bytes);
}

void put_u8(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint8_t v) {
  bytes.at(pos) = v;
}
void put_u16(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint16_t v) {
  // at() on the last byte of the range checks the whole write fits, throwing std::out_of_range
  // otherwise; the same pattern is used for the wider helpers.
  std::memcpy(&bytes.at(pos + 1) - 1, &v, 2);
}
void put_u32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint32_t v) {
  std::memcpy(&bytes.at(pos + 3) - 3, &v, 4);
}
void put_u64(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint64_t v) {
  std::memcpy(&bytes.at(pos + 7) - 7, &v, 8);
}
void put_i64(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::int64_t v) {
  std::memcpy(&bytes.at(pos + 7) - 7, &v, 8);
}
void put_f32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, float v) {
  std::memcpy(&bytes.at(pos + 3) - 3, &v, 4);
}

}  // namespace graph_writer

namespace graph_writer {

// Nodes are numbered row-major from the south-west corner, with OSM ids 1,000,000 plus that index.
GraphSpec grid_graph(const GridGraphOptions& o) {
  GraphSpec spec;
  spec.version = o.version;
  const std::uint32_t rows = o.rows;
  const std::uint32_t cols = o.cols;
  const std::uint32_t every = std::max<std::uint32_t>(o.vertical_every, 1);
  spec.nodes.reserve(std::size_t{rows} * cols);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      NodeSpec node;
      node.lat = static_cast<float>(o.lat0 + r * o.spacing_deg);
      node.lon = static_cast<float>(o.lon0 + c * o.spacing_deg);
      node.osm_id = 1'000'000 + std::int64_t{r} * cols + c;
      // Roughly one node in eleven gets a junction code between 1 and 4; the rest get 0.
      node.junction_code = static_cast<std::uint8_t>((r * 7 + c * 3) % 11 == 0 ? 1 + (r + c) % 4 : 0);
      spec.nodes.push_back(node);
    }
  }
  // Cell size of about four spacings keeps a handful of nodes per cell.
  spec.cell_size_deg = static_cast<float>(o.spacing_deg * 4);
  // 111,195 m per degree of latitude; longitude spacing is scaled by the cosine of the grid's
  // middle latitude, so 0.001° gives about 111.2 m vertically and 78.6 m horizontally at 45°.
  const double lat_m = o.spacing_deg * 111'195.0;
  const double lon_m = lat_m * std::cos((o.lat0 + rows * o.spacing_deg / 2) * 3.14159265358979323846 / 180.0);

  auto id = [cols](std::uint32_t r, std::uint32_t c) { return r * cols + c; };
  // Two horizontal edges per node plus two vertical per linked column, an upper bound used only
  // for reserve.
  const std::size_t estimate = std::size_t{rows} * cols * 2 + std::size_t{rows} * (cols / every + 1) * 2;
  spec.edges.reserve(estimate);
  // Edges are appended while visiting nodes in ascending index, so the list is already in the CSR
  // order build_graph_file requires.
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint32_t u = id(r, c);
      auto add = [&](std::uint32_t v, bool horizontal) {
        EdgeSpec e;
        e.source = u;
        e.target = v;
        const double len = horizontal ? lon_m : lat_m;
        spec.set_length_m(e, len);
        // Horizontal edges in rows 0, 10, 20 and so on are primary (class 4, 100 km/h), other
        // horizontals class 11 at 50 km/h, verticals class 6 at 70 km/h.
        const bool primary = horizontal && r % 10 == 0;
        e.road_class = primary ? 4 : horizontal ? 11 : 6;
        e.maxspeed_kmh = primary ? 100 : horizontal ? 50 : 70;
        e.country = 5;
        e.has_elevation = true;
        // Elevations run from 4000 to 4960 dm, tied to the node index modulo 97.
        e.elev_from_dm = static_cast<std::uint16_t>(4000 + (u % 97) * 10);
        e.elev_to_dm = static_cast<std::uint16_t>(4000 + (v % 97) * 10);
        e.access = static_cast<std::uint8_t>((u + v) % 53 == 0 ? 1 : 0);
        e.toll = primary && c % 50 == 0;
        if (o.labels) {
          // ref_idx r / 10 + 1 points at the label pushed for that primary row below; name_idx r +
          // 1 is name_labels[r]; dest indices 1 and 2 are "Zentrum" and "A1".
          e.ref_idx = primary ? r / 10 + 1 : 0;
          e.name_idx = horizontal ? r + 1 : 0;
          e.dest_idx = primary ? 1 : 0;
          e.dest_ref_idx = primary ? 2 : 0;
        }
        e.lanes = primary ? 2 : 1;
        spec.edges.push_back(e);
      };
      // Each node's edges come in the order east, west, north, south, with vertical links only in
      // columns divisible by vertical_every.
      if (c + 1 < cols) add(id(r, c + 1), true);
      if (c > 0) add(id(r, c - 1), true);
      if (c % every == 0) {
        if (r + 1 < rows) add(id(r + 1, c), false);
        if (r > 0) add(id(r - 1, c), false);
      }
    }
  }
  if (o.labels) {
    for (std::uint32_t r = 0; r < rows; r += 10) spec.ref_labels.push_back(fmt::format("B{}", r / 10 + 1));
    for (std::uint32_t r = 0; r < rows; ++r) spec.name_labels.push_back(fmt::format("Row {} Straße", r));
    spec.dest_labels = {"Zentrum", "A1"};
    spec.exit_ref_labels = {"1", "2a"};
    // Every 13th node gets exit label 1 ("1") or 2 ("2a") depending on whether its index is even
    // or odd.
    for (std::uint32_t i = 0; i < spec.nodes.size(); i += 13) spec.nodes[i].exit_ref_idx = 1 + i % 2;
  }
  if (o.restrictions && !spec.nodes.empty()) {
    // Ban the U-turn back along each in-edge of every 97th node.
    std::vector<std::uint32_t> first(spec.nodes.size() + 1, 0);
    for (const auto& e : spec.edges) ++first[e.source + 1];
    for (std::size_t i = 0; i + 1 < first.size(); ++i) first[i + 1] += first[i];
    for (std::uint32_t v = 0; v < spec.nodes.size(); v += 97) {
      for (std::uint32_t out = first[v]; out < first[v + 1]; ++out) {
        const std::uint32_t w = spec.edges[out].target;
        for (std::uint32_t back = first[w]; back < first[w + 1]; ++back) {
          if (spec.edges[back].target == v) {
            // The pair is (in-edge w→v, out-edge v→w), turning at v straight back to w; the triple
            // names the same turn by OSM ids.
            spec.restriction_pairs.emplace_back(back, out);
            spec.restriction_triples.push_back({spec.nodes[w].osm_id, spec.nodes[v].osm_id, spec.nodes[w].osm_id});
          }
        }
      }
    }
  }
  return spec;
}

}  // namespace graph_writer
