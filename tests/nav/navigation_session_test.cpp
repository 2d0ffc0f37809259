#include "nav/navigation_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "manual_clock.hpp"
#include "route_fixture.hpp"
#include "support/eventually.hpp"

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using nav::VehicleSnapshot;
using nav_test::make_route;
using nav_test::ManualClock;
using orven_router::NavigationUpdate;

const std::string kStarted = "Navigation session started, 1 legs, 1000 m total, arrival SOC 60.0%";
const std::string kCancelled = "Navigation session cancelled";

// Everything here happens on the session's thread; the bound only keeps a
// broken build from hanging.
// A session loop on a thread of the test, with a queue, a clock and
// optionally a snapshot channel of the test's own.
class SessionRun {
 public:
  explicit SessionRun(orven_router::PlanRouteResponse route, bool with_telemetry, std::size_t capacity = 32)
      : clock_(std::make_shared<ManualClock>()) {
    auto [sender, receiver] = nav::make_update_channel(capacity);
    sender_ = std::move(sender);
    updates_ = std::move(receiver);
    if (with_telemetry) telemetry_.emplace(snapshots_.subscribe());
    route_ = std::move(route);
  }

  // A test that failed half way still ends its session: the client goes,
  // and the stop or the next tick lets the session see it.
  ~SessionRun() {
    if (!thread_.joinable()) return;
    updates_.close();
    if (handle_) std::move(*handle_).stop();
    clock_->advance(1s);
    thread_.join();
  }

  void publish(const VehicleSnapshot& snapshot) { snapshots_.send(snapshot); }

  void start() {
    auto [handle, cancel] = nav::NavigationSessionHandle::cancel_flag(sender_.stopper());
    handle_.emplace(std::move(handle));
    thread_ = std::thread(nav::nav_loop, std::move(route_), telemetry_, std::move(sender_), std::move(cancel),
                          nav::SessionOptions{.clock = clock_, .seed = 7});
  }

  void stop() { std::move(*handle_).stop(); }
  void release_handle() { handle_.reset(); }

  // The next update; nullopt when the stream has ended.
  std::optional<NavigationUpdate> next() {
    std::optional<NavigationUpdate> out;
    bool ended = false;
    const bool done = eventually([&] {
      nav::UpdateItem item;
      switch (updates_.try_recv(item)) {
        case nav::UpdateReceiver::Poll::Ready: out = std::get<NavigationUpdate>(std::move(item)); return true;
        case nav::UpdateReceiver::Poll::Ended: ended = true; return true;
        case nav::UpdateReceiver::Poll::Pending: return false;
      }
      return false;
    });
    EXPECT_TRUE(done) << "no update and no end";
    return ended ? std::nullopt : out;
  }

  // Every update left until the stream ends.
  std::size_t drain() {
    std::size_t count = 0;
    while (next()) ++count;
    return count;
  }

  void join() { thread_.join(); }

  ManualClock& clock() { return *clock_; }
  nav::UpdateReceiver& updates() { return updates_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  nav::Sender<VehicleSnapshot> snapshots_ = nav::channel(VehicleSnapshot{}).first;
  std::optional<nav::TelemetryHandle> telemetry_;
  orven_router::PlanRouteResponse route_;
  nav::UpdateSender sender_;
  nav::UpdateReceiver updates_;
  std::optional<nav::NavigationSessionHandle> handle_;
  std::thread thread_;
};

// 0.009 degrees of the equator: 1000.75 m, close to the route's 1000 m.
orven_router::PlanRouteResponse test_route() {
  auto route = make_route({.polyline = {{0, 1.0}, {0, 1.009}}});
  *route.add_maneuvers() = nav_test::maneuver_at(3, 445, orven_router::MANEUVER_TURN_RIGHT, "Elm Street");
  *route.add_maneuvers() = nav_test::maneuver_at(4, 1000, orven_router::MANEUVER_ARRIVE);
  return route;
}

std::vector<std::string> session_lines(const common::log::Capture& capture) {
  return capture.messages("orven_router::nav_session");
}

TEST(NavigationSession, FirstUpdateComesFromTheRouteAlone) {
  common::log::Capture capture;
  SessionRun run(test_route(), /*with_telemetry=*/true);
  run.publish(VehicleSnapshot{.latitude = 0.001, .longitude = 1.0045, .soc_percent = 33});
  run.start();
  const auto first = run.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->update_kind(), orven_router::NAVIGATION_UPDATE_PROGRESS);
  EXPECT_EQ(first->remaining_distance_m(), 1000.0);
  EXPECT_EQ(first->remaining_time_s(), 600.0);
  EXPECT_EQ(first->remaining_energy_wh(), 2000.0);
  EXPECT_EQ(first->current_soc_percent(), 80.0);  // the leg's departure, not the telemetry's 33
  EXPECT_EQ(first->predicted_arrival_soc_percent(), 60.0);
  EXPECT_EQ(first->message(), "Turn right onto Elm Street");
  EXPECT_EQ(first->next_maneuver_distance_m(), 400.0);  // 445 m shown in hundreds
  EXPECT_EQ(first->next_maneuver_id(), 3u);
  EXPECT_EQ(first->maneuvers_size(), 2);
  EXPECT_FALSE(first->has_route());
  run.stop();
  run.drain();
  run.join();
  EXPECT_EQ(session_lines(capture).front(), kStarted);
}

