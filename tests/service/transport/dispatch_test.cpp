/*
 * Tests the transport dispatcher against a stub service and a small worker pool, with a FakeCall
 * standing in for the front's call. FakeCall records sent messages and the final status under a
 * mutex, and lets the test's thread drain the connection or cancel the call. Each DispatcherTest
 * builds a fresh StubService, a WorkerPool with one-slot light and heavy queues, and a Dispatcher
 * over both; answer() starts a call and polls until a status lands. The tests cover path matching,
 * unary answers and failure statuses, queue refusal, cancellation while queued or running,
 * streamed updates paced by drain(), and the method-to-lane table.
 */
#include "service/transport/dispatch.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/cancel.hpp"
#include "common/log.hpp"
#include "stub_service.hpp"
#include "support/eventually.hpp"
#include "wire_bytes.hpp"

// Named, not anonymous: the unity build compiles this with the other
// transport tests as one source.
namespace dispatch_test {

using namespace orven_router;
using service::transport::Dispatcher;
using service::transport::Stream;
using service::transport::Unary;
using test_bytes::hex;
using test_support::eventually;
using transport_test::StubService;

// Prefix for every method path; tests append a method name, sometimes with a query part after it.
const std::string kService = "/orven_router.OrvenEvRoutingService/";

// A call as the front would hand it over, answered into plain fields. The
// test's thread plays the front's: it drains and cancels.
class FakeCall final : public front::Call {
 public:
  // request_bytes is summed here, before take_request empties the messages, so the call keeps
  // reporting the original size.
  FakeCall(std::string path, std::vector<std::string> messages)
      : path_(std::move(path)), messages_(std::move(messages)) {
    for (const auto& m : messages_) request_bytes_ += m.size();
  }

  std::string_view path() const override { return path_; }
  // The messages can be taken once: exchange leaves messages_ empty, so a second take yields an
  // empty vector.
  std::vector<std::string> take_request() override { return std::exchange(messages_, {}); }
  std::size_t request_bytes() const override { return request_bytes_; }
  const common::Cancellation& cancellation() const override { return cancellation_; }

  // A send fails once a status is set, once the call is cancelled, or while refuse_sends is on;
  // otherwise the message is recorded and counts as queued until drain() clears the count.
  bool send(std::string message) override {
    std::lock_guard lock(mu_);
    if (status_ || cancellation_.cancelled() || refuse_sends) return false;
    sent_.push_back(std::move(message));
    ++queued_;
    return true;
  }
  // Only the first finish before cancellation is kept, so a status that arrives after cancel() is
  // dropped and status() stays empty.
  void finish(front::CallStatus status) override {
    std::lock_guard lock(mu_);
    if (!status_ && !cancellation_.cancelled()) status_ = std::move(status);
  }
  std::size_t queued_messages() const override {
    std::lock_guard lock(mu_);
    return queued_;
  }
  // Reports the room flag the test sets; with false, the Failures cases expect ResourceExhausted
  // for answers that carry a route.
  bool answer_room() const override { return room; }
  // drain() runs this wake-up after zeroing the queued count.
  void set_on_drained(std::function<void()> wake) override { on_drained_ = std::move(wake); }
  // If the call is already cancelled, the callback runs at once instead of being stored, so a
  // dispatcher that registers after cancel() still hears of it.
  void set_on_cancel(std::function<void()> on_cancel) override {
    if (cancellation_.cancelled()) {
      on_cancel();
      return;
    }
    on_cancel_ = std::move(on_cancel);
  }

