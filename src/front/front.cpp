#include "front/front.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "common/log.hpp"
#include "front/connection.hpp"

namespace front {

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? kMaxConnections + kReservedDescriptors
                                         : static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connection_cap_for(std::size_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors + 1) return 1;
  return std::min(kMaxConnections, descriptor_limit - kReservedDescriptors);
}

struct Front::Loop {
  // The loop's constants and helpers are its own members, not file-local
  // names, so that a unity build may compile this file with the others.
  using Clock = std::chrono::steady_clock;

  static constexpr std::string_view kLogTarget = "orven_router::service";
  // Epoll data of the descriptors that are not connections.
  static constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
  static constexpr std::uint64_t kStopTag = ~std::uint64_t{0} - 1;
  static constexpr std::uint64_t kMailboxTag = ~std::uint64_t{0} - 2;
  static constexpr int kEventsPerWait = 64;
  // Connections taken from the backlog per wake-up, so that a flood of new
  // connections does not starve the open ones.
  static constexpr int kAcceptsPerWake = 64;
  // Bytes read from one client per wake-up, so that one busy client does not
  // starve the others.
  static constexpr std::size_t kReadChunkBytes = 16 * 1024;
  static constexpr int kReadsPerWake = 4;
  // How long accepting pauses after a failure that may last (out of memory, no
  // spare descriptor), so that the loop does not spin on it.
  static constexpr std::chrono::seconds kAcceptPause{1};
  // A warning that an attack could repeat thousands of times a second is
  // written at most this often, with the count of those left out.
  static constexpr std::chrono::seconds kWarningInterval{1};
  // Time-outs need no finer grain; the walk over every connection runs at most
  // this often.
  static constexpr std::chrono::milliseconds kSweepInterval{100};

  static bool transient_accept_error(int err) {
    return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM;
  }

  static bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

  // A warning that an attack could repeat thousands of times a second,
  // written at most `per_interval` times a second with the count of those left
  // out.
  class ThrottledWarning {
   public:
    explicit ThrottledWarning(std::string_view message, std::uint32_t per_interval = 1)
        : message_(message), per_interval_(per_interval) {}
    void write(const std::string& detail) {
      const auto now = Clock::now();
      if (now - last_ >= kWarningInterval) {
        last_ = now;
        written_in_interval_ = 0;
      }
      if (written_in_interval_ >= per_interval_) {
        ++left_out_;
        return;
      }
      common::log::warn(kLogTarget, message_, {{"error", detail}, {"not_logged_since_last", left_out_}});
      ++written_in_interval_;
      left_out_ = 0;
    }

   private:
    std::string_view message_;
    std::uint32_t per_interval_;
    std::uint32_t written_in_interval_ = 0;
    Clock::time_point last_{};
    std::uint64_t left_out_ = 0;
  };

  struct Slot {
    int fd = -1;
    std::uint64_t id = 0;
    std::unique_ptr<Connection> connection;
    std::uint32_t events = 0;  // as registered with epoll
    bool retired = false;
    bool warned = false;
    ~Slot() {
      connection.reset();
      if (fd >= 0) ::close(fd);
    }
  };

  Loop(Front& serving, const FrontLimits& limits, std::shared_ptr<CallHandler> handler)
      : owner(serving), scratch(kReadChunkBytes) {
    shared.limits = limits;
    shared.handler = std::move(handler);
    shared.answers = std::make_shared<AnswerBudget>(limits.answer_budget_bytes);
  }
  ~Loop() {
    slots.clear();
    if (epoll_fd >= 0) ::close(epoll_fd);
    if (stop_fd >= 0) ::close(stop_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (spare_fd >= 0) ::close(spare_fd);
  }

  void run();
  void accept_ready();
  void accept_one(int fd);
  bool make_room();
  void refuse_excess_with_spare_descriptor();
  void pause_accepting(Clock::time_point now);
  void client_ready(std::size_t slot, std::uint32_t events);
  void read_client(Slot& entry, std::uint32_t events, Clock::time_point now);
  // Runs a connection's work; running out of memory drops that connection.
  // A template, not a std::function: it runs for every event, and the
  // callers' captures would not fit a std::function without an allocation.
  template <typename Work>
  void guarded(std::size_t slot, Work&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      dropped_warning.write("out of memory");
      slots[slot]->connection->abort("out of memory");
    }
  }
  void mailbox_ready();
  void write_out(Slot& entry);
  void update(std::size_t slot);
  void sweep(Clock::time_point now);
  void relieve_answer_budget(Clock::time_point now);
  void close_all();
  int wait_timeout_ms(Clock::time_point now) const;
  Slot* slot_of(std::uint64_t id);

