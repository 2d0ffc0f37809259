// Navigation sessions of the real server binary, called with a real gRPC
// client, while a fake compute node in this process streams a drive along
// the route.

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../nav/fake_compute_node.hpp"
#include "common/geo.hpp"
#include "graph_writer/graph_writer.hpp"
#include "navigation.pb.h"
#include "orven_router.grpc.pb.h"
#include "process.hpp"
#include "spine_writer/spine_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orven_router::NavigationUpdate;
using orven_router::OrvenEvRoutingService;

using e2e::kServer;
// Full method names under which the fake compute node is given serialized messages for the
// server's GPS and vehicle telemetry streams.
const std::string kGps = "/navigation.GpsService/StreamGps";
const std::string kVehicle = "/navigation.VehicleTelemetryService/StreamVehicleTelemetry";

// The route: 0.009 degrees north from A, then 0.009 degrees east to C.
constexpr double kLatA = 45.0, kLonA = 7.0;
// B keeps A's longitude and C keeps B's latitude, so the route is two straight legs meeting at B,
// where the right turn sits.
constexpr double kLatB = 45.009, kLonB = 7.0;
constexpr double kLatC = 45.009, kLonC = 7.009;

// The expected remaining distances in the tests come from these same haversine lengths, so they
// match the server's figures to well within the 1 m tolerance used below.
double leg_ab_m() {
  return common::haversine_m(kLatA, kLonA, kLatB, kLonB);
}
double leg_bc_m() {
  return common::haversine_m(kLatB, kLonB, kLatC, kLonC);
}

// A hand-made route stands in for planning: three polyline points, one leg, 180 s and 250 Wh,
// state of charge 80 % to 76 %, a right turn at B and an arrival at the end.
orven_router::PlanRouteResponse drive_route() {
  orven_router::PlanRouteResponse route;
  route.set_success(true);
  route.set_message("ok");
  for (const auto& [lat, lon] : {std::pair{kLatA, kLonA}, {kLatB, kLonB}, {kLatC, kLonC}}) {
    auto* point = route.add_route_polyline();
    point->set_latitude(lat);
    point->set_longitude(lon);
  }
  // One total feeds the route, its single leg and the arrival maneuver, so all three agree
  // exactly.
  const double total_m = leg_ab_m() + leg_bc_m();
  route.set_total_distance_m(total_m);
  route.set_total_time_s(180);
  route.set_total_energy_wh(250);
  route.set_arrival_soc_percent(76);
  auto* leg = route.add_legs();
  leg->set_distance_m(total_m);
  leg->set_departure_soc_percent(80);
  leg->set_arrival_soc_percent(76);
  auto* turn = route.add_maneuvers();
  turn->set_id(1);
  turn->set_kind(orven_router::MANEUVER_TURN_RIGHT);
  turn->set_distance_along_route_m(leg_ab_m());
  turn->set_street_name("East Street");
  auto* arrive = route.add_maneuvers();
  arrive->set_id(2);
  arrive->set_kind(orven_router::MANEUVER_ARRIVE);
  arrive->set_distance_along_route_m(total_m);
  return route;
}

// Only the position matters to the checks; the speed is a fixed 50 km/h.
std::string gps_at(double lat, double lon) {
  navigation::GpsUpdate item;
  item.mutable_position()->set_latitude(lat);
  item.mutable_position()->set_longitude(lon);
  item.set_speed_kmh(50);
  return item.SerializeAsString();
}

// Carries only the state of charge, which progress updates report once it reaches the session.
std::string vehicle_with_soc(double soc_percent) {
  navigation::VehicleTelemetryUpdate item;
  item.set_soc_percent(soc_percent);
  return item.SerializeAsString();
}

// A 4 x 4 street grid: the server needs a road graph and an overlay to start,
// though navigation never routes.
void write_data(const fs::path& graph, const fs::path& overlay) {
  graph_writer::GridGraphOptions options;
  options.rows = 4;
  options.cols = 4;
  const graph_writer::GraphSpec spec = graph_writer::grid_graph(options);
  ASSERT_TRUE(graph_writer::write_graph_file(graph.string(), spec));
  spine_writer::OverlayContent content;
  content.node_count = static_cast<std::uint32_t>(spec.nodes.size());
  content.edge_count = static_cast<std::uint32_t>(spec.edges.size());
  // Node 15 is the last node of the 4 x 4 grid (4 * 4 - 1), so the two clusters sit in opposite
  // corners.
  content.clusters = {{45.0f, 7.0f, {0}}, {45.003f, 7.003f, {15}}};
  content.candidates = {{0, 15, 800.0f, 60.0f, 800.0f, 0}, {15, 0, 800.0f, 60.0f, 800.0f, 0}};
  content.macro_adjacency = {{{1, 0}}, {{0, 1}}};
  ASSERT_TRUE(spine_writer::write_overlay(overlay, content));
}

