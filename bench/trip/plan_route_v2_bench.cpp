// PlanRouteV2 benchmark on a generated road-like region (default 1,000,000
// nodes; ORVEN_BENCH_NODES overrides) with an overlay from the overlay builder
// and generated chargers spread over the region (ORVEN_BENCH_CHARGERS,
// default 25,000). Graph, overlay and chargers are cached under
// ORVEN_BENCH_DIR (default /tmp/orven-trip-bench) and rebuilt when missing.
//
// Trips run between random main-component nodes 250-450 km apart as the crow
// flies (routes of roughly 300-600 km), for the compact_ev vehicle with CCS
// and Type 2 plugs starting at 80 %. Each trip is planned as the service
// plans it: the trip plan, then the answer's assembly; once with each leg and
// each graph search made once per trip (the service's way) and once making
// every one the re-align passes ask for. Only trips whose
// answer has 1 to 3 charging stops count in the figures.
//
//   trips               trips that count; skipped: with 0 or more than 3 stops, or failed
//   p50_ms, p95_ms      whole call
//   first_pass_ms, simulation_ms, projection_ms, forecast_ms, realign1_ms,
//   realign2_ms, realign3_ms, maneuvers_ms, assembly_ms
//                       medians of the parts (a re-align pass over the trips that made it)
//   realign_over_first  median of (all re-align passes together) / first pass
//   passes_1/2/3        trips whose plan made that many re-align passes
//
// BM_CancelledPlanRouteV2 (below) measures how soon a cancelled call lets
// its worker go.
//
//   ./plan_route_v2_bench --benchmark_counters_tabular=true

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "charger_writer/charger_writer.hpp"
#include "charging/vehicle_config.hpp"
#include "common/cancel.hpp"
#include "common/geo.hpp"
#include "common/log.hpp"
#include "maneuver/maneuver_builder.hpp"
#include "overlay_build/overlay_build.hpp"
#include "planner/routing_context.hpp"
#include "planner/snap.hpp"
#include "routing/costed_adjacency.hpp"
#include "service/grpc_service.hpp"
#include "service/response_assembly.hpp"
#include "support/bench_support.hpp"
#include "trip/multi_leg.hpp"
#include "trip/trip_plan.hpp"

