#pragma once

// The network front: one thread with one epoll loop that accepts every
// client connection and relays it to gRPC (see relay.hpp). gRPC gets its end
// of a socket pair only once the client has sent the HTTP/2 preface, so a
// connection that never speaks costs one descriptor and a few hundred bytes,
// and is closed when the preface does not come in time.
//
// Everything a client can make the front hold has a bound set here: the
// number of connections (beyond it a connection is closed as soon as it is
// accepted), the bytes each connection buffers each way, and what the
// request screen tracks. A resource failure (no descriptor, no memory, no
// socket pair) drops the one connection it concerns, with a log line.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "front/front.hpp"
#include "front/listener.hpp"
#include "front/relay.hpp"
#include "front/request_screen.hpp"

namespace front {

// Streams the clients of all connections together may have counted (see
// request_screen.hpp): an open call costs gRPC some kilobytes until it ends.
inline constexpr std::size_t kMaxOpenStreamsTotal = 2000;

// The connection cap a descriptor limit allows the relay front, whose
// connections hold three descriptors each: the client's socket and both ends
// of its socket pair.
std::size_t relay_connection_cap_for(std::size_t descriptor_limit);

struct RelayFrontLimits {
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds preface_timeout = kPrefaceTimeout;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::size_t max_open_streams_total = kMaxOpenStreamsTotal;
  ScreenLimits screen;
};

class RelayFront {
 public:
  // Gives gRPC its end of a connection's socket pair; gRPC owns it from then.
  using HandOver = std::function<void(int fd)>;

  // Starts the loop's thread on `listener`.
  static common::Result<std::unique_ptr<RelayFront>> start(Listener listener, const RelayFrontLimits& limits,
                                                           HandOver hand_over);

  ~RelayFront();
  RelayFront(const RelayFront&) = delete;
  RelayFront& operator=(const RelayFront&) = delete;

  // Closes every connection and the listener and ends the loop.
  void stop();

  int port() const { return listener_.port(); }
  std::size_t open_connections() const { return open_.load(std::memory_order_relaxed); }

 private:
  RelayFront(Listener listener, const RelayFrontLimits& limits, HandOver hand_over);
  struct Slot;

  // A warning that an attack could repeat thousands of times a second,
  // written at most once a second with the count of those left out.
  class ThrottledWarning {
   public:
    explicit ThrottledWarning(std::string_view message, std::uint32_t per_interval = 1)
        : message_(message), per_interval_(per_interval) {}
    void write(const std::string& detail);

   private:
    std::string_view message_;
    std::uint32_t per_interval_;
    std::uint32_t written_in_interval_ = 0;
    Relay::Clock::time_point last_{};
    std::uint64_t left_out_ = 0;
  };

  void run();
  void accept_ready();
  void accept_one(int fd);
  // Closes the connection idle longest; false when none is idle.
  bool make_room();
  void refuse_excess_with_spare_descriptor();
  void relay_ready(std::size_t slot, bool grpc_side, std::uint32_t events);
  void attach_grpc(Relay& relay);
  void update(std::size_t slot);
  void sweep_deadlines(Relay::Clock::time_point now);
  void pause_accepting(Relay::Clock::time_point now);
  int wait_timeout_ms(Relay::Clock::time_point now) const;

  Listener listener_;
  RelayFrontLimits limits_;
  HandOver hand_over_;
  StreamBudget streams_;
  int epoll_fd_ = -1;
  int stop_fd_ = -1;
  // Held open so that when descriptors run out one can be given up to accept
  // and close a connection, instead of leaving it in the backlog.
  int spare_fd_ = -1;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::size_t> free_slots_;
  std::vector<std::size_t> retired_;  // freed at the end of the current batch
  std::vector<char> scratch_;
  std::atomic<std::size_t> open_{0};
  bool accepting_ = true;
  Relay::Clock::time_point resume_accepting_at_{};
  Relay::Clock::time_point earliest_deadline_ = Relay::Clock::time_point::max();
  ThrottledWarning refused_warning_{"connection refused"};
  ThrottledWarning dropped_warning_{"connection dropped"};
  // One line per connection closed for rapid resets, up to a burst a second.
  ThrottledWarning reset_warning_{"rapid reset", 32};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace front
