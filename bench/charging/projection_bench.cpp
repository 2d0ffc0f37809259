// Charger projection benchmark on a generated road-like region (default
// 1,000,000 nodes; ORVEN_BENCH_NODES overrides) with generated chargers
// spread uniformly over the region.
//
// The route is a tour through a dozen points of the region, its legs found
// by the route search and joined; routes of 1000, 2000 and 4000 km are its
// prefixes. Graph, tour and charger files are cached under ORVEN_BENCH_DIR
// (default /tmp/orven-charging-bench) and rebuilt when missing.
//
//   BM_ProjectChargers/<route km>/<chargers>   projection with a 5 km corridor,
//       plugs ccs and type2, 150 kW maximum: the planner's call
//   BM_PathGeometry/<route km>                 the per-call route preparation alone
//   BM_ReprojectStops/<route km>/<stops>       planned stops placed on the route
//
// Counters: route_nodes, stride, in_box (chargers inside the widened
// bounding box), near_route (chargers with a route node within the corridor:
// those that go on to the attachment search, plug test and snapping),
// stations (after thinning).
//
//   ./projection_bench --benchmark_counters_tabular=true

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "charger_writer/charger_writer.hpp"
#include "charging/charger_projection.hpp"
#include "common/geo.hpp"
#include "common/log.hpp"
#include "planner/snap.hpp"
#include "routing/config.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"
#include "store/charger_overlay.hpp"
#include "store/charger_record.hpp"
#include "support/bench_support.hpp"

namespace {

using bench_support::Clock;
using bench_support::env_or;

// The same corridor width goes to every projection call and to the in_box and near_route counters,
// so those counters always describe the corridor that was actually projected.
constexpr double kCorridorM = 5000.0;
// This is the step cap for each tour leg search. If a leg's search returns an error for any
// reason, build_tour logs the leg and skips it.
constexpr std::uint64_t kLegMaxSteps = 30'000'000;

// Tour through the default region (44-48.5 N, 5-13 E), zig-zagging so that
// long prefixes cross the region several times.
constexpr std::pair<double, double> kTourPoints[] = {
    {44.5, 5.5},  {48.0, 6.0}, {47.8, 9.5}, {44.4, 9.0}, {44.6, 12.5}, {48.2, 12.6}, {46.2, 7.2},
    {46.0, 11.0}, {48.2, 9.0}, {44.3, 7.0}, {47.0, 5.3}, {47.2, 12.0}, {44.8, 11.0}, {46.5, 6.0},
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// World holds the state shared by all benchmarks and is built once by world(). tour_cum_m[i] is
// the straight-line distance along the tour from tour[0] to tour[i]. It starts at 0 and never
// decreases, which route_of's binary search depends on. The chargers map caches one charger list
// per requested count.
struct World {
  World(std::filesystem::path d, graph::MappedGraph g) : dir(std::move(d)), graph(std::move(g)) {}
  std::filesystem::path dir;
  graph::MappedGraph graph;
  std::vector<std::uint32_t> tour;
  std::vector<double> tour_cum_m;
  charger_writer::BoundingBox bounds;
  std::map<std::size_t, std::vector<store::ChargerRecord>> chargers;
};

// Reads native-endian uint32 values until a read comes up short, so trailing partial bytes are
// dropped. A missing file gives an empty vector.
std::vector<std::uint32_t> read_path(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint32_t> nodes;
  std::uint32_t v = 0;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) nodes.push_back(v);
  return nodes;
}

// Truncates any existing file. It throws if the stream has failed after the write, which covers
// both a failed open and a failed write.
void write_path(const std::filesystem::path& path, const std::vector<std::uint32_t>& nodes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(nodes.data()), static_cast<std::streamsize>(nodes.size() * sizeof nodes[0]));
  if (!out) throw std::runtime_error("write " + path.string());
}

// Legs between consecutive tour points, joined without repeating the junction node.
std::vector<std::uint32_t> build_tour(const graph::MappedGraph& graph) {
  const routing::RoutingProfile ev = routing::EvProfile::from_config(routing::EvConfig::defaults());
  std::vector<std::uint32_t> tour;
  // Holds the snapped start of the next leg. It stays empty until some tour point snaps.
  std::optional<std::uint32_t> from;
  for (const auto& [lat, lon] : kTourPoints) {
    const auto to = planner::snap_global_routable(graph, lat, lon, 20000.0);
    // A tour point that yields no node is skipped, so the next leg starts from the last point that
    // did snap.
    if (!to) continue;
    if (!from) {
      from = to;
      continue;
    }
    const auto started = Clock::now();
    const auto leg = search::find_route_with_approach(graph, *from, *to, ev, kLegMaxSteps, std::nullopt);
    // On a failed leg, `from` is left unchanged. The next leg therefore starts where the tour
    // currently ends, and the tour stays connected.
    if (!leg) {
      fmt::print(stderr, "tour leg to ({}, {}) skipped: {}\n", lat, lon, leg.error().message());
      continue;
    }
    fmt::print(stderr, "tour leg to ({}, {}): {} nodes in {:.1f} s\n", lat, lon, leg->node_path.size(),
               seconds_since(started));
    const auto& path = leg->node_path;
    // The first leg goes in whole. Each later leg drops its first node, because that node is
    // `from`, which is already the tour's last node. For example, [a,b,c] then [c,d] join to
    // [a,b,c,d].
    tour.insert(tour.end(), path.begin() + (tour.empty() ? 0 : 1), path.end());
    from = to;
  }
  return tour;
}

