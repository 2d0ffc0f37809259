#include "trip/trip_plan.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "charging/charger_projection.hpp"
#include "charging/plugs.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "planner/snap.hpp"
#include "planner/stderr_lines.hpp"

namespace trip {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point started) {
  return std::chrono::duration<double>(Clock::now() - started).count();
}

void log_line(const std::string& message) {
  common::log::info(kLogTarget, message);
}

// Ascending, with distances that are not numbers after every number: a
// strict weak order whatever the values.
bool nearer_along(double a, double b) {
  if (std::isnan(a)) return false;
  return std::isnan(b) || a < b;
}

// Latitude and longitude as numbers of degrees on the globe; anything else
// would reach the nearest-node searches and the sorts as a NaN or an infinity.
std::optional<std::string> position_problem(std::string_view field, common::LatLon position) {
  if (!(position.lat_deg >= -90.0 && position.lat_deg <= 90.0)) {
    return fmt::format("{}.latitude must be a number in [-90, 90], got {}", field, position.lat_deg);
  }
  if (!(position.lon_deg >= -180.0 && position.lon_deg <= 180.0)) {
    return fmt::format("{}.longitude must be a number in [-180, 180], got {}", field, position.lon_deg);
  }
  return std::nullopt;
}

double battery_capacity_kwh(const TripRequest& request, const TripSetup& setup) {
  if (setup.charge_info != nullptr) return static_cast<double>(setup.charge_info->battery_capacity_kwh);
  return request.battery_capacity_kwh.value_or(kDefaultBatteryCapacityKwh);
}

bool capacity_usable(double capacity_kwh) {
  return capacity_kwh >= kMinBatteryCapacityKwh && std::isfinite(capacity_kwh);
}

std::optional<std::string> request_problem(const TripRequest& request, const TripSetup& setup) {
  if (auto problem = position_problem("current_position", request.current_position)) return problem;
  if (auto problem = position_problem("destination", request.destination)) return problem;
  for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
    const TripWaypoint& waypoint = request.waypoints[i];
    if (auto problem = position_problem(fmt::format("waypoints[{}]", i), {waypoint.latitude, waypoint.longitude})) {
      return problem;
    }
  }
  // The forecast and the route-only answer start from the charge in the
  // battery, capacity times state of charge: a state of charge that makes it
  // overflow would put infinities into the answer as surely as +inf does.
  const double soc = request.initial_soc_percent;
  const double capacity_kwh = battery_capacity_kwh(request, setup);
  const bool charge_overflows = capacity_usable(capacity_kwh) && !std::isfinite(capacity_kwh * 1000.0 * soc);
  if (soc > 0.0 && (!std::isfinite(soc) || charge_overflows)) {
    return fmt::format("initial_soc_percent must be a finite number, got {}", request.initial_soc_percent);
  }
  return std::nullopt;
}

// Only charge planning needs the capacity to divide energies into states of
// charge; a route answered alone keeps the initial state of charge instead.
std::string capacity_problem(const TripSetup& setup, double capacity_kwh) {
  const std::string_view source =
      setup.charge_info != nullptr ? "the vehicle file's battery_capacity_kwh" : "vehicle_config.battery_capacity_kwh";
  return fmt::format("{} must be a finite number of at least {} kWh, got {}", source, kMinBatteryCapacityKwh,
                     capacity_kwh);
}

bool simulation_is_finite(std::span<const charging::SimEdge> edges) {
  return std::ranges::all_of(edges, [](const charging::SimEdge& e) {
    return std::isfinite(e.length_m) && std::isfinite(e.time_s) && std::isfinite(e.energy_wh);
  });
}

