#pragma once

// An electric-vehicle trip planned end to end: the route through the client's
// waypoints, the drive simulated on it, charging stops placed where the
// battery needs them (some forced by the client), and the route re-planned
// through the chosen stops until the choice of chargers settles. Plain
// records in and out; the service turns them into messages.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "charging/drive_simulation.hpp"
#include "charging/soc_forecast.hpp"
#include "charging/vehicle_charge_info.hpp"
#include "common/error.hpp"
#include "common/geo.hpp"
#include "routing/profile.hpp"
#include "store/charger_record.hpp"
#include "trip/multi_leg_route.hpp"
#include "trip/plan_steps.hpp"

namespace trip {

inline constexpr double kDefaultBatteryCapacityKwh = 17.6;
inline constexpr double kDefaultInitialSocPercent = 80.0;
inline constexpr double kDefaultReserveSocPercent = 5.0;
inline constexpr double kDefaultTargetSocPercent = 95.0;
// Below this a battery capacity turns ordinary energies into states of charge
// beyond every number: charging is not planned with it.
inline constexpr double kMinBatteryCapacityKwh = 0.001;
// Above this a charge in the battery is no number as the plans compute it, in
// Wh times percent (a full charge of 1e303 kWh is 1e308, just below the
// largest double): no battery is that large, and none is planned with.
inline constexpr double kMaxBatteryCapacityKwh = 1e303;

// The battery capacity a trip plans with, and whether the server's vehicle
// file gave it. The file holds a 32-bit float: messages print that float as
// the file wrote it rather than its widened digits.
struct BatteryCapacity {
  double kwh = kDefaultBatteryCapacityKwh;
  bool from_vehicle_file = false;
};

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
};

// A client waypoint the route passes through, as the answer lists it.
struct ViaWaypoint {
  std::string label;
  double distance_along_m = 0.0;
  double latitude = 0.0;
  double longitude = 0.0;
};

struct TripPlan {
  MultiLegRoute route;
  BatteryCapacity battery_capacity;
  double initial_soc_percent = 0.0;
  // Absent when no charging was planned (no simulation or no chargers): the
  // answer is then made from the route and its simulation alone.
  std::optional<charging::SocForecastResult> forecast;
  std::vector<charging::SimEdge> sim_edges;  // the first pass's, kept only without a forecast
  std::vector<ViaWaypoint> via_waypoints;    // only with a forecast; distances along `route`
  // The route was re-planned through the stops; the answer's stops deserve a
  // look against its polyline.
  bool realigned = false;
};

// The whole plan. It fails on a request that cannot be planned (a coordinate
// or an initial state of charge that is no usable number, a client's
// capacity too large to hold a charge), a first route that fails (with the
// failed leg's chain), a state of charge from the vehicle's telemetry
// outside 0 to 100 %, a simulated drive beyond
// every number, or charging to plan with a client's battery capacity that
// battery_capacity_usable refuses. A route answered alone carries such a
// capacity on, and so does a route answered alone because the vehicle file's
// capacity is unusable. Trouble after the first route becomes warnings.
common::Result<TripPlan> plan_trip(const TripRequest& request, const TripSetup& setup, const PlanSteps& steps,
                                   const PlanMeasurement& measurement = {});

}  // namespace trip