  Front& owner;
  FrontShared shared;
  int epoll_fd = -1;
  int stop_fd = -1;
  int wake_fd = -1;
  // Held open so that when descriptors run out one can be given up to accept
  // and close a connection, instead of leaving it in the backlog.
  int spare_fd = -1;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<std::size_t> free_slots;
  std::vector<std::size_t> retired;  // freed at the end of the current batch
  std::vector<char> scratch;
  std::uint32_t generation = 0;
  bool accepting = true;
  Clock::time_point resume_accepting_at{};
  Clock::time_point earliest_deadline = Clock::time_point::max();
  ThrottledWarning refused_warning{"connection refused"};
  ThrottledWarning dropped_warning{"connection dropped"};
  // One line per connection closed for rapid resets, up to a burst a second.
  ThrottledWarning reset_warning{"rapid reset", 32};
};

Front::Front(Listener listener, const FrontLimits& limits, std::shared_ptr<CallHandler> handler)
    : listener_(std::move(listener)), loop_(std::make_unique<Loop>(*this, limits, std::move(handler))) {}

common::Result<std::unique_ptr<Front>> Front::start(Listener listener, const FrontLimits& limits,
                                                    std::shared_ptr<CallHandler> handler) {
  std::unique_ptr<Front> front(new Front(std::move(listener), limits, std::move(handler)));
  Loop& loop = *front->loop_;
  auto fail = [](const std::string& what) {
    return common::unexpected(listener_error(what + ": " + common::os_error_text(errno)));
  };
  loop.epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop.epoll_fd < 0) return fail("epoll");
  loop.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop.stop_fd < 0) return fail("eventfd");
  loop.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop.wake_fd < 0) return fail("eventfd");
  loop.shared.mailbox = std::make_shared<Mailbox>(loop.wake_fd);
  loop.spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event listen_event{.events = EPOLLIN, .data = {.u64 = Loop::kListenerTag}};
  epoll_event stop_event{.events = EPOLLIN, .data = {.u64 = Loop::kStopTag}};
  epoll_event wake_event{.events = EPOLLIN, .data = {.u64 = Loop::kMailboxTag}};
  if (::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, front->listener_.fd(), &listen_event) != 0 ||
      ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.stop_fd, &stop_event) != 0 ||
      ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, loop.wake_fd, &wake_event) != 0) {
    return fail("epoll_ctl");
  }
  try {
    front->thread_ = std::thread([&loop] { loop.run(); });
  } catch (const std::system_error& e) {
    return common::unexpected(listener_error(e.what()));
  }
  return front;
}

Front::~Front() {
  stop();
}

void Front::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(loop_->stop_fd, &one, sizeof(one));
    thread_.join();
  }
  loop_->close_all();
  open_.store(0, std::memory_order_relaxed);
}

std::size_t Front::answer_bytes_held() const {
  return loop_->shared.answers->held();
}

void Front::Loop::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int ready = ::epoll_wait(epoll_fd, events, kEventsPerWait, wait_timeout_ms(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      common::log::error(kLogTarget, "network front stopped", {{"error", common::os_error_text(errno)}});
      close_all();
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) {
        // The calls are cancelled here, on the loop's thread, as everywhere.
        close_all();
        return;
      }
      if (tag == kListenerTag) {
        accept_ready();
      } else if (tag == kMailboxTag) {
        mailbox_ready();
      } else {
        client_ready(static_cast<std::size_t>(tag), events[i].events);
      }
    }
    const auto now = Clock::now();
    if (now >= earliest_deadline) sweep(now);
    if (!accepting && now >= resume_accepting_at) {
      epoll_event listen_event{.events = EPOLLIN, .data = {.u64 = kListenerTag}};
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, owner.listener_.fd(), &listen_event) == 0) accepting = true;
    }
    // Slots freed in this batch are reused only now, so that an event later
    // in the batch never reaches a new connection in an old one's slot.
    for (const std::size_t slot : retired) {
      slots[slot].reset();
      free_slots.push_back(slot);
    }
    retired.clear();
  }
}

void Front::Loop::close_all() {
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot] || slots[slot]->retired) continue;
    slots[slot]->connection->abort("server stopping");
  }
  slots.clear();
  free_slots.clear();
  retired.clear();
  if (shared.mailbox) shared.mailbox->close();
}

int Front::Loop::wait_timeout_ms(Clock::time_point now) const {
  auto next = earliest_deadline;
  if (!accepting) next = std::min(next, resume_accepting_at);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the wake-up does not come just before the deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
}