  // The connection takes every queued message.
  void drain() {
    {
      std::lock_guard lock(mu_);
      queued_ = 0;
    }
    if (on_drained_) on_drained_();
  }
  void cancel() {
    // The cancellation is marked before the callback runs, so the callback sees it; exchange takes
    // the callback out, so a second cancel() does not run it again.
    cancellation_.cancel();
    if (auto run = std::exchange(on_cancel_, nullptr)) run();
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::optional<front::CallStatus> status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

  // Public atomics so the test thread can flip them while a pool worker reads them.
  std::atomic<bool> room{true};
  std::atomic<bool> refuse_sends{false};

 private:
  const std::string path_;
  std::vector<std::string> messages_;
  std::size_t request_bytes_ = 0;
  common::Cancellation cancellation_;
  std::function<void()> on_drained_;
  std::function<void()> on_cancel_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::size_t queued_ = 0;
  std::optional<front::CallStatus> status_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCall> call(const std::string& method, std::vector<std::string> messages) {
    return std::make_shared<FakeCall>(kService + method, std::move(messages));
  }
  // Starts the call and waits until its work has answered.
  std::optional<front::CallStatus> answer(const std::shared_ptr<FakeCall>& c) {
    dispatcher_.start(c);
    // Polls because the work runs on a pool worker; on timeout the failure names the path and the
    // returned optional may be empty.
    EXPECT_TRUE(eventually([&] { return c->status().has_value(); })) << c->path();
    return c->status();
  }
  // Holds every worker of the pool until the gate opens, so that calls stay
  // queued.
  void occupy_workers(std::shared_future<void> gate) {
    // Sums both worker counts the pool reports so that every worker ends up held.
    const std::size_t workers = pool_->size() + pool_->light_only_size();
    auto started = std::make_shared<std::atomic<std::size_t>>(0);
    // One at a time: the queue holds one task.
    for (std::size_t i = 1; i <= workers; ++i) {
      ASSERT_TRUE(pool_->submit([gate, started] {
        ++*started;
        gate.wait();
      }));
      // Waits for each task to start before submitting the next, since a second submit while the
      // first is still queued would find the one-slot queue full.
      ASSERT_TRUE(eventually([&] { return started->load() == i; }));
    }
  }

  std::shared_ptr<StubService> service_ = std::make_shared<StubService>();
  // One worker and a one-slot queue per lane keep the busy and refused cases small enough to fill
  // by hand.
  std::shared_ptr<service::transport::WorkerPool> pool_ =
      std::make_shared<service::transport::WorkerPool>(1, service::transport::QueueLimits{.light = 1, .heavy = 1});
  // Declared after service_ and pool_, so both exist when the dispatcher is built from them.
  Dispatcher dispatcher_{service_, pool_};
};

TEST_F(DispatcherTest, KnowsExactlyTheMethodPaths) {
  EXPECT_TRUE(dispatcher_.knows(kService + "PlanRouteV2"));
  // The query part after ? is ignored, so this path still names a known method.
  EXPECT_TRUE(dispatcher_.knows(kService + "StopNavigation?trace=1"));
  for (const std::string& path :
       {kService + "planroute", kService + "PlanRouteV3", std::string("/other.Service/PlanRoute"),
        std::string("/orven_router.OrvenEvRoutingService"), std::string()}) {
    // Matching is exact: a different case, another version suffix, another service, the bare
    // service name and the empty path are all unknown.
    EXPECT_FALSE(dispatcher_.knows(path)) << path;
  }
}

TEST_F(DispatcherTest, AnswersWithTheOperationsMessage) {
  // initial_soc_percent 2.5 doubled; the -0.0 arrival state of charge is not
  // written at all.
  auto v2 = call("PlanRouteV2", {hex("39 00 00 00 00 00 00 04 40")});
  const auto status = answer(v2);
  EXPECT_EQ(status->code, front::StatusCode::Ok) << status->message;
  // The single answer message is compared byte for byte with its expected encoding.
  EXPECT_EQ(v2->sent(), std::vector<std::string>{hex("31 00 00 00 00 00 00 14 40")});

  auto stop = call("StopNavigation?trace=1", {hex("08 01")});
  EXPECT_EQ(answer(stop)->code, front::StatusCode::Ok);
  // An empty answer is still sent as one empty message before the Ok status.
  EXPECT_EQ(stop->sent(), std::vector<std::string>{""});
}

TEST_F(DispatcherTest, Failures) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> body;
    bool answer_room;
    front::StatusCode code;
    std::string message;
    int operations_run;
  };
  // Expected text when answer_room is false for a method whose answer would carry a route.
  const std::string budget_full = "server busy: answers waiting for their clients fill the answer budget";
  const Case cases[] = {
      {"no message", "PlanRoute", {}, true, front::StatusCode::Internal, "Missing request message.", 0},
      {"malformed",
       "PlanRoute",
       {hex("0A 02 08 01")},
       true,
       front::StatusCode::Internal,
       "failed to decode Protobuf message: OrvenCurrentPosition.latitude: OrvenEvRouteRequest.current_position: wire "
       "type 0 (varint) where 1 (64-bit) is expected",
       0},
      {"malformed UpdateWaypoints fails decoding before its operation",
       "UpdateWaypoints",
       {hex("0E")},
       true,
       front::StatusCode::Internal,
       "failed to decode Protobuf message: UpdateWaypointsRequest: invalid wire type 6",
       0},
      {"malformed second message",
       "PlanRoute",
       {hex("12 00"), hex("0F")},
       true,
       front::StatusCode::Internal,
       "failed to decode Protobuf message: OrvenEvRouteRequest: invalid wire type 7",
       0},
      {"handler throws",
       "PlanRoute",
       {hex("12 07 1A 05") + "throw"},
       true,
       front::StatusCode::Internal,
       "request handler failed",
       1},
      {"operation's status",
       "UpdateWaypoints",
       {""},
       true,
       front::StatusCode::FailedPrecondition,
       "no navigation session",
       1},
      {"stream operation's status",
       "StartNavigation",
       {""},
       true,
       front::StatusCode::InvalidArgument,
       "initial_route required",
       1},
      {"no answer room for a route", "PlanRouteV2", {""}, false, front::StatusCode::ResourceExhausted, budget_full, 0},
      {"no answer room for an update of waypoints",
       "UpdateWaypoints",
       {""},
       false,
       front::StatusCode::ResourceExhausted,
       budget_full,
       0},
      {"no route in the answer, room or not", "StopNavigation", {""}, false, front::StatusCode::Ok, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so operations_run counts only this case's calls into the service.
    service_->calls = 0;
    // Only the throwing handler is expected to log, once, under the service's logger.
    common::log::Capture capture;
    auto failing = call(c.method, c.body);
    failing->room = c.answer_room;
    const auto status = answer(failing);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->message, c.message);
    EXPECT_EQ(service_->calls.load(), c.operations_run);
    if (c.code != front::StatusCode::Ok) {
      // A failed call must send nothing before its status.
      EXPECT_TRUE(failing->sent().empty());
    }
    const bool threw = c.message == "request handler failed";
    EXPECT_EQ(capture.messages("orven_router::service").size(), threw ? 1u : 0u);
  }
}