namespace {

using bench_support::Clock;
using bench_support::env_or;
using bench_support::ms_since;
using bench_support::percentile;

void build_missing(const std::filesystem::path& graph_path, const std::filesystem::path& overlay_path,
                   const std::filesystem::path& chargers_path, std::size_t charger_count) {
  overlay_build::Options overlay;
  overlay.threads = 4;  // leave the machine to others as well
  bench_support::ensure_overlay(overlay_path, graph_path, overlay);
  if (!std::filesystem::exists(chargers_path)) {
    auto graph = graph::MappedGraph::open(graph_path.string());
    if (!graph) throw std::runtime_error(graph.error().full());
    charger_writer::BoundingBox box{90.0, 180.0, -90.0, -180.0};
    for (std::uint32_t v = 0; v < graph->node_count(); ++v) {
      const auto [lat, lon] = graph->node_lat_lon(v);
      box.min_lat = std::min<double>(box.min_lat, lat);
      box.max_lat = std::max<double>(box.max_lat, lat);
      box.min_lon = std::min<double>(box.min_lon, lon);
      box.max_lon = std::max<double>(box.max_lon, lon);
    }
    const auto tmp = chargers_path.string() + ".tmp";
    if (auto w = charger_writer::write_file(tmp, charger_writer::generate_chargers(charger_count, box, 42)); !w) {
      throw std::runtime_error(w.error().full());
    }
    std::filesystem::rename(tmp, chargers_path);
  }
}

const planner::SpineRoutingContext& context() {
  static const planner::SpineRoutingContext* ctx = [] {
    const bench_support::Region region = bench_support::cached_region("/tmp/orven-trip-bench");
    const auto chargers = static_cast<std::size_t>(std::stoul(env_or("ORVEN_BENCH_CHARGERS", "25000")));
    const auto overlay_path = region.dir / fmt::format("overlay_{}.bin", region.nodes);
    const auto chargers_path = region.dir / fmt::format("chargers_{}_{}.json", region.nodes, chargers);
    build_missing(region.graph_path, overlay_path, chargers_path, chargers);
    auto loaded = planner::SpineRoutingContext::load_with_chargers(region.graph_path, overlay_path, chargers_path);
    if (!loaded) throw std::runtime_error(loaded.error().full());
    return new planner::SpineRoutingContext(std::move(*loaded));
  }();
  return *ctx;
}

struct Vehicle {
  routing::RoutingProfile profile;
  charging::VehicleChargeInfo info;
};

Vehicle compact_ev() {
  auto config = charging::load_ev_config_named(ORVEN_CONFIG_DIR, "compact_ev");
  if (!config) throw std::runtime_error(config.error().full());
  // The generated chargers offer "ccs", the vehicle file says "ccs2".
  config->plug_types = {"ccs", "type2"};
  routing::RoutingProfile profile(routing::EvProfile::from_config(*config));
  return {std::move(profile), charging::VehicleChargeInfo{.plug_types = config->plug_types,
                                                          .max_charge_power_kw = config->max_charge_power_kw,
                                                          .min_charge_kwh = config->min_charge_kwh,
                                                          .battery_capacity_kwh = config->battery_capacity_kwh,
                                                          .charge_target_pct = config->charge_target_pct}};
}

std::vector<trip::TripRequest> random_trips(const graph::MappedGraph& graph, std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::uint32_t> pick(0, graph.node_count() - 1);
  std::vector<trip::TripRequest> trips;
  while (trips.size() < count) {
    const std::uint32_t a = pick(rng), b = pick(rng);
    if (!graph.in_main_component(a) || !graph.in_main_component(b)) continue;
    const auto [alat, alon] = graph.node_lat_lon(a);
    const auto [blat, blon] = graph.node_lat_lon(b);
    const double km = common::haversine_m(alat, alon, blat, blon) / 1000.0;
    if (km < 250.0 || km > 450.0) continue;
    trip::TripRequest r;
    r.current_position = {alat, alon};
    r.destination = {blat, blon};
    r.initial_soc_percent = 80.0;
    trips.push_back(std::move(r));
  }
  return trips;
}

void BM_PlanRouteV2(benchmark::State& state) {
  common::log::set_filter(*common::log::parse_filter("warn"));
  const auto& ctx = context();
  Vehicle vehicle = compact_ev();
  // As the server holds the profile: the graph's rows costed once.
  if (auto costed = routing::attach_costed_adjacency(vehicle.profile, ctx.global_graph); !costed) {
    throw std::runtime_error(costed.error().full());
  }
  const auto trips = random_trips(ctx.global_graph, static_cast<std::size_t>(state.range(0)), 7);
  const trip::TripSetup setup{.profile = &vehicle.profile,
                              .charge_info = &vehicle.info,
                              .chargers = ctx.chargers,
                              .spine_min_trip_km = planner::kDefaultSpineMinTripKm,
                              .telemetry_soc_percent = {}};

  std::vector<double> total, first, simulation, projection, forecast, maneuvers, assembly, ratio;
  std::vector<double> realign[3];
  std::size_t passes[4] = {0, 0, 0, 0};
  std::size_t failed = 0, no_stop = 0, many_stops = 0;
  for (auto _ : state) {
    for (const auto& request : trips) {
      const auto started = Clock::now();
      trip::PlanTimings t;
      const trip::PlanMeasurement measurement{.remember = state.range(1) != 0, .timings = &t};
      const trip::PlanSteps steps = trip::context_plan_steps(ctx, &vehicle.info, measurement);
      const auto plan = trip::plan_trip(request, setup, steps, measurement);
      if (!plan) {
        ++failed;
        continue;
      }
      const auto assembling = Clock::now();
      const auto response =
          plan->forecast ? service::build_forecast_response(plan->route, ctx.global_graph, *plan->forecast)
                         : service::build_route_only_response(plan->route, &ctx.global_graph, plan->battery_capacity,
                                                              plan->initial_soc_percent, plan->sim_edges, "");
      const double assembly_ms = ms_since(assembling);
      const double total_ms = ms_since(started);
      benchmark::DoNotOptimize(response.maneuvers_size());
      const int stops = response.charge_stops_size();
      if (stops == 0) {
        ++no_stop;
        continue;
      }
      if (stops > 3) {
        ++many_stops;
        continue;
      }
      // The maneuvers once more on their own, to split them from the rest of the assembly.
      const auto building = Clock::now();
      benchmark::DoNotOptimize(maneuver::build_maneuvers(ctx.global_graph, plan->route.node_path).size());
      const double maneuvers_ms = ms_since(building);

      total.push_back(total_ms);
      first.push_back(t.first_pass_s * 1000.0);
      simulation.push_back(t.simulation_s * 1000.0);
      projection.push_back(t.projection_s * 1000.0);
      forecast.push_back(t.forecast_s * 1000.0);
      maneuvers.push_back(maneuvers_ms);
      assembly.push_back(std::max(0.0, assembly_ms - maneuvers_ms));
      double realign_ms = 0.0;
      for (std::size_t k = 0; k < t.realign_pass_s.size() && k < 3; ++k) {
        realign[k].push_back(t.realign_pass_s[k] * 1000.0);
        realign_ms += t.realign_pass_s[k] * 1000.0;
      }
      ++passes[std::min<std::size_t>(t.realign_pass_s.size(), 3)];
      if (t.first_pass_s > 0.0) ratio.push_back(realign_ms / (t.first_pass_s * 1000.0));
    }
  }
  state.counters["trips"] = static_cast<double>(total.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["no_stop"] = static_cast<double>(no_stop);
  state.counters["over_3_stops"] = static_cast<double>(many_stops);
  state.counters["p50_ms"] = percentile(total, 0.5);
  state.counters["p95_ms"] = percentile(total, 0.95);
  state.counters["first_pass_ms"] = percentile(first, 0.5);
  state.counters["simulation_ms"] = percentile(simulation, 0.5);
  state.counters["projection_ms"] = percentile(projection, 0.5);
  state.counters["forecast_ms"] = percentile(forecast, 0.5);
  state.counters["realign1_ms"] = percentile(realign[0], 0.5);
  state.counters["realign2_ms"] = percentile(realign[1], 0.5);
  state.counters["realign3_ms"] = percentile(realign[2], 0.5);
  state.counters["maneuvers_ms"] = percentile(maneuvers, 0.5);
  state.counters["assembly_ms"] = percentile(assembly, 0.5);
  state.counters["realign_over_first"] = percentile(ratio, 0.5);
  state.counters["passes_1"] = static_cast<double>(passes[1]);
  state.counters["passes_2"] = static_cast<double>(passes[2]);
  state.counters["passes_3"] = static_cast<double>(passes[3]);
}
// Args: trips, legs and searches remembered within a trip (1) or made every time (0).
BENCHMARK(BM_PlanRouteV2)->Args({60, 1})->Args({60, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

// A PlanRouteV2 call through the service with the most waypoints a request
// may carry: spread along the trip, or scattered over the whole region (a
// zig-zag of long legs, the worst a client can ask for); nullopt when a
// waypoint along the trip has no routable node near it.
std::optional<orven_router::PlanRouteRequest> request_through(const graph::MappedGraph& graph,
                                                              const trip::TripRequest& trip_request, bool scattered,
                                                              std::mt19937_64& rng) {
  orven_router::PlanRouteRequest request;
  request.mutable_current_position()->set_latitude(trip_request.current_position.lat_deg);
  request.mutable_current_position()->set_longitude(trip_request.current_position.lon_deg);
  request.mutable_destination()->set_latitude(trip_request.destination.lat_deg);
  request.mutable_destination()->set_longitude(trip_request.destination.lon_deg);
  request.set_initial_soc_percent(80.0);
  std::uniform_int_distribution<std::uint32_t> pick(0, graph.node_count() - 1);
  const std::size_t count = trip::kMaxWaypoints;
  for (std::size_t i = 1; i <= count; ++i) {
    std::optional<std::uint32_t> node;
    if (scattered) {
      while (!node) {
        const std::uint32_t candidate = pick(rng);
        if (graph.in_main_component(candidate)) node = candidate;
      }
    } else {
      const double f = static_cast<double>(i) / static_cast<double>(count + 1);
      const double lat = trip_request.current_position.lat_deg +
                         f * (trip_request.destination.lat_deg - trip_request.current_position.lat_deg);
      const double lon = trip_request.current_position.lon_deg +
                         f * (trip_request.destination.lon_deg - trip_request.current_position.lon_deg);
      node = planner::snap_global_routable(graph, lat, lon, 5000.0);
      if (!node) return std::nullopt;
    }
    const auto [node_lat, node_lon] = graph.node_lat_lon(*node);
    auto* waypoint = request.add_waypoints();
    waypoint->set_latitude(node_lat);
    waypoint->set_longitude(node_lon);
  }
  return request;
}

// How long a cancelled PlanRouteV2 of 25 waypoints keeps its worker: each
// trip is planned whole through the service, then again on a thread of its
// own under a Cancellation set at a tenth, half and nine tenths of the whole
// call's time; the hold is the time from the cancel to the call's return.
//
//   whole_p50_ms, whole_max_ms   the call uncancelled
//   hold_p50_ms, hold_max_ms     the call after its cancel (cancels that came
//                                after the call had ended do not count)
void BM_CancelledPlanRouteV2(benchmark::State& state) {
  common::log::set_filter(*common::log::parse_filter("warn"));
  const auto& ctx = context();
  Vehicle vehicle = compact_ev();
  auto profile = std::make_shared<routing::RoutingProfile>(vehicle.profile);
  if (auto costed = routing::attach_costed_adjacency(*profile, ctx.global_graph); !costed) {
    throw std::runtime_error(costed.error().full());
  }
  // The context lives as long as the process: the service holds it unowned.
  const std::shared_ptr<const planner::SpineRoutingContext> shared_ctx(&ctx, [](const auto*) {});
  const auto service = service::OrvenRouterGrpc::spine_only(
      shared_ctx, service::PrecheckLimits{}, profile, std::nullopt, vehicle.info, planner::kDefaultSpineMinTripKm);
  std::vector<orven_router::PlanRouteRequest> requests;
  std::mt19937_64 rng(13);
  for (const auto& trip_request : random_trips(ctx.global_graph, static_cast<std::size_t>(state.range(0)) * 2, 11)) {
    if (requests.size() == static_cast<std::size_t>(state.range(0))) break;
    if (auto request = request_through(ctx.global_graph, trip_request, state.range(1) != 0, rng)) {
      requests.push_back(std::move(*request));
    }
  }

  std::vector<double> whole, hold;
  std::size_t failed = 0;
  for (auto _ : state) {
    for (const auto& request : requests) {
      const auto started = Clock::now();
      const auto answer = service->plan_route_v2(request);
      const double whole_ms = ms_since(started);
      if (!answer || !answer->success()) {
        ++failed;
        continue;
      }
      whole.push_back(whole_ms);
      for (const double fraction : {0.1, 0.5, 0.9}) {
        common::Cancellation cancellation;
        Clock::time_point returned;
        std::thread call([&] {
          common::CancelScope scope(&cancellation);
          benchmark::DoNotOptimize(service->plan_route_v2(request));
          returned = Clock::now();
        });
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(whole_ms * fraction));
        const auto cancelled_at = Clock::now();
        cancellation.cancel();
        call.join();
        if (returned > cancelled_at) {
          hold.push_back(std::chrono::duration<double, std::milli>(returned - cancelled_at).count());
        }
      }
    }
  }
  state.counters["calls"] = static_cast<double>(whole.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["whole_p50_ms"] = percentile(whole, 0.5);
  state.counters["whole_max_ms"] = whole.empty() ? 0.0 : *std::ranges::max_element(whole);
  state.counters["cancels"] = static_cast<double>(hold.size());
  state.counters["hold_p50_ms"] = percentile(hold, 0.5);
  state.counters["hold_max_ms"] = hold.empty() ? 0.0 : *std::ranges::max_element(hold);
}
// Args: calls, waypoints along the trip (0) or scattered over the region (1).
BENCHMARK(BM_CancelledPlanRouteV2)->Args({8, 0})->Args({4, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
