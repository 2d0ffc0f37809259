#pragma once

// A latest-value channel: one shared value, a version that every write
// increases, and a wake-up of every waiting receiver after each write.
// Receivers never queue up values; a slow receiver simply sees the newest one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace nav {

// A wake-up that one waiter shares with several channels (and its clock), so
// that it can sleep until the first of them changes. Whoever rings passes
// through the mutex first: a waiter that tests its channels under the mutex
// and then sleeps on `cv` cannot miss a ring in between.
struct Doorbell {
  std::mutex mutex;
  std::condition_variable cv;

  void ring() {
    { std::lock_guard pass(mutex); }
    cv.notify_all();
  }
};

enum class WaitResult {
  Changed,    // a newer version is there; the receiver now remembers it
  TimedOut,   // the deadline passed without a newer version
  Cancelled,  // the cancel token was triggered (wins over a newer version)
  Closed,     // every sender is gone and nothing newer is left to see
};

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}

  std::shared_mutex value_mutex;
  T value;
  // Written only under the exclusive value lock, read by waiters without it.
  std::atomic<std::uint64_t> version{0};

  // Waiters test their condition under this mutex; writers pass through it
  // before notifying, so a waiter cannot miss a wake-up between its test and
  // its sleep.
  std::mutex wait_mutex;
  std::condition_variable_any wake;
  bool closed = false;  // guarded by wait_mutex
  // Rung after every write; a doorbell whose owner has gone is dropped at the
  // next write. Guarded by wait_mutex.
  std::vector<std::weak_ptr<Doorbell>> doorbells;

  // Under wait_mutex. Ringing here, rather than after copying the list out,
  // keeps a write free of allocation; a doorbell's owner never takes
  // wait_mutex while it holds the doorbell's mutex.
  void ring_doorbells() {
    std::erase_if(doorbells, [](const std::weak_ptr<Doorbell>& weak) {
      auto bell = weak.lock();
      if (!bell) return true;
      bell->ring();
      return false;
    });
  }
};

}  // namespace detail

template <typename T>
class Receiver;

// The writing end. Not copyable: share it (e.g. through a shared_ptr) when
// several writers feed one channel; the channel closes when it is destroyed.
template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&&) = delete;

  ~Sender() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->wait_mutex);
      shared_->closed = true;
      shared_->ring_doorbells();
    }
    shared_->wake.notify_all();
  }

  // Runs `edit` on the value under the exclusive lock and publishes it as a
  // new version, even when nothing changed: every write wakes the receivers.
  template <typename Edit>
  void modify(Edit&& edit) {
    {
      std::unique_lock lock(shared_->value_mutex);
      edit(shared_->value);
      shared_->version.fetch_add(1, std::memory_order_release);
    }
    {
      std::lock_guard pass(shared_->wait_mutex);
      shared_->ring_doorbells();
    }
    shared_->wake.notify_all();
  }

  void send(T value) {
    modify([&](T& current) { current = std::move(value); });
  }

  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A reading end. Copying it gives an independent receiver that starts with the
// same remembered version. Reading the value never marks it as seen; only a
// completed change wait does. `get` may be called from any thread; the waits
// change the remembered version, so one receiver belongs to one waiter.
template <typename T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared)
      : shared_(std::move(shared)), seen_(shared_->version.load(std::memory_order_acquire)) {}

  T get() const {
    std::shared_lock lock(shared_->value_mutex);
    return shared_->value;
  }

  bool has_changed() const { return shared_->version.load(std::memory_order_acquire) != seen_; }

  // Takes a newer version without waiting: true (and remembered) when there
  // was one. A closed channel with nothing newer gives false, like an
  // unchanged one, so a waiter polling it does not spin.
  bool take_change() {
    const std::uint64_t now = shared_->version.load(std::memory_order_acquire);
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }

  // Rings `bell` after every later write and when the channel closes, for as
  // long as the bell lives.
  void attach(const std::shared_ptr<Doorbell>& bell) {
    std::lock_guard lock(shared_->wait_mutex);
    std::erase_if(shared_->doorbells, [](const std::weak_ptr<Doorbell>& weak) { return weak.expired(); });
    shared_->doorbells.push_back(bell);
  }

  // Waits without a deadline.
  WaitResult changed(std::stop_token cancel = {}) { return wait(nullptr, cancel); }

  WaitResult changed_until(Clock::time_point deadline, std::stop_token cancel = {}) { return wait(&deadline, cancel); }

  WaitResult changed_for(Clock::duration timeout, std::stop_token cancel = {}) {
    return changed_until(Clock::now() + timeout, cancel);
  }

 private:
  WaitResult wait(const Clock::time_point* deadline, std::stop_token& cancel) {
    auto& s = *shared_;
    std::unique_lock lock(s.wait_mutex);
    auto ready = [&] { return s.version.load(std::memory_order_acquire) != seen_ || s.closed; };
    if (deadline == nullptr) {
      s.wake.wait(lock, cancel, ready);
    } else {
      s.wake.wait_until(lock, cancel, *deadline, ready);
    }
    if (cancel.stop_requested()) return WaitResult::Cancelled;
    const std::uint64_t now = s.version.load(std::memory_order_acquire);
    if (now != seen_) {
      seen_ = now;
      return WaitResult::Changed;
    }
    return s.closed ? WaitResult::Closed : WaitResult::TimedOut;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  Receiver<T> receiver(shared);
  return {Sender<T>(std::move(shared)), std::move(receiver)};
}

}  // namespace nav
