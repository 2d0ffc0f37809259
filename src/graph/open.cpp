// MappedGraph::open: map the file, check the header and the base sections,
// then load or rebuild the optional indexes. Only the six failures of the
// header and base layout (plus the CSR/grid invariants below) refuse a file;
// every optional section is best effort.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.hpp"
#include "graph/graph.hpp"
#include "graph/reverse.hpp"

namespace graph {
namespace {

common::Error os_error(int err) {
  return common::Error(common::os_error_text(err));
}

// Saturating arithmetic for the layout: a saturated end is beyond any file.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

void warn(const std::string& message) {
  common::log::warn(kLogTarget, message);
}
void info(const std::string& message) {
  common::log::info(kLogTarget, message);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

common::Result<MappedGraph> MappedGraph::open(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking open; it does nothing for regular files.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno).context(fmt::format("Failed to open graph file: {}", path)));

  MappedGraph g;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err).context("Failed to memory-map graph file"));
  }
  const auto len = static_cast<std::uint64_t>(st.st_size);
  if (len > 0) {
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err).context("Failed to memory-map graph file"));
    }
    g.data_ = static_cast<const std::uint8_t*>(map);
    g.size_ = len;
  }
  ::close(fd);
  const std::uint8_t* d = g.data_;

  // Step 3-6: header and base layout.
  if (len < kHeaderSize) return common::fail("Graph file too small for header ({} bytes)", len);
  if (std::memcmp(d, kMagic.data(), 4) != 0) {
    return common::fail("Invalid magic bytes: [{}]", fmt::join(std::span(d, 4), ", "));
  }
  g.version_ = detail::load_u32(d + 4);
  if (g.version_ < kMinVersion || g.version_ > kMaxVersion) {
    return common::fail("Unsupported graph format version: {} (expected 1–7)", g.version_);
  }
  g.node_count_ = detail::load_u32(d + 8);
  g.edge_count_ = detail::load_u32(d + 12);
  g.cell_size_deg_ = detail::load_f32(d + 16);
  g.grid_lat0_ = detail::load_f32(d + 20);
  g.grid_lon0_ = detail::load_f32(d + 24);
  g.grid_rows_ = detail::load_u32(d + 28);
  g.grid_cols_ = detail::load_u32(d + 32);
  g.long_length_count_ = detail::load_u32(d + 36);
  g.node_record_size_ = node_record_size_for(g.version_);
  g.edge_record_size_ = edge_record_size_for(g.version_);

  const std::uint64_t n = g.node_count_;
  const std::uint64_t m = g.edge_count_;
  const std::uint64_t cells = std::uint64_t{g.grid_rows_} * g.grid_cols_;
  g.node_osm_ids_offset_ = kHeaderSize + n * g.node_record_size_;
  g.edges_offset_ = g.node_osm_ids_offset_ + 8 * n;
  g.grid_cell_offsets_offset_ = g.edges_offset_ + m * g.edge_record_size_;
  g.grid_cell_nodes_offset_ = sat_add(g.grid_cell_offsets_offset_, sat_mul(4, sat_add(cells, 1)));
  g.long_length_table_offset_ = sat_add(g.grid_cell_nodes_offset_, 4 * n);
  g.base_file_end_ = sat_add(g.long_length_table_offset_, 4 * std::uint64_t{g.long_length_count_});
  if (len < g.base_file_end_) {
    return common::fail("Graph file truncated: {} bytes, expected at least {}", len, g.base_file_end_);
  }

  // Invariants the writer guarantees. Checking them here costs one pass over
  // the nodes and the grid's node list (never over the edges) and lets every
  // accessor trust first_edge and the grid header.
  if (!std::isfinite(g.cell_size_deg_) || !(g.cell_size_deg_ > 0.0f)) {
    return common::fail("Graph file corrupt: grid cell size {} is not a finite positive number", g.cell_size_deg_);
  }
  if (!std::isfinite(g.grid_lat0_) || !std::isfinite(g.grid_lon0_)) {
    return common::fail("Graph file corrupt: grid origin ({}, {}) is not finite", g.grid_lat0_, g.grid_lon0_);
  }
  if (cells > UINT32_MAX) {
    return common::fail("Graph file corrupt: grid of {}x{} cells is too large", g.grid_rows_, g.grid_cols_);
  }
  if (n == 0 && m > 0) return common::fail("Graph file corrupt: {} edges but no nodes", m);
  {
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < g.node_count_; ++i) {
      const std::uint32_t first = detail::load_u32(d + kHeaderSize + std::uint64_t{i} * g.node_record_size_ + 8);
      if ((i == 0 && first != 0) || first < previous || first > g.edge_count_) {
        return common::fail("Graph file corrupt: node {} has first_edge {} (previous {}, edge count {})", i, first,
                            previous, g.edge_count_);
      }
      previous = first;
    }
    const std::uint8_t* cell_nodes = d + g.grid_cell_nodes_offset_;
    for (std::uint32_t i = 0; i < g.node_count_; ++i) {
      const std::uint32_t node = detail::load_u32(cell_nodes + std::uint64_t{i} * 4);
      if (node >= g.node_count_) {
        return common::fail("Graph file corrupt: grid node list entry {} names node {} of {}", i, node, n);
      }
    }
  }

  // Step 7: turn restrictions.
  std::uint32_t header_pairs = 0;
  std::uint32_t header_triples = 0;
  if (g.version_ >= 3) {
    const std::uint64_t off = detail::load_u64(d + 40);
    header_pairs = detail::load_u32(d + 48);
    header_triples = detail::load_u32(d + 52);
    if (off < g.base_file_end_ || off >= len) {
      warn(
          fmt::format("V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} "
                      "pairs + {} triples — turn restrictions were NOT loaded (routing behaves like unrestricted)",
                      path, off, g.base_file_end_, len, header_pairs, header_triples));
    } else {
      // off < len, so every cursor sum below stays far from overflow.
      std::uint64_t cursor = off;
      if (cursor + 4 <= len) {
        const std::uint32_t p = detail::load_u32(d + cursor);
        cursor += 4;
        if (cursor + 8 * std::uint64_t{p} > len) {
          warn(fmt::format("V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)", path,
                           cursor, 8 * std::uint64_t{p}));
        } else {
          g.restriction_pairs_.resize(p);
          for (std::uint32_t i = 0; i < p; ++i, cursor += 8) {
            g.restriction_pairs_[i] = {detail::load_u32(d + cursor), detail::load_u32(d + cursor + 4)};
          }
          if (cursor + 4 <= len) {
            const std::uint32_t t = detail::load_u32(d + cursor);
            cursor += 4;
            if (cursor + 24 * std::uint64_t{t} > len) {
              warn(fmt::format("V3 graph {}: restriction triples truncated at offset {} (expected {} bytes past count)",
                               path, cursor, 24 * std::uint64_t{t}));
            } else {
              g.restriction_triples_.resize(t);
              for (std::uint32_t i = 0; i < t; ++i, cursor += 24) {
                g.restriction_triples_[i] = {detail::load_i64(d + cursor), detail::load_i64(d + cursor + 8),
                                             detail::load_i64(d + cursor + 16)};
              }
            }
          }
        }
      }
      if (g.restriction_pairs_.size() != header_pairs || g.restriction_triples_.size() != header_triples) {
        warn(fmt::format(
            "V3 graph {}: restriction payload/header mismatch — loaded {} pairs + {} triples vs header {} "
            "+ {} (file may be corrupt or from an incompatible writer)",
            path, g.restriction_pairs_.size(), g.restriction_triples_.size(), header_pairs, header_triples));
      }
    }
  }

  // Step 8: sorted for bisection; duplicates kept.
  std::sort(g.restriction_pairs_.begin(), g.restriction_pairs_.end());
  std::sort(g.restriction_triples_.begin(), g.restriction_triples_.end());

  // Step 9.
  info(fmt::format("Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, {:.1f} MB", n,
                   m, g.grid_rows_, g.grid_cols_, g.restriction_pairs_.size(), g.restriction_triples_.size(),
                   static_cast<double>(len) / 1048576.0));

  // Step 10: reverse adjacency.
  const std::span<const std::uint8_t> file(d, len);
  g.rcsr_offset_ = g.version_ >= 4 ? detail::load_u64(d + 56) : 0;
  auto build_reverse = [&] {
    info(fmt::format("Building reverse adjacency ({} edges)...", m));
    const auto start = std::chrono::steady_clock::now();
    g.reverse_csr_ = build_reverse_adjacency_from_mmap(file, g.edges_offset_, g.node_count_, g.edge_count_,
                                                       g.node_record_size_, g.edge_record_size_);
    info(fmt::format("Reverse adjacency built in {:.1f}ms", ms_since(start)));
  };
  if (g.rcsr_offset_ == 0) {
    build_reverse();
  } else if (validate_embedded_rcsr(file, g.rcsr_offset_, g.node_count_, g.edge_count_)) {
    info(fmt::format("Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", g.rcsr_offset_, m));
  } else {
    warn(fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
                     g.rcsr_offset_));
    build_reverse();
  }

  // Step 11: main component.
  const std::uint64_t mccm_pos = sat_add(g.rcsr_offset_, sat_add(16 + 4 * n, 8 * m));
  bool mccm_in_file = false;
  if (g.version_ >= 5 && g.rcsr_offset_ != 0) {
    const MccmProbe probe = mccm_bitset_base_if_valid(file, mccm_pos, g.node_count_);
    if (probe.valid) {
      std::uint64_t members = 0;
      const std::uint8_t* bits = d + probe.bitset_pos;
      for (std::uint64_t i = 0; i < n / 8; ++i) members += std::popcount(bits[i]);
      if (n % 8 != 0) members += std::popcount(static_cast<std::uint8_t>(bits[n / 8] & ((1u << (n % 8)) - 1)));
      info(fmt::format("Main SCC: mmap-backed bitset at offset {} — {} nodes ({:.1f}%)", probe.bitset_pos, members,
                       n == 0 ? 0.0 : 100.0 * static_cast<double>(members) / static_cast<double>(n)));
      g.main_component_bitset_pos_ = probe.bitset_pos;
      g.main_component_size_ = static_cast<std::uint32_t>(members);
      mccm_in_file = true;
    } else {
      warn(fmt::format("V5 graph {}: embedded main SCC at offset {} invalid; computing at open", path, mccm_pos));
    }
  }
  if (!mccm_in_file) {
    g.main_component_ = compute_main_component_from_mmap(file, g.edges_offset_, g.node_count_, g.edge_count_,
                                                         g.node_record_size_, g.edge_record_size_, g.reverse_view());
    g.main_component_size_ =
        static_cast<std::uint32_t>(std::count(g.main_component_.begin(), g.main_component_.end(), 1));
  }

  // Step 12: label pools, found through the MCCM header.
  if (g.version_ >= 6 && g.rcsr_offset_ != 0) {
    g.ref_pool_ = parse_tref_after_mccm(file, mccm_pos, g.node_count_);
    if (g.version_ >= 7 && g.ref_pool_.present) {
      const V7Pools pools = parse_v7_string_pools_after_tref(file, g.ref_pool_);
      g.name_pool_ = pools.name;
      g.dest_pool_ = pools.dest;
      g.exit_ref_pool_ = pools.exit_ref;
    }
  }
  return g;
}

}  // namespace graph
