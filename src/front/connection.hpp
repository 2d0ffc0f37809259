#pragma once

// One client connection's HTTP/2 and gRPC, without the socket: bytes from
// the client go in through receive(), bytes for the client come out of
// output(). HTTP/2 itself (frames, HPACK, stream states, flow-control
// arithmetic, protocol errors and their GOAWAY codes) is nghttp2's; this
// layer adds gRPC's framing and everything the front bounds:
//
// - a request's messages are read from their prefixes and refused early
//   (over the size limit, too many, compressed, a bad flag) without
//   buffering the body;
// - request bytes held (received, not yet taken by the work or dropped)
//   plus the window left open to the client stay within a bound per
//   connection and a budget shared by all; the window is given only as it
//   is needed, so a connection holding nothing holds 64 KiB of window;
// - streams get window only while the connection's bound has room for the
//   rest of its oldest request, which always gets the window to finish:
//   a client spreading the window over many big messages cannot fill the
//   bound with parts of messages none of which can end;
// - answers are queued by the calls against the answer budget and pulled
//   only while the output is below a bound, so a client that reads nothing
//   is not served further;
// - time-outs: the preface, an idle connection, a stalled request body, a
//   stalled answer, a client taking nothing, a call's deadline;
// - resets of calls the server held briefly are counted (rapid reset).
//
// Everything runs on the loop's thread; calls talk to it through the Mailbox.

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/front.hpp"
#include "front/grpc_wire.hpp"
#include "front/stream_call.hpp"

namespace front {

// Bytes waiting for the client's socket beyond which no more frames are
// produced (a frame may end past it); reading the client stops there too.
inline constexpr std::size_t kOutputBytes = 64 * 1024;
// Frames nghttp2 may have queued (acknowledgements, resets, window updates)
// beyond which the client is not read until they are written.
inline constexpr std::size_t kMaxQueuedFrames = 256;
// The connection window every connection is given whatever the budget: the
// HTTP/2 default.
inline constexpr std::size_t kFloorWindowBytes = 65'535;
// SETTINGS_INITIAL_WINDOW_SIZE: what a new stream may send before the
// front gives it more. Every stream of a connection may hold this much of
// an unfinished message, so the connection's bound makes room for it on
// each besides one maximum request.
inline constexpr std::size_t kStreamWindowBytes = 16 * 1024;
// Streams a connection may hold once half the server's are open (see
// Connection::may_open_stream).
inline constexpr std::size_t kFairShareStreams = 16;
// How long a connection that ends may take to write its last frames.
inline constexpr std::chrono::seconds kConnectionCloseLinger{2};

// What the connections of one front share; touched by the loop's thread only
// (the answer budget also by the calls).
struct FrontShared {
  FrontLimits limits;
  std::shared_ptr<CallHandler> handler;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<AnswerBudget> answers;
  std::size_t request_reserved = 0;  // request bytes held plus window open, all connections
  std::size_t open_streams = 0;
};

// Request bytes held plus window open that one connection may reach: the
// limit's connection_request_bytes, or one maximum request, the initial
// window of every stream and 64 KiB.
std::size_t connection_request_bound(const FrontLimits& limits);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(FrontShared& shared, std::uint64_t id, Clock::time_point now);
  // Cancels the calls still open and gives back what the connection counted.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the session could not be set up (no memory).
  bool usable() const { return session_ != nullptr; }

  void receive(std::string_view bytes, Clock::time_point now);
  // The client's end of file or a socket error: the connection is over.
  void client_gone(std::string_view reason);
  void on_posted(const Posted& posted, Clock::time_point now);

  // Bytes for the client; `written` tells how many the socket took.
  std::string_view output() const { return std::string_view(out_).substr(out_sent_); }
  void written(std::size_t bytes, Clock::time_point now);

  // Whether the client should be read now.
  bool wants_read() const;
  // Nothing more will be read or written: the socket can be closed.
  bool done() const { return done_; }
  // Why the connection ended, for the log; empty for an orderly end.
  std::string_view end_reason() const { return end_reason_; }
  // True once the connection was closed for rapid resets.
  bool rapid_reset() const { return rapid_reset_; }

  Clock::time_point next_deadline() const;
  void expire(Clock::time_point now);

  // No stream open, since when.
  bool idle() const { return !closing_ && !done_ && streams_.empty(); }
  Clock::time_point idle_since() const { return idle_since_; }
  // GOAWAY(NO_ERROR) as far as the output takes it, then closed.
  void close_idle(std::string_view reason);
  // Closed at once, its calls cancelled (stop, resource failure).
  void abort(std::string_view reason);

  // The answer waiting longest without progress (at least `min_stall`), as
  // (since, stream); for making room in the answer budget.
  std::optional<std::pair<Clock::time_point, std::int32_t>> longest_stalled_answer(Clock::time_point now,
                                                                                   Clock::duration min_stall) const;
  // Resets the stream (RST_STREAM CANCEL) and cancels its call.
  void cancel_stream(std::int32_t stream);

