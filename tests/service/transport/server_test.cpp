#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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
#include "service/transport/grpc_bridge.hpp"
#include "service/transport/server.hpp"
#include "support/raw_h2.hpp"
#include "wire_bytes.hpp"

namespace {

using namespace orven_router;
using service::transport::Stream;
using service::transport::Unary;
using test_bytes::hex;

const std::string kPrefix = "/orven_router.OrvenEvRoutingService/";

// Answers from the request so tests can tell what reached it. StartNavigation
// sends `initial_route.total_distance_m` updates numbered 1.., or with message
// "until-cancel" sends until its client has gone and then reports how many.
class FakeService final : public service::transport::RoutingService {
 public:
  ~FakeService() override {
    for (auto& t : producers_) t.join();
  }

  Unary<OrvenEvRouteResponse> plan_route(OrvenEvRouteRequest request) override {
    ++calls;
    if (request.waypoints_size() > 0 && request.waypoints(0).label() == "throw") throw std::runtime_error("boom");
    OrvenEvRouteResponse out;
    out.set_success(true);
    out.set_message(request.waypoints_size() > 0 ? request.waypoints(0).label() : "none");
    return out;
  }

  Unary<PlanRouteResponse> plan_route_v2(PlanRouteRequest request) override {
    ++calls;
    if (request.destination().label() == "wait") {
      v2_waiting.release();
      v2_gate.wait();
    }
    PlanRouteResponse out;
    out.set_total_distance_m(request.initial_soc_percent() * 2);
    out.set_arrival_soc_percent(-0.0);
    return out;
  }

  Stream start_navigation(StartNavigationRequest request) override {
    ++calls;
    if (!request.has_initial_route()) {
      return common::unexpected(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "initial_route required"));
    }
    auto [sender, receiver] = nav::make_update_channel();
    const auto route = request.initial_route();
    std::lock_guard lock(mu_);
    producers_.emplace_back([this, route, sender = std::move(sender)]() mutable {
      if (route.message() == "until-cancel") {
        int sent = 0;
        for (;;) {
          NavigationUpdate u;
          u.set_remaining_distance_m(++sent);
          if (!sender.send(std::move(u))) break;
        }
        stopped_after.set_value(sent);
        return;
      }
      for (int i = 1; i <= static_cast<int>(route.total_distance_m()); ++i) {
        NavigationUpdate u;
        u.set_remaining_distance_m(i);
        sender.send(std::move(u));
      }
      if (!route.warnings().empty()) sender.send(grpc::Status(grpc::StatusCode::ABORTED, route.warnings(0)));
    });
    return std::move(receiver);
  }

  Unary<PlanRouteResponse> update_waypoints(UpdateWaypointsRequest) override {
    ++calls;
    return common::unexpected(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                           "UpdateWaypoints will be wired once Phase 3 nav session is complete"));
  }

  Unary<google::protobuf::Empty> stop_navigation(StopNavigationRequest) override {
    ++calls;
    return google::protobuf::Empty{};
  }

  std::atomic<int> calls{0};
  std::promise<int> stopped_after;
  // A PlanRouteV2 to a destination labelled "wait" waits for the gate.
  std::shared_future<void> v2_gate;
  std::counting_semaphore<64> v2_waiting{0};

 private:
  std::mutex mu_;
  std::vector<std::thread> producers_;
};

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

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_shared<FakeService>();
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

  std::shared_ptr<FakeService> service_;
  std::unique_ptr<service::transport::RoutingServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<OrvenEvRoutingService::Stub> stub_;
};

TEST_F(DispatchTest, UnaryCallReachesTheService) {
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

TEST(AnswerBudget, TakesUpToItsLimitAndTellsWhenNearlyFull) {
  service::transport::AnswerBudget budget(800);
  EXPECT_TRUE(budget.take(700));
  EXPECT_FALSE(budget.nearly_full()) << "exactly an eighth left";
  EXPECT_FALSE(budget.take(101));
  EXPECT_TRUE(budget.take(1));
  EXPECT_TRUE(budget.nearly_full());
  EXPECT_TRUE(budget.take(99));
  EXPECT_FALSE(budget.take(1));
  budget.give_back(800);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.take(801)) << "never more than the limit, even alone";
}

