/*
 * Tests the telemetry subscriber, which runs one streaming call for GPS and one for vehicle
 * telemetry against a compute node and merges their items into a shared VehicleSnapshot read
 * through a handle. Each test scripts a FakeComputeNode per RPC path, starts a subscriber with
 * short waits, and then waits, with a bound, for the snapshot or the captured log lines to reach
 * an expected state. Endpoint parsing, the fields each stream may overwrite, the order of logged
 * call outcomes, reconnecting while the node is absent or leaves, malformed items and unparsable
 * endpoints are covered.
 */
#include "nav/telemetry_sub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "common/log.hpp"
#include "fake_compute_node.hpp"
#include "navigation.pb.h"
#include "support/eventually.hpp"

namespace nav {
// Lets GoogleTest print a whole snapshot in failure messages and through testing::PrintToString;
// it sits in namespace nav so argument-dependent lookup finds it for nav::VehicleSnapshot.
void PrintTo(const VehicleSnapshot& s, std::ostream* os) {
  *os << "{lat " << s.latitude << " lon " << s.longitude << " speed " << s.gps_speed_kmh << " dir "
      << s.direction_degrees << " alt " << s.altitude_meters << " ts " << s.gps_timestamp << " soc " << s.soc_percent
      << " V " << s.pack_voltage_v << " A " << s.pack_current_a << " v " << s.vehicle_speed_kmh << " kW "
      << s.instant_power_kw << " range " << s.range_km << " odo " << s.odometer_km << " fused " << s.odometer_fused_km
      << " trip " << s.trip_energy_kwh << " rx " << s.received_at_unix_ms << " ambient " << s.ambient_outdoor_c
      << " charging " << s.is_charging << " ignition " << s.ignition_on << " ok " << s.source_ok << " vehicle "
      << s.has_vehicle_telemetry << "}";
}
}  // namespace nav

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using common::log::Capture;
using nav::TelemetryHandle;
using nav::TelemetrySubscriber;
using nav::TelemetryWaits;
using nav::VehicleSnapshot;
using nav_test::FakeComputeNode;
using nav_test::finished;
using nav_test::held_open;
using nav_test::refused;

// Full gRPC method paths; the fake node keys its scripts and its recorded requests by these
// strings.
const std::string kGps = "/navigation.GpsService/StreamGps";
const std::string kVehicle = "/navigation.VehicleTelemetryService/StreamVehicleTelemetry";
// Exact request bytes the subscriber must send on every stream call; the explicit length of 9
// keeps the embedded zero bytes, which a plain C-string constructor would stop at.
const std::string kRequest("\x09\x00\x00\x00\x00\x00\x00\xF0\x3F", 9);
// Both waits are short so the reconnect and retry loops run many rounds within a single test.
constexpr TelemetryWaits kShortWaits{20ms, 20ms};

// Everything here arrives asynchronously; the bound only keeps a broken build
// from hanging.
bool snapshot_becomes(TelemetryHandle handle, const VehicleSnapshot& expected) {
  // The deadline is taken once, so 20 s bounds the whole wait and not each change.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The snapshot may change several times before it matches, e.g. once per GPS item, so every
  // Changed result leads to a fresh comparison; a timeout or any other result fails.
  while (handle.snapshot() != expected) {
    if (handle.changed_until(give_up) != nav::WaitResult::Changed) return false;
  }
  return true;
}

// Event lines of the subscription whose message starts with `prefix`.
std::vector<std::string> lines(const Capture& capture, std::string_view prefix = {}) {
  // Only lines of the subscriber's own log target count; the default empty prefix matches every
  // message because every string starts with an empty one.
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.target == "orven_router::telemetry_sub" && e.message.starts_with(prefix)) out.push_back(e.line());
  }
  return out;
}

