#include "nav/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nav::WaitResult;

TEST(Watch, ReceiversRememberWhatTheyLastWaitedFor) {
  auto [sender, receiver] = nav::channel(0);
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::TimedOut);

  sender.send(1);
  // Reading does not count as seeing.
  EXPECT_EQ(receiver.get(), 1);
  auto clone = receiver;
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::Changed);
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::TimedOut);
  // The clone started from the original's remembered version, before the write.
  EXPECT_EQ(clone.changed_for(0ms), WaitResult::Changed);

  // Several writes before a wait complete one wait; the value is the last.
  sender.modify([](int& v) { v += 10; });
  sender.send(7);
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::Changed);
  EXPECT_EQ(receiver.get(), 7);
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::TimedOut);

  // A write of the same value is still a change.
  sender.send(7);
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::Changed);
}

TEST(Watch, ClosingLetsPendingChangesThroughFirst) {
  auto [sender, receiver] = nav::channel(0);
  auto idle = receiver;
  {
    auto last = std::move(sender);
    last.send(3);
  }
  EXPECT_EQ(receiver.changed(), WaitResult::Changed);
  EXPECT_EQ(receiver.changed(), WaitResult::Closed);
  EXPECT_EQ(idle.get(), 3);
}

TEST(Watch, CancelEndsAWaitAndWinsOverAChange) {
  auto [sender, receiver] = nav::channel(0);
  std::stop_source cancel;
  auto waiting = std::async(std::launch::async, [&, r = receiver]() mutable { return r.changed(cancel.get_token()); });
  cancel.request_stop();
  EXPECT_EQ(waiting.get(), WaitResult::Cancelled);

  sender.send(1);
  EXPECT_EQ(receiver.changed_for(1h, cancel.get_token()), WaitResult::Cancelled);
  // A cancelled wait leaves the change to be seen later.
  EXPECT_EQ(receiver.changed_for(0ms), WaitResult::Changed);
}

TEST(Watch, OneWriteWakesEveryWaiter) {
  auto [sender, receiver] = nav::channel(0);
  auto wait = [r = receiver]() mutable { return r.changed(); };
  auto first = std::async(std::launch::async, wait);
  auto second = std::async(std::launch::async, wait);
  sender.send(1);
  EXPECT_EQ(first.get(), WaitResult::Changed);
  EXPECT_EQ(second.get(), WaitResult::Changed);
}

}  // namespace
