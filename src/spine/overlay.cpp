#include "spine/overlay.hpp"

#include <algorithm>
#include <bit>

#include "common/bytes.hpp"

namespace spine {

// ---------------------------------------------------------------------------
// SkeletonMap

std::size_t SkeletonMap::slot_of(std::uint32_t node) const {
  // Fibonacci hashing: the top bits of the product spread clustered node ids.
  const unsigned bits = static_cast<unsigned>(std::countr_zero(keys_.size()));
  return static_cast<std::size_t>((std::uint64_t{node} * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

void SkeletonMap::reserve(std::size_t count) {
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, count * 2));
  if (wanted > keys_.size()) rehash(wanted);
}

void SkeletonMap::grow() {
  rehash(keys_.empty() ? 16 : keys_.size() * 2);
}

void SkeletonMap::rehash(std::size_t capacity) {
  std::vector<std::uint32_t> old_keys = std::move(keys_);
  std::vector<std::uint32_t> old_values = std::move(values_);
  keys_.assign(capacity, kEmpty);
  values_.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    if (old_keys[i] == kEmpty) continue;
    std::size_t s = slot_of(old_keys[i]);
    while (keys_[s] != kEmpty) s = (s + 1) & mask;
    keys_[s] = old_keys[i];
    values_[s] = old_values[i];
  }
}

void SkeletonMap::insert_or_assign(std::uint32_t node, std::uint32_t cluster) {
  if (node == kEmpty) {
    if (!max_key_cluster_) ++size_;
    max_key_cluster_ = cluster;
    return;
  }
  // Keep the load at most one half so probes stay short.
  if ((size_ + 1) * 2 > keys_.size()) grow();
  const std::size_t mask = keys_.size() - 1;
  std::size_t s = slot_of(node);
  while (keys_[s] != kEmpty && keys_[s] != node) s = (s + 1) & mask;
  if (keys_[s] == kEmpty) {
    keys_[s] = node;
    ++size_;
  }
  values_[s] = cluster;
}

std::optional<std::uint32_t> SkeletonMap::find(std::uint32_t node) const {
  if (node == kEmpty) return max_key_cluster_;
  if (keys_.empty()) return std::nullopt;
  const std::size_t mask = keys_.size() - 1;
  for (std::size_t s = slot_of(node);; s = (s + 1) & mask) {
    if (keys_[s] == node) return values_[s];
    if (keys_[s] == kEmpty) return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Reading the file

namespace {

using common::load_f32;
using common::load_u32;
using common::load_u64;

struct Header {
  std::uint32_t node_count = 0;
  std::uint32_t cluster_count = 0;
  std::uint32_t portal_count = 0;
  std::uint32_t candidate_count = 0;
};

// Refuses a file too small for the header, of another format or version,
// built for another graph, or without clusters.
common::Result<Header> read_header(std::span<const std::uint8_t> file, std::uint32_t graph_node_count,
                                   std::uint32_t graph_edge_count) {
  if (file.size() < kHeaderSize) return common::fail("spine overlay file too small");
  const std::uint8_t* d = file.data();
  if (load_u32(d) != kMagic) return common::fail("spine overlay: bad magic (expected SPIN)");
  const std::uint32_t version = load_u32(d + 4);
  if (version != kVersion) return common::fail("spine overlay: unsupported format version {}", version);
  const std::uint32_t node_count = load_u32(d + 8);
  const std::uint32_t edge_count = load_u32(d + 12);
  if (node_count != graph_node_count || edge_count != graph_edge_count) {
    return common::fail("spine overlay does not match loaded graph (overlay nodes {} edges {}, graph {} {})",
                        node_count, edge_count, graph_node_count, graph_edge_count);
  }
  Header header{
      .node_count = node_count,
      .cluster_count = load_u32(d + 20),
      .portal_count = load_u32(d + 24),
      .candidate_count = load_u32(d + 28),
  };
  if (header.cluster_count == 0) return common::fail("spine overlay: invalid members section");
  return header;
}

const std::uint8_t* cluster_record(std::span<const std::uint8_t> file, std::uint32_t cluster) {
  return file.data() + kHeaderSize + kClusterRecordSize * cluster;
}

struct ClusterTable {
  std::vector<ClusterCenter> centers;
  std::uint64_t members_end = 0;    // end of the member list reaching furthest
  std::uint64_t total_members = 0;  // saturated sum of the member counts
};

// The cluster records, and the member lists they point to, which must lie
// between the cluster table and the end of the file.
common::Result<ClusterTable> read_cluster_table(std::span<const std::uint8_t> file, std::uint32_t cluster_count) {
  const std::uint64_t table_end = kHeaderSize + kClusterRecordSize * cluster_count;
  if (table_end > file.size()) return common::fail("spine overlay: truncated cluster table");
  ClusterTable table;
  table.centers.reserve(cluster_count);
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    const std::uint8_t* rec = cluster_record(file, c);
    table.centers.push_back({load_f32(rec), load_f32(rec + 4)});
    const std::uint32_t member_count = load_u32(rec + 8);
    const std::uint64_t members_offset = load_u64(rec + 16);
    table.members_end =
        std::max(table.members_end, common::saturating_add(members_offset, common::saturating_mul(4, member_count)));
    table.total_members = common::saturating_add(table.total_members, member_count);
  }
  if (table.members_end > file.size()) return common::fail("spine overlay: cluster members out of range");
  if (table.members_end < table_end) return common::fail("spine overlay: invalid members section");
  return table;
}

// The portal and candidate records follow the member lists back to back.
// Portals are not read: routing only needs the candidates.
struct RecordSections {
  std::uint64_t candidates_pos = 0;
  std::uint64_t candidates_end = 0;
};

common::Result<RecordSections> place_portals_and_candidates(std::span<const std::uint8_t> file,
                                                            std::uint64_t members_end, const Header& header) {
  // Every position is at most the file length plus a few products of u32
  // counts by small record sizes, far from 64-bit overflow.
  const std::uint64_t portals_end = members_end + kPortalRecordSize * header.portal_count;
  if (portals_end > file.size()) return common::fail("spine overlay: truncated portals");
  const std::uint64_t candidates_end = portals_end + kCandidateRecordSize * header.candidate_count;
  if (candidates_end > file.size()) return common::fail("spine overlay: truncated candidate records");
  return RecordSections{portals_end, candidates_end};
}

common::Result<std::vector<Candidate>> read_candidates(std::span<const std::uint8_t> file, std::uint64_t pos,
                                                       const Header& header) {
  std::vector<Candidate> candidates;
  candidates.reserve(header.candidate_count);
  for (std::uint32_t j = 0; j < header.candidate_count; ++j) {
    const std::uint8_t* rec = file.data() + pos + kCandidateRecordSize * j;
    const Candidate cand{
        .entry_node = load_u32(rec + 8),
        .exit_node = load_u32(rec + 12),
        .cost_shortest = load_f32(rec + 16),
        .cost_car = load_f32(rec + 20),
        .cost_ev = load_f32(rec + 24),
        .country_mask = load_u64(rec + 40),
    };
    if (cand.entry_node >= header.node_count || cand.exit_node >= header.node_count) {
      return common::fail("spine overlay: candidate {} node out of range (entry {} exit {}, node count {})", j,
                          cand.entry_node, cand.exit_node, header.node_count);
    }
    candidates.push_back(cand);
  }
  return candidates;
}

struct MacroAdjacency {
  std::vector<std::size_t> offsets;  // cluster_count + 1 entries into pairs
  std::vector<MacroPair> pairs;
};

// The pairs of the adjacency lists that lie wholly in the file from `pos`
// on, counted without reading them.
std::uint64_t count_macro_pairs(std::span<const std::uint8_t> file, std::uint64_t pos, std::uint32_t cluster_count) {
  const std::uint64_t len = file.size();
  std::uint64_t total = 0;
  for (std::uint32_t c = 0; c < cluster_count && len - pos >= 4; ++c) {
    const std::uint32_t pair_count = load_u32(file.data() + pos);
    pos += 4;
    if (len - pos < std::uint64_t{8} * pair_count) break;
    pos += std::uint64_t{8} * pair_count;
    total += pair_count;
  }
  return total;
}

// At the next multiple of 8 after the candidates: the list count, then per
// cluster a u32 pair count and its (neighbour, candidate) pairs. The pairs go
// into one allocation sized from the counts (at most the file's size over 8):
// growing the table list by list would copy it once per cluster, which made
// start-up grow with the square of the overlay.
common::Result<MacroAdjacency> read_macro_adjacency(std::span<const std::uint8_t> file, std::uint64_t candidates_end,
                                                    std::uint32_t cluster_count) {
  const std::uint8_t* d = file.data();
  const std::uint64_t len = file.size();
  const std::uint64_t adjacency_pos = (candidates_end + 7) & ~std::uint64_t{7};
  if (adjacency_pos + 4 > len) return common::fail("spine overlay: missing macro adjacency");
  const std::uint32_t list_count = load_u32(d + adjacency_pos);
  if (list_count != cluster_count) {
    return common::fail("spine overlay: macro adj cluster count mismatch {} vs {}", list_count, cluster_count);
  }
  MacroAdjacency adjacency;
  adjacency.offsets.reserve(std::size_t{cluster_count} + 1);
  adjacency.pairs.reserve(count_macro_pairs(file, adjacency_pos + 4, cluster_count));
  adjacency.offsets.push_back(0);
  std::uint64_t pos = adjacency_pos + 4;
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    if (len - pos < 4) return common::fail("spine overlay: truncated macro adjacency");
    const std::uint32_t pair_count = load_u32(d + pos);
    pos += 4;
    if (len - pos < std::uint64_t{8} * pair_count)
      return common::fail("spine overlay: truncated macro adjacency pairs");
    for (std::uint32_t k = 0; k < pair_count; ++k, pos += 8) {
      const MacroPair pair{load_u32(d + pos), load_u32(d + pos + 4)};
      if (pair.neighbour_cluster >= cluster_count) {
        return common::fail("spine overlay: macro adjacency of cluster {} names cluster {} (cluster count {})", c,
                            pair.neighbour_cluster, cluster_count);
      }
      adjacency.pairs.push_back(pair);
    }
    adjacency.offsets.push_back(adjacency.pairs.size());
  }
  return adjacency;
}

// Every member node mapped to its cluster; a node listed twice keeps the last.
// The member lists are known to lie inside the file.
common::Result<SkeletonMap> build_skeleton_map(std::span<const std::uint8_t> file, std::uint32_t cluster_count,
                                               std::uint64_t total_members) {
  // Lists may overlap; without this bound a small file of many clusters all
  // naming one huge list would take time quadratic in its size. A built
  // overlay stores each list once.
  if (total_members > file.size() / 4) {
    return common::fail("spine overlay: member lists overlap beyond the file ({} members in {} bytes)", total_members,
                        file.size());
  }
  SkeletonMap map;
  map.reserve(static_cast<std::size_t>(total_members));
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    const std::uint8_t* rec = cluster_record(file, c);
    const std::uint32_t member_count = load_u32(rec + 8);
    const std::uint8_t* members = file.data() + load_u64(rec + 16);
    for (std::uint32_t m = 0; m < member_count; ++m) map.insert_or_assign(load_u32(members + std::uint64_t{4} * m), c);
  }
  return map;
}

common::Result<common::MappedFile> map_overlay_file(const std::filesystem::path& path) {
  auto file = common::MappedFile::open(path);
  if (file) return std::move(*file);
  common::MapFileError& failure = file.error();
  if (failure.step == common::MapFileError::Step::open) {
    return common::unexpected(std::move(failure.error).context(fmt::format("open spine overlay {}", path.string())));
  }
  return common::unexpected(std::move(failure.error));
}

}  // namespace