// With telemetry there since start-up, the first tick and the telemetry
// change are both ready at the first wait: three updates at once, then
// nothing until the clock moves or the telemetry changes.
TEST(NavigationSession, ThreeUpdatesAtOnceWhenTelemetryExists) {
  common::log::Capture capture;
  SessionRun run(test_route(), /*with_telemetry=*/true);
  run.publish(
      VehicleSnapshot{.latitude = 0.001, .longitude = 1.0045, .soc_percent = 70, .has_vehicle_telemetry = true});
  run.start();
  ASSERT_TRUE(run.next());
  for (int i = 0; i < 2; ++i) {
    const auto update = run.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->current_soc_percent(), 70.0);
    // Half way along the polyline: half of the route's 1000 m.
    EXPECT_NEAR(update->remaining_distance_m(), 500.0, 1e-9);
  }
  run.publish(VehicleSnapshot{.latitude = 0.001, .longitude = 1.006, .soc_percent = 69, .has_vehicle_telemetry = true});
  const auto changed = run.next();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->current_soc_percent(), 69.0);
  run.stop();
  EXPECT_EQ(run.drain(), 0u);
  run.join();
  EXPECT_EQ(session_lines(capture), (std::vector<std::string>{kStarted, kCancelled}));
}

TEST(NavigationSession, WithoutTelemetryOnlyTicksSendUpdates) {
  SessionRun run(test_route(), /*with_telemetry=*/false);
  run.start();
  ASSERT_TRUE(run.next());  // first update
  ASSERT_TRUE(run.next());  // the tick due at once
  for (int second = 1; second <= 2; ++second) {
    run.clock().advance(1s);
    const auto update = run.next();
    ASSERT_TRUE(update) << second;
    EXPECT_EQ(update->current_soc_percent(), 80.0);     // the plan's, at the route's start
    EXPECT_EQ(update->remaining_distance_m(), 1000.0);  // at the route's start
  }
  // Taken 2.5 s late: one tick, not three, and the next is due 1 s later.
  run.clock().advance(3500ms);
  ASSERT_TRUE(run.next());
  run.clock().advance(500ms);
  run.stop();
  EXPECT_EQ(run.drain(), 0u);
  run.join();
}

TEST(NavigationSession, ClientGoneBeforeTheFirstUpdate) {
  common::log::Capture capture;
  SessionRun run(test_route(), /*with_telemetry=*/true);
  run.updates().close();
  run.start();
  run.join();
  EXPECT_EQ(session_lines(capture),
            (std::vector<std::string>{kStarted, "Navigation stream closed by client before first update"}));
}

