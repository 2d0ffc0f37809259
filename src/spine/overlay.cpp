#include "spine/overlay.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "graph/graph.hpp"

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
// File mapping

struct SpineOverlay::Mapping {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;

  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data != nullptr) ::munmap(const_cast<std::uint8_t*>(data), static_cast<std::size_t>(size));
  }
};

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

template <typename T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

float load_f32(const std::uint8_t* p) {
  return std::bit_cast<float>(load_le<std::uint32_t>(p));
}

// Sums that overflow saturate at the largest value, which lies beyond any file.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

common::Result<SpineOverlay> SpineOverlay::open(const std::filesystem::path& path, const graph::MappedGraph& graph) {
  return open(path, graph.node_count(), graph.edge_count());
}

common::Result<SpineOverlay> SpineOverlay::open(const std::filesystem::path& path, std::uint32_t graph_node_count,
                                                std::uint32_t graph_edge_count) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(
        common::Error(common::os_error_text(errno)).context(fmt::format("open spine overlay {}", path.string())));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(common::os_error_text(errno));

  auto mapping = std::make_shared<Mapping>();
  const std::uint64_t len = static_cast<std::uint64_t>(st.st_size);
  // A zero-length mapping is refused by the kernel; such a file is simply too small.
  if (len > 0) {
    if (len > std::numeric_limits<std::size_t>::max()) return common::fail(common::os_error_text(EFBIG));
    void* p = ::mmap(nullptr, static_cast<std::size_t>(len), PROT_READ, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) return common::fail(common::os_error_text(errno));
    mapping->data = static_cast<const std::uint8_t*>(p);
    mapping->size = len;
  }
  const std::uint8_t* d = mapping->data;

  if (len < kHeaderSize) return common::fail("spine overlay file too small");
  const std::uint32_t magic = load_le<std::uint32_t>(d);
  if (magic != kMagic) return common::fail("spine overlay: bad magic (expected SPIN)");
  const std::uint32_t version = load_le<std::uint32_t>(d + 4);
  if (version != kVersion) return common::fail("spine overlay: unsupported format version {}", version);
  const std::uint32_t node_count = load_le<std::uint32_t>(d + 8);
  const std::uint32_t edge_count = load_le<std::uint32_t>(d + 12);
  if (node_count != graph_node_count || edge_count != graph_edge_count) {
    return common::fail("spine overlay does not match loaded graph (overlay nodes {} edges {}, graph {} {})",
                        node_count, edge_count, graph_node_count, graph_edge_count);
  }
  const std::uint32_t cluster_count = load_le<std::uint32_t>(d + 20);
  const std::uint32_t portal_count = load_le<std::uint32_t>(d + 24);
  const std::uint32_t candidate_count = load_le<std::uint32_t>(d + 28);
  if (cluster_count == 0) return common::fail("spine overlay: invalid members section");

  const std::uint64_t cluster_table_end = kHeaderSize + kClusterRecordSize * cluster_count;
  if (cluster_table_end > len) return common::fail("spine overlay: truncated cluster table");

  SpineOverlay out;
  out.cluster_centers_.reserve(cluster_count);
  std::uint64_t largest_member_end = 0;
  std::uint64_t total_members = 0;
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    const std::uint8_t* rec = d + kHeaderSize + kClusterRecordSize * c;
    out.cluster_centers_.push_back({load_f32(rec), load_f32(rec + 4)});
    const std::uint32_t member_count = load_le<std::uint32_t>(rec + 8);
    const std::uint64_t members_offset = load_le<std::uint64_t>(rec + 16);
    largest_member_end = std::max(largest_member_end, sat_add(members_offset, sat_mul(4, member_count)));
    total_members = sat_add(total_members, member_count);
  }
  if (largest_member_end > len) return common::fail("spine overlay: cluster members out of range");
  if (largest_member_end < cluster_table_end) return common::fail("spine overlay: invalid members section");

  // From here every position is at most `len` plus a few products of u32
  // counts by small record sizes, far from 64-bit overflow.
  const std::uint64_t portals_end = largest_member_end + kPortalRecordSize * portal_count;
  if (portals_end > len) return common::fail("spine overlay: truncated portals");
  const std::uint64_t candidates_end = portals_end + kCandidateRecordSize * candidate_count;
  if (candidates_end > len) return common::fail("spine overlay: truncated candidate records");

  out.candidates_.reserve(candidate_count);
  for (std::uint32_t j = 0; j < candidate_count; ++j) {
    const std::uint8_t* rec = d + portals_end + kCandidateRecordSize * j;
    Candidate cand{
        .entry_node = load_le<std::uint32_t>(rec + 8),
        .exit_node = load_le<std::uint32_t>(rec + 12),
        .cost_shortest = load_f32(rec + 16),
        .cost_car = load_f32(rec + 20),
        .cost_ev = load_f32(rec + 24),
        .country_mask = load_le<std::uint64_t>(rec + 40),
    };
    if (cand.entry_node >= node_count || cand.exit_node >= node_count) {
      return common::fail("spine overlay: candidate {} node out of range (entry {} exit {}, node count {})", j,
                          cand.entry_node, cand.exit_node, node_count);
    }
    out.candidates_.push_back(cand);
  }

  const std::uint64_t adjacency_pos = (candidates_end + 7) & ~std::uint64_t{7};
  if (adjacency_pos + 4 > len) return common::fail("spine overlay: missing macro adjacency");
  const std::uint32_t list_count = load_le<std::uint32_t>(d + adjacency_pos);
  if (list_count != cluster_count) {
    return common::fail("spine overlay: macro adj cluster count mismatch {} vs {}", list_count, cluster_count);
  }
  out.macro_offsets_.reserve(std::size_t{cluster_count} + 1);
  out.macro_offsets_.push_back(0);
  std::uint64_t pos = adjacency_pos + 4;
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    if (len - pos < 4) return common::fail("spine overlay: truncated macro adjacency");
    const std::uint32_t pair_count = load_le<std::uint32_t>(d + pos);
    pos += 4;
    if (len - pos < std::uint64_t{8} * pair_count)
      return common::fail("spine overlay: truncated macro adjacency pairs");
    out.macro_pairs_.reserve(out.macro_pairs_.size() + pair_count);
    for (std::uint32_t k = 0; k < pair_count; ++k, pos += 8) {
      const MacroPair pair{load_le<std::uint32_t>(d + pos), load_le<std::uint32_t>(d + pos + 4)};
      if (pair.neighbour_cluster >= cluster_count) {
        return common::fail("spine overlay: macro adjacency of cluster {} names cluster {} (cluster count {})", c,
                            pair.neighbour_cluster, cluster_count);
      }
      out.macro_pairs_.push_back(pair);
    }
    out.macro_offsets_.push_back(out.macro_pairs_.size());
  }

  // Every list lies inside the file, but lists may overlap; without this bound
  // a small file of many clusters all naming one huge list would take time
  // quadratic in its size. A built overlay stores each list once.
  if (total_members > len / 4) {
    return common::fail("spine overlay: member lists overlap beyond the file ({} members in {} bytes)", total_members,
                        len);
  }
  out.skeleton_map_.reserve(static_cast<std::size_t>(total_members));
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    const std::uint8_t* rec = d + kHeaderSize + kClusterRecordSize * c;
    const std::uint32_t member_count = load_le<std::uint32_t>(rec + 8);
    const std::uint8_t* members = d + load_le<std::uint64_t>(rec + 16);
    for (std::uint32_t m = 0; m < member_count; ++m) {
      out.skeleton_map_.insert_or_assign(load_le<std::uint32_t>(members + std::uint64_t{4} * m), c);
    }
  }

  out.mapping_ = std::move(mapping);
  return out;
}

}  // namespace spine
