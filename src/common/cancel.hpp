#pragma once

// The cancellation of one call, as the work done for it sees it. The
// transport sets it when the client resets the call, its deadline passes,
// its connection closes or the server stops; planning code looks at it at
// its checkpoints (between legs and passes, every few thousand search steps)
// and gives up there, so a worker is free again soon after nobody waits.
//
// The work reads the flag through the thread it runs on: the worker pool
// installs the call's Cancellation for the task with a CancelScope, and deep
// code asks cancel_requested() without a parameter threaded through every
// signature.

#include <atomic>

namespace common {

class Cancellation {
 public:
  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

namespace detail {
inline thread_local const Cancellation* current_cancellation = nullptr;
}  // namespace detail

// True when the call this thread works for has been cancelled; false on a
// thread that works for no call.
inline bool cancel_requested() noexcept {
  const Cancellation* current = detail::current_cancellation;
  return current != nullptr && current->cancelled();
}

// Makes `cancellation` the current thread's for its lifetime; nests.
class CancelScope {
 public:
  explicit CancelScope(const Cancellation* cancellation) noexcept : previous_(detail::current_cancellation) {
    detail::current_cancellation = cancellation;
  }
  ~CancelScope() { detail::current_cancellation = previous_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const Cancellation* previous_;
};

}  // namespace common
