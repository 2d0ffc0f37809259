#pragma once

// Inside the graph file: its format constants, where each section lies, and
// what open found in the optional chain behind the base sections. Routing code
// reads the graph through graph/graph.hpp; this header is for the graph module
// itself and for the tests and tools that check a file's layout.
//
// The file is a forward CSR (node i owns edges first_edge[i] .. first_edge[i+1])
// plus node OSM ids, a spatial grid, an optional turn-restriction payload and an
// optional chain of embedded indexes and label pools (RCSR, MCCM, TREF, TNAM,
// TDST, TJXR).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "graph/ranges.hpp"

namespace graph {

static_assert(std::endian::native == std::endian::little,
              "the owned reverse adjacency is viewed with the file's little-endian loads");

inline constexpr std::array<char, 4> kMagic = {'Q', 'R', 'V', 'L'};
inline constexpr std::uint64_t kHeaderSize = 64;
inline constexpr std::uint32_t kMinVersion = 1;
inline constexpr std::uint32_t kMaxVersion = 7;

// Section magics of the optional chain.
inline constexpr std::array<char, 4> kRcsrMagic = {'R', 'C', 'S', 'R'};
inline constexpr std::array<char, 4> kMccmMagic = {'M', 'C', 'C', 'M'};
inline constexpr std::array<char, 4> kRefPoolMagic = {'T', 'R', 'E', 'F'};
inline constexpr std::array<char, 4> kNamePoolMagic = {'T', 'N', 'A', 'M'};
inline constexpr std::array<char, 4> kDestPoolMagic = {'T', 'D', 'S', 'T'};
inline constexpr std::array<char, 4> kExitRefPoolMagic = {'T', 'J', 'X', 'R'};

// Record sizes per version.
inline constexpr std::uint32_t node_record_size_for(std::uint32_t version) {
  return version >= 7 ? 20 : version == 6 ? 16 : 12;
}
inline constexpr std::uint32_t edge_record_size_for(std::uint32_t version) {
  return version >= 7 ? 32 : version == 6 ? 18 : 14;
}

// Edge record flag bits (record byte 8).
inline constexpr std::uint8_t kFlagToll = 1u << 0;
inline constexpr std::uint8_t kFlagAttachBlocked = 1u << 1;
inline constexpr std::uint8_t kFlagReserved = 1u << 2;
inline constexpr std::uint8_t kFlagHasElevation = 1u << 3;
inline constexpr std::uint8_t kFlagLongLength = 1u << 4;
inline constexpr unsigned kAccessShift = 5;

// The header's values and the positions of the base sections they imply.
// Positions past the grid saturate, so a hostile header yields an end beyond
// any file rather than a wrapped one.
struct FileLayout {
  std::uint32_t version = 0;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
  std::uint32_t node_record_size = 0;
  std::uint32_t edge_record_size = 0;

  float cell_size_deg = 0.0f;
  float grid_lat0 = 0.0f;
  float grid_lon0 = 0.0f;
  std::uint32_t grid_rows = 0;
  std::uint32_t grid_cols = 0;
  std::uint32_t long_length_count = 0;

  std::uint64_t node_osm_ids_offset = 0;
  std::uint64_t edges_offset = 0;
  std::uint64_t grid_cell_offsets_offset = 0;
  std::uint64_t grid_cell_nodes_offset = 0;
  std::uint64_t long_length_table_offset = 0;
  std::uint64_t base_file_end = 0;

  // Start of the optional chain (versions 4 and later); 0 = none.
  std::uint64_t rcsr_offset = 0;

  // Position of node `node`'s record; the node records start right after the header.
  std::uint64_t node_record_pos(std::uint32_t node) const {
    return kHeaderSize + std::uint64_t{node} * node_record_size;
  }
};

// A label pool found in the file.
struct LabelPool {
  bool present = false;
  std::uint64_t offsets_pos = 0;  // file position of the c + 1 u32 offsets
  std::uint64_t payload_pos = 0;  // file position of the payload
  std::uint32_t label_count = 0;
  // File position just past the payload; where the next pool of the chain is probed.
  std::uint64_t end_pos = 0;
};

// The reverse adjacency built at open: row v is pairs[offsets[v] .. offsets[v + 1]).
struct ReverseCsr {
  std::vector<std::uint32_t> offsets;  // n + 1, starting at 0, ending at m
  std::vector<InEdge> pairs;           // m
};

// Either reverse adjacency, viewed the same way (row offsets then pairs, both
// little-endian u32). Rows are clamped to the pair section, so a damaged offset
// table can give wrong rows but never a read outside it.
struct ReverseAdjacencyView {
  const std::uint8_t* offsets = nullptr;  // n + 1 u32
  const std::uint8_t* pairs = nullptr;    // m (u32, u32) pairs
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;

  static ReverseAdjacencyView of(const ReverseCsr& csr, std::uint32_t n, std::uint32_t m) {
    return {reinterpret_cast<const std::uint8_t*>(csr.offsets.data()),
            reinterpret_cast<const std::uint8_t*>(csr.pairs.data()), n, m};
  }

  // The file's RCSR section at `rcsr_offset`: a 12-byte header, the offsets, then the pairs.
  static ReverseAdjacencyView in_file(const std::uint8_t* data, std::uint64_t rcsr_offset, std::uint32_t n,
                                      std::uint32_t m) {
    return {data + rcsr_offset + 12, data + rcsr_offset + 16 + std::uint64_t{n} * 4, n, m};
  }

  ReverseRow row(std::uint32_t v) const {
    if (v >= node_count) return {};
    std::uint32_t lo = common::load_u32(offsets + std::size_t{v} * 4);
    std::uint32_t hi = common::load_u32(offsets + std::size_t{v} * 4 + 4);
    if (lo > edge_count) lo = edge_count;
    if (hi > edge_count) hi = edge_count;
    if (hi < lo) hi = lo;
    return {pairs + std::size_t{lo} * 8, hi - lo, node_count, edge_count};
  }
};

// What open found behind the base sections, or built in their place.
struct EmbeddedSections {
  // The reverse adjacency built at open; none when the file's RCSR is used in place.
  std::optional<ReverseCsr> reverse_csr;
  // File position of the MCCM bitset when used in place.
  std::optional<std::uint64_t> main_component_bitset_pos;
  std::vector<std::uint8_t> main_component;  // computed at open: 1 = member
  std::uint32_t main_component_size = 0;
  LabelPool ref_pool;       // TREF
  LabelPool name_pool;      // TNAM
  LabelPool dest_pool;      // TDST
  LabelPool exit_ref_pool;  // TJXR

  bool reverse_adjacency_in_file() const { return !reverse_csr.has_value(); }
};

class MappedGraph;

// What open read from the file, for the tests and tools that check it.
const FileLayout& file_layout(const MappedGraph& graph);
const EmbeddedSections& embedded_sections(const MappedGraph& graph);

}  // namespace graph
