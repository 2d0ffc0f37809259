// The whole server (front, dispatch, worker pool) on a loopback port, called
// with a stock gRPC client and a bare HTTP/2 one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "orven_router.grpc.pb.h"
#include "service/transport/server.hpp"
#include "stub_service.hpp"
#include "support/eventually.hpp"
#include "support/raw_h2.hpp"
#include "wire_bytes.hpp"

namespace {

using transport_test::StubService;

using namespace orven_router;
using service::transport::Stream;
using service::transport::Unary;
using test_bytes::hex;

const std::string kPrefix = "/orven_router.OrvenEvRoutingService/";

struct RawResult {
  grpc::Status status;
  std::vector<std::string> messages;
};

// A call with full control of the request body: any path, any bytes, any
// number of messages (none included).
RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                   const std::vector<std::string>& requests) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareCall(&ctx, path, &cq);
  void* tag = nullptr;
  bool ok = false;
  auto step = [&] { EXPECT_TRUE(cq.Next(&tag, &ok)); };
  call->StartCall(reinterpret_cast<void*>(1));
  step();
  for (const auto& bytes : requests) {
    grpc::Slice slice(bytes);
    grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, reinterpret_cast<void*>(2));
    step();
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  step();
  RawResult out;
  for (;;) {
    grpc::ByteBuffer response;
    call->Read(&response, reinterpret_cast<void*>(4));
    step();
    if (!ok) break;
    grpc::Slice joined;
    (void)response.DumpToSingleSlice(&joined);
    out.messages.emplace_back(reinterpret_cast<const char*>(joined.begin()), joined.size());
  }
  call->Finish(&out.status, reinterpret_cast<void*>(5));
  step();
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return out;
}

class ServerCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<StubService>();
    auto started = service::transport::RoutingServer::start("127.0.0.1:0", service_, 4);
    ASSERT_TRUE(started) << started.error().report();
    server_ = std::move(*started);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
    stub_ = OrvenEvRoutingService::NewStub(channel_);
  }
  void TearDown() override {
    stub_.reset();
    channel_.reset();
    if (server_) server_->shutdown();
  }

  std::shared_ptr<StubService> service_;
  std::unique_ptr<service::transport::RoutingServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<OrvenEvRoutingService::Stub> stub_;
};

TEST_F(ServerCalls, UnaryCallReachesTheService) {
  grpc::ClientContext ctx;
  OrvenEvRouteRequest request;
  request.add_waypoints()->set_label("Graz");
  OrvenEvRouteResponse response;
  const auto status = stub_->PlanRoute(&ctx, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.message(), "Graz");

  // initial_soc_percent 2.5 doubled; the -0.0 arrival state of charge is not
  // written at all.
  const auto v2 = raw_call(channel_, kPrefix + "PlanRouteV2", {hex("39 00 00 00 00 00 00 04 40")});
  ASSERT_TRUE(v2.status.ok()) << v2.status.error_message();
  ASSERT_EQ(v2.messages.size(), 1u);
  EXPECT_EQ(v2.messages[0], hex("31 00 00 00 00 00 00 14 40"));
}