// Exact-line count, used to see how many times a connect or warning line was logged.
std::size_t count(const std::vector<std::string>& all, const std::string& line) {
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

// A nullopt position leaves the position submessage unset, which the subscriber takes as "keep the
// previous latitude and longitude".
std::string gps_item(std::optional<std::pair<double, double>> position, double speed_kmh, double direction_degrees,
                     double altitude_meters, std::int64_t timestamp) {
  navigation::GpsUpdate item;
  if (position) {
    item.mutable_position()->set_latitude(position->first);
    item.mutable_position()->set_longitude(position->second);
  }
  item.set_speed_kmh(speed_kmh);
  item.set_direction_degrees(direction_degrees);
  item.set_altitude_meters(altitude_meters);
  item.set_timestamp(timestamp);
  item.set_satellite_count(9);
  item.set_accuracy_meters(3.5);
  return item.SerializeAsString();
}

// Only the state of charge is set; every other vehicle field arrives at its default and replaces
// what the snapshot held.
std::string soc_item(double soc_percent) {
  navigation::VehicleTelemetryUpdate item;
  item.set_soc_percent(soc_percent);
  return item.SerializeAsString();
}

TEST(TelemetryEndpoint, ParsesHttpUris) {
  struct Case {
    const char* uri;
    const char* target;
  };
  const Case good[] = {
      {"http://127.0.0.1:50051", "dns:///127.0.0.1:50051"},
      {"HTTP://compute-node:50051/", "dns:///compute-node:50051"},
      {"http://[::1]:7000", "dns:///[::1]:7000"},
      {"http://compute.local", "dns:///compute.local:80"},
  };
  for (const auto& c : good) {
    auto endpoint = nav::parse_endpoint(c.uri);
    ASSERT_TRUE(endpoint) << c.uri << ": " << endpoint.error().full();
    EXPECT_EQ(endpoint->grpc_target(), c.target);
  }
  // Rejected: no scheme, https, empty host or port, port 0 or above 65535, a non-numeric port,
  // user info, path, query, a broken or invalid IPv6 literal, a space, two ports and text after
  // the bracket.
  for (const char* bad :
       {"127.0.0.1:50051", "https://node:50051", "://node:1", "http://", "http://:1", "http://node:", "http://node:0",
        "http://node:65536", "http://node:12ab", "http://user@node:1", "http://node:1/api", "http://node:1?x=1",
        "http://[::1", "http://[zz]:1", "http://no de:1", "http://node:1:2", "http://[::1]x"}) {
    EXPECT_FALSE(nav::parse_endpoint(bad)) << bad;
  }
}

TEST(TelemetrySubscription, EachStreamOverwritesOnlyItsOwnFields) {
  FakeComputeNode node;
  // The second GPS item has no position: latitude and longitude stay, the
  // rest is overwritten (direction and altitude with 0).
  node.script(kGps, held_open({gps_item(std::pair{52.52, 13.405}, 48.5, 271.25, 34.0, 1'700'000'000'123),
                               gps_item(std::nullopt, 12.0, 0.0, 0.0, 1'700'000'001'000)}));
  navigation::VehicleTelemetryUpdate full;
  full.set_source_ok(true);
  full.set_received_at_unix_ms(1'700'000'000'500);
  full.set_can_status(4);
  full.set_soc_percent(63.5);
  full.set_pack_voltage_v(398.25);
  full.set_pack_current_a(-12.5);
  full.set_lv_12v_v(12.6);
  full.set_range_km(240.0);
  full.set_trip_energy_kwh(3.75);
  full.set_odometer_km(12345.5);
  full.set_odometer_fused_km(12345.625);
  full.set_vehicle_speed_kmh(47.0);
  full.set_is_charging(true);
  full.set_ignition_on(true);
  full.set_doors_open(2);
  full.set_ambient_outdoor_c(18.5);
  full.set_instant_power_kw(21.25);
  // Held open after its one item, so this vehicle call stays connected until the test ends it.
  node.script(kVehicle, held_open({full.SerializeAsString()}));

  // Streaming starts in the constructor; no further call is needed.
  TelemetrySubscriber subscriber(node.uri(), kShortWaits);
  VehicleSnapshot expected;
  expected.latitude = 52.52;
  expected.longitude = 13.405;
  expected.gps_speed_kmh = 12.0;
  expected.gps_timestamp = 1'700'000'001'000;
  expected.soc_percent = 63.5;
  expected.pack_voltage_v = 398.25;
  expected.pack_current_a = -12.5;
  expected.vehicle_speed_kmh = 47.0;
  expected.instant_power_kw = 21.25;
  expected.range_km = 240.0;
  expected.odometer_km = 12345.5;
  expected.odometer_fused_km = 12345.625;
  expected.trip_energy_kwh = 3.75;
  expected.received_at_unix_ms = 1'700'000'000'500;
  expected.ambient_outdoor_c = 18.5;
  expected.is_charging = true;
  expected.ignition_on = true;
  expected.source_ok = true;
  expected.has_vehicle_telemetry = true;
  ASSERT_TRUE(snapshot_becomes(subscriber.handle(), expected))
      << testing::PrintToString(subscriber.handle().snapshot());

  // The next vehicle call carries only the state of charge: the other
  // vehicle fields fall back to 0, the GPS fields stay.
  node.script(kVehicle, held_open({soc_item(55.0)}));
  // Ending the held-open call makes the subscriber reconnect, and the new call is served by the
  // script queued just above.
  node.finish_open_calls(kVehicle);
  VehicleSnapshot only_soc;
  only_soc.latitude = 52.52;
  only_soc.longitude = 13.405;
  only_soc.gps_speed_kmh = 12.0;
  only_soc.gps_timestamp = 1'700'000'001'000;
  only_soc.soc_percent = 55.0;
  only_soc.has_vehicle_telemetry = true;
  ASSERT_TRUE(snapshot_becomes(subscriber.handle(), only_soc))
      << testing::PrintToString(subscriber.handle().snapshot());

  // The GPS call never ended, so it was opened once; the vehicle path was opened twice, once per
  // connection, each with the same request bytes.
  EXPECT_EQ(node.requests(kGps), std::vector<std::string>{kRequest});
  EXPECT_EQ(node.requests(kVehicle), (std::vector<std::string>{kRequest, kRequest}));
}

TEST(TelemetrySubscription, LogsEachCallOutcomeInOrder) {
  FakeComputeNode node;
  // The second GPS call delivers one item and ends too, so two ended warnings and three GPS
  // connections are expected, while the refused vehicle call is followed by one connection.
  node.script(kGps, finished());  // Trailers-Only OK: a stream that ends at once
  node.script(kGps, finished({gps_item(std::nullopt, 1.0, 0.0, 0.0, 0)}));
  node.script(kVehicle, refused(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no telemetry here")));
  Capture capture;
  TelemetrySubscriber subscriber(node.uri(), kShortWaits);

  const std::string gps_connected = "INFO orven_router::telemetry_sub: GPS stream connected to " + node.uri();
  const std::string vehicle_connected =
      "INFO orven_router::telemetry_sub: Vehicle telemetry stream connected to " + node.uri();
  // Waits only for the counts; the order of the lines is checked afterwards.
  ASSERT_TRUE(eventually(
      [&] { return count(lines(capture), gps_connected) == 3 && count(lines(capture), vehicle_connected) == 1; }));
  const std::string gps_ended = "WARN orven_router::telemetry_sub: GPS stream ended, reconnecting…";
  EXPECT_EQ(lines(capture, "GPS"),
            (std::vector<std::string>{gps_connected, gps_ended, gps_connected, gps_ended, gps_connected}));
  EXPECT_EQ(lines(capture, "Vehicle"),
            (std::vector<std::string>{"WARN orven_router::telemetry_sub: Vehicle telemetry stream RPC failed: "
                                      "status: UNIMPLEMENTED, message: \"no telemetry here\"",
                                      vehicle_connected}));
  // A refused RPC on a reachable node is logged as a stream failure, never as a connect failure.
  EXPECT_TRUE(lines(capture, "telemetry connect to " + node.uri()).empty());
  // The item of the second GPS call stays in the snapshot after its stream ended.
  EXPECT_EQ(subscriber.handle().snapshot().gps_speed_kmh, 1.0);
}

TEST(TelemetrySubscription, RidesOutAComputeNodeThatIsDownOrGoesAway) {
  // With nothing listening on this port every connect fails, producing the TRANSIENT_FAILURE line.
  const int port = nav_test::unused_port();
  const std::string uri = "http://127.0.0.1:" + std::to_string(port);
  const std::string connect_failed = "WARN orven_router::telemetry_sub: telemetry connect to " + uri +
                                     ": connection failed (channel state " + "TRANSIENT_FAILURE)";
  Capture capture;
  TelemetrySubscriber subscriber(uri, kShortWaits);
  // Before any item arrives the snapshot equals a default-constructed one.
  EXPECT_EQ(subscriber.handle().snapshot(), VehicleSnapshot{});
  // Both tasks keep trying.
  ASSERT_TRUE(eventually([&] { return count(lines(capture), connect_failed) >= 4; }));

  VehicleSnapshot soc_42;
  soc_42.soc_percent = 42.0;
  soc_42.has_vehicle_telemetry = true;
  {
    FakeComputeNode node(port);
    node.script(kVehicle, held_open({soc_item(42.0)}));
    ASSERT_TRUE(snapshot_becomes(subscriber.handle(), soc_42));
  }
  const std::string vehicle_ended = "WARN orven_router::telemetry_sub: Vehicle telemetry stream ended, reconnecting…";
  // At least two connect failures after the ended line show that retries go on once the node has
  // gone.
  ASSERT_TRUE(eventually([&] {
    const auto all = lines(capture);
    const auto ended = std::find(all.begin(), all.end(), vehicle_ended);
    return ended != all.end() && std::count(ended, all.end(), connect_failed) >= 2;
  }));
  // Losing the node leaves the last received values in place.
  EXPECT_EQ(subscriber.handle().snapshot(), soc_42);

  VehicleSnapshot soc_43;
  soc_43.soc_percent = 43.0;
  soc_43.has_vehicle_telemetry = true;
  // A new node on the same port lets the vehicle loop connect again and deliver 43.
  FakeComputeNode node(port);
  node.script(kVehicle, held_open({soc_item(43.0)}));
  ASSERT_TRUE(snapshot_becomes(subscriber.handle(), soc_43));

  const std::string vehicle_connected =
      "INFO orven_router::telemetry_sub: Vehicle telemetry stream connected to " + uri;
  // A reconnect may still reach the first node while it shuts down, which
  // adds a call that opens and ends; the sequence begins and ends the same.
  const auto vehicle = lines(capture, "Vehicle");
  // Only the first two and the last vehicle lines are fixed, since the lines in between vary with
  // timing.
  ASSERT_GE(vehicle.size(), 3u);
  EXPECT_EQ(vehicle[0], vehicle_connected);
  EXPECT_EQ(vehicle[1], vehicle_ended);
  EXPECT_EQ(vehicle.back(), vehicle_connected);
}

TEST(TelemetrySubscription, MalformedItemEndsTheStreamAndKeepsEarlierValues) {
  FakeComputeNode node;
  // The middle item is bytes the GpsUpdate parser rejects; the stream ends there, so the third
  // item is never applied.
  node.script(kGps, held_open({gps_item(std::pair{1.0, 2.0}, 0.0, 0.0, 0.0, 0), std::string("\x10\x05", 2),
                               gps_item(std::pair{3.0, 4.0}, 0.0, 0.0, 0.0, 0)}));
  Capture capture;
  TelemetrySubscriber subscriber(node.uri(), kShortWaits);

  const std::string connected = "INFO orven_router::telemetry_sub: GPS stream connected to " + node.uri();
  // Two connections: the first call, then the reconnect after the malformed item.
  ASSERT_TRUE(eventually([&] { return count(lines(capture), connected) == 2; }));
  EXPECT_EQ(lines(capture, "GPS"), (std::vector<std::string>{
                                       connected,
                                       "WARN orven_router::telemetry_sub: GPS stream ended, reconnecting…",
                                       connected,
                                   }));
  const auto snapshot = subscriber.handle().snapshot();
  // Latitude and longitude still come from the first item.
  EXPECT_EQ(snapshot.latitude, 1.0);
  EXPECT_EQ(snapshot.longitude, 2.0);
}

TEST(TelemetrySubscription, UnparsableEndpointIsRetriedAfterEveryConnectWait) {
  Capture capture;
  // A host and port without a scheme fail parsing, and each retry after the connect wait logs the
  // same warning.
  TelemetrySubscriber subscriber("127.0.0.1:50051", kShortWaits);
  const std::string invalid =
      "WARN orven_router::telemetry_sub: telemetry invalid URI 127.0.0.1:50051: missing scheme (expected "
      "http://host:port)";
  // At least four warnings show parsing is retried again and again rather than given up.
  ASSERT_TRUE(eventually([&] { return count(lines(capture), invalid) >= 4; }));
}

TEST(TelemetrySubscription, StartReturnsAtOnceWithAnAllZeroSnapshot) {
  // The loops outlive the test: long waits keep them asleep (and quiet) while
  // the process exits.
  Capture capture;
  // Returns at once; the 24-hour waits keep both loops asleep after their first failed parse.
  auto handle = nav::start_telemetry_subscriber("not a uri", TelemetryWaits{24h, 24h});
  EXPECT_EQ(handle.snapshot(), VehicleSnapshot{});
  // No write has happened yet, so a zero-length wait times out.
  EXPECT_EQ(handle.changed_for(0ms), nav::WaitResult::TimedOut);
  // Exactly two lines, one from each of the two loops, before both go to sleep.
  ASSERT_TRUE(eventually([&] { return lines(capture, "telemetry invalid URI not a uri: ").size() == 2; }));
}

}  // namespace
