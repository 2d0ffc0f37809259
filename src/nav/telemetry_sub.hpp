#pragma once

// The subscription to the compute node's GPS and vehicle-telemetry streams.
// Two loops, one per stream, each on a thread of its own, keep the latest
// values in one shared `VehicleSnapshot`; readers hold a `TelemetryHandle`.
//
// Each loop connects, calls its server-streaming method and copies its own
// fields of every streamed item into the snapshot. After a failed connection
// it waits `after_failed_connect` (5 s), after a failed call or an ended
// stream `after_stream_end` (3 s), and starts again, for ever.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "nav/watch.hpp"
#include "navigation.pb.h"

namespace nav {

inline constexpr std::string_view kLogTarget = "orven_router::telemetry_sub";

// The latest values of both streams. Every field starts at 0 and keeps the
// last value written; nothing marks it stale.
struct VehicleSnapshot {
  // GPS stream
  double latitude = 0.0;
  double longitude = 0.0;
  double gps_speed_kmh = 0.0;
  double direction_degrees = 0.0;
  double altitude_meters = 0.0;
  std::int64_t gps_timestamp = 0;
  // vehicle-telemetry stream
  double soc_percent = 0.0;
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;
  double vehicle_speed_kmh = 0.0;
  double instant_power_kw = 0.0;
  double range_km = 0.0;
  double odometer_km = 0.0;
  double odometer_fused_km = 0.0;
  double trip_energy_kwh = 0.0;
  std::int64_t received_at_unix_ms = 0;
  double ambient_outdoor_c = 0.0;
  bool is_charging = false;
  bool ignition_on = false;
  bool source_ok = false;
  // Set by the first vehicle-telemetry item: until then soc_percent is the
  // starting 0, not a reading.
  bool has_vehicle_telemetry = false;

  friend bool operator==(const VehicleSnapshot&, const VehicleSnapshot&) = default;
};

// The GPS fields; latitude and longitude only when the item has a position.
void apply_gps_update(VehicleSnapshot& snapshot, const navigation::GpsUpdate& item);
// The fourteen vehicle fields, every one of them at every item.
void apply_vehicle_telemetry_update(VehicleSnapshot& snapshot, const navigation::VehicleTelemetryUpdate& item);

// A reading end of the snapshot channel. A copy (or `clone`) is a new reading
// end that starts with the same remembered version. `snapshot` may be called
// from any thread and never counts as having seen the value; the change waits
// belong to the one owner of a clone.
class TelemetryHandle {
 public:
  explicit TelemetryHandle(nav::Receiver<VehicleSnapshot> receiver) : receiver_(std::move(receiver)) {}

  VehicleSnapshot snapshot() const { return receiver_.get(); }
  TelemetryHandle clone() const { return *this; }

  // Complete at once when a value newer than the remembered one is there.
  nav::WaitResult changed(std::stop_token cancel = {}) { return receiver_.changed(std::move(cancel)); }
  nav::WaitResult changed_until(std::chrono::steady_clock::time_point deadline, std::stop_token cancel = {}) {
    return receiver_.changed_until(deadline, std::move(cancel));
  }
  nav::WaitResult changed_for(std::chrono::steady_clock::duration timeout, std::stop_token cancel = {}) {
    return receiver_.changed_for(timeout, std::move(cancel));
  }

  // For a waiter that watches the snapshot among other things: see Receiver.
  bool has_changed() const { return receiver_.has_changed(); }
  bool take_change() { return receiver_.take_change(); }
  void attach(const std::shared_ptr<nav::Doorbell>& bell) { receiver_.attach(bell); }

 private:
  nav::Receiver<VehicleSnapshot> receiver_;
};

struct TelemetryWaits {
  std::chrono::milliseconds after_failed_connect{5000};
  std::chrono::milliseconds after_stream_end{3000};
};

// The compute node's address as the gRPC client dials it.
struct Endpoint {
  std::string host;  // a name, an IPv4 address or a bracketed IPv6 address
  std::uint16_t port = 0;

  std::string grpc_target() const;
};

// Accepts "http://host[:port][/]" (port 80 when absent); the node speaks
// cleartext HTTP/2 only.
common::Result<Endpoint> parse_endpoint(std::string_view uri);

// Both loops with a stop: destroying the subscriber cancels a call in flight,
// ends both loops and joins them. The server never does; tests do.
class TelemetrySubscriber {
 public:
  explicit TelemetrySubscriber(std::string compute_node, TelemetryWaits waits = {});

  const TelemetryHandle& handle() const { return handle_; }

 private:
  TelemetrySubscriber(std::shared_ptr<nav::Sender<VehicleSnapshot>> sender, std::string compute_node,
                      TelemetryWaits waits);

  TelemetryHandle handle_;
  std::jthread gps_;
  std::jthread vehicle_;
};

// Starts both loops for the life of the process and returns at once, without
// waiting for (or even resolving) the compute node.
TelemetryHandle start_telemetry_subscriber(std::string compute_node, TelemetryWaits waits = {});

}  // namespace nav
