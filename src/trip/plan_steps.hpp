#pragma once

// The seams of a trip plan. plan_trip is made of the operations in PlanSteps:
// the service plans with the real ones (context_plan_steps), and the tests
// put their own in to drive a plan through each of its branches without a
// road network. PlanMeasurement is the trip benchmark's: it turns the trip's
// memory off and reads the time the plan's parts take.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "charging/charge_stop.hpp"
#include "charging/drive_simulation.hpp"
#include "charging/soc_forecast.hpp"
#include "charging/vehicle_charge_info.hpp"
#include "planner/routing_context.hpp"
#include "routing/profile.hpp"
#include "trip/multi_leg.hpp"

namespace trip {

// Chargers farther than this from the route are not offered to the forecast,
// and a forced stop's charger is reached at a local road within it.
inline constexpr double kChargerCorridorM = 5000.0;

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

// Wall time of the plan's parts.
struct PlanTimings {
  double first_pass_s = 0.0;
  double simulation_s = 0.0;  // the first pass's route
  double projection_s = 0.0;  // chargers onto the first pass's route and the forced stops
  double forecast_s = 0.0;    // the first pass's forecast
  std::vector<double> realign_pass_s;
};

// How the trip benchmark plans; everyone else plans with the defaults.
struct PlanMeasurement {
  // A trip plans each distinct leg, and makes each distinct graph search,
  // once and answers repeats from memory; off only to measure what that saves.
  bool remember = true;
  // When set, receives the wall time of the plan's parts.
  PlanTimings* timings = nullptr;
};

// The steps on the server's routing context and vehicle; both must outlive
// them. Make one set per trip: their leg planner keeps every graph search it
// made, for the rest of the trip (unless `measurement` turns that off).
PlanSteps context_plan_steps(const planner::SpineRoutingContext& context,
                             const charging::VehicleChargeInfo* charge_info, const PlanMeasurement& measurement = {});

// Times the plan's parts into PlanMeasurement::timings; does nothing without them.
class PartTimer {
 public:
  explicit PartTimer(PlanTimings* timings) : timings_(timings) {}

  void start() {
    if (timings_ != nullptr) started_ = Clock::now();
  }
  void stop(double PlanTimings::*part) {
    if (timings_ != nullptr) timings_->*part = seconds();
  }
  void stop_realign_pass() {
    if (timings_ != nullptr) timings_->realign_pass_s.push_back(seconds());
  }

 private:
  using Clock = std::chrono::steady_clock;
  double seconds() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

  PlanTimings* timings_;
  Clock::time_point started_;
};

}  // namespace trip
