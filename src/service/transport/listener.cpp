#include "service/transport/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/log.hpp"

namespace service::transport {
namespace {

constexpr std::string_view kLogTarget = "orven_router::service";
// How long accepting pauses after a failure that may last (out of file
// descriptors, out of memory), so that the loop does not spin on it.
constexpr int kAcceptPauseMs = 1000;

bool transient_accept_error(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

common::Error listener_error(const std::string& os_text) {
  return common::Error(os_text).context("error creating server listener: " + os_text).context("transport error");
}

common::Result<Listener> Listener::open(const common::SocketAddress& address) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  const int family = storage.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(listener_error(common::os_error_text(errno)));
  auto fail_with_errno = [fd] {
    const int err = errno;
    ::close(fd);
    return std::unexpected(listener_error(common::os_error_text(err)));
  };
  const int one = 1;
  // A restarted server may bind while old connections linger in TIME_WAIT;
  // SO_REUSEPORT stays off, so a second live server on the port fails.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) return fail_with_errno();
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) != 0) {
    return fail_with_errno();
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) return fail_with_errno();
  if (::listen(fd, SOMAXCONN) != 0) return fail_with_errno();
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) return fail_with_errno();
  const std::uint16_t port = family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port;
  return Listener(fd, ntohs(port));
}

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::accept_until(int stop_fd, const std::function<void(int fd)>& on_connection) {
  int pause_ms = -1;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    // After a lasting failure only the stop signal is watched until the
    // pause is over.
    const int ready = ::poll(pause_ms < 0 ? fds : fds + 1, pause_ms < 0 ? 2 : 1, pause_ms);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (pause_ms >= 0) {
      pause_ms = -1;
      continue;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      const int err = errno;
      if (transient_accept_error(err)) continue;
      common::log::warn(kLogTarget, "accept failed", {{"error", common::os_error_text(err)}});
      pause_ms = kAcceptPauseMs;
      continue;
    }
    const int one = 1;
    (void)::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    on_connection(connection);
  }
}

}  // namespace service::transport