// One server and one fake compute node serve every test in the suite; TearDown stops any session
// after each test so the next one starts with none.
class NavigationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("orven-nav-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write_data(dir_ / "graph.bin", dir_ / "overlay.bin");
    // The fake node must exist before the server starts, because its URI is one of the server's
    // arguments.
    node_ = std::make_unique<nav_test::FakeComputeNode>();
    const int port = e2e::free_loopback_port();
    log_ = (dir_ / "server.log").string();
    server_ = std::make_unique<e2e::RunningProcess>(
        std::vector<std::string>{kServer, "--listen", "127.0.0.1:" + std::to_string(port), "--allow-missing-can",
                                 "--spine-global-graph", (dir_ / "graph.bin").string(), "--spine-overlay",
                                 (dir_ / "overlay.bin").string(), "--compute-node", node_->uri()},
        e2e::Env{{"NO_COLOR", "1"}, {"ORVEN_WORKER_THREADS", "2"}}, log_, (dir_ / "server.err").string());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() + 60s))
        << e2e::read_file(log_) << e2e::read_file((dir_ / "server.err").string());
  }
  // Closes the channel first, then stops the server while the fake node it streams from is still
  // running.
  static void TearDownTestSuite() {
    channel_.reset();
    server_.reset();
    node_.reset();
    fs::remove_all(dir_);
  }

  // Its status is ignored, since a test may already have stopped the session.
  void TearDown() override { stop_navigation(); }

  // Each call gets a fresh stub over the shared channel.
  static std::unique_ptr<OrvenEvRoutingService::Stub> stub() { return OrvenEvRoutingService::NewStub(channel_); }

  // A navigation call; the deadline only keeps a broken server from hanging
  // the test.
  struct Navigation {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<NavigationUpdate>> reader;

    std::optional<NavigationUpdate> next() {
      NavigationUpdate update;
      // An empty result means the stream ended, whether normally or with an error.
      if (!reader->Read(&update)) return std::nullopt;
      return update;
    }
    // Reads to the end of the stream and returns its status.
    grpc::Status finish() {
      NavigationUpdate ignored;
      // Drains every remaining update so that Finish is called only after Read has returned false.
      while (reader->Read(&ignored)) {
      }
      return reader->Finish();
    }
  };

  static std::unique_ptr<Navigation> start_navigation(const orven_router::PlanRouteResponse& route) {
    auto call = std::make_unique<Navigation>();
    // The deadline applies to the whole stream, not to each read.
    call->context.set_deadline(std::chrono::system_clock::now() + 120s);
    orven_router::StartNavigationRequest request;
    *request.mutable_initial_route() = route;
    call->reader = stub()->StartNavigation(&call->context, request);
    return call;
  }

  static grpc::Status stop_navigation() {
    grpc::ClientContext context;
    google::protobuf::Empty answer;
    return stub()->StopNavigation(&context, orven_router::StopNavigationRequest(), &answer);
  }

  // Searching again from at + 1 also counts overlapping matches. The log is shared by every test
  // in the suite, so tests compare counts taken before and after.
  static std::size_t log_count(const std::string& text) {
    const std::string log = e2e::read_file(log_);
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  // Reads updates until one satisfies `wanted` (updates come at least once a
  // second); nullopt when the stream ends first or 60 updates pass.
  static std::optional<NavigationUpdate> read_until(Navigation& call,
                                                    const std::function<bool(const NavigationUpdate&)>& wanted) {
    // With at least one update a second, 60 reads bound the wait to about a minute.
    for (int i = 0; i < 60; ++i) {
      auto update = call.next();
      if (!update) return std::nullopt;
      if (wanted(*update)) return update;
    }
    return std::nullopt;
  }

  static inline fs::path dir_;
  static inline std::string log_;
  static inline std::unique_ptr<nav_test::FakeComputeNode> node_;
  static inline std::unique_ptr<e2e::RunningProcess> server_;
  static inline std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(NavigationTest, ProgressFollowsTheDrive) {
  const double total_m = leg_ab_m() + leg_bc_m();
  // The vehicle value is queued before the first fix so that the drive below already has it.
  node_->push(kVehicle, vehicle_with_soc(77.5));
  node_->push(kGps, gps_at(kLatA, kLonA));

  auto call = start_navigation(drive_route());
  const auto first = call->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->update_kind(), orven_router::NAVIGATION_UPDATE_PROGRESS);
  // Before any telemetry is applied, the first update repeats the route's own figures: the full
  // distance, 180 s, a departure charge of 80 % and the first maneuver.
  EXPECT_EQ(first->remaining_distance_m(), total_m);
  EXPECT_EQ(first->remaining_time_s(), 180.0);
  EXPECT_EQ(first->current_soc_percent(), 80.0);
  EXPECT_EQ(first->predicted_arrival_soc_percent(), 76.0);
  EXPECT_EQ(first->message(), "Turn right onto East Street");
  EXPECT_EQ(first->next_maneuver_id(), 1u);
  EXPECT_EQ(first->maneuvers_size(), 2);

  // The vehicle and GPS values come on streams of their own, so the vehicle
  // value pushed first may still arrive after the first fix: the drive
  // starts once an update carries it.
  ASSERT_TRUE(read_until(*call, [](const NavigationUpdate& u) { return u.current_soc_percent() == 77.5; }));

  // Along A-B and then B-C, each point a quarter of a leg further on.
  struct Point {
    double lat, lon, along_m;
  };
  std::vector<Point> drive;
  // Four points along A-B, the last being B itself, then three along B-C that stop short of C. For
  // q = 2 the point lies at latitude 45.0045, half of A-B along.
  for (int q = 1; q <= 4; ++q) drive.push_back({kLatA + (kLatB - kLatA) * q / 4, kLonA, leg_ab_m() * q / 4});
  for (int q = 1; q <= 3; ++q)
    drive.push_back({kLatB, kLonB + (kLonC - kLonB) * q / 4, leg_ab_m() + leg_bc_m() * q / 4});

  double last_remaining_m = total_m;
  for (const Point& p : drive) {
    node_->push(kGps, gps_at(p.lat, p.lon));
    // Updates for older positions are skipped until one lands within 1 m of this point's remaining
    // distance.
    const double expected_m = total_m - p.along_m;
    const auto update = read_until(
        *call, [&](const NavigationUpdate& u) { return std::abs(u.remaining_distance_m() - expected_m) < 1.0; });
    ASSERT_TRUE(update) << "no update " << expected_m << " m from the end";
    EXPECT_LT(update->remaining_distance_m(), last_remaining_m);
    last_remaining_m = update->remaining_distance_m();
    EXPECT_EQ(update->current_soc_percent(), 77.5);
    // At B, leg_ab_m() * 4 / 4 equals leg_ab_m() exactly, because multiplying and dividing by 4 is
    // exact in binary. The turn therefore counts as passed and the message is already the arrival.
    const bool past_turn = p.along_m >= leg_ab_m();
    EXPECT_EQ(update->message(), past_turn ? "Arrive at destination" : "Turn right onto East Street");
  }

  // A stopped session ends the stream with OK, not with an error.
  ASSERT_TRUE(stop_navigation().ok());
  const grpc::Status status = call->finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
}

