// Route search benchmark on a generated road-like region (default 1,000,000
// nodes; ORVEN_BENCH_NODES overrides). For each search (bidirectional A*,
// triple-restricted, edge-based: the graph is written three times with the
// matching restriction tables) and each profile (EV, shortest-distance car),
// random long (100-300 km) and short (< 20 km) queries between main-component
// nodes; a plain Dijkstra on the unrestricted graph is the baseline.
//
// Counters per benchmark: median and p95 query time (ms), median steps (queue
// pops), p95 steps, the scratch memory a fresh worker thread keeps after its
// first query (ws_MB), and the largest heap growth during one query on the
// benchmark thread, whose scratch is already warm (peak_MB).
//
//   ./search_bench --benchmark_counters_tabular=true

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "graph_gen/generator.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/router.hpp"
#include "support/bench_support.hpp"

// --- heap accounting: live bytes and a resettable peak -----------------------

namespace {
// Bytes currently held through the replaced operators below, counted with malloc_usable_size,
// which can exceed the size asked for. g_peak is the highest g_live seen since it was last stored.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// fetch_add returns the old total, so adding the block size again gives the new live total. The
// loop raises g_peak without a lock. On failure, compare_exchange_weak reloads peak, so the loop
// ends once the store succeeds or another thread has left a higher peak. Example: peak 100, live
// 150 stores 150; if another thread stored 200 first, peak reloads as 200 and the loop stops.
void note_alloc(void* p) {
  if (p == nullptr) return;
  const long long live =
      g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) + static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}