TEST(AnswerBudget, AnAnswerPastTheBudgetEndsItsCall) {
  auto service = std::make_shared<FakeService>();
  auto pool = std::make_shared<service::transport::WorkerPool>(2);
  auto started =
      service::transport::RoutingServer::start("127.0.0.1:0", service, pool, front::RelayFrontLimits{}, 1'000);
  ASSERT_TRUE(started) << started.error().report();
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string((*started)->port()), grpc::InsecureChannelCredentials());
  auto stub = OrvenEvRoutingService::NewStub(channel);
  auto call = [&](std::size_t label_bytes) {
    // The previous answer's bytes come back once gRPC is done with its
    // write, which may be just after its client saw the status.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((*started)->answer_bytes_held() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    grpc::ClientContext ctx;
    OrvenEvRouteRequest request;
    request.add_waypoints()->set_label(std::string(label_bytes, 'x'));
    OrvenEvRouteResponse response;
    return stub->PlanRoute(&ctx, request, &response).error_code();
  };
  // Each answer within the budget passes, one after another: an answer's
  // bytes go back once its call is over.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(600), grpc::StatusCode::OK);
  EXPECT_EQ(call(1'200), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(call(600), grpc::StatusCode::OK);
  (*started)->shutdown();
}

TEST_F(DispatchTest, PathsOutsideTheTableAreUnimplemented) {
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

TEST_F(DispatchTest, RequestBodyRules) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> body;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"no message", "PlanRoute", {}, grpc::StatusCode::INTERNAL, "Missing request message."},
      {"malformed",
       "PlanRoute",
       {hex("0A 02 08 01")},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: OrvenCurrentPosition.latitude: OrvenEvRouteRequest.current_position: wire "
       "type 0 (varint) where 1 (64-bit) is expected"},
      {"malformed UpdateWaypoints fails decoding first",
       "UpdateWaypoints",
       {hex("0E")},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: UpdateWaypointsRequest: invalid wire type 6"},
      {"malformed second message",
       "PlanRoute",
       {hex("12 00"), hex("0F")},
       grpc::StatusCode::INTERNAL,
       "failed to decode Protobuf message: OrvenEvRouteRequest: invalid wire type 7"},
      {"second message dropped", "PlanRoute", {hex("12 03 1A 01 41"), hex("12 03 1A 01 42")}, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    const auto result = raw_call(channel_, kPrefix + c.method, c.body);
    EXPECT_EQ(result.status.error_code(), c.code) << c.name;
    EXPECT_EQ(result.status.error_message(), c.message) << c.name;
    if (c.code == grpc::StatusCode::OK) {
      // success true, message "A": the first request's label.
      EXPECT_EQ(result.messages, std::vector<std::string>{hex("08 01 12 01 41")}) << c.name;
    }
  }
  EXPECT_EQ(service_->calls.load(), 1);
}

TEST_F(DispatchTest, MessageSizeLimit) {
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

// What a client sees of a call made with a bare HTTP/2 client.
struct H2Answer {
  std::string status;
  std::string message;
};

H2Answer raw_h2_call(int port, const std::string& method, const std::string& body, bool end_stream,
                     const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  e2e::H2Client client("127.0.0.1", port);
  const std::uint32_t stream = client.open(kPrefix + method, headers);
  client.send(stream, body, end_stream);
  EXPECT_TRUE(client.wait_end(stream, 10'000)) << method;
  const auto& answer = client.stream(stream).headers;
  auto field = [&answer](const char* name) { return answer.contains(name) ? answer.at(name) : std::string(); };
  return {field("grpc-status"), field("grpc-message")};
}

TEST_F(DispatchTest, OversizedMessageIsRefusedFromItsPrefix) {
  // Only the 5-byte prefix is sent and the stream stays open: the answer
  // cannot wait for the 4 GiB it announces.
  const auto answer = raw_h2_call(server_->port(), "PlanRoute", e2e::H2Client::grpc_prefix(0, 0xffff'ffff), false);
  EXPECT_EQ(answer.status, "11");
  EXPECT_EQ(answer.message, "Error, message length too large: found 4294967295 bytes, the limit is: 4194304 bytes");
  EXPECT_EQ(service_->calls.load(), 0);
}

TEST_F(DispatchTest, CompressionRefusals) {
  struct Case {
    const char* name;
    std::uint8_t flag;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status;
    std::string message;  // empty: gRPC's own text, not ours to check
  };
  const std::string no_encoding =
      "protocol error: received message with compressed-flag but no grpc-encoding was specified";
  const Case cases[] = {
      {"flag without encoding", 1, {}, "13", no_encoding},
      {"flag with identity", 1, {{"grpc-encoding", "identity"}}, "13", no_encoding},
      {"flag 2", 2, {}, "13", "protocol error: received message with compressed-flag 2"},
      {"gzip", 1, {{"grpc-encoding", "gzip"}}, "12", ""},
      {"deflate", 0, {{"grpc-encoding", "deflate"}}, "12", ""},
  };
  for (const auto& c : cases) {
    // StopNavigation would answer OK to any two bytes.
    const auto answer = raw_h2_call(server_->port(), "StopNavigation",
                                    e2e::H2Client::grpc_prefix(c.flag, 2) + hex("08 01"), true, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.message, c.message) << c.name;
    }
  }
  EXPECT_EQ(service_->calls.load(), 0);
}

TEST_F(DispatchTest, OperationStatusesAndEmptyAnswer) {
  grpc::ClientContext update_ctx;
  PlanRouteResponse route;
  const auto update = stub_->UpdateWaypoints(&update_ctx, UpdateWaypointsRequest{}, &route);
  EXPECT_EQ(update.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(update.error_message(), "UpdateWaypoints will be wired once Phase 3 nav session is complete");

  const auto stop = raw_call(channel_, kPrefix + "StopNavigation", {hex("08 01")});
  EXPECT_TRUE(stop.status.ok());
  EXPECT_EQ(stop.messages, std::vector<std::string>{""});
}

TEST_F(DispatchTest, ThrowingHandlerEndsOnlyItsCall) {
  grpc::ClientContext ctx;
  OrvenEvRouteRequest request;
  request.add_waypoints()->set_label("throw");
  OrvenEvRouteResponse response;
  common::log::Capture capture;
  EXPECT_EQ(stub_->PlanRoute(&ctx, request, &response).error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(capture.messages("orven_router::service"), std::vector<std::string>{"request handler failed"});

  grpc::ClientContext again;
  request.mutable_waypoints(0)->set_label("Linz");
  ASSERT_TRUE(stub_->PlanRoute(&again, request, &response).ok());
  EXPECT_EQ(response.message(), "Linz");
}

std::vector<double> read_stream(grpc::ClientReader<NavigationUpdate>& reader) {
  std::vector<double> out;
  NavigationUpdate update;
  while (reader.Read(&update)) out.push_back(update.remaining_distance_m());
  return out;
}

TEST_F(DispatchTest, StreamDeliversEveryUpdateInOrder) {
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

TEST_F(DispatchTest, StreamStatuses) {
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

TEST_F(DispatchTest, ClientCancelWakesTheBlockedSession) {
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
  auto service = std::make_shared<FakeService>();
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
  auto result = service::transport::RoutingServer::start("localhost:0", std::make_shared<FakeService>(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid socket address syntax");
}

// Heavy calls filling the workers they may use leave the rest to light
// calls, which are answered while the heavy ones wait.
TEST(WorkerLanes, LightCallsPassWaitingHeavyOnes) {
  auto service = std::make_shared<FakeService>();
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

}  // namespace
