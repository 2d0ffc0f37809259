/*
 * Turns the parsed command line into a running gRPC server on the main thread. It builds the
 * freshness limits and picks a routing profile: the short-distance car profile, or an EV profile
 * read from a vehicle file. It then loads the spine graph context with an optional charger overlay
 * and attaches costed rows where searches read them. Finally it starts the telemetry subscriber,
 * builds the service, starts the server on the parsed address and blocks in wait. The profile must
 * exist before the costed rows are attached, since the rows are costed for it. Any failure before
 * serving returns its error at once.
 */
#include "server/startup.hpp"

#include <sys/stat.h>

#include <optional>

#include "charging/vehicle_config.hpp"
#include "common/log.hpp"
#include "common/socket_address.hpp"
#include "nav/telemetry_sub.hpp"
#include "planner/routing_context.hpp"
#include "routing/config.hpp"
#include "routing/costed_adjacency.hpp"
#include "routing/profile.hpp"
#include "search/router.hpp"
#include "service/grpc_service.hpp"
#include "service/transport/server.hpp"

namespace server {

namespace {

// The file is used as it is whatever it holds; what looks wrong in it is
// said here, once, before the first answer shows it.
void warn_about(const std::filesystem::path& path, const std::vector<charging::VehicleFileWarning>& warnings) {
  using Kind = charging::VehicleFileWarning::Kind;
  // Each warning is logged in the order the reader returned it; none of them changes the config or
  // stops start-up.
  for (const charging::VehicleFileWarning& w : warnings) {
    switch (w.kind) {
      case Kind::Empty:
        common::log::warn(kLogTarget, "vehicle file is empty; the built-in vehicle's values apply",
                          {{"path", path.string()}});
        break;
      case Kind::UnknownKey:
        common::log::warn(kLogTarget, "vehicle file key not known; skipped", {{"path", path.string()}, {"key", w.key}});
        break;
      case Kind::OutOfRange:
        common::log::warn(kLogTarget, "vehicle file value outside its sensible range; used as given",
                          {{"path", path.string()}, {"key", w.key}, {"value", w.value}, {"expected", w.expected}});
        break;
    }
  }
}

common::Result<routing::EvConfig> load_vehicle_config(const Cli& cli) {
  // With neither a file path nor a vehicle name, no file is read and the built-in defaults are
  // used.
  if (!cli.vehicle_yaml && !cli.vehicle_name) return routing::EvConfig::defaults();
  // An explicit file path wins over a vehicle name; the name is looked up under the config
  // directory.
  const std::filesystem::path path =
      cli.vehicle_yaml ? *cli.vehicle_yaml : charging::named_vehicle_file(cli.config_dir, *cli.vehicle_name);
  auto file = charging::read_vehicle_file(path);
  // A read failure ends start-up, because run passes the error up unchanged.
  if (!file) return common::unexpected(std::move(file.error()));
  warn_about(path, file->warnings);
  return std::move(file->config);
}

// Takes the config by rvalue because plug_types is moved out; run calls it only after the EV
// profile has been built from the same config.
charging::VehicleChargeInfo charge_info_from(routing::EvConfig&& config) {
  return charging::VehicleChargeInfo{
      .plug_types = std::move(config.plug_types),
      .max_charge_power_kw = config.max_charge_power_kw,
      .min_charge_kwh = config.min_charge_kwh,
      .battery_capacity_kwh = config.battery_capacity_kwh,
      .charge_target_pct = config.charge_target_pct,
  };
}

// Only existence is tested; whatever the path names goes on to the loader.
std::optional<std::filesystem::path> existing_charger_overlay(const Cli& cli) {
  // An unset or empty overlay path means no overlay, and nothing is logged.
  if (!cli.charger_overlay || cli.charger_overlay->empty()) return std::nullopt;
  struct stat st {};
  // Only a successful stat is required, so a directory or an unreadable file still passes here.
  if (::stat(cli.charger_overlay->c_str(), &st) == 0) return cli.charger_overlay;
  common::log::warn(kLogTarget, "charger overlay path set but file missing; continuing without charger stops",
                    {{"path", cli.charger_overlay->string()}});
  // A missing overlay is not fatal: the context is loaded without chargers.
  return std::nullopt;
}

}  // namespace

common::Status run(const Cli& cli, std::shared_ptr<service::transport::WorkerPool> pool) {
  // allow_missing_can drops both the CAN requirement and its age limit. Without it, a CAN stamp
  // must be present and is age-checked, e.g. can_max_age_ms 5000 gives a limit of 5000 with
  // require_can true.
  service::PrecheckLimits limits{
      .gps_max_age_ms = cli.gps_max_age_ms,
      .can_max_age_ms = cli.allow_missing_can ? std::nullopt : std::optional<std::uint64_t>(cli.can_max_age_ms),
      .require_can = !cli.allow_missing_can,
  };

  std::optional<routing::RoutingProfile> profile;
  std::optional<charging::VehicleChargeInfo> charge_info;
  // Distance-only mode skips the vehicle file entirely, so charge_info stays empty and the service
  // gets no charge data.
  if (cli.distance_only) {
    profile.emplace(routing::CarProfile::car_short());
  } else {
    auto config = load_vehicle_config(cli);
    if (!config) return common::unexpected(std::move(config.error()));
    profile.emplace(routing::EvProfile::from_config(*config));
    // The config is moved only after from_config has read it.
    charge_info = charge_info_from(std::move(*config));
  }

  // The overlay is resolved before the graph flags are checked, so its warning is logged even when
  // those flags are missing.
  const auto charger_overlay = existing_charger_overlay(cli);

  // This check runs after the vehicle file is loaded, so a broken vehicle file is reported before
  // missing graph flags.
  if (!cli.spine_global_graph || !cli.spine_overlay) {
    return common::fail("--spine-global-graph and --spine-overlay are required");
  }
  auto context =
      planner::SpineRoutingContext::load_with_chargers(*cli.spine_global_graph, *cli.spine_overlay, charger_overlay);
  if (!context) return common::unexpected(std::move(context.error()));
  // The context becomes const and shared from here on, because every request reads it.
  auto shared_context = std::make_shared<const planner::SpineRoutingContext>(std::move(*context));

  // On a graph without turn restrictions every search reads the graph's rows
  // as this profile costs them, and request copies of the profile share them;
  // the turn-restricted searches read the edge records themselves.
  if (search::searches_read_costed_rows(shared_context->global_graph)) {
    // On success the resident edge records are dropped, which is done only after the rows exist.
    // On failure the records stay and the searches fall back to them.
    if (auto costed = routing::attach_costed_adjacency(*profile, shared_context->global_graph)) {
      shared_context->global_graph.drop_resident_edges();
    } else {
      common::log::warn(kLogTarget, "route searches read the edge records: no costed rows for this graph",
                        {{"reason", costed.error().full()}});
    }
  }
  // The profile is moved only now, because the costed rows were built from it by reference.
  auto routing_profile = std::make_shared<const routing::RoutingProfile>(std::move(*profile));

  // Telemetry is started before the service exists; the service keeps the handle and clones it for
  // each navigation session.
  nav::TelemetryHandle telemetry = nav::start_telemetry_subscriber(cli.compute_node);
  common::log::info(kLogTarget, "telemetry subscriber started", {{"compute_node", cli.compute_node}});

  auto service =
      service::OrvenRouterGrpc::spine_only(std::move(shared_context), limits, std::move(routing_profile),
                                           std::move(telemetry), std::move(charge_info), cli.spine_min_trip_km);

  // The listen address is parsed last, so a bad address shows up only after the graph has been
  // loaded.
  auto address = common::parse_socket_address(cli.listen);
  if (!address) return common::unexpected(std::move(address.error()));
  // The normalised text is used both for the log line and for starting the server.
  const std::string addr_text = address->to_string();
  common::log::info(kLogTarget, "orven-router-server listening", {{"addr", addr_text}});

  // wait blocks while serving, so run reaches its empty status only after the server stops.
  auto server = service::transport::RoutingServer::start(addr_text, std::move(service), std::move(pool));
  if (!server) return common::unexpected(std::move(server.error()));
  (*server)->wait();
  return {};
}

}  // namespace server
