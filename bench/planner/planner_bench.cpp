// Leg planner benchmark on a generated road-like region (default 1,000,000
// nodes; ORVEN_BENCH_NODES overrides) with an overlay from the overlay
// builder. Graph and overlay are cached under ORVEN_BENCH_DIR (default
// /tmp/orven-planner-bench) and rebuilt when missing.
//
// For random legs of 50-500 km between main-component nodes, with the EV
// profile and the service's budget of 30,000,000 steps:
//   median_ms, p95_ms     latency of plan_route_extras_with_hints
//   access_pct            share of planner time in the searches to and from the skeleton
//   connection_pct        share in the searches along candidates
//   joint_pct             share in the searches between candidates (exit to next entry, last exit to spine end)
//   same_cluster_pct      share in same-cluster spine searches
//   direct_pct            share in the direct search of legs under 80 km
//   detour_median, detour_p95, detour_max
//                         spine route cost / cost of a direct search on the same nodes
//   direct_ref_median_ms  time of that reference direct search (budget 30,000,000)
//
//   ./planner_bench --benchmark_counters_tabular=true

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/geo.hpp"
#include "common/log.hpp"
#include "planner/leg_planner.hpp"
#include "planner/snap.hpp"
#include "planner/spine_route.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "support/bench_support.hpp"

namespace {

using bench_support::Clock;
using bench_support::env_or;
using bench_support::ms_since;
using bench_support::percentile;

constexpr std::uint64_t kMaxSteps = 30'000'000;

const planner::SpineRoutingContext& context() {
  static const planner::SpineRoutingContext* ctx = [] {
    const bench_support::Region region = bench_support::cached_region("/tmp/orven-planner-bench");
    const auto overlay_path = region.dir / fmt::format("overlay_{}.bin", region.nodes);
    bench_support::ensure_overlay(overlay_path, region.graph_path);
    auto loaded = planner::SpineRoutingContext::load_with_chargers(region.graph_path, overlay_path, std::nullopt);
    if (!loaded) throw std::runtime_error(loaded.error().full());
    return new planner::SpineRoutingContext(std::move(*loaded));
  }();
  return *ctx;
}

struct Leg {
  common::LatLon start, end;
  double km;
};

std::vector<Leg> random_legs(const graph::MappedGraph& graph, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint32_t> pick(0, graph.node_count() - 1);
  std::vector<Leg> legs;
  while (legs.size() < count) {
    const std::uint32_t a = pick(rng), b = pick(rng);
    if (!graph.in_main_component(a) || !graph.in_main_component(b)) continue;
    const auto [alat, alon] = graph.node_lat_lon(a);
    const auto [blat, blon] = graph.node_lat_lon(b);
    const common::LatLon start{alat, alon};
    const common::LatLon end{blat, blon};
    const double km = common::haversine_m(start, end) / 1000.0;
    if (km < 50.0 || km > 500.0) continue;
    legs.push_back({start, end, km});
  }
  return legs;
}

// Which search of a plan a call is, from the order the spine route makes them.
struct CallLog {
  struct Call {
    std::uint32_t from, to;
    std::uint64_t steps;
    double ms;
  };
  std::vector<Call> calls;
};

void BM_LegPlanner(benchmark::State& state) {
  common::log::set_filter(*common::log::parse_filter("warn"));
  const auto& ctx = context();
  const auto& graph = ctx.global_graph;
  // As the server holds the profile: the graph's rows costed once.
  routing::RoutingProfile ev = routing::EvProfile::from_config(routing::EvConfig::defaults());
  if (auto costed = routing::attach_costed_adjacency(ev, graph); !costed) {
    throw std::runtime_error(costed.error().full());
  }
  const std::vector<Leg> legs = random_legs(graph, static_cast<std::size_t>(state.range(0)), 42);

  std::vector<double> latency_ms, detour, direct_ref_ms;
  double access = 0, connection = 0, joint = 0, same_cluster = 0, direct = 0, total = 0;
  std::size_t failures = 0;
  for (auto _ : state) {
    for (const Leg& leg : legs) {
      CallLog log;
      const planner::RouteSearch timed = [&log](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to,
                                                const routing::RoutingProfile& p, std::uint64_t steps,
                                                std::optional<std::int64_t> approach) {
        const auto t = Clock::now();
        auto r = search::find_route_with_approach(g, from, to, p, steps, approach);
        log.calls.push_back({from, to, steps, ms_since(t)});
        return r;
      };
      const auto started = Clock::now();
      const planner::LegRequest request{.start = {.position = leg.start},
                                        .end = {.position = leg.end},
                                        .max_steps = kMaxSteps,
                                        .spine_min_trip_km = planner::kDefaultSpineMinTripKm};
      const auto planned = planner::plan_route_extras_with_hints(ctx, ev, request, timed);
      const double elapsed = ms_since(started);
      latency_ms.push_back(elapsed);
      total += elapsed;
      if (!planned) {
        ++failures;
        continue;
      }

      // Attribute the calls: [start leg] [end leg] then same-cluster or
      // stitched legs (joint, connection, joint, ..., joint), then direct.
      const auto start = planner::snap_global_routable(graph, leg.start.lat_deg, leg.start.lon_deg, 5000.0);
      const auto end = planner::snap_global_routable(graph, leg.end.lat_deg, leg.end.lon_deg, 5000.0);
      std::size_t i = 0;
      std::vector<CallLog::Call> spine_calls;
      for (const auto& c : log.calls) {
        if (c.steps == planner::kDirectMaxSteps) {
          direct += c.ms;
        } else {
          spine_calls.push_back(c);
        }
      }
      if (start && !ctx.overlay.is_skeleton_node(*start) && i < spine_calls.size()) access += spine_calls[i++].ms;
      if (end && !ctx.overlay.is_skeleton_node(*end) && i < spine_calls.size()) access += spine_calls[i++].ms;
      const std::size_t rest = spine_calls.size() - i;
      if (rest == 1) {
        same_cluster += spine_calls[i].ms;
      } else {
        for (std::size_t k = 0; k < rest; ++k) (k % 2 == 1 ? connection : joint) += spine_calls[i + k].ms;
      }

      // Detour of the spine route against a direct search on the same nodes.
      if (start && end) {
        const auto spine = planner::try_spine_global_route(graph, ctx.overlay, ev, *start, *end, kMaxSteps);
        const auto t = Clock::now();
        const auto reference = search::find_route_with_approach(graph, *start, *end, ev, kMaxSteps, std::nullopt);
        direct_ref_ms.push_back(ms_since(t));
        if (spine && reference && reference->cost > 0) detour.push_back(spine->cost / reference->cost);
      }
    }
  }
  const auto pct = [total](double x) { return total > 0 ? 100.0 * x / total : 0.0; };
  state.counters["legs"] = static_cast<double>(legs.size());
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["median_ms"] = percentile(latency_ms, 0.5);
  state.counters["p95_ms"] = percentile(latency_ms, 0.95);
  state.counters["access_pct"] = pct(access);
  state.counters["connection_pct"] = pct(connection);
  state.counters["joint_pct"] = pct(joint);
  state.counters["same_cluster_pct"] = pct(same_cluster);
  state.counters["direct_pct"] = pct(direct);
  state.counters["detour_median"] = percentile(detour, 0.5);
  state.counters["detour_p95"] = percentile(detour, 0.95);
  state.counters["detour_max"] = detour.empty() ? 0.0 : *std::max_element(detour.begin(), detour.end());
  state.counters["direct_ref_median_ms"] = percentile(direct_ref_ms, 0.5);
}
BENCHMARK(BM_LegPlanner)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
