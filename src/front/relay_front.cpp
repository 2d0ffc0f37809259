/*
 * Runs the network front's single epoll thread: start() builds the epoll set, an eventfd for
 * stopping and a spare descriptor, then starts run(). Each wake-up dispatches events by their
 * epoll tag: the listener's go to accept_ready(), the eventfd's end the loop, and every other tag
 * names a slot and a side, whose Relay is driven and then passed to update(). update() is the one
 * place that brings epoll in line with what a relay wants, lowers earliest_deadline_ and retires
 * finished connections. Retired slots are freed only at the end of the batch, and deadlines are
 * swept at most every kSweepInterval.
 */
#include "front/relay_front.hpp"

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
#include <new>
#include <string>
#include <system_error>

#include "common/log.hpp"

namespace front {
namespace {

constexpr std::string_view kLogTarget = "orven_router::service";
// Epoll data of the two descriptors that are not connections.
constexpr std::uint64_t kListenerTag = ~std::uint64_t{0};
// Both tags sit at the top of the 64-bit range, away from the small values tag_of() gives for slot
// indices.
constexpr std::uint64_t kStopTag = ~std::uint64_t{0} - 1;
constexpr int kEventsPerWait = 64;
// Connections taken from the backlog per wake-up, so that a flood of new
// connections does not starve the open ones.
constexpr int kAcceptsPerWake = 64;
// How long accepting pauses after a failure that may last (out of memory, no
// spare descriptor), so that the loop does not spin on it.
constexpr std::chrono::seconds kAcceptPause{1};
// A warning that an attack could repeat thousands of times a second is
// written at most this often, with the count of those left out.
constexpr std::chrono::seconds kWarningInterval{1};
constexpr std::chrono::milliseconds kSweepInterval{100};

// The low bit carries the side and the rest the slot index: slot 5 on gRPC's side gives (5 << 1) |
// 1 = 11, which run() splits back with >> 1 and & 1.
std::uint64_t tag_of(std::size_t slot, bool grpc_side) {
  return (static_cast<std::uint64_t>(slot) << 1) | (grpc_side ? 1u : 0u);
}

// On these errors the loop simply tries the next accept; they concern one pending connection, not
// the front.
bool transient_accept_error(int err) {
  return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM;
}

bool out_of_descriptors(int err) {
  return err == EMFILE || err == ENFILE;
}

}  // namespace

// The interval restarts once a full kWarningInterval has passed since it last began. With
// per_interval_ 1, five calls within one second write one line and count four as left out; the
// next line written reports those four and resets the count.
void RelayFront::ThrottledWarning::write(const std::string& detail) {
  const auto now = Relay::Clock::now();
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

// client_events and grpc_events mirror what epoll holds, so update() calls epoll_ctl only when a
// relay's interest changes; retired keeps a connection from being counted out twice, and warned
// limits rapid-reset lines to one per connection.
struct RelayFront::Slot {
  Relay relay;
  std::uint32_t client_events = 0;  // as registered with epoll
  std::uint32_t grpc_events = 0;
  bool grpc_registered = false;
  bool retired = false;
  bool warned = false;

  Slot(int fd, const RelayFrontLimits& limits, Relay::Clock::time_point deadline)
      : relay(fd, limits.screen, deadline, limits.idle_timeout) {}
};

// The descriptors beyond the reserve, divided by three and capped at kMaxConnections; a limit no
// more than three above the reserve still allows one connection.
std::size_t relay_connection_cap_for(std::size_t descriptor_limit) {
  if (descriptor_limit <= kReservedDescriptors + 3) return 1;
  return std::min(kMaxConnections, (descriptor_limit - kReservedDescriptors) / 3);
}

// The copied screen limits point at streams_, so every connection's screen counts its streams
// against the one budget held here; slots_ is declared after streams_, so the slots, whose screens
// give their streams back when destroyed, go first.
RelayFront::RelayFront(Listener listener, const RelayFrontLimits& limits, HandOver hand_over)
    : listener_(std::move(listener)), limits_(limits), hand_over_(std::move(hand_over)), scratch_(kReadChunkBytes) {
  streams_.limit = limits.max_open_streams_total;
  limits_.screen.shared_streams = &streams_;
}

common::Result<std::unique_ptr<RelayFront>> RelayFront::start(Listener listener, const RelayFrontLimits& limits,
                                                              HandOver hand_over) {
  std::unique_ptr<RelayFront> front(new RelayFront(std::move(listener), limits, std::move(hand_over)));
  auto fail = [](const std::string& what) {
    return common::unexpected(listener_error(what + ": " + common::os_error_text(errno)));
  };
  // On any failure below, the returned error drops `front`, and its destructor closes whatever
  // descriptors were opened so far; no thread has started, so stop() has nothing to join.
  front->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (front->epoll_fd_ < 0) return fail("epoll");
  front->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (front->stop_fd_ < 0) return fail("eventfd");
  // If this fails spare_fd_ stays -1, and running out of descriptors then pauses accepting instead
  // of refusing with the spare.
  front->spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  epoll_event listen_event{.events = EPOLLIN, .data = {.u64 = kListenerTag}};
  epoll_event stop_event{.events = EPOLLIN, .data = {.u64 = kStopTag}};
  if (::epoll_ctl(front->epoll_fd_, EPOLL_CTL_ADD, front->listener_.fd(), &listen_event) != 0 ||
      ::epoll_ctl(front->epoll_fd_, EPOLL_CTL_ADD, front->stop_fd_, &stop_event) != 0) {
    return fail("epoll_ctl");
  }
  try {
    // The thread holds a raw pointer; the destructor's stop() joins it before any member goes
    // away.
    front->thread_ = std::thread([raw = front.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return common::unexpected(listener_error(e.what()));
  }
  return front;
}

RelayFront::~RelayFront() {
  stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

// The eventfd write wakes epoll_wait, and run() returns on the stop tag; the slots are cleared
// only after the join, so no relay is touched by two threads. stopped_ makes a second call, such
// as the destructor's, do nothing.
void RelayFront::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    thread_.join();
  }
  slots_.clear();
  open_.store(0, std::memory_order_relaxed);
}

void RelayFront::run() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    // The wait ends early enough for the next connection deadline or for accepting to resume.
    const int ready = ::epoll_wait(epoll_fd_, events, kEventsPerWait, wait_timeout_ms(Relay::Clock::now()));
    if (ready < 0 && errno != EINTR) {
      common::log::error(kLogTarget, "network front stopped", {{"error", common::os_error_text(errno)}});
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kStopTag) return;
      if (tag == kListenerTag) {
        accept_ready();
      } else {
        relay_ready(static_cast<std::size_t>(tag >> 1), (tag & 1u) != 0, events[i].events);
      }
    }
    const auto now = Relay::Clock::now();
    // The sweep waits until the earliest known deadline, which sweep_deadlines() keeps at least
    // kSweepInterval ahead.
    if (now >= earliest_deadline_) sweep_deadlines(now);
    if (!accepting_ && now >= resume_accepting_at_) {
      epoll_event listen_event{.events = EPOLLIN, .data = {.u64 = kListenerTag}};
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listener_.fd(), &listen_event) == 0) accepting_ = true;
    }
    // Slots freed in this batch are reused only now, so that an event later
    // in the batch never reaches a new connection in an old one's slot.
    for (const std::size_t slot : retired_) {
      slots_[slot].reset();
      free_slots_.push_back(slot);
    }
    retired_.clear();
  }
}

