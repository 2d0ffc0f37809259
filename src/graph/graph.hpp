#pragma once

// The road graph: a read-only memory mapping of the graph file and the
// decoded views every other module reads it through. The file format, and what
// open found in a particular file, are in graph/file_layout.hpp.
//
// Everything is read in place; only the restriction lists and, when the file
// lacks them, the reverse adjacency and main component are owned.
//
// Damaged files: open refuses a file whose first_edge table is not a CSR (0 for
// node 0, non-decreasing, at most edge_count), whose grid node list names a
// missing node, or whose grid header is not finite and positive; that costs one
// pass over the node records and one over the grid node list, never over the
// edges. Per-edge and per-cell data is never trusted: an edge target beyond the
// graph reads as node 0, reverse-adjacency pairs naming a missing node or edge
// are skipped, row and cell offsets are clamped, and labels are checked when
// read. A damaged file thus yields a wrong but memory-safe graph, never a crash.

#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/mapped_file.hpp"
#include "graph/file_layout.hpp"
#include "graph/ranges.hpp"

namespace graph {

inline constexpr std::string_view kLogTarget = "quarvel_routing::graph";

// Road class codes (record byte 6); 14 and above carry no class.
enum class RoadClass : std::uint8_t {
  Motorway = 0,
  MotorwayLink = 1,
  Trunk = 2,
  TrunkLink = 3,
  Primary = 4,
  PrimaryLink = 5,
  Secondary = 6,
  SecondaryLink = 7,
  Tertiary = 8,
  TertiaryLink = 9,
  Unclassified = 10,
  Residential = 11,
  Service = 12,
  LivingStreet = 13,
};

inline constexpr std::array<std::string_view, 14> kRoadClassNames = {
    "motorway",       "motorway_link", "trunk",         "trunk_link",   "primary",     "primary_link", "secondary",
    "secondary_link", "tertiary",      "tertiary_link", "unclassified", "residential", "service",      "living_street",
};

// Country codes 1..46 (record byte 9); entry i is code i + 1, whose bit is i.
inline constexpr std::array<std::string_view, 46> kCountryCodes = {
    "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU", "NL",
    "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK",
    "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR",
};

// Access codes (flag bits 5-7). The router gives them their treatment.
inline constexpr std::uint8_t kAccessPublic = 0;
inline constexpr std::uint8_t kAccessMax = 7;

inline constexpr std::optional<std::string_view> road_class_name(std::uint8_t code) {
  if (code < kRoadClassNames.size()) return kRoadClassNames[code];
  return std::nullopt;
}

inline constexpr std::optional<std::string_view> country_code_name(std::uint8_t code) {
  if (code >= 1 && code <= kCountryCodes.size()) return kCountryCodes[code - 1];
  return std::nullopt;
}

// Bit number of a two-letter upper-case country code (code − 1), byte for byte.
std::optional<std::uint32_t> country_code_to_bit(std::string_view code);

// One decoded edge record.
struct EdgeView {
  std::optional<std::string_view> road_class;  // fixed program text
  std::optional<std::string_view> country;     // fixed program text
  std::uint32_t target = 0;
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  std::uint32_t ref_idx = 0;       // TREF label, 0 = none
  std::uint32_t name_idx = 0;      // TNAM label, 0 = none
  std::uint32_t dest_idx = 0;      // TDST label, 0 = none
  std::uint32_t dest_ref_idx = 0;  // TDST label, 0 = none
  std::uint8_t maxspeed_kmh = 0;   // 0 = none
  std::uint8_t lanes = 0;
  std::uint8_t access = 0;  // 0..7
  bool toll = false;
  bool attach_blocked = false;
  bool has_elevation = false;
  std::uint8_t road_class_code = 0xFF;  // raw record byte 6
  std::uint8_t country_code = 0;        // raw record byte 9
};

struct RestrictionPair {
  std::uint32_t in_edge = 0;
  std::uint32_t out_edge = 0;
  friend auto operator<=>(const RestrictionPair&, const RestrictionPair&) = default;
};

struct RestrictionTriple {
  std::int64_t from_osm_id = 0;
  std::int64_t via_osm_id = 0;
  std::int64_t to_osm_id = 0;
  friend auto operator<=>(const RestrictionTriple&, const RestrictionTriple&) = default;
};

// The opened road graph. Immutable after open; share it as
// std::shared_ptr<const MappedGraph>. Every accessor is a read without locks or
// allocation. Node and edge indices at or beyond the counts answer neutral
// values (no position, empty ranges, zero edge) instead of reading outside the
// mapping.
class MappedGraph {
 public:
  static common::Result<MappedGraph> open(const std::string& path);

  MappedGraph(MappedGraph&& other) noexcept;
  MappedGraph& operator=(MappedGraph&& other) noexcept;
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;
  ~MappedGraph() = default;

  std::uint32_t node_count() const { return layout_.node_count; }
  std::uint32_t edge_count() const { return layout_.edge_count; }
  // Tells this opened file apart from every other graph opened by the process
  // (moves take it along; a moved-from graph has 0), for data derived from it.
  std::uint64_t instance() const { return instance_; }

