// MappedGraph::open: map the file, check the header and the base sections,
// then load or rebuild the optional indexes. Only the header, the base layout
// and the CSR and grid invariants refuse a file; every optional section is
// best effort.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/bytes.hpp"
#include "common/log.hpp"
#include "graph/graph.hpp"
#include "graph/reverse.hpp"
#include "graph/sections.hpp"

namespace graph {
namespace {

using common::load_f32;
using common::load_i64;
using common::load_u32;
using common::load_u64;
using common::saturating_add;
using common::saturating_mul;

void warn(const std::string& message) {
  common::log::warn(kLogTarget, message);
}
void info(const std::string& message) {
  common::log::info(kLogTarget, message);
}

common::Result<common::MappedFile> map_graph_file(const std::string& path) {
  auto file = common::MappedFile::open(path);
  if (file) return std::move(*file);
  common::MapFileError& failure = file.error();
  if (failure.step == common::MapFileError::Step::open) {
    return common::unexpected(std::move(failure.error).context(fmt::format("Failed to open graph file: {}", path)));
  }
  return common::unexpected(std::move(failure.error).context("Failed to memory-map graph file"));
}

// The header's fields and the base section positions they imply; the header
// is known to be in the file.
FileLayout layout_from_header(const std::uint8_t* header) {
  FileLayout l;
  l.version = load_u32(header + 4);
  l.node_count = load_u32(header + 8);
  l.edge_count = load_u32(header + 12);
  l.cell_size_deg = load_f32(header + 16);
  l.grid_lat0 = load_f32(header + 20);
  l.grid_lon0 = load_f32(header + 24);
  l.grid_rows = load_u32(header + 28);
  l.grid_cols = load_u32(header + 32);
  l.long_length_count = load_u32(header + 36);
  l.node_record_size = node_record_size_for(l.version);
  l.edge_record_size = edge_record_size_for(l.version);

  // u32 counts times record sizes below 2^8 cannot overflow; the grid can.
  const std::uint64_t n = l.node_count;
  const std::uint64_t m = l.edge_count;
  const std::uint64_t cells = std::uint64_t{l.grid_rows} * l.grid_cols;
  l.node_osm_ids_offset = kHeaderSize + n * l.node_record_size;
  l.edges_offset = l.node_osm_ids_offset + 8 * n;
  l.grid_cell_offsets_offset = l.edges_offset + m * l.edge_record_size;
  l.grid_cell_nodes_offset = saturating_add(l.grid_cell_offsets_offset, saturating_mul(4, saturating_add(cells, 1)));
  l.long_length_table_offset = saturating_add(l.grid_cell_nodes_offset, 4 * n);
  l.base_file_end = saturating_add(l.long_length_table_offset, 4 * std::uint64_t{l.long_length_count});
  l.rcsr_offset = l.version >= 4 ? load_u64(header + 56) : 0;
  return l;
}

// Refuses a file too small for the header, of another format or version, or
// shorter than its base sections.
common::Result<FileLayout> read_layout(std::span<const std::uint8_t> file) {
  const std::uint64_t len = file.size();
  if (len < kHeaderSize) return common::fail("Graph file too small for header ({} bytes)", len);
  const std::uint8_t* d = file.data();
  if (std::memcmp(d, kMagic.data(), 4) != 0) {
    return common::fail("Invalid magic bytes: [{}]", fmt::join(std::span(d, 4), ", "));
  }
  const std::uint32_t version = load_u32(d + 4);
  if (version < kMinVersion || version > kMaxVersion) {
    return common::fail("Unsupported graph format version: {} (expected 1–7)", version);
  }
  const FileLayout layout = layout_from_header(d);
  if (len < layout.base_file_end) {
    return common::fail("Graph file truncated: {} bytes, expected at least {}", len, layout.base_file_end);
  }
  return layout;
}

// Invariants the writer guarantees. Checking them here costs one pass over
// the nodes and the grid's node list (never over the edges) and lets every
// accessor trust first_edge and the grid header.
common::Status check_grid_header(const FileLayout& l) {
  if (!std::isfinite(l.cell_size_deg) || !(l.cell_size_deg > 0.0f)) {
    return common::fail("Graph file corrupt: grid cell size {} is not a finite positive number", l.cell_size_deg);
  }
  if (!std::isfinite(l.grid_lat0) || !std::isfinite(l.grid_lon0)) {
    return common::fail("Graph file corrupt: grid origin ({}, {}) is not finite", l.grid_lat0, l.grid_lon0);
  }
  if (std::uint64_t{l.grid_rows} * l.grid_cols > UINT32_MAX) {
    return common::fail("Graph file corrupt: grid of {}x{} cells is too large", l.grid_rows, l.grid_cols);
  }
  return {};
}

common::Status check_first_edges_and_grid_nodes(std::span<const std::uint8_t> file, const FileLayout& l) {
  if (l.node_count == 0 && l.edge_count > 0) {
    return common::fail("Graph file corrupt: {} edges but no nodes", l.edge_count);
  }
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < l.node_count; ++i) {
    const std::uint32_t first = load_u32(file.data() + l.node_record_pos(i) + 8);
    if ((i == 0 && first != 0) || first < previous || first > l.edge_count) {
      return common::fail("Graph file corrupt: node {} has first_edge {} (previous {}, edge count {})", i, first,
                          previous, l.edge_count);
    }
    previous = first;
  }
  const std::uint8_t* cell_nodes = file.data() + l.grid_cell_nodes_offset;
  for (std::uint32_t i = 0; i < l.node_count; ++i) {
    const std::uint32_t node = load_u32(cell_nodes + std::uint64_t{i} * 4);
    if (node >= l.node_count) {
      return common::fail("Graph file corrupt: grid node list entry {} names node {} of {}", i, node, l.node_count);
    }
  }
  return {};
}

struct TurnRestrictions {
  std::vector<RestrictionPair> pairs;
  std::vector<RestrictionTriple> triples;
};

// The payload at `off` (inside the file): a u32 count and that many pairs, then
// a u32 count and that many triples. A list running past the file is dropped
// with a warning, and so is everything behind it.
void read_restriction_payload(std::span<const std::uint8_t> file, std::uint64_t off, const std::string& path,
                              TurnRestrictions& out) {
  const std::uint8_t* d = file.data();
  const std::uint64_t len = file.size();
  // off < len, so every cursor sum below stays far from overflow.
  std::uint64_t cursor = off;
  if (cursor + 4 > len) return;
  const std::uint32_t p = load_u32(d + cursor);
  cursor += 4;
  if (cursor + 8 * std::uint64_t{p} > len) {
    warn(fmt::format("V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)", path,
                     cursor, 8 * std::uint64_t{p}));
    return;
  }
  out.pairs.resize(p);
  for (std::uint32_t i = 0; i < p; ++i, cursor += 8) out.pairs[i] = {load_u32(d + cursor), load_u32(d + cursor + 4)};

  if (cursor + 4 > len) return;
  const std::uint32_t t = load_u32(d + cursor);
  cursor += 4;
  if (cursor + 24 * std::uint64_t{t} > len) {
    warn(fmt::format("V3 graph {}: restriction triples truncated at offset {} (expected {} bytes past count)", path,
                     cursor, 24 * std::uint64_t{t}));
    return;
  }
  out.triples.resize(t);
  for (std::uint32_t i = 0; i < t; ++i, cursor += 24) {
    out.triples[i] = {load_i64(d + cursor), load_i64(d + cursor + 8), load_i64(d + cursor + 16)};
  }
}

// Version 3 and later: the restriction payload the header points to, sorted
// for bisection (duplicates kept). Restrictions never refuse a file: what
// cannot be read is left out with a warning.
TurnRestrictions read_turn_restrictions(std::span<const std::uint8_t> file, const FileLayout& layout,
                                        const std::string& path) {
  TurnRestrictions out;
  if (layout.version < 3) return out;
  const std::uint64_t off = load_u64(file.data() + 40);
  const std::uint32_t header_pairs = load_u32(file.data() + 48);
  const std::uint32_t header_triples = load_u32(file.data() + 52);
  if (off < layout.base_file_end || off >= file.size()) {
    warn(
        fmt::format("V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} "
                    "pairs + {} triples — turn restrictions were NOT loaded (routing behaves like unrestricted)",
                    path, off, layout.base_file_end, file.size(), header_pairs, header_triples));
    return out;
  }
  read_restriction_payload(file, off, path, out);
  if (out.pairs.size() != header_pairs || out.triples.size() != header_triples) {
    warn(
        fmt::format("V3 graph {}: restriction payload/header mismatch — loaded {} pairs + {} triples vs header {} "
                    "+ {} (file may be corrupt or from an incompatible writer)",
                    path, out.pairs.size(), out.triples.size(), header_pairs, header_triples));
  }
  std::sort(out.pairs.begin(), out.pairs.end());
  std::sort(out.triples.begin(), out.triples.end());
  return out;
}

void log_opened(const FileLayout& layout, const TurnRestrictions& restrictions, std::uint64_t file_size) {
  info(fmt::format("Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, {:.1f} MB",
                   layout.node_count, layout.edge_count, layout.grid_rows, layout.grid_cols, restrictions.pairs.size(),
                   restrictions.triples.size(), static_cast<double>(file_size) / 1048576.0));
}

ReverseCsr build_reverse_adjacency(std::span<const std::uint8_t> file, const FileLayout& layout) {
  info(fmt::format("Building reverse adjacency ({} edges)...", layout.edge_count));
  const auto start = std::chrono::steady_clock::now();
  ReverseCsr csr = build_reverse_adjacency_from_mmap(file, layout.edges_offset, layout.node_count, layout.edge_count,
                                                     layout.node_record_size, layout.edge_record_size);
  info(fmt::format("Reverse adjacency built in {:.1f}ms", common::log::ms_since(start)));
  return csr;
}

// The file's RCSR when it passes its checks (nothing to own), else a reverse
// adjacency built from the forward CSR.
std::optional<ReverseCsr> load_reverse_adjacency(std::span<const std::uint8_t> file, const FileLayout& layout) {
  if (layout.rcsr_offset == 0) return build_reverse_adjacency(file, layout);
  if (validate_embedded_rcsr(file, layout.rcsr_offset, layout.node_count, layout.edge_count)) {
    info(fmt::format("Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", layout.rcsr_offset,
                     layout.edge_count));
    return std::nullopt;
  }
  warn(fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
                   layout.rcsr_offset));
  return build_reverse_adjacency(file, layout);
}

