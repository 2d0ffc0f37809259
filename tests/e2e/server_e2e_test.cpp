// The real server binary on a loopback port, called with a real gRPC client.

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "graph_writer/graph_writer.hpp"
#include "orven_router.grpc.pb.h"
#include "process.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/raw_h2.hpp"

namespace {

using e2e::now_unix_ms;

namespace fs = std::filesystem;
using orven_router::OrvenEvRoutingService;

using e2e::kServer;

// A 10 x 10 street grid about 1 km across, and an overlay with one cluster in
// each of two opposite corners.
struct DataSet {
  // Named after this process's id; holds both data files and the logs and vehicle files the tests
  // write beside them.
  fs::path dir;
  fs::path graph;
  fs::path overlay;
  // Ids of the grid's first and last nodes, which a corner-to-corner route must begin and end
  // with.
  std::int64_t first_osm_id = 0;
  std::int64_t last_osm_id = 0;
};

// Failures are reported with EXPECT, not ASSERT, so the caller still gets the paths back.
DataSet write_data_set() {
  DataSet data;
  data.dir = fs::temp_directory_path() / ("orven-e2e-" + std::to_string(::getpid()));
  fs::create_directories(data.dir);
  data.graph = data.dir / "global_routing_graph.bin";
  data.overlay = data.dir / "spine_overlay_v1.bin";

  graph_writer::GridGraphOptions options;
  options.rows = 10;
  options.cols = 10;
  options.spacing_deg = 0.001;
  options.lat0 = 45.0f;
  options.lon0 = 7.0f;
  const graph_writer::GraphSpec spec = graph_writer::grid_graph(options);
  EXPECT_TRUE(graph_writer::write_graph_file(data.graph.string(), spec));
  data.first_osm_id = spec.nodes.front().osm_id;
  data.last_osm_id = spec.nodes.back().osm_id;

  spine_writer::OverlayContent overlay;
  overlay.node_count = static_cast<std::uint32_t>(spec.nodes.size());
  overlay.edge_count = static_cast<std::uint32_t>(spec.edges.size());
  // 45.009 and 7.009 lie nine spacings of 0.001 from the origin, at the grid's far corner, and 0
  // and 99 match the first and last of its 10 x 10 = 100 nodes.
  overlay.clusters = {{45.0f, 7.0f, {0}}, {45.009f, 7.009f, {99}}};
  overlay.candidates = {{0, 99, 2500.0f, 180.0f, 2500.0f, 0}, {99, 0, 2500.0f, 180.0f, 2500.0f, 0}};
  overlay.macro_adjacency = {{{1, 0}}, {{0, 1}}};
  EXPECT_TRUE(spine_writer::write_overlay(data.overlay, overlay));
  return data;
}

// A function-local static, so the files are written once per test binary on first use, whichever
// test comes first, and every test reads the same paths.
const DataSet& data_set() {
  static const DataSet data = write_data_set();
  return data;
}

// run_process and RunningProcess pass exactly this map as the environment, so the server sees no
// other variable, PATH and HOME included.
e2e::Env base_env() {
  return {{"NO_COLOR", "1"}, {"ORVEN_WORKER_THREADS", "4"}};
}

class ServerTest : public ::testing::Test {
 protected:
  // Runs once before every ServerTest test: one server serves them all on a port chosen just
  // before, its standard output goes to log_, and both output files are printed if the channel
  // does not connect within 60 s.
  static void SetUpTestSuite() {
    const DataSet& data = data_set();
    port_ = e2e::free_loopback_port();
    log_ = (data.dir / "server.log").string();
    server_ = std::make_unique<e2e::RunningProcess>(
        std::vector<std::string>{kServer, "--listen", "127.0.0.1:" + std::to_string(port_), "--allow-missing-can",
                                 "--spine-global-graph", data.graph.string(), "--spine-overlay", data.overlay.string(),
                                 "--compute-node", "http://127.0.0.1:9"},
        base_env(), log_, (data.dir / "server.err").string());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    const bool up = channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(up) << "server did not come up; log:\n"
                    << e2e::read_file(log_) << e2e::read_file((data.dir / "server.err").string());
  }
  // Dropping server_ runs RunningProcess's destructor, which kills and reaps the server unless it
  // has already exited.
  static void TearDownTestSuite() {
    channel_.reset();
    server_.reset();
  }

  static std::unique_ptr<OrvenEvRoutingService::Stub> stub() { return OrvenEvRoutingService::NewStub(channel_); }
  // Lets that free function read the protected port_ to open its own channel.
  friend void expect_plan_route_answers(const char* when);