void Front::Loop::accept_ready() {
  for (int i = 0; i < kAcceptsPerWake && accepting; ++i) {
    const int fd = ::accept4(owner.listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_one(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (transient_accept_error(err)) continue;
    if (out_of_descriptors(err) && spare_fd >= 0) {
      refuse_excess_with_spare_descriptor();
      continue;
    }
    dropped_warning.write("accept failed: " + common::os_error_text(err));
    pause_accepting(Clock::now());
    return;
  }
}

void Front::Loop::refuse_excess_with_spare_descriptor() {
  ::close(spare_fd);
  spare_fd = -1;
  const int fd = ::accept4(owner.listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  refused_warning.write("out of file descriptors");
  spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd < 0) pause_accepting(Clock::now());
}

void Front::Loop::pause_accepting(Clock::time_point now) {
  epoll_event none{.events = 0, .data = {.u64 = kListenerTag}};
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, owner.listener_.fd(), &none) != 0) return;
  accepting = false;
  resume_accepting_at = now + kAcceptPause;
}

void Front::Loop::accept_one(int fd) {
  if (owner.open_connections() >= shared.limits.max_connections && !make_room()) {
    ::close(fd);
    refused_warning.write("connection limit reached (" + std::to_string(shared.limits.max_connections) + ")");
    return;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::size_t slot = 0;
  const auto now = Clock::now();
  try {
    // The table has its place before the slot owns the descriptor, so that
    // nothing can throw between the two and close it twice.
    if (free_slots.empty()) {
      slots.emplace_back();
      free_slots.push_back(slots.size() - 1);
    }
    slot = free_slots.back();
    auto entry = std::make_unique<Slot>();
    entry->id = (std::uint64_t{++generation} << 32) | slot;
    entry->connection = std::make_unique<Connection>(shared, entry->id, now);
    if (!entry->connection->usable()) throw std::bad_alloc();
    entry->fd = fd;
    free_slots.pop_back();
    slots[slot] = std::move(entry);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    dropped_warning.write("out of memory");
    return;
  }
  Slot& entry = *slots[slot];
  owner.open_.fetch_add(1, std::memory_order_relaxed);
  entry.events = EPOLLIN;
  epoll_event event{.events = EPOLLIN, .data = {.u64 = slot}};
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    dropped_warning.write("epoll_ctl: " + common::os_error_text(errno));
    entry.connection->abort("not watched");
  }
  update(slot);
}

bool Front::Loop::make_room() {
  // The connection idle longest (no stream open) goes, so that idle
  // connections cannot hold the cap against clients with calls to make.
  std::size_t oldest = slots.size();
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot] || slots[slot]->retired || !slots[slot]->connection->idle()) continue;
    if (oldest == slots.size() || slots[slot]->connection->idle_since() < slots[oldest]->connection->idle_since()) {
      oldest = slot;
    }
  }
  if (oldest == slots.size()) return false;
  Slot& entry = *slots[oldest];
  entry.connection->close_idle("closed for a new connection at the cap");
  write_out(entry);
  entry.connection->abort("closed for a new connection at the cap");
  update(oldest);
  return true;
}

