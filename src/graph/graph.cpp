/*
 * Reads a memory-mapped graph file whose section positions open recorded in layout_ and sections_:
 * grid cells, node record fields, label pools, reverse rows and turn restrictions. Node, grid and
 * label readers bound their index by the counts in layout_ or the pool, and they clamp or check
 * offsets taken from the file, returning empty or nullopt instead of reading past the mapping.
 * Turn restrictions are looked up by binary search in vectors held in memory.
 */
#include "graph/graph.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace graph {

std::optional<std::uint32_t> country_code_to_bit(std::string_view code) {
  // A code's bit is its index in kCountryCodes; anything that is not exactly two bytes long is
  // rejected before the scan.
  if (code.size() != 2) return std::nullopt;
  for (std::uint32_t i = 0; i < kCountryCodes.size(); ++i) {
    if (kCountryCodes[i] == code) return i;
  }
  return std::nullopt;
}

MappedGraph::MappedGraph(MappedGraph&& other) noexcept {
  *this = std::move(other);
}

MappedGraph& MappedGraph::operator=(MappedGraph&& other) noexcept {
  if (this == &other) return *this;
  // A moved-from graph answers like an empty one.
  file_ = std::move(other.file_);
  // exchange leaves the source with zero counts and absent pools, so node, grid and label readers
  // on it return empty before they touch file_.
  instance_ = std::exchange(other.instance_, 0);
  layout_ = std::exchange(other.layout_, FileLayout{});
  restriction_pairs_ = std::move(other.restriction_pairs_);
  restriction_triples_ = std::move(other.restriction_triples_);
  sections_ = std::exchange(other.sections_, EmbeddedSections{});
  return *this;
}

void MappedGraph::drop_resident_edges() const {
  // Edge records span edge_count × edge_record_size bytes, for example 32 bytes each from version
  // 7 on.
  file_.drop_resident(layout_.edges_offset, std::size_t{layout_.edge_count} * layout_.edge_record_size);
  if (sections_.reverse_adjacency_in_file() && layout_.rcsr_offset != 0) {
    // RCSR spans its 12-byte header, n + 1 offsets and m pairs: 12 + 4(n + 1) + 8m = 16 + 4n + 8m.
    // A reverse adjacency built in memory has nothing mapped to drop.
    file_.drop_resident(layout_.rcsr_offset,
                        16 + std::size_t{layout_.node_count} * 4 + std::size_t{layout_.edge_count} * 8);
  }
}

const FileLayout& file_layout(const MappedGraph& graph) {
  return graph.layout_;
}

const EmbeddedSections& embedded_sections(const MappedGraph& graph) {
  return graph.sections_;
}

CellNodes MappedGraph::grid_cell(std::uint64_t cell_index) const {
  // Open checked rows × cols < 2^32, so the cell count fits and the offsets
  // table (cells + 1 entries) lies in the mapping. The offsets themselves are
  // clamped here: a damaged table gives wrong cells, never a read outside the
  // node list.
  if (cell_index >= std::uint64_t{layout_.grid_rows} * layout_.grid_cols) return {};
  const std::uint8_t* offsets = file_.data() + layout_.grid_cell_offsets_offset + cell_index * 4;
  // For example, a damaged pair lo = 9, hi = 4 gives an empty cell, and an offset above node_count
  // is cut down to node_count.
  const std::uint32_t lo = std::min(common::load_u32(offsets), layout_.node_count);
  const std::uint32_t hi = std::min(common::load_u32(offsets + 4), layout_.node_count);
  if (hi <= lo) return {};
  return {file_.data() + layout_.grid_cell_nodes_offset + std::uint64_t{lo} * 4, hi - lo};
}

std::uint8_t MappedGraph::node_junction_code(std::uint32_t node) const {
  if (layout_.version < 6 || node >= layout_.node_count) return 0;
  // Byte 12 is the first byte past the 12-byte records of versions before 6, so older files report
  // 0.
  return file_.data()[layout_.node_record_pos(node) + 12];
}

std::uint32_t MappedGraph::node_exit_ref_idx(std::uint32_t node) const {
  if (layout_.version < 7 || node >= layout_.node_count) return 0;
  // Bytes 16..19 exist only in the 20-byte records of version 7. A result of 0 also means "no
  // label", which label() turns into nullopt.
  return common::load_u32(file_.data() + layout_.node_record_pos(node) + 16);
}

std::optional<std::string_view> MappedGraph::node_exit_ref_label_utf8(std::uint32_t node) const {
  return label(sections_.exit_ref_pool, node_exit_ref_idx(node));
}

std::optional<std::string_view> MappedGraph::label(const LabelPool& pool, std::uint32_t idx) const {
  // Indexes are 1-based: label i spans offsets[i - 1] .. offsets[i] of the payload, so 0 means
  // none and label_count is the last valid index.
  if (idx == 0 || !pool.present || idx > pool.label_count) return std::nullopt;
  // Open found offsets_pos + 4 × (count + 1) inside the file; still check, the
  // descriptor is all this function trusts.
  const std::uint64_t size = file_.size();
  const std::uint64_t end_off_pos = pool.offsets_pos + 4 * std::uint64_t{idx};
  // The bound is written as a subtraction, so a huge offsets_pos cannot wrap past size. For
  // example, idx 1 reads offsets[0] at offsets_pos and offsets[1] at offsets_pos + 4.
  if (end_off_pos > size || size - end_off_pos < 4) return std::nullopt;
  const std::uint32_t start = common::load_u32(file_.data() + end_off_pos - 4);
  const std::uint32_t end = common::load_u32(file_.data() + end_off_pos);
  if (end < start) return std::nullopt;
  // Since start <= end was checked above, this test alone keeps the whole label inside the file.
  if (pool.payload_pos > size || size - pool.payload_pos < end) return std::nullopt;
  const std::uint8_t* text = file_.data() + pool.payload_pos + start;
  const std::string_view found(reinterpret_cast<const char*>(text), end - start);
  // Bytes that are not valid UTF-8 count as no label instead of being handed on.
  if (!common::valid_utf8(found)) return std::nullopt;
  return found;
}

std::optional<std::uint32_t> MappedGraph::incoming_edge_idx_from_source_osm(std::uint32_t node,
                                                                            std::int64_t source_osm_id) const {
  // Scans the node's reverse row in order; when several edges come from the same source node, the
  // first in row order wins.
  for (const InEdge in : reverse_row(node)) {
    if (node_osm_id(in.source) == source_osm_id) return in.edge;
  }
  return std::nullopt;
}

bool MappedGraph::is_banned_pair(std::uint32_t in_edge, std::uint32_t out_edge) const {
  // binary_search requires restriction_pairs_ to be sorted by RestrictionPair's ordering; the
  // triples below have the same requirement.
  return std::binary_search(restriction_pairs_.begin(), restriction_pairs_.end(), RestrictionPair{in_edge, out_edge});
}

bool MappedGraph::is_banned_triple(std::int64_t from_osm_id, std::int64_t via_osm_id, std::int64_t to_osm_id) const {
  return std::binary_search(restriction_triples_.begin(), restriction_triples_.end(),
                            RestrictionTriple{from_osm_id, via_osm_id, to_osm_id});
}

}  // namespace graph