  // A unary call with raw request bytes to any path.
  static grpc::Status raw_call(const std::string& path, const std::string& body, std::string* response = nullptr,
                               bool gzip = false) {
    // GenericStub sends the body as it is to the given method path, so unknown names and oversized
    // or malformed bodies reach the server without the generated stub checking them.
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The call is asynchronous; the callback stores the status under the mutex and the wait below
    // tests the done flag, so neither a spurious wake-up nor a callback that ran first can end the
    // wait early or hang it.
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = std::move(s);
      done = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    // The reply is copied only on OK, so after an error *response keeps what the caller put there.
    if (response != nullptr && status.ok()) {
      grpc::Slice joined;
      (void)reply.DumpToSingleSlice(&joined);
      response->assign(reinterpret_cast<const char*>(joined.begin()), joined.size());
    }
    return status;
  }

  static inline int port_ = 0;
  static inline std::string log_;
  static inline std::unique_ptr<e2e::RunningProcess> server_;
  static inline std::shared_ptr<grpc::Channel> channel_;
};

// Runs from the grid's origin corner to its far corner; the fix time is a parameter so tests can
// make the fix stale or future-dated.
orven_router::OrvenEvRouteRequest corner_to_corner(std::int64_t fix_time_unix_ms) {
  orven_router::OrvenEvRouteRequest request;
  auto* position = request.mutable_current_position();
  position->set_latitude(45.0);
  position->set_longitude(7.0);
  position->set_fix_time_unix_ms(fix_time_unix_ms);
  auto* waypoint = request.add_waypoints();
  waypoint->set_latitude(45.009);
  waypoint->set_longitude(7.009);
  auto* ignored = request.add_waypoints();  // only the first waypoint counts
  ignored->set_latitude(10.0);
  ignored->set_longitude(10.0);
  return request;
}

// Only the first waypoint is routed, so the answer covers origin to far corner: 9 x 111.2 + 9 x
// 78.6 = 1708.2 m expected, within 30 m.
TEST_F(ServerTest, PlanRouteAnswersTheLegFromPositionToFirstWaypoint) {
  grpc::ClientContext ctx;
  orven_router::OrvenEvRouteResponse response;
  const grpc::Status status = stub()->PlanRoute(&ctx, corner_to_corner(now_unix_ms()), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.success()) << response.message();
  EXPECT_EQ(response.message(), "ok");
  EXPECT_EQ(response.route_mode(), orven_router::ROUTE_MODE_SPINE_FIRST);
  EXPECT_EQ(response.precheck_failure(), orven_router::OrvenRoutePrecheckNone);
  // Nine steps in each direction are 18 edges, so the path has at least 19 nodes.
  ASSERT_GE(response.osm_node_ids_size(), 19);  // 9 steps north and 9 east at least
  EXPECT_EQ(response.osm_node_ids(0), data_set().first_osm_id);
  EXPECT_EQ(response.osm_node_ids(response.osm_node_ids_size() - 1), data_set().last_osm_id);
  // 18 blocks of about 111 m (north) and 79 m (east at 45 degrees).
  EXPECT_NEAR(response.total_distance_m(), 9 * 111.2 + 9 * 78.6, 30.0);
  EXPECT_GT(response.route_cost(), 0.0);
  EXPECT_GT(response.total_energy_wh(), 0.0);
}

TEST_F(ServerTest, PlanRoutePrecheckFailuresAnswerOkWithTheFailure) {
  struct Case {
    const char* name;
    std::int64_t fix_offset_ms;
    bool with_position;
    orven_router::OrvenRoutePrecheckFailure expected;
  };
  // Each case must get a transport OK with success false and the failure inside the answer; each
  // offset is added to the time taken just before its call: 120,001 ms in the past, 61,000 ms
  // ahead.
  const Case cases[] = {
      {"fix two minutes and a second old", -120'001, true, orven_router::OrvenRoutePrecheckGpsMissingOrStale},
      {"fix 61 s in the future", 61'000, true, orven_router::OrvenRoutePrecheckGpsMissingOrStale},
      {"no position", 0, false, orven_router::OrvenRoutePrecheckGpsMissingOrStale},
  };
  for (const auto& c : cases) {
    auto request = corner_to_corner(now_unix_ms() + c.fix_offset_ms);
    // Clearing the position removes its fix time with it, so this case has no fix at all.
    if (!c.with_position) request.clear_current_position();
    grpc::ClientContext ctx;
    orven_router::OrvenEvRouteResponse response;
    ASSERT_TRUE(stub()->PlanRoute(&ctx, request, &response).ok()) << c.name;
    EXPECT_FALSE(response.success()) << c.name;
    EXPECT_EQ(response.precheck_failure(), c.expected) << c.name;
    EXPECT_EQ(response.message(), "precheck: OrvenRoutePrecheckGpsMissingOrStale") << c.name;
    EXPECT_EQ(response.osm_node_ids_size(), 0) << c.name;
  }
}

TEST_F(ServerTest, PlanRouteWithoutWaypointIsInvalidArgument) {
  auto request = corner_to_corner(now_unix_ms());
  // Unlike the precheck and snapping failures, an empty waypoint list comes back as a gRPC error
  // status.
  request.clear_waypoints();
  grpc::ClientContext ctx;
  orven_router::OrvenEvRouteResponse response;
  const grpc::Status status = stub()->PlanRoute(&ctx, request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "waypoints must contain at least one destination");
}

TEST_F(ServerTest, PlanRouteFarFromTheGraphFailsInsideTheAnswer) {
  auto request = corner_to_corner(now_unix_ms());
  // One degree of latitude is about 111 km, so the destination lies far beyond the 5000 m snapping
  // radius named in the message.
  request.mutable_waypoints(0)->set_latitude(46.0);
  grpc::ClientContext ctx;
  orven_router::OrvenEvRouteResponse response;
  ASSERT_TRUE(stub()->PlanRoute(&ctx, request, &response).ok());
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.message(), "spine-first: no routable global-graph node within 5000 m of end");
  EXPECT_EQ(response.route_mode(), orven_router::ROUTE_MODE_UNSPECIFIED);
}

TEST_F(ServerTest, TransportRefusals) {
  std::string body;
  corner_to_corner(now_unix_ms()).SerializeToString(&body);

  // Method names are matched exactly: an unknown name and the right name in lower case both get
  // UNIMPLEMENTED.
  const grpc::Status unknown = raw_call("/orven_router.OrvenEvRoutingService/PlanRouteV3", body);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  const grpc::Status lower_case = raw_call("/orven_router.OrvenEvRoutingService/planroute", body);
  EXPECT_EQ(lower_case.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  // One byte over 4 MiB: a message with a string field long enough.
  orven_router::OrvenEvRouteRequest big = corner_to_corner(now_unix_ms());
  // A 4,194,304-byte label plus the request's other fields serialise to more than 4 MiB, and the
  // exact message reports the size found.
  big.mutable_waypoints(0)->set_label(std::string(4'194'304, 'x'));
  std::string big_body;
  big.SerializeToString(&big_body);
  ASSERT_GT(big_body.size(), 4'194'304u);
  const grpc::Status oversized = raw_call("/orven_router.OrvenEvRoutingService/PlanRoute", big_body);
  EXPECT_EQ(oversized.error_code(), grpc::StatusCode::OUT_OF_RANGE) << oversized.error_message();
  EXPECT_EQ(oversized.error_message(), "Error, message length too large: found " + std::to_string(big_body.size()) +
                                           " bytes, the limit is: 4194304 bytes");

  // The same valid body, this time sent gzip-compressed.
  const grpc::Status compressed = raw_call("/orven_router.OrvenEvRoutingService/PlanRoute", body, nullptr, true);
  EXPECT_EQ(compressed.error_code(), grpc::StatusCode::UNIMPLEMENTED) << compressed.error_message();

  // A two-byte malformed body must be answered with INTERNAL, not with a routing answer.
  const grpc::Status garbage = raw_call("/orven_router.OrvenEvRoutingService/PlanRoute", std::string("\x0a\xff", 2));
  EXPECT_EQ(garbage.error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(ServerTest, NavigationSurface) {
  // Starts non-empty, so the check below proves raw_call replaced it with the empty reply.
  std::string empty_answer = "unset";
  EXPECT_TRUE(raw_call("/orven_router.OrvenEvRoutingService/StopNavigation", "", &empty_answer).ok());
  EXPECT_EQ(empty_answer, "");

  grpc::ClientContext ctx;
  orven_router::PlanRouteResponse response;
  const grpc::Status status = stub()->UpdateWaypoints(&ctx, orven_router::UpdateWaypointsRequest(), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "UpdateWaypoints will be wired once Phase 3 nav session is complete");

  grpc::ClientContext nav_ctx;
  // A server stream: with an empty request no update arrives, Read returns false, and Finish then
  // gives the refusal.
  auto reader = stub()->StartNavigation(&nav_ctx, orven_router::StartNavigationRequest());
  orven_router::NavigationUpdate update;
  EXPECT_FALSE(reader->Read(&update));
  const grpc::Status nav = reader->Finish();
  EXPECT_EQ(nav.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(nav.error_message(), "initial_route required");
}

// A call from a newly arrived client that must succeed whatever else the
// server is busy with.
void expect_plan_route_answers(const char* when) {
  // A private subchannel pool makes this channel open its own connection instead of sharing the
  // one channel_ already holds, so the call really comes from a new client.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(ServerTest::port_),
                                           grpc::InsecureChannelCredentials(), args);
  grpc::ClientContext ctx;
  // wait_for_ready lets the call wait through connection set-up until the 60 s deadline instead of
  // failing at once while the server is busy.
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  orven_router::OrvenEvRouteResponse response;
  const grpc::Status status =
      OrvenEvRoutingService::NewStub(channel)->PlanRoute(&ctx, corner_to_corner(now_unix_ms()), &response);
  EXPECT_TRUE(status.ok()) << when << ": " << status.error_message();
  EXPECT_TRUE(response.success()) << when << ": " << response.message();
}

// How far the server's peak resident memory may rise in the test below: the
// request bytes the front lets its connections hold (one maximum request
// each, 32 MiB in all), their windows and allocator slack.
constexpr long kMemoryRiseBoundKib = 128 * 1024;

// Streams announcing 100 MiB to 4 GiB on several connections at once, then
// connections each holding a maximum request without its end and offering
// another: the server refuses the first from their prefixes, takes no more
// than one maximum request from each connection, its memory stays bounded
// and other calls are still answered.
TEST_F(ServerTest, FloodsStayWithinAMemoryBound) {
  const std::string path = "/orven_router.OrvenEvRoutingService/PlanRoute";
  // current_kib here is the baseline that the later peak is measured against.
  const e2e::Rss before = e2e::rss_of(server_->pid());
  ASSERT_GT(before.current_kib, 0);

  // 100 MiB, 500 MiB, 1 GiB and the largest 32-bit length, each only announced in a message prefix
  // sent without its body or the stream's end.
  const std::uint32_t announced[] = {100u << 20, 500u << 20, 1u << 30, 0xffff'ffffu};
  std::vector<std::unique_ptr<e2e::H2Client>> flood;
  std::vector<std::pair<e2e::H2Client*, std::uint32_t>> oversized;
  // Four connections with four such streams each give 16 entries, stored in the order of
  // announced.
  for (int c = 0; c < 4; ++c) {
    flood.push_back(std::make_unique<e2e::H2Client>("127.0.0.1", port_));
    for (std::uint32_t length : announced) {
      const std::uint32_t stream = flood.back()->open(path);
      flood.back()->send(stream, e2e::H2Client::grpc_prefix(0, length), false);
      oversized.emplace_back(flood.back().get(), stream);
    }
  }
  expect_plan_route_answers("during the oversized streams");
  // i % 4 recovers each stream's announced length: entry 5 is the second stream of the second
  // connection, 500 MiB.
  for (std::size_t i = 0; i < oversized.size(); ++i) {
    auto [client, stream] = oversized[i];
    ASSERT_TRUE(client->wait_end(stream, 10'000)) << i;
    const auto& headers = client->stream(stream).headers;
    ASSERT_TRUE(headers.contains("grpc-status")) << i;
    EXPECT_EQ(headers.at("grpc-status"), "11") << i;
    EXPECT_EQ(headers.at("grpc-message"), "Error, message length too large: found " + std::to_string(announced[i % 4]) +
                                              " bytes, the limit is: 4194304 bytes")
        << i;
  }

  // Eight connections each send a request of exactly 4 MiB whole but never
  // end it, then offer another: the front holds the first and gives the
  // second no window beyond what is left of the connection's.
  std::vector<std::unique_ptr<e2e::H2Client>> held;
  for (int c = 0; c < 8; ++c) {
    auto& client = *held.emplace_back(std::make_unique<e2e::H2Client>("127.0.0.1", port_));
    const std::uint32_t first = client.open(path);
    client.send(first, e2e::H2Client::grpc_prefix(0, 4'194'304), false);
    // Each connection's first request must be taken whole, within 10 s, before its second is
    // offered.
    EXPECT_EQ(client.push_filler(first, 4'194'304, 10'000), 4'194'304u) << c;
    const std::uint32_t second = client.open(path);
    client.send(second, e2e::H2Client::grpc_prefix(0, 4'194'304), false);
    // The give-up time only ends the offer: whatever it is, the server
    // never takes a second maximum request from this connection.
    EXPECT_LT(client.push_filler(second, 4'194'304, 200), 4'194'304u) << c;
  }
  expect_plan_route_answers("while requests are held");
  // Read while the held requests are still open, so peak_kib covers the time of greatest holding;
  // maybe_unused because it is read only when ORVEN_SANITIZED is not defined.
  [[maybe_unused]] const e2e::Rss during = e2e::rss_of(server_->pid());
  held.clear();
  flood.clear();
  // The floods' connections are gone, so this call checks that the server still serves once they
  // end.
  expect_plan_route_answers("after the floods");

#ifndef ORVEN_SANITIZED  // the sanitizers' allocator keeps freed memory
  // Peak minus the earlier current value: 40,000 KiB before and a 150,000 KiB peak give 110,000
  // KiB, under the 131,072 KiB bound.
  EXPECT_LT(during.peak_kib - before.current_kib, kMemoryRiseBoundKib)
      << "before " << before.current_kib << " KiB, peak " << during.peak_kib << " KiB";
#endif
}

TEST_F(ServerTest, StartUpLinesAreLogged) {
  // log_ is the server's standard output file, read whole as it stands when this test runs.
  const std::string log = e2e::read_file(log_);
  EXPECT_NE(log.find("telemetry subscriber started compute_node=http://127.0.0.1:9"), std::string::npos) << log;
  EXPECT_NE(log.find("orven_router_server: orven-router-server listening addr=127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("No charger overlay file specified; charge stop planning disabled"), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << "NO_COLOR must turn colours off";
}

// Start-up failures: status and the exact report on standard error.
TEST(ServerStartUp, FailuresTable) {
  // No fixture here: each case starts its own server through run_process with its default 30 s
  // limit.
  const DataSet& data = data_set();
  const std::string graph = data.graph.string();
  const std::string overlay = data.overlay.string();
  const std::string missing = (data.dir / "missing.bin").string();

  // A socket bound to a kernel-chosen loopback port and listening, kept open through every case,
  // so the address-in-use case asks for a port that is taken.
  const int busy_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy_fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"no spine files", {}, 1, "Error: --spine-global-graph and --spine-overlay are required\n"},
      {"missing graph",
       {"--spine-global-graph", missing, "--spine-overlay", overlay},
       1,
       "Error: open global graph " + missing + "\n\nCaused by:\n    0: Failed to open graph file: " + missing +
           "\n    1: No such file or directory (os error 2)\n"},
      {"host name in --listen",
       {"--listen", "localhost:50052", "--spine-global-graph", graph, "--spine-overlay", overlay},
       1,
       "Error: invalid socket address syntax\n"},
      {"missing vehicle file",
       {"--vehicle-yaml", missing, "--spine-global-graph", graph, "--spine-overlay", overlay},
       1,
       "Error: read vehicle YAML " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"address in use",
       {"--listen", busy, "--spine-global-graph", graph, "--spine-overlay", overlay},
       1,
       "Error: transport error\n\nCaused by:\n    0: error creating server listener: Address already in use (os error "
       "98)\n    1: Address already in use (os error 98)\n"},
      {"usage error", {"--bogus"}, 2, ""},
      {"help", {"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    // Every case gets the program path first and --compute-node last, so an empty case list means
    // only that flag.
    std::vector<std::string> args{kServer};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--compute-node", "http://127.0.0.1:9"});
    const e2e::ProcessResult result = e2e::run_process(args, base_env());
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
    // For the usage error only the status and the unknown flag's presence in the report are
    // checked, not the full text.
    if (c.status == 2) {
      EXPECT_NE(result.err.find("--bogus"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, c.err) << c.name;
    }
  }
  ::close(busy_fd);
}

bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Binding port 0 on ::1 succeeds only where an IPv6 loopback address is usable; the socket is
  // closed at once.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool accepts_connections(const std::string& host, int port) {
  // Reports whether an H2Client built for this host and port ended up connected.
  e2e::H2Client client(host, port);
  return client.connected();
}

// A wildcard address listens on its own family only: 0.0.0.0 on IPv4, [::]
// on IPv6.
TEST(ServerListen, WildcardBindsOnlyItsFamily) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback here";
  const DataSet& data = data_set();
  struct Case {
    const char* listen_host;
    const char* served;   // loopback address of the family asked for
    const char* refused;  // loopback address of the other family
  };
  const Case cases[] = {{"0.0.0.0", "127.0.0.1", "::1"}, {"[::]", "::1", "127.0.0.1"}};
  for (const auto& c : cases) {
    // Each case takes a fresh port and starts its own server, which the RunningProcess destructor
    // kills at the end of the iteration, before the next case starts.
    const int port = e2e::free_loopback_port();
    const std::string log = (data.dir / "listen.log").string();
    e2e::RunningProcess server({kServer, "--listen", std::string(c.listen_host) + ":" + std::to_string(port),
                                "--allow-missing-can", "--spine-global-graph", data.graph.string(), "--spine-overlay",
                                data.overlay.string(), "--compute-node", "http://127.0.0.1:9"},
                               base_env(), log, (data.dir / "listen.err").string());
    const std::string served_target =
        std::string(c.served).find(':') != std::string::npos ? "[" + std::string(c.served) + "]" : c.served;
    auto channel = grpc::CreateChannel(served_target + ":" + std::to_string(port), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)))
        << c.listen_host << "\n"
        << e2e::read_file(log);
    grpc::ClientContext ctx;
    orven_router::OrvenEvRouteResponse response;
    EXPECT_TRUE(
        OrvenEvRoutingService::NewStub(channel)->PlanRoute(&ctx, corner_to_corner(now_unix_ms()), &response).ok())
        << c.listen_host;
    // Both checks connect by raw address on the same port: the family asked for must accept, the
    // other must refuse.
    EXPECT_TRUE(accepts_connections(c.served, port)) << c.listen_host;
    EXPECT_FALSE(accepts_connections(c.refused, port)) << c.listen_host << " reached over " << c.refused;
  }
}

TEST(ServerStartUp, MissingChargerFileWarnsFirst) {
  const std::string missing = (data_set().dir / "chargers.json").string();
  // Only the charger flag and the compute node are given, so start-up fails on the missing spine
  // files after the charger warning.
  const e2e::ProcessResult result =
      e2e::run_process({kServer, "--charger-overlay", missing, "--compute-node", "http://127.0.0.1:9"}, base_env());
  EXPECT_EQ(result.status, 1);
  // Warnings go to standard output, which run_process returns as out.
  EXPECT_NE(result.out.find(" WARN orven_router_server: charger overlay path set but file missing; continuing without "
                            "charger stops path=" +
                            missing),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "Error: --spine-global-graph and --spine-overlay are required\n");
}

// A vehicle file is used as it is; what looks wrong in it is logged before
// start-up goes on (here to stop at once for want of graph files).
TEST(ServerStartUp, VehicleFileWarnings) {
  const fs::path dir = data_set().dir;
  struct Case {
    const char* file;
    const char* text;
    std::vector<std::string> lines;  // each after the path's field
  };
  const Case cases[] = {
      {"misspelt.yaml",
       "batery_capacity_kwh: 60\ncharge_target_pct: 80\nspeed_table: {motorway: -10}\n",
       {"vehicle file key not known; skipped path={} key=batery_capacity_kwh",
        "vehicle file value outside its sensible range; used as given path={} key=charge_target_pct value=80 "
        "expected=more than 0 and at most 1 (a fraction: 0.8 is 80 %)",
        "vehicle file value outside its sensible range; used as given path={} key=speed_table.motorway value=-10 "
        "expected=more than 0 and at most 300 (km/h)"}},
      {"empty.yaml", "# nothing yet\n", {"vehicle file is empty; the built-in vehicle's values apply path={}"}},
  };
  for (const Case& c : cases) {
    // Written into the shared data directory; the inner scope closes the stream so the text is on
    // disk before the server reads it.
    const std::string path = (dir / c.file).string();
    {
      std::ofstream out(path);
      out << c.text;
    }
    const e2e::ProcessResult result =
        e2e::run_process({kServer, "--vehicle-yaml", path, "--compute-node", "http://127.0.0.1:9"}, base_env());
    EXPECT_EQ(result.status, 1) << c.file;
    for (const std::string& line : c.lines) {
      // fmt::runtime is needed because the line is not a compile-time format string; {} becomes
      // the file's path.
      const std::string expected = " WARN orven_router_server: " + fmt::format(fmt::runtime(line), path) + "\n";
      EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
    }
  }
}

using e2e::h2_frame;

// The HTTP/2 client connection preface followed by an empty SETTINGS frame, which opens each raw
// connection the floods below send.
const std::string kH2Preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(4, 0, 0, "");

int connect_loopback(int port) {
  // EXPECT rather than ASSERT so this can return a value; a failed connect still returns the
  // negative descriptor.
  const int fd = e2e::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Sends what `next` yields (an empty string ends it) until the server closes
// the connection or takes nothing for 5 s. True when the server closed it.
bool flood_until_closed(int fd, const std::function<std::string()>& next) {
  std::string pending;
  for (;;) {
    // A new batch is taken only once the last one is fully sent, so partial sends never reorder or
    // drop bytes.
    if (pending.empty()) pending = next();
    if (pending.empty()) break;
    pollfd p{fd, POLLOUT, 0};
    // Five seconds without room to write means the server stopped reading without closing, which
    // counts as not closed.
    if (::poll(&p, 1, 5'000) <= 0) return false;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // end the test; MSG_DONTWAIT lets a full buffer fail with EAGAIN and go back to poll.
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
    if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
  }
  // Everything was sent without the connection closing; reading until end of stream or an error
  // still counts as closed, five quiet seconds do not.
  pollfd p{fd, POLLIN, 0};
  char sink[4096];
  while (::poll(&p, 1, 5'000) > 0) {
    const ssize_t n = ::recv(fd, sink, sizeof(sink), 0);
    if (n <= 0) return true;
  }
  return false;
}

// The floods that a client can send without waiting for an answer end its
// connection early and cost the server little.
TEST_F(ServerTest, ConnectionFloodsAreCutShort) {
  struct Case {
    const char* name;
    // make builds a fresh generator for each case, so its counters start at zero.
    std::function<std::function<std::string()>()> make;
    long rise_bound_kib;
  };
  const Case cases[] = {
      {"a million one-byte DATA frames on streams never opened",
       [] {
         // Batches of 4096 frames, 1,000,000 in all: 244 full batches and one of 576. After the
         // first call frames is 4096, so only that batch gets the preface; stream ids 1, 3, 5 and
         // so on are odd client ids never opened by HEADERS.
         return [frames = 0u]() mutable {
           if (frames >= 1'000'000) return std::string();
           std::string batch;
           for (int i = 0; i < 4096 && frames < 1'000'000; ++i, ++frames) {
             batch += h2_frame(0, 0, 2 * frames + 1, "x");
           }
           return frames <= 4096 ? kH2Preface + batch : batch;
         };
       },
       32 * 1024},
      {"200 MB of CONTINUATION after HEADERS without END_HEADERS",
       [] {
         // The first batch opens stream 1 with a 16-byte HEADERS frame whose flags are 0, so
         // END_HEADERS is never set; each batch adds 16 CONTINUATION frames of 16,384 bytes, so
         // about 760 batches pass the 200,000,000 counted bytes.
         return [sent = std::size_t{0}]() mutable {
           if (sent >= 200'000'000) return std::string();
           std::string batch = sent == 0 ? kH2Preface + h2_frame(1, 0, 1, std::string(16, '\0')) : std::string();
           for (int i = 0; i < 16; ++i) batch += h2_frame(9, 0, 1, std::string(16'384, '\0'));
           sent += batch.size();
           return batch;
         };
       },
       64 * 1024},
  };
  for (const Case& c : cases) {
    [[maybe_unused]] const e2e::Rss before = e2e::rss_of(server_->pid());
    const int fd = connect_loopback(port_);
    EXPECT_TRUE(flood_until_closed(fd, c.make())) << c.name;
    ::close(fd);
    expect_plan_route_answers(c.name);
    [[maybe_unused]] const e2e::Rss after = e2e::rss_of(server_->pid());
#ifndef ORVEN_SANITIZED
    // Current memory may rise at most by the case's bound, and the peak may pass its earlier value
    // only up to the earlier current value plus that bound.
    EXPECT_LE(after.current_kib - before.current_kib, c.rise_bound_kib) << c.name;
    EXPECT_LE(after.peak_kib, std::max(before.peak_kib, before.current_kib + c.rise_bound_kib)) << c.name;
#endif
  }
}

// Each thread of a Linux process has one entry under /proc/<pid>/task.
std::size_t threads_of(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++count;
  return count;
}

bool closed_by_peer(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  // Nothing readable within wait_ms means still open; with 0 the state is only checked once.
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char byte;
  // A readable socket whose recv gives end of stream or an error is closed; a byte of data counts
  // as open.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// True when the server closes the connection within `wait_ms`, whatever it
// writes before (a GOAWAY).
bool closed_after_reading(int fd, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is recomputed each round, so frames the server keeps sending cannot stretch
    // the wait past wait_ms.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    if (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0) return true;
  }
}

// The server started under a limit (a command such as prlimit before it),
// answering once it is up.
std::unique_ptr<e2e::RunningProcess> start_limited(const std::vector<std::string>& prefix, int port,
                                                   const std::string& name) {
  const DataSet& data = data_set();
  // The prefix runs first and starts the server with the usual test arguments; since posix_spawn
  // does no PATH search, its first element must be a full path.
  std::vector<std::string> args = prefix;
  for (const std::string& arg : {std::string(kServer), std::string("--listen"), "127.0.0.1:" + std::to_string(port),
                                 std::string("--allow-missing-can"), std::string("--spine-global-graph"),
                                 data.graph.string(), std::string("--spine-overlay"), data.overlay.string(),
                                 std::string("--compute-node"), std::string("http://127.0.0.1:9")}) {
    args.push_back(arg);
  }
  auto server = std::make_unique<e2e::RunningProcess>(args, base_env(), (data.dir / (name + ".log")).string(),
                                                      (data.dir / (name + ".err")).string());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // EXPECT, not ASSERT, because this returns a value; a server that did not come up still shows
  // both output files.
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)))
      << e2e::read_file((data.dir / (name + ".log")).string()) << e2e::read_file((data.dir / (name + ".err")).string());
  return server;
}

bool stop_navigation_answers(e2e::H2Client& client) {
  const std::uint32_t stream = client.open("/orven_router.OrvenEvRoutingService/StopNavigation");
  // An empty message sent with the stream's end; the answer counts only when the trailers carry
  // status 0 within 10 s.
  if (!client.send(stream, e2e::H2Client::grpc_prefix(0, 0), true) || !client.wait_end(stream, 10'000)) return false;
  const auto& headers = client.stream(stream).headers;
  return headers.contains("grpc-status") && headers.at("grpc-status") == "0";
}

// 270 descriptors leave room for 270 - 256 = 14 connections, one each.
TEST(ServerFront, AtTheCapTheConnectionIdleLongestMakesRoom) {
  const int port = e2e::free_loopback_port();
  auto server = start_limited({"/usr/bin/prlimit", "--nofile=270:270", "--"}, port, "cap");
  e2e::H2Client serving("127.0.0.1", port);
  ASSERT_TRUE(stop_navigation_answers(serving));
  // A call under way: this connection is not idle.
  const std::uint32_t held = serving.open("/orven_router.OrvenEvRoutingService/StopNavigation");
  std::vector<int> idle;
  // With serving counted, 13 idle connections fill all 14 places, so beyond is the 15th and must
  // push one out.
  for (int i = 0; i < 13; ++i) {
    idle.push_back(connect_loopback(port));
    // The 5 ms gaps give the idle connections distinct ages, so front is the one idle longest and
    // back the newest.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  e2e::H2Client beyond("127.0.0.1", port);
  EXPECT_TRUE(stop_navigation_answers(beyond)) << "a 15th connection is served";
  EXPECT_TRUE(closed_after_reading(idle.front(), 5'000)) << "the connection idle longest made room";
  // The newest idle connection must stay open; 0 ms only checks its state now.
  EXPECT_FALSE(closed_by_peer(idle.back(), 0));
  // Finishing the held call afterwards shows the eviction passed over the busy connection.
  ASSERT_TRUE(serving.send(held, e2e::H2Client::grpc_prefix(0, 0), true));
  EXPECT_TRUE(serving.wait_end(held, 5'000)) << "the busy connection keeps its call";
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(server->alive());
}

TEST(ServerFront, IdleConnectionsUnderAProcessLimit) {
  // Linux does not hold root to RLIMIT_NPROC, so the server runs as nobody under the process
  // limit.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as nobody";
  const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                              "--clear-groups"};
  std::vector<std::string> probe = as_nobody;
  // Runs test as nobody: the server must be executable and the graph readable by that user, or the
  // test is skipped.
  for (const std::string& arg : {std::string("/usr/bin/test"), std::string("-x"), std::string(kServer),
                                 std::string("-a"), std::string("-r"), data_set().graph.string()}) {
    probe.push_back(arg);
  }
  if (e2e::run_process(probe, base_env()).status != 0) GTEST_SKIP() << "nobody cannot reach the server or its data";
  std::vector<std::string> prefix = as_nobody;
  // nproc counts every thread of every process running as nobody, so 200 also bounds how many
  // threads the server can start.
  for (const char* arg : {"/usr/bin/prlimit", "--nproc=200:200", "--"}) prefix.emplace_back(arg);
  const int port = e2e::free_loopback_port();
  auto server = start_limited(prefix, port, "nproc");
  e2e::H2Client first("127.0.0.1", port);
  ASSERT_TRUE(stop_navigation_answers(first));
  const std::size_t threads_before = threads_of(server->pid());
  std::vector<int> idle;
  // 400 silent connections, twice the limit of 200, then 50 H2Client connections; afterwards the
  // thread count may have grown by at most 10.
  for (int i = 0; i < 400; ++i) idle.push_back(connect_loopback(port));
  std::vector<std::unique_ptr<e2e::H2Client>> speaking;
  for (int i = 0; i < 50; ++i) speaking.push_back(std::make_unique<e2e::H2Client>("127.0.0.1", port));
  EXPECT_TRUE(stop_navigation_answers(*speaking.back()));
  EXPECT_LE(threads_of(server->pid()), threads_before + 10);
  e2e::H2Client later("127.0.0.1", port);
  // A connection made after all of them must still be served.
  EXPECT_TRUE(stop_navigation_answers(later));
  EXPECT_TRUE(server->alive());
  for (int fd : idle) ::close(fd);
}

}  // namespace
