/*
 * Parses literal "host:port" text into a SocketAddress whose ip is normalised by an
 * inet_pton/inet_ntop round trip, and turns it back into text or into a sockaddr for bind.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <optional>

namespace common {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // At most five digits, checked before from_chars. A sign, a space or trailing text fails,
  // "70000" fails the range test, and port 0 is accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string SocketAddress::to_string() const {
  return ipv6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
  // Zeroing first leaves the IPv6 flow info, the scope id and the padding at zero.
  std::memset(&storage, 0, sizeof storage);
  if (ipv6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr);
  return sizeof(sockaddr_in);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  const auto invalid = [] { return fail("invalid socket address syntax"); };
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    // A ':' must follow the ']' directly, so "[::1]" and "[::1]80" are invalid.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return invalid();
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    out.ipv6 = true;
  } else {
    // The first colon splits, so an unbracketed IPv6 address such as "::1:80" leaves an empty host
    // and fails below.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return invalid();
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!port) return invalid();
  out.port = *port;

  // Re-encoding the parsed bytes gives the standard form: "[0:0::1]:80" keeps ip "::1".
  char buf[INET6_ADDRSTRLEN] = {};
  if (out.ipv6) {
    in6_addr addr{};
    if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return invalid();
    ::inet_ntop(AF_INET6, &addr, buf, sizeof buf);
  } else {
    in_addr addr{};
    if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return invalid();
    ::inet_ntop(AF_INET, &addr, buf, sizeof buf);
  }
  out.ip = buf;
  return out;
}

}  // namespace common
