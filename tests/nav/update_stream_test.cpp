#include "nav/update_stream.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

using nav::make_update_channel;
using nav::UpdateItem;
using nav::UpdateReceiver;
using nav::UpdateSender;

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
  EXPECT_EQ(tx.try_send(c), UpdateSender::TrySend::Full);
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
  EXPECT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Pending);  // the clone still sends
  ASSERT_TRUE(clone.send(grpc::Status(grpc::StatusCode::ABORTED, "x")));
  clone.release();
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  EXPECT_EQ(std::get<grpc::Status>(out).error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ended);
  EXPECT_FALSE(rx.recv().has_value());
}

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
  EXPECT_EQ(wakes, 1);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Ready);
  ASSERT_EQ(rx.try_recv(out), UpdateReceiver::Poll::Pending);
  tx.release();  // the end of the stream wakes too
  EXPECT_EQ(wakes, 2);
}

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
  EXPECT_EQ(tx.try_send(item), UpdateSender::TrySend::Closed);
}

TEST(UpdateStream, BlockingReceiveFollowsSenders) {
  auto [tx, rx] = make_update_channel(1);
  std::thread session([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(update(i)));
  });
  for (int i = 1; i <= 5; ++i) {
    auto item = rx.recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(remaining_of(*item), i);
  }
  session.join();
  EXPECT_FALSE(rx.recv().has_value());
}

}  // namespace