// What `as f32` gives: beyond the float range the nearest infinity.
float to_f32(double value) {
  constexpr double kRoundsToInfinity = 3.4028235677973366e38;  // 2^128 - 2^103
  if (value >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Upper-case forms of non-ASCII letters that consist of ASCII letters only.
std::string_view ascii_upper_case_of(char32_t c) {
  switch (c) {
    case 0x00DF: return "SS";   // ß
    case 0x0131: return "I";    // dotless i
    case 0x017F: return "S";    // long s
    case 0xFB00: return "FF";   // ﬀ
    case 0xFB01: return "FI";   // ﬁ
    case 0xFB02: return "FL";   // ﬂ
    case 0xFB03: return "FFI";  // ﬃ
    case 0xFB04: return "FFL";  // ﬄ
    case 0xFB05:                // ﬅ
    case 0xFB06: return "ST";   // ﬆ
    default: return {};
  }
}

struct RealignPoint {
  common::LatLon position;
  double distance_along_m = 0.0;
  std::optional<std::string> label;  // the client's ordinary waypoints only
  std::optional<std::uint32_t> node_hint;
};

std::set<std::int64_t> charger_ids(const charging::SocForecastResult& forecast) {
  std::set<std::int64_t> ids;
  for (const auto& stop : forecast.charge_stops) ids.insert(stop.charger_id);
  return ids;
}

std::size_t user_requested_count(const charging::SocForecastResult& forecast) {
  return static_cast<std::size_t>(std::ranges::count_if(
      forecast.charge_stops, [](const charging::PlannedChargeStop& s) { return s.is_user_requested; }));
}

common::LatLon node_or(const NodePosition& node_position, std::optional<std::uint32_t> node, common::LatLon fallback) {
  if (!node || !node_position) return fallback;
  return node_position(*node).value_or(fallback);
}

std::vector<ViaWaypoint> via_waypoints_of(const TripRequest& request, const MultiLegRoute& first_pass) {
  std::vector<ViaWaypoint> via;
  for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
    const TripWaypoint& waypoint = request.waypoints[i];
    if (waypoint.charge_stop) continue;
    via.push_back({waypoint.label, first_pass.leg_end_distances_m[i], waypoint.latitude, waypoint.longitude});
  }
  return via;
}

// The chargers the client forces, as stations on the first route, in order along it.
std::vector<charging::RouteStation> forced_stations(const TripRequest& request, const TripSetup& setup,
                                                    const PlanSteps& steps,
                                                    std::span<const charging::RouteStation> candidates) {
  const charging::VehicleChargeInfo* info = setup.charge_info;
  const std::span<const std::string> plugs =
      info != nullptr ? std::span(info->plug_types) : std::span<const std::string>();
  const bool has_max_power = info != nullptr && info->max_charge_power_kw.has_value();
  const float max_power_kw = has_max_power ? *info->max_charge_power_kw : 0.0f;

  std::vector<charging::RouteStation> forced;
  for (const TripWaypoint& waypoint : request.waypoints) {
    if (!waypoint.charge_stop) continue;
    const auto resolved = resolve_forced_stop({waypoint.latitude, waypoint.longitude}, setup.chargers, candidates);
    if (!resolved) continue;
    const store::ChargerRecord& charger = *resolved->charger;
    const std::string label(common::trim_white_space(waypoint.label));
    const auto power = charging::charger_effective_kw_and_display(charger, plugs, has_max_power, max_power_kw);
    if (!power) {
      log_line(
          fmt::format("Forced charge stop '{}' skipped: no resolvable power for charger id {}", label, charger.id));
      continue;
    }
    log_line(fmt::format("Forced charge stop '{}' at ({:.5f}, {:.5f}), {:.1f} kW, dist {:.1f} km", label, charger.lat,
                         charger.lon, power->power_kw, resolved->distance_along_route_m / 1000.0));
    forced.push_back({.label = label,
                      .plug_display = power->plug_display,
                      .snap_node = steps.snap_charger(charger.lat, charger.lon),
                      .distance_along_route_m = resolved->distance_along_route_m,
                      .lat = charger.lat,
                      .lon = charger.lon,
                      .charger_id = charger.id,
                      .power_kw = power->power_kw,
                      .distance_from_route_m = 0.0});
  }
  std::ranges::stable_sort(forced, nearer_along, &charging::RouteStation::distance_along_route_m);
  return forced;
}

// The client's waypoints and the planned stops, in order along the route
// (the client's first among equals), as the next pass routes through them.
std::vector<RealignPoint> realign_points(const TripRequest& request, const MultiLegRoute& first_pass,
                                         const charging::SocForecastResult& forecast, const PlanSteps& steps,
                                         bool log_local_roads) {
  std::vector<RealignPoint> points;
  points.reserve(request.waypoints.size() + forecast.charge_stops.size());
  for (std::size_t i = 0; i < request.waypoints.size(); ++i) {
    const TripWaypoint& waypoint = request.waypoints[i];
    points.push_back({.position = {waypoint.latitude, waypoint.longitude},
                      .distance_along_m = first_pass.leg_end_distances_m[i],
                      .label = waypoint.charge_stop ? std::nullopt : std::optional(waypoint.label),
                      .node_hint = std::nullopt});
  }
  for (const auto& stop : forecast.charge_stops) {
    const common::LatLon at = node_or(steps.node_position, stop.snap_node, {stop.lat, stop.lon});
    if (log_local_roads && stop.snap_node) {
      log_line(fmt::format("Charger '{}' routed via local-road node {}: ({:.5f}, {:.5f}) → ({:.5f}, {:.5f})",
                           stop.label, *stop.snap_node, stop.lat, stop.lon, at.lat_deg, at.lon_deg));
    }
    points.push_back({.position = at,
                      .distance_along_m = stop.distance_along_route_m,
                      .label = std::nullopt,
                      .node_hint = stop.snap_node});
  }
  std::ranges::stable_sort(points, nearer_along, &RealignPoint::distance_along_m);
  return points;
}

std::string via_waypoints_line(std::span<const ViaWaypoint> via) {
  std::string line = "Via waypoints in response: ";
  for (std::size_t i = 0; i < via.size(); ++i) {
    if (i > 0) line += ", ";
    line += fmt::format("'{}' @ {:.1f}km", via[i].label, via[i].distance_along_m / 1000.0);
  }
  return line;
}

struct NearestPoint {
  std::size_t index = 0;
  double distance_m = 0.0;
};

// The first of the nearest points; `polyline` must not be empty.
NearestPoint nearest_point(std::span<const common::LatLon> polyline, common::LatLon to) {
  NearestPoint best{0, common::haversine_m(polyline[0], to)};
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    const double d = common::haversine_m(polyline[i], to);
    if (d < best.distance_m) best = {i, d};
  }
  return best;
}

}  // namespace

