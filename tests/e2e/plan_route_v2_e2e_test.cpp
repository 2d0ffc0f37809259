// PlanRouteV2 through the real server binary and a real gRPC client, on a
// generated region: a trip long enough to need charging, the car profile's
// route-only answer, and the state of charge taken from the compute node.

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "charger_writer/charger_writer.hpp"
#include "common/geo.hpp"
#include "fake_compute_node.hpp"
#include "graph/graph.hpp"
#include "graph_gen/generator.hpp"
#include "graph_writer/graph_writer.hpp"
#include "navigation.pb.h"
#include "orven_router.grpc.pb.h"
#include "overlay_build/overlay_build.hpp"
#include "planner/snap.hpp"
#include "process.hpp"
#include "spine_writer/spine_writer.hpp"

namespace {

namespace fs = std::filesystem;
using orven_router::OrvenEvRoutingService;
using orven_router::PlanRouteRequest;
using orven_router::PlanRouteResponse;

using e2e::kServer;
const std::string kVehicleStream = "/navigation.VehicleTelemetryService/StreamVehicleTelemetry";
const std::string kGpsStream = "/navigation.GpsService/StreamGps";

// A 100 kWh car that charges at CCS chargers up to 100 kW, keeps 10 kWh (10 %)
// and charges to 80 %.
constexpr const char* kVehicleYaml = R"(name: e2e_car
battery_capacity_kwh: 100
min_charge_kwh: 10
charge_target_pct: 0.8
max_charge_power_kw: 100
plug_types: [ccs]
)";

struct Region {
  fs::path dir;
  fs::path graph;
  fs::path overlay;
  fs::path chargers;
  fs::path vehicle;
  graph_gen::Place from;  // two cities 170-270 km apart
  graph_gen::Place to;
  graph_gen::Place near_from;  // the town nearest to `from`
};

// The region: the north of the Alps, from Zürich to München, thin enough that
// its overlay builds in seconds even under the sanitizers, and still with the
// turn restrictions (this seed has some) that make the server search by
// edges. Its two cities some 210 km apart make a trip the car cannot drive
// without a stop.
graph_gen::Options region_options() {
  graph_gen::Options options;
  options.target_nodes = 8'000;
  options.seed = 12;
  options.bbox = {47.0, 8.0, 48.5, 12.0};
  return options;
}