TEST_F(ServerCalls, PathsOutsideTheTableAreUnimplemented) {
  for (const std::string& path :
       {kPrefix + "planroute", kPrefix + "PlanRouteV3", std::string("/other.Service/PlanRoute"),
        std::string("/orven_router.OrvenEvRoutingService")}) {
    const auto result = raw_call(channel_, path, {""});
    EXPECT_EQ(result.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(result.status.error_message(), "") << path;
    EXPECT_TRUE(result.messages.empty()) << path;
  }
  EXPECT_EQ(service_->calls.load(), 0);

  const auto with_query = raw_call(channel_, kPrefix + "StopNavigation?trace=1", {""});
  EXPECT_TRUE(with_query.status.ok()) << with_query.status.error_message();
  EXPECT_EQ(with_query.messages, std::vector<std::string>{""});
}

TEST_F(ServerCalls, MessageSizeLimit) {
  // An unknown field 100 padded so the message is exactly the limit: key 2
  // bytes, length 4 bytes, payload 4,194,298 bytes.
  const auto at_limit = hex("A2 06 FA FF FF 01") + std::string(4'194'298, 'x');
  ASSERT_EQ(at_limit.size(), 4'194'304u);
  EXPECT_EQ(raw_call(channel_, kPrefix + "PlanRouteV2", {at_limit}).status.error_code(), grpc::StatusCode::OK);

  const auto over = hex("A2 06 FB FF FF 01") + std::string(4'194'299, 'x');
  const auto refused = raw_call(channel_, kPrefix + "PlanRouteV2", {over});
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.status.error_message(),
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(service_->calls.load(), 1);
}

TEST_F(ServerCalls, OperationStatusesAndEmptyAnswer) {
  grpc::ClientContext update_ctx;
  PlanRouteResponse route;
  const auto update = stub_->UpdateWaypoints(&update_ctx, UpdateWaypointsRequest{}, &route);
  EXPECT_EQ(update.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(update.error_message(), "no navigation session");

  const auto stop = raw_call(channel_, kPrefix + "StopNavigation", {hex("08 01")});
  EXPECT_TRUE(stop.status.ok());
  EXPECT_EQ(stop.messages, std::vector<std::string>{""});
}

std::vector<double> read_stream(grpc::ClientReader<NavigationUpdate>& reader) {
  std::vector<double> out;
  NavigationUpdate update;
  while (reader.Read(&update)) out.push_back(update.remaining_distance_m());
  return out;
}

TEST_F(ServerCalls, StreamDeliversEveryUpdateInOrder) {
  // More updates than the queue holds, so the session waits on the stream.
  StartNavigationRequest request;
  request.mutable_initial_route()->set_total_distance_m(100);
  grpc::ClientContext ctx;
  auto reader = stub_->StartNavigation(&ctx, request);
  const auto received = read_stream(*reader);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_EQ(received.size(), 100u);
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], static_cast<double>(i + 1));
}

TEST_F(ServerCalls, StreamStatuses) {
  grpc::ClientContext no_route_ctx;
  auto no_route = stub_->StartNavigation(&no_route_ctx, StartNavigationRequest{});
  EXPECT_TRUE(read_stream(*no_route).empty());
  const auto refused = no_route->Finish();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "initial_route required");

  StartNavigationRequest request;
  request.mutable_initial_route()->set_total_distance_m(2);
  request.mutable_initial_route()->add_warnings("session failed");
  grpc::ClientContext ctx;
  auto reader = stub_->StartNavigation(&ctx, request);
  EXPECT_EQ(read_stream(*reader), (std::vector<double>{1, 2}));
  const auto ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(ended.error_message(), "session failed");
}

TEST_F(ServerCalls, ClientCancelWakesTheBlockedSession) {
  StartNavigationRequest request;
  request.mutable_initial_route()->set_message("until-cancel");
  grpc::ClientContext ctx;
  auto reader = stub_->StartNavigation(&ctx, request);
  NavigationUpdate update;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(reader->Read(&update));
    EXPECT_EQ(update.remaining_distance_m(), i);
  }
  // The session sends without pause: only back-pressure holds it, and only
  // the cancel can release it.
  ctx.TryCancel();
  const int sent = service_->stopped_after.get_future().get();
  EXPECT_GE(sent, 3);
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
}

TEST(RoutingServer, SecondServerOnTheSamePortFails) {
  auto service = std::make_shared<StubService>();
  auto first = service::transport::RoutingServer::start("0.0.0.0:0", service, 1);
  ASSERT_TRUE(first) << first.error().report();
  auto second = service::transport::RoutingServer::start("0.0.0.0:" + std::to_string((*first)->port()), service, 1);
  ASSERT_FALSE(second);
  // The operating system's text, whatever decoration the error helper adds.
  const auto chain = second.error().chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "transport error");
  EXPECT_TRUE(chain[2].starts_with("Address already in use")) << chain[2];
  EXPECT_EQ(chain[1], "error creating server listener: " + chain[2]);
}

