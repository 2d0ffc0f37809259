/*
 * Runs a gRPC callback server that passes published GPS and vehicle telemetry items on to every
 * open stream of their kind, and computes the simulated car's state and the two messages built
 * from it. A shared Hub holds the open writers of each kind and the newest item of each kind.
 * publish stores the item and offers it to every writer. A stream call opens a new writer that
 * first gets the newest stored item. Each writer removes itself from the Hub when gRPC calls
 * OnDone, then deletes itself. drive_state turns elapsed time into position, heading, distance and
 * charge, and gps_update and vehicle_update turn that state into messages.
 */
#include "sim_node/sim_node.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>

#include <grpcpp/grpcpp.h>

#include "common/geo.hpp"
#include "navigation.grpc.pb.h"

namespace sim_node {

namespace {

// Trims only spaces, then requires from_chars to consume the whole rest. For example, " 52.5 "
// gives 52.5, while "52.5x", "" and "inf" give nullopt.
std::optional<double> parse_double(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

// One open stream. Keeps at most one write in flight and, behind it, only the
// newest item. Outside the anonymous namespace: the hub the header declares
// holds these.
template <typename Item>
class Writer final : public grpc::ServerWriteReactor<Item> {
 public:
  using Done = std::function<void(Writer*)>;

  explicit Writer(Done on_done) : on_done_(std::move(on_done)) {}

  // The write buffer must stay alive until OnWriteDone, so the item is copied into current_ rather
  // than passed through.
  void offer(const Item& item) {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    if (writing_) {
      // Overwriting drops any older waiting item, so a slow stream skips to the newest.
      pending_ = item;
      return;
    }
    current_ = item;
    writing_ = true;
    this->StartWrite(&current_);
  }

  void end() {
    std::lock_guard lock(mutex_);
    finish(grpc::Status::OK);
  }

  // A requested finish takes priority over a waiting item, so items offered after end() are never
  // sent.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) {
      finish(grpc::Status::CANCELLED);
      return;
    }
    if (finish_status_) {
      finish(*finish_status_);
    } else if (pending_) {
      current_ = std::move(*pending_);
      pending_.reset();
      writing_ = true;
      this->StartWrite(&current_);
    }
  }

  void OnCancel() override {
    std::lock_guard lock(mutex_);
    finish(grpc::Status::CANCELLED);
  }

  // The Hub's callback erases this writer under the Hub mutex before the delete, so a concurrent
  // publish, which iterates under that same mutex, cannot reach the freed writer.
  void OnDone() override {
    on_done_(this);
    delete this;
  }

 private:
  // Under `mutex_`. Waits for a write in flight to complete first.
  void finish(const grpc::Status& status) {
    // finishing_ makes Finish happen at most once, even if end, cancel and a failed write all
    // arrive.
    if (finishing_) return;
    // With a write in flight, the status is stored, and OnWriteDone calls finish again once
    // writing_ is false.
    if (writing_) {
      finish_status_ = status;
      return;
    }
    finishing_ = true;
    this->Finish(status);
  }

  Done on_done_;
  std::mutex mutex_;
  Item current_;
  std::optional<Item> pending_;
  std::optional<grpc::Status> finish_status_;
  bool writing_ = false;
  bool finishing_ = false;
};

// All members are guarded by mutex. Every Writer's done callback holds a shared_ptr to the Hub, so
// the Hub outlives the server object until the last stream is done.
struct ComputeNodeServer::Hub {
  mutable std::mutex mutex;
  std::set<Writer<navigation::GpsUpdate>*> gps_streams;
  std::set<Writer<navigation::VehicleTelemetryUpdate>*> vehicle_streams;
  std::optional<navigation::GpsUpdate> last_gps;
  std::optional<navigation::VehicleTelemetryUpdate> last_vehicle;

  // These overloads are chosen by a null pointer of the item type, so the templates below reach
  // the right set and stored item without naming them.
  auto& streams(const navigation::GpsUpdate*) { return gps_streams; }
  auto& streams(const navigation::VehicleTelemetryUpdate*) { return vehicle_streams; }
  auto& last(const navigation::GpsUpdate*) { return last_gps; }
  auto& last(const navigation::VehicleTelemetryUpdate*) { return last_vehicle; }

