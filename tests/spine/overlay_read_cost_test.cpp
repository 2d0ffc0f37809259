// What opening an overlay allocates, counted by replacing the global
// allocation functions of this test program: the count and the bytes must
// follow the file's size, not the square of its cluster count (copying the
// adjacency table once per cluster made a server on a country-sized overlay
// take many seconds to start).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "spine/overlay.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/temp_files.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> allocated_bytes{0};

}  // namespace

void* operator new(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// GCC takes these for a free() of memory from `new` and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

struct OpenCost {
  std::uint64_t file_bytes = 0;
  std::uint64_t allocations = 0;
  std::uint64_t allocated_bytes = 0;
};

// An overlay of `cluster_count` clusters in a ring, each with one member and
// a pair to each of its two neighbours.
OpenCost open_ring(std::uint32_t cluster_count) {
  spine_writer::OverlayContent content;
  content.node_count = cluster_count;
  content.edge_count = 2 * cluster_count;
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    content.clusters.push_back({47.0f, 8.0f + 1e-4f * static_cast<float>(c), {c}});
    const std::uint32_t next = (c + 1) % cluster_count;
    const std::uint32_t previous = (c + cluster_count - 1) % cluster_count;
    content.candidates.push_back({.entry_node = c, .exit_node = next, .cost_shortest = 1.0f});
    content.candidates.push_back({.entry_node = c, .exit_node = previous, .cost_shortest = 1.0f});
    content.macro_adjacency.push_back({{next, 2 * c}, {previous, 2 * c + 1}});
  }
  const test_support::TempDir dir;
  const auto path = dir.file("ring.bin");
  const auto encoded = spine_writer::encode(content);
  EXPECT_TRUE(spine_writer::write_file(path, encoded.bytes).has_value());

  allocations = 0;
  allocated_bytes = 0;
  counting = true;
  auto overlay = spine::SpineOverlay::open(path, cluster_count, 2 * cluster_count);
  counting = false;
  OpenCost cost{encoded.bytes.size(), allocations.load(), allocated_bytes.load()};

  EXPECT_TRUE(overlay.has_value()) << overlay.error().full();
  if (overlay) {
    EXPECT_EQ(overlay->cluster_count(), cluster_count);
    const std::uint32_t last = cluster_count - 1;
    EXPECT_EQ(overlay->macro_adjacency(last).size(), 2u);
    EXPECT_EQ(overlay->macro_adjacency(last)[0], (spine::MacroPair{0, 2 * last}));
    EXPECT_EQ(overlay->skeleton_cluster(last), last);
  }
  return cost;
}

TEST(OverlayReadCost, AllocationsFollowTheFileNotTheSquareOfItsClusters) {
  const OpenCost small = open_ring(2'000);
  const OpenCost large = open_ring(50'000);
  // Twenty-five times the clusters: a few more growth steps of the skeleton
  // map, not thousands more allocations.
  EXPECT_LT(large.allocations, small.allocations + 16);
  // Tables sized from the counts: a small multiple of the file in all.
  EXPECT_LT(large.allocated_bytes, 8 * large.file_bytes);
}

}  // namespace
