// orven-plan-client: sends one planning request to a running server and
// prints the answer. For the demo and for trying a server by hand.
//
//   orven-plan-client --from LAT,LON --to LAT,LON           PlanRoute, a summary
//   orven-plan-client plan2 --from LAT,LON --to LAT,LON     PlanRouteV2, a trip card
//       [--via LAT,LON[,LABEL]]... [--charge-at LAT,LON[,LABEL]]... [--soc PERCENT]
//       [--avoid-tolls AT,CH] [--max-speed KMH] [--capacity-kwh KWH] [--maneuvers N]

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "orven_router.grpc.pb.h"
#include "plan_client/trip_card.hpp"

namespace {

struct Point {
  double lat = 0.0;
  double lon = 0.0;
  std::string label;
};

// "lat,lon" or "lat,lon,label".
bool parse_point(const std::string& text, Point& point) {
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%lf,%lf%n", &point.lat, &point.lon, &consumed) != 2) return false;
  const std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (rest.empty()) return true;
  if (rest[0] != ',') return false;
  point.label = rest.substr(1);
  return true;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<orven_router::OrvenEvRoutingService::Stub> connect(const std::string& server, int wait_s) {
  auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(wait_s))) {
    std::fprintf(stderr, "no router answers at %s\n", server.c_str());
    return nullptr;
  }
  return orven_router::OrvenEvRoutingService::NewStub(channel);
}

double ms_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

int plan_route(const std::string& server, int wait_s, const Point& from, const Point& to) {
  auto stub = connect(server, wait_s);
  if (!stub) return 1;
  orven_router::OrvenEvRouteRequest request;
  auto* position = request.mutable_current_position();
  position->set_latitude(from.lat);
  position->set_longitude(from.lon);
  position->set_fix_time_unix_ms(now_unix_ms());
  auto* waypoint = request.add_waypoints();
  waypoint->set_latitude(to.lat);
  waypoint->set_longitude(to.lon);

  grpc::ClientContext ctx;
  orven_router::OrvenEvRouteResponse response;
  const auto started = std::chrono::steady_clock::now();
  const grpc::Status status = stub->PlanRoute(&ctx, request, &response);
  const double elapsed_ms = ms_since(started);
  if (!status.ok()) {
    std::fprintf(stderr, "PlanRoute failed: %d %s\n", static_cast<int>(status.error_code()),
                 status.error_message().c_str());
    return 1;
  }
  std::printf("PlanRoute (%.5f,%.5f) -> (%.5f,%.5f) answered in %.1f ms\n", from.lat, from.lon, to.lat, to.lon,
              elapsed_ms);
  std::printf("  success:   %s\n", response.success() ? "true" : "false");
  std::printf("  message:   %s\n", response.message().c_str());
  if (response.success()) {
    std::printf("  distance:  %.1f km\n", response.total_distance_m() / 1000.0);
    std::printf("  energy:    %.2f kWh\n", response.total_energy_wh() / 1000.0);
    std::printf("  cost:      %.1f\n", response.route_cost());
    std::printf("  nodes:     %d\n", response.osm_node_ids_size());
  }
  return response.success() ? 0 : 1;
}

struct Plan2Options {
  std::vector<std::string> via;
  std::vector<std::string> charge_at;
  std::string to_label;
  double soc = 0.0;
  std::vector<std::string> avoid_tolls;
  double max_speed_kmh = 0.0;
  double capacity_kwh = 0.0;
  std::size_t maneuvers = 8;
};