  // --- grid ---
  float cell_size_deg() const { return layout_.cell_size_deg; }
  float grid_lat0() const { return layout_.grid_lat0; }
  float grid_lon0() const { return layout_.grid_lon0; }
  std::uint32_t grid_rows() const { return layout_.grid_rows; }
  std::uint32_t grid_cols() const { return layout_.grid_cols; }
  // Nodes listed in cell index row × grid_cols + column; empty beyond the grid.
  CellNodes grid_cell(std::uint64_t cell_index) const;
  CellNodes grid_cell(std::uint32_t row, std::uint32_t col) const {
    if (row >= layout_.grid_rows || col >= layout_.grid_cols) return {};
    return grid_cell(std::uint64_t{row} * layout_.grid_cols + col);
  }

  // --- edges ---
  // The decoded record of edge `e`. An edge whose target lies beyond the graph
  // (damaged file) reads as leading to node 0; an index at or beyond
  // edge_count answers a default EdgeView.
  EdgeView edge(std::uint32_t e) const;
  // edge(e).target alone, without decoding the rest of the record.
  std::uint32_t edge_target(std::uint32_t e) const;
  // The first out-edge of `from` (in edge-index order) that leads to `to`: of
  // parallel edges the lowest index, as a path of nodes does not say which.
  std::optional<std::uint32_t> first_edge_between(std::uint32_t from, std::uint32_t to) const;
  // That edge, decoded.
  std::optional<EdgeView> first_edge_view_between(std::uint32_t from, std::uint32_t to) const {
    const std::optional<std::uint32_t> e = first_edge_between(from, to);
    return e ? std::optional(edge(*e)) : std::nullopt;
  }

  // --- nodes ---
  // Degrees; NaN for a node beyond the graph.
  std::pair<float, float> node_lat_lon(std::uint32_t node) const;
  EdgeRange out_edge_range(std::uint32_t node) const;
  // Start loading what a walk along a path will read of `node`: its record
  // and OSM id, or (once the record is in) its out-edges. Nothing for a node
  // past the last.
  void prefetch_node(std::uint32_t node) const {
    if (node >= layout_.node_count) return;
    __builtin_prefetch(file_.data() + layout_.node_record_pos(node));
    __builtin_prefetch(file_.data() + layout_.node_osm_ids_offset + std::uint64_t{node} * 8);
  }
  void prefetch_out_edges(std::uint32_t node) const {
    const EdgeRange range = out_edge_range(node);
    if (range.begin_idx < layout_.edge_count) {
      __builtin_prefetch(file_.data() + layout_.edges_offset +
                         std::uint64_t{range.begin_idx} * layout_.edge_record_size);
    }
  }
  std::int64_t node_osm_id(std::uint32_t node) const;
  bool in_main_component(std::uint32_t node) const;
  ReverseRow reverse_row(std::uint32_t node) const;
  std::uint8_t node_junction_code(std::uint32_t node) const;
  std::uint32_t node_exit_ref_idx(std::uint32_t node) const;

  // Lets the kernel take back the resident pages of the edge records and of
  // the file's reverse adjacency. For a process whose searches read rows
  // built from them: the records are then read again only along found paths.
  void drop_resident_edges() const;

  // --- labels (borrowed from the mapping) ---
  std::optional<std::string_view> ref_label_utf8(std::uint32_t idx) const { return label(sections_.ref_pool, idx); }
  std::optional<std::string_view> name_label_utf8(std::uint32_t idx) const { return label(sections_.name_pool, idx); }
  std::optional<std::string_view> dest_ref_label_utf8(std::uint32_t idx) const {
    return label(sections_.dest_pool, idx);
  }
  std::optional<std::string_view> node_exit_ref_label_utf8(std::uint32_t node) const;

  // The in-edge of `node` whose source has OSM id `source_osm_id` (first in row order).
  std::optional<std::uint32_t> incoming_edge_idx_from_source_osm(std::uint32_t node, std::int64_t source_osm_id) const;

  // --- turn restrictions, sorted for bisection ---
  std::span<const RestrictionPair> restriction_pairs() const { return restriction_pairs_; }
  std::span<const RestrictionTriple> restriction_triples() const { return restriction_triples_; }
  bool is_banned_pair(std::uint32_t in_edge, std::uint32_t out_edge) const;
  bool is_banned_triple(std::int64_t from_osm_id, std::int64_t via_osm_id, std::int64_t to_osm_id) const;

 private:
  friend const FileLayout& file_layout(const MappedGraph& graph);
  friend const EmbeddedSections& embedded_sections(const MappedGraph& graph);

  MappedGraph() = default;
  std::optional<std::string_view> label(const LabelPool& pool, std::uint32_t idx) const;
  ReverseAdjacencyView reverse_view() const;

