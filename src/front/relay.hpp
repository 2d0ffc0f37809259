#pragma once

// One client connection as the front's event loop drives it: the client's
// TCP socket, gRPC's end of a socket pair once the client has sent the HTTP/2
// preface, a request screen between them and a bounded buffer each way. The
// relay never waits: the loop calls it when a descriptor is ready and asks it
// which readiness it wants next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "front/request_screen.hpp"

namespace front {

// Bytes one direction may hold; the relay reads a side only while the
// buffer its bytes go to has room, and never more than that room, so that
// side then waits on TCP (or socket-pair) flow control. What the screen adds
// to a read (frame headers of re-framed DATA, refusals, credit and its own
// RST_STREAMs, a GOAWAY) comes on top: a few hundred bytes at most.
inline constexpr std::size_t kMaxHeldBytes = 64 * 1024;
// Bytes read from one side at a time; the scratch the loop lends is this size.
inline constexpr std::size_t kReadChunkBytes = 16 * 1024;
// A connection with no stream counted for this long is closed with
// GOAWAY(NO_ERROR).
inline constexpr std::chrono::minutes kIdleTimeout{5};
// A client that takes none of the bytes waiting for it for this long is
// closed: every answer on the connection is stuck.
inline constexpr std::chrono::seconds kClientStallTimeout{60};

// Bytes waiting to be written to one side.
class Outbox {
 public:
  std::string& buffer() { return buffer_; }
  std::size_t size() const { return buffer_.size() - sent_; }
  bool empty() const { return size() == 0; }
  // Writes what the descriptor takes now; a buffer left empty gives back
  // its memory beyond a little. False when the peer is gone.
  bool write_to(int fd);
  void clear();

 private:
  std::string buffer_;
  std::size_t sent_ = 0;
};

class Relay {
 public:
  using Clock = std::chrono::steady_clock;

  // `preface_deadline`: the client must have sent the HTTP/2 preface by then.
  Relay(int client_fd, const ScreenLimits& limits, Clock::time_point preface_deadline,
        Clock::duration idle_timeout = kIdleTimeout);
  ~Relay();  // closes the descriptors it still holds
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int client_fd() const { return client_fd_; }
  int grpc_fd() const { return grpc_fd_; }  // -1 until attached and after gRPC's end is done

  // The client has sent the preface (or bytes that are no HTTP/2): gRPC's end
  // should now be attached.
  bool wants_grpc() const { return !grpc_attached_ && !closing_ && !done_ && screen_.past_preface(); }
  // Takes our end of the socket pair whose other end gRPC now owns.
  void attach_grpc(int fd);
  bool attached() const { return grpc_attached_; }

  // The readiness each side waits for now (EPOLLIN / EPOLLOUT bits).
  std::uint32_t client_interest() const;
  std::uint32_t grpc_interest() const;

  // Called when a side is ready; `scratch` is the loop's read buffer.
  void on_client_ready(std::uint32_t events, std::span<char> scratch);
  void on_grpc_ready(std::uint32_t events, std::span<char> scratch);

  // Closes the connection at once (time-out, shutdown, a resource failure).
  void abort(std::string_view reason);
  // Called once deadline() has passed: the preface's, the idle connection's,
  // a stalled client's or the screen's time-outs.
  void on_deadline(Clock::time_point now);
  // No stream counted and not closing; since when.
  bool idle() const { return !done_ && !closing_ && screen_.open_streams() == 0; }
  Clock::time_point idle_since() const { return idle_since_; }
  // Tells the client GOAWAY(NO_ERROR) as far as its socket takes it now, and
  // closes: the connection makes room for another.
  void close_idle(std::string_view reason);
  bool done() const { return done_; }
  // Why the connection ended, for the log; empty for an orderly end.
  std::string_view end_reason() const { return end_reason_; }

  // The time by which on_deadline() is due: the preface's time-out, then
  // the idle connection's, a stalled client's or the screen's, then the
  // linger of a connection closing after a fault.
  Clock::time_point deadline() const;
  bool has_deadline() const { return !done_; }

  // For the bounds checks of tests and fuzzing.
  std::size_t held_for_grpc() const { return to_grpc_.size(); }
  std::size_t held_for_client() const { return to_client_.size(); }
  const RequestScreen& screen() const { return screen_; }

 private:
  void read_client(std::span<char> scratch);
  void read_grpc(std::span<char> scratch);
  // gRPC's end takes nothing more; what it wrote is still read.
  void grpc_write_failed();
  void grpc_gone();
  void flush();
  void settle();
  void fault_close();
  void finish(std::string_view reason);
  void close_grpc();

  RequestScreen screen_;
  Outbox to_grpc_;
  Outbox to_client_;
  int client_fd_ = -1;
  int grpc_fd_ = -1;
  bool grpc_attached_ = false;
  bool client_eof_ = false;
  bool grpc_eof_ = false;
  bool grpc_write_shut_ = false;
  bool closing_ = false;  // after a fault: only the GOAWAY still goes out
  bool done_ = false;
  bool preface_pending_ = true;
  Clock::time_point now_;
  Clock::time_point deadline_;  // the preface's, then the closing linger's
  Clock::time_point idle_since_;
  Clock::duration idle_timeout_;
  bool was_idle_ = true;
  std::optional<Clock::time_point> client_stalled_since_;
  std::string_view end_reason_;
};

// How long a client may take to send the HTTP/2 preface.
inline constexpr std::chrono::seconds kPrefaceTimeout{10};
// How long a connection closing after a fault may take to write its GOAWAY.
inline constexpr std::chrono::seconds kCloseLinger{2};

}  // namespace front
