// Drive simulation and charging planner on a long route through a generated
// road-like region (default 1,000,000 nodes; ORVEN_BENCH_NODES overrides). The
// graph is the leg planner benchmark's, cached under ORVEN_BENCH_DIR (default
// /tmp/orven-planner-bench) and generated when missing; the route, a chain of
// searches between random main-component nodes 250-450 km apart until it is
// 2000 km or more long, is cached beside it.
//
// Each benchmark runs on the route's first 500, 1000 and 2000 km:
//   BM_BuildSimEdges  build_sim_edges for the path
//   BM_ForecastSoc    forecast_soc on those records: a 40 kWh battery from 80 %,
//                     reserve 10 %, target 80 %, a candidate station every
//                     20 km and two requested stops (13 stops on the first 1000 km)
// Counters: nodes (path nodes), stops (stops planned).
//
//   ./forecast_bench

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "charging/drive_simulation.hpp"
#include "charging/soc_forecast.hpp"
#include "common/geo.hpp"
#include "common/log.hpp"
#include "routing/config.hpp"
#include "search/router.hpp"
#include "support/bench_support.hpp"

namespace {

constexpr double kRouteKm = 2000.0;
constexpr std::uint64_t kMaxSteps = 30'000'000;

using bench_support::env_or;

const routing::RoutingProfile& ev() {
  static const routing::RoutingProfile p(routing::EvProfile::from_config(routing::EvConfig::defaults()));
  return p;
}

double path_length_m(const graph::MappedGraph& graph, const std::vector<std::uint32_t>& path) {
  double m = 0.0;
  for (const charging::SimEdge& e : charging::build_sim_edges(graph, path, ev())) m += e.length_m;
  return m;
}

// A tour of searched legs between random main-component nodes.
std::vector<std::uint32_t> search_tour(const graph::MappedGraph& graph) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint32_t> pick(0, graph.node_count() - 1);
  std::uint32_t current = pick(rng);
  while (!graph.in_main_component(current)) current = pick(rng);
  std::vector<std::uint32_t> tour = {current};
  double length_m = 0.0;
  while (length_m < kRouteKm * 1000.0) {
    const auto [lat, lon] = graph.node_lat_lon(current);
    const std::uint32_t next = pick(rng);
    if (!graph.in_main_component(next)) continue;
    const auto [nlat, nlon] = graph.node_lat_lon(next);
    const double km = common::haversine_m(lat, lon, nlat, nlon) / 1000.0;
    if (km < 250.0 || km > 450.0) continue;
    auto found = search::find_route_bidirectional(graph, current, next, ev(), kMaxSteps);
    if (!found || found->node_path.size() < 2) continue;
    length_m += path_length_m(graph, found->node_path);
    tour.insert(tour.end(), found->node_path.begin() + 1, found->node_path.end());
    current = next;
  }
  return tour;
}

struct World {
  std::unique_ptr<graph::MappedGraph> graph;
  std::vector<std::uint32_t> route;
};

const World& world() {
  static const World* w = [] {
    common::log::set_filter(*common::log::parse_filter("warn"));
    const bench_support::Region region = bench_support::cached_region("/tmp/orven-planner-bench");
    const auto route_path = region.dir / fmt::format("forecast_route_{}.u32", region.nodes);
    auto opened = graph::MappedGraph::open(region.graph_path.string());
    if (!opened) throw std::runtime_error(opened.error().full());
    auto* out = new World{std::make_unique<graph::MappedGraph>(std::move(*opened)), {}};

    if (std::ifstream in{route_path, std::ios::binary}) {
      const auto bytes = std::filesystem::file_size(route_path);
      out->route.resize(bytes / sizeof(std::uint32_t));
      in.read(reinterpret_cast<char*>(out->route.data()), static_cast<std::streamsize>(bytes));
    }
    if (out->route.empty()) {
      out->route = search_tour(*out->graph);
      std::ofstream(route_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(out->route.data()),
                 static_cast<std::streamsize>(out->route.size() * sizeof(std::uint32_t)));
    }
    return out;
  }();
  return *w;
}

// The route's path nodes up to `km` along it.
std::vector<std::uint32_t> route_prefix(double km) {
  const World& w = world();
  const std::vector<charging::SimEdge> sim = charging::build_sim_edges(*w.graph, w.route, ev());
  double m = 0.0;
  std::size_t nodes = 1;
  while (nodes < w.route.size() && m < km * 1000.0) m += sim[nodes++ - 1].length_m;
  return {w.route.begin(), w.route.begin() + static_cast<std::ptrdiff_t>(nodes)};
}

void BM_BuildSimEdges(benchmark::State& state) {
  const World& w = world();
  const std::vector<std::uint32_t> path = route_prefix(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    auto sim = charging::build_sim_edges(*w.graph, path, ev());
    benchmark::DoNotOptimize(sim.data());
  }
  state.counters["nodes"] = static_cast<double>(path.size());
}

void BM_ForecastSoc(benchmark::State& state) {
  const World& w = world();
  const std::vector<std::uint32_t> path = route_prefix(static_cast<double>(state.range(0)));
  const std::vector<charging::SimEdge> sim = charging::build_sim_edges(*w.graph, path, ev());

  // A station at the first node every 20 km, powers and offsets varied.
  constexpr double kPowersKw[] = {50, 150, 22, 300, 11};
  std::vector<charging::RouteStation> candidates;
  double along_m = 0.0;
  double next_m = 20'000.0;
  for (std::size_t i = 0; i < sim.size(); ++i) {
    along_m += sim[i].length_m;
    if (along_m < next_m) continue;
    charging::RouteStation s;
    s.label = fmt::format("Station #{}", candidates.size());
    s.distance_along_route_m = along_m;
    s.lat = 47.0;
    s.lon = 8.0;
    s.charger_id = static_cast<std::int64_t>(candidates.size());
    s.power_kw = kPowersKw[candidates.size() % std::size(kPowersKw)];
    s.distance_from_route_m = static_cast<double>(candidates.size() * 37 % 1000);
    candidates.push_back(std::move(s));
    next_m += 20'000.0;
  }
  std::vector<charging::RouteStation> requested;
  for (const std::size_t k : {candidates.size() / 3, 2 * candidates.size() / 3}) {
    charging::RouteStation s = candidates.at(k);
    s.charger_id += 100'000;
    requested.push_back(std::move(s));
  }

  const charging::SocForecastParams params{40.0, 80.0, 10.0, 80.0};
  std::size_t stops = 0;
  for (auto _ : state) {
    const charging::SocForecastResult r = charging::forecast_soc(params, sim, candidates, requested);
    stops = r.charge_stops.size();
    benchmark::DoNotOptimize(r.soc_profile.data());
  }
  state.counters["nodes"] = static_cast<double>(path.size());
  state.counters["stops"] = static_cast<double>(stops);
}

// The route's first 500, 1000 and 2000 km, seven repetitions each.
void on_route_prefixes(benchmark::internal::Benchmark* b) {
  b->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_BuildSimEdges)->Apply(on_route_prefixes);
BENCHMARK(BM_ForecastSoc)->Apply(on_route_prefixes);

}  // namespace

BENCHMARK_MAIN();