planner::RouteSearch remember_searches(planner::RouteSearch search) {
  using Key = std::tuple<const graph::MappedGraph*, std::uint32_t, std::uint32_t, const routing::RoutingProfile*,
                         std::uint64_t, std::optional<std::int64_t>>;
  auto memory = std::make_shared<std::map<Key, search::RouteOutcome>>();
  return [search = std::move(search), memory](const graph::MappedGraph& graph, std::uint32_t from, std::uint32_t to,
                                              const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                              std::optional<std::int64_t> approach_osm_id) {
    const Key key{&graph, from, to, &profile, max_steps, approach_osm_id};
    if (const auto found = memory->find(key); found != memory->end()) return found->second;
    search::RouteOutcome outcome = search(graph, from, to, profile, max_steps, approach_osm_id);
    // An answer remembered would not log again what its search logged.
    if (!planner::search_logged_nothing(outcome, max_steps)) {
      planner::LineRecording::mark_incomplete();
      return outcome;
    }
    return memory->emplace(key, std::move(outcome)).first->second;
  };
}

PlanSteps context_plan_steps(const planner::SpineRoutingContext& context,
                             const charging::VehicleChargeInfo* charge_info, bool remember) {
  const graph::MappedGraph& graph = context.global_graph;
  PlanSteps steps;
  if (remember) {
    steps.plan_leg = [&context, search = remember_searches(planner::default_route_search())](
                         const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
      return planner::plan_route_extras_with_hints(context, profile, leg, search);
    };
  } else {
    // The trip may still remember whole legs: it must learn of a search that logged.
    steps.plan_leg = [&context](const routing::RoutingProfile& profile, const planner::LegRequest& leg) {
      const planner::RouteSearch watched = [](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to,
                                              const routing::RoutingProfile& p, std::uint64_t max_steps,
                                              std::optional<std::int64_t> approach) {
        search::RouteOutcome outcome = planner::default_route_search()(g, from, to, p, max_steps, approach);
        if (!planner::search_logged_nothing(outcome, max_steps)) planner::LineRecording::mark_incomplete();
        return outcome;
      };
      return planner::plan_route_extras_with_hints(context, profile, leg, watched);
    };
  }
  steps.node_position = graph_node_position(graph);
  steps.simulate = [&graph](std::span<const std::uint32_t> path, const routing::RoutingProfile& profile) {
    return charging::build_sim_edges(graph, path, profile);
  };
  steps.project_chargers = [&context, charge_info](std::span<const std::uint32_t> path) {
    const std::span<const std::string> plugs =
        charge_info != nullptr ? std::span(charge_info->plug_types) : std::span<const std::string>();
    const bool has_max_power = charge_info != nullptr && charge_info->max_charge_power_kw.has_value();
    return charging::project_chargers_onto_route(context.global_graph, path, context.chargers, plugs, has_max_power,
                                                 has_max_power ? *charge_info->max_charge_power_kw : 0.0f,
                                                 kChargerCorridorM);
  };
  steps.reproject_stops = [&graph](std::span<const std::uint32_t> path,
                                   std::span<const charging::PlannedChargeStop> stops) {
    return charging::reproject_charge_stops_onto_route(graph, path, stops);
  };
  steps.forecast = [](const charging::SocForecastParams& params, std::span<const charging::SimEdge> edges,
                      std::span<const charging::RouteStation> candidates,
                      std::span<const charging::RouteStation> user_requested) {
    return charging::forecast_soc(params, edges, candidates, user_requested);
  };
  steps.snap_charger = [&graph](double lat, double lon) {
    return planner::snap_charger_local(graph, lat, lon, kChargerCorridorM);
  };
  return steps;
}