// The MCCM section follows an RCSR of this graph's size, whether or not that
// RCSR passed its checks. Saturates like the base layout.
std::uint64_t mccm_position(const FileLayout& layout) {
  const std::uint64_t n = layout.node_count;
  const std::uint64_t m = layout.edge_count;
  return saturating_add(layout.rcsr_offset, saturating_add(16 + 4 * n, 8 * m));
}

// Version 5 and later: the file's main-component bitset, used in place when
// its MCCM header passes; otherwise the component is computed.
void load_main_component(std::span<const std::uint8_t> file, const FileLayout& layout,
                         const ReverseAdjacencyView& reverse, const std::string& path, EmbeddedSections& sections) {
  const std::uint64_t n = layout.node_count;
  if (layout.version >= 5 && layout.rcsr_offset != 0) {
    const std::uint64_t mccm_pos = mccm_position(layout);
    const MccmProbe probe = mccm_bitset_base_if_valid(file, mccm_pos, layout.node_count);
    if (probe.valid) {
      std::uint64_t members = 0;
      const std::uint8_t* bits = file.data() + probe.bitset_pos;
      for (std::uint64_t i = 0; i < n / 8; ++i) members += static_cast<std::uint64_t>(std::popcount(bits[i]));
      if (n % 8 != 0) {
        const auto tail = static_cast<std::uint8_t>(bits[n / 8] & ((1u << (n % 8)) - 1));
        members += static_cast<std::uint64_t>(std::popcount(tail));
      }
      info(fmt::format("Main SCC: mmap-backed bitset at offset {} — {} nodes ({:.1f}%)", probe.bitset_pos, members,
                       n == 0 ? 0.0 : 100.0 * static_cast<double>(members) / static_cast<double>(n)));
      sections.main_component_bitset_pos = probe.bitset_pos;
      sections.main_component_size = static_cast<std::uint32_t>(members);
      return;
    }
    warn(fmt::format("V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path, mccm_pos));
  }
  sections.main_component =
      compute_main_component_from_mmap(file, layout.edges_offset, layout.node_count, layout.edge_count,
                                       layout.node_record_size, layout.edge_record_size, reverse);
  sections.main_component_size =
      static_cast<std::uint32_t>(std::count(sections.main_component.begin(), sections.main_component.end(), 1));
}

// Version 6 and later: the TREF pool behind the MCCM section; version 7 adds
// TNAM, TDST and TJXR behind it. A pool that fails hides those behind it.
void find_label_pools(std::span<const std::uint8_t> file, const FileLayout& layout, EmbeddedSections& sections) {
  if (layout.version < 6 || layout.rcsr_offset == 0) return;
  sections.ref_pool = parse_tref_after_mccm(file, mccm_position(layout), layout.node_count);
  if (layout.version < 7 || !sections.ref_pool.present) return;
  const V7Pools pools = parse_v7_string_pools_after_tref(file, sections.ref_pool);
  sections.name_pool = pools.name;
  sections.dest_pool = pools.dest;
  sections.exit_ref_pool = pools.exit_ref;
}

}  // namespace

common::Result<MappedGraph> MappedGraph::open(const std::string& path) {
  auto file = map_graph_file(path);
  if (!file) return common::unexpected(std::move(file.error()));
  // The mapping stays where it is when the file moves into the graph.
  const std::span<const std::uint8_t> bytes = file->bytes();

  auto layout = read_layout(bytes);
  if (!layout) return common::unexpected(std::move(layout.error()));
  if (auto ok = check_grid_header(*layout); !ok) return common::unexpected(std::move(ok.error()));
  if (auto ok = check_first_edges_and_grid_nodes(bytes, *layout); !ok) return common::unexpected(std::move(ok.error()));

  MappedGraph g;
  static std::atomic<std::uint64_t> opened{0};
  g.instance_ = ++opened;
  g.file_ = std::move(*file);
  g.layout_ = *layout;
  TurnRestrictions restrictions = read_turn_restrictions(bytes, g.layout_, path);
  log_opened(g.layout_, restrictions, bytes.size());
  g.restriction_pairs_ = std::move(restrictions.pairs);
  g.restriction_triples_ = std::move(restrictions.triples);
  g.sections_.reverse_csr = load_reverse_adjacency(bytes, g.layout_);
  load_main_component(bytes, g.layout_, g.reverse_view(), path, g.sections_);
  find_label_pools(bytes, g.layout_, g.sections_);
  return g;
}

}  // namespace graph
