#pragma once

// The road graph: a read-only memory mapping of the graph file and the
// decoded views every other module reads it through.
//
// The file is a forward CSR (node i owns edges first_edge[i] .. first_edge[i+1])
// plus node OSM ids, a spatial grid, an optional turn-restriction payload and an
// optional chain of embedded indexes and label pools (RCSR, MCCM, TREF, TNAM,
// TDST, TJXR). Everything is read in place; only the restriction lists and, when
// the file lacks them, the reverse adjacency and main component are owned.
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
#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace graph {

static_assert(std::endian::native == std::endian::little,
              "the graph file is little-endian and is read (and its owned indexes viewed) in native order");

inline constexpr std::string_view kLogTarget = "quarvel_routing::graph";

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

// Half-open range of edge indices; iterable as indices.
struct EdgeRange {
  std::uint32_t begin_idx = 0;
  std::uint32_t end_idx = 0;

  struct Iterator {
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint32_t;
    using pointer = void;
    std::uint32_t value = 0;
    std::uint32_t operator*() const { return value; }
    Iterator& operator++() {
      ++value;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator&) const = default;
  };
  Iterator begin() const { return Iterator{.value = begin_idx}; }
  Iterator end() const { return Iterator{.value = end_idx}; }
  std::uint32_t size() const { return end_idx - begin_idx; }
  bool empty() const { return begin_idx == end_idx; }
};

// One in-edge: the edge `edge` leads from `source` to the row's node.
struct InEdge {
  std::uint32_t source = 0;
  std::uint32_t edge = 0;
  friend bool operator==(const InEdge&, const InEdge&) = default;
};

namespace detail {
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace detail

// A row of the reverse adjacency: pairs read in place (file RCSR, possibly
// unaligned) or from the owned index. Pairs naming a node or edge beyond the
// graph (only possible in a damaged file) are skipped.
class ReverseRow {
 public:
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = InEdge;
    using difference_type = std::ptrdiff_t;
    using reference = InEdge;
    using pointer = void;
    Iterator() = default;
    Iterator(const std::uint8_t* p, const std::uint8_t* end, std::uint32_t n, std::uint32_t m)
        : p_(p), end_(end), n_(n), m_(m) {
      skip_invalid();
    }
    InEdge operator*() const { return {detail::load_u32(p_), detail::load_u32(p_ + 4)}; }
    Iterator& operator++() {
      p_ += 8;
      skip_invalid();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }

   private:
    void skip_invalid() {
      while (p_ != end_ && (detail::load_u32(p_) >= n_ || detail::load_u32(p_ + 4) >= m_)) p_ += 8;
    }
    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint32_t n_ = 0;
    std::uint32_t m_ = 0;
  };

  ReverseRow() = default;
  ReverseRow(const std::uint8_t* pairs, std::uint32_t count, std::uint32_t n, std::uint32_t m)
      : pairs_(pairs), count_(count), n_(n), m_(m) {}

  Iterator begin() const { return {pairs_, pairs_ + std::size_t{count_} * 8, n_, m_}; }
  Iterator end() const {
    const std::uint8_t* e = pairs_ + std::size_t{count_} * 8;
    return {e, e, n_, m_};
  }
  bool empty() const { return begin() == end(); }
  // Pairs stored in the row, skipped ones included.
  std::uint32_t stored_count() const { return count_; }

 private:
  const std::uint8_t* pairs_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t n_ = 0;
  std::uint32_t m_ = 0;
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

