#pragma once

// Waiting for something another thread does, without a fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` every millisecond; false when it is still false after
// `give_up_after` (a hang made visible, never a timing assertion).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::steady_clock::duration give_up_after = std::chrono::seconds(20)) {
  const auto give_up = std::chrono::steady_clock::now() + give_up_after;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
