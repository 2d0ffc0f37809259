/*
 * Tests the bounded channel that carries navigation updates or a final gRPC status from one or
 * more senders to a receiver. Items leave in FIFO order up to a fixed capacity; try_send refuses
 * when full and leaves the item with the caller, while send blocks until there is room or the
 * receiver closes. The stream ends only when every sender is released and the queue is drained, a
 * waker fires once per Pending poll, and a SendStopper can end a stream at once.
 */
#include "nav/update_stream.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

using nav::make_update_channel;
using nav::UpdateItem;
using nav::UpdateReceiver;
using nav::UpdateSender;

// Each item is told apart by its remaining distance.
UpdateItem update(double remaining_m) {
  orven_router::NavigationUpdate u;
  u.set_remaining_distance_m(remaining_m);
  return u;
}

double remaining_of(const UpdateItem& item) {
  return std::get<orven_router::NavigationUpdate>(item).remaining_distance_m();
}

TEST(UpdateStream, BoundedFifo) {
  auto [tx, rx] = make_update_channel(2);
  UpdateItem a = update(1), b = update(2), c = update(3);
  EXPECT_EQ(tx.try_send(a), UpdateSender::TrySend::Sent);
  EXPECT_EQ(tx.try_send(b), UpdateSender::TrySend::Sent);
  // Capacity 2 is reached after a and b, so c is refused.
  EXPECT_EQ(tx.try_send(c), UpdateSender::TrySend::Full);
  // try_send takes the item by reference and leaves it intact on Full, so the same c is sent again
  // below.
  EXPECT_EQ(remaining_of(c), 3);  // left with the caller

  UpdateItem out;
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  EXPECT_EQ(remaining_of(out), 1);
  EXPECT_EQ(tx.try_send(c), UpdateSender::TrySend::Sent);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  EXPECT_EQ(remaining_of(out), 2);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  EXPECT_EQ(remaining_of(out), 3);
  EXPECT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Pending);
}

TEST(UpdateStream, EndsWhenTheLastSenderGoesAndQueueIsDrained) {
  auto [tx, rx] = make_update_channel(4);
  UpdateSender clone = tx;
  ASSERT_TRUE(tx.send(update(1)));
  tx.release();
  UpdateItem out;
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  // Pending, not Ended: the clone is still a live sender.
  EXPECT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Pending);  // the clone still sends
  ASSERT_TRUE(clone.send(grpc::Status(grpc::StatusCode::ABORTED, "x")));
  clone.release();
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  EXPECT_EQ(std::get<grpc::Status>(out).error_code(), grpc::StatusCode::ABORTED);
  // Ended only after the queue is empty and both senders are released; a blocking recv then
  // returns no value.
  EXPECT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ended);
  EXPECT_FALSE(rx.recv().has_value());
}

// The waker is armed only by a poll that returned Pending and fires once per arming.
TEST(UpdateStream, WakerFiresOnceWhenArmed) {
  auto [tx, rx] = make_update_channel(4);
  int wakes = 0;
  rx.set_waker([&] { ++wakes; });
  ASSERT_TRUE(tx.send(update(1)));  // not armed yet
  EXPECT_EQ(wakes, 0);
  UpdateItem out;
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Pending);
  ASSERT_TRUE(tx.send(update(2)));
  ASSERT_TRUE(tx.send(update(3)));
  // One wake for two sends: the first send consumed the arming.
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Pending);
  tx.release();  // the end of the stream wakes too
  EXPECT_EQ(wakes, 2);
}

// Capacity 1 is full after one item, so the second send blocks until close and then returns false.
TEST(UpdateStream, ClosingTheReceiverReleasesABlockedSender) {
  auto [tx, rx] = make_update_channel(1);
  ASSERT_TRUE(tx.send(update(1)));
  std::thread session([&tx] {
    // Full: waits here until the receiving side goes.
    EXPECT_FALSE(tx.send(update(2)));
    EXPECT_TRUE(tx.receiver_gone());
  });
  rx.close();
  session.join();
  UpdateItem item = update(3);
  // After close, try_send reports Closed instead of Full.
  EXPECT_EQ(tx.try_send(item), UpdateSender::TrySend::Closed);
}

// A stop empties a full queue, through the sender that waits for room in it
// or through the last sender's release, and the stream ends at once; a queue
// with room keeps its items for the receiver.
TEST(UpdateStream, StoppingTheSenders) {
  // Capacity 2 with two items is full; capacity 3 leaves room, so both items survive the stop.
  struct Case {
    const char* name;
    std::size_t capacity;
    bool sender_waits;
    std::size_t delivered;
  };
  const Case cases[] = {
      {"a sender waits for room", 2, true, 0},
      {"full at the last release", 2, false, 0},
      {"room left", 3, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_update_channel(c.capacity);
    ASSERT_TRUE(tx.send(update(1)));
    ASSERT_TRUE(tx.send(update(2)));
    const nav::SendStopper stopper = tx.stopper();
    if (c.sender_waits) {
      std::thread session([&tx] {
        EXPECT_FALSE(tx.send(update(3)));
        // The failed send was ended by the stop, and a later wait for room reports Stopped too.
        EXPECT_EQ(tx.wait_for_room(), UpdateSender::Room::Stopped);
      });
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!rx.sender_waiting() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      ASSERT_TRUE(rx.sender_waiting());
      stopper.stop();
      session.join();
      // Still held, the sender no longer keeps the stream open.
      EXPECT_FALSE(tx.receiver_gone());
    } else {
      stopper.stop();
      tx.release();
    }
    std::size_t delivered = 0;
    UpdateItem out;
    while (rx.try_recv(out) == UpdateReceiver::Poll::Ready) ++delivered;
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ended);
  }
}

TEST(UpdateStream, BlockingReceiveFollowsSenders) {
  auto [tx, rx] = make_update_channel(1);
  // The sender is moved into the thread, so the stream ends when that thread finishes.
  std::thread session([tx = std::move(tx)]() mutable {
    // Capacity 1 makes each send wait until the main thread takes the previous item, so order is
    // kept one item at a time.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(update(i)));
  });
  for (int i = 1; i <= 5; ++i) {
    auto item = rx.recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(remaining_of(*item), i);
  }
  session.join();
  // The last sender was destroyed with the thread, so recv reports the end.
  EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
