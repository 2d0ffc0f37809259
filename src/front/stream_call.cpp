/*
 * Carries one streamed call between the service's worker threads and the connection's event loop.
 * Workers queue framed answers with send() and end the call with finish(). Each change posts at
 * most one Answer to the Mailbox, whose eventfd wakes the loop; the loop then pull()s bytes, reads
 * ended() and calls answer_seen() so that a later send can post again. Every queued byte is
 * counted in the shared AnswerBudget, both per connection and in total, and cancel() and the
 * destructor give back what is still queued. One mutex per call guards the queue, the request and
 * the hooks, and hooks run outside it.
 */
#include "front/stream_call.hpp"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "common/log.hpp"
#include "front/grpc_wire.hpp"

namespace front {

namespace {

// Runs one of the service's hooks. They run inside nghttp2's callbacks and
// the connection's destructor, where no exception may pass: one is logged
// and goes no further. The call is over or its answer waits; the stall
// time-outs end what the hook failed to do.
void run_hook(const std::function<void()>& hook) {
  // An empty hook is skipped, so a call whose hook was never set, or was already moved out, is not
  // an error.
  if (!hook) return;
  try {
    hook();
  } catch (const std::exception& e) {
    common::log::error("orven_router::service", "call hook failed", {{"error", std::string(e.what())}});
  } catch (...) {
    common::log::error("orven_router::service", "call hook failed", {{"error", std::string("unknown exception")}});
  }
}

}  // namespace

void Mailbox::post(const Posted& posted) {
  // The loop is woken only when the list goes from empty to non-empty; posts onto a list it has
  // not yet taken ride on that earlier wake, so one eventfd write serves many posts.
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // After close() a post is dropped without error, so workers that outlive the loop can still
    // post.
    if (closed_) return;
    wake = posted_.empty();
    try {
      posted_.push_back(posted);
    } catch (const std::bad_alloc&) {
      // The news is lost; the call's stall time-out ends it.
      return;
    }
  }
  // The eventfd is written after the lock is released, so the loop's take() never waits on the
  // write; an eventfd counter expects the 8-byte value written here.
  if (wake && wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
}

std::vector<Posted> Mailbox::take() {
  std::lock_guard lock(mutex_);
  std::vector<Posted> out;
  // Swapping hands over the whole list in one step and leaves it empty, so the next post sees an
  // empty list and wakes the loop again.
  out.swap(posted_);
  return out;
}

void Mailbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Posts already queued are discarded as well, since nothing will take them.
  posted_.clear();
}

bool AnswerBudget::take(std::atomic<std::size_t>& connection, std::size_t bytes) {
  // Both counters are raised first, and the check uses their values from before the raise; on a
  // refusal the bytes are taken back, so concurrent takers may briefly see each other's bytes.
  const std::size_t mine = connection.fetch_add(bytes, std::memory_order_relaxed);
  const std::size_t total = held_.fetch_add(bytes, std::memory_order_relaxed);
  // With limit 800 the share is 100 and the open limit 700. A connection holding 90 that asks for
  // 20 reaches 110 and is refused. One holding 0 that asks for 150 while 600 are held in total
  // passes as a newcomer, because 750 <= 800.
  const bool within_share = mine + bytes <= share_ && total + bytes <= open_limit_;
  const bool newcomer = mine == 0 && total + bytes <= limit_;
  if (within_share || newcomer) return true;
  connection.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

void AnswerBudget::give_back(std::atomic<std::size_t>& connection, std::size_t bytes) {
  // Zero is a no-op, which lets cancel() give back an empty queue without touching the atomics.
  if (bytes == 0) return;
  connection.fetch_sub(bytes, std::memory_order_relaxed);
  held_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool AnswerBudget::has_room(std::size_t held, std::size_t bytes) const {
  const std::size_t total = held_.load(std::memory_order_relaxed);
  // Applies the same test as take() but counts nothing, so the answer may change before a later
  // take().
  return (held + bytes <= share_ && total + bytes <= open_limit_) || (held == 0 && total + bytes <= limit_);
}

StreamCall::StreamCall(std::string path, std::vector<std::string> request, std::size_t request_held, CallLink link)
    : path_(std::move(path)),
      request_bytes_([&] {
        std::size_t sum = 0;
        for (const auto& m : request) sum += m.size();
        return sum;
      }()),
      request_held_(request_held),
      link_(std::move(link)),
      request_(std::move(request)) {}

StreamCall::~StreamCall() {
  // Whatever is still queued goes back to the budget with the last owner.
  if (queued_bytes_ > 0) link_.budget->give_back(*link_.connection_answers, queued_bytes_);
}

std::vector<std::string> StreamCall::take_request() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    // A second take returns an empty vector and posts no second Release, so the request's bytes
    // are released only once.
    if (request_taken_) return out;
    request_taken_ = true;
    out.swap(request_);
  }
  // Posted after the lock is dropped; the loop frees request_held bytes on the connection.
  link_.mailbox->post({link_.connection, link_.stream, Posted::Kind::Release, request_held_});
  return out;
}

