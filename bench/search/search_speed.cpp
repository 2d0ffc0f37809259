// Search speed on one thread, measured against a lean yardstick, on a
// generated road-like region (default 1,000,000 nodes; ORVEN_BENCH_NODES
// overrides) without turn restrictions, so that the leg planner runs the
// bidirectional search too. Graph and overlay are cached under ORVEN_BENCH_DIR
// (default /tmp/orven-planner-bench, beside planner_bench's) and built when
// missing.
//
// The same seeded pairs of main-component nodes for every contender: 300
// "long" ones over 50 km apart and 300 "short" ones under 20 km apart
// (ORVEN_BENCH_PAIRS overrides the 300), each run once. Profiles: the car's
// shortest distance (the headline) and the default EV profile. Contenders:
//   lean_dijkstra   one-directional Dijkstra over flat CSR arrays with integer
//                   weights (decimetres for the car, tenths of a cost unit for
//                   the EV), built before timing; the floor a plain search
//                   reaches on this graph
//   bidirectional   search::find_route_bidirectional, budget 30,000,000
//   leg_planner     planner::plan_route_extras_with_hints with the service's
//                   spine_min_trip_km of 80 and budget 30,000,000
//
// Counters: median_ms, p95_ms; steps_med (queue pops for lean_dijkstra, the
// search's own steps for bidirectional, graph searches run for leg_planner);
// us_per_step, the median over pairs of time / steps; failures. Besides:
// settled_med (lean_dijkstra) and search_steps_med (leg_planner, the steps of
// its searches summed).
//
// first_call runs a bidirectional search for a long pair on a fresh thread,
// whose search scratch does not exist yet, then the same pair on the warm
// benchmark thread: first_ms against warm_ms is the first-call stall.
//
//   ./search_speed --benchmark_counters_tabular=true

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/log.hpp"
#include "planner/leg_planner.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "search/router.hpp"
#include "support/bench_support.hpp"