World& world() {
  // The world is built lazily on first use and never deleted, so it outlives every benchmark. Each
  // benchmark's setup calls world() before its timing loop, so this construction cost is not
  // timed.
  static World* w = [] {
    common::log::set_filter(*common::log::parse_filter("warn"));
    const bench_support::Region region = bench_support::cached_region("/tmp/orven-charging-bench");
    const auto tour_path = region.dir / fmt::format("tour_{}.u32", region.nodes);
    auto graph = graph::MappedGraph::open(region.graph_path.string());
    if (!graph) throw std::runtime_error(graph.error().full());
    auto* made = new World(region.dir, std::move(*graph));
    // The tour is built only when its file is absent, and an existing file is read as it is.
    // Writing to .tmp and then renaming means an interrupted build never leaves a partial file
    // under the real name.
    if (!std::filesystem::exists(tour_path)) {
      const auto tour = build_tour(made->graph);
      write_path(tour_path.string() + ".tmp", tour);
      std::filesystem::rename(tour_path.string() + ".tmp", tour_path);
    }
    made->tour = read_path(tour_path);
    // resize value-initialises the entries, so tour_cum_m[0] is 0.
    made->tour_cum_m.resize(made->tour.size());
    for (std::size_t i = 1; i < made->tour.size(); ++i) {
      const auto [alat, alon] = made->graph.node_lat_lon(made->tour[i - 1]);
      const auto [blat, blon] = made->graph.node_lat_lon(made->tour[i]);
      // Distances here are haversine chord lengths between consecutive nodes, not road edge
      // lengths. Route prefix lengths are therefore measured this way.
      made->tour_cum_m[i] = made->tour_cum_m[i - 1] + common::haversine_m(alat, alon, blat, blon);
    }
    charger_writer::BoundingBox& b = made->bounds;
    // The bounds start inverted, so the first node sets all four of them.
    b = {90.0, 180.0, -90.0, -180.0};  // min_lat, min_lon, max_lat, max_lon
    // The scan covers every node in the graph, not only the tour. Generated chargers therefore
    // spread over the whole region.
    for (std::uint32_t v = 0; v < made->graph.node_count(); ++v) {
      const auto [lat, lon] = made->graph.node_lat_lon(v);
      b.min_lat = std::min<double>(b.min_lat, lat);
      b.max_lat = std::max<double>(b.max_lat, lat);
      b.min_lon = std::min<double>(b.min_lon, lon);
      b.max_lon = std::max<double>(b.max_lon, lon);
    }
    fmt::print(stderr, "tour: {} nodes, {:.0f} km\n", made->tour.size(),
               made->tour_cum_m.empty() ? 0.0 : made->tour_cum_m.back() / 1000.0);
    return made;
  }();
  return *w;
}

// The tour up to the first node at or beyond `km`.
std::span<const std::uint32_t> route_of(const World& w, double km) {
  // lower_bound finds the first node whose cumulative distance is at least km*1000. For example,
  // with cum [0, 400, 900, 1300] and km 1, it lands on index 3 and the route is the first 4 nodes.
  // If no node reaches that distance, the function throws.
  const auto end = std::lower_bound(w.tour_cum_m.begin(), w.tour_cum_m.end(), km * 1000.0);
  if (end == w.tour_cum_m.end()) {
    throw std::runtime_error(fmt::format("the tour is shorter than {} km", km));
  }
  // The +1 includes the node that reaches the distance, so a route always has at least one node.
  return std::span(w.tour).first(static_cast<std::size_t>(end - w.tour_cum_m.begin()) + 1);
}

// Chargers as the server reads them: generated once into a charger file, then loaded.
const std::vector<store::ChargerRecord>& chargers_of(World& w, std::size_t count) {
  // operator[] inserts an empty vector on first use, and an empty vector means "not loaded yet". A
  // count that loads zero records is therefore reloaded on every call.
  auto& cached = w.chargers[count];
  if (!cached.empty()) return cached;
  const auto path = w.dir / fmt::format("chargers_{}.json", count);
  if (!std::filesystem::exists(path)) {
    // The fixed seed 42 and the graph-wide bounds give the same chargers for a given count and
    // region on every run. Writing to .tmp and renaming works the same way as for the tour.
    const auto records = charger_writer::generate_chargers(count, w.bounds, 42);
    if (auto written = charger_writer::write_file(path.string() + ".tmp", records); !written) {
      throw std::runtime_error(written.error().full());
    }
    std::filesystem::rename(path.string() + ".tmp", path);
  }
  auto records = store::load_charger_overlay_records(path);
  if (!records) throw std::runtime_error(records.error().full());
  for (const auto& r : *records) cached.push_back(store::ChargerRecord::from_overlay(r));
  return cached;
}