// With no deadline and accepting on, -1 makes epoll_wait block until an event. The wait is capped
// at 60 000 ms; 1.2 ms left rounds up to 2 ms, so the sweep finds the deadline passed.
int RelayFront::wait_timeout_ms(Relay::Clock::time_point now) const {
  auto next = earliest_deadline_;
  if (!accepting_) next = std::min(next, resume_accepting_at_);
  if (next == Relay::Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  // Rounded up, so that the wake-up does not come just before the deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
}

void RelayFront::accept_ready() {
  // The listener is watched level-triggered, so connections left in the backlog after this many
  // are reported again on the next wait.
  for (int i = 0; i < kAcceptsPerWake && accepting_; ++i) {
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_one(fd);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (transient_accept_error(err)) continue;
    if (out_of_descriptors(err) && spare_fd_ >= 0) {
      refuse_excess_with_spare_descriptor();
      continue;
    }
    dropped_warning_.write("accept failed: " + common::os_error_text(err));
    pause_accepting(Relay::Clock::now());
    return;
  }
}

// Giving up the spare frees exactly one descriptor, enough to take the next pending connection off
// the backlog and close it at once, so its client sees a closed connection rather than waiting;
// the spare is then taken back.
void RelayFront::refuse_excess_with_spare_descriptor() {
  ::close(spare_fd_);
  spare_fd_ = -1;
  const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  refused_warning_.write("out of file descriptors");
  spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (spare_fd_ < 0) pause_accepting(Relay::Clock::now());
}

void RelayFront::pause_accepting(Relay::Clock::time_point now) {
  // The listener stays registered with no events, so run() can turn it back on with EPOLL_CTL_MOD;
  // if this call fails, accepting stays on.
  epoll_event none{.events = 0, .data = {.u64 = kListenerTag}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listener_.fd(), &none) != 0) return;
  accepting_ = false;
  resume_accepting_at_ = now + kAcceptPause;
}