TEST_F(NavigationTest, SecondStartEndsTheFirstStreamNormally) {
  auto first = start_navigation(drive_route());
  ASSERT_TRUE(first->next());
  // The count is taken while the first session is running, so the increase checked at the end
  // belongs to the second start.
  const std::size_t cancelled = log_count("Navigation session cancelled");

  auto second = start_navigation(drive_route());
  ASSERT_TRUE(second->next());
  // The first stream is drained after the second has delivered an update; the second start ended
  // it with an OK status.
  const grpc::Status first_status = first->finish();
  EXPECT_TRUE(first_status.ok()) << first_status.error_code() << " " << first_status.error_message();

  // A start without a route is refused and leaves the running session alone.
  grpc::ClientContext context;
  // An empty request carries no initial_route.
  auto no_route = stub()->StartNavigation(&context, orven_router::StartNavigationRequest());
  NavigationUpdate ignored;
  EXPECT_FALSE(no_route->Read(&ignored));
  const grpc::Status invalid = no_route->Finish();
  EXPECT_EQ(invalid.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(invalid.error_message(), "initial_route required");

  // The refused start left the second session running, so it still delivers updates.
  ASSERT_TRUE(second->next());
  EXPECT_EQ(log_count("Navigation session cancelled"), cancelled + 1);
}

TEST_F(NavigationTest, StopNavigationEndsTheStream) {
  auto call = start_navigation(drive_route());
  ASSERT_TRUE(call->next());
  // StopNavigation and then finish: the stream closes with OK.
  ASSERT_TRUE(stop_navigation().ok());
  EXPECT_TRUE(call->finish().ok());
  // A second stop finds the slot empty and answers all the same.
  EXPECT_TRUE(stop_navigation().ok());
}

TEST_F(NavigationTest, CancelledClientEndsTheSession) {
  const std::string closed = "Navigation stream closed by client";
  const std::size_t before = log_count(closed);
  auto call = start_navigation(drive_route());
  ASSERT_TRUE(call->next());
  // Cancelling on the client side makes Finish report CANCELLED locally, whatever the server does.
  call->context.TryCancel();
  EXPECT_EQ(call->finish().error_code(), grpc::StatusCode::CANCELLED);
  // The session learns it at its next update, a second later at most.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (log_count(closed) == before && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log_count(closed), before + 1) << e2e::read_file(log_);
}

}  // namespace