common::Result<SpineOverlay> SpineOverlay::open(const std::filesystem::path& path, const graph::MappedGraph& graph) {
  auto overlay = open(path, graph.node_count(), graph.edge_count());
  if (overlay) {
    const SkeletonMap& skeleton = overlay->skeleton_map_;
    overlay->skeleton_cells_ =
        graph::GridSubset::build(graph, [&skeleton](std::uint32_t node) { return skeleton.contains(node); });
  }
  return overlay;
}

common::Result<SpineOverlay> SpineOverlay::open(const std::filesystem::path& path, std::uint32_t graph_node_count,
                                                std::uint32_t graph_edge_count) {
  auto mapped = map_overlay_file(path);
  if (!mapped) return common::unexpected(std::move(mapped.error()));
  const auto file = std::make_shared<const common::MappedFile>(std::move(*mapped));
  const std::span<const std::uint8_t> bytes = file->bytes();

  const auto header = read_header(bytes, graph_node_count, graph_edge_count);
  if (!header) return common::unexpected(header.error());
  auto clusters = read_cluster_table(bytes, header->cluster_count);
  if (!clusters) return common::unexpected(std::move(clusters.error()));
  const auto sections = place_portals_and_candidates(bytes, clusters->members_end, *header);
  if (!sections) return common::unexpected(sections.error());
  auto candidates = read_candidates(bytes, sections->candidates_pos, *header);
  if (!candidates) return common::unexpected(std::move(candidates.error()));
  auto adjacency = read_macro_adjacency(bytes, sections->candidates_end, header->cluster_count);
  if (!adjacency) return common::unexpected(std::move(adjacency.error()));
  auto skeleton = build_skeleton_map(bytes, header->cluster_count, clusters->total_members);
  if (!skeleton) return common::unexpected(std::move(skeleton.error()));

  SpineOverlay out;
  out.file_ = file;
  out.cluster_centers_ = std::move(clusters->centers);
  out.candidates_ = std::move(*candidates);
  out.macro_offsets_ = std::move(adjacency->offsets);
  out.macro_pairs_ = std::move(adjacency->pairs);
  out.skeleton_map_ = std::move(*skeleton);
  return out;
}

}  // namespace spine
