#include "front/relay.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace front {
namespace {

// A drained buffer keeps this much; more goes back to the allocator, so that
// idle connections cost little whatever they once carried.
constexpr std::size_t kKeptCapacity = 4 * 1024;

enum class ReadResult { Data, Eof, Again, Failed };

ReadResult read_some(int fd, std::span<char> scratch, std::size_t& got) {
  for (;;) {
    const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), 0);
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

bool Outbox::write_to(int fd) {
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
    clear();
  } else if (sent_ > buffer_.size() / 2) {
    buffer_.erase(0, sent_);
    sent_ = 0;
  }
  return true;
}

void Outbox::clear() {
  sent_ = 0;
  if (buffer_.capacity() > kKeptCapacity) {
    std::string().swap(buffer_);
  } else {
    buffer_.clear();
  }
}

Relay::Relay(int client_fd, const ScreenLimits& limits, Clock::time_point preface_deadline,
             Clock::duration idle_timeout)
    : screen_(limits),
      client_fd_(client_fd),
      now_(Clock::now()),
      deadline_(preface_deadline),
      idle_since_(now_),
      idle_timeout_(idle_timeout) {
  screen_.set_now(now_);
}

Relay::~Relay() {
  if (client_fd_ >= 0) ::close(client_fd_);
  if (grpc_fd_ >= 0) ::close(grpc_fd_);
}

void Relay::attach_grpc(int fd) {
  grpc_fd_ = fd;
  grpc_attached_ = true;
  settle();
}

std::uint32_t Relay::client_interest() const {
  if (done_ || client_fd_ < 0) return 0;
  std::uint32_t events = 0;
  // Reading the client also makes credit for it, so a client that does not
  // read is not read either.
  if (!client_eof_ && !closing_ && to_grpc_.size() < kMaxHeldBytes &&
      to_client_.size() + screen_.pending_bytes() < kMaxHeldBytes) {
    events |= EPOLLIN;
  }
  if (!to_client_.empty()) events |= EPOLLOUT;
  return events;
}

std::uint32_t Relay::grpc_interest() const {
  if (done_ || grpc_fd_ < 0) return 0;
  std::uint32_t events = 0;
  if (!grpc_eof_ && to_client_.size() < kMaxHeldBytes) events |= EPOLLIN;
  if (!to_grpc_.empty() && !grpc_write_shut_) events |= EPOLLOUT;
  return events;
}

void Relay::on_client_ready(std::uint32_t events, std::span<char> scratch) {
  if (done_) return;
  now_ = Clock::now();
  screen_.set_now(now_);
  if ((events & EPOLLERR) != 0) return finish("client connection error");
  if ((events & EPOLLIN) != 0 && (client_interest() & EPOLLIN) != 0) {
    read_client(scratch);
  } else if ((events & EPOLLHUP) != 0) {
    // Both directions are shut: nothing more can reach the client.
    return finish({});
  }
  settle();
}

void Relay::on_grpc_ready(std::uint32_t events, std::span<char> scratch) {
  if (done_ || grpc_fd_ < 0) return;
  now_ = Clock::now();
  screen_.set_now(now_);
  // A hang-up while the client's buffer is full waits: the loop stops
  // watching gRPC's end until there is room, so what gRPC wrote last stays
  // in the socket pair, not here.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && (grpc_interest() & EPOLLIN) != 0) read_grpc(scratch);
  settle();
}

void Relay::read_client(std::span<char> scratch) {
  std::size_t got = 0;
  const std::size_t room = kMaxHeldBytes - to_grpc_.size();
  switch (read_some(client_fd_, scratch.first(std::min(scratch.size(), room)), got)) {
    case ReadResult::Data: break;
    case ReadResult::Eof: client_eof_ = true; return;
    case ReadResult::Again: return;
    case ReadResult::Failed: return finish("client connection error");
  }
  screen_.from_client(std::string_view(scratch.data(), got), to_grpc_.buffer());
  if (screen_.fault() != ConnectionFault::None) return fault_close();
  screen_.flush_credit(to_client_.buffer());
  if (screen_.past_preface()) preface_pending_ = false;
}

