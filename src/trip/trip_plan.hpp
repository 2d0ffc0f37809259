#pragma once

// An electric-vehicle trip planned end to end: the route through the client's
// waypoints, the drive simulated on it, charging stops placed where the
// battery needs them (some forced by the client), and the route re-planned
// through the chosen stops until the choice of chargers settles. Plain
// records in and out; the service turns them into messages.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "charging/charge_stop.hpp"
#include "charging/drive_simulation.hpp"
#include "charging/soc_forecast.hpp"
#include "charging/vehicle_charge_info.hpp"
#include "common/expected_compat.hpp"
#include "common/geo.hpp"
#include "planner/routing_context.hpp"
#include "routing/profile.hpp"
#include "store/charger_record.hpp"
#include "trip/multi_leg.hpp"
#include "trip/multi_leg_route.hpp"

namespace trip {

// Chargers farther than this from the route are not offered to the forecast,
// and a forced stop's charger is reached at a local road within it.
inline constexpr double kChargerCorridorM = 5000.0;
// A candidate station this close to a forced stop's charger stands for it on the route.
inline constexpr double kForcedStopMatchM = 2000.0;
// Re-plans through the planned stops at most this often.
inline constexpr int kMaxRealignPasses = 3;
inline constexpr double kDefaultBatteryCapacityKwh = 17.6;
inline constexpr double kDefaultInitialSocPercent = 80.0;
inline constexpr double kDefaultReserveSocPercent = 5.0;
inline constexpr double kDefaultTargetSocPercent = 95.0;
// Below this a battery capacity turns ordinary energies into states of charge
// beyond every number: charging is not planned with it.
inline constexpr double kMinBatteryCapacityKwh = 0.001;

struct TripWaypoint {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string label;
  bool charge_stop = false;  // the client wants to charge here
};

// What the client asks for.
struct TripRequest {
  common::LatLon current_position;
  common::LatLon destination;
  std::string destination_label;
  std::vector<TripWaypoint> waypoints;
  // Countries whose toll roads to avoid (or not), keys as the client wrote
  // them; applied in this order, so of two keys equal after upper-casing the
  // later one wins.
  std::vector<std::pair<std::string, bool>> avoid_tolls;
  // The client's battery; used only when the server knows no vehicle.
  std::optional<double> battery_capacity_kwh;
  // Each of these is used only when above 0.
  double initial_soc_percent = 0.0;
  double plan_max_speed_kmh = 0.0;
  double learned_energy_scale = 0.0;
  double learned_uphill_energy_factor = 0.0;
  double learned_downhill_energy_factor = 0.0;
};

// What the server brings to every trip; read-only and shared between calls.
struct TripSetup {
  const routing::RoutingProfile* profile = nullptr;
  const charging::VehicleChargeInfo* charge_info = nullptr;  // none with the car profile
  std::span<const store::ChargerRecord> chargers;
  double spine_min_trip_km = 0.0;
  // The state of charge the vehicle last reported; empty when the server has
  // no telemetry at all.
  std::function<double()> telemetry_soc_percent;
  // Plan each distinct leg once per trip and answer repeats from memory; off
  // only to measure what that saves.
  bool remember_legs = true;
};

// The operations a plan is made of, so that tests can drive the plan through
// each of its branches without a road network. context_plan_steps gives the
// real ones.
struct PlanSteps {
  LegPlanner plan_leg;
  NodePosition node_position;
  std::function<std::vector<charging::SimEdge>(std::span<const std::uint32_t> path,
                                               const routing::RoutingProfile& profile)>
      simulate;
  // Compatible chargers within kChargerCorridorM of the path, along it.
  std::function<std::vector<charging::RouteStation>(std::span<const std::uint32_t> path)> project_chargers;
  std::function<std::vector<charging::RouteStation>(std::span<const std::uint32_t> path,
                                                    std::span<const charging::PlannedChargeStop> stops)>
      reproject_stops;
  std::function<charging::SocForecastResult(
      const charging::SocForecastParams& params, std::span<const charging::SimEdge> edges,
      std::span<const charging::RouteStation> candidates, std::span<const charging::RouteStation> user_requested)>
      forecast;
  // The local road node a charger is reached at, within kChargerCorridorM.
  std::function<std::optional<std::uint32_t>(double lat, double lon)> snap_charger;
};

// A graph search that answers a search asked for again (same end nodes,
// profile object, budget and approach) with the first answer. The re-align
// passes re-route mostly over the same spine connections, from the same
// start and to the same destination, with the same profile. An answer whose
// search logged (planner::search_logged_nothing) is not remembered, and
// marks the line recordings alive on this thread incomplete, so that the log
// is the same with and without the memory. The memory lives as long as the
// returned search and its copies.
planner::RouteSearch remember_searches(planner::RouteSearch search);

// The steps on the server's routing context and vehicle; both must outlive
// them. Make one set per trip: with `remember` their leg planner keeps every
// graph search it made, for the rest of the trip (off only to measure what
// that saves).
PlanSteps context_plan_steps(const planner::SpineRoutingContext& context,
                             const charging::VehicleChargeInfo* charge_info, bool remember = true);

// A client waypoint the route passes through, as the answer lists it.
struct ViaWaypoint {
  std::string label;
  double distance_along_m = 0.0;
  double latitude = 0.0;
  double longitude = 0.0;
};

// Wall time of the plan's parts, for measuring.
struct PlanTimings {
  double first_pass_s = 0.0;
  double simulation_s = 0.0;  // the first pass's route
  double projection_s = 0.0;  // chargers onto the first pass's route and the forced stops
  double forecast_s = 0.0;    // the first pass's forecast
  std::vector<double> realign_pass_s;
};

struct TripPlan {
  MultiLegRoute route;
  double battery_capacity_kwh = 0.0;
  double initial_soc_percent = 0.0;
  // Absent when no charging was planned (no simulation or no chargers): the
  // answer is then made from the route and its simulation alone.
  std::optional<charging::SocForecastResult> forecast;
  std::vector<charging::SimEdge> sim_edges;  // the first pass's, kept only without a forecast
  std::vector<ViaWaypoint> via_waypoints;    // only with a forecast
  // The route was re-planned through the stops; the answer's stops deserve a
  // look against its polyline.
  bool realigned = false;
  PlanTimings timings;
};

// The profile the trip routes with: the server's, with the request's toll
// countries (keys upper-cased) added. A copy: nothing reaches the next call.
routing::RoutingProfile route_profile_for(const routing::RoutingProfile& base,
                                          std::span<const std::pair<std::string, bool>> avoid_tolls);

// The profile the drive is simulated with: the route profile with the
// client's speed cap and learned energy factors, each only when above 0.
routing::RoutingProfile simulation_profile_for(const routing::RoutingProfile& route_profile,
                                               const TripRequest& request);

// Country keys are compared with the graph's upper-case codes; letters that
// upper-case to ASCII letters (the dotless i, the long s, ß, the Latin
// ligatures) become them, other text keeps its bytes.
std::string upper_case_key(std::string_view key);

// The charger a forced stop resolves to and where along the route it counts as reached.
struct ForcedStopCharger {
  const store::ChargerRecord* charger = nullptr;
  double distance_along_route_m = 0.0;
};

// The charger nearest to the waypoint (the first of equals), placed at the
// first candidate station within kForcedStopMatchM of it; failing that at the
// only candidate, or the candidate nearest to the waypoint; at 0 without
// candidates. Nothing without chargers.
std::optional<ForcedStopCharger> resolve_forced_stop(common::LatLon waypoint,
                                                     std::span<const store::ChargerRecord> chargers,
                                                     std::span<const charging::RouteStation> candidates);

// A leg planner that answers a leg asked for again (same profile object,
// same ends, hints, budget and spine threshold) with the first answer
// instead of planning it again. Re-align passes mostly repeat legs: those
// between stops that stayed, and whole passes when the choice of chargers
// swings back. An answer from memory writes again the standard error lines
// (planner::write_stderr_line) the leg wrote when it was planned; a leg
// during which a search logged is not remembered. The memory lives as long as
// the returned planner.
LegPlanner remember_legs(LegPlanner plan_leg);

// The whole plan. The error is the answer's message: a request that cannot be
// planned (a coordinate or an initial state of charge that is no usable
// number), a first route that fails, or charging to plan with a battery
// capacity below kMinBatteryCapacityKwh or not finite (a route answered alone
// carries such a capacity on). Trouble after the first route becomes warnings.
std::expected<TripPlan, std::string> plan_trip(const TripRequest& request, const TripSetup& setup,
                                               const PlanSteps& steps);

// One log line per stop of a re-planned answer: how far its pin and its
// local road node lie from the nearest point of the answer's polyline.
void log_polyline_checks(std::span<const common::LatLon> polyline, std::span<const charging::PlannedChargeStop> stops,
                         const NodePosition& node_position);

}  // namespace trip
