#pragma once

// A navigation session: one route, one client, one stream of progress
// updates. StartNavigation starts it on a thread of its own and keeps the
// handle that stops it in the service's session slot.
//
// The session sends a first update from the route alone, then waits again and
// again for the first of three events: its cancel flag changing, a one-second
// tick, a new telemetry snapshot. Every tick and every snapshot gives one
// progress update. It ends when the flag turns true or when an update cannot
// be delivered because the client has gone; ending releases the queue's
// sending end, so the client's stream then ends normally.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "nav/session_clock.hpp"
#include "nav/telemetry_sub.hpp"
#include "nav/update_stream.hpp"
#include "nav/watch.hpp"
#include "orven_router.pb.h"

namespace nav {

inline constexpr std::string_view kNavSessionLogTarget = "orven_router::nav_session";
// Maneuvers carried by each update.
inline constexpr std::size_t kManeuverWindow = 10;
inline constexpr std::chrono::seconds kTickPeriod{1};
// A tick taken later than this after it was due is not made up: the next one
// is due a whole period after it was taken, so ticks never come in a burst.
inline constexpr std::chrono::milliseconds kLateTick{5};
// The name of every session's thread.
inline constexpr const char* kSessionThreadName = "nav-session";

struct LatLon {
  double latitude = 0.0;
  double longitude = 0.0;
};

// What a session knows of its route and of the drive so far. Owned by the
// session's thread alone.
struct NavState {
  // The route moves in; its polyline is copied out for projection.
  explicit NavState(orven_router::PlanRouteResponse client_route);

  std::optional<double> anchor_odometer_km;  // fused odometer at the last anchoring
  orven_router::PlanRouteResponse route;
  std::vector<LatLon> polyline;
  std::optional<SessionClock::TimePoint> off_route_since;  // start of the current off-route episode
  double total_distance_m = 0.0;
  double current_soc_percent = 0.0;  // of the last progress update
  double planned_arrival_soc_percent = 0.0;
  double anchor_along_m = 0.0;  // distance along the route at the anchor
};

struct SessionOptions {
  std::shared_ptr<const SessionClock> clock = steady_session_clock();
  // Seeds the fair choice among events that are ready together; a random
  // seed when absent.
  std::optional<std::uint64_t> seed;
};

// The sending end of a session's cancel flag. Nothing copies it; `stop`
// consumes it. Released without `stop`, it leaves its session running until
// the session's client goes.
class NavigationSessionHandle {
 public:
  // Starts the session on a detached thread of its own and returns at once.
  static NavigationSessionHandle start(orven_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry,
                                       UpdateSender sender, SessionOptions options = {});

  // A handle and the session's end of its new cancel flag, for running
  // `nav_loop` on a thread of the caller's choosing.
  static std::pair<NavigationSessionHandle, Receiver<bool>> cancel_flag();

  // Sets the flag and releases the handle without waiting: the session ends
  // at its next look at the flag. Harmless on a session that has ended.
  void stop() &&;

  NavigationSessionHandle(NavigationSessionHandle&&) noexcept = default;
  NavigationSessionHandle& operator=(NavigationSessionHandle&&) noexcept = default;
  ~NavigationSessionHandle() = default;

 private:
  explicit NavigationSessionHandle(std::unique_ptr<Sender<bool>> cancel) : cancel_(std::move(cancel)) {}

  std::unique_ptr<Sender<bool>> cancel_;
};

// The first of a session's events, one at a time. The tick's first due time
// is the moment of construction.
class SessionEvents {
 public:
  enum class Event { Cancel, Tick, Telemetry };

  struct Ready {
    bool cancel = false;
    bool tick = false;
    bool telemetry = false;

    bool any() const { return cancel || tick || telemetry; }
  };

  SessionEvents(Receiver<bool>& cancel, TelemetryHandle* telemetry_changes, const SessionClock& clock,
                std::uint64_t seed);
  SessionEvents(const SessionEvents&) = delete;
  SessionEvents& operator=(const SessionEvents&) = delete;

  // What could be taken now. A closed channel with nothing new is not ready.
  Ready ready() const;

  // Waits until an event is ready and takes one, chosen at random among the
  // ready ones so that none has priority. A cancel event leaves the flag's
  // value to be read from the receiver.
  Event next();

 private:
  void take_tick();

  Receiver<bool>& cancel_;
  TelemetryHandle* telemetry_changes_;
  const SessionClock& clock_;
  std::shared_ptr<Doorbell> bell_;
  std::mt19937_64 random_;
  SessionClock::TimePoint next_tick_;
};

// The session's thread: runs until cancelled or until its client has gone.
// `telemetry` is the session's own handle: the snapshots come from it, and a
// clone of it tells about changes.
void nav_loop(orven_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry, UpdateSender sender,
              Receiver<bool> cancel, SessionOptions options = {});

}  // namespace nav