void Relay::read_grpc(std::span<char> scratch) {
  std::size_t got = 0;
  const std::size_t room = kMaxHeldBytes - to_client_.size();
  switch (read_some(grpc_fd_, scratch.first(std::min(scratch.size(), room)), got)) {
    case ReadResult::Data: screen_.from_grpc(std::string_view(scratch.data(), got), to_client_.buffer()); return;
    case ReadResult::Again: return;
    case ReadResult::Eof:
    case ReadResult::Failed: grpc_gone(); return;
  }
}

void Relay::grpc_write_failed() {
  // Nothing written to a closed end arrives. gRPC may have written its last
  // frames (a GOAWAY) before it closed: they are read on, until its end of
  // file, and reach the client.
  to_grpc_.clear();
  grpc_write_shut_ = true;
}

void Relay::grpc_gone() {
  grpc_eof_ = true;
  to_grpc_.clear();
  close_grpc();
}

void Relay::settle() {
  if (done_) return;
  if (grpc_fd_ >= 0 && !grpc_write_shut_ && !to_grpc_.write_to(grpc_fd_)) grpc_write_failed();
  const std::size_t waiting = to_client_.size();
  if (!to_client_.write_to(client_fd_)) return finish("client connection error");
  if (to_client_.empty()) {
    client_stalled_since_.reset();
  } else if (to_client_.size() < waiting || !client_stalled_since_) {
    client_stalled_since_ = now_;
  }
  const bool idle_now = screen_.open_streams() == 0;
  if (idle_now && !was_idle_) idle_since_ = now_;
  was_idle_ = idle_now;

  if (closing_) {
    if (to_client_.empty()) finish(screen_.fault_reason());
    return;
  }
  if (client_eof_ && !grpc_attached_) return finish({});
  // An end of input travels on once everything before it has been written.
  if (client_eof_ && grpc_fd_ >= 0 && to_grpc_.empty() && !grpc_write_shut_) {
    ::shutdown(grpc_fd_, SHUT_WR);
    grpc_write_shut_ = true;
  }
  if (grpc_attached_ && grpc_eof_ && to_client_.empty()) return finish({});
}

Relay::Clock::time_point Relay::deadline() const {
  if (closing_ || preface_pending_) return deadline_;
  Clock::time_point next = Clock::time_point::max();
  if (idle()) next = idle_since_ + idle_timeout_;
  if (client_stalled_since_) next = std::min(next, *client_stalled_since_ + kClientStallTimeout);
  if (const auto screen_next = screen_.next_deadline()) next = std::min(next, *screen_next);
  return next;
}

void Relay::on_deadline(Clock::time_point now) {
  if (done_) return;
  now_ = now;
  screen_.set_now(now);
  if (closing_) return finish("closing timed out");
  if (preface_pending_) {
    if (now >= deadline_) finish("no HTTP/2 preface in time");
    return;
  }
  if (client_stalled_since_ && now - *client_stalled_since_ >= kClientStallTimeout) {
    return finish("the client took nothing for 60 s");
  }
  if (idle() && now - idle_since_ >= idle_timeout_) return close_idle("idle");
  screen_.expire(to_grpc_.buffer(), to_client_.buffer());
  if (screen_.fault() != ConnectionFault::None) return fault_close();
  settle();
}

void Relay::close_idle(std::string_view reason) {
  if (done_) return;
  screen_.append_goaway(to_client_.buffer(), 0);
  (void)to_client_.write_to(client_fd_);
  finish(reason);
}

void Relay::fault_close() {
  // gRPC sees its end close and cancels the connection's calls; the client
  // is told why, after what it was already sent.
  closing_ = true;
  to_grpc_.clear();
  close_grpc();
  screen_.flush_credit(to_client_.buffer());
  screen_.append_goaway(to_client_.buffer());
  deadline_ = now_ + kCloseLinger;
}

void Relay::close_grpc() {
  if (grpc_fd_ < 0) return;
  ::close(grpc_fd_);
  grpc_fd_ = -1;
}

void Relay::abort(std::string_view reason) {
  if (!done_) finish(reason);
}

void Relay::finish(std::string_view reason) {
  done_ = true;
  end_reason_ = reason;
  to_grpc_.clear();
  to_client_.clear();
  close_grpc();
  if (client_fd_ >= 0) ::close(client_fd_);
  client_fd_ = -1;
}

}  // namespace front
