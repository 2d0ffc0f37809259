#pragma once

// A navigation session: one route, one client, one stream of progress
// updates. StartNavigation starts it on a thread of its own (at most
// kMaxSessionThreads of them at once) and keeps the handle that stops it in
// the service's session slot.
//
// The session sends a first update from the route alone, then waits again and
// again for the first of three events: its cancel flag changing, a one-second
// tick, a new telemetry snapshot. Every tick and every snapshot gives one
// progress update. It ends when the flag turns true or when an update cannot
// be delivered because the client has gone; ending releases the queue's
// sending end, so the client's stream then ends normally.
//
// A stop also reaches a session that waits for room in its queue: a client
// that does not read would otherwise hold the stopped session, its thread and
// a full queue of updates for as long as it keeps its connection. Such a
// session ends at once and the queued updates are dropped; a client that
// reads gets every update queued before the stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "common/geo.hpp"
#include "nav/plan_track.hpp"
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
// Session threads that may exist at once in the process. Each holds a route
// and a queue of updates; a session stopped or replaced ends at once, so this
// is reached only by clients opening sessions faster than they end, and a
// start beyond it is refused rather than letting them grow the process.
inline constexpr std::size_t kMaxSessionThreads = 64;

// What a session knows of its route and of the drive so far. Owned by the
// session's thread alone.
struct NavState {
  // The route moves in; its polyline is copied out for projection.
  explicit NavState(orven_router::PlanRouteResponse client_route);

  std::optional<double> anchor_odometer_km;  // fused odometer at the last anchoring
  orven_router::PlanRouteResponse route;
  std::vector<common::LatLon> polyline;
  std::optional<SessionClock::TimePoint> off_route_since;  // start of the current off-route episode
  double total_distance_m = 0.0;
  double current_soc_percent = 0.0;  // of the last progress update, within 0-100
  double anchor_along_m = 0.0;       // distance along the route at the anchor
  PlanTrack track;                   // the polyline in road metres and the planned charge
};

// Counts session threads against a cap. Copies share one count.
class SessionThreadLimit {
  struct Count;

 public:
  // One thread's place in the count, given back when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : count_(std::move(other.count_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class SessionThreadLimit;
    explicit Slot(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    std::shared_ptr<Count> count_;
  };

  explicit SessionThreadLimit(std::size_t max_threads);
  // The count that every session of the process shares, capped at
  // kMaxSessionThreads.
  static SessionThreadLimit process_wide();

  // A place in the count, or none when the cap is reached.
  std::optional<Slot> try_acquire() const;
  std::size_t in_use() const;
  std::size_t max_threads() const;

 private:
  std::shared_ptr<Count> count_;
};

struct SessionOptions {
  std::shared_ptr<const SessionClock> clock = steady_session_clock();
  // Seeds the fair choice among events that are ready together; a random
  // seed when absent.
  std::optional<std::uint64_t> seed;
  // What `start` counts the session's thread against.
  SessionThreadLimit thread_limit = SessionThreadLimit::process_wide();
};

// The sending end of a session's cancel flag. Nothing copies it; `stop`
// consumes it. Released without `stop`, it leaves its session running until
// the session's client goes.
class NavigationSessionHandle {
 public:
  // Starts the session on a detached thread of its own and returns at once.
  // When no thread can be had (the limit is reached, or the system has none)
  // no session runs: the sending end is released, so the client's stream
  // ends at once without updates, and the handle stops nothing.
  static NavigationSessionHandle start(orven_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry,
                                       UpdateSender sender, SessionOptions options = {});

  // A handle and the session's end of its new cancel flag, for running
  // `nav_loop` on a thread of the caller's choosing. `queue` is the stopper
  // of the session's update queue; without one, a stop is seen only at the
  // session's next wait for an event.
  static std::pair<NavigationSessionHandle, Receiver<bool>> cancel_flag(SendStopper queue = {});

  // Sets the flag and stops the queue's senders, then releases the handle
  // without waiting. The session ends at its next look at the flag, or at
  // once when it waits for room in a full queue. Harmless on a session that
  // has ended.
  void stop() &&;

  NavigationSessionHandle(NavigationSessionHandle&&) noexcept = default;
  NavigationSessionHandle& operator=(NavigationSessionHandle&&) noexcept = default;
  ~NavigationSessionHandle() = default;

 private:
  NavigationSessionHandle(std::unique_ptr<Sender<bool>> cancel, SendStopper queue)
      : cancel_(std::move(cancel)), queue_(std::move(queue)) {}

  std::unique_ptr<Sender<bool>> cancel_;
  SendStopper queue_;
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