  ReverseRow row(std::uint32_t v) const {
    if (v >= node_count) return {};
    std::uint32_t lo = detail::load_u32(offsets + std::size_t{v} * 4);
    std::uint32_t hi = detail::load_u32(offsets + std::size_t{v} * 4 + 4);
    if (lo > edge_count) lo = edge_count;
    if (hi > edge_count) hi = edge_count;
    if (hi < lo) hi = lo;
    return {pairs + std::size_t{lo} * 8, hi - lo, node_count, edge_count};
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

// Node indices listed in one grid cell, read in place.
class CellNodes {
 public:
  class Iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint32_t;
    using pointer = void;
    Iterator() = default;
    explicit Iterator(const std::uint8_t* p) : p_(p) {}
    std::uint32_t operator*() const { return detail::load_u32(p_); }
    Iterator& operator++() {
      p_ += 4;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator&) const = default;

   private:
    const std::uint8_t* p_ = nullptr;
  };
  CellNodes() = default;
  CellNodes(const std::uint8_t* p, std::uint32_t count) : p_(p), count_(count) {}
  Iterator begin() const { return Iterator(p_); }
  Iterator end() const { return Iterator(p_ + std::size_t{count_} * 4); }
  std::uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint32_t operator[](std::uint32_t i) const { return detail::load_u32(p_ + std::size_t{i} * 4); }

 private:
  const std::uint8_t* p_ = nullptr;
  std::uint32_t count_ = 0;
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
  ~MappedGraph();

  // --- header and layout ---
  std::uint32_t version() const { return version_; }
  std::uint32_t node_count() const { return node_count_; }
  std::uint32_t edge_count() const { return edge_count_; }
  std::uint32_t node_record_size() const { return node_record_size_; }
  std::uint32_t edge_record_size() const { return edge_record_size_; }
  std::uint64_t rcsr_offset() const { return rcsr_offset_; }
  std::uint64_t nodes_offset() const { return kHeaderSize; }
  std::uint64_t node_osm_ids_offset() const { return node_osm_ids_offset_; }
  std::uint64_t edges_offset() const { return edges_offset_; }
  std::uint64_t grid_cell_offsets_offset() const { return grid_cell_offsets_offset_; }
  std::uint64_t grid_cell_nodes_offset() const { return grid_cell_nodes_offset_; }
  std::uint64_t long_length_table_offset() const { return long_length_table_offset_; }
  std::uint64_t base_file_end() const { return base_file_end_; }
  std::uint32_t long_length_count() const { return long_length_count_; }
  std::span<const std::uint8_t> file() const { return {data_, size_}; }
  std::uint64_t file_size() const { return size_; }

  // --- grid ---
  float cell_size_deg() const { return cell_size_deg_; }
  float grid_lat0() const { return grid_lat0_; }
  float grid_lon0() const { return grid_lon0_; }
  std::uint32_t grid_rows() const { return grid_rows_; }
  std::uint32_t grid_cols() const { return grid_cols_; }
  // Nodes listed in cell index row × grid_cols + column; empty beyond the grid.
  CellNodes grid_cell(std::uint64_t cell_index) const;
  CellNodes grid_cell(std::uint32_t row, std::uint32_t col) const {
    if (row >= grid_rows_ || col >= grid_cols_) return {};
    return grid_cell(std::uint64_t{row} * grid_cols_ + col);
  }

  // --- edges ---
  // The decoded record of edge `e`. An edge whose target lies beyond the graph
  // (damaged file) reads as leading to node 0; an index at or beyond
  // edge_count answers a default EdgeView.
  EdgeView edge(std::uint32_t e) const;

  // --- nodes ---
  // Degrees; NaN for a node beyond the graph.
  std::pair<float, float> node_lat_lon(std::uint32_t node) const;
  EdgeRange out_edge_range(std::uint32_t node) const;
  std::int64_t node_osm_id(std::uint32_t node) const;
  bool in_main_component(std::uint32_t node) const;
  ReverseRow reverse_row(std::uint32_t node) const { return reverse_view().row(node); }
  std::uint8_t node_junction_code(std::uint32_t node) const;
  std::uint32_t node_exit_ref_idx(std::uint32_t node) const;

  // --- labels (borrowed from the mapping) ---
  std::optional<std::string_view> ref_label_utf8(std::uint32_t idx) const { return label(ref_pool_, idx); }
  std::optional<std::string_view> name_label_utf8(std::uint32_t idx) const { return label(name_pool_, idx); }
  std::optional<std::string_view> dest_ref_label_utf8(std::uint32_t idx) const { return label(dest_pool_, idx); }
  std::optional<std::string_view> node_exit_ref_label_utf8(std::uint32_t node) const;

  // The in-edge of `node` whose source has OSM id `source_osm_id` (first in row order).
  std::optional<std::uint32_t> incoming_edge_idx_from_source_osm(std::uint32_t node, std::int64_t source_osm_id) const;

  // --- turn restrictions, sorted for bisection ---
  std::span<const RestrictionPair> restriction_pairs() const { return restriction_pairs_; }
  std::span<const RestrictionTriple> restriction_triples() const { return restriction_triples_; }
  bool is_banned_pair(std::uint32_t in_edge, std::uint32_t out_edge) const;
  bool is_banned_triple(std::int64_t from_osm_id, std::int64_t via_osm_id, std::int64_t to_osm_id) const;

  // --- indexes and pools as found at open ---
  // True when the file's RCSR section is used in place.
  bool reverse_adjacency_in_file() const { return !reverse_csr_.has_value(); }
  const std::optional<ReverseCsr>& reverse_csr() const { return reverse_csr_; }
  ReverseAdjacencyView reverse_view() const;
  // File position of the MCCM bitset when used in place.
  std::optional<std::uint64_t> main_component_bitset_pos() const { return main_component_bitset_pos_; }
  std::uint32_t main_component_size() const { return main_component_size_; }
  const LabelPool& ref_pool() const { return ref_pool_; }
  const LabelPool& name_pool() const { return name_pool_; }
  const LabelPool& dest_pool() const { return dest_pool_; }
  const LabelPool& exit_ref_pool() const { return exit_ref_pool_; }

 private:
  MappedGraph() = default;
  void release() noexcept;
  std::optional<std::string_view> label(const LabelPool& pool, std::uint32_t idx) const;

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;

  std::uint32_t version_ = 0;
  std::uint32_t node_count_ = 0;
  std::uint32_t edge_count_ = 0;
  std::uint32_t node_record_size_ = 0;
  std::uint32_t edge_record_size_ = 0;
  std::uint64_t rcsr_offset_ = 0;
  std::uint64_t node_osm_ids_offset_ = 0;
  std::uint64_t edges_offset_ = 0;
  std::uint64_t grid_cell_offsets_offset_ = 0;
  std::uint64_t grid_cell_nodes_offset_ = 0;
  std::uint64_t long_length_table_offset_ = 0;
  std::uint64_t base_file_end_ = 0;

  float cell_size_deg_ = 0.0f;
  float grid_lat0_ = 0.0f;
  float grid_lon0_ = 0.0f;
  std::uint32_t grid_rows_ = 0;
  std::uint32_t grid_cols_ = 0;
  std::uint32_t long_length_count_ = 0;

  std::vector<RestrictionPair> restriction_pairs_;
  std::vector<RestrictionTriple> restriction_triples_;
  std::optional<ReverseCsr> reverse_csr_;
  std::optional<std::uint64_t> main_component_bitset_pos_;
  std::vector<std::uint8_t> main_component_;  // computed at open: 1 = member
  std::uint32_t main_component_size_ = 0;
  LabelPool ref_pool_;
  LabelPool name_pool_;
  LabelPool dest_pool_;
  LabelPool exit_ref_pool_;
};

// --- section probes; they only read and never fail ---

// RCSR header checks: magic, counts, section within the file, last row offset = m.
bool validate_embedded_rcsr(std::span<const std::uint8_t> file, std::uint64_t rcsr_offset, std::uint32_t node_count,
                            std::uint32_t edge_count);

struct MccmProbe {
  bool valid = false;
  std::uint64_t bitset_pos = 0;  // MCCM position + 12
};
MccmProbe mccm_bitset_base_if_valid(std::span<const std::uint8_t> file, std::uint64_t mccm_pos,
                                    std::uint32_t node_count);

LabelPool parse_tref_after_mccm(std::span<const std::uint8_t> file, std::uint64_t mccm_pos, std::uint32_t node_count);

struct V7Pools {
  LabelPool name;      // TNAM
  LabelPool dest;      // TDST
  LabelPool exit_ref;  // TJXR
};
V7Pools parse_v7_string_pools_after_tref(std::span<const std::uint8_t> file, const LabelPool& tref);

// A pool probed at `pos` with the given magic.
LabelPool probe_label_pool(std::span<const std::uint8_t> file, std::uint64_t pos, std::array<char, 4> magic);

// --- inline hot paths ---

namespace detail {
inline std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::int64_t load_i64(const std::uint8_t* p) {
  std::int64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace detail

inline EdgeView MappedGraph::edge(std::uint32_t e) const {
  EdgeView v;
  if (e >= edge_count_) return v;
  // Open guarantees all edge_count records lie inside the mapping.
  const std::uint8_t* r = data_ + edges_offset_ + std::uint64_t{e} * edge_record_size_;
  const std::uint32_t target = detail::load_u32(r);
  v.target = target < node_count_ ? target : 0;
  const std::uint16_t length_dm = detail::load_u16(r + 4);
  const std::uint8_t class_code = r[6];
  v.maxspeed_kmh = r[7];
  const std::uint8_t flags = r[8];
  const std::uint8_t country = r[9];
  v.elev_from_m = static_cast<float>(detail::load_u16(r + 10)) / 10.0f;
  v.elev_to_m = static_cast<float>(detail::load_u16(r + 12)) / 10.0f;
  if (edge_record_size_ >= 18) v.ref_idx = detail::load_u32(r + 14);
  if (edge_record_size_ >= 32) {
    v.name_idx = detail::load_u32(r + 18);
    v.dest_idx = detail::load_u32(r + 22);
    v.dest_ref_idx = detail::load_u32(r + 26);
    v.lanes = r[30];
  }
  if (flags & kFlagLongLength) {
    v.length_m = length_dm < long_length_count_
                     ? detail::load_f32(data_ + long_length_table_offset_ + std::uint64_t{length_dm} * 4)
                     : 0.0f;
  } else {
    v.length_m = static_cast<float>(length_dm) / 10.0f;
  }
  v.toll = (flags & kFlagToll) != 0;
  v.attach_blocked = (flags & kFlagAttachBlocked) != 0;
  v.has_elevation = (flags & kFlagHasElevation) != 0;
  v.access = static_cast<std::uint8_t>(flags >> kAccessShift);
  if (version_ == 1 && v.has_elevation) {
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

inline std::pair<float, float> MappedGraph::node_lat_lon(std::uint32_t node) const {
  if (node >= node_count_) {
    return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  }
  const std::uint8_t* r = data_ + kHeaderSize + std::uint64_t{node} * node_record_size_;
  return {detail::load_f32(r), detail::load_f32(r + 4)};
}

inline EdgeRange MappedGraph::out_edge_range(std::uint32_t node) const {
  if (node >= node_count_) return {};
  // Open checked first_edge: 0 for node 0, non-decreasing, at most edge_count.
  const std::uint8_t* r = data_ + kHeaderSize + std::uint64_t{node} * node_record_size_;
  const std::uint32_t begin = detail::load_u32(r + 8);
  const std::uint32_t end = node + 1 < node_count_ ? detail::load_u32(r + node_record_size_ + 8) : edge_count_;
  return {begin, end};
}

inline std::int64_t MappedGraph::node_osm_id(std::uint32_t node) const {
  if (node >= node_count_) return 0;
  return detail::load_i64(data_ + node_osm_ids_offset_ + std::uint64_t{node} * 8);
}

inline bool MappedGraph::in_main_component(std::uint32_t node) const {
  if (node >= node_count_) return false;
  if (main_component_bitset_pos_) return (data_[*main_component_bitset_pos_ + node / 8] >> (node % 8)) & 1u;
  return main_component_[node] == 1;
}

inline ReverseAdjacencyView MappedGraph::reverse_view() const {
  if (reverse_csr_) return ReverseAdjacencyView::of(*reverse_csr_, node_count_, edge_count_);
  return {data_ + rcsr_offset_ + 12, data_ + rcsr_offset_ + 16 + std::uint64_t{node_count_} * 4, node_count_,
          edge_count_};
}

}  // namespace graph

static_assert(std::forward_iterator<graph::EdgeRange::Iterator>);
static_assert(std::forward_iterator<graph::ReverseRow::Iterator>);
static_assert(std::forward_iterator<graph::CellNodes::Iterator>);
