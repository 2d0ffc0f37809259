// orven-route-quality: how good the planned routes are on a region, measured
// against the exact answers, so that changes to the overlay builder are
// judged the same way every time.
//
//   legs   seeded node pairs planned as PlanRoute plans them, against the
//          shortest road distance (and, for a vehicle, the direct EV route)
//   trips  seeded place pairs planned as PlanRouteV2 plans them, with charging

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/log.hpp"
#include "route_quality/legs.hpp"
#include "route_quality/trips.hpp"

namespace {

// Registers the vehicle options on one subcommand, writing into caller-owned strings that
// apply_vehicle copies into the VehicleChoice after parsing. --vehicle-yaml and --vehicle-name
// exclude each other. --distance-only exists only when with_distance_only is set (for legs, not
// trips) and excludes both, so at most one way of naming the vehicle reaches the run.
void add_vehicle_options(CLI::App& app, route_quality::VehicleChoice& vehicle, std::string& yaml, std::string& name,
                         std::string& config_dir, bool with_distance_only) {
  CLI::Option* yaml_option = app.add_option("--vehicle-yaml", yaml, "Vehicle file, as the server takes it");
  CLI::Option* name_option =
      app.add_option("--vehicle-name", name, "Vehicle name under <config-dir>/vehicles/")->excludes(yaml_option);
  app.add_option("--config-dir", config_dir, "Folder of the vehicle files")->capture_default_str();
  if (with_distance_only) {
    app.add_flag("--distance-only", vehicle.distance_only, "Plan with the shortest-distance car profile")
        ->excludes(yaml_option)
        ->excludes(name_option);
  }
}

// Empty strings leave the VehicleChoice's own yaml and name as they were, so an option that was
// not given changes nothing. config_dir is copied every time and holds "config" unless
// --config-dir was given.
void apply_vehicle(route_quality::VehicleChoice& vehicle, const std::string& yaml, const std::string& name,
                   const std::string& config_dir) {
  if (!yaml.empty()) vehicle.yaml = yaml;
  if (!name.empty()) vehicle.name = name;
  vehicle.config_dir = config_dir;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measure the planned routes of a region against the exact answers"};
  // Exactly one subcommand must be given, so when legs was not parsed, the branch below runs
  // trips.
  app.require_subcommand(1);

  route_quality::LegsOptions legs;
  // Paths and vehicle strings are parsed into these locals and copied into the options below, only
  // for the subcommand that was actually given.
  std::string legs_graph, legs_overlay, legs_yaml, legs_name, legs_config = "config";
  CLI::App* legs_cmd = app.add_subcommand("legs", "Planned legs against the shortest and the direct EV route");
  legs_cmd->add_option("--graph", legs_graph, "Road graph file")->required();
  legs_cmd->add_option("--overlay", legs_overlay, "Spine overlay file")->required();
  add_vehicle_options(*legs_cmd, legs.vehicle, legs_yaml, legs_name, legs_config, true);
  legs_cmd->add_option("--pairs", legs.pairs, "Node pairs to measure")->capture_default_str();
  legs_cmd->add_option("--seed", legs.seed, "Seed of the pair draw")->capture_default_str();
  legs_cmd->add_option("--min-km", legs.min_km, "Least great-circle distance of a pair")->capture_default_str();
  legs_cmd->add_option("--max-km", legs.max_km, "Largest great-circle distance of a pair")->capture_default_str();
  legs_cmd->add_option("--threads", legs.threads, "Worker threads (0: every core)")->capture_default_str();
  legs_cmd->add_option("--worst", legs.worst, "Worst pairs to list")->capture_default_str();
  legs_cmd
      ->add_option("--explain", legs.explain,
                   "Searches to list of each worst pair's plan, those farthest beyond their straight line")
      ->capture_default_str();

  route_quality::TripsOptions trips;
  std::string trips_graph, trips_overlay, trips_chargers, trips_places, trips_yaml, trips_name, trips_config = "config";
  CLI::App* trips_cmd = app.add_subcommand("trips", "Charging trips between places, as PlanRouteV2 plans them");
  trips_cmd->add_option("--graph", trips_graph, "Road graph file")->required();
  trips_cmd->add_option("--overlay", trips_overlay, "Spine overlay file")->required();
  trips_cmd->add_option("--chargers", trips_chargers, "Charger file")->required();
  trips_cmd->add_option("--places", trips_places, "Places JSON of orven-graph-gen --places-out")->required();
  add_vehicle_options(*trips_cmd, trips.vehicle, trips_yaml, trips_name, trips_config, false);
  trips_cmd->add_option("--count", trips.count, "Trips to plan")->capture_default_str();
  trips_cmd->add_option("--min-km", trips.min_km, "Least great-circle distance of a trip")->capture_default_str();
  trips_cmd->add_option("--max-km", trips.max_km, "Largest great-circle distance of a trip (0: any)")
      ->capture_default_str();
  trips_cmd->add_option("--soc", trips.soc_percent, "State of charge at the start, percent")->capture_default_str();
  trips_cmd->add_flag("--cities-only", trips.cities_only, "Trips between cities only, no towns");
  trips_cmd->add_option("--seed", trips.seed, "Seed of the pair draw")->capture_default_str();
  trips_cmd->add_option("--threads", trips.threads, "Worker threads (0: every core)")->capture_default_str();
  trips_cmd->add_option("--trip", trips.named_trips,
                        "A trip FROM:TO between places by name (repeatable), planned instead of the seeded draw");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the parse error and returns its code. A help request returns 0
    // and exits cleanly; any other parse failure exits with 2, which keeps it apart from the 1 of
    // a failed run.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // The planner's own lines (every search, every re-align pass) would bury
  // the report; warnings and errors still show.
  common::log::init_from_env();
  // The warn filter is forced only when ORVEN_LOG is unset, so a filter set through the
  // environment by init_from_env still applies.
  if (std::getenv("ORVEN_LOG") == nullptr) common::log::set_filter(*common::log::parse_filter("warn"));

  common::Status done;
  // Each branch fills in the paths and vehicle of its own options just before the run, and the
  // run's Status decides the exit code.
  if (legs_cmd->parsed()) {
    legs.graph_path = legs_graph;
    legs.overlay_path = legs_overlay;
    apply_vehicle(legs.vehicle, legs_yaml, legs_name, legs_config);
    done = route_quality::run_legs(legs);
  } else {
    trips.graph_path = trips_graph;
    trips.overlay_path = trips_overlay;
    trips.chargers_path = trips_chargers;
    trips.places_path = trips_places;
    apply_vehicle(trips.vehicle, trips_yaml, trips_name, trips_config);
    done = route_quality::run_trips(trips);
  }
  if (!done) {
    // Whatever part of the report was already printed is flushed before the error goes to stderr,
    // so the error follows the partial report when both streams share one terminal or file.
    std::fflush(stdout);
    fmt::print(stderr, "{}\n", done.error().report());
    // Exit codes are 0 for a finished report, 1 for a failed run and 2 for a parse error.
    return 1;
  }
  return 0;
}