TEST_F(DispatcherTest, LaterMessagesAreDecodedAndDropped) {
  // Both messages must decode, but only the first is answered, as the label in the answer shows.
  auto two = call("PlanRoute", {hex("12 03 1A 01 41"), hex("12 03 1A 01 42")});
  EXPECT_EQ(answer(two)->code, front::StatusCode::Ok);
  // success true, message "A": the first request's label.
  EXPECT_EQ(two->sent(), std::vector<std::string>{hex("08 01 12 01 41")});
}

TEST_F(DispatcherTest, ACallThatFindsTheQueueFullIsRefused) {
  std::promise<void> gate;
  occupy_workers(gate.get_future().share());
  // PlanRouteV2 goes to the heavy lane, so this call takes that lane's single queue slot while the
  // worker is held.
  auto queued = call("PlanRouteV2", {""});
  dispatcher_.start(queued);
  auto refused = call("PlanRouteV2", {""});
  // The second heavy call finds the slot taken and is finished at once with ResourceExhausted,
  // before any worker frees.
  dispatcher_.start(refused);
  ASSERT_TRUE(refused->status());
  EXPECT_EQ(refused->status()->code, front::StatusCode::ResourceExhausted);
  EXPECT_EQ(refused->status()->message, "server busy: too many calls waiting for a worker");
  // The light lane has a queue of its own.
  auto light = call("StopNavigation", {""});
  dispatcher_.start(light);
  EXPECT_FALSE(light->status());
  // Releasing the held workers lets both queued calls run to Ok.
  gate.set_value();
  ASSERT_TRUE(eventually([&] { return queued->status() && light->status(); }));
  EXPECT_EQ(queued->status()->code, front::StatusCode::Ok);
  EXPECT_EQ(light->status()->code, front::StatusCode::Ok);
}