namespace {

using bench_support::Clock;
using bench_support::die;
using bench_support::env_count;
using bench_support::env_or;
using bench_support::ms_since;
using bench_support::percentile;

constexpr std::uint64_t kMaxSteps = 30'000'000;
constexpr double kSpineMinTripKm = 80.0;
constexpr double kLongMinM = 50'000.0;
constexpr double kShortMaxM = 20'000.0;
constexpr std::size_t kDefaultPairs = 300;
constexpr std::size_t kFirstCallPairs = 10;

// --- region: graph and overlay, cached on disk -------------------------------

const planner::SpineRoutingContext& context() {
  static const planner::SpineRoutingContext* ctx = [] {
    const bench_support::Region region = bench_support::cached_region("/tmp/orven-planner-bench", false);
    const auto overlay_path = region.dir / fmt::format("overlay_unrestricted_{}.bin", region.nodes);
    bench_support::ensure_overlay(overlay_path, region.graph_path);
    auto loaded = planner::SpineRoutingContext::load_with_chargers(region.graph_path, overlay_path, std::nullopt);
    if (!loaded) die(loaded.error().report());
    return new planner::SpineRoutingContext(std::move(*loaded));
  }();
  return *ctx;
}

// --- pairs -------------------------------------------------------------------

using Pair = bench_support::NodePair;

struct PairSets {
  std::vector<Pair> long_pairs;
  std::vector<Pair> short_pairs;
};

std::size_t pair_count() {
  return env_count("ORVEN_BENCH_PAIRS", kDefaultPairs);
}

const PairSets& pairs() {
  static const PairSets sets = [] {
    const graph::MappedGraph& g = context().global_graph;
    std::mt19937_64 rng(42);
    PairSets out;
    out.long_pairs =
        bench_support::pick_pairs(g, rng, pair_count(), kLongMinM, std::numeric_limits<double>::infinity());
    out.short_pairs = bench_support::pick_pairs(g, rng, pair_count(), 0.0, kShortMaxM);
    fmt::print(stderr, "graph: {} nodes, {} edges; {} long and {} short pairs\n", g.node_count(), g.edge_count(),
               out.long_pairs.size(), out.short_pairs.size());
    return out;
  }();
  return sets;
}

// --- profiles ----------------------------------------------------------------

enum class ProfileKind { Car, Ev };

// The profile as the server holds it: the graph's rows costed once, before
// any search is timed.
void prepare_profile(routing::RoutingProfile& profile, const graph::MappedGraph& graph) {
  if (auto costed = routing::attach_costed_adjacency(profile, graph); !costed) die(costed.error().report());
}

routing::RoutingProfile& car_profile() {
  static routing::RoutingProfile profile(routing::CarProfile::car_short());
  static const bool prepared = (prepare_profile(profile, context().global_graph), true);
  static_cast<void>(prepared);
  return profile;
}

routing::RoutingProfile& ev_profile() {
  static routing::RoutingProfile profile(routing::EvProfile::from_config(routing::EvConfig::defaults()));
  static const bool prepared = (prepare_profile(profile, context().global_graph), true);
  static_cast<void>(prepared);
  return profile;
}

routing::RoutingProfile& profile_of(ProfileKind kind) {
  return kind == ProfileKind::Car ? car_profile() : ev_profile();
}

// --- the yardstick -------------------------------------------------------------

// Integer weight of an edge for the yardstick: the length in decimetres for
// the car, the cost in tenths for the EV. Edges no search may take (unusable
// cost, access codes 5-7) are left out.
std::optional<std::uint32_t> lean_weight(const graph::EdgeView& edge, const routing::RoutingProfile& profile) {
  if (edge.access >= 5) return std::nullopt;
  const float cost = profile.compute_cost_inline(edge);
  if (!(cost >= 0.0f && cost < routing::kImpassable)) return std::nullopt;
  const double tenths = profile.is_car() ? static_cast<double>(edge.length_m) * 10.0 : static_cast<double>(cost) * 10.0;
  if (!(tenths >= 0.0)) return std::nullopt;
  constexpr std::uint32_t kMaxWeight = std::numeric_limits<std::uint32_t>::max();
  if (!(tenths < static_cast<double>(kMaxWeight))) return kMaxWeight;
  return static_cast<std::uint32_t>(std::llround(tenths));
}

// Textbook one-directional Dijkstra over flat arrays: what a search costs when
// it does nothing but relax edges. Distances are stamped with a generation so
// that a query resets in O(1), not O(nodes).
class LeanDijkstra {
 public:
  struct Outcome {
    bool reached = false;
    std::uint64_t distance = 0;
    std::uint64_t pops = 0;     // stale entries included
    std::uint64_t settled = 0;  // nodes taken at their final distance
  };

  LeanDijkstra(const graph::MappedGraph& graph, const routing::RoutingProfile& profile) {
    const std::uint32_t n = graph.node_count();
    first_out_.reserve(std::size_t{n} + 1);
    head_.reserve(graph.edge_count());
    weight_.reserve(graph.edge_count());
    first_out_.push_back(0);
    for (std::uint32_t u = 0; u < n; ++u) {
      for (const std::uint32_t e : graph.out_edge_range(u)) {
        const graph::EdgeView edge = graph.edge(e);
        if (const auto w = lean_weight(edge, profile)) {
          head_.push_back(edge.target);
          weight_.push_back(*w);
        }
      }
      first_out_.push_back(static_cast<std::uint32_t>(head_.size()));
    }
    dist_.assign(n, 0);
    stamp_.assign(n, 0);
  }

  Outcome run(std::uint32_t start, std::uint32_t end) {
    Outcome out;
    if (start >= dist_.size() || end >= dist_.size()) return out;
    next_generation();
    heap_.clear();
    reach(start, 0);
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      const auto [d, u] = heap_.back();
      heap_.pop_back();
      ++out.pops;
      if (d > dist_[u]) continue;
      ++out.settled;
      if (u == end) {
        out.reached = true;
        out.distance = d;
        return out;
      }
      for (std::uint32_t e = first_out_[u]; e < first_out_[u + 1]; ++e) {
        const std::uint32_t v = head_[e];
        const std::uint64_t candidate = d + weight_[e];
        if (stamp_[v] != generation_ || candidate < dist_[v]) reach(v, candidate);
      }
    }
    return out;
  }

