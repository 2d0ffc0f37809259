#pragma once

// The bounded queue between a navigation session and the response stream of
// its StartNavigation call. The session sends; the call's stream receives.
// Sending waits while the queue is full (back-pressure reaches the session);
// the receiving side going away (client cancelled, connection lost) makes
// every send fail at once, which is how a session learns its client is gone.
// When every sender has been released and the queue is drained, the stream
// ends normally.
//
// Stopping the senders (SendStopper, used when the session is stopped) must
// not leave a session hanging on a client that does not read: a sender that
// waits for room in a full queue then gives up, and takes the queued items
// with it, since nobody is reading them and each may be megabytes; so does
// the last sender's release when it leaves the queue full. While the queue
// has room, a stop changes nothing here: the client still gets every update
// queued before the session ends.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <grpcpp/support/status.h>

#include "orven_router.pb.h"

namespace nav {

inline constexpr std::size_t kNavigationQueueCapacity = 32;

// A stream item: an update, or a status that ends the stream with that status.
using UpdateItem = std::variant<orven_router::NavigationUpdate, grpc::Status>;

namespace detail {
struct UpdateChannel;
}

class SendStopper;

class UpdateSender {
 public:
  enum class TrySend { Sent, Full, Closed };
  enum class Room {
    Available,     // a send now goes in without waiting
    ReceiverGone,  // a send now fails at once
    Stopped,       // stopped while the queue was full: the queue has been emptied and ended
  };

  UpdateSender() = default;
  UpdateSender(const UpdateSender& other);
  UpdateSender(UpdateSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  UpdateSender& operator=(UpdateSender other) noexcept;
  ~UpdateSender();

  // Waits while the queue is full. False when the receiving side is gone or
  // the senders were stopped while the queue was full; the item is then
  // dropped.
  bool send(UpdateItem item);
  // Waits while the queue is full, as `send` does, without sending. With a
  // single sender, Available means the next send will not wait.
  Room wait_for_room();
  // Never waits; on Full or Closed `item` is left untouched.
  TrySend try_send(UpdateItem& item);
  // True once the receiving side is gone.
  bool receiver_gone() const;
  // Releases this sender now (the stream ends when the last one goes).
  void release();
  // Stops this queue's senders without being one: it never keeps the stream
  // open.
  SendStopper stopper() const;

 private:
  friend std::pair<UpdateSender, class UpdateReceiver> make_update_channel(std::size_t);
  explicit UpdateSender(std::shared_ptr<detail::UpdateChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::UpdateChannel> channel_;
};

class UpdateReceiver {
 public:
  enum class Poll { Ready, Pending, Ended };

  UpdateReceiver() = default;
  UpdateReceiver(UpdateReceiver&&) noexcept = default;
  UpdateReceiver& operator=(UpdateReceiver&& other) noexcept;
  ~UpdateReceiver();

  // Never waits. Ready fills `out`; Ended means every sender is gone and the
  // queue is drained; Pending arms the waker, which is then called once (on a
  // sender's thread) when an item arrives or the last sender goes.
  Poll try_recv(UpdateItem& out);
  // Set before the first try_recv that may return Pending.
  void set_waker(std::function<void()> waker);
  // Waits for the next item; nullopt when the stream has ended.
  std::optional<UpdateItem> recv();
  // True while a sender waits for room in a full queue.
  bool sender_waiting() const;
  // Items waiting to be taken.
  std::size_t queued() const;
  // Drops queued items and makes every send fail; wakes waiting senders.
  void close();

 private:
  friend std::pair<UpdateSender, UpdateReceiver> make_update_channel(std::size_t);
  explicit UpdateReceiver(std::shared_ptr<detail::UpdateChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<detail::UpdateChannel> channel_;
};

// Stops the senders of one queue on behalf of whoever stops the session that
// feeds it. An empty stopper (default, or of a released sender) does nothing.
class SendStopper {
 public:
  SendStopper() = default;

  // A sender waiting for room in the full queue, or a later one that would
  // have to wait, gives up: the queued items are dropped and the stream ends
  // normally. The same happens when the last sender is released with the
  // queue full. Sends that find room still go through. The items are freed on
  // a sender's thread, never on the caller's.
  void stop() const;

 private:
  friend class UpdateSender;
  explicit SendStopper(std::weak_ptr<detail::UpdateChannel> channel) : channel_(std::move(channel)) {}
  std::weak_ptr<detail::UpdateChannel> channel_;
};

std::pair<UpdateSender, UpdateReceiver> make_update_channel(std::size_t capacity = kNavigationQueueCapacity);

}  // namespace nav
