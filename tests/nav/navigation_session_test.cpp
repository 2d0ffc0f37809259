#include "nav/navigation_session.hpp"

#include <gtest/gtest.h>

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

namespace {

using namespace std::chrono_literals;
using nav::VehicleSnapshot;
using nav_test::make_route;
using nav_test::ManualClock;
using orven_router::NavigationUpdate;

const std::string kStarted = "Navigation session started, 1 legs, 1000 m total, arrival SOC 60.0%";
const std::string kCancelled = "Navigation session cancelled";

// Everything here happens on the session's thread; the bound only keeps a
// broken build from hanging.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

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
    auto [handle, cancel] = nav::NavigationSessionHandle::cancel_flag();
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
  run.publish(VehicleSnapshot{.latitude = 0.001, .longitude = 1.0045, .soc_percent = 70});
  run.start();
  ASSERT_TRUE(run.next());
  for (int i = 0; i < 2; ++i) {
    const auto update = run.next();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->current_soc_percent(), 70.0);
    // Half way along the polyline.
    EXPECT_NEAR(update->remaining_distance_m(), 1000.0 - 0.0045 * nav_test::kMetresPerDegree, 1e-6);
  }
  run.publish(VehicleSnapshot{.latitude = 0.001, .longitude = 1.006, .soc_percent = 69});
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
    EXPECT_EQ(update->current_soc_percent(), 0.0);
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

// A queue of 1: the first update fills it and the first tick's update waits
// for room. A stop takes effect once that send completes.
TEST(NavigationSession, FullQueueThenStop) {
  common::log::Capture capture;
  SessionRun run(test_route(), /*with_telemetry=*/false, /*capacity=*/1);
  run.start();
  ASSERT_TRUE(eventually([&] { return run.updates().sender_waiting(); }));
  run.stop();
  EXPECT_EQ(run.drain(), 2u);
  run.join();
  EXPECT_EQ(session_lines(capture), (std::vector<std::string>{kStarted, kCancelled}));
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
