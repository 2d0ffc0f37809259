#pragma once

// The network front: one thread with one epoll loop that accepts every
// client connection and serves gRPC over HTTP/2 on it (see connection.hpp),
// handing each call to the service's CallHandler. No connection gets a
// thread of its own; a connection that never speaks costs one descriptor and
// a few hundred bytes, and is closed when the HTTP/2 preface does not come in
// time.
//
// Everything a client can make the front hold has a bound set here: the
// number of connections (beyond it the connection idle longest makes room,
// or the newcomer is closed as soon as it is accepted), streams, header
// bytes, request bytes (by flow control, per connection and for the whole
// server), answer bytes waiting for their clients, and bytes waiting for a
// socket. A resource failure (no descriptor, no memory) drops the one
// connection it concerns, with a log line.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "front/call.hpp"
#include "front/listener.hpp"

namespace front {

// Open connections at most, whatever the descriptor limit allows.
inline constexpr std::size_t kMaxConnections = 4096;
// Descriptors kept for everything but connections: the telemetry client's,
// files opened at start-up, the loop's own.
inline constexpr std::size_t kReservedDescriptors = 256;

// Raises the soft limit on open descriptors to the hard one and returns the
// limit then in force.
std::size_t raise_descriptor_limit();

// The connection cap a descriptor limit allows: one descriptor a connection
// beyond the reserve, at most kMaxConnections, at least 1.
std::size_t connection_cap_for(std::size_t descriptor_limit);

struct FrontLimits {
  std::size_t max_connections = kMaxConnections;
  // A connection must have sent the HTTP/2 preface by then.
  std::chrono::milliseconds preface_timeout{10'000};
  // A connection with no stream open this long is closed with GOAWAY(NO_ERROR).
  std::chrono::milliseconds idle_timeout{300'000};
  // SETTINGS_MAX_CONCURRENT_STREAMS, and the one limit on a connection's
  // streams: nghttp2 counts a stream until both sides have ended it (a
  // client's reset ends it at once; cancelled work stops at its next
  // checkpoint).
  std::uint32_t max_concurrent_streams = 100;
  // A request message declaring more, or a request whose messages together
  // pass it, is refused with OUT_OF_RANGE from the prefix that passes it.
  std::uint64_t max_request_bytes = 4'194'304;
  // Messages in one request at most; one more is refused with
  // RESOURCE_EXHAUSTED. Each message the front keeps costs a string besides
  // its bytes; every method of the service takes one.
  std::size_t max_request_messages = 64;
  // Answer bytes queued by send() and not yet written to a socket, on all
  // connections together; a connection may hold an eighth of it.
  std::size_t answer_budget_bytes = 256u * 1024 * 1024;

  // Request bytes one connection may hold (received, not yet taken by the
  // work or dropped) plus the flow-control window it has open; 0 means one
  // maximum request, 16 KiB for each stream (the window a new stream
  // starts with) and 64 KiB: the oldest request always fits beside the
  // parts the other streams may have sent (5,898,239 bytes by default).
  std::size_t connection_request_bytes = 0;
  // The same for all connections together. When it is short, connections
  // get no window beyond 64 KiB (less what they hold) and wait; none is closed.
  std::size_t request_budget_bytes = 256u * 1024 * 1024;
  // Streams on all connections together; far above what honest clients
  // reach (each connection has max_concurrent_streams). Past half of it a
  // connection holding 16 gets no more, and the last quarter goes to
  // connections holding none, so that no client takes them all; a stream
  // refused so gets REFUSED_STREAM alone.
  std::size_t max_streams_total = 20'000;
  // SETTINGS_MAX_HEADER_LIST_SIZE, enforced: a header block decoding to
  // more is refused with RST_STREAM ENHANCE_YOUR_CALM (the block is still
  // decoded, so HPACK stays in step).
  std::size_t max_header_list_bytes = 16 * 1024;
  // A request body with no new byte for this long is reset (RST_STREAM
  // CANCEL); waiting for window the shared request budget withholds, or
  // with no stream window behind older requests of its connection, does
  // not count; waiting while the connection's own requests fill its bound
  // does.
  std::chrono::milliseconds request_stall_timeout{10'000};
  // An answer with no byte taken towards its client for this long is
  // cancelled (RST_STREAM CANCEL, the call cancelled).
  std::chrono::milliseconds answer_stall_timeout{60'000};
  // While the answer budget is past the part open to every connection, the
  // answer stalled longest, if at least this long, is cancelled to make room.
  std::chrono::milliseconds pressure_stall{2'000};
  // A client that takes no byte of what waits for it for this long is closed.
  std::chrono::milliseconds client_stall_timeout{60'000};
  // Rapid reset: more than max_quick_resets streams the server held briefly
  // (younger than quick_reset_age and not yet answered) ending unanswered
  // within reset_window, reset by the client or by nghttp2 for a stream
  // error the client made, close the connection with GOAWAY
  // ENHANCE_YOUR_CALM.
  std::uint32_t max_quick_resets = 200;
  std::chrono::milliseconds reset_window{10'000};
  std::chrono::milliseconds quick_reset_age{250};
};

class Front {
 public:
  // Starts the loop's thread on `listener`; calls go to `handler`.
  static common::Result<std::unique_ptr<Front>> start(Listener listener, const FrontLimits& limits,
                                                      std::shared_ptr<CallHandler> handler);

  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  // Closes every connection (cancelling their calls) and the listener, and
  // ends the loop.
  void stop();

  int port() const { return listener_.port(); }
  std::size_t open_connections() const { return open_.load(std::memory_order_relaxed); }
  // Answer bytes queued by calls and not yet written to their clients.
  std::size_t answer_bytes_held() const;

 private:
  struct Loop;
  Front(Listener listener, const FrontLimits& limits, std::shared_ptr<CallHandler> handler);

  Listener listener_;
  std::unique_ptr<Loop> loop_;
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace front
