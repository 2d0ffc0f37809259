// A running server whose graph, overlay and charger files are written anew
// by the tools' writers, as a second demo does to a shared data folder: the
// server keeps the files it opened and answers as before.

#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "charger_writer/charger_writer.hpp"
#include "graph_writer/graph_writer.hpp"
#include "orven_router.grpc.pb.h"
#include "process.hpp"
#include "spine_writer/spine_writer.hpp"

namespace {

using e2e::now_unix_ms;

namespace fs = std::filesystem;
using orven_router::OrvenEvRoutingService;

struct Files {
  fs::path graph;
  fs::path overlay;
  fs::path chargers;
};

// A square street grid from (45, 7) with `side` streets each way, an overlay
// with a cluster in two opposite corners and one fast charger near the far
// corner.
void write_region(const Files& files, std::uint32_t side) {
  graph_writer::GridGraphOptions grid;
  grid.rows = side;
  grid.cols = side;
  const graph_writer::GraphSpec spec = graph_writer::grid_graph(grid);
  ASSERT_TRUE(graph_writer::write_graph_file(files.graph.string(), spec).has_value());

  const auto last = static_cast<std::uint32_t>(spec.nodes.size() - 1);
  const float far = static_cast<float>(0.001 * (side - 1));
  spine_writer::OverlayContent overlay;
  overlay.node_count = static_cast<std::uint32_t>(spec.nodes.size());
  overlay.edge_count = static_cast<std::uint32_t>(spec.edges.size());
  overlay.clusters = {{45.0f, 7.0f, {0}}, {45.0f + far, 7.0f + far, {last}}};
  overlay.candidates = {{0, last, 9000.0f, 600.0f, 9000.0f, 0}, {last, 0, 9000.0f, 600.0f, 9000.0f, 0}};
  overlay.macro_adjacency = {{{1, 0}}, {{0, 1}}};
  ASSERT_TRUE(spine_writer::write_overlay(files.overlay, overlay).has_value());

  store::ChargerOverlayRecord charger;
  charger.id = side;
  charger.source = "e2e";
  charger.lat = 45.0 + far - 0.0004;
  charger.lon = 7.0 + far;
  charger.power_kw = 150.0f;
  charger.connector_offers = {{"ccs", 2, 150.0f}};
  charger.plug_types = "ccs";
  charger.is_fast_dc = true;
  ASSERT_TRUE(charger_writer::write_file(files.chargers, std::vector{charger}).has_value());
}

struct Answers {
  orven_router::OrvenEvRouteResponse plan;
  orven_router::PlanRouteResponse plan_v2;
};

// Corner to corner of the 40 x 40 grid, with both planning calls.
void ask(OrvenEvRoutingService::Stub& stub, Answers& answers) {
  orven_router::OrvenEvRouteRequest plan;
  plan.mutable_current_position()->set_latitude(45.0);
  plan.mutable_current_position()->set_longitude(7.0);
  plan.mutable_current_position()->set_fix_time_unix_ms(now_unix_ms());
  plan.add_waypoints()->set_latitude(45.039);
  plan.mutable_waypoints(0)->set_longitude(7.039);
  grpc::ClientContext plan_ctx;
  const grpc::Status plan_status = stub.PlanRoute(&plan_ctx, plan, &answers.plan);
  ASSERT_TRUE(plan_status.ok()) << plan_status.error_message();
  ASSERT_TRUE(answers.plan.success()) << answers.plan.message();

  orven_router::PlanRouteRequest plan_v2;
  *plan_v2.mutable_current_position() = plan.current_position();
  plan_v2.mutable_destination()->set_latitude(45.039);
  plan_v2.mutable_destination()->set_longitude(7.039);
  plan_v2.set_initial_soc_percent(50.0);
  grpc::ClientContext plan_v2_ctx;
  const grpc::Status plan_v2_status = stub.PlanRouteV2(&plan_v2_ctx, plan_v2, &answers.plan_v2);
  ASSERT_TRUE(plan_v2_status.ok()) << plan_v2_status.error_message();
  ASSERT_TRUE(answers.plan_v2.success()) << answers.plan_v2.message();
}

TEST(ServerDataRebuild, AnswersAsBeforeWhileItsFilesAreWrittenAnew) {
  const fs::path dir = fs::temp_directory_path() / ("orven-e2e-rebuild-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Files files{dir / "graph.bin", dir / "overlay.bin", dir / "chargers.json"};
  ASSERT_NO_FATAL_FAILURE(write_region(files, 40));

  const int port = e2e::free_loopback_port();
  const std::string log = (dir / "server.log").string();
  e2e::RunningProcess server({ORVEN_SERVER_BIN, "--listen", "127.0.0.1:" + std::to_string(port), "--allow-missing-can",
                              "--spine-global-graph", files.graph.string(), "--spine-overlay", files.overlay.string(),
                              "--charger-overlay", files.chargers.string(), "--compute-node", "http://127.0.0.1:9"},
                             {{"NO_COLOR", "1"}, {"ORVEN_WORKER_THREADS", "2"}}, log, (dir / "server.err").string());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)))
      << e2e::read_file(log);
  auto stub = OrvenEvRoutingService::NewStub(channel);
  Answers before;
  ASSERT_NO_FATAL_FAILURE(ask(*stub, before));

  // A much smaller region in the same files: rewritten in place, the pages
  // the server maps past the new end would be gone (SIGBUS on the next read).
  ASSERT_NO_FATAL_FAILURE(write_region(files, 3));

  Answers after;
  ASSERT_NO_FATAL_FAILURE(ask(*stub, after)) << e2e::read_file((dir / "server.err").string());
  EXPECT_TRUE(server.alive()) << e2e::read_file(log);
  EXPECT_EQ(after.plan.osm_node_ids_size(), before.plan.osm_node_ids_size());
  EXPECT_EQ(after.plan.osm_node_ids(after.plan.osm_node_ids_size() - 1),
            before.plan.osm_node_ids(before.plan.osm_node_ids_size() - 1));
  EXPECT_EQ(after.plan.total_distance_m(), before.plan.total_distance_m());
  EXPECT_EQ(after.plan_v2.total_distance_m(), before.plan_v2.total_distance_m());
  EXPECT_EQ(after.plan_v2.maneuvers_size(), before.plan_v2.maneuvers_size());

  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
