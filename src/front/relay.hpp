#pragma once

// One client connection as the front's event loop drives it: the client's
// TCP socket, gRPC's end of a socket pair once the client has sent the HTTP/2
// preface, a request screen between them and a bounded buffer each way. The
// relay never waits: the loop calls it when a descriptor is ready and asks it
// which readiness it wants next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "front/request_screen.hpp"

namespace front {

// Bytes one direction may hold before the relay stops reading the side that
// sends them; that side then waits on TCP (or socket-pair) flow control.
inline constexpr std::size_t kMaxHeldBytes = 64 * 1024;
// Bytes read from one side at a time; the scratch the loop lends is this size.
inline constexpr std::size_t kReadChunkBytes = 16 * 1024;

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
  Relay(int client_fd, const ScreenLimits& limits, Clock::time_point preface_deadline);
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
  bool done() const { return done_; }
  // Why the connection ended, for the log; empty for an orderly end.
  std::string_view end_reason() const { return end_reason_; }

  // The time by which the relay must have moved on, or it is closed: the
  // preface's time-out, then none while the connection serves, then the
  // linger of a connection closing after a fault.
  Clock::time_point deadline() const { return deadline_; }
  bool has_deadline() const { return has_deadline_; }

  // For the bounds checks of tests and fuzzing.
  std::size_t held_for_grpc() const { return to_grpc_.size(); }
  std::size_t held_for_client() const { return to_client_.size(); }
  const RequestScreen& screen() const { return screen_; }

 private:
  void read_client(std::span<char> scratch);
  // True when it read bytes.
  bool read_grpc(std::span<char> scratch);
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
  bool has_deadline_ = true;
  Clock::time_point deadline_;
  std::string_view end_reason_;
};

// How long a client may take to send the HTTP/2 preface.
inline constexpr std::chrono::seconds kPrefaceTimeout{10};
// How long a connection closing after a fault may take to write its GOAWAY.
inline constexpr std::chrono::seconds kCloseLinger{2};

}  // namespace front