 private:
  void next_generation() {
    if (++generation_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      generation_ = 1;
    }
  }

  void reach(std::uint32_t node, std::uint64_t distance) {
    stamp_[node] = generation_;
    dist_[node] = distance;
    heap_.emplace_back(distance, node);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }

  std::vector<std::uint32_t> first_out_;
  std::vector<std::uint32_t> head_;
  std::vector<std::uint32_t> weight_;
  std::vector<std::uint64_t> dist_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> heap_;
};

LeanDijkstra& lean_for(ProfileKind kind) {
  if (kind == ProfileKind::Car) {
    static LeanDijkstra car(context().global_graph, car_profile());
    return car;
  }
  static LeanDijkstra ev(context().global_graph, ev_profile());
  return ev;
}

// --- benchmarks ----------------------------------------------------------------

enum class Contender { LeanDijkstra, Bidirectional, LegPlanner };

// One timed run: its time, its steps when it succeeded, and the extras.
struct Run {
  double ms = 0.0;
  std::optional<double> steps;
  double extra = 0.0;  // settled nodes or summed search steps
};

planner::LegEnd leg_end(const graph::MappedGraph& g, std::uint32_t node) {
  const auto [lat, lon] = g.node_lat_lon(node);
  return {.position = {lat, lon}, .node_hint = node};
}

void BM_Speed(benchmark::State& state, Contender contender, ProfileKind kind, bool long_pairs) {
  const planner::SpineRoutingContext& ctx = context();
  const graph::MappedGraph& g = ctx.global_graph;
  const routing::RoutingProfile& profile = profile_of(kind);
  const std::vector<Pair>& list = long_pairs ? pairs().long_pairs : pairs().short_pairs;
  LeanDijkstra* lean = contender == Contender::LeanDijkstra ? &lean_for(kind) : nullptr;

  // The planner's searches, counted through its search seam.
  std::uint64_t searches = 0;
  std::uint64_t search_steps = 0;
  const planner::RouteSearch counted = [&searches, &search_steps](const graph::MappedGraph& graph, std::uint32_t from,
                                                                  std::uint32_t to, const routing::RoutingProfile& p,
                                                                  std::uint64_t max_steps,
                                                                  std::optional<std::int64_t> approach) {
    ++searches;
    auto r = search::find_route_with_approach(graph, from, to, p, max_steps, approach);
    if (r) search_steps += r->steps;
    return r;
  };

  std::vector<double> ms, steps, us_per_step, extras;
  std::size_t failures = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const Pair& q = list[i++ % list.size()];
    Run run;
    switch (contender) {
      case Contender::LeanDijkstra: {
        const auto t0 = Clock::now();
        const LeanDijkstra::Outcome r = lean->run(q.start, q.end);
        run.ms = ms_since(t0);
        benchmark::DoNotOptimize(r);
        if (r.reached) {
          run.steps = static_cast<double>(r.pops);
          run.extra = static_cast<double>(r.settled);
        }
        break;
      }
      case Contender::Bidirectional: {
        const auto t0 = Clock::now();
        const search::RouteOutcome r = search::find_route_bidirectional(g, q.start, q.end, profile, kMaxSteps);
        run.ms = ms_since(t0);
        benchmark::DoNotOptimize(r);
        if (r) run.steps = static_cast<double>(r->steps);
        break;
      }
      case Contender::LegPlanner: {
        searches = 0;
        search_steps = 0;
        const planner::LegRequest request{.start = leg_end(g, q.start),
                                          .end = leg_end(g, q.end),
                                          .max_steps = kMaxSteps,
                                          .spine_min_trip_km = kSpineMinTripKm};
        const auto t0 = Clock::now();
        const auto planned = planner::plan_route_extras_with_hints(ctx, profile, request, counted);
        run.ms = ms_since(t0);
        benchmark::DoNotOptimize(planned);
        if (planned) {
          run.steps = static_cast<double>(searches);
          run.extra = static_cast<double>(search_steps);
        }
        break;
      }
    }
    state.SetIterationTime(run.ms / 1000.0);
    ms.push_back(run.ms);
    if (!run.steps) {
      ++failures;
      continue;
    }
    steps.push_back(*run.steps);
    extras.push_back(run.extra);
    if (*run.steps > 0) us_per_step.push_back(run.ms * 1000.0 / *run.steps);
  }
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  state.counters["steps_med"] = percentile(steps, 0.5);
  state.counters["us_per_step"] = percentile(us_per_step, 0.5);
  state.counters["failures"] = static_cast<double>(failures);
  if (contender == Contender::LeanDijkstra) state.counters["settled_med"] = percentile(extras, 0.5);
  if (contender == Contender::LegPlanner) state.counters["search_steps_med"] = percentile(extras, 0.5);
}