std::string upper_case_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const auto [c, n] = common::next_code_point(key.substr(i));
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (const std::string_view upper = ascii_upper_case_of(c); !upper.empty()) {
      out += upper;
    } else {
      out += key.substr(i, n);
    }
    i += n;
  }
  return out;
}

routing::RoutingProfile route_profile_for(const routing::RoutingProfile& base,
                                          std::span<const std::pair<std::string, bool>> avoid_tolls) {
  routing::RoutingProfile profile = base;
  for (const auto& [country, avoid] : avoid_tolls)
    profile.avoid_tolls().insert_or_assign(upper_case_key(country), avoid);
  return profile;
}

routing::RoutingProfile simulation_profile_for(const routing::RoutingProfile& route_profile,
                                               const TripRequest& request) {
  routing::RoutingProfile profile = route_profile;
  if (routing::EvProfile* ev = profile.ev()) {
    if (request.plan_max_speed_kmh > 0.0) ev->speed_cap_kmh = to_f32(request.plan_max_speed_kmh);
    if (request.learned_energy_scale > 0.0) ev->energy_scale = request.learned_energy_scale;
    if (request.learned_uphill_energy_factor > 0.0) ev->uphill_energy_factor = request.learned_uphill_energy_factor;
    if (request.learned_downhill_energy_factor > 0.0) {
      ev->downhill_energy_factor = request.learned_downhill_energy_factor;
    }
  }
  return profile;
}