const std::vector<std::string> kPlugs = {"ccs", "type2"};

void BM_ProjectChargers(benchmark::State& state) {
  World& w = world();
  const auto route = route_of(w, static_cast<double>(state.range(0)));
  const auto& chargers = chargers_of(w, static_cast<std::size_t>(state.range(1)));
  std::vector<charging::RouteStation> stations;
  for (auto _ : state) {
    // The result is reassigned on each iteration. Only the last result is kept, for the stations
    // counter.
    stations = charging::project_chargers_onto_route(w.graph, route, chargers, kPlugs, 150.0f, kCorridorM);
    benchmark::DoNotOptimize(stations.data());
  }
  // Everything from here on runs after the timing loop. It rebuilds the geometry only to compute
  // the counters.
  const charging::PathGeometry geometry = charging::build_path_geometry(w.graph, route);
  const auto [min_lat, max_lat] = std::minmax_element(geometry.lat_deg.begin(), geometry.lat_deg.end());
  const auto [min_lon, max_lon] = std::minmax_element(geometry.lon_deg.begin(), geometry.lon_deg.end());
  // The corridor is converted to degrees with one factor and added on all four sides of the
  // route's latitude and longitude extent. This gives the widened box that in_box counts against.
  const double c = kCorridorM / charging::kBoxMetresPerDegree;
  const auto in_box = std::count_if(chargers.begin(), chargers.end(), [&](const store::ChargerRecord& r) {
    return *min_lat - c <= r.lat && r.lat <= *max_lat + c && *min_lon - c <= r.lon && r.lon <= *max_lon + c;
  });
  const charging::NearestPointIndex all_nodes(geometry.lat_deg, geometry.lon_deg, 1);
  const auto near_route = std::count_if(chargers.begin(), chargers.end(), [&](const store::ChargerRecord& r) {
    // This counts chargers that have some geometry point within the corridor.
    return all_nodes.nearest(r.lat, r.lon, kCorridorM).has_value();
  });
  state.counters["near_route"] = static_cast<double>(near_route);
  state.counters["route_nodes"] = static_cast<double>(route.size());
  // back() is safe here because route_of returns at least one node.
  state.counters["route_km"] = geometry.cum_m.back() / 1000.0;
  state.counters["stride"] = static_cast<double>(geometry.stride);
  state.counters["in_box"] = static_cast<double>(in_box);
  state.counters["stations"] = static_cast<double>(stations.size());
}
// Runs 1000 km with 25k, 50k and 100k chargers, then 2000 and 4000 km with 50k. Each setting gets
// five repetitions, and only aggregates are reported.
BENCHMARK(BM_ProjectChargers)
    ->ArgsProduct({{1000}, {25000, 50000, 100000}})
    ->Args({2000, 50000})
    ->Args({4000, 50000})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Times only the per-call route preparation, without chargers.
void BM_PathGeometry(benchmark::State& state) {
  World& w = world();
  const auto route = route_of(w, static_cast<double>(state.range(0)));
  for (auto _ : state) {
    const charging::PathGeometry geometry = charging::build_path_geometry(w.graph, route);
    benchmark::DoNotOptimize(geometry.cum_m.data());
  }
  state.counters["route_nodes"] = static_cast<double>(route.size());
}
BENCHMARK(BM_PathGeometry)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ReprojectStops(benchmark::State& state) {
  World& w = world();
  const auto route = route_of(w, static_cast<double>(state.range(0)));
  // Projection runs once, outside timing, with the 50k-charger set.
  const auto stations =
      charging::project_chargers_onto_route(w.graph, route, chargers_of(w, 50000), kPlugs, 150.0f, kCorridorM);
  std::vector<charging::PlannedChargeStop> stops;
  const auto wanted = static_cast<std::size_t>(state.range(1));
  for (std::size_t i = 0; i < wanted && !stations.empty(); ++i) {
    // Stops are spread evenly over the stations at index i*size/wanted. For example, 37 stations
    // and 10 wanted give indexes 0, 3, 7, 11, 14, 18, 22, 25, 29, 33. With no stations, no stops
    // are made.
    const auto& s = stations[i * stations.size() / wanted];
    charging::PlannedChargeStop stop;
    stop.label = s.label;
    stop.lat = s.lat;
    stop.lon = s.lon;
    stop.charger_id = s.charger_id;
    stop.power_kw = 50.0;
    stops.push_back(stop);
  }
  for (auto _ : state) {
    // Only the reprojection of the prepared stops is timed.
    auto placed = charging::reproject_charge_stops_onto_route(w.graph, route, stops);
    benchmark::DoNotOptimize(placed.data());
  }
  state.counters["route_nodes"] = static_cast<double>(route.size());
}
BENCHMARK(BM_ReprojectStops)
    ->Args({1000, 10})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
