/*
 * Encodes a spine overlay into bytes in one pass. All section offsets are computed first so that
 * cluster records can point at member lists written after them. The order is header, cluster
 * table, optional gap, member lists, zeroed portal records, candidates, padding, then macro
 * adjacency. Damage values replace single stored fields or resize the gap, padding, tail and
 * length, while counts and offsets otherwise follow the real content. write_file stores the result
 * by replacing the file.
 */
#include "spine_writer/spine_writer.hpp"

#include <bit>
#include <cstring>

#include "common/file_replace.hpp"

namespace spine_writer {

namespace {

class ByteSink {
 public:
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void f32(float v) { put(std::bit_cast<std::uint32_t>(v)); }
  void zeros(std::uint64_t n) { bytes.insert(bytes.end(), static_cast<std::size_t>(n), 0); }
  std::uint64_t size() const { return bytes.size(); }

  std::vector<std::uint8_t> bytes;

 private:
  template <typename T>
  void put(T v) {
    // Values are stored little-endian whatever the host's byte order.
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::uint8_t raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    bytes.insert(bytes.end(), raw, raw + sizeof v);
  }
};

// Scans every entry, so with duplicate entries for one cluster the last one wins.
template <typename T>
std::optional<T> override_for(const std::vector<std::pair<std::uint32_t, T>>& overrides, std::uint32_t cluster) {
  std::optional<T> found;
  for (const auto& [c, v] : overrides) {
    if (c == cluster) found = v;
  }
  return found;
}

}  // namespace

Encoded encode(const OverlayContent& content, const Damage& damage) {
  const auto cluster_count = static_cast<std::uint32_t>(content.clusters.size());
  Encoded out;
  Layout& layout = out.layout;
  layout.cluster_table = spine::kHeaderSize;
  layout.members = layout.cluster_table + spine::kClusterRecordSize * cluster_count + damage.member_gap;

  std::vector<std::uint64_t> member_offsets;
  std::uint64_t next = layout.members;
  for (const Cluster& c : content.clusters) {
    member_offsets.push_back(next);
    // Each member is a 4-byte u32.
    next += 4 * c.members.size();
  }
  layout.portals = next;
  layout.candidates = layout.portals + spine::kPortalRecordSize * content.portal_count;
  const std::uint64_t candidates_end = layout.candidates + spine::kCandidateRecordSize * content.candidates.size();
  // Pads to the next multiple of 8. For example, 100 becomes 104 and 96 stays 96. A macro_padding
  // value replaces this padding.
  layout.macro_adjacency = candidates_end + damage.macro_padding.value_or((8 - candidates_end % 8) % 8);

  ByteSink sink;
  // These writes must add up to spine::kHeaderSize, since cluster_table is placed there.
  sink.u32(damage.magic.value_or(spine::kMagic));
  sink.u32(damage.version.value_or(spine::kVersion));
  sink.u32(content.node_count);
  sink.u32(content.edge_count);
  sink.zeros(4);
  sink.u32(damage.cluster_count.value_or(cluster_count));
  sink.u32(damage.portal_count.value_or(content.portal_count));
  sink.u32(damage.candidate_count.value_or(static_cast<std::uint32_t>(content.candidates.size())));
  sink.zeros(32);

  for (std::uint32_t i = 0; i < cluster_count; ++i) {
    const Cluster& c = content.clusters[i];
    // Each record is 4+4+4+4+8+8 bytes, which must equal spine::kClusterRecordSize for the
    // precomputed member offsets to hold.
    sink.f32(c.center_lat);
    sink.f32(c.center_lon);
    sink.u32(override_for(damage.member_count, i).value_or(static_cast<std::uint32_t>(c.members.size())));
    sink.zeros(4);
    sink.u64(override_for(damage.members_offset, i).value_or(member_offsets[i]));
    sink.zeros(8);
  }
  sink.zeros(damage.member_gap);
  for (const Cluster& c : content.clusters) {
    for (std::uint32_t m : c.members) sink.u32(m);
  }
  sink.zeros(spine::kPortalRecordSize * content.portal_count);
  for (const spine::Candidate& cand : content.candidates) {
    // Each record is 8+4+4+4+4+4+12+8 bytes, which must match spine::kCandidateRecordSize.
    sink.zeros(8);
    sink.u32(cand.entry_node);
    sink.u32(cand.exit_node);
    sink.f32(cand.cost_shortest);
    sink.f32(cand.cost_car);
    sink.f32(cand.cost_ev);
    sink.zeros(12);
    sink.u64(cand.country_mask);
  }
  sink.zeros(layout.macro_adjacency - candidates_end);
  // Overriding this count changes only the stored number. One list per real cluster is still
  // written.
  sink.u32(damage.macro_list_count.value_or(cluster_count));
  for (std::uint32_t i = 0; i < cluster_count; ++i) {
    // kNone stands in for clusters without a given list, so those are written with length zero.
    static const std::vector<spine::MacroPair> kNone;
    const auto& pairs = i < content.macro_adjacency.size() ? content.macro_adjacency[i] : kNone;
    sink.u32(static_cast<std::uint32_t>(pairs.size()));
    for (const spine::MacroPair& p : pairs) {
      sink.u32(p.neighbour_cluster);
      sink.u32(p.candidate_index);
    }
  }
  // end is recorded before the trailing zeros and truncation, so it keeps the undamaged length.
  layout.end = sink.size();
  sink.zeros(damage.trailing_bytes);
  // Truncation only ever shortens. A length at or above the size leaves the bytes as they are.
  if (damage.truncate_to && *damage.truncate_to < sink.size()) {
    sink.bytes.resize(static_cast<std::size_t>(*damage.truncate_to));
  }
  out.bytes = std::move(sink.bytes);
  return out;
}

// A server may have the old file mapped: it is replaced, never rewritten in place.
common::Status write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // On failure, the path is added as context to the error.
  if (auto replaced = common::replace_file(path, bytes); !replaced) {
    return common::unexpected(std::move(replaced.error()).context("write spine overlay " + path.string()));
  }
  return {};
}

}  // namespace spine_writer