// A worker's first search pays for its per-thread scratch; the benchmark
// thread's searches of the other benchmarks (and one here) already did.
void BM_FirstCall(benchmark::State& state, ProfileKind kind) {
  const graph::MappedGraph& g = context().global_graph;
  const routing::RoutingProfile& profile = profile_of(kind);
  const std::vector<Pair>& list = pairs().long_pairs;
  benchmark::DoNotOptimize(
      search::find_route_bidirectional(g, list.front().start, list.front().end, profile, kMaxSteps));

  std::vector<double> first_ms, warm_ms, stall_ms;
  std::size_t failures = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const Pair& q = list[i++ % list.size()];
    double fresh = 0.0;
    bool fresh_ok = false;
    std::thread worker([&] {
      const auto t0 = Clock::now();
      const search::RouteOutcome r = search::find_route_bidirectional(g, q.start, q.end, profile, kMaxSteps);
      fresh = ms_since(t0);
      fresh_ok = r.has_value();
    });
    worker.join();
    const auto t0 = Clock::now();
    const search::RouteOutcome warm = search::find_route_bidirectional(g, q.start, q.end, profile, kMaxSteps);
    const double warm_elapsed = ms_since(t0);
    benchmark::DoNotOptimize(warm);
    state.SetIterationTime(fresh / 1000.0);
    if (!fresh_ok || !warm) ++failures;
    first_ms.push_back(fresh);
    warm_ms.push_back(warm_elapsed);
    stall_ms.push_back(fresh - warm_elapsed);
  }
  state.counters["first_ms"] = percentile(first_ms, 0.5);
  state.counters["first_max_ms"] = first_ms.empty() ? 0.0 : *std::max_element(first_ms.begin(), first_ms.end());
  state.counters["warm_ms"] = percentile(warm_ms, 0.5);
  state.counters["stall_ms"] = percentile(stall_ms, 0.5);
  state.counters["failures"] = static_cast<double>(failures);
}

void register_all() {
  const std::pair<Contender, const char*> contenders[] = {{Contender::LeanDijkstra, "lean_dijkstra"},
                                                          {Contender::Bidirectional, "bidirectional"},
                                                          {Contender::LegPlanner, "leg_planner"}};
  const std::pair<ProfileKind, const char*> profiles[] = {{ProfileKind::Car, "car"}, {ProfileKind::Ev, "ev"}};
  const auto iterations = static_cast<benchmark::IterationCount>(pair_count());
  for (const auto& [contender, contender_name] : contenders) {
    for (const auto& [kind, profile_name] : profiles) {
      for (const bool long_pairs : {true, false}) {
        const std::string label = fmt::format("{}/{}/{}", contender_name, profile_name, long_pairs ? "long" : "short");
        benchmark::RegisterBenchmark(label.c_str(), BM_Speed, contender, kind, long_pairs)
            ->Iterations(iterations)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const auto& [kind, profile_name] : profiles) {
    benchmark::RegisterBenchmark(fmt::format("first_call/{}", profile_name).c_str(), BM_FirstCall, kind)
        ->Iterations(static_cast<benchmark::IterationCount>(std::min(kFirstCallPairs, pair_count())))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  common::log::set_filter(*common::log::parse_filter("warn"));
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
