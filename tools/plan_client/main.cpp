// orven-plan-client: sends one PlanRoute request to a running server and
// prints a summary of the answer. For the demo and for trying a server by hand.

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "orven_router.grpc.pb.h"

namespace {

bool parse_lat_lon(const std::string& text, double& lat, double& lon) {
  return std::sscanf(text.c_str(), "%lf,%lf", &lat, &lon) == 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sends one PlanRoute request and prints the answer's summary"};
  std::string server = "127.0.0.1:50052";
  std::string from;
  std::string to;
  int wait_s = 30;
  app.add_option("--server", server, "host:port of the router")->capture_default_str();
  app.add_option("--from", from, "start as lat,lon")->required();
  app.add_option("--to", to, "destination as lat,lon")->required();
  app.add_option("--wait-s", wait_s, "seconds to wait for the server to accept connections")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  double from_lat = 0, from_lon = 0, to_lat = 0, to_lon = 0;
  if (!parse_lat_lon(from, from_lat, from_lon) || !parse_lat_lon(to, to_lat, to_lon)) {
    std::fprintf(stderr, "--from and --to take lat,lon\n");
    return 2;
  }

  auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(wait_s))) {
    std::fprintf(stderr, "no router answers at %s\n", server.c_str());
    return 1;
  }
  auto stub = orven_router::OrvenEvRoutingService::NewStub(channel);

  orven_router::OrvenEvRouteRequest request;
  auto* position = request.mutable_current_position();
  position->set_latitude(from_lat);
  position->set_longitude(from_lon);
  position->set_fix_time_unix_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto* waypoint = request.add_waypoints();
  waypoint->set_latitude(to_lat);
  waypoint->set_longitude(to_lon);

  grpc::ClientContext ctx;
  orven_router::OrvenEvRouteResponse response;
  const auto started = std::chrono::steady_clock::now();
  const grpc::Status status = stub->PlanRoute(&ctx, request, &response);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!status.ok()) {
    std::fprintf(stderr, "PlanRoute failed: %d %s\n", static_cast<int>(status.error_code()),
                 status.error_message().c_str());
    return 1;
  }
  std::printf("PlanRoute (%.5f,%.5f) -> (%.5f,%.5f) answered in %.1f ms\n", from_lat, from_lon, to_lat, to_lon,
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