TEST_F(DispatcherTest, ACancelledCallLeavesTheQueueAtOnce) {
  struct Case {
    const char* name;
    bool cancel_before_start;
  };
  const Case cases[] = {{"cancelled while queued", false}, {"cancelled before it was handed over", true}};
  std::promise<void> gate;
  occupy_workers(gate.get_future().share());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancelled = call("PlanRouteV2", {""});
    // Cancelling before start goes through set_on_cancel's immediate path.
    if (c.cancel_before_start) cancelled->cancel();
    dispatcher_.start(cancelled);
    if (!c.cancel_before_start) {
      EXPECT_EQ(pool_->queued(), 1u);
      cancelled->cancel();
    }
    // Its task is gone with what it held (the call and its request), and
    // its slot is free.
    EXPECT_EQ(pool_->queued(), 0u);
    // Only the test's pointer remains, so neither the pool's task nor the dispatcher still holds
    // the call.
    EXPECT_EQ(cancelled.use_count(), 1);
    EXPECT_FALSE(cancelled->status());
  }
  gate.set_value();
  // No cancelled call ran its operation.
  EXPECT_EQ(service_->calls.load(), 0);
}

TEST_F(DispatcherTest, AResultAfterCancellationIsDropped) {
  std::promise<void> gate;
  // The stub's PlanRouteV2 waits on this gate; the test waits on v2_waiting first, so the cancel
  // lands while the operation is running.
  service_->v2_gate = gate.get_future().share();
  // destination { label: "wait" }
  auto waiting = call("PlanRouteV2", {hex("12 06 1A 04") + "wait"});
  dispatcher_.start(waiting);
  service_->v2_waiting.acquire();
  waiting->cancel();
  gate.set_value();
  // The task lets go of the call once it has run.
  ASSERT_TRUE(eventually([&] { return waiting.use_count() == 1; }));
  // The result produced after cancellation must be neither sent nor finished.
  EXPECT_TRUE(service_->saw_cancel) << "the planner's checkpoints see the call's cancellation";
  EXPECT_TRUE(waiting->sent().empty());
  EXPECT_FALSE(waiting->status());
}

// The tests pass the number of updates in total_distance_m and expect a given warning back as the
// stream's ending status message.
std::string navigation_request(int updates, const std::string& message = "", const std::string& warning = "") {
  StartNavigationRequest request;
  request.mutable_initial_route()->set_total_distance_m(updates);
  request.mutable_initial_route()->set_message(message);
  if (!warning.empty()) request.mutable_initial_route()->add_warnings(warning);
  return request.SerializeAsString();
}

// The stream test expects these values to count 1, 2, 3, one per update.
double update_number(const std::string& bytes) {
  NavigationUpdate update;
  EXPECT_TRUE(update.ParseFromString(bytes));
  return update.remaining_distance_m();
}

