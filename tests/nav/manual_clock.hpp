#pragma once

// A session clock that moves only when a test moves it. Sleeping sessions
// are woken at every move and look again.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "nav/session_clock.hpp"

namespace nav_test {

class ManualClock final : public nav::SessionClock {
 public:
  TimePoint now() const override { return TimePoint(TimePoint::duration(now_.load())); }

  void sleep_until(nav::Doorbell& bell, std::unique_lock<std::mutex>& lock, TimePoint) const override {
    bell.cv.wait(lock);
  }

  void attach(const std::shared_ptr<nav::Doorbell>& bell) const override {
    std::lock_guard lock(mutex_);
    bells_.push_back(bell);
  }

  void advance(std::chrono::steady_clock::duration step) {
    now_ += step.count();
    // Rung outside any lock the sleeper holds: a sleeper reads now() under its
    // bell's mutex.
    std::lock_guard lock(mutex_);
    for (const auto& weak : bells_) {
      if (auto bell = weak.lock()) bell->ring();
    }
  }

 private:
  // Far from the epoch, so that "earlier" is representable.
  std::atomic<TimePoint::rep> now_{std::chrono::duration_cast<TimePoint::duration>(std::chrono::hours(1000)).count()};
  mutable std::mutex mutex_;
  mutable std::vector<std::weak_ptr<nav::Doorbell>> bells_;
};

}  // namespace nav_test
