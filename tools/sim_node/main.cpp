// orven-sim-node: a simulated compute node. Drives a car along a polyline at
// a steady speed and streams its GPS and vehicle telemetry to whoever
// subscribes, such as the router (--compute-node http://127.0.0.1:50051).
// The drive starts when the first stream opens; at the end the car stays
// parked at the last point. With --route and --follow-plan the car drives the
// planned route's road metres and its charge follows the plan's profile,
// charging at the planned stops (--consumption-factor to spend more).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "orven_router.pb.h"
#include "sim_node/sim_node.hpp"

namespace {

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A route saved by `orven-plan-client navigate --save-route`.
common::Result<orven_router::PlanRouteResponse> saved_route(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  orven_router::PlanRouteResponse route;
  if (!in || !route.ParseFromIstream(&in)) return common::fail("cannot read a saved route from {}", path);
  if (route.route_polyline_size() < 2) return common::fail("the route in {} has fewer than two points", path);
  return route;
}

std::vector<sim_node::Point> polyline_of(const orven_router::PlanRouteResponse& route) {
  std::vector<sim_node::Point> points;
  for (const auto& p : route.route_polyline()) points.push_back({p.latitude(), p.longitude()});
  return points;
}

// The road metres and the planned charge of a route, for a drive that
// follows its plan. Without one length per segment, the straight line.
void follow_plan(const orven_router::PlanRouteResponse& route, sim_node::DriveSettings& settings) {
  if (route.segment_length_m_size() + 1 == route.route_polyline_size()) {
    settings.point_along_m = {0.0};
    for (const float m : route.segment_length_m()) settings.point_along_m.push_back(settings.point_along_m.back() + m);
  }
  for (const auto& sample : route.soc_profile())
    settings.planned_charge.push_back({sample.distance_m(), sample.soc_percent()});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Simulated compute node: GPS and vehicle telemetry of a car driving along a polyline"};
  std::string listen = "127.0.0.1:50051";
  std::string polyline_text;
  std::string route_path;
  sim_node::DriveSettings settings;
  int period_ms = 1000;
  bool follow = false;
  app.add_option("--listen", listen, "address:port to serve the telemetry streams on")->capture_default_str();
  auto* polyline_option = app.add_option("--polyline", polyline_text, "the drive as \"lat,lon;lat,lon;...\"");
  app.add_option("--route", route_path, "a route saved by orven-plan-client navigate --save-route")
      ->excludes(polyline_option);
  auto* follow_option =
      app.add_flag("--follow-plan", follow, "drive the route's road metres with the charge its plan foresees")
          ->needs(app.get_option("--route"));
  app.add_option("--consumption-factor", settings.consumption_factor,
                 "spend this many times the planned (or --wh-per-km) energy")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 10.0));
  app.add_option("--speed-kmh", settings.speed_kmh, "driving speed")->capture_default_str();
  auto* soc_option = app.add_option("--soc", settings.start_soc_percent,
                                    "state of charge at the start, % (with --follow-plan: the plan's)");
  soc_option->capture_default_str();
  app.add_option("--wh-per-km", settings.consumption_wh_per_km, "consumption")->capture_default_str();
  app.add_option("--battery-kwh", settings.battery_kwh, "usable battery capacity")->capture_default_str();
  app.add_option("--period-ms", period_ms, "one GPS and one vehicle item every this many ms")
      ->capture_default_str()
      ->check(CLI::Range(10, 60'000));
  CLI11_PARSE(app, argc, argv);

  if (!route_path.empty()) {
    auto route = saved_route(route_path);
    if (!route) {
      std::fprintf(stderr, "%s\n", route.error().full().c_str());
      return 2;
    }
    settings.polyline = polyline_of(*route);
    if (*follow_option) {
      follow_plan(*route, settings);
      if (soc_option->count() == 0 && !settings.planned_charge.empty()) {
        settings.start_soc_percent = settings.planned_charge.front().soc_percent;
      }
    }
  } else {
    auto points = sim_node::parse_polyline(polyline_text);
    if (!points) {
      std::fprintf(stderr, "%s\n", points.error().full().c_str());
      return 2;
    }
    settings.polyline = std::move(*points);
  }

  auto node = sim_node::ComputeNodeServer::start(listen);
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().full().c_str());
    return 1;
  }
  std::printf(
      "orven-sim-node: serving telemetry on port %d; %zu points at %.0f km/h; the drive starts when the "
      "router subscribes\n",
      (*node)->port(), settings.polyline.size(), settings.speed_kmh);
  std::fflush(stdout);

  // Parked at the start until somebody listens.
  const auto parked = sim_node::drive_state(settings, 0.0);
  (*node)->publish(sim_node::gps_update(parked, now_unix_ms()));
  (*node)->publish(sim_node::vehicle_update(settings, parked, now_unix_ms()));
  while ((*node)->open_streams() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  const auto started = std::chrono::steady_clock::now();
  auto next = started;
  double last_report_s = -10.0;
  bool arrival_reported = false;
  for (;;) {
    const double elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto state = sim_node::drive_state(settings, elapsed_s);
    (*node)->publish(sim_node::gps_update(state, now_unix_ms()));
    (*node)->publish(sim_node::vehicle_update(settings, state, now_unix_ms()));
    // Every 10 s while driving, and the arrival once.
    if (!arrival_reported && (elapsed_s - last_report_s >= 10.0 || state.arrived)) {
      std::printf("%6.0f s  %7.2f km driven  SoC %5.1f %%  at %.5f,%.5f%s\n", elapsed_s, state.driven_km,
                  state.soc_percent, state.position.latitude, state.position.longitude,
                  state.arrived ? "  (arrived)" : "");
      std::fflush(stdout);
      last_report_s = elapsed_s;
      arrival_reported = state.arrived;
    }
    next += std::chrono::milliseconds(period_ms);
    std::this_thread::sleep_until(next);
  }
}
