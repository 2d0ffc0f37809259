// Opening a 1,000,000-node / 2,497,500-edge version 7 graph with and without
// its embedded indexes, and the per-edge reads every search makes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "common/log.hpp"
#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"

namespace {

// Writes three graph files from one 1000x1000 grid spec into the temp directory. The pid in the
// file names keeps concurrent runs apart. The destructor removes the files when the static
// instance is destroyed at exit.
struct BenchFiles {
  std::string embedded;   // RCSR + MCCM + label pools
  std::string bare;       // no chain: both indexes rebuilt at open
  std::string rcsr_only;  // version 4: RCSR in place, main component computed

  BenchFiles() {
    common::log::set_filter(*common::log::parse_filter("off"));
    graph_writer::GridGraphOptions grid;
    grid.rows = 1000;
    grid.cols = 1000;
    grid.vertical_every = 4;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = (dir / ("orven_graph_bench_" + std::to_string(::getpid()))).string();
    embedded = stem + "_v7.bin";
    bare = stem + "_v7_bare.bin";
    rcsr_only = stem + "_v4.bin";
    auto spec = graph_writer::grid_graph(grid);
    must(graph_writer::write_graph_file(embedded, spec));
    graph_writer::WriterOptions no_chain;
    no_chain.write_rcsr = false;
    must(graph_writer::write_graph_file(bare, spec, no_chain));
    // The version is changed only after both version 7 files are written, so only the third file
    // is version 4.
    spec.version = 4;
    must(graph_writer::write_graph_file(rcsr_only, spec));
  }
  ~BenchFiles() {
    std::remove(embedded.c_str());
    std::remove(bare.c_str());
    std::remove(rcsr_only.c_str());
  }
  // Any failed write prints its error and aborts, since no benchmark can run without the files.
  static void must(const common::Status& s) {
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().full().c_str());
      std::abort();
    }
  }
};

// The files are written once, on the first call, which happens in a benchmark's setup and not in
// its timing loop.
const BenchFiles& files() {
  static const BenchFiles f;
  return f;
}

graph::MappedGraph open_or_die(const std::string& path) {
  auto g = graph::MappedGraph::open(path);
  if (!g) {
    std::fprintf(stderr, "%s\n", g.error().full().c_str());
    std::abort();
  }
  return std::move(*g);
}

// The three open benchmarks differ only in the file they open. The graph is opened and destroyed
// on every iteration.
void BM_OpenEmbedded(benchmark::State& state) {
  const auto& path = files().embedded;
  for (auto _ : state) {
    auto g = open_or_die(path);
    benchmark::DoNotOptimize(g.node_count());
  }
}
BENCHMARK(BM_OpenEmbedded)->Unit(benchmark::kMillisecond);

void BM_OpenRebuildBoth(benchmark::State& state) {
  const auto& path = files().bare;
  for (auto _ : state) {
    auto g = open_or_die(path);
    benchmark::DoNotOptimize(g.node_count());
  }
}
BENCHMARK(BM_OpenRebuildBoth)->Unit(benchmark::kMillisecond);

void BM_OpenComputeMainComponent(benchmark::State& state) {
  const auto& path = files().rcsr_only;
  for (auto _ : state) {
    auto g = open_or_die(path);
    benchmark::DoNotOptimize(g.node_count());
  }
}
BENCHMARK(BM_OpenComputeMainComponent)->Unit(benchmark::kMillisecond);

// Every out-edge of every node, decoded: the forward relaxation pattern.
void BM_EdgeDecodeSequential(benchmark::State& state) {
  // The graph is opened once, outside timing.
  const auto g = open_or_die(files().embedded);
  for (auto _ : state) {
    double total = 0;
    std::uint64_t targets = 0;
    for (std::uint32_t u = 0; u < g.node_count(); ++u) {
      for (std::uint32_t e : g.out_edge_range(u)) {
        const graph::EdgeView v = g.edge(e);
        total += v.length_m;
        targets += v.target;
      }
    }
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(targets);
  }
  // Counts every edge once per iteration. This assumes each edge is exactly one node's out-edge.
  state.SetItemsProcessed(state.iterations() * g.edge_count());
}
BENCHMARK(BM_EdgeDecodeSequential)->Unit(benchmark::kMillisecond);

// Edges in a scattered order, as a search front reads them.
void BM_EdgeDecodeScattered(benchmark::State& state) {
  const auto g = open_or_die(files().embedded);
  // Uses 1,048,576 edge ids drawn with the fixed seed 7, so every run reads the same order.
  std::vector<std::uint32_t> order(1 << 20);
  std::mt19937 rng(7);
  for (auto& e : order) e = static_cast<std::uint32_t>(rng() % g.edge_count());  // below the count
  for (auto _ : state) {
    double total = 0;
    for (std::uint32_t e : order) total += g.edge(e).length_m;
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * order.size());
}
BENCHMARK(BM_EdgeDecodeScattered)->Unit(benchmark::kMillisecond);

// Every in-edge of every node through the embedded reverse adjacency.
void BM_ReverseRowScan(benchmark::State& state) {
  const auto g = open_or_die(files().embedded);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t v = 0; v < g.node_count(); ++v) {
      // Summing source XOR edge keeps the reads from being optimised away.
      for (const graph::InEdge in : g.reverse_row(v)) sum += in.source ^ in.edge;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * g.edge_count());
}
BENCHMARK(BM_ReverseRowScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