  common::MappedFile file_;
  std::uint64_t instance_ = 0;
  FileLayout layout_;
  std::vector<RestrictionPair> restriction_pairs_;
  std::vector<RestrictionTriple> restriction_triples_;
  EmbeddedSections sections_;
};

// --- inline hot paths ---

inline EdgeView MappedGraph::edge(std::uint32_t e) const {
  EdgeView v;
  if (e >= layout_.edge_count) return v;
  // Open guarantees all edge_count records lie inside the mapping.
  const std::uint8_t* r = file_.data() + layout_.edges_offset + std::uint64_t{e} * layout_.edge_record_size;
  const std::uint32_t target = common::load_u32(r);
  v.target = target < layout_.node_count ? target : 0;
  const std::uint16_t length_dm = common::load_u16(r + 4);
  const std::uint8_t class_code = r[6];
  v.maxspeed_kmh = r[7];
  const std::uint8_t flags = r[8];
  const std::uint8_t country = r[9];
  v.elev_from_m = static_cast<float>(common::load_u16(r + 10)) / 10.0f;
  v.elev_to_m = static_cast<float>(common::load_u16(r + 12)) / 10.0f;
  if (layout_.edge_record_size >= 18) v.ref_idx = common::load_u32(r + 14);
  if (layout_.edge_record_size >= 32) {
    v.name_idx = common::load_u32(r + 18);
    v.dest_idx = common::load_u32(r + 22);
    v.dest_ref_idx = common::load_u32(r + 26);
    v.lanes = r[30];
  }
  if (flags & kFlagLongLength) {
    v.length_m = length_dm < layout_.long_length_count
                     ? common::load_f32(file_.data() + layout_.long_length_table_offset + std::uint64_t{length_dm} * 4)
                     : 0.0f;
  } else {
    v.length_m = static_cast<float>(length_dm) / 10.0f;
  }
  v.toll = (flags & kFlagToll) != 0;
  v.attach_blocked = (flags & kFlagAttachBlocked) != 0;
  v.has_elevation = (flags & kFlagHasElevation) != 0;
  v.access = static_cast<std::uint8_t>(flags >> kAccessShift);
  if (layout_.version == 1 && v.has_elevation) {
    // Version 1 stored plan lengths but its consumers expected slope lengths.
    const float rise = v.elev_to_m - v.elev_from_m;
    const double rise_d = rise;
    const double plan_d = v.length_m;
    v.length_m = static_cast<float>(std::sqrt(rise_d * rise_d + plan_d * plan_d));
  }
  v.road_class_code = class_code;
  v.country_code = country;
  v.road_class = road_class_name(class_code);
  v.country = country_code_name(country);
  return v;
}

inline std::uint32_t MappedGraph::edge_target(std::uint32_t e) const {
  if (e >= layout_.edge_count) return 0;
  const std::uint32_t target =
      common::load_u32(file_.data() + layout_.edges_offset + std::uint64_t{e} * layout_.edge_record_size);
  return target < layout_.node_count ? target : 0;
}

inline std::optional<std::uint32_t> MappedGraph::first_edge_between(std::uint32_t from, std::uint32_t to) const {
  for (const std::uint32_t e : out_edge_range(from)) {
    if (edge_target(e) == to) return e;
  }
  return std::nullopt;
}

inline std::pair<float, float> MappedGraph::node_lat_lon(std::uint32_t node) const {
  if (node >= layout_.node_count) {
    return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  }
  const std::uint8_t* r = file_.data() + layout_.node_record_pos(node);
  return {common::load_f32(r), common::load_f32(r + 4)};
}

inline EdgeRange MappedGraph::out_edge_range(std::uint32_t node) const {
  if (node >= layout_.node_count) return {};
  // Open checked first_edge: 0 for node 0, non-decreasing, at most edge_count.
  const std::uint8_t* r = file_.data() + layout_.node_record_pos(node);
  const std::uint32_t begin = common::load_u32(r + 8);
  const std::uint32_t end =
      node + 1 < layout_.node_count ? common::load_u32(r + layout_.node_record_size + 8) : layout_.edge_count;
  return {begin, end};
}

inline std::int64_t MappedGraph::node_osm_id(std::uint32_t node) const {
  if (node >= layout_.node_count) return 0;
  return common::load_i64(file_.data() + layout_.node_osm_ids_offset + std::uint64_t{node} * 8);
}

inline bool MappedGraph::in_main_component(std::uint32_t node) const {
  if (node >= layout_.node_count) return false;
  if (sections_.main_component_bitset_pos) {
    return (file_.data()[*sections_.main_component_bitset_pos + node / 8] >> (node % 8)) & 1u;
  }
  return sections_.main_component[node] == 1;
}

inline ReverseRow MappedGraph::reverse_row(std::uint32_t node) const {
  return reverse_view().row(node);
}

inline ReverseAdjacencyView MappedGraph::reverse_view() const {
  if (sections_.reverse_csr) {
    return ReverseAdjacencyView::of(*sections_.reverse_csr, layout_.node_count, layout_.edge_count);
  }
  return ReverseAdjacencyView::in_file(file_.data(), layout_.rcsr_offset, layout_.node_count, layout_.edge_count);
}

}  // namespace graph
