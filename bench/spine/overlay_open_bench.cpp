// Opening a spine overlay, by its cluster count: the server reads its overlay
// once at start-up, and that read must stay linear in the file. Each cluster
// has 250 skeleton nodes and 25 links, about what the overlay builder writes
// for a generated region (4,000 clusters for 1,000,000 nodes, every node a
// skeleton node); 4,000 to 32,000 clusters stand for 1 to 8 million nodes.
// The time per node (per_node) should level off as the skeleton map outgrows
// the caches, where a read in the square of the overlay doubles it with every
// doubling of the clusters.
//
//   ./overlay_open_bench

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "spine/overlay.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/bench_support.hpp"

namespace {

constexpr std::uint32_t kMembers = 250;
constexpr std::uint32_t kLinks = 25;

struct OverlayFile {
  std::filesystem::path path;
  std::uint32_t node_count = 0;
  std::uint32_t edge_count = 0;
};

// Written once per cluster count, removed at exit.
const OverlayFile& overlay_file(std::uint32_t cluster_count) {
  static std::map<std::uint32_t, OverlayFile> files;
  static const struct Cleanup {
    ~Cleanup() {
      for (const auto& [count, file] : files) std::filesystem::remove(file.path);
    }
  } cleanup;
  (void)cleanup;
  auto [it, added] = files.try_emplace(cluster_count);
  if (!added) return it->second;
  spine_writer::OverlayContent content;
  content.node_count = cluster_count * kMembers;
  content.edge_count = 3 * content.node_count;
  for (std::uint32_t c = 0; c < cluster_count; ++c) {
    spine_writer::Cluster cluster{
        47.0f + 0.01f * static_cast<float>(c % 100), 8.0f + 0.01f * static_cast<float>(c / 100), {}};
    for (std::uint32_t m = 0; m < kMembers; ++m) cluster.members.push_back(c * kMembers + m);
    content.clusters.push_back(std::move(cluster));
    std::vector<spine::MacroPair> pairs;
    for (std::uint32_t k = 1; k <= kLinks; ++k) {
      const std::uint32_t to = (c + k * 7) % cluster_count;
      pairs.push_back({to, static_cast<std::uint32_t>(content.candidates.size())});
      content.candidates.push_back(
          {.entry_node = c * kMembers, .exit_node = to * kMembers, .cost_shortest = 1000.0f * static_cast<float>(k)});
    }
    content.macro_adjacency.push_back(std::move(pairs));
  }
  it->second = {std::filesystem::temp_directory_path() /
                    fmt::format("orven_overlay_open_bench_{}_{}.bin", ::getpid(), cluster_count),
                content.node_count, content.edge_count};
  if (auto written = spine_writer::write_overlay(it->second.path, content); !written) {
    bench_support::die(written.error().full());
  }
  return it->second;
}

void BM_OpenOverlay(benchmark::State& state) {
  const OverlayFile& file = overlay_file(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    auto overlay = spine::SpineOverlay::open(file.path, file.node_count, file.edge_count);
    if (!overlay) bench_support::die(overlay.error().full());
    benchmark::DoNotOptimize(overlay->cluster_count());
  }
  state.SetComplexityN(state.range(0));
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(file.node_count),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(file.path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenOverlay)
    ->Arg(4'000)
    ->Arg(8'000)
    ->Arg(16'000)
    ->Arg(32'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();
