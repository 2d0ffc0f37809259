#include "graph/graph.hpp"

#include <sys/mman.h>

#include <algorithm>

#include "common/utf8.hpp"

namespace graph {

MappedGraph::MappedGraph(MappedGraph&& other) noexcept {
  *this = std::move(other);
}

MappedGraph& MappedGraph::operator=(MappedGraph&& other) noexcept {
  if (this == &other) return *this;
  release();
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  version_ = other.version_;
  node_count_ = other.node_count_;
  edge_count_ = other.edge_count_;
  node_record_size_ = other.node_record_size_;
  edge_record_size_ = other.edge_record_size_;
  rcsr_offset_ = other.rcsr_offset_;
  node_osm_ids_offset_ = other.node_osm_ids_offset_;
  edges_offset_ = other.edges_offset_;
  grid_cell_offsets_offset_ = other.grid_cell_offsets_offset_;
  grid_cell_nodes_offset_ = other.grid_cell_nodes_offset_;
  long_length_table_offset_ = other.long_length_table_offset_;
  base_file_end_ = other.base_file_end_;
  cell_size_deg_ = other.cell_size_deg_;
  grid_lat0_ = other.grid_lat0_;
  grid_lon0_ = other.grid_lon0_;
  grid_rows_ = other.grid_rows_;
  grid_cols_ = other.grid_cols_;
  long_length_count_ = other.long_length_count_;
  restriction_pairs_ = std::move(other.restriction_pairs_);
  restriction_triples_ = std::move(other.restriction_triples_);
  reverse_csr_ = std::move(other.reverse_csr_);
  main_component_bitset_pos_ = other.main_component_bitset_pos_;
  main_component_ = std::move(other.main_component_);
  main_component_size_ = other.main_component_size_;
  ref_pool_ = other.ref_pool_;
  name_pool_ = other.name_pool_;
  dest_pool_ = other.dest_pool_;
  exit_ref_pool_ = other.exit_ref_pool_;
  // A moved-from graph answers like an empty one.
  other.node_count_ = 0;
  other.edge_count_ = 0;
  other.grid_rows_ = 0;
  other.grid_cols_ = 0;
  other.reverse_csr_.reset();
  other.main_component_bitset_pos_.reset();
  other.ref_pool_ = other.name_pool_ = other.dest_pool_ = other.exit_ref_pool_ = LabelPool{};
  return *this;
}

MappedGraph::~MappedGraph() {
  release();
}

void MappedGraph::release() noexcept {
  if (data_ != nullptr && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

CellNodes MappedGraph::grid_cell(std::uint64_t cell_index) const {
  // Open checked rows × cols < 2^32, so the cell count fits and the offsets
  // table (cells + 1 entries) lies in the mapping. The offsets themselves are
  // clamped here: a damaged table gives wrong cells, never a read outside the
  // node list.
  if (cell_index >= std::uint64_t{grid_rows_} * grid_cols_) return {};
  const std::uint8_t* offsets = data_ + grid_cell_offsets_offset_ + cell_index * 4;
  const std::uint32_t lo = std::min(detail::load_u32(offsets), node_count_);
  const std::uint32_t hi = std::min(detail::load_u32(offsets + 4), node_count_);
  if (hi <= lo) return {};
  return {data_ + grid_cell_nodes_offset_ + std::uint64_t{lo} * 4, hi - lo};
}

std::uint8_t MappedGraph::node_junction_code(std::uint32_t node) const {
  if (version_ < 6 || node >= node_count_) return 0;
  return data_[kHeaderSize + std::uint64_t{node} * node_record_size_ + 12];
}

std::uint32_t MappedGraph::node_exit_ref_idx(std::uint32_t node) const {
  if (version_ < 7 || node >= node_count_) return 0;
  return detail::load_u32(data_ + kHeaderSize + std::uint64_t{node} * node_record_size_ + 16);
}

std::optional<std::string_view> MappedGraph::node_exit_ref_label_utf8(std::uint32_t node) const {
  return label(exit_ref_pool_, node_exit_ref_idx(node));
}

std::optional<std::string_view> MappedGraph::label(const LabelPool& pool, std::uint32_t idx) const {
  if (idx == 0 || !pool.present || idx > pool.label_count) return std::nullopt;
  // Open found offsets_pos + 4 × (count + 1) inside the file; still check, the
  // descriptor is all this function trusts.
  const std::uint64_t end_off_pos = pool.offsets_pos + 4 * std::uint64_t{idx};
  if (end_off_pos > size_ || size_ - end_off_pos < 4) return std::nullopt;
  const std::uint32_t start = detail::load_u32(data_ + end_off_pos - 4);
  const std::uint32_t end = detail::load_u32(data_ + end_off_pos);
  if (end < start) return std::nullopt;
  if (pool.payload_pos > size_ || size_ - pool.payload_pos < end) return std::nullopt;
  const std::uint8_t* text = data_ + pool.payload_pos + start;
  const std::string_view found(reinterpret_cast<const char*>(text), end - start);
  if (!common::valid_utf8(found)) return std::nullopt;
  return found;
}

std::optional<std::uint32_t> MappedGraph::incoming_edge_idx_from_source_osm(std::uint32_t node,
                                                                            std::int64_t source_osm_id) const {
  for (const InEdge in : reverse_row(node)) {
    if (node_osm_id(in.source) == source_osm_id) return in.edge;
  }
  return std::nullopt;
}

bool MappedGraph::is_banned_pair(std::uint32_t in_edge, std::uint32_t out_edge) const {
  return std::binary_search(restriction_pairs_.begin(), restriction_pairs_.end(), RestrictionPair{in_edge, out_edge});
}

bool MappedGraph::is_banned_triple(std::int64_t from_osm_id, std::int64_t via_osm_id, std::int64_t to_osm_id) const {
  return std::binary_search(restriction_triples_.begin(), restriction_triples_.end(),
                            RestrictionTriple{from_osm_id, via_osm_id, to_osm_id});
}

}  // namespace graph
