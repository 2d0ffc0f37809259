#pragma once

// The monotonic clock a navigation session reads for its one-second tick and
// its off-route timer. The server uses the steady clock; tests move a manual
// one by hand, so that timing rules are checked without waiting.

#include <chrono>
#include <memory>
#include <mutex>

#include "nav/watch.hpp"

namespace nav {

class SessionClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~SessionClock() = default;

  virtual TimePoint now() const = 0;
  // Sleeps on `bell` (whose mutex `lock` holds) until the bell rings or the
  // clock reaches `deadline`. May return early: the caller tests again.
  virtual void sleep_until(Doorbell& bell, std::unique_lock<std::mutex>& lock, TimePoint deadline) const = 0;
  // A clock whose time moves by other means than its own passing rings the
  // bells attached to it when it moves.
  virtual void attach(const std::shared_ptr<Doorbell>& /*bell*/) const {}
};

class SteadySessionClock final : public SessionClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  void sleep_until(Doorbell& bell, std::unique_lock<std::mutex>& lock, TimePoint deadline) const override {
    bell.cv.wait_until(lock, deadline);
  }
};

// The one steady clock every session of the server shares.
inline std::shared_ptr<const SessionClock> steady_session_clock() {
  static const auto clock = std::make_shared<const SteadySessionClock>();
  return clock;
}

}  // namespace nav
