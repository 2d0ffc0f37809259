#pragma once

// The front's side of a Call: what worker threads touch (the answer queue,
// the request taken once, the cancellation) behind one mutex, and the two
// things shared by every call of a front: the mailbox that carries a call's
// news to the event loop, and the answer budget.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "front/call.hpp"

namespace front {

// What a call tells the loop; the loop acts on it for the connection and
// stream named, or drops it when they are gone.
struct Posted {
  enum class Kind : std::uint8_t {
    Answer,   // messages queued or the call finished: the stream has something to send
    Release,  // the request was taken: its bytes no longer count against the connection
  };
  std::uint64_t connection = 0;
  std::int32_t stream = 0;
  Kind kind = Kind::Answer;
  std::size_t bytes = 0;
};

// A list guarded by a mutex and an eventfd that wakes the loop when the list
// stops being empty. Worker threads post; only the loop takes.
class Mailbox {
 public:
  // `wake_fd` < 0: nobody is woken (the connection core driven by hand).
  explicit Mailbox(int wake_fd = -1) : wake_fd_(wake_fd) {}
  void post(const Posted& posted);
  std::vector<Posted> take();
  // Posts from now on are dropped: the loop is gone.
  void close();

 private:
  std::mutex mutex_;
  std::vector<Posted> posted_;
  int wake_fd_;
  bool closed_ = false;
};

// Answer bytes queued by send() and not yet written to their clients'
// sockets (or dropped), on all connections together. Each connection may hold
// an eighth of the budget, so that a client that reads nothing cannot take
// it all; the last eighth is kept for connections holding nothing, so that a
// newcomer is served even while the rest is full.
class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit_bytes)
      : limit_(limit_bytes), share_(limit_bytes / 8), open_limit_(limit_bytes - limit_bytes / 8) {}

  // Counts `bytes` for a connection whose own count is `connection`; false
  // (counting nothing) when the budget refuses them.
  bool take(std::atomic<std::size_t>& connection, std::size_t bytes);
  void give_back(std::atomic<std::size_t>& connection, std::size_t bytes);
  // Whether `bytes` more would be taken now for a connection holding `held`.
  bool has_room(std::size_t held, std::size_t bytes) const;

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Above this the loop cancels stalled answers to make room.
  std::size_t open_limit() const { return open_limit_; }

 private:
  std::size_t limit_;
  std::size_t share_;
  std::size_t open_limit_;
  std::atomic<std::size_t> held_{0};
};

// Bytes of a route answer, for Call::answer_room(): a planned route with its
// charging stops encodes to a few megabytes at most.
inline constexpr std::size_t kRouteAnswerBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kAnswerBudgetRefusal =
    "server busy: answers waiting for their clients fill the answer budget";

// Where a call's news goes and what its answer bytes count against.
struct CallLink {
  std::shared_ptr<Mailbox> mailbox;
  std::uint64_t connection = 0;
  std::int32_t stream = 0;
  std::shared_ptr<AnswerBudget> budget;
  std::shared_ptr<std::atomic<std::size_t>> connection_answers;  // the connection's count in the budget
};

class StreamCall final : public Call {
 public:
  // `request_held`: the bytes the request holds against its connection
  // (messages with their prefixes), released when the request is taken.
  StreamCall(std::string path, std::vector<std::string> request, std::size_t request_held, CallLink link);
  ~StreamCall() override;

  std::string_view path() const override { return path_; }
  std::vector<std::string> take_request() override;
  std::size_t request_bytes() const override { return request_bytes_; }
  const common::Cancellation& cancellation() const override { return cancellation_; }
  bool send(std::string message) override;
  void finish(CallStatus status) override;
  std::size_t queued_messages() const override;
  bool answer_room() const override;
  void set_on_drained(std::function<void()> wake) override;
  void set_on_cancel(std::function<void()> on_cancel) override;

  // The loop's side. Copies up to `length` queued answer bytes (framed
  // messages) into `out`; `messages_taken` counts the messages that left
  // the queue whole.
  std::size_t pull(std::uint8_t* out, std::size_t length, std::size_t& messages_taken);
  // Answer bytes queued and not yet pulled.
  std::size_t queued_bytes() const;
  // The status, once finish() was called and every queued byte pulled.
  std::optional<CallStatus> ended() const;
  // Whether anything was ever queued; a call ending without is answered
  // Trailers-Only.
  bool sent_any() const;
  // Sets the cancellation, drops the queued answer, runs on_cancel and the
  // drained hook. Only the first call counts.
  void cancel();
  // Runs the drained hook (after messages were taken, or once at the end).
  void run_drained();
  // The loop has taken the Answer posted last; the next send posts again.
  void answer_seen() { answer_posted_.store(false, std::memory_order_release); }

 private:
  void post_answer();

  const std::string path_;
  const std::size_t request_bytes_;
  const std::size_t request_held_;
  CallLink link_;
  common::Cancellation cancellation_;

  mutable std::mutex mutex_;
  std::vector<std::string> request_;
  bool request_taken_ = false;
  std::deque<std::string> queue_;  // framed messages
  std::size_t queue_front_sent_ = 0;
  std::size_t queued_bytes_ = 0;
  bool sent_any_ = false;
  bool over_ = false;  // finished, refused or cancelled: nothing more is queued
  std::optional<CallStatus> status_;
  std::function<void()> on_drained_;
  std::function<void()> on_cancel_;
  std::atomic<bool> answer_posted_{false};
};

}  // namespace front