LegPlanner remember_legs(LegPlanner plan_leg) {
  struct Remembered {
    const routing::RoutingProfile* profile;
    planner::LegRequest leg;
    common::Result<planner::DistanceRouteResult> answer;
    std::vector<std::string> stderr_lines;  // written again with every answer from memory
  };
  const auto same_end = [](const planner::LegEnd& a, const planner::LegEnd& b) {
    return a.position == b.position && a.node_hint == b.node_hint;
  };
  // A trip asks for a few dozen legs at most: a list is enough.
  auto memory = std::make_shared<std::vector<Remembered>>();
  return [plan_leg = std::move(plan_leg), memory, same_end](const routing::RoutingProfile& profile,
                                                            const planner::LegRequest& leg) {
    for (const Remembered& r : *memory) {
      if (r.profile == &profile && same_end(r.leg.start, leg.start) && same_end(r.leg.end, leg.end) &&
          r.leg.max_steps == leg.max_steps && r.leg.spine_min_trip_km == leg.spine_min_trip_km) {
        for (const std::string& line : r.stderr_lines) planner::write_stderr_line(line);
        return r.answer;
      }
    }
    const planner::LineRecording recording;
    common::Result<planner::DistanceRouteResult> answer = plan_leg(profile, leg);
    // A leg whose searches logged is planned again when asked again, and logs again.
    if (!recording.complete()) return answer;
    memory->push_back({&profile, leg, std::move(answer), recording.lines()});
    return memory->back().answer;
  };
}

std::optional<ForcedStopCharger> resolve_forced_stop(common::LatLon waypoint,
                                                     std::span<const store::ChargerRecord> chargers,
                                                     std::span<const charging::RouteStation> candidates) {
  const store::ChargerRecord* nearest = nullptr;
  double nearest_m = 0.0;
  for (const store::ChargerRecord& charger : chargers) {
    const double d = common::haversine_m(waypoint, {charger.lat, charger.lon});
    if (nearest == nullptr || d < nearest_m) {
      nearest = &charger;
      nearest_m = d;
    }
  }
  if (nearest == nullptr) return std::nullopt;

  for (const charging::RouteStation& candidate : candidates) {
    if (common::haversine_m(candidate.lat, candidate.lon, nearest->lat, nearest->lon) < kForcedStopMatchM) {
      return ForcedStopCharger{nearest, candidate.distance_along_route_m};
    }
  }
  if (candidates.empty()) return ForcedStopCharger{nearest, 0.0};
  std::size_t best = 0;
  double best_m = common::haversine_m(waypoint, {candidates[0].lat, candidates[0].lon});
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double d = common::haversine_m(waypoint, {candidates[i].lat, candidates[i].lon});
    if (d < best_m) {
      best = i;
      best_m = d;
    }
  }
  return ForcedStopCharger{nearest, candidates[best].distance_along_route_m};
}