  template <typename Item>
  void publish(const Item& item) {
    std::lock_guard lock(mutex);
    last(static_cast<const Item*>(nullptr)) = item;
    for (auto* stream : streams(static_cast<const Item*>(nullptr))) stream->offer(item);
  }

  // A new stream starts with the newest item, as a sensor feed would.
  template <typename Item>
  Writer<Item>* open(const std::shared_ptr<Hub>& self) {
    // The writer is built outside the Hub lock. Its callback takes the Hub lock only from OnDone,
    // while the writer's own mutex is not held.
    auto* writer = new Writer<Item>([self](Writer<Item>* done) {
      std::lock_guard lock(self->mutex);
      self->streams(static_cast<const Item*>(nullptr)).erase(done);
    });
    // Inserting and offering the newest item under one lock means a concurrent publish comes
    // either before (and is the newest) or after (and reaches this writer), never between.
    std::lock_guard lock(mutex);
    streams(static_cast<const Item*>(nullptr)).insert(writer);
    if (const auto& newest = last(static_cast<const Item*>(nullptr))) writer->offer(*newest);
    return writer;
  }

  // Writers stay in the sets until their OnDone runs. end() on a writer with a write in flight
  // only stores OK for later.
  void end_all() {
    std::lock_guard lock(mutex);
    for (auto* stream : gps_streams) stream->end();
    for (auto* stream : vehicle_streams) stream->end();
  }
};

// Each call gets a fresh writer from the shared Hub. The request message is not read.
class GpsService final : public navigation::GpsService::CallbackService {
 public:
  explicit GpsService(std::shared_ptr<ComputeNodeServer::Hub> hub) : hub_(std::move(hub)) {}
  grpc::ServerWriteReactor<navigation::GpsUpdate>* StreamGps(grpc::CallbackServerContext*,
                                                             const navigation::StreamGpsRequest*) override {
    return hub_->open<navigation::GpsUpdate>(hub_);
  }

 private:
  std::shared_ptr<ComputeNodeServer::Hub> hub_;
};

class VehicleService final : public navigation::VehicleTelemetryService::CallbackService {
 public:
  explicit VehicleService(std::shared_ptr<ComputeNodeServer::Hub> hub) : hub_(std::move(hub)) {}
  grpc::ServerWriteReactor<navigation::VehicleTelemetryUpdate>* StreamVehicleTelemetry(
      grpc::CallbackServerContext*, const navigation::StreamVehicleTelemetryRequest*) override {
    return hub_->open<navigation::VehicleTelemetryUpdate>(hub_);
  }

