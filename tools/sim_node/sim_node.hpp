#pragma once

// A stand-in for the car's compute node: a gRPC server offering the two
// telemetry streams the router subscribes to, and a simulated drive along a
// polyline at a steady speed that feeds them. For demos and load tests, so
// that a navigation session can be watched without a car.
//
// Given a planned route, the car drives its road metres and its charge
// follows the plan: it spends the plan's energy (times a consumption factor,
// to drive worse than planned) and charges at the plan's stops to the charge
// the plan leaves them with.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "navigation.pb.h"

namespace grpc {
class Server;
}

namespace sim_node {

struct Point {
  double latitude = 0.0;
  double longitude = 0.0;
};

// "lat,lon;lat,lon;..." with at least two points.
common::Result<std::vector<Point>> parse_polyline(std::string_view text);

// A point of a plan's state-of-charge profile; a stop is two points at one
// distance, before and after charging.
struct PlannedCharge {
  double along_m = 0.0;
  double soc_percent = 0.0;
};

struct DriveSettings {
  std::vector<Point> polyline;
  // Road metres from the start at each point of the polyline; empty: the
  // straight line between the points.
  std::vector<double> point_along_m;
  // The plan's charge along the route; empty: the charge falls by
  // `consumption_wh_per_km` of `battery_kwh` per kilometre.
  std::vector<PlannedCharge> planned_charge;
  // The share of the planned energy the car spends.
  double consumption_factor = 1.0;
  double speed_kmh = 50.0;
  double start_soc_percent = 80.0;
  double consumption_wh_per_km = 150.0;
  double battery_kwh = 60.0;
  double start_odometer_km = 10'000.0;
};

// The simulated car `elapsed_s` after it set off from the polyline's first
// point; it stays at the last point once it has arrived.
struct DriveState {
  Point position;
  double heading_deg = 0.0;
  double speed_kmh = 0.0;
  double driven_km = 0.0;
  double soc_percent = 0.0;
  double odometer_km = 0.0;
  bool arrived = false;
};

DriveState drive_state(const DriveSettings& settings, double elapsed_s);

// The car's charge `along_m` into a drive that follows `planned`, leaving
// with `start_soc_percent`: every planned fall in charge times
// `consumption_factor`, and at a stop, the charge the plan leaves it with.
double charge_following_plan(std::span<const PlannedCharge> planned, double start_soc_percent,
                             double consumption_factor, double along_m);

navigation::GpsUpdate gps_update(const DriveState& state, std::int64_t now_unix_ms);
navigation::VehicleTelemetryUpdate vehicle_update(const DriveSettings& settings, const DriveState& state,
                                                  std::int64_t now_unix_ms);

// Serves StreamGps and StreamVehicleTelemetry: every published item goes to
// every open stream of its kind. A stream that cannot keep up skips to the
// newest item, as a sensor feed would.
class ComputeNodeServer {
 public:
  // `address` like "127.0.0.1:50051"; port 0 picks a free one.
  static common::Result<std::unique_ptr<ComputeNodeServer>> start(const std::string& address);
  ~ComputeNodeServer();  // ends every open stream
  ComputeNodeServer(const ComputeNodeServer&) = delete;
  ComputeNodeServer& operator=(const ComputeNodeServer&) = delete;

  int port() const { return port_; }
  void publish(const navigation::GpsUpdate& item);
  void publish(const navigation::VehicleTelemetryUpdate& item);
  // Open streams of both kinds together.
  std::size_t open_streams() const;

  struct Hub;

 private:
  ComputeNodeServer() = default;

  std::shared_ptr<Hub> hub_;
  std::unique_ptr<class GpsService> gps_;
  std::unique_ptr<class VehicleService> vehicle_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace sim_node
