#pragma once

// The listening socket, kept out of gRPC's hands: gRPC
// 1.51 widens a wildcard address to both address families, where the router
// binds exactly the family and address it is given.

#include <string>

#include "common/error.hpp"
#include "common/socket_address.hpp"

namespace front {

// A listening TCP socket on exactly `address`; an IPv6 address, the wildcard
// "[::]" included, listens on IPv6 only. A failure is the error "transport
// error", caused by "error creating server listener: <os text>", caused by
// "<os text>".
class Listener {
 public:
  static common::Result<Listener> open(const common::SocketAddress& address);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  // The bound port (the chosen one when the address asked for port 0).
  int port() const { return port_; }

  // The listening socket (non-blocking); the front accepts on it.
  int fd() const { return fd_; }

 private:
  Listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// The error report of a listener that could not be set up.
common::Error listener_error(const std::string& os_text);

}  // namespace front