void RelayFront::accept_one(int fd) {
  // At the cap the new connection gets in only if an idle one is closed for it.
  if (open_connections() >= limits_.max_connections && !make_room()) {
    ::close(fd);
    refused_warning_.write("connection limit reached (" + std::to_string(limits_.max_connections) + ")");
    return;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::size_t slot = 0;
  try {
    // The table has its place before the slot owns the descriptor, so that
    // nothing can throw between the two and close it twice.
    if (free_slots_.empty()) {
      slots_.emplace_back();
      free_slots_.push_back(slots_.size() - 1);
    }
    const auto deadline = Relay::Clock::now() + limits_.preface_timeout;
    auto entry = std::make_unique<Slot>(fd, limits_, deadline);
    slot = free_slots_.back();
    free_slots_.pop_back();
    slots_[slot] = std::move(entry);
    // Lowered at once, so the next wait wakes for this connection's preface time-out.
    earliest_deadline_ = std::min(earliest_deadline_, deadline);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    dropped_warning_.write("out of memory");
    return;
  }
  Slot& entry = *slots_[slot];
  entry.client_events = EPOLLIN;
  epoll_event event{.events = EPOLLIN, .data = {.u64 = tag_of(slot, false)}};
  // Counted before registering: if registration fails, update() retires the aborted relay and its
  // decrement balances this increment.
  open_.fetch_add(1, std::memory_order_relaxed);
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
    dropped_warning_.write("epoll_ctl: " + common::os_error_text(errno));
    entry.relay.abort("not watched");
    update(slot);
  }
}

// A linear scan over every slot, with slots_.size() meaning none found. The closed connection is
// counted out by update() at once, so the new one stays within the cap even though its slot is
// freed only at the end of the batch.
bool RelayFront::make_room() {
  // The connection idle longest (no stream counted) goes, so that idle
  // connections cannot hold the cap against clients with calls to make.
  std::size_t oldest = slots_.size();
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot] || !slots_[slot]->relay.idle()) continue;
    if (oldest == slots_.size() || slots_[slot]->relay.idle_since() < slots_[oldest]->relay.idle_since()) {
      oldest = slot;
    }
  }
  if (oldest == slots_.size()) return false;
  slots_[oldest]->relay.close_idle("closed for a new connection at the cap");
  update(oldest);
  return true;
}

void RelayFront::relay_ready(std::size_t slot, bool grpc_side, std::uint32_t events) {
  // An event can still arrive in this batch for a connection that finished or was retired earlier
  // in it; those are skipped.
  if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->relay.done()) return;
  Relay& relay = slots_[slot]->relay;
  try {
    if (grpc_side) {
      relay.on_grpc_ready(events, scratch_);
    } else {
      relay.on_client_ready(events, scratch_);
    }
    if (relay.wants_grpc()) attach_grpc(relay);
  } catch (const std::bad_alloc&) {
    dropped_warning_.write("out of memory");
    relay.abort("out of memory");
  }
  update(slot);
}