std::expected<TripPlan, std::string> plan_trip(const TripRequest& request, const TripSetup& setup,
                                               const PlanSteps& steps) {
  if (auto problem = request_problem(request, setup)) return std::unexpected(std::move(*problem));
  const routing::RoutingProfile route_profile = route_profile_for(*setup.profile, request.avoid_tolls);
  const LegPlanner plan_leg = setup.remember_legs ? remember_legs(steps.plan_leg) : steps.plan_leg;
  const auto route_through = [&](std::span<const LegWaypoint> points) {
    return route_multi_leg(plan_leg, steps.node_position, points, route_profile, setup.spine_min_trip_km,
                           request.current_position, request.destination);
  };

  TripPlan plan;
  auto started = Clock::now();
  std::vector<LegWaypoint> first_points;
  first_points.reserve(request.waypoints.size());
  for (const TripWaypoint& waypoint : request.waypoints) {
    first_points.push_back({waypoint.latitude, waypoint.longitude, std::nullopt});
  }
  auto first_routed = route_through(first_points);
  if (!first_routed) return std::unexpected(std::move(first_routed.error()));
  const MultiLegRoute& first_pass = *first_routed;
  plan.timings.first_pass_s = seconds_since(started);

  const charging::VehicleChargeInfo* info = setup.charge_info;
  const double capacity_kwh = battery_capacity_kwh(request, setup);
  double initial_soc = kDefaultInitialSocPercent;
  if (request.initial_soc_percent > 0.0) {
    initial_soc = request.initial_soc_percent;
  } else if (setup.telemetry_soc_percent) {
    initial_soc = setup.telemetry_soc_percent();
  }
  plan.battery_capacity_kwh = capacity_kwh;
  plan.initial_soc_percent = initial_soc;

  started = Clock::now();
  const routing::RoutingProfile sim_profile = simulation_profile_for(route_profile, request);
  std::vector<charging::SimEdge> sim = steps.simulate(first_pass.node_path, sim_profile);
  plan.timings.simulation_s = seconds_since(started);
  if (!simulation_is_finite(sim)) {
    return std::unexpected(std::string(
        "the simulated drive has an energy or a time that is not a finite number; check plan_max_speed_kmh, "
        "learned_energy_scale, learned_uphill_energy_factor and learned_downhill_energy_factor"));
  }
  if (sim.empty() || setup.chargers.empty()) {
    plan.route = std::move(*first_routed);
    plan.sim_edges = std::move(sim);
    return plan;
  }
  if (!capacity_usable(capacity_kwh)) return std::unexpected(capacity_problem(setup, capacity_kwh));

  const charging::SocForecastParams params{
      .capacity_kwh = capacity_kwh,
      .initial_soc_percent = initial_soc,
      .reserve_soc_percent = info != nullptr && info->min_charge_kwh
                                 ? static_cast<double>(*info->min_charge_kwh) / capacity_kwh * 100.0
                                 : kDefaultReserveSocPercent,
      .target_soc_percent =
          info != nullptr ? static_cast<double>(info->charge_target_pct) * 100.0 : kDefaultTargetSocPercent,
  };
  started = Clock::now();
  std::vector<charging::RouteStation> candidates = steps.project_chargers(first_pass.node_path);
  log_line(fmt::format("Charge planning pass 1: {} compatible stations within {:.0f}m corridor", candidates.size(),
                       kChargerCorridorM));
  const std::vector<charging::RouteStation> forced = forced_stations(request, setup, steps, candidates);
  plan.timings.projection_s = seconds_since(started);

  started = Clock::now();
  charging::SocForecastResult forecast = steps.forecast(params, sim, candidates, forced);
  plan.timings.forecast_s = seconds_since(started);
  log_line(fmt::format("Charge planning: {} forced + {} automatic = {} total stops", forced.size(),
                       forecast.charge_stops.size() - user_requested_count(forecast), forecast.charge_stops.size()));
  plan.via_waypoints = via_waypoints_of(request, first_pass);
  if (forecast.charge_stops.empty()) {
    plan.route = std::move(*first_routed);
    plan.forecast = std::move(forecast);
    return plan;
  }

  // Re-plan through the stops: the stops pull the route onto local roads near
  // the chargers, and on the new route other chargers may suit better.
  MultiLegRoute current_route = first_pass;
  charging::SocForecastResult current = std::move(forecast);
  bool converged = false;
  std::optional<std::string> failure;
  for (int pass = 1; pass <= kMaxRealignPasses; ++pass) {
    started = Clock::now();
    const std::vector<RealignPoint> points = realign_points(request, first_pass, current, steps, pass == 1);
    log_line(fmt::format("Re-align iter {}: routing through {} waypoints ({} user + {} charge stops)", pass,
                         points.size(), request.waypoints.size(), current.charge_stops.size()));
    std::vector<LegWaypoint> leg_points;
    leg_points.reserve(points.size());
    for (const RealignPoint& point : points) {
      leg_points.push_back({point.position.lat_deg, point.position.lon_deg, point.node_hint});
    }
    auto routed = route_through(leg_points);
    if (!routed) {
      log_line(fmt::format("Re-align iter {} routing failed ({}); keeping previous result", pass, routed.error()));
      failure = std::move(routed.error());
      plan.timings.realign_pass_s.push_back(seconds_since(started));
      break;
    }
    log_line(fmt::format("Re-align iter {} route: {:.1f} km (pass 1 was {:.1f} km)", pass,
                         routed->total_distance_m / 1000.0, first_pass.total_distance_m / 1000.0));

    const std::vector<charging::SimEdge> pass_sim = steps.simulate(routed->node_path, sim_profile);
    if (pass_sim.empty()) {
      log_line(fmt::format("Re-align iter {}: no sim edges; using previous forecast on this geometry", pass));
      current_route = std::move(*routed);
      plan.timings.realign_pass_s.push_back(seconds_since(started));
      break;
    }
    std::vector<charging::PlannedChargeStop> user_stops;
    std::ranges::copy_if(current.charge_stops, std::back_inserter(user_stops),
                         [](const charging::PlannedChargeStop& s) { return s.is_user_requested; });
    const std::vector<charging::RouteStation> user_stations = steps.reproject_stops(routed->node_path, user_stops);
    const std::vector<charging::RouteStation> pass_candidates = steps.project_chargers(routed->node_path);
    charging::SocForecastResult next = steps.forecast(params, pass_sim, pass_candidates, user_stations);
    const std::size_t user_count = user_requested_count(next);
    log_line(fmt::format("Re-align iter {} forecast: {} stops ({} user + {} auto), arrival {:.1f}%", pass,
                         next.charge_stops.size(), user_count, next.charge_stops.size() - user_count,
                         next.arrival_soc_percent));

    const std::set<std::int64_t> before = charger_ids(current);
    std::set<std::int64_t> after = charger_ids(next);
    current_route = std::move(*routed);
    current = std::move(next);
    plan.timings.realign_pass_s.push_back(seconds_since(started));
    if (after == before) {
      log_line(fmt::format("Re-align converged after iter {}: charger set stable ({} stops)", pass, after.size()));
      converged = true;
      break;
    }
  }

  if (failure) {
    current.warnings.push_back(fmt::format(
        "Re-route through planned charge stops failed ({}). Showing geometry from an earlier pass; verify map vs. "
        "charge list.",
        *failure));
  }
  if (!converged) {
    current.warnings.push_back(
        fmt::format("Charge stop set still shifting after {} re-route iterations; polyline and trip card may not "
                    "match every stop — recalculate if in doubt.",
                    kMaxRealignPasses));
  }
  log_line(via_waypoints_line(plan.via_waypoints));
  plan.route = std::move(current_route);
  plan.forecast = std::move(current);
  plan.realigned = true;
  return plan;
}