TEST(RoutingServer, AddressMustBeLiteral) {
  auto result = service::transport::RoutingServer::start("localhost:0", std::make_shared<StubService>(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid socket address syntax");
}

// Heavy calls filling the workers they may use leave the rest to light
// calls, which are answered while the heavy ones wait.
TEST(WorkerLanes, LightCallsPassWaitingHeavyOnes) {
  auto service = std::make_shared<StubService>();
  std::promise<void> open_gate;
  service->v2_gate = open_gate.get_future().share();
  // The one general worker plans a trip; the light-only worker answers the
  // light calls.
  auto pool = std::make_shared<service::transport::WorkerPool>(1);
  auto started = service::transport::RoutingServer::start("127.0.0.1:0", service, pool);
  ASSERT_TRUE(started) << started.error().report();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*started)->port()), grpc::InsecureChannelCredentials());
  auto stub = OrvenEvRoutingService::NewStub(channel);
  std::vector<std::future<grpc::StatusCode>> trips;
  for (int i = 0; i < 3; ++i) {
    trips.push_back(std::async(std::launch::async, [&] {
      grpc::ClientContext ctx;
      PlanRouteRequest request;
      request.mutable_destination()->set_label("wait");
      PlanRouteResponse response;
      return stub->PlanRouteV2(&ctx, request, &response).error_code();
    }));
  }
  service->v2_waiting.acquire();
  // The deadline only guards against a hang: without the light-only worker
  // every worker would hold a trip.
  auto light_call = [&](auto&& call) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return call(ctx);
  };
  const auto route = light_call([&](grpc::ClientContext& ctx) {
    OrvenEvRouteRequest request;
    request.add_waypoints()->set_label("light");
    OrvenEvRouteResponse response;
    return stub->PlanRoute(&ctx, request, &response).error_code();
  });
  const auto stop = light_call([&](grpc::ClientContext& ctx) {
    StopNavigationRequest request;
    google::protobuf::Empty response;
    return stub->StopNavigation(&ctx, request, &response).error_code();
  });
  const int calls_then = service->calls.load();
  open_gate.set_value();
  for (auto& trip : trips) EXPECT_EQ(trip.get(), grpc::StatusCode::OK);
  EXPECT_EQ(route, grpc::StatusCode::OK);
  EXPECT_EQ(stop, grpc::StatusCode::OK);
  EXPECT_EQ(calls_then, 3) << "one trip planning, two light calls; the other trips wait";
  (*started)->shutdown();
}

// Starts `count` calls at once and waits for every one to end; `start` begins
// one with the callback API.
template <typename Response, typename Start>
std::vector<grpc::StatusCode> all_at_once(std::size_t count, Start start,
                                          std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
  struct Call {
    grpc::ClientContext ctx;
    Response response;
    grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t done = 0;
  for (std::size_t i = 0; i < count; ++i) {
    Call& call = *calls.emplace_back(std::make_unique<Call>());
    if (deadline) call.ctx.set_deadline(std::chrono::system_clock::now() + *deadline);
    start(&call.ctx, &call.response, [&mu, &cv, &done, &call](grpc::Status status) {
      std::lock_guard lock(mu);
      call.code = status.error_code();
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mu);
  // A hang guard: the calls are still waited for, cancelled, so that none
  // outlives what it writes to.
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == count; })) {
    ADD_FAILURE() << "calls hang: " << done << " of " << count << " ended";
    for (auto& call : calls) call->ctx.TryCancel();
    cv.wait(lock, [&] { return done == count; });
  }
  std::vector<grpc::StatusCode> codes;
  for (const auto& call : calls) codes.push_back(call->code);
  return codes;
}

std::size_t count_of(const std::vector<grpc::StatusCode>& codes, grpc::StatusCode code) {
  return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
}

// More calls at once than a connection's stream limit: a stock client waits
// for a free stream instead of failing any.
TEST_F(ServerCalls, ManyConcurrentCallsOnOneChannelAllSucceed) {
  OrvenEvRouteRequest request;
  request.add_waypoints()->set_label("Graz");
  const auto codes = all_at_once<OrvenEvRouteResponse>(150, [&](grpc::ClientContext* ctx, auto* response, auto done) {
    stub_->async()->PlanRoute(ctx, &request, response, std::move(done));
  });
  EXPECT_EQ(count_of(codes, grpc::StatusCode::OK), 150u);
}