void RelayFront::attach_grpc(Relay& relay) {
  int pair[2];
  // The pair is nonblocking and close-on-exec on both ends; if it cannot be made, only this
  // connection is dropped.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    dropped_warning_.write("socketpair: " + common::os_error_text(errno));
    relay.abort("no socket pair");
    return;
  }
  // gRPC owns pair[1] from here on, even should it fail to serve it.
  hand_over_(pair[1]);
  relay.attach_grpc(pair[0]);
}

// Any epoll_ctl failure here aborts the relay, since a descriptor whose registration cannot be
// changed would never be driven again.
void RelayFront::update(std::size_t slot) {
  Slot& entry = *slots_[slot];
  Relay& relay = entry.relay;
  if (!relay.done()) {
    const std::uint32_t client_events = relay.client_interest();
    if (client_events != entry.client_events) {
      epoll_event event{.events = client_events, .data = {.u64 = tag_of(slot, false)}};
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, relay.client_fd(), &event) == 0) {
        entry.client_events = client_events;
      } else {
        relay.abort("not watched");
      }
    }
  }
  if (!relay.done() && relay.grpc_fd() >= 0) {
    const std::uint32_t grpc_events = relay.grpc_interest();
    // With nothing wanted, gRPC's end is not watched at all: a hang-up would
    // otherwise be reported again and again while the client is slow.
    if (grpc_events == 0 && entry.grpc_registered) {
      if (::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, relay.grpc_fd(), nullptr) == 0) {
        entry.grpc_registered = false;
      } else {
        relay.abort("not watched");
      }
    } else if (grpc_events != 0 && (!entry.grpc_registered || grpc_events != entry.grpc_events)) {
      epoll_event event{.events = grpc_events, .data = {.u64 = tag_of(slot, true)}};
      const int op = entry.grpc_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
      if (::epoll_ctl(epoll_fd_, op, relay.grpc_fd(), &event) == 0) {
        entry.grpc_registered = true;
        entry.grpc_events = grpc_events;
      } else {
        relay.abort("not watched");
      }
    }
  }
  if (relay.grpc_fd() < 0) entry.grpc_registered = false;  // closing took it out of epoll
  if (relay.screen().rapid_reset() && !entry.warned) {
    entry.warned = true;
    reset_warning_.write("streams reset faster than allowed (more than " + std::to_string(kMaxResetsPerWindow) +
                         " in " + std::to_string(kResetWindow.count()) + " s); connection closed");
  }
  // Only live connections feed the next wake-up; a finished relay has no deadline.
  if (!relay.done()) earliest_deadline_ = std::min(earliest_deadline_, relay.deadline());
  if (relay.done() && !entry.retired) {
    entry.retired = true;
    if (!relay.end_reason().empty()) {
      common::log::debug(kLogTarget, "connection closed", {{"reason", std::string(relay.end_reason())}});
    }
    // The count falls once per connection, guarded by retired, and the slot joins retired_ to be
    // freed after the batch.
    open_.fetch_sub(1, std::memory_order_relaxed);
    retired_.push_back(slot);
  }
}

void RelayFront::sweep_deadlines(Relay::Clock::time_point now) {
  // Rebuilt from scratch, since deadlines of finished connections must drop out; the update()
  // calls below may lower it again through their own min.
  earliest_deadline_ = Relay::Clock::time_point::max();
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot] || slots_[slot]->relay.done()) continue;
    Relay& relay = slots_[slot]->relay;
    if (relay.deadline() <= now) {
      relay.on_deadline(now);
      update(slot);
    } else {
      earliest_deadline_ = std::min(earliest_deadline_, relay.deadline());
    }
  }
  // Time-outs need no finer grain; the walk over every connection runs at
  // most this often.
  earliest_deadline_ = std::max(earliest_deadline_, now + kSweepInterval);
}

}  // namespace front