int plan_route_v2(const std::string& server, int wait_s, const Point& from, const Point& to,
                  const Plan2Options& options) {
  orven_router::PlanRouteRequest request;
  request.mutable_current_position()->set_latitude(from.lat);
  request.mutable_current_position()->set_longitude(from.lon);
  request.mutable_current_position()->set_fix_time_unix_ms(now_unix_ms());
  request.mutable_destination()->set_latitude(to.lat);
  request.mutable_destination()->set_longitude(to.lon);
  request.mutable_destination()->set_label(options.to_label);
  const auto add_waypoints = [&](const std::vector<std::string>& texts, orven_router::WaypointType type) {
    for (const auto& text : texts) {
      Point p;
      if (!parse_point(text, p)) return false;
      auto* w = request.add_waypoints();
      w->set_latitude(p.lat);
      w->set_longitude(p.lon);
      w->set_label(p.label);
      w->set_type(type);
    }
    return true;
  };
  // Charge stops and via points go in the order given, via points first.
  if (!add_waypoints(options.via, orven_router::WAYPOINT_TYPE_VIA) ||
      !add_waypoints(options.charge_at, orven_router::WAYPOINT_TYPE_CHARGE_STOP)) {
    std::fprintf(stderr, "--via and --charge-at take lat,lon or lat,lon,label\n");
    return 2;
  }
  for (const auto& country : options.avoid_tolls)
    (*request.mutable_toll_avoidance()->mutable_avoid_tolls())[country] = true;
  request.set_initial_soc_percent(options.soc);
  request.set_plan_max_speed_kmh(options.max_speed_kmh);
  if (options.capacity_kwh > 0.0) request.mutable_vehicle_config()->set_battery_capacity_kwh(options.capacity_kwh);

  auto stub = connect(server, wait_s);
  if (!stub) return 1;
  grpc::ClientContext ctx;
  orven_router::PlanRouteResponse response;
  const auto started = std::chrono::steady_clock::now();
  const grpc::Status status = stub->PlanRouteV2(&ctx, request, &response);
  const double elapsed_ms = ms_since(started);
  if (!status.ok()) {
    std::fprintf(stderr, "PlanRouteV2 failed: %d %s\n", static_cast<int>(status.error_code()),
                 status.error_message().c_str());
    return 1;
  }
  std::printf("PlanRouteV2 (%.5f,%.5f) -> (%.5f,%.5f)%s%s answered in %.1f ms\n", from.lat, from.lon, to.lat, to.lon,
              options.to_label.empty() ? "" : " ", options.to_label.c_str(), elapsed_ms);
  std::fputs(plan_client::trip_card(response, options.maneuvers).c_str(), stdout);
  return response.success() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sends one planning request to the router and prints the answer"};
  std::string server = "127.0.0.1:50052";
  std::string from_text;
  std::string to_text;
  int wait_s = 30;
  app.add_option("--server", server, "host:port of the router")->capture_default_str();
  app.add_option("--from", from_text, "start as lat,lon");
  app.add_option("--to", to_text, "destination as lat,lon");
  app.add_option("--wait-s", wait_s, "seconds to wait for the server to accept connections")->capture_default_str();

  Plan2Options options;
  CLI::App* plan2 = app.add_subcommand("plan2", "PlanRouteV2: route, charging stops and maneuvers as a trip card");
  plan2->add_option("--server", server, "host:port of the router")->capture_default_str();
  plan2->add_option("--from", from_text, "start as lat,lon")->required();
  plan2->add_option("--to", to_text, "destination as lat,lon")->required();
  plan2->add_option("--to-label", options.to_label, "name of the destination");
  plan2->add_option("--wait-s", wait_s, "seconds to wait for the server to accept connections")->capture_default_str();
  plan2->add_option("--via", options.via, "a waypoint to pass, lat,lon[,label] (repeatable)");
  plan2->add_option("--charge-at", options.charge_at, "a charging stop to make, lat,lon[,label] (repeatable)");
  plan2->add_option("--soc", options.soc, "state of charge at the start, percent (default: the vehicle's telemetry)");
  plan2->add_option("--avoid-tolls", options.avoid_tolls, "countries whose toll roads to avoid, e.g. AT,CH")
      ->delimiter(',');
  plan2->add_option("--max-speed", options.max_speed_kmh, "speed cap for the energy forecast, km/h");
  plan2->add_option("--capacity-kwh", options.capacity_kwh, "battery capacity when the server knows no vehicle");
  plan2->add_option("--maneuvers", options.maneuvers, "maneuvers to print")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  Point from;
  Point to;
  if (from_text.empty() || to_text.empty()) {
    std::fprintf(stderr, "--from and --to are required\n");
    return 2;
  }
  if (!parse_point(from_text, from) || !parse_point(to_text, to)) {
    std::fprintf(stderr, "--from and --to take lat,lon\n");
    return 2;
  }
  if (plan2->parsed()) return plan_route_v2(server, wait_s, from, to, options);
  return plan_route(server, wait_s, from, to);
}