void log_polyline_checks(std::span<const common::LatLon> polyline, std::span<const charging::PlannedChargeStop> stops,
                         const NodePosition& node_position) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  for (const charging::PlannedChargeStop& stop : stops) {
    if (polyline.empty()) {
      log_line(
          fmt::format("POLYLINE-CHECK '{}': pin=({:.5f},{:.5f}) → polyline is empty", stop.label, stop.lat, stop.lon));
      continue;
    }
    const NearestPoint pin = nearest_point(polyline, {stop.lat, stop.lon});
    const auto first_same = std::ranges::find(stops, stop.charger_id, &charging::PlannedChargeStop::charger_id);
    std::string suffix = ", snap_node=<none>";
    if (first_same->snap_node) {
      const std::uint32_t node = *first_same->snap_node;
      const common::LatLon at = node_or(node_position, node, {kNaN, kNaN});
      const NearestPoint near = nearest_point(polyline, at);
      suffix = fmt::format(", snap_node={} ({:.5f},{:.5f}) → polyline[{}/{}]=({:.5f},{:.5f}) is {:.1f} m away", node,
                           at.lat_deg, at.lon_deg, near.index, polyline.size(), polyline[near.index].lat_deg,
                           polyline[near.index].lon_deg, near.distance_m);
    }
    log_line(
        fmt::format("POLYLINE-CHECK '{}': pin=({:.5f},{:.5f}) → polyline[{}/{}]=({:.5f},{:.5f}) is {:.1f} m away{}",
                    stop.label, stop.lat, stop.lon, pin.index, polyline.size(), polyline[pin.index].lat_deg,
                    polyline[pin.index].lon_deg, pin.distance_m, suffix));
  }
}

}  // namespace trip
