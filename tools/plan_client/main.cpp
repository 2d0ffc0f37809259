// orven-plan-client: tries a running router by hand and in the demo.
//
//   orven-plan-client --from LAT,LON --to LAT,LON
//       sends one PlanRoute request and prints a summary of the answer;
//   orven-plan-client plan2 --from LAT,LON --to LAT,LON
//       sends one PlanRouteV2 request and prints the answer as a trip card;
//       [--via LAT,LON[,LABEL]]... [--charge-at LAT,LON[,LABEL]]... [--soc PERCENT]
//       [--avoid-tolls AT,CH] [--max-speed KMH] [--capacity-kwh KWH] [--maneuvers N]
//   orven-plan-client navigate --from LAT,LON --to LAT,LON
//       plans the route with PlanRouteV2, starts navigation on it and prints
//       one line per progress update; --route FILE navigates a route saved
//       earlier with --save-route, --polyline "lat,lon;..." a hand-made one.

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/geo.hpp"
#include "nav/status_name.hpp"
#include "orven_router.grpc.pb.h"
#include "plan_client/trip_card.hpp"

namespace {

using orven_router::OrvenEvRoutingService;

// NaN and infinity fail isfinite; the limits themselves, such as latitude 90 or longitude -180,
// still pass.
bool on_the_globe(double lat, double lon) {
  return std::isfinite(lat) && std::isfinite(lon) && std::abs(lat) <= 90.0 && std::abs(lon) <= 180.0;
}

// "lat,lon" in degrees and nothing after it.
bool parse_lat_lon(const std::string& text, double& lat, double& lon) {
  int consumed = 0;
  // %n stores how many characters the two numbers used and does not add to the return count, so 2
  // means both parsed.
  if (std::sscanf(text.c_str(), "%lf,%lf%n", &lat, &lon, &consumed) != 2) return false;
  // Comparing the used length with the whole text rejects trailing characters: "48.1,11.5x" uses 9
  // of 10 characters and fails.
  return static_cast<std::size_t>(consumed) == text.size() && on_the_globe(lat, lon);
}

struct Trip {
  // Degrees; they stay 0 until parse_trip fills them.
  double from_lat = 0, from_lon = 0, to_lat = 0, to_lon = 0;
};

// Says which of the two is wrong; false when one is.
bool parse_trip(const std::string& from, const std::string& to, Trip& trip) {
  // --from is checked first, so when both are wrong only --from is reported.
  if (!parse_lat_lon(from, trip.from_lat, trip.from_lon)) {
    std::fprintf(stderr, "--from takes lat,lon in degrees, got \"%s\"\n", from.c_str());
    return false;
  }
  if (!parse_lat_lon(to, trip.to_lat, trip.to_lon)) {
    std::fprintf(stderr, "--to takes lat,lon in degrees, got \"%s\"\n", to.c_str());
    return false;
  }
  return true;
}

std::int64_t now_unix_ms() {
  // Wall-clock milliseconds, used as the position's fix time; the elapsed times below use
  // steady_clock instead.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "what: NAME: message" (the message when there is one). A server that knows none of the router's methods
// answers UNIMPLEMENTED to each, and the likeliest such server is the
// compute node, whose address sits one port below the router's in the demo.
void report_failure(const char* what, const grpc::Status& status, const std::string& server) {
  const std::string name(nav::status_code_name(status.error_code()));
  if (status.error_message().empty()) {
    std::fprintf(stderr, "%s: %s\n", what, name.c_str());
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", what, name.c_str(), status.error_message().c_str());
  }
  // The hint is printed after the status line and only for UNIMPLEMENTED.
  if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
    std::fprintf(stderr,
                 "the server at %s does not serve this method: is that the compute node's address rather than "
                 "the router's? (--server names the router)\n",
                 server.c_str());
  }
}

int plan_route(OrvenEvRoutingService::Stub& stub, const Trip& trip, const std::string& server) {
  // The structured binding copies the four fields in declaration order.
  const auto [from_lat, from_lon, to_lat, to_lon] = trip;
  orven_router::OrvenEvRouteRequest request;
  // The start travels as the current position, stamped with the time of sending, and the
  // destination is the request's only waypoint.
  auto* position = request.mutable_current_position();
  position->set_latitude(from_lat);
  position->set_longitude(from_lon);
  position->set_fix_time_unix_ms(now_unix_ms());
  auto* waypoint = request.add_waypoints();
  waypoint->set_latitude(to_lat);
  waypoint->set_longitude(to_lon);

  grpc::ClientContext ctx;
  orven_router::OrvenEvRouteResponse response;
  const auto started = std::chrono::steady_clock::now();
  // The call blocks until the answer arrives, so the time measured covers the whole round trip.
  const grpc::Status status = stub.PlanRoute(&ctx, request, &response);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // A gRPC failure exits 1 before anything reaches stdout. An answer with success false still
  // prints its message and also exits 1.
  if (!status.ok()) {
    report_failure("PlanRoute failed", status, server);
    return 1;
  }
  std::printf("PlanRoute (%.5f,%.5f) -> (%.5f,%.5f) answered in %.1f ms\n", from_lat, from_lon, to_lat, to_lon,
              elapsed_ms);
  std::printf("  success:   %s\n", response.success() ? "true" : "false");
  std::printf("  message:   %s\n", response.message().c_str());
  if (response.success()) {
    // Distance and energy arrive in metres and watt-hours and are shown as km and kWh.
    std::printf("  distance:  %.1f km\n", response.total_distance_m() / 1000.0);
    std::printf("  energy:    %.2f kWh\n", response.total_energy_wh() / 1000.0);
    std::printf("  cost:      %.1f\n", response.route_cost());
    std::printf("  nodes:     %d\n", response.osm_node_ids_size());
  }
  return response.success() ? 0 : 1;
}

// A state of charge is a share of the battery; the router refuses others too,
// but only after the client has looked for it.
bool check_soc(double soc_percent) {
  // NaN fails both comparisons and is refused; 0 passes and means the car's own state of charge.
  if (soc_percent >= 0.0 && soc_percent <= 100.0) return true;
  // %% prints a single percent sign.
  std::fprintf(stderr, "--soc takes a state of charge from 0 to 100 %% (0: the car's own), got %g\n", soc_percent);
  return false;
}

// "lat,lon" or "lat,lon,label".
bool parse_point(const std::string& text, double& lat, double& lon, std::string& label) {
  int consumed = 0;
  // Unlike parse_lat_lon, text after the longitude is allowed.
  if (std::sscanf(text.c_str(), "%lf,%lf%n", &lat, &lon, &consumed) != 2 || !on_the_globe(lat, lon)) return false;
  const std::string rest = text.substr(static_cast<std::size_t>(consumed));
  if (rest.empty()) return true;
  // Whatever follows must start with a comma, and everything after it, commas included, is the
  // label: "1,2,Cafe, north" gives "Cafe, north", and "1,2," gives an empty label.
  if (rest[0] != ',') return false;
  label = rest.substr(1);
  return true;
}

struct Plan2Options {
  std::vector<std::string> via;
  std::vector<std::string> charge_at;
  std::string to_label;
  // 0 leaves the choice to the router, as the --soc help says.
  double soc_percent = 0.0;
  std::vector<std::string> avoid_tolls;
  double max_speed_kmh = 0.0;
  double capacity_kwh = 0.0;
  // Maneuvers the trip card prints, 8 unless --maneuvers says otherwise.
  std::size_t maneuvers = 8;
};

// The request, or none when a --via or --charge-at point does not parse.
std::optional<orven_router::PlanRouteRequest> plan2_request(const Trip& trip, const Plan2Options& options) {
  orven_router::PlanRouteRequest request;
  request.mutable_current_position()->set_latitude(trip.from_lat);
  request.mutable_current_position()->set_longitude(trip.from_lon);
  request.mutable_destination()->set_latitude(trip.to_lat);
  request.mutable_destination()->set_longitude(trip.to_lon);
  request.mutable_destination()->set_label(options.to_label);
  // The lambda stops at the first text that fails. The waypoints added before it stay in the
  // request, but the caller then drops the whole request.
  const auto add_waypoints = [&](const std::vector<std::string>& texts, orven_router::WaypointType type) {
    for (const auto& text : texts) {
      double lat = 0, lon = 0;
      std::string label;
      if (!parse_point(text, lat, lon, label)) {
        std::fprintf(stderr, "--via and --charge-at take lat,lon or lat,lon,label in degrees, got \"%s\"\n",
                     text.c_str());
        return false;
      }
      auto* w = request.add_waypoints();
      w->set_latitude(lat);
      w->set_longitude(lon);
      w->set_label(label);
      w->set_type(type);
    }
    return true;
  };
  // The via points first, then the charging stops, each in the order given.
  if (!add_waypoints(options.via, orven_router::WAYPOINT_TYPE_VIA) ||
      !add_waypoints(options.charge_at, orven_router::WAYPOINT_TYPE_CHARGE_STOP)) {
    return std::nullopt;
  }
  // Each country becomes a key of the toll map set to true, so a country named twice is stored
  // once.
  for (const auto& country : options.avoid_tolls) {
    (*request.mutable_toll_avoidance()->mutable_avoid_tolls())[country] = true;
  }
  request.set_initial_soc_percent(options.soc_percent);
  request.set_plan_max_speed_kmh(options.max_speed_kmh);
  // The vehicle config is only created for a positive capacity; otherwise the request carries
  // none.
  if (options.capacity_kwh > 0.0) request.mutable_vehicle_config()->set_battery_capacity_kwh(options.capacity_kwh);
  return request;
}

// The request comes by value, so the fix time can be stamped on this copy just before sending.
int plan_route_v2(OrvenEvRoutingService::Stub& stub, orven_router::PlanRouteRequest request,
                  const Plan2Options& options, const std::string& server) {
  // Stamping here, and not when the request was built, keeps the fix time after main's wait for
  // the connection, which can last up to --wait-s seconds.
  request.mutable_current_position()->set_fix_time_unix_ms(now_unix_ms());
  grpc::ClientContext ctx;
  orven_router::PlanRouteResponse response;
  const auto started = std::chrono::steady_clock::now();
  const grpc::Status status = stub.PlanRouteV2(&ctx, request, &response);
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (!status.ok()) {
    report_failure("PlanRouteV2 failed", status, server);
    return 1;
  }
  // The label follows the coordinates with a space only when one was given.
  std::printf("PlanRouteV2 (%.5f,%.5f) -> (%.5f,%.5f)%s%s answered in %.1f ms\n", request.current_position().latitude(),
              request.current_position().longitude(), request.destination().latitude(),
              request.destination().longitude(), options.to_label.empty() ? "" : " ", options.to_label.c_str(),
              elapsed_ms);
  // The card is printed whether or not the plan succeeded; the exit status alone tells them apart.
  std::fputs(plan_client::trip_card(response, options.maneuvers).c_str(), stdout);
  return response.success() ? 0 : 1;
}

// A hand-made drive gets a rough plan of its own: 50 km/h, 150 Wh/km from a
// 60 kWh battery (the simulated compute node's defaults), so that a drive at
// those figures shows no state-of-charge deviation.
orven_router::PlanRouteResponse hand_made_route(const std::string& text, double soc_percent) {
  // Any point that fails returns a default response whose success is false, which navigation_start
  // checks.
  orven_router::PlanRouteResponse route;
  double total_m = 0.0;
  std::size_t start = 0;
  while (start < text.size()) {
    // find gives npos once no ';' is left, and min clamps it to the text's end. An empty piece, as
    // in "1,2;;3,4", fails to parse.
    const std::size_t end = std::min(text.find(';', start), text.size());
    double lat = 0, lon = 0;
    if (!parse_lat_lon(text.substr(start, end - start), lat, lon)) return {};
    if (route.route_polyline_size() > 0) {
      const auto& last = route.route_polyline(route.route_polyline_size() - 1);
      // The length is the sum of great-circle distances between consecutive points.
      total_m += common::haversine_m(last.latitude(), last.longitude(), lat, lon);
    }
    auto* point = route.add_route_polyline();
    point->set_latitude(lat);
    point->set_longitude(lon);
    start = end + 1;
  }
  // Empty text or a single point is too short to drive.
  if (route.route_polyline_size() < 2) return {};
  // 0.150 Wh per metre is 150 Wh/km. For example, 100 km from 80 % uses 15,000 Wh, a quarter of
  // 60,000 Wh, so arrival is 55 %.
  const double energy_wh = total_m * 0.150;
  const double arrival_soc = soc_percent - energy_wh / 60'000.0 * 100.0;
  route.set_success(true);
  route.set_message("hand-made");
  route.set_total_distance_m(total_m);
  // 50 km/h is 13.89 m/s, so 100 km takes 7,200 s.
  route.set_total_time_s(total_m / (50.0 / 3.6));
  route.set_total_energy_wh(energy_wh);
  route.set_arrival_soc_percent(arrival_soc);
  // A single leg covers the whole drive with the same figures as the totals.
  auto* leg = route.add_legs();
  leg->set_distance_m(total_m);
  leg->set_time_s(route.total_time_s());
  leg->set_energy_wh(energy_wh);
  leg->set_departure_soc_percent(soc_percent);
  leg->set_arrival_soc_percent(arrival_soc);
  // The only maneuver is the arrival at the polyline's end.
  auto* arrive = route.add_maneuvers();
  arrive->set_id(1);
  arrive->set_kind(orven_router::MANEUVER_ARRIVE);
  arrive->set_distance_along_route_m(total_m);
  return route;
}

std::string kind_name(orven_router::NavigationUpdateKind kind) {
  switch (kind) {
    case orven_router::NAVIGATION_UPDATE_PROGRESS: return "PROGRESS";
    case orven_router::NAVIGATION_UPDATE_REROUTING: return "REROUTING";
    case orven_router::NAVIGATION_UPDATE_SOC_DEVIATION: return "SOC_DEVIATION";
    // Every other value, the unspecified kind included, prints as UNSPECIFIED.
    default: return "UNSPECIFIED";
  }
}

void print_update(const orven_router::NavigationUpdate& u) {
  // The clock shows when the update was printed, on this machine's local time; 16 bytes hold
  // "HH:MM:SS" and its terminator.
  const std::time_t now = std::time(nullptr);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
  std::string next = u.message();
  // The distance to the next maneuver is added only to a message that exists, and never to a
  // rerouting update.
  if (u.update_kind() != orven_router::NAVIGATION_UPDATE_REROUTING && !next.empty()) {
    char distance[48];
    const double d = u.next_maneuver_distance_m();
    // 1,250 m prints as " in 1.2 km" or " in 1.3 km" by rounding, and 850 m as " in 850 m".
    if (d >= 1000.0) {
      std::snprintf(distance, sizeof distance, " in %.1f km", d / 1000.0);
    } else {
      std::snprintf(distance, sizeof distance, " in %.0f m", d);
    }
    next += distance;
  }
  std::printf("%s  %-13s %8.2f km %7.1f min  SoC %5.1f%% -> %5.1f%%  %s\n", clock, kind_name(u.update_kind()).c_str(),
              u.remaining_distance_m() / 1000.0, u.remaining_time_s() / 60.0, u.current_soc_percent(),
              u.predicted_arrival_soc_percent(), next.c_str());
  // Flushing shows each update at once, even when stdout is a pipe and would otherwise be
  // block-buffered.
  std::fflush(stdout);
}

struct NavigateOptions {
  std::string route_path;
  std::string polyline;
  std::string save_route;
  double soc_percent = 0.0;
  // 0 never stops navigation from the client.
  int updates = 0;
};

// What a navigation starts from: a route at hand (saved or hand-made), or a
// request that plans one.
struct NavigationStart {
  // When route is set, plan_request is never sent.
  std::optional<orven_router::PlanRouteResponse> route;
  orven_router::PlanRouteRequest plan_request;
};

// 0, or the status to exit with when the arguments do not make a start.
int navigation_start(const std::string& from, const std::string& to, const NavigateOptions& options,
                     NavigationStart& start) {
  // A saved route is checked first, then a hand-made one, then --from and --to. CLI11 already
  // refuses --route together with --polyline.
  if (!options.route_path.empty()) {
    std::ifstream in(options.route_path, std::ios::binary);
    orven_router::PlanRouteResponse route;
    // A file that cannot be read exits 1, while bad arguments exit 2.
    if (!in || !route.ParseFromIstream(&in)) {
      std::fprintf(stderr, "cannot read a saved route from %s\n", options.route_path.c_str());
      return 1;
    }
    start.route = std::move(route);
    return 0;
  }
  if (!options.polyline.empty()) {
    // A hand-made route has no car behind it to supply a state of charge, so 0 falls back to 80 %.
    start.route = hand_made_route(options.polyline, options.soc_percent > 0.0 ? options.soc_percent : 80.0);
    // route always holds a value here, so the dereference is sound.
    if (!start.route->success()) {
      std::fprintf(stderr, "--polyline takes \"lat,lon;lat,lon;...\" with at least two points\n");
      return 2;
    }
    return 0;
  }
  // This message appears only when both are missing. With just one missing, parse_trip names it,
  // because an empty string fails sscanf.
  if (from.empty() && to.empty()) {
    std::fprintf(stderr, "navigate needs --from and --to as lat,lon, or --route or --polyline\n");
    return 2;
  }
  Trip trip;
  if (!parse_trip(from, to, trip)) return 2;
  start.plan_request.mutable_current_position()->set_latitude(trip.from_lat);
  start.plan_request.mutable_current_position()->set_longitude(trip.from_lon);
  start.plan_request.mutable_destination()->set_latitude(trip.to_lat);
  start.plan_request.mutable_destination()->set_longitude(trip.to_lon);
  // A state of charge of 0 is sent as is and leaves the choice to the router.
  start.plan_request.set_initial_soc_percent(options.soc_percent);
  return 0;
}

int navigate(OrvenEvRoutingService::Stub& stub, NavigationStart start, const NavigateOptions& options,
             const std::string& server) {
  orven_router::PlanRouteResponse route;
  // A saved or hand-made route goes to navigation as it is, without a planning call.
  if (start.route) {
    route = std::move(*start.route);
  } else {
    // The fix time is stamped here, after main's wait for the connection.
    start.plan_request.mutable_current_position()->set_fix_time_unix_ms(now_unix_ms());
    grpc::ClientContext ctx;
    const grpc::Status status = stub.PlanRouteV2(&ctx, start.plan_request, &route);
    if (!status.ok()) {
      report_failure("PlanRouteV2 failed", status, server);
      return 1;
    }
    // A plan the router reports as failed is not navigated.
    if (!route.success()) {
      std::fprintf(stderr, "PlanRouteV2: %s\n", route.message().c_str());
      return 1;
    }
  }
  std::printf("route: %.2f km, %.1f min, %.2f kWh, arrival SoC %.1f%%, %d points, %d maneuvers\n",
              route.total_distance_m() / 1000.0, route.total_time_s() / 60.0, route.total_energy_wh() / 1000.0,
              route.arrival_soc_percent(), route.route_polyline_size(), route.maneuvers_size());
  // The route is saved before navigation starts, so it is kept even if StartNavigation fails. The
  // file holds the serialized response that --route reads back.
  if (!options.save_route.empty()) {
    std::ofstream out(options.save_route, std::ios::binary | std::ios::trunc);
    if (!out || !route.SerializeToOstream(&out)) {
      std::fprintf(stderr, "cannot write %s\n", options.save_route.c_str());
      return 1;
    }
    std::printf("route saved to %s\n", options.save_route.c_str());
  }

  orven_router::StartNavigationRequest request;
  *request.mutable_initial_route() = std::move(route);
  grpc::ClientContext ctx;
  auto reader = stub.StartNavigation(&ctx, request);
  orven_router::NavigationUpdate update;
  int received = 0;
  // Read blocks until the next update arrives and returns false once the server ends the stream.
  while (reader->Read(&update)) {
    print_update(update);
    // Once the count is reached, every update read after that sends StopNavigation again, each on
    // a context of its own. Reading goes on until the server closes the stream, so updates that
    // arrive after the stop are still printed.
    if (options.updates > 0 && ++received >= options.updates) {
      grpc::ClientContext stop_ctx;
      google::protobuf::Empty empty;
      (void)stub.StopNavigation(&stop_ctx, orven_router::StopNavigationRequest(), &empty);
    }
  }
  // Finish gives the stream's final status, which decides the exit code.
  const grpc::Status status = reader->Finish();
  if (!status.ok()) {
    report_failure("navigation ended", status, server);
    return 1;
  }
  std::printf("navigation ended\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Plans a route with a running router, or navigates one"};
  // Default address of the router, shown in --help by capture_default_str.
  std::string server = "127.0.0.1:50052";
  std::string from;
  std::string to;
  // Long enough for a router on this machine that is up; a script that starts
  // one and calls it at once passes more.
  int wait_s = 5;
  app.add_option("--server", server, "host:port of the router")->capture_default_str();
  app.add_option("--from", from, "start as lat,lon");
  app.add_option("--to", to, "destination as lat,lon");
  app.add_option("--wait-s", wait_s, "seconds to wait for the server to accept connections")->capture_default_str();

  Plan2Options plan2;
  auto* plan2_cmd =
      app.add_subcommand("plan2", "PlanRouteV2: route, charging stops and maneuvers, printed as a trip card");
  // fallthrough lets the top-level --server, --from, --to and --wait-s follow the subcommand name,
  // as in "plan2 --from 48.1,11.5 --to 47.3,11.4".
  plan2_cmd->fallthrough();
  plan2_cmd->add_option("--to-label", plan2.to_label, "name of the destination");
  plan2_cmd->add_option("--via", plan2.via, "a waypoint to pass, lat,lon[,label] (repeatable)");
  plan2_cmd->add_option("--charge-at", plan2.charge_at, "a charging stop to make, lat,lon[,label] (repeatable)");
  plan2_cmd->add_option("--soc", plan2.soc_percent, "state of charge at the start, % (default: the car's)");
  plan2_cmd->add_option("--avoid-tolls", plan2.avoid_tolls, "countries whose toll roads to avoid, e.g. AT,CH")
      ->delimiter(',');
  plan2_cmd->add_option("--max-speed", plan2.max_speed_kmh, "speed cap of the energy forecast, km/h");
  plan2_cmd->add_option("--capacity-kwh", plan2.capacity_kwh,
                        "battery capacity, kWh (read only by a router run with --distance-only)");
  plan2_cmd->add_option("--maneuvers", plan2.maneuvers, "maneuvers to print")->capture_default_str();

  NavigateOptions nav;
  auto* navigate_cmd = app.add_subcommand("navigate", "Start navigation on a route and print every update");
  navigate_cmd->fallthrough();
  // route_opt is kept so that --polyline can exclude it; giving both is a parse error.
  auto* route_opt = navigate_cmd->add_option("--route", nav.route_path, "a route saved with --save-route");
  navigate_cmd->add_option("--polyline", nav.polyline, "a hand-made route: \"lat,lon;lat,lon;...\"")
      ->excludes(route_opt);
  navigate_cmd->add_option("--save-route", nav.save_route, "write the route to this file first");
  navigate_cmd->add_option("--soc", nav.soc_percent, "state of charge at the start, % (default: the car's)");
  navigate_cmd->add_option("--updates", nav.updates, "stop navigation after this many updates (0: never)")
      ->capture_default_str();
  // On a parse error or --help the macro returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  // The arguments are checked before a router is looked for, so that a
  // mistyped one is reported as what it is, at once.
  NavigationStart navigation;
  std::optional<orven_router::PlanRouteRequest> plan2_req;
  Trip trip;
  // navigate needs --from and --to only when neither --route nor --polyline is given, so its trip
  // is checked inside navigation_start.
  if (navigate_cmd->parsed()) {
    if (!check_soc(nav.soc_percent)) return 2;
    if (const int status = navigation_start(from, to, nav, navigation); status != 0) return status;
  } else {
    // Both the plain request and plan2 need a trip.
    if (!parse_trip(from, to, trip)) return 2;
    if (plan2_cmd->parsed()) {
      if (!check_soc(plan2.soc_percent)) return 2;
      plan2_req = plan2_request(trip, plan2);
      if (!plan2_req) return 2;
    }
  }

  auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
  // WaitForConnected returns false once the deadline passes without a connection. This exits 1, as
  // other failures do, while argument errors exit 2.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(wait_s))) {
    std::fprintf(stderr, "no router answers at %s (gave up after %d s; --wait-s waits longer)\n", server.c_str(),
                 wait_s);
    return 1;
  }
  auto stub = OrvenEvRoutingService::NewStub(channel);
  // navigate comes first, then plan2, and without a subcommand the plain PlanRoute request is
  // sent.
  if (navigate_cmd->parsed()) return navigate(*stub, std::move(navigation), nav, server);
  if (plan2_req) return plan_route_v2(*stub, std::move(*plan2_req), plan2, server);
  return plan_route(*stub, trip, server);
}
