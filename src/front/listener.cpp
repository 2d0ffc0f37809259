/*
 * Opens the listening TCP socket in the address's family, non-blocking and close-on-exec, binds
 * and listens, then reads back the bound port so that a request for port 0 reports the port the
 * system picked. Each failure after the socket exists closes it and reports the OS error text. A
 * Listener owns its descriptor and closes it on destruction unless it was moved from.
 */
#include "front/listener.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace front {

common::Error listener_error(const std::string& os_text) {
  return common::Error(os_text).context("error creating server listener: " + os_text).context("transport error");
}

common::Result<Listener> Listener::open(const common::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  const int family = storage.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return common::unexpected(listener_error(common::os_error_text(errno)));
  // errno is saved first because close may overwrite it.
  auto fail_with_errno = [fd] {
    const int err = errno;
    ::close(fd);
    return common::unexpected(listener_error(common::os_error_text(err)));
  };
  const int one = 1;
  // A restarted server may bind while old connections linger in TIME_WAIT;
  // SO_REUSEPORT stays off, so a second live server on the port fails.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return fail_with_errno();
  // An IPv6 socket, the wildcard included, accepts no IPv4 connections.
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    return fail_with_errno();
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail_with_errno();
  if (::listen(fd, SOMAXCONN) != 0) return fail_with_errno();
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return fail_with_errno();
  // The port is read in network byte order, and ntohs turns it into host order.
  const std::uint16_t port = family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port;
  return Listener(fd, ntohs(port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  // The moved-from listener is left holding -1, so only one destructor closes the descriptor.
  other.fd_ = -1;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace front