TEST_F(DispatcherTest, StreamKeepsOneUpdateInFlightAndEndsWithTheSession) {
  struct Case {
    const char* name;
    std::string warning;
    front::StatusCode end;
  };
  const Case cases[] = {
      {"session ends", "", front::StatusCode::Ok},
      {"session ends with a status", "session failed", front::StatusCode::Aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = call("StartNavigation", {navigation_request(3, "", c.warning)});
    dispatcher_.start(stream);
    // Waits for the stub's signal before checking what the stream has sent.
    service_->streams_queued.acquire();
    for (int sent = 1; sent <= 3; ++sent) {
      // Each update appears only after the previous one was drained, so one is in flight at a
      // time.
      ASSERT_TRUE(eventually([&] { return stream->sent().size() == static_cast<std::size_t>(sent); }));
      // Everything is queued; only the connection taking the update lets
      // the next one out.
      EXPECT_EQ(stream->sent().size(), static_cast<std::size_t>(sent));
      EXPECT_EQ(update_number(stream->sent().back()), sent);
      EXPECT_FALSE(stream->status());
      // drain() zeroes the queued count and runs the dispatcher's wake-up, which lets the next
      // update out.
      stream->drain();
    }
    ASSERT_TRUE(eventually([&] { return stream->status().has_value(); }));
    EXPECT_EQ(stream->status()->code, c.end);
    EXPECT_EQ(stream->status()->message, c.warning);
  }
}

TEST_F(DispatcherTest, AGoneClientReleasesTheBlockedSession) {
  struct Case {
    const char* name;
    std::function<void(FakeCall&)> lose_client;
  };
  const Case cases[] = {
      {"cancelled", [](FakeCall& c) { c.cancel(); }},
      {"send refused",
       [](FakeCall& c) {
         c.refuse_sends = true;
         c.drain();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh promise for each case, since a promise's future can be taken only once.
    service_->stopped_after = {};
    // An update count of 0 with this message gives a session that keeps sending until the client
    // goes.
    auto stream = call("StartNavigation", {navigation_request(0, "until-cancel")});
    dispatcher_.start(stream);
    ASSERT_TRUE(eventually([&] { return stream->sent().size() == 1; }));
    // The session sends without pause: only back-pressure holds it, and only
    // a gone client can release it.
    c.lose_client(*stream);
    // Blocks until the stub reports how many updates it stopped after; at least one must have gone
    // out.
    EXPECT_GE(service_->stopped_after.get_future().get(), 1);
    // Only the first update reached the client; back-pressure held the rest until the client was
    // lost.
    EXPECT_EQ(stream->sent().size(), 1u);
  }
}

TEST(MethodTable, Paths) {
  using service::transport::Method;
  EXPECT_EQ(service::transport::method_for_path(kService + "PlanRouteV2"), Method::PlanRouteV2);
  // Everything from the first ? on is dropped, so later ? marks do not matter.
  EXPECT_EQ(service::transport::method_for_path(kService + "StartNavigation?a=b?c"), Method::StartNavigation);
  EXPECT_EQ(service::transport::method_for_path(""), std::nullopt);
  EXPECT_EQ(service::transport::method_for_path("?"), std::nullopt);
  // A trailing slash makes the path unknown.
  EXPECT_EQ(service::transport::method_for_path(kService + "PlanRoute/"), std::nullopt);
}

TEST(MethodTable, Lanes) {
  using service::transport::Lane;
  using service::transport::lane_for;
  using service::transport::Method;
  const std::size_t big = service::transport::kHeavyPlanRouteBytes;
  // PlanRoute at exactly the limit stays light and one byte over goes heavy; PlanRouteV2 is heavy
  // and StartNavigation light regardless of size.
  const std::tuple<Method, std::size_t, Lane> cases[] = {
      {Method::PlanRoute, 60, Lane::Light},
      {Method::PlanRoute, big, Lane::Light},
      {Method::PlanRoute, big + 1, Lane::Heavy},
      {Method::PlanRouteV2, 60, Lane::Heavy},
      {Method::StartNavigation, big + 1, Lane::Light},
      {Method::StopNavigation, 0, Lane::Light},
      {Method::UpdateWaypoints, 60, Lane::Light},
  };
  for (const auto& [method, bytes, lane] : cases) {
    EXPECT_EQ(lane_for(method, bytes), lane) << method_path(method) << " " << bytes;
  }
}

}  // namespace dispatch_test