// The overlay is most of the region's cost; these are the options to tune.
overlay_build::Options overlay_options() {
  overlay_build::Options options;
  options.threads = 2;
  return options;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A CCS charger beside every 10th local-road node: wherever a route goes, a
// charger is never far.
std::vector<store::ChargerOverlayRecord> chargers_along_roads(const graph::MappedGraph& graph) {
  std::vector<store::ChargerOverlayRecord> records;
  for (std::uint32_t node = 0; node < graph.node_count(); node += 10) {
    if (!planner::is_local_node(graph, node)) continue;
    const auto [lat, lon] = graph.node_lat_lon(node);
    store::ChargerOverlayRecord r;
    r.id = static_cast<std::int64_t>(records.size()) + 1;
    r.source = "e2e";
    r.lat = lat + 0.0004;  // about 45 m off the road
    r.lon = lon;
    r.power_kw = 150.0f;
    r.connector_offers = {{"ccs", 2, 150.0f}};
    r.operator_ = "Corridor";
    r.plug_types = "ccs";
    r.is_fast_dc = true;
    records.push_back(std::move(r));
  }
  return records;
}

// The region is costly to make (building its overlay above all, and many
// times over under the sanitizers), and ctest runs every test in a process of
// its own. So it is made once per build of this program and kept in the
// build folder: a program newer than the region (its generators may have
// changed) makes it anew. A lock keeps test processes that start together
// from making it twice.
fs::path region_dir() {
  return fs::path(ORVEN_E2E_DATA_DIR) / "plan_route_v2_region";
}

// What make_region finds besides the files, kept beside them: a place a line,
// "<lat> <lon> <name>".
void write_places(const fs::path& path, std::initializer_list<const graph_gen::Place*> places) {
  std::string text;
  for (const graph_gen::Place* p : places) text += fmt::format("{} {} {}\n", p->lat, p->lon, p->name);
  write_text(path, text);
}

void read_places(const fs::path& path, std::initializer_list<graph_gen::Place*> places) {
  std::istringstream in(e2e::read_file(path.string()));
  for (graph_gen::Place* p : places) {
    in >> p->lat >> p->lon;
    in.get();
    std::getline(in, p->name);
  }
  ASSERT_TRUE(in) << path;
}

void generate_region(Region& region) {
  std::error_code ignored;
  fs::remove_all(region.dir, ignored);
  fs::create_directories(region.dir);

  auto generated = graph_gen::generate(region_options());
  EXPECT_TRUE(generated.has_value()) << generated.error().full();
  EXPECT_TRUE(graph_writer::write_graph_file(region.graph.string(), generated->graph).has_value());
  auto graph = graph::MappedGraph::open(region.graph.string());
  EXPECT_TRUE(graph.has_value());
  auto overlay = overlay_build::build(*graph, overlay_options());
  EXPECT_TRUE(overlay.has_value()) << overlay.error().full();
  EXPECT_TRUE(spine_writer::write_overlay(region.overlay, *overlay).has_value());
  EXPECT_TRUE(charger_writer::write_file(region.chargers, chargers_along_roads(*graph)).has_value());
  write_text(region.vehicle, kVehicleYaml);

  // Of the city pairs north of the Alps, the one closest to 220 km apart as
  // the crow flies: a trip across the main ridge on a network this thin
  // would be mostly detour.
  const auto& places = generated->places;
  double best = 1e18;
  const auto north_city = [](const graph_gen::Place& p) {
    return p.kind == graph_gen::PlaceKind::City && p.lat > 47.3;
  };
  for (const auto& a : places) {
    for (const auto& b : places) {
      if (!north_city(a) || !north_city(b)) continue;
      const double off = std::abs(common::haversine_m(a.lat, a.lon, b.lat, b.lon) - 220'000.0);
      if (off < best) {
        best = off;
        region.from = a;
        region.to = b;
      }
    }
  }
  EXPECT_LT(best, 50'000.0) << "no two cities 170-270 km apart";
  best = 1e18;
  for (const auto& p : places) {
    if (p.kind != graph_gen::PlaceKind::Town) continue;
    const double d = common::haversine_m(p.lat, p.lon, region.from.lat, region.from.lon);
    if (d < best) {
      best = d;
      region.near_from = p;
    }
  }
  write_places(region.dir / "places.txt", {&region.from, &region.to, &region.near_from});
}

Region make_region() {
  Region region;
  region.dir = region_dir();
  region.graph = region.dir / "graph.bin";
  region.overlay = region.dir / "overlay.bin";
  region.chargers = region.dir / "chargers.json";
  region.vehicle = region.dir / "e2e_car.yaml";
  const fs::path ready = region.dir.string() + ".ready";
  const int lock = ::open((region.dir.string() + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  std::error_code error;
  const auto program_time = fs::last_write_time(fs::read_symlink("/proc/self/exe"), error);
  const auto ready_time = fs::last_write_time(ready, error);
  if (error || ready_time < program_time) {
    fs::remove(ready, error);
    generate_region(region);
    write_text(ready, "");
  }
  read_places(region.dir / "places.txt", {&region.from, &region.to, &region.near_from});
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return region;
}

const Region& region() {
  static const Region r = make_region();
  return r;
}

// Run by ctest alone, before the tests below (see CMakeLists.txt).
TEST(RegionSetup, RegionIsMade) {
  EXPECT_TRUE(fs::exists(region().graph));
  EXPECT_FALSE(region().to.name.empty());
}

// One server process and a channel to it.
class Server {
 public:
  Server(const std::string& name, std::vector<std::string> extra) {
    const Region& data = region();
    port_ = e2e::free_loopback_port();
    // The region's folder is shared by the test processes: logs of their own.
    const std::string stem = name + "-" + std::to_string(::getpid());
    log_ = (data.dir / (stem + ".log")).string();
    err_ = (data.dir / (stem + ".err")).string();
    std::vector<std::string> args = {kServer,
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--allow-missing-can",
                                     "--spine-global-graph",
                                     data.graph.string(),
                                     "--spine-overlay",
                                     data.overlay.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<e2e::RunningProcess>(args, e2e::Env{{"NO_COLOR", "1"}, {"ORVEN_WORKER_THREADS", "4"}},
                                                     log_, err_);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    up_ = channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60));
  }

  bool up() const { return up_; }
  std::string logs() const { return e2e::read_file(log_) + e2e::read_file(err_); }

  PlanRouteResponse plan(const PlanRouteRequest& request) {
    grpc::ClientContext ctx;
    PlanRouteResponse response;
    const grpc::Status status = OrvenEvRoutingService::NewStub(channel_)->PlanRouteV2(&ctx, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

 private:
  int port_ = 0;
  std::string log_;
  std::string err_;
  std::unique_ptr<e2e::RunningProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  bool up_ = false;
};

PlanRouteRequest trip(const graph_gen::Place& from, const graph_gen::Place& to) {
  PlanRouteRequest request;
  request.mutable_current_position()->set_latitude(from.lat);
  request.mutable_current_position()->set_longitude(from.lon);
  request.mutable_destination()->set_latitude(to.lat);
  request.mutable_destination()->set_longitude(to.lon);
  request.mutable_destination()->set_label(to.name);
  return request;
}

std::string soc_item(double soc_percent) {
  navigation::VehicleTelemetryUpdate item;
  item.set_soc_percent(soc_percent);
  return item.SerializeAsString();
}

// The compute node reports 47.5 %; the server has the vehicle and the chargers.
class EvServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = std::make_unique<nav_test::FakeComputeNode>();
    node_->script(kVehicleStream, nav_test::held_open({soc_item(47.5)}));
    node_->script(kGpsStream, nav_test::held_open());
    const Region& data = region();
    server_ = std::make_unique<Server>(
        "ev", std::vector<std::string>{"--vehicle-yaml", data.vehicle.string(), "--charger-overlay",
                                       data.chargers.string(), "--compute-node", node_->uri()});
    ASSERT_TRUE(server_->up()) << server_->logs();
  }
  static void TearDownTestSuite() {
    server_.reset();
    node_.reset();
  }

  static inline std::unique_ptr<nav_test::FakeComputeNode> node_;
  static inline std::unique_ptr<Server> server_;
};

TEST_F(EvServerTest, ALongTripStopsToChargeAndItsFiguresAddUp) {
  PlanRouteRequest request = trip(region().from, region().to);
  request.set_initial_soc_percent(90.0);
  const PlanRouteResponse r = server_->plan(request);

  ASSERT_TRUE(r.success()) << r.message() << "\n" << server_->logs();
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.route_mode(), orven_router::ROUTE_MODE_SPINE_FIRST);
  // 80 kWh between 90 % and the 10 % reserve, at the region's 0.38 kWh a km,
  // cover about 210 km: not this trip. (The motorway between the two cities
  // runs 145 km without an exit, so no charger on it can be reached from a
  // local road: the car needs the range to cross that stretch after its stop.)
  ASSERT_GT(r.total_distance_m(), 220'000.0);
  ASSERT_GE(r.charge_stops_size(), 1) << server_->logs();
  ASSERT_EQ(r.legs_size(), r.charge_stops_size() + 1);

  double legs_m = 0.0, legs_s = 0.0, legs_wh = 0.0, charge_s = 0.0;
  for (const auto& leg : r.legs()) {
    legs_m += leg.distance_m();
    legs_s += leg.time_s();
    legs_wh += leg.energy_wh();
  }
  double previous_m = 0.0;
  for (int i = 0; i < r.charge_stops_size(); ++i) {
    const auto& stop = r.charge_stops(i);
    SCOPED_TRACE("stop " + std::to_string(i));
    charge_s += stop.charge_time_s();
    EXPECT_GT(stop.distance_along_m(), previous_m);
    previous_m = stop.distance_along_m();
    EXPECT_EQ(stop.station_label(), "Corridor");
    EXPECT_EQ(stop.station_plug_power_kw(), 100.0);  // the vehicle's cap
    EXPECT_FALSE(stop.is_user_requested());
    EXPECT_GT(stop.charge_time_s(), 0.0);
    EXPECT_NEAR(stop.departure_soc_percent(), 80.0, 1e-4);
    EXPECT_GE(stop.arrival_soc_percent(), 10.0 - 1e-9);
    // The leg before the stop ends at its arrival, the one after starts at its departure.
    EXPECT_DOUBLE_EQ(r.legs(i).arrival_soc_percent(), stop.arrival_soc_percent());
    EXPECT_DOUBLE_EQ(r.legs(i + 1).departure_soc_percent(), stop.departure_soc_percent());
    // The profile jumps at the stop: two samples at one distance, arrival then departure.
    bool jump = false;
    for (int k = 1; k < r.soc_profile_size(); ++k) {
      const auto& a = r.soc_profile(k - 1);
      const auto& b = r.soc_profile(k);
      jump = jump || (a.distance_m() == b.distance_m() && a.soc_percent() == stop.arrival_soc_percent() &&
                      b.soc_percent() == stop.departure_soc_percent());
    }
    EXPECT_TRUE(jump);
  }
  EXPECT_NEAR(legs_m, r.total_distance_m(), 1e-6 * r.total_distance_m());
  EXPECT_NEAR(legs_wh, r.total_energy_wh(), 1e-6 * r.total_energy_wh());
  EXPECT_NEAR(legs_s + charge_s, r.total_time_s(), 1e-6 * r.total_time_s());
  EXPECT_DOUBLE_EQ(r.legs(0).departure_soc_percent(), 90.0);
  EXPECT_DOUBLE_EQ(r.arrival_soc_percent(), r.legs(r.legs_size() - 1).arrival_soc_percent());
  EXPECT_DOUBLE_EQ(r.soc_profile(0).soc_percent(), 90.0);
  EXPECT_NEAR(r.soc_profile(r.soc_profile_size() - 1).distance_m(), r.total_distance_m(), 1.0);
  EXPECT_GE(r.arrival_soc_percent(), 10.0 - 1e-9);  // the stops are enough to arrive

  // Geometry: one point per node, one speed per segment, an arrival at the end.
  EXPECT_EQ(r.route_polyline_size(), r.osm_node_ids_size());
  EXPECT_EQ(r.segment_max_speed_kmh_size(), r.route_polyline_size() - 1);
  ASSERT_GT(r.maneuvers_size(), 0);
  EXPECT_EQ(r.maneuvers(r.maneuvers_size() - 1).kind(), orven_router::MANEUVER_ARRIVE);
  EXPECT_FALSE(r.elevation_profile().empty());
  EXPECT_NE(server_->logs().find("POLYLINE-CHECK 'Corridor'"), std::string::npos);
}

TEST_F(EvServerTest, WithoutAStateOfChargeInTheRequestTheVehicleTelemetryCounts) {
  // The telemetry arrives on its own time; ask again until it has.
  const PlanRouteRequest request = trip(region().near_from, region().from);
  PlanRouteResponse r;
  for (int attempt = 0; attempt < 300; ++attempt) {
    r = server_->plan(request);
    ASSERT_TRUE(r.success()) << r.message();
    if (r.soc_profile_size() > 0 && r.soc_profile(0).soc_percent() != 0.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_GT(r.legs_size(), 0);
  EXPECT_EQ(r.legs(0).departure_soc_percent(), 47.5);
  EXPECT_EQ(r.soc_profile(0).soc_percent(), 47.5);
}

TEST_F(EvServerTest, RequestsThatCannotBePlannedAnswerWithTheReason) {
  PlanRouteRequest no_position = trip(region().from, region().to);
  no_position.clear_current_position();
  PlanRouteResponse r = server_->plan(no_position);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.message(), "missing current_position");
  EXPECT_EQ(r.precheck_failure(), orven_router::OrvenRoutePrecheckGpsMissingOrStale);
  EXPECT_EQ(r.route_mode(), orven_router::ROUTE_MODE_UNSPECIFIED);

  PlanRouteRequest no_destination = trip(region().from, region().to);
  no_destination.clear_destination();
  r = server_->plan(no_destination);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.message(), "missing destination");
  EXPECT_EQ(r.precheck_failure(), orven_router::OrvenRoutePrecheckNone);

  PlanRouteRequest bad_latitude = trip(region().from, region().to);
  bad_latitude.mutable_current_position()->set_latitude(std::nan(""));
  r = server_->plan(bad_latitude);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.message(), "current_position.latitude must be a number in [-90, 90], got nan");
  EXPECT_EQ(r.route_polyline_size(), 0);
}

// --distance-only: the car profile, no vehicle, no chargers.
TEST(CarServerTest, TheCarProfileAnswersTheRouteAloneWithoutEnergy) {
  Server server("car", {"--distance-only", "--compute-node", "http://127.0.0.1:9"});
  ASSERT_TRUE(server.up()) << server.logs();
  PlanRouteRequest request = trip(region().from, region().to);
  request.set_initial_soc_percent(70.0);
  request.mutable_vehicle_config()->set_battery_capacity_kwh(50.0);
  const PlanRouteResponse r = server.plan(request);

  ASSERT_TRUE(r.success()) << r.message();
  EXPECT_EQ(r.charge_stops_size(), 0);
  EXPECT_EQ(r.total_energy_wh(), 0.0);
  EXPECT_EQ(r.arrival_soc_percent(), 70.0);
  ASSERT_EQ(r.legs_size(), 1);
  EXPECT_EQ(r.legs(0).distance_m(), r.total_distance_m());
  EXPECT_EQ(r.legs(0).end_label(), region().to.name);
  EXPECT_EQ(r.legs(0).departure_soc_percent(), 70.0);
  ASSERT_EQ(r.soc_profile_size(), 2);
  EXPECT_EQ(r.soc_profile(1).distance_m(), r.total_distance_m());
  EXPECT_EQ(r.soc_profile(1).soc_percent(), 70.0);
  EXPECT_GT(r.total_time_s(), 0.0);
  EXPECT_EQ(r.route_polyline_size(), r.osm_node_ids_size());
  EXPECT_TRUE(r.warnings().empty());

  // The capacity is the client's here, and a vehicle_config that names the car
  // alone leaves it 0: no charging is planned, so the route is still answered.
  request.mutable_vehicle_config()->set_battery_capacity_kwh(0.0);
  request.mutable_vehicle_config()->set_vehicle_name("e2e_car");
  const PlanRouteResponse named_only = server.plan(request);
  ASSERT_TRUE(named_only.success()) << named_only.message();
  EXPECT_EQ(named_only.total_distance_m(), r.total_distance_m());
  EXPECT_EQ(named_only.arrival_soc_percent(), 70.0);
  EXPECT_EQ(std::vector<std::string>(named_only.warnings().begin(), named_only.warnings().end()),
            std::vector<std::string>{
                "Battery capacity 0 kWh is not a finite value of at least 0.001 kWh; state of charge shown without "
                "consumption"});
}

}  // namespace