// Without telemetry the session queues the first update and the first
// tick's at once, then waits: for room when the queue holds one, for the
// next tick otherwise. What a stop leaves to the client depends on whether
// the client let the queue fill: a full queue means it is not reading, and
// the updates are dropped with the session instead of waiting for it.
TEST(NavigationSession, StopWithUpdatesQueued) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::function<bool(const nav::UpdateReceiver&)> settled;
    std::size_t delivered;
  };
  const std::vector<Case> cases = {
      {"waiting for room in a full queue", 1, [](const nav::UpdateReceiver& r) { return r.sender_waiting(); }, 0},
      {"full queue, waiting for a tick", 2,
       [](const nav::UpdateReceiver& r) { return r.queued() == 2 && !r.sender_waiting(); }, 0},
      {"queue with room", 32, [](const nav::UpdateReceiver& r) { return r.queued() == 2; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::log::Capture capture;
    SessionRun run(test_route(), /*with_telemetry=*/false, c.capacity);
    run.start();
    ASSERT_TRUE(eventually([&] { return c.settled(run.updates()); }));
    run.stop();
    // Ends without the client reading anything.
    ASSERT_TRUE(eventually([&] { return session_lines(capture).size() == 2; }));
    run.join();
    EXPECT_EQ(session_lines(capture), (std::vector<std::string>{kStarted, kCancelled}));
    EXPECT_EQ(run.updates().queued(), c.delivered);
    // Then the stream ends without a status item.
    EXPECT_EQ(run.drain(), c.delivered);
  }
}

// The client going away releases the session from its wait for room.
TEST(NavigationSession, FullQueueThenClientGone) {
  common::log::Capture capture;
  SessionRun run(test_route(), /*with_telemetry=*/false, /*capacity=*/1);
  run.start();
  ASSERT_TRUE(eventually([&] { return run.updates().sender_waiting(); }));
  run.updates().close();
  run.join();
  EXPECT_EQ(session_lines(capture), (std::vector<std::string>{kStarted, "Navigation stream closed by client"}));
}

// Released without stop, the handle closes the cancel channel; the session
// goes on with its ticks until its client goes.
TEST(NavigationSession, ReleasedHandleLeavesTheSessionRunningUntilItsClientGoes) {
  common::log::Capture capture;
  SessionRun run(test_route(), /*with_telemetry=*/false);
  run.start();
  ASSERT_TRUE(run.next());
  ASSERT_TRUE(run.next());
  run.release_handle();
  run.clock().advance(1s);
  ASSERT_TRUE(run.next());
  run.updates().close();
  run.clock().advance(1s);
  run.join();
  EXPECT_EQ(session_lines(capture), (std::vector<std::string>{kStarted, "Navigation stream closed by client"}));
}

// What a started session's client sees next, polled: an update, or the end
// of the stream (nullopt).
std::optional<NavigationUpdate> next_of(nav::UpdateReceiver& updates) {
  std::optional<NavigationUpdate> out;
  EXPECT_TRUE(eventually([&] {
    nav::UpdateItem item;
    switch (updates.try_recv(item)) {
      case nav::UpdateReceiver::Poll::Ready: out = std::get<NavigationUpdate>(std::move(item)); return true;
      case nav::UpdateReceiver::Poll::Ended: return true;
      case nav::UpdateReceiver::Poll::Pending: return false;
    }
    return false;
  })) << "no update and no end";
  return out;
}

// A session started on its own thread, with a queue of one that its client
// never reads: the first tick's update waits for room until the stop, which
// ends the session and frees its thread's place at once.
TEST(NavigationSession, StartedSessionStoppedWhileItsClientDoesNotRead) {
  common::log::Capture capture;
  nav::SessionThreadLimit limit(4);
  auto [sender, updates] = nav::make_update_channel(1);
  auto handle = nav::NavigationSessionHandle::start(test_route(), std::nullopt, std::move(sender),
                                                    nav::SessionOptions{.seed = 7, .thread_limit = limit});
  EXPECT_EQ(limit.in_use(), 1u);
  ASSERT_TRUE(eventually([&] { return updates.sender_waiting(); }));
  std::move(handle).stop();
  ASSERT_TRUE(eventually([&] { return limit.in_use() == 0; }));
  EXPECT_EQ(updates.queued(), 0u);
  EXPECT_FALSE(next_of(updates));
  EXPECT_EQ(session_lines(capture), (std::vector<std::string>{kStarted, kCancelled}));
}

// A start beyond the limit runs no session and its stream ends at once; a
// session that ends gives its place back.
TEST(NavigationSession, SessionThreadsAreCapped) {
  common::log::Capture capture;
  nav::SessionThreadLimit limit(1);
  const nav::SessionOptions options{.seed = 7, .thread_limit = limit};
  auto start = [&](nav::UpdateReceiver& updates) {
    auto [sender, receiver] = nav::make_update_channel();
    updates = std::move(receiver);
    return nav::NavigationSessionHandle::start(test_route(), std::nullopt, std::move(sender), options);
  };

  nav::UpdateReceiver first_updates;
  auto first = start(first_updates);
  ASSERT_TRUE(next_of(first_updates));
  EXPECT_EQ(limit.in_use(), 1u);

  nav::UpdateReceiver refused_updates;
  auto refused = start(refused_updates);
  nav::UpdateItem item;
  EXPECT_EQ(refused_updates.try_recv(item), nav::UpdateReceiver::Poll::Ended);
  EXPECT_EQ(limit.in_use(), 1u);
  const auto events = capture.events();
  const auto warning = std::find_if(events.begin(), events.end(), [](const common::log::Event& e) {
    return e.level == common::log::Level::Warn && e.message == "navigation session not started";
  });
  ASSERT_NE(warning, events.end());
  EXPECT_EQ(warning->target, "orven_router::nav_session");
  ASSERT_EQ(warning->fields.size(), 1u);
  EXPECT_EQ(warning->fields[0].first, "error");
  EXPECT_EQ(warning->fields[0].second, "session limit of 1 threads reached");
  std::move(refused).stop();  // stops nothing, harms nothing
  EXPECT_EQ(limit.in_use(), 1u);

  std::move(first).stop();
  while (next_of(first_updates)) {
  }
  ASSERT_TRUE(eventually([&] { return limit.in_use() == 0; }));

  nav::UpdateReceiver third_updates;
  auto third = start(third_updates);
  ASSERT_TRUE(next_of(third_updates));
  std::move(third).stop();
  ASSERT_TRUE(eventually([&] { return limit.in_use() == 0; }));
}

TEST(NavigationSession, ClosedChannelsAreNotEvents) {
  ManualClock clock;
  auto [handle, cancel] = nav::NavigationSessionHandle::cancel_flag();
  std::optional<nav::Sender<VehicleSnapshot>> snapshots = nav::channel(VehicleSnapshot{}).first;
  nav::TelemetryHandle changes(snapshots->subscribe());
  nav::SessionEvents events(cancel, &changes, clock, 1);
  EXPECT_EQ(events.next(), nav::SessionEvents::Event::Tick);

  { auto released = std::move(handle); }
  snapshots.reset();
  const auto ready = events.ready();
  EXPECT_FALSE(ready.cancel);
  EXPECT_FALSE(ready.telemetry);
  EXPECT_FALSE(ready.tick);
}

TEST(NavigationSession, StopSetsTheFlag) {
  ManualClock clock;
  auto [handle, cancel] = nav::NavigationSessionHandle::cancel_flag();
  nav::SessionEvents events(cancel, nullptr, clock, 1);
  EXPECT_EQ(events.next(), nav::SessionEvents::Event::Tick);
  std::move(handle).stop();
  EXPECT_EQ(events.next(), nav::SessionEvents::Event::Cancel);
  EXPECT_TRUE(cancel.get());
}

// Every ready event gets its turn: over many rounds with all three ready,
// each is chosen first at least once.
TEST(NavigationSession, ReadyEventsAreChosenFairly) {
  std::array<int, 3> first_choice{};
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    ManualClock clock;
    auto [cancel_sender, cancel] = nav::channel(false);
    auto [snapshots, snapshot_receiver] = nav::channel(VehicleSnapshot{});
    nav::TelemetryHandle changes(snapshot_receiver);
    nav::SessionEvents events(cancel, &changes, clock, seed);
    cancel_sender.send(false);
    snapshots.send(VehicleSnapshot{});
    ++first_choice[static_cast<std::size_t>(events.next())];
  }
  for (const int count : first_choice) EXPECT_GT(count, 0);
}

TEST(NavigationSession, NotANumberTotalsKeepTheSessionAlive) {
  common::log::Capture capture;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  SessionRun run(make_route({.polyline = {{0, 1.0}, {0, 1.5}},
                             .total_distance_m = kNaN,
                             .total_time_s = kNaN,
                             .total_energy_wh = kNaN,
                             .arrival_soc_percent = kNaN}),
                 /*with_telemetry=*/true);
  run.publish(VehicleSnapshot{.latitude = 0.001, .longitude = 1.25, .soc_percent = 50});
  run.start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.next()) << i;
  run.clock().advance(1s);
  const auto later = run.next();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->remaining_distance_m(), 0.0);
  EXPECT_EQ(later->update_kind(), orven_router::NAVIGATION_UPDATE_PROGRESS);
  run.stop();
  run.drain();
  run.join();
  EXPECT_EQ(session_lines(capture), (std::vector<std::string>{"Navigation session started, 1 legs, NaN m total, "
                                                              "arrival SOC NaN%",
                                                              kCancelled}));
}

}  // namespace