 private:
  std::shared_ptr<ComputeNodeServer::Hub> hub_;
};

// Splits on ';' and then on the first ','. For example, "52.5,13.4;48.1,11.6" gives two points. A
// trailing ';' ends the loop, while an empty pair such as in ";;" fails. Empty text fails the
// two-point check.
common::Result<std::vector<Point>> parse_polyline(std::string_view text) {
  std::vector<Point> points;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view pair = text.substr(0, end);
    const auto comma = pair.find(',');
    if (comma == std::string_view::npos) return common::fail("expected lat,lon but found {:?}", pair);
    const auto lat = parse_double(pair.substr(0, comma));
    const auto lon = parse_double(pair.substr(comma + 1));
    if (!lat || !lon || std::abs(*lat) > 90.0 || std::abs(*lon) > 180.0) {
      return common::fail("invalid point {:?}", pair);
    }
    points.push_back({*lat, *lon});
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  if (points.size() < 2) return common::fail("a polyline needs at least two points");
  return points;
}

double charge_following_plan(std::span<const PlannedCharge> planned, double start_soc_percent,
                             double consumption_factor, double along_m) {
  double soc_percent = start_soc_percent;
  for (std::size_t i = 1; i < planned.size(); ++i) {
    const PlannedCharge& from = planned[i - 1];
    const PlannedCharge& to = planned[i];
    // Strict '>' so that at exactly a stop's distance the loop goes on and applies the stop's
    // charge.
    if (to.along_m > along_m) {
      // At or before the segment's start, nothing is spent in this segment.
      if (along_m > from.along_m) {
        const double share = (along_m - from.along_m) / (to.along_m - from.along_m);
        soc_percent -= consumption_factor * (from.soc_percent - to.soc_percent) * share;
      }
      break;
    }
    // Two points at one distance with another charge are a stop; with the
    // same charge, a road of no length.
    if (to.along_m == from.along_m) {
      // A stop sets the charge outright, discarding the factor-scaled difference built up so far.
      // For example, a stop (10000, 60)→(10000, 90) gives 90 even if the car arrived with 56.
      if (to.soc_percent != from.soc_percent) soc_percent = to.soc_percent;
    } else {
      soc_percent -= consumption_factor * (from.soc_percent - to.soc_percent);
    }
  }
  return soc_percent;
}

// Distance is speed/3.6·elapsed, so 36 km/h for 100 s is 1000 m. Negative speed or time counts as
// zero. arrived starts true with the last point and is cleared only when the distance ends inside
// a segment.
DriveState drive_state(const DriveSettings& settings, double elapsed_s) {
  DriveState state;
  const auto& line = settings.polyline;
  // Road metres are used only when there is one per polyline point; any other count falls back to
  // haversine.
  const bool road_metres = settings.point_along_m.size() == line.size();
  const double speed_kmh = std::max(settings.speed_kmh, 0.0);
  double to_go_m = speed_kmh / 3.6 * std::max(elapsed_s, 0.0);
  double driven_m = 0.0;
  state.arrived = true;
  if (!line.empty()) state.position = line.back();
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const Point& a = line[i];
    const Point& b = line[i + 1];
    const double length_m = road_metres ? settings.point_along_m[i + 1] - settings.point_along_m[i]
                                        : common::haversine_m(a.latitude, a.longitude, b.latitude, b.longitude);
    // The heading is the bearing of the last segment reached, so an arrived car keeps the final
    // segment's heading.
    state.heading_deg = common::initial_bearing_deg(a.latitude, a.longitude, b.latitude, b.longitude);
    if (to_go_m < length_m) {
      // Position is interpolated linearly in latitude and longitude by the share of the segment's
      // length. The guard avoids dividing by a zero length.
      const double t = length_m > 0.0 ? to_go_m / length_m : 0.0;
      state.position = {a.latitude + t * (b.latitude - a.latitude), a.longitude + t * (b.longitude - a.longitude)};
      driven_m += to_go_m;
      state.arrived = false;
      break;
    }
    to_go_m -= length_m;
    driven_m += length_m;
  }
  state.speed_kmh = state.arrived ? 0.0 : speed_kmh;
  state.driven_km = driven_m / 1000.0;
  if (!settings.planned_charge.empty()) {
    state.soc_percent = charge_following_plan(settings.planned_charge, settings.start_soc_percent,
                                              settings.consumption_factor, driven_m);
  } else {
    // Linear case, for example 15 km × 150 Wh/km × 1.0 = 2.25 kWh, which is 3.75% of 60 kWh, so 80
    // becomes 76.25. A non-positive battery size spends nothing.
    const double used_kwh = state.driven_km * settings.consumption_wh_per_km * settings.consumption_factor / 1000.0;
    state.soc_percent =
        settings.start_soc_percent - (settings.battery_kwh > 0.0 ? used_kwh / settings.battery_kwh * 100.0 : 0.0);
  }
  // Both charge models can overshoot, for example a long drive or a plan stop above 100, so the
  // result is kept within 0–100.
  state.soc_percent = std::clamp(state.soc_percent, 0.0, 100.0);
  state.odometer_km = settings.start_odometer_km + state.driven_km;
  return state;
}