// Other clients holding every stream their connections may open, 1,100 in
// all, take nothing from a client that stays within its own limit.
TEST_F(ServerCalls, StreamsHeldOnOtherConnectionsRefuseNoCall) {
  const std::string path = kPrefix + "StopNavigation";
  std::vector<std::unique_ptr<e2e::H2Client>> holders;
  for (int c = 0; c < 11; ++c) {
    auto& holder = *holders.emplace_back(std::make_unique<e2e::H2Client>("127.0.0.1", server_->port()));
    ASSERT_TRUE(holder.connected());
    for (int s = 0; s < 100; ++s) holder.open(path);
  }
  PlanRouteRequest request;
  request.set_initial_soc_percent(50);
  const auto codes = all_at_once<PlanRouteResponse>(50, [&](grpc::ClientContext* ctx, auto* response, auto done) {
    stub_->async()->PlanRouteV2(ctx, &request, response, std::move(done));
  });
  EXPECT_EQ(count_of(codes, grpc::StatusCode::OK), 50u);
  // The held calls were open all along: each is answered once its body ends.
  for (auto& holder : holders) {
    for (std::uint32_t stream = 1; stream < 200; stream += 2) {
      ASSERT_TRUE(holder->send(stream, e2e::H2Client::grpc_prefix(0, 0), true)) << stream;
    }
    for (std::uint32_t stream = 1; stream < 200; stream += 2) {
      ASSERT_TRUE(holder->wait_end(stream, 10'000)) << stream;
      const auto& headers = holder->stream(stream).headers;
      ASSERT_TRUE(headers.contains("grpc-status")) << stream;
      EXPECT_EQ(headers.at("grpc-status"), "0") << stream;
    }
  }
}

// Calls whose deadline passes while every worker that could take them is
// busy end with DEADLINE_EXCEEDED and leave the queue; the client's resets at
// the deadline are no attack, and the connection serves on.
TEST(ServerDeadlines, CallsPastTheirDeadlineOnABusyServerEndDeadlineExceeded) {
  auto service = std::make_shared<StubService>();
  std::promise<void> open_gate;
  service->v2_gate = open_gate.get_future().share();
  // One general worker, the only one to take a trip.
  auto pool = std::make_shared<service::transport::WorkerPool>(1);
  auto started = service::transport::RoutingServer::start("127.0.0.1:0", service, pool);
  ASSERT_TRUE(started) << started.error().report();
  auto& server = **started;
  common::log::Capture capture;
  const std::string target = "127.0.0.1:" + std::to_string(server.port());
  auto busy_stub = OrvenEvRoutingService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  auto stub = OrvenEvRoutingService::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));

  PlanRouteRequest waiting;
  waiting.mutable_destination()->set_label("wait");
  auto busy = std::async(std::launch::async, [&] {
    grpc::ClientContext ctx;
    PlanRouteResponse response;
    return busy_stub->PlanRouteV2(&ctx, waiting, &response).error_code();
  });
  service->v2_waiting.acquire();

  PlanRouteRequest trip;
  const auto codes = all_at_once<PlanRouteResponse>(
      100,
      [&](grpc::ClientContext* ctx, auto* response, auto done) {
        stub->async()->PlanRouteV2(ctx, &trip, response, std::move(done));
      },
      std::chrono::milliseconds(500));
  EXPECT_EQ(count_of(codes, grpc::StatusCode::DEADLINE_EXCEEDED) + count_of(codes, grpc::StatusCode::OK), 100u);
  EXPECT_EQ(count_of(codes, grpc::StatusCode::UNAVAILABLE), 0u);
  // Nobody waits for them: they leave the queue without running.
  EXPECT_TRUE(test_support::eventually([&] { return pool->queued() == 0; }));

  open_gate.set_value();
  EXPECT_EQ(busy.get(), grpc::StatusCode::OK);
  grpc::ClientContext after;
  PlanRouteResponse response;
  EXPECT_TRUE(stub->PlanRouteV2(&after, trip, &response).ok());
  EXPECT_EQ(service->calls.load(), 2) << "the held trip and the one after; none of the hundred ran";
  for (const auto& message : capture.messages()) EXPECT_EQ(message.find("rapid reset"), std::string::npos) << message;
  server.shutdown();
}

}  // namespace
