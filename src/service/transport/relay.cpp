/*
 * Carries each client connection's bytes to and from gRPC's socket on a thread of its own, passing
 * the client's side through a RequestScreen and holding unsent bytes in two Outboxes.
 * RelaySet::start spawns one thread per connection running relay_connection and keeps it with a
 * shared done flag. RelaySet::stop writes to a shared eventfd that every relay polls, which ends
 * them all, and then joins them. Each relay closes both of its descriptors on the way out.
 */
#include "service/transport/relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "service/transport/request_screen.hpp"

namespace service::transport {
namespace {

// Bytes one direction may hold before the relay stops reading the side that
// sends them; the sender then waits on TCP flow control.
constexpr std::size_t kMaxHeldBytes = 256 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// The loop relies on send and recv returning EAGAIN rather than blocking; if F_GETFL fails the
// descriptor is left as it was.
void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Bytes waiting to be written to one side.
class Outbox {
 public:
  std::string& buffer() { return buffer_; }
  // Bytes not yet written; `sent_` marks how far the front of the buffer has gone out, so a
  // partial send does not erase from the string each time.
  std::size_t size() const { return buffer_.size() - sent_; }
  bool empty() const { return size() == 0; }

  // False when the peer is gone.
  bool write_to(int fd) {
    // Sends until the outbox is empty or the socket would block. A zero return or any other error
    // counts as the peer being gone.
    while (!empty()) {
      const ssize_t n = ::send(fd, buffer_.data() + sent_, size(), MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    if (empty()) {
      buffer_.clear();
      sent_ = 0;
    } else if (sent_ > buffer_.size() / 2) {
      buffer_.erase(0, sent_);
      sent_ = 0;
    }
    return true;
  }

 private:
  std::string buffer_;
  std::size_t sent_ = 0;
};

enum class ReadResult { Data, Eof, Again, Failed };

// One recv per wakeup; EINTR is retried, and a zero-byte read is the peer's end of input.
ReadResult read_some(int fd, std::array<char, kReadChunk>& chunk, std::size_t& got) {
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadResult::Data;
    }
    if (n == 0) return ReadResult::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::Again;
    return ReadResult::Failed;
  }
}

}  // namespace

// The four flags track each direction's end of input and whether that end has been passed on as a
// write shutdown.
void relay_connection(int client_fd, int grpc_fd, int stop_fd, std::uint64_t max_message_bytes) {
  set_nonblocking(client_fd);
  set_nonblocking(grpc_fd);
  RequestScreen screen(max_message_bytes);
  Outbox to_grpc;
  Outbox to_client;
  bool client_eof = false;
  bool grpc_eof = false;
  bool grpc_write_shut = false;
  bool client_write_shut = false;
  std::array<char, kReadChunk> chunk{};

  for (;;) {
    // A side is read only while the outbox it feeds is below kMaxHeldBytes. The check comes before
    // each read, so the outbox can pass the bound by what one read appends.
    const short client_events = static_cast<short>((!client_eof && to_grpc.size() < kMaxHeldBytes ? POLLIN : 0) |
                                                   (!to_client.empty() ? POLLOUT : 0));
    const short grpc_events = static_cast<short>((!grpc_eof && to_client.size() < kMaxHeldBytes ? POLLIN : 0) |
                                                 (!to_grpc.empty() ? POLLOUT : 0));
    // A side with nothing to watch is left out, or a hang-up it reports would
    // wake the loop again and again.
    pollfd fds[3] = {{client_events != 0 ? client_fd : -1, client_events, 0},
                     {grpc_events != 0 ? grpc_fd : -1, grpc_events, 0},
                     {stop_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop signal wins over pending data; whatever is still buffered is dropped.
    if (fds[2].revents != 0) break;

    bool failed = false;
    // A hang-up or error also triggers the read, so recv reports it as Eof or Failed.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (client_events & POLLIN) != 0) {
      std::size_t got = 0;
      switch (read_some(client_fd, chunk, got)) {
        case ReadResult::Data:
          screen.from_client(std::string_view(chunk.data(), got), to_grpc.buffer());
          // Credit for bytes the screen dropped is queued for the client once this read's frames
          // are handled.
          screen.flush_credit(to_client.buffer());
          break;
        case ReadResult::Eof: client_eof = true; break;
        case ReadResult::Again: break;
        case ReadResult::Failed: failed = true; break;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (grpc_events & POLLIN) != 0) {
      std::size_t got = 0;
      switch (read_some(grpc_fd, chunk, got)) {
        case ReadResult::Data: screen.from_grpc(std::string_view(chunk.data(), got), to_client.buffer()); break;
        case ReadResult::Eof: grpc_eof = true; break;
        case ReadResult::Again: break;
        case ReadResult::Failed: failed = true; break;
      }
    }
    // Both outboxes are written on every pass, not only on POLLOUT; write_to returns at EAGAIN, so
    // this never blocks.
    if (failed || !to_grpc.write_to(grpc_fd) || !to_client.write_to(client_fd)) break;

    // An end of input travels on once everything before it has been written.
    if (client_eof && to_grpc.empty() && !grpc_write_shut) {
      ::shutdown(grpc_fd, SHUT_WR);
      grpc_write_shut = true;
    }
    if (grpc_eof && to_client.empty() && !client_write_shut) {
      ::shutdown(client_fd, SHUT_WR);
      client_write_shut = true;
    }
    // Both directions have ended and been passed on, so the connection is finished.
    if (grpc_write_shut && client_write_shut) break;
  }
  ::close(client_fd);
  ::close(grpc_fd);
}

RelaySet::RelaySet() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RelaySet::~RelaySet() {
  stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Takes ownership of both descriptors: once stop has run they are closed here without starting a
// relay.
void RelaySet::start(int client_fd, int grpc_fd, std::uint64_t max_message_bytes) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    ::close(client_fd);
    ::close(grpc_fd);
    return;
  }
  // Finished relays are collected here, so the list never outgrows the
  // connections that are open.
  for (auto it = relays_.begin(); it != relays_.end();) {
    // The flag is set as the thread's last step, so this join returns almost at once.
    if (it->done->load()) {
      it->thread.join();
      it = relays_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The done flag is shared, so the thread can mark itself finished after its list entry has
  // moved.
  std::thread thread([client_fd, grpc_fd, stop_fd = stop_fd_, max_message_bytes, done] {
    relay_connection(client_fd, grpc_fd, stop_fd, max_message_bytes);
    done->store(true);
  });
  relays_.push_back({std::move(thread), std::move(done)});
}

// The list is taken under the lock, and the threads are joined outside it. A start that comes in
// meanwhile sees `stopped_` and closes its descriptors.
void RelaySet::stop() {
  std::list<Relay> relays;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    relays.swap(relays_);
  }
  const std::uint64_t one = 1;
  // The eventfd counter is never read back, so the descriptor stays readable for every relay,
  // including one that polls later.
  if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof(one));
  for (auto& relay : relays) relay.thread.join();
}

}  // namespace service::transport
