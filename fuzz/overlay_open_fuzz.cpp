// Any bytes as a spine overlay file: open must refuse them or give an overlay
// whose every accessor stays in range and whose skeleton map agrees with the
// member lists of the file, the last cluster listing a node winning.

#include <cstdint>
#include <unordered_map>

#include "common/bytes.hpp"
#include "fuzz_support.hpp"
#include "log_off.hpp"
#include "spine/overlay.hpp"

namespace {

using fuzz_support::check;
using fuzz_support::kOverlayGraphEdges;
using fuzz_support::kOverlayGraphNodes;

using common::load_le;

// Only called on a file that opened, so the header, the cluster table and
// every member list are known to lie inside it.
std::unordered_map<std::uint32_t, std::uint32_t> expected_skeleton(const std::uint8_t* data) {
  std::unordered_map<std::uint32_t, std::uint32_t> owner;
  const std::uint32_t clusters = load_le<std::uint32_t>(data + 20);
  for (std::uint32_t c = 0; c < clusters; ++c) {
    const std::uint8_t* rec = data + spine::kHeaderSize + spine::kClusterRecordSize * c;
    const std::uint32_t count = load_le<std::uint32_t>(rec + 8);
    const std::uint64_t offset = load_le<std::uint64_t>(rec + 16);
    for (std::uint32_t m = 0; m < count; ++m) owner[load_le<std::uint32_t>(data + offset + std::uint64_t{4} * m)] = c;
  }
  return owner;
}

void sweep(const spine::SpineOverlay& o, const std::uint8_t* data, std::size_t size) {
  const std::uint32_t clusters = o.cluster_count();
  check(size >= spine::kHeaderSize, "an opened file holds a header");
  check(clusters > 0 && clusters == load_le<std::uint32_t>(data + 20), "cluster count is the header's");
  check(o.cluster_centers().size() == clusters, "one centre per cluster");
  check(o.candidates().size() == load_le<std::uint32_t>(data + 28), "candidate count is the header's");

  for (const spine::Candidate& cand : o.candidates()) {
    check(cand.entry_node < kOverlayGraphNodes && cand.exit_node < kOverlayGraphNodes, "candidate nodes in the graph");
  }
  std::uint64_t pairs = 0;
  for (std::uint64_t c = 0; c <= clusters; ++c) {
    const auto list = o.macro_adjacency(static_cast<std::uint32_t>(c));
    check(c < clusters || list.empty(), "no adjacency beyond the cluster count");
    for (const spine::MacroPair& p : list) {
      check(p.neighbour_cluster < clusters, "adjacency names a cluster");
      pairs += 1;
    }
  }
  check(o.macro_adjacency(0xFFFFFFFFu).empty(), "no adjacency for the largest index");
  check(pairs * 8 <= size, "adjacency pairs fit in the file");

  const auto owner = expected_skeleton(data);
  check(o.skeleton_map().size() == owner.size(), "one skeleton entry per distinct member");
  for (const auto& [node, cluster] : owner) {
    check(o.skeleton_cluster(node) == cluster, "a member maps to the last cluster listing it");
    check(o.is_skeleton_node(node), "a member is a skeleton node");
  }
  for (std::uint64_t node = 0; node <= kOverlayGraphNodes; ++node) {
    const auto n = static_cast<std::uint32_t>(node);
    check(o.skeleton_cluster(n).has_value() == owner.contains(n), "only members are skeleton nodes");
  }
  check(o.skeleton_cluster(0xFFFFFFFFu).has_value() == owner.contains(0xFFFFFFFFu), "the largest node index too");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = fuzz_support::scratch_path("overlay_fuzz");
  if (!fuzz_support::write_file(path, data, size)) return 0;
  auto o = spine::SpineOverlay::open(path, kOverlayGraphNodes, kOverlayGraphEdges);
  if (o) sweep(*o, data, size);
  return 0;
}
