#include "nav/update_stream.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace nav {
namespace detail {

struct UpdateChannel {
  explicit UpdateChannel(std::size_t capacity) : ring(capacity) {}

  std::mutex mu;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  std::vector<UpdateItem> ring;  // fixed size: no allocation per item
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t senders = 1;
  std::size_t senders_waiting = 0;  // for room in a full queue
  bool receiver_closed = false;
  bool senders_stopped = false;  // a full queue makes senders give up
  bool abandoned = false;        // emptied by a stopped sender: nothing more arrives
  bool waker_armed = false;
  std::shared_ptr<const std::function<void()>> waker;

  // Under `mu`: the waker to call once the lock is released, if armed.
  std::shared_ptr<const std::function<void()>> take_waker() {
    if (!waker_armed) return nullptr;
    waker_armed = false;
    return waker;
  }

  void push(UpdateItem&& item) {
    ring[(head + count) % ring.size()] = std::move(item);
    ++count;
  }

  // Under `mu`. Empty slots hold a default item, so the updates' memory goes
  // now rather than when the slot is next written.
  void drop_queued() {
    for (; count > 0; --count) {
      ring[head] = UpdateItem{};
      head = (head + 1) % ring.size();
    }
  }

  // Under `mu`, held by `lock`: waits until a send could go in, the receiver
  // has gone, or a stop finds the queue full.
  UpdateSender::Room wait_for_room(std::unique_lock<std::mutex>& lock) {
    auto settled = [&] { return receiver_closed || abandoned || senders_stopped || count < ring.size(); };
    if (!settled()) {
      ++senders_waiting;
      not_full.wait(lock, settled);
      --senders_waiting;
    }
    if (receiver_closed) return UpdateSender::Room::ReceiverGone;
    if (abandoned) return UpdateSender::Room::Stopped;
    if (count < ring.size()) return UpdateSender::Room::Available;
    // Stopped with the queue full: the client is not reading, so the queued
    // updates would only sit here until it goes.
    abandon();
    return UpdateSender::Room::Stopped;
  }

  // Under `mu`.
  void abandon() {
    drop_queued();
    abandoned = true;
  }

  bool ended() const { return count == 0 && (senders == 0 || receiver_closed || abandoned); }
};

}  // namespace detail

namespace {

void wake(const std::shared_ptr<const std::function<void()>>& waker) {
  if (waker && *waker) (*waker)();
}

}  // namespace

UpdateSender::UpdateSender(const UpdateSender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mu);
  ++channel_->senders;
}

UpdateSender& UpdateSender::operator=(UpdateSender other) noexcept {
  release();
  channel_ = std::move(other.channel_);
  return *this;
}

UpdateSender::~UpdateSender() {
  release();
}

void UpdateSender::release() {
  if (!channel_) return;
  auto channel = std::move(channel_);
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(channel->mu);
    if (--channel->senders == 0) {
      // A stopped session that leaves a full queue behind leaves it to a
      // client that is not reading: drop it with the session.
      if (channel->senders_stopped && channel->count == channel->ring.size()) channel->abandon();
      waker = channel->take_waker();
    }
  }
  channel->not_empty.notify_all();
  wake(waker);
}

bool UpdateSender::send(UpdateItem item) {
  if (!channel_) return false;
  auto& ch = *channel_;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::unique_lock lock(ch.mu);
    if (ch.wait_for_room(lock) != Room::Available) return false;
    ch.push(std::move(item));
    waker = ch.take_waker();
  }
  ch.not_empty.notify_one();
  wake(waker);
  return true;
}

UpdateSender::Room UpdateSender::wait_for_room() {
  if (!channel_) return Room::ReceiverGone;
  std::unique_lock lock(channel_->mu);
  return channel_->wait_for_room(lock);
}

UpdateSender::TrySend UpdateSender::try_send(UpdateItem& item) {
  if (!channel_) return TrySend::Closed;
  auto& ch = *channel_;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(ch.mu);
    if (ch.receiver_closed || ch.abandoned) return TrySend::Closed;
    if (ch.count == ch.ring.size()) return TrySend::Full;
    ch.push(std::move(item));
    waker = ch.take_waker();
  }
  ch.not_empty.notify_one();
  wake(waker);
  return TrySend::Sent;
}

bool UpdateSender::receiver_gone() const {
  if (!channel_) return true;
  std::lock_guard lock(channel_->mu);
  return channel_->receiver_closed;
}

SendStopper UpdateSender::stopper() const {
  return SendStopper(channel_);
}

void SendStopper::stop() const {
  auto channel = channel_.lock();
  if (!channel) return;
  {
    std::lock_guard lock(channel->mu);
    channel->senders_stopped = true;
  }
  // The waiting sender empties the queue itself (wait_for_room).
  channel->not_full.notify_all();
}

UpdateReceiver& UpdateReceiver::operator=(UpdateReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

UpdateReceiver::~UpdateReceiver() {
  close();
}

UpdateReceiver::Poll UpdateReceiver::try_recv(UpdateItem& out) {
  if (!channel_) return Poll::Ended;
  auto& ch = *channel_;
  {
    std::lock_guard lock(ch.mu);
    if (ch.count == 0) {
      if (ch.ended()) return Poll::Ended;
      ch.waker_armed = true;
      return Poll::Pending;
    }
    out = std::move(ch.ring[ch.head]);
    ch.head = (ch.head + 1) % ch.ring.size();
    --ch.count;
  }
  ch.not_full.notify_one();
  return Poll::Ready;
}

bool UpdateReceiver::sender_waiting() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mu);
  return channel_->senders_waiting > 0;
}

std::size_t UpdateReceiver::queued() const {
  if (!channel_) return 0;
  std::lock_guard lock(channel_->mu);
  return channel_->count;
}

void UpdateReceiver::set_waker(std::function<void()> waker) {
  if (!channel_) return;
  auto shared = std::make_shared<const std::function<void()>>(std::move(waker));
  std::lock_guard lock(channel_->mu);
  channel_->waker = std::move(shared);
}

std::optional<UpdateItem> UpdateReceiver::recv() {
  if (!channel_) return std::nullopt;
  auto& ch = *channel_;
  std::optional<UpdateItem> out;
  {
    std::unique_lock lock(ch.mu);
    ch.not_empty.wait(lock, [&] { return ch.count > 0 || ch.ended(); });
    if (ch.count == 0) return std::nullopt;
    out.emplace(std::move(ch.ring[ch.head]));
    ch.head = (ch.head + 1) % ch.ring.size();
    --ch.count;
  }
  ch.not_full.notify_one();
  return out;
}

void UpdateReceiver::close() {
  if (!channel_) return;
  auto& ch = *channel_;
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(ch.mu);
    ch.receiver_closed = true;
    ch.drop_queued();
    ch.waker_armed = false;
    waker = std::move(ch.waker);
  }
  ch.not_full.notify_all();
  ch.not_empty.notify_all();
  // Destroy the waker outside the lock: it may hold the last reference to
  // whatever it wakes.
  waker.reset();
}

std::pair<UpdateSender, UpdateReceiver> make_update_channel(std::size_t capacity) {
  auto channel = std::make_shared<detail::UpdateChannel>(capacity == 0 ? 1 : capacity);
  return {UpdateSender(channel), UpdateReceiver(channel)};
}

}  // namespace nav
