#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// A literal socket address: an IPv4 address or a bracketed IPv6 address, then
// ":" and a decimal port. No host name is resolved.
struct SocketAddress {
  std::string ip;  // standard text form, without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;

  // "0.0.0.0:50052", "[::1]:50052"
  std::string to_string() const;

  // For bind(2): fills `storage` and returns the length to pass.
  socklen_t to_sockaddr(sockaddr_storage& storage) const;
};

// The error is "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace common