// The size must be read here, before std::free releases the block.
void note_free(void* p) {
  if (p != nullptr) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

// Replaces the global allocator for the whole program, so every new and delete in the process is
// counted. Size 0 is mapped to 1 so that malloc gives a distinct non-null block, and failure
// throws as operator new must.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// The array and sized forms forward to the scalar ones, so every path updates the same counters.
// Sized deletes ignore the size and use the usable size instead, so each subtraction matches what
// note_alloc added.
void* operator new[](std::size_t n) {
  return operator new(n);
}
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

using bench_support::percentile;
using search::RouteOutcome;

// Step budget passed to every search; plain_dijkstra accepts it but does not read it.
constexpr std::uint64_t kBudget = 30'000'000;

using Query = bench_support::NodePair;

// Three files written from one generated spec that differ only in their restriction lists, so the
// same query node ids run on every copy.
struct World {
  std::unique_ptr<graph::MappedGraph> plain;    // no restrictions: bidirectional
  std::unique_ptr<graph::MappedGraph> triples;  // triples only: triple-restricted
  std::unique_ptr<graph::MappedGraph> pairs;    // pairs and triples: edge-based
  std::vector<Query> long_queries;
  std::vector<Query> short_queries;
};

// The path carries the process id so concurrent runs do not overwrite each other. The file is
// removed right after opening, so none is left in /tmp. Any write or open failure ends the process
// with status 1.
std::unique_ptr<graph::MappedGraph> write_and_open(const graph_writer::GraphSpec& spec, const std::string& tag) {
  const std::string path = fmt::format("/tmp/search_bench_{}_{}.qrvl", ::getpid(), tag);
  if (auto w = graph_writer::write_graph_file(path, spec); !w) {
    fmt::print(stderr, "{}\n", w.error().report());
    std::exit(1);
  }
  auto opened = graph::MappedGraph::open(path);
  std::remove(path.c_str());
  if (!opened) {
    fmt::print(stderr, "{}\n", opened.error().report());
    std::exit(1);
  }
  return std::make_unique<graph::MappedGraph>(std::move(*opened));
}

// Built once, on the first call from any benchmark. Both the graph generation and the query
// picking happen outside the timed loops.
World& world() {
  static World w = [] {
    common::log::set_filter(*common::log::parse_filter("warn"));
    graph_gen::Options options;
    options.target_nodes = static_cast<std::uint32_t>(bench_support::env_count("ORVEN_BENCH_NODES", 1'000'000));
    options.restrictions = graph_gen::RestrictionKind::Both;
    auto generated = graph_gen::generate(options);
    if (!generated) {
      fmt::print(stderr, "{}\n", generated.error().report());
      std::exit(1);
    }
    graph_writer::GraphSpec spec = std::move(generated->graph);
    World out;
    // The order matters because each step strips a table from the same spec. Pairs are written
    // with both tables, then pairs are cleared for triples, then triples are cleared for plain.
    out.pairs = write_and_open(spec, "pairs");
    spec.restriction_pairs.clear();
    out.triples = write_and_open(spec, "triples");
    spec.restriction_triples.clear();
    out.plain = write_and_open(spec, "plain");
    // Short queries are drawn from the same stream after the long ones. Changing ORVEN_BENCH_LONG
    // can therefore change which short queries are picked.
    std::mt19937_64 rng(42);
    out.long_queries =
        bench_support::pick_pairs(*out.plain, rng, bench_support::env_count("ORVEN_BENCH_LONG", 20), 100'000, 300'000);
    out.short_queries =
        bench_support::pick_pairs(*out.plain, rng, bench_support::env_count("ORVEN_BENCH_SHORT", 60), 0, 20'000);
    fmt::print(stderr, "graph: {} nodes, {} edges; {} long and {} short queries\n", out.plain->node_count(),
               out.plain->edge_count(), out.long_queries.size(), out.short_queries.size());
    return out;
  }();
  return w;
}

// The profiles as the server holds them: with the unrestricted graph's rows
// costed once (the turn-restricted searches do not read them).
routing::RoutingProfile prepared(routing::RoutingProfile profile) {
  // Costs are attached against the plain graph only. A failure ends the process.
  if (auto costed = routing::attach_costed_adjacency(profile, *world().plain); !costed) {
    fmt::print(stderr, "{}\n", costed.error().report());
    std::exit(1);
  }
  return profile;
}
// Function-local statics, so costing runs once. Its first call comes at the top of BM_Route,
// before any query is timed.
const routing::RoutingProfile& ev() {
  static const routing::RoutingProfile p =
      prepared(routing::RoutingProfile(routing::EvProfile::from_config(routing::EvConfig::defaults())));
  return p;
}
const routing::RoutingProfile& car() {
  static const routing::RoutingProfile p = prepared(routing::RoutingProfile(routing::CarProfile::car_short()));
  return p;
}

// Baseline: textbook one-directional Dijkstra, stopping when the end node is
// settled. Pops (stale ones included) are its steps.
RouteOutcome plain_dijkstra(const graph::MappedGraph& g, std::uint32_t s, std::uint32_t t,
                            const routing::RoutingProfile& p, std::uint64_t) {
  // thread_local keeps the array between queries on one thread. The probe thread's first query
  // allocates it, which shows up in ws_MB. The reset to infinity is O(nodes) and counts toward
  // each query's time.
  thread_local std::vector<double> dist;
  dist.assign(g.node_count(), std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  std::vector<Item> heap;
  dist[s] = 0;
  heap.push_back({0, s});
  std::uint64_t pops = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    const auto [d, u] = heap.back();
    heap.pop_back();
    ++pops;
    // Nodes can be pushed more than once. An entry whose distance exceeds the node's best is stale
    // and is skipped after being counted as a pop.
    if (d > dist[u]) continue;
    // The search stops as soon as t is settled, returning its distance and the pop count as the
    // steps.
    if (u == t) return search::RouteResult{{s, t}, d, pops};
    for (const std::uint32_t e : g.out_edge_range(u)) {
      const graph::EdgeView edge = g.edge(e);
      const float c = p.compute_cost_inline(edge);
      // The negated test also rejects NaN costs, not just negative ones or those at or above
      // kImpassable.
      if (!(c >= 0 && c < routing::kImpassable)) continue;
      if (d + c < dist[edge.target]) {
        dist[edge.target] = d + c;
        heap.push_back({d + c, edge.target});
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
    }
  }
  // The heap emptied without settling t, so t is unreachable from s.
  return common::unexpected(search::RouteFindError::no_route());
}

enum class Kind { Dijkstra, Bidirectional, TripleRestricted, EdgeBased };

// The three non-baseline kinds call the same function and differ only in which graph copy they
// pass.
RouteOutcome run(Kind kind, const World& w, const Query& q, const routing::RoutingProfile& p) {
  switch (kind) {
    case Kind::Dijkstra: return plain_dijkstra(*w.plain, q.start, q.end, p, kBudget);
    case Kind::Bidirectional:
      return search::find_route_with_approach(*w.plain, q.start, q.end, p, kBudget, std::nullopt);
    case Kind::TripleRestricted:
      return search::find_route_with_approach(*w.triples, q.start, q.end, p, kBudget, std::nullopt);
    case Kind::EdgeBased: return search::find_route_with_approach(*w.pairs, q.start, q.end, p, kBudget, std::nullopt);
  }
  // Reached only for a value outside the enum.
  return common::unexpected(search::RouteFindError::no_route());
}

void BM_Route(benchmark::State& state, Kind kind, bool ev_profile, bool long_queries) {
  const World& w = world();
  const routing::RoutingProfile& p = ev_profile ? ev() : car();
  const std::vector<Query>& queries = long_queries ? w.long_queries : w.short_queries;
  std::vector<double> ms;
  std::vector<double> steps;
  long long peak_extra = 0;
  std::size_t failures = 0;
  // Scratch memory a worker thread keeps: run the first query on a fresh
  // thread and look at the heap before that thread ends (and frees it).
  long long workspace_bytes = 0;
  // The delta is read before the thread ends, while its thread_local scratch is still allocated.
  // The result is destroyed inside the braces, so only retained scratch is counted.
  std::thread probe([&] {
    const long long before = g_live.load();
    { benchmark::DoNotOptimize(run(kind, w, queries.front(), p)); }
    workspace_bytes = g_live.load() - before;
  });
  probe.join();
  std::size_t i = 0;
  for (auto _ : state) {
    // Iterations equal the configured query count, so each query runs once. The modulo wraps if
    // fewer queries were picked.
    const Query& q = queries[i++ % queries.size()];
    const long long live_at_start = g_live.load();
    // Resets the peak to the current live total, so the peak measures growth during this query
    // alone. Example: 500 MB live at start and 540 MB at the query's height gives 40 MB.
    g_peak.store(live_at_start);
    const auto t0 = std::chrono::steady_clock::now();
    const RouteOutcome r = run(kind, w, q, p);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    peak_extra = std::max(peak_extra, g_peak.load() - live_at_start);
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    // Manual time, so only the query is reported, not the accounting around it.
    state.SetIterationTime(elapsed);
    ms.push_back(elapsed * 1e3);
    // Failed queries add no steps, so the step percentiles cover successful ones only.
    if (r) {
      steps.push_back(static_cast<double>(r->steps));
    } else {
      ++failures;
    }
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["steps_med"] = percentile(steps, 0.5);
  state.counters["steps_p95"] = percentile(steps, 0.95);
  state.counters["ws_MB"] = static_cast<double>(workspace_bytes) / 1048576.0;
  state.counters["peak_MB"] = static_cast<double>(peak_extra) / 1048576.0;
  state.counters["failed"] = static_cast<double>(failures);
}

// Registers 16 benchmarks, 4 kinds × 2 profiles × 2 lengths, with labels like
// "edge_based/ev/long". The counts are read with the same defaults world() uses, so the iterations
// match the query lists.
void register_all() {
  const std::pair<Kind, const char*> kinds[] = {{Kind::Dijkstra, "dijkstra"},
                                                {Kind::Bidirectional, "bidirectional"},
                                                {Kind::TripleRestricted, "triple_restricted"},
                                                {Kind::EdgeBased, "edge_based"}};
  const std::size_t n_long = bench_support::env_count("ORVEN_BENCH_LONG", 20);
  const std::size_t n_short = bench_support::env_count("ORVEN_BENCH_SHORT", 60);
  for (const bool long_queries : {true, false}) {
    for (const bool ev_profile : {true, false}) {
      for (const auto& [kind, name] : kinds) {
        const std::string label =
            fmt::format("{}/{}/{}", name, ev_profile ? "ev" : "car", long_queries ? "long" : "short");
        benchmark::RegisterBenchmark(label.c_str(), BM_Route, kind, ev_profile, long_queries)
            ->Iterations(static_cast<benchmark::IterationCount>(long_queries ? n_long : n_short))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

}  // namespace

// A custom main because the benchmarks are registered at run time. The world is built lazily by
// the first benchmark that runs, not during registration.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