Front::Loop::Slot* Front::Loop::slot_of(std::uint64_t id) {
  const auto slot = static_cast<std::size_t>(id & 0xffff'ffffu);
  if (slot >= slots.size() || !slots[slot] || slots[slot]->id != id || slots[slot]->retired) return nullptr;
  return slots[slot].get();
}

void Front::Loop::client_ready(std::size_t slot, std::uint32_t events) {
  if (slot >= slots.size() || !slots[slot] || slots[slot]->retired) return;
  Slot& entry = *slots[slot];
  const auto now = Clock::now();
  guarded(slot, [&] { read_client(entry, events, now); });
  update(slot);
}

void Front::Loop::read_client(Slot& entry, std::uint32_t events, Clock::time_point now) {
  Connection& connection = *entry.connection;
  if ((events & EPOLLERR) != 0) {
    connection.client_gone("client connection error");
  } else if ((events & (EPOLLIN | EPOLLHUP)) != 0) {
    for (int i = 0; i < kReadsPerWake && connection.wants_read(); ++i) {
      const ssize_t n = ::recv(entry.fd, scratch.data(), scratch.size(), 0);
      if (n > 0) {
        connection.receive(std::string_view(scratch.data(), static_cast<std::size_t>(n)), now);
        if (static_cast<std::size_t>(n) < scratch.size()) break;
        continue;
      }
      if (n == 0) {
        connection.client_gone({});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        connection.client_gone("client connection error");
      }
      break;
    }
    // Both directions shut and nothing wanted from the socket: nothing more
    // can reach the client.
    if ((events & EPOLLHUP) != 0 && !connection.done() && !connection.wants_read()) connection.client_gone({});
  }
}

void Front::Loop::mailbox_ready() {
  std::uint64_t count = 0;
  (void)!::read(wake_fd, &count, sizeof(count));
  const auto now = Clock::now();
  std::vector<std::size_t> touched;
  for (const Posted& posted : shared.mailbox->take()) {
    Slot* entry = slot_of(posted.connection);
    if (entry == nullptr) continue;
    const auto slot = static_cast<std::size_t>(posted.connection & 0xffff'ffffu);
    guarded(slot, [&] { entry->connection->on_posted(posted, now); });
    touched.push_back(slot);
  }
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const std::size_t slot : touched) update(slot);
  if (shared.answers->held() > shared.answers->open_limit()) {
    relieve_answer_budget(now);
    // Answers not yet stalled long enough to go are looked at again soon.
    earliest_deadline = std::min(earliest_deadline, now + kSweepInterval);
  }
}

void Front::Loop::write_out(Slot& entry) {
  Connection& connection = *entry.connection;
  // Each write lets the connection make more output, up to its bound.
  for (int i = 0; i < 16 && !connection.done() && !connection.output().empty(); ++i) {
    const std::string_view out = connection.output();
    const ssize_t n = ::send(entry.fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      connection.written(static_cast<std::size_t>(n), Clock::now());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    connection.client_gone("client connection error");
    return;
  }
}

void Front::Loop::update(std::size_t slot) {
  Slot& entry = *slots[slot];
  if (entry.retired) return;
  Connection& connection = *entry.connection;
  write_out(entry);
  if (connection.rapid_reset() && !entry.warned) {
    entry.warned = true;
    reset_warning.write("streams reset faster than allowed (more than " +
                        std::to_string(shared.limits.max_quick_resets) + " in " +
                        std::to_string(shared.limits.reset_window.count() / 1000) + " s); connection closed");
  }
  if (!connection.done()) {
    const std::uint32_t events =
        (connection.wants_read() ? EPOLLIN : 0u) | (connection.output().empty() ? 0u : EPOLLOUT);
    if (events != entry.events) {
      epoll_event event{.events = events, .data = {.u64 = slot}};
      if (::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, entry.fd, &event) == 0) {
        entry.events = events;
      } else {
        connection.abort("not watched");
      }
    }
  }
  if (!connection.done()) {
    earliest_deadline = std::min(earliest_deadline, connection.next_deadline());
    return;
  }
  entry.retired = true;
  if (!connection.end_reason().empty()) {
    common::log::debug(kLogTarget, "connection closed", {{"reason", std::string(connection.end_reason())}});
  }
  owner.open_.fetch_sub(1, std::memory_order_relaxed);
  retired.push_back(slot);
}

void Front::Loop::sweep(Clock::time_point now) {
  earliest_deadline = Clock::time_point::max();
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot] || slots[slot]->retired) continue;
    Connection& connection = *slots[slot]->connection;
    if (connection.next_deadline() <= now) guarded(slot, [&] { connection.expire(now); });
    update(slot);
  }
  if (shared.answers->held() > shared.answers->open_limit()) {
    relieve_answer_budget(now);
    // Under pressure the stalled answers are looked at again soon.
    earliest_deadline = std::min(earliest_deadline, now + kSweepInterval);
  }
  earliest_deadline = std::max(earliest_deadline, now + kSweepInterval);
}

void Front::Loop::relieve_answer_budget(Clock::time_point now) {
  // The answer stalled longest goes first, one at a time, until the budget
  // is back within the part open to every connection; answers that move are
  // left alone.
  while (shared.answers->held() > shared.answers->open_limit()) {
    std::size_t chosen = slots.size();
    std::pair<Clock::time_point, std::int32_t> oldest{};
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
      if (!slots[slot] || slots[slot]->retired) continue;
      const auto stalled = slots[slot]->connection->longest_stalled_answer(now, shared.limits.pressure_stall);
      if (stalled && (chosen == slots.size() || stalled->first < oldest.first)) {
        chosen = slot;
        oldest = *stalled;
      }
    }
    if (chosen == slots.size()) return;
    slots[chosen]->connection->cancel_stream(oldest.second);
    update(chosen);
  }
}

}  // namespace front