  // For the bounds checks of tests and fuzzing.
  std::size_t request_held() const { return held_; }
  std::size_t request_reservation() const { return reserved_; }
  std::size_t stream_count() const { return streams_.size(); }
  // Whether a stream the client opens now is taken, or refused alone
  // (REFUSED_STREAM, which gRPC clients retry) to keep the server's
  // streams shared.
  bool may_open_stream() const;
  std::size_t answer_bytes() const { return answers_->load(std::memory_order_relaxed); }

 private:
  enum class Phase : std::uint8_t { Headers, Body, Dropping, Running };
  struct Stream {
    std::int32_t id = 0;
    Phase phase = Phase::Headers;
    Clock::time_point opened{};
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point request_progress{};
    std::size_t header_bytes = 0;
    std::string method, path, content_type, encoding, timeout;
    // The request's messages.
    std::array<std::uint8_t, kMessagePrefixBytes> prefix{};
    std::uint8_t prefix_have = 0;
    std::uint64_t body_left = 0;
    bool in_body = false;
    std::string current;
    std::vector<std::string> messages;
    std::uint64_t message_bytes = 0;  // bodies declared so far, for the request limit
    std::size_t held = 0;             // request bytes counted against the connection
    bool remote_ended = false;
    // The answer.
    std::shared_ptr<StreamCall> call;
    bool response_submitted = false;
    bool headers_sent = false;   // the answer's first HEADERS went out
    bool end_submitted = false;  // the last HEADERS of the answer are queued
    bool end_sent = false;
    bool deferred = false;
    bool answer_idle = true;  // nothing queued at the last look
    Clock::time_point answer_since{};
    std::optional<CallStatus> own_status;  // the front's end of the call (its deadline)
  };

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                       std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                             nghttp2_data_source*, void*);

  // One more field of a Trailers-Only answer the front makes itself.
  struct Trailer {
    std::string_view name, value;
  };
  static constexpr Trailer kAcceptIdentity{"grpc-accept-encoding", "identity"};

  Stream* find(std::int32_t id);
  void headers_done(Stream& stream);
  // Refuses what no call may be started for: method, content type, path,
  // encoding; reads the deadline.
  void screen_headers(Stream& stream);
  void request_data(Stream& stream, const std::uint8_t* data, std::size_t length);
  void request_ended(Stream& stream);
  // Ends the stream with the front's own status before any call started;
  // the rest of the body is dropped.
  void refuse(Stream& stream, StatusCode code, std::string message, Trailer extra = {});
  void submit_trailers_only(Stream& stream, const CallStatus& status, Trailer extra = {});
  void submit_answer_start(Stream& stream);
  void answer_posted(Stream& stream, Clock::time_point now);
  void release(Stream& stream, std::size_t bytes);
  void count_reset(const Stream& stream);
  void grant_window();
  // Tops up the windows of the streams that may send; returns the bytes
  // the client may send on them towards their declared messages.
  std::uint64_t grant_stream_windows();
  // What the client may still send on a stream (negative after a smaller
  // SETTINGS_INITIAL_WINDOW_SIZE took effect).
  std::int64_t stream_window(std::int32_t id) const;
  void sync_window();
  void update_reservation();
  void flush();
  void fail(std::string_view reason);
  // Hands `bytes` to nghttp2, all but RST_STREAM frames for streams the
  // client has not opened yet; nghttp2's error, or 0.
  ssize_t session_receive(std::string_view bytes);
  // Ends the connection after a linger for its last frames; its calls are
  // cancelled now.
  void start_closing();
  void finish_now(std::string_view reason);
  void cancel_calls();

  FrontShared& shared_;
  std::uint64_t id_;
  nghttp2_session* session_ = nullptr;
  std::shared_ptr<std::atomic<std::size_t>> answers_;
  std::map<std::int32_t, Stream> streams_;
  Clock::time_point now_;
  Clock::time_point preface_deadline_;
  std::size_t received_ = 0;
  // Frame boundaries of what the client sends, for dropping resets of
  // streams it never opened (see session_receive).
  std::string frame_header_;          // the current frame's header while incomplete
  std::uint32_t frame_left_ = 0;      // payload bytes of the current frame still to come
  bool drop_frame_ = false;           // the current frame does not reach the session
  std::uint32_t highest_opened_ = 0;  // the highest stream id a client HEADERS has named
  Clock::time_point idle_since_;
  std::string out_;
  std::size_t out_sent_ = 0;
  std::size_t answer_in_out_ = 0;  // answer bytes pulled into out_ and not yet written
  std::optional<Clock::time_point> output_stalled_since_;
  // Request flow control: bytes held, window open to the client (granted
  // and not yet spent, padding included), and their sum as counted in the
  // shared budget.
  std::size_t held_ = 0;
  std::int64_t window_ = static_cast<std::int64_t>(kFloorWindowBytes);
  std::size_t reserved_ = 0;
  std::size_t connection_bound_ = 0;
  // Rapid reset.
  Clock::time_point reset_window_start_{};
  std::uint32_t quick_resets_ = 0;
  bool rapid_reset_ = false;
  bool closing_ = false;  // only what is in the output still goes out
  Clock::time_point close_by_{};
  bool done_ = false;
  std::string_view end_reason_;
  std::vector<std::shared_ptr<StreamCall>> drained_;  // hooks to run after nghttp2 returns
};

}  // namespace front