// The satellite count and accuracy are fixed values, not derived from the state.
navigation::GpsUpdate gps_update(const DriveState& state, std::int64_t now_unix_ms) {
  navigation::GpsUpdate item;
  item.mutable_position()->set_latitude(state.position.latitude);
  item.mutable_position()->set_longitude(state.position.longitude);
  item.set_speed_kmh(state.speed_kmh);
  item.set_direction_degrees(state.heading_deg);
  item.set_timestamp(now_unix_ms);
  item.set_satellite_count(9);
  item.set_accuracy_meters(3.0);
  item.set_distance_driven_km(state.driven_km);
  return item;
}

navigation::VehicleTelemetryUpdate vehicle_update(const DriveSettings& settings, const DriveState& state,
                                                  std::int64_t now_unix_ms) {
  navigation::VehicleTelemetryUpdate item;
  item.set_source_ok(true);
  item.set_received_at_unix_ms(now_unix_ms);
  item.set_soc_percent(state.soc_percent);
  item.set_odometer_km(state.odometer_km);
  item.set_odometer_fused_km(state.odometer_km);
  item.set_vehicle_speed_kmh(state.speed_kmh);
  // Wh/km × km/h gives W, so 50 km/h × 150 Wh/km is 7.5 kW, and at the fixed 400 V that is 18.75
  // A. Power and trip energy use consumption_wh_per_km without the consumption factor.
  const double power_kw = state.speed_kmh * settings.consumption_wh_per_km / 1000.0;
  item.set_instant_power_kw(power_kw);
  item.set_pack_voltage_v(400.0);
  item.set_pack_current_a(power_kw * 1000.0 / 400.0);
  const double left_kwh = state.soc_percent / 100.0 * settings.battery_kwh;
  // For example, 80% of 60 kWh is 48 kWh, which at 150 Wh/km gives 320 km. A non-positive
  // consumption reports zero range.
  item.set_range_km(settings.consumption_wh_per_km > 0.0 ? left_kwh * 1000.0 / settings.consumption_wh_per_km : 0.0);
  item.set_trip_energy_kwh(state.driven_km * settings.consumption_wh_per_km / 1000.0);
  item.set_ignition_on(true);
  item.set_ambient_outdoor_c(18.0);
  return item;
}

// The Hub is created before the services because both hold it, and it must exist before any stream
// can open. BuildAndStart writes the bound port into port_.
common::Result<std::unique_ptr<ComputeNodeServer>> ComputeNodeServer::start(const std::string& address) {
  std::unique_ptr<ComputeNodeServer> node(new ComputeNodeServer());
  node->hub_ = std::make_shared<Hub>();
  node->gps_ = std::make_unique<GpsService>(node->hub_);
  node->vehicle_ = std::make_unique<VehicleService>(node->hub_);
  grpc::ServerBuilder builder;
  // gRPC sets SO_REUSEPORT by default: a second node on the same port would
  // bind too and share the router's subscriptions with the first one.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &node->port_);
  builder.RegisterService(node->gps_.get());
  builder.RegisterService(node->vehicle_.get());
  node->server_ = builder.BuildAndStart();
  // A port of 0 after building means the address could not be bound, even if a server object came
  // back.
  if (!node->server_ || node->port_ == 0) {
    return common::fail("cannot serve on {}: the address is in use or not a local address", address);
  }
  return node;
}

ComputeNodeServer::~ComputeNodeServer() {
  // A node whose start failed has no server and never opened a stream.
  if (!server_) return;
  // Streams are ended before Shutdown so they finish with OK. Shutdown then cancels whatever is
  // still open after one second, and Wait blocks until the server has stopped.
  hub_->end_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

void ComputeNodeServer::publish(const navigation::GpsUpdate& item) {
  hub_->publish(item);
}

void ComputeNodeServer::publish(const navigation::VehicleTelemetryUpdate& item) {
  hub_->publish(item);
}

// A stream is counted until its OnDone erases it, so recently ended streams may still be included.
std::size_t ComputeNodeServer::open_streams() const {
  std::lock_guard lock(hub_->mutex);
  return hub_->gps_streams.size() + hub_->vehicle_streams.size();
}

}  // namespace sim_node
