#include "nav/navigation_session.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <fmt/format.h>

#include "common/log.hpp"
#include "maneuver/upcoming_window.hpp"
#include "nav/progress_update.hpp"

namespace nav {

namespace {

std::uint64_t random_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// The update sent at once, from the route alone: the telemetry is not read.
orven_router::NavigationUpdate first_update(const NavState& state) {
  maneuver::UpcomingWindow window = maneuver::upcoming_window(state.route.maneuvers(), kManeuverWindow, 0.0);
  orven_router::NavigationUpdate update;
  update.set_update_kind(orven_router::NAVIGATION_UPDATE_PROGRESS);
  update.set_remaining_distance_m(state.total_distance_m);
  update.set_remaining_time_s(state.route.total_time_s());
  update.set_remaining_energy_wh(state.route.total_energy_wh());
  update.set_current_soc_percent(
      soc_within_range(state.route.legs_size() > 0 ? state.route.legs(0).departure_soc_percent() : 0.0));
  update.set_predicted_arrival_soc_percent(state.track.arrival_soc_percent);
  update.set_message(std::move(window.instruction));
  update.set_next_maneuver_distance_m(window.next_maneuver_distance_m);
  update.mutable_maneuvers()->Swap(&window.maneuvers);
  update.set_next_maneuver_id(window.next_maneuver_id);
  return update;
}

// Waits for room in the queue before an update is made. A stop that comes
// meanwhile is seen here, so the session ends as stopped rather than as if
// its client had gone.
bool stopped_waiting_for_room(UpdateSender& sender) {
  if (sender.wait_for_room() != UpdateSender::Room::Stopped) return false;
  common::log::info(kNavSessionLogTarget, "Navigation session cancelled");
  return true;
}

}  // namespace

struct SessionThreadLimit::Count {
  explicit Count(std::size_t max) : max_threads(max) {}
  const std::size_t max_threads;
  std::atomic<std::size_t> in_use{0};
};

SessionThreadLimit::Slot::~Slot() {
  if (count_) count_->in_use.fetch_sub(1, std::memory_order_acq_rel);
}

SessionThreadLimit::SessionThreadLimit(std::size_t max_threads) : count_(std::make_shared<Count>(max_threads)) {}

SessionThreadLimit SessionThreadLimit::process_wide() {
  static const SessionThreadLimit limit(kMaxSessionThreads);
  return limit;
}

std::optional<SessionThreadLimit::Slot> SessionThreadLimit::try_acquire() const {
  std::size_t in_use = count_->in_use.load(std::memory_order_acquire);
  do {
    if (in_use >= count_->max_threads) return std::nullopt;
  } while (!count_->in_use.compare_exchange_weak(in_use, in_use + 1, std::memory_order_acq_rel));
  return Slot(count_);
}

std::size_t SessionThreadLimit::in_use() const {
  return count_->in_use.load(std::memory_order_acquire);
}

std::size_t SessionThreadLimit::max_threads() const {
  return count_->max_threads;
}

NavState::NavState(orven_router::PlanRouteResponse client_route)
    : route(std::move(client_route)), total_distance_m(route.total_distance_m()), track(read_plan_track(route)) {
  polyline.reserve(static_cast<std::size_t>(route.route_polyline_size()));
  for (const auto& point : route.route_polyline()) polyline.push_back({point.latitude(), point.longitude()});
}

NavigationSessionHandle NavigationSessionHandle::start(orven_router::PlanRouteResponse route,
                                                       std::optional<TelemetryHandle> telemetry, UpdateSender sender,
                                                       SessionOptions options) {
  auto [handle, cancel] = cancel_flag(sender.stopper());
  std::optional<SessionThreadLimit::Slot> slot = options.thread_limit.try_acquire();
  if (!slot) {
    sender.release();
    common::log::warn(
        kNavSessionLogTarget, "navigation session not started",
        {{"error", fmt::format("session limit of {} threads reached", options.thread_limit.max_threads())}});
    return std::move(handle);
  }
  try {
    // Detached: nothing waits for a session's end. It ends by itself once it
    // is stopped or its client has gone.
    std::thread(
        [](orven_router::PlanRouteResponse r, std::optional<TelemetryHandle> t, UpdateSender s, Receiver<bool> c,
           SessionOptions o, SessionThreadLimit::Slot) {
          // Named, so that sessions can be told apart from the server's
          // other threads (ps -L, /proc/<pid>/task/*/comm).
          pthread_setname_np(pthread_self(), kSessionThreadName);
          nav_loop(std::move(r), std::move(t), std::move(s), std::move(c), std::move(o));
          // The slot goes last, once everything the session held is released.
        },
        std::move(route), std::move(telemetry), std::move(sender), std::move(cancel), std::move(options),
        std::move(*slot))
        .detach();
  } catch (const std::system_error& e) {
    // Out of threads: the sending end and the slot went with the failed
    // start, so the client's stream ends at once, without updates.
    common::log::warn(kNavSessionLogTarget, "navigation session not started", {{"error", std::string(e.what())}});
  }
  return std::move(handle);
}

std::pair<NavigationSessionHandle, Receiver<bool>> NavigationSessionHandle::cancel_flag(SendStopper queue) {
  auto [sender, receiver] = channel(false);
  return {NavigationSessionHandle(std::make_unique<Sender<bool>>(std::move(sender)), std::move(queue)),
          std::move(receiver)};
}

void NavigationSessionHandle::stop() && {
  auto cancel = std::move(cancel_);
  if (cancel) cancel->send(true);
  // After the flag, so that a session woken from its wait for room finds it
  // set as well.
  std::exchange(queue_, SendStopper{}).stop();
  // `cancel` goes here: the channel closes.
}

SessionEvents::SessionEvents(Receiver<bool>& cancel, TelemetryHandle* telemetry_changes, const SessionClock& clock,
                             std::uint64_t seed)
    : cancel_(cancel),
      telemetry_changes_(telemetry_changes),
      clock_(clock),
      bell_(std::make_shared<Doorbell>()),
      random_(seed),
      next_tick_(clock.now()) {
  cancel_.attach(bell_);
  if (telemetry_changes_ != nullptr) telemetry_changes_->attach(bell_);
  clock_.attach(bell_);
}

SessionEvents::Ready SessionEvents::ready() const {
  return Ready{
      .cancel = cancel_.has_changed(),
      .tick = clock_.now() >= next_tick_,
      .telemetry = telemetry_changes_ != nullptr && telemetry_changes_->has_changed(),
  };
}

SessionEvents::Event SessionEvents::next() {
  Ready now;
  {
    std::unique_lock lock(bell_->mutex);
    while (!(now = ready()).any()) clock_.sleep_until(*bell_, lock, next_tick_);
  }
  Event candidates[3];
  std::size_t count = 0;
  if (now.cancel) candidates[count++] = Event::Cancel;
  if (now.tick) candidates[count++] = Event::Tick;
  if (now.telemetry) candidates[count++] = Event::Telemetry;
  const Event chosen = candidates[std::uniform_int_distribution<std::size_t>(0, count - 1)(random_)];
  switch (chosen) {
    case Event::Cancel: (void)cancel_.take_change(); break;
    case Event::Tick: take_tick(); break;
    case Event::Telemetry: (void)telemetry_changes_->take_change(); break;
  }
  return chosen;
}

void SessionEvents::take_tick() {
  const SessionClock::TimePoint now = clock_.now();
  next_tick_ = now - next_tick_ > kLateTick ? now + kTickPeriod : next_tick_ + kTickPeriod;
}

void nav_loop(orven_router::PlanRouteResponse route, std::optional<TelemetryHandle> telemetry, UpdateSender sender,
              Receiver<bool> cancel, SessionOptions options) {
  common::log::info(
      kNavSessionLogTarget,
      fmt::format("Navigation session started, {} legs, {} m total, arrival SOC {}%", route.legs_size(),
                  fixed_decimals(route.total_distance_m(), 0), fixed_decimals(route.arrival_soc_percent(), 1)));
  NavState state(std::move(route));

  if (stopped_waiting_for_room(sender)) return;
  if (!sender.send(first_update(state))) {
    common::log::info(kNavSessionLogTarget, "Navigation stream closed by client before first update");
    return;
  }

  // A clone of its own, so that waiting for changes never touches the handle
  // the snapshots are read from.
  std::optional<TelemetryHandle> changes;
  if (telemetry) changes = telemetry->clone();
  const SessionClock& clock = *options.clock;
  SessionEvents events(cancel, changes ? &*changes : nullptr, clock, options.seed ? *options.seed : random_seed());

  for (;;) {
    switch (events.next()) {
      case SessionEvents::Event::Cancel:
        if (cancel.get()) {
          common::log::info(kNavSessionLogTarget, "Navigation session cancelled");
          return;
        }
        break;
      case SessionEvents::Event::Tick:
      case SessionEvents::Event::Telemetry:
        // Only this session sends into its queue: once there is room, the
        // update's own send does not wait.
        if (stopped_waiting_for_room(sender)) return;
        if (!send_navigation_progress_update(state, telemetry, sender, clock)) return;
        break;
    }
  }
}

}  // namespace nav