bool StreamCall::send(std::string message) {
  const std::size_t bytes = kMessagePrefixBytes + message.size();
  // Framed before the lock: an answer of megabytes is copied here, and the
  // loop thread takes the same lock to write what is queued.
  std::string framed;
  try {
    framed.reserve(bytes);
    framed.append(message_prefix(message.size())).append(message);
  } catch (const std::bad_alloc&) {
    // A failed allocation leaves framed shorter than bytes, and the size check below turns that
    // into a refusal instead of queueing a partial frame.
    framed.clear();
  }
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    // A call that is already finished, refused or cancelled returns false without posting again.
    if (over_) return false;
    bool queued = false;
    // The budget is charged only once the frame is complete. If the push then fails, the charge is
    // returned, so the counts match the queue.
    if (framed.size() == bytes && link_.budget->take(*link_.connection_answers, bytes)) {
      try {
        queue_.push_back(std::move(framed));
        queued_bytes_ += bytes;
        sent_any_ = true;
        queued = true;
      } catch (const std::bad_alloc&) {
        link_.budget->give_back(*link_.connection_answers, bytes);
      }
    }
    if (!queued) {
      // The call ends here, after what it queued before; the service sees
      // false now and on every later send.
      refused = true;
      over_ = true;
      status_ = CallStatus{StatusCode::ResourceExhausted, std::string(kAnswerBudgetRefusal)};
    }
  }
  // Posted on success and on refusal alike: a refusal must reach the loop, so that the stream ends
  // with the ResourceExhausted status after draining what was queued.
  post_answer();
  return !refused;
}

void StreamCall::finish(CallStatus status) {
  {
    std::lock_guard lock(mutex_);
    // Only the first end counts; a finish after a refusal or a cancel keeps the earlier status.
    if (over_) return;
    over_ = true;
    status_ = std::move(status);
  }
  post_answer();
}

std::size_t StreamCall::queued_messages() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool StreamCall::answer_room() const {
  // Asks whether a whole route answer would fit for this connection right now. It reserves
  // nothing, so a later send can still be refused.
  return link_.budget->has_room(link_.connection_answers->load(std::memory_order_relaxed), kRouteAnswerBytes);
}

void StreamCall::set_on_drained(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  on_drained_ = std::move(wake);
}

void StreamCall::set_on_cancel(std::function<void()> on_cancel) {
  {
    std::lock_guard lock(mutex_);
    // The check and the store share the lock with cancel(), so a hook is either stored before
    // cancel moves it out or run here; it is never lost between the two.
    if (!cancellation_.cancelled()) {
      on_cancel_ = std::move(on_cancel);
      return;
    }
  }
  if (on_cancel) on_cancel();
}

void StreamCall::post_answer() {
  // The exchange lets only the first poster since the last answer_seen() reach the mailbox. Later
  // sends ride on that one Answer, and the loop pulls everything queued when it handles it.
  if (!answer_posted_.exchange(true, std::memory_order_acq_rel)) {
    link_.mailbox->post({link_.connection, link_.stream, Posted::Kind::Answer, 0});
  }
}

std::size_t StreamCall::pull(std::uint8_t* out, std::size_t length, std::size_t& messages_taken) {
  std::lock_guard lock(mutex_);
  std::size_t copied = 0;
  while (copied < length && !queue_.empty()) {
    const std::string& front = queue_.front();
    // Frames may leave in pieces. With a 10-byte front frame and length 4, 4 bytes are copied and
    // queue_front_sent_ becomes 4, so the next pull resumes at byte 4; the frame is popped and
    // counted in messages_taken only when all 10 bytes are out.
    const std::size_t n = std::min(length - copied, front.size() - queue_front_sent_);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(front.data()) + queue_front_sent_, n, out + copied);
    copied += n;
    queue_front_sent_ += n;
    if (queue_front_sent_ == front.size()) {
      queue_.pop_front();
      queue_front_sent_ = 0;
      ++messages_taken;
    }
  }
  // Only the call's own count drops here; the budget's counts are left as they are.
  queued_bytes_ -= copied;
  return copied;
}

std::size_t StreamCall::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

std::optional<CallStatus> StreamCall::ended() const {
  std::lock_guard lock(mutex_);
  // Nothing is reported while bytes remain queued, and a cancelled call never reports a status
  // from here.
  if (!over_ || !queue_.empty() || cancellation_.cancelled()) return std::nullopt;
  return status_;
}

bool StreamCall::sent_any() const {
  std::lock_guard lock(mutex_);
  return sent_any_;
}

void StreamCall::cancel() {
  std::function<void()> on_cancel;
  std::function<void()> wake;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    if (cancellation_.cancelled()) return;
    over_ = true;
    cancellation_.cancel();
    // The queued bytes, including the rest of a partly sent front frame, are recorded under the
    // lock and given back to the budget after it is released.
    dropped = queued_bytes_;
    queued_bytes_ = 0;
    queue_.clear();
    queue_front_sent_ = 0;
    on_cancel = std::move(on_cancel_);
    // on_cancel_ is moved out so that it runs once, while on_drained_ is copied and stays for
    // later run_drained() calls.
    wake = on_drained_;
  }
  link_.budget->give_back(*link_.connection_answers, dropped);
  run_hook(on_cancel);
  run_hook(wake);
}

void StreamCall::run_drained() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and run after it, so the hook may call back into this call without
    // blocking on mutex_.
    wake = on_drained_;
  }
  run_hook(wake);
}

}  // namespace front
