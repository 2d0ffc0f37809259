// The network front in front of a real gRPC server: the connection cap, the
// preface time-out, connection faults, and that connections cost no thread;
// and one relay's buffers against a client that never reads.

#include "front/relay_front.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "front/relay.hpp"
#include "service/transport/server.hpp"
#include "support/eventually.hpp"
#include "support/raw_h2.hpp"

namespace {

using namespace std::chrono_literals;
using front::RelayFrontLimits;
using service::transport::RoutingServer;

using namespace e2e::h2;
using test_support::eventually;

class EmptyService final : public service::transport::RoutingService {
 public:
  using Unary = service::transport::Unary<orven_router::OrvenEvRouteResponse>;
  // Every unary method returns an empty, default-built response, so any call the tests make
  // succeeds with nothing in it; only start_navigation fails, with UNAVAILABLE.
  Unary plan_route(orven_router::OrvenEvRouteRequest) override { return orven_router::OrvenEvRouteResponse{}; }
  service::transport::Unary<orven_router::PlanRouteResponse> plan_route_v2(orven_router::PlanRouteRequest) override {
    return orven_router::PlanRouteResponse{};
  }
  service::transport::Stream start_navigation(orven_router::StartNavigationRequest) override {
    return common::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "none"));
  }
  service::transport::Unary<orven_router::PlanRouteResponse> update_waypoints(
      orven_router::UpdateWaypointsRequest) override {
    return orven_router::PlanRouteResponse{};
  }
  service::transport::Unary<google::protobuf::Empty> stop_navigation(orven_router::StopNavigationRequest) override {
    return google::protobuf::Empty{};
  }
};

// Two workers and port 0, so the system picks a free loopback port. On failure the error report is
// recorded as a non-fatal failure and nullptr comes back, which is why every test follows with
// ASSERT_TRUE(server).
std::unique_ptr<RoutingServer> start_server(const RelayFrontLimits& limits) {
  auto pool = std::make_shared<service::transport::WorkerPool>(2);
  auto started = RoutingServer::start("127.0.0.1:0", std::make_shared<EmptyService>(), pool, limits);
  EXPECT_TRUE(started) << started.error().report();
  return started ? std::move(*started) : nullptr;
}

// A failed connect only records a non-fatal failure; the negative descriptor is still returned to
// the caller.
int connect_to(int port) {
  const int fd = e2e::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Everything the server sends until it closes the connection, or nullopt
// when it is still open after `wait`.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds wait) {
  // The deadline is fixed once, so `wait` bounds the whole read and not each poll.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Zero from poll means the deadline passed with the socket still open; a poll error is treated
    // the same way.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // End of stream (0) or a receive error both count as closed, and the bytes gathered so far are
    // the result, possibly empty.
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// The HTTP/2 error code of the GOAWAY among the server's frames, if any.
std::optional<std::uint32_t> goaway_code(const std::string& bytes) {
  std::size_t at = 0;
  // Walks whole frames by their 9-byte header: a 24-bit big-endian length, then type, flags and a
  // 4-byte stream id, then the payload. A truncated last frame ends the walk.
  while (at + 9 <= bytes.size()) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at])) << 16) |
                               (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8) |
                               static_cast<std::uint8_t>(bytes[at + 2]);
    // The GOAWAY payload is a 4-byte last stream id followed by the 4-byte error code, so the code
    // starts at at + 9 + 4 = at + 13 and the payload needs at least 8 bytes.
    if (static_cast<std::uint8_t>(bytes[at + 3]) == kGoaway && length >= 8 && at + 9 + length <= bytes.size()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 13);
      return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    at += 9 + length;
  }
  return std::nullopt;
}

// One StopNavigation call: grpc_prefix(0, 0) is an empty message, sent with end of stream. It
// counts as answered only if the stream ends and its headers hold grpc-status "0".
bool call_answers(e2e::H2Client& client) {
  const std::uint32_t stream = client.open("/orven_router.OrvenEvRoutingService/StopNavigation");
  if (!client.send(stream, e2e::H2Client::grpc_prefix(0, 0), true)) return false;
  if (!client.wait_end(stream, 5'000)) return false;
  const auto& headers = client.stream(stream).headers;
  return headers.contains("grpc-status") && headers.at("grpc-status") == "0";
}

// Counts the entries of /proc/self/task, skipping "." and "..", which gives the threads of this
// process, the in-process server's included.
std::size_t thread_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(RelayFront, AtTheCapTheConnectionIdleLongestMakesRoom) {
  RelayFrontLimits limits;
  limits.max_connections = 3;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  // A connection with a call under way is never the one to go.
  e2e::H2Client busy("127.0.0.1", server->port());
  // The stream is opened but not finished, so this connection has a call under way for the rest of
  // the test.
  const std::uint32_t call = busy.open("/orven_router.OrvenEvRoutingService/StopNavigation");
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  // A raw socket that sends nothing. idle_a connects before idle_b, so it has been idle longest
  // when the cap is hit.
  const int idle_a = connect_to(server->port());
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 2; }));
  const int idle_b = connect_to(server->port());
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 3; }));
  // The fourth connection, one past the cap of 3; the front must close an idle one to admit it.
  e2e::H2Client newcomer("127.0.0.1", server->port());
  EXPECT_TRUE(call_answers(newcomer)) << "the newcomer is served";
  EXPECT_TRUE(read_until_closed(idle_a, 5s)) << "the connection idle longest is closed";
  // 200 ms with idle_b still open, giving nullopt, shows the front closed just the one connection.
  EXPECT_FALSE(read_until_closed(idle_b, 200ms)) << "only one goes";
  // Finishing the held call afterwards proves the busy connection survived the eviction.
  ASSERT_TRUE(busy.send(call, e2e::H2Client::grpc_prefix(0, 0), true));
  EXPECT_TRUE(busy.wait_end(call, 5'000)) << "the busy connection keeps its call";
  ::close(idle_a);
  ::close(idle_b);
}

TEST(RelayFront, AtTheCapWithNoIdleConnectionTheNewcomerIsClosed) {
  RelayFrontLimits limits;
  limits.max_connections = 1;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  e2e::H2Client busy("127.0.0.1", server->port());
  const std::uint32_t call = busy.open("/orven_router.OrvenEvRoutingService/StopNavigation");
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  // With the cap of 1 taken by a connection that has a call under way, nothing can be evicted, so
  // this socket must be closed.
  const int beyond = connect_to(server->port());
  EXPECT_TRUE(read_until_closed(beyond, 5s));
  ASSERT_TRUE(busy.send(call, e2e::H2Client::grpc_prefix(0, 0), true));
  EXPECT_TRUE(busy.wait_end(call, 5'000));
  ::close(beyond);
}

TEST(RelayFront, IdleConnectionsAreClosedWithGoaway) {
  RelayFrontLimits limits;
  limits.idle_timeout = 300ms;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  const int idle = connect_to(server->port());
  // A full preface plus an empty SETTINGS, so the connection is past the preface time-out and only
  // the idle time-out of 300 ms can end it.
  const std::string opening = kPreface + frame(kSettings, 0, 0, "");
  ASSERT_EQ(::send(idle, opening.data(), opening.size(), MSG_NOSIGNAL), static_cast<ssize_t>(opening.size()));
  const auto got = read_until_closed(idle, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(goaway_code(*got), 0u) << "NO_ERROR";
  ::close(idle);
}

TEST(RelayFront, TheHttp2PrefaceMustComeInTime) {
  RelayFrontLimits limits;
  limits.preface_timeout = 300ms;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  const int silent = connect_to(server->port());
  // Sends only the first 10 bytes of the preface: a partial preface is held to the same time-out
  // as silence.
  const int half_preface = connect_to(server->port());
  ASSERT_EQ(::send(half_preface, kPreface.data(), 10, 0), 10);
  e2e::H2Client speaking("127.0.0.1", server->port());

  EXPECT_TRUE(read_until_closed(silent, 10s));
  EXPECT_TRUE(read_until_closed(half_preface, 10s));
  // Waits past the 300 ms time-out before using the speaking connection, so its success shows the
  // limit does not apply once the preface has arrived.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(call_answers(speaking)) << "a connection that sent the preface has no time limit";
  ::close(silent);
  ::close(half_preface);
}

TEST(RelayFront, ConnectionFaultsCloseOnlyTheirConnection) {
  auto server = start_server(RelayFrontLimits{});
  ASSERT_TRUE(server);
  // Opened first and used only at the end, to show the faults below did not touch other
  // connections.
  e2e::H2Client bystander("127.0.0.1", server->port());
  const std::string opening = kPreface + frame(kSettings, 0, 0, "");
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t code;
  };
  // A HEADERS of 100 bytes without END_HEADERS, then eight CONTINUATION frames of 16,384 bytes,
  // also without it: 100 + 8 × 16,384 = 131,172 bytes of header block, past 64 KiB.
  std::string continuation_flood = frame(kHeaders, 0, 1, std::string(100, '\0'));
  for (int i = 0; i < 8; ++i) continuation_flood += frame(kContinuation, 0, 1, std::string(16'384, '\0'));
  // Each case follows the opening with one faulty frame and names the GOAWAY error code expected
  // for it. The oversize case is 16,385 bytes, one past 16,384, and the last case adds 2^31-1 to
  // the connection window, which already holds credit, so the sum overflows.
  const Case cases[] = {
      {"DATA on a stream never opened", frame(kData, 0, 1, std::string(1, 'x')), 0x1},
      {"a frame over the maximum size", frame(kData, 0, 1, std::string(16'385, 'x')), 0x6},
      {"a header block beyond 64 KiB", continuation_flood, 0xb},
      {"HEADERS on stream 0", frame(kHeaders, kEndHeaders, 0, std::string(1, '\x83')), 0x1},
      {"a WINDOW_UPDATE of 0", frame(kWindowUpdate, 0, 0, be32(0)), 0x1},
      {"a window past 2^31-1", frame(kWindowUpdate, 0, 0, be32(0x7fff'ffff)), 0x3},
  };
  for (const Case& c : cases) {
    // A fresh connection per case, since each fault is meant to close the connection that carries
    // it.
    const int fd = connect_to(server->port());
    const std::string bytes = opening + c.bytes;
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << c.name;
    const auto got = read_until_closed(fd, 5s);
    // nullopt here means the server kept the connection open for 5 s instead of closing it.
    ASSERT_TRUE(got) << c.name << ": the connection stays open";
    EXPECT_EQ(goaway_code(*got), c.code) << c.name;
    ::close(fd);
  }
  EXPECT_TRUE(call_answers(bystander));
}

TEST(RelayFront, ConnectionsCostNoThread) {
  auto server = start_server(RelayFrontLimits{});
  ASSERT_TRUE(server);
  e2e::H2Client first("127.0.0.1", server->port());
  // One finished call before the baseline, so threads the server starts on its first call are
  // already in `before`.
  ASSERT_TRUE(call_answers(first));
  const std::size_t before = thread_count();
  std::vector<int> idle;
  std::vector<std::unique_ptr<e2e::H2Client>> speaking;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_to(server->port()));
  for (int i = 0; i < 50; ++i) speaking.push_back(std::make_unique<e2e::H2Client>("127.0.0.1", server->port()));
  // 200 raw sockets, 50 speaking clients and `first` make 251.
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 251; })) << server->open_connections() << " open";
  // A margin of 10 threads over the baseline for 250 extra connections: the connections must not
  // each take a thread.
  EXPECT_LE(thread_count(), before + 10);
  EXPECT_TRUE(call_answers(*speaking.back()));
  for (int fd : idle) ::close(fd);
  speaking.clear();
  // Once the 250 extra connections are closed, only `first` may remain counted.
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 1; }));
}

// The server's frames as they come: type, stream and payload.
struct ServerFrame {
  // The frame's type as the server sent it; flags are kept too.
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  // The stream id with its top reserved bit masked off, so it reads as 31 bits.
  std::uint32_t stream = 0;
  std::string payload;
};

// Reads frames until `wanted` holds for one, the connection closes or 5 s pass.
std::optional<ServerFrame> read_frame_until(int fd, const std::function<bool(const ServerFrame&)>& wanted) {
  std::string in;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    // Takes every complete frame already buffered before reading more; a partial frame stays in
    // `in` until the rest arrives.
    while (in.size() >= 9) {
      const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(in[0])) << 16) |
                                 (static_cast<std::size_t>(static_cast<std::uint8_t>(in[1])) << 8) |
                                 static_cast<std::uint8_t>(in[2]);
      if (in.size() < 9 + length) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
      ServerFrame f{p[3], p[4],
                    ((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) | (std::uint32_t{p[7]} << 8) | p[8]) &
                        0x7fff'ffffu,
                    in.substr(9, length)};
      // Each parsed frame is dropped from the buffer whether or not it was wanted, so frames that
      // do not match are skipped for good.
      in.erase(0, 9 + length);
      if (wanted(f)) return f;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    // Unlike read_until_closed, a closed connection means no wanted frame came, and gives nullopt.
    if (n <= 0) return std::nullopt;
    in.append(buffer, static_cast<std::size_t>(n));
  }
}

// A header block for StopNavigation whose :path either enters HPACK's
// dynamic table (literal with incremental indexing) or is taken from it.
std::string stop_navigation_block(bool path_from_table) {
  const std::string path = "/orven_router.OrvenEvRoutingService/StopNavigation";
  std::string block = "\x83\x86";  // :method POST, :scheme http
  if (path_from_table) {
    block += '\xbe';  // the first dynamic entry
  } else {
    // The path length is written as a single byte, which covers this path, as it is shorter than
    // 127 bytes.
    block += '\x44' + std::string(1, static_cast<char>(path.size())) + path;
  }
  block += std::string("\x01\x09") + "localhost";
  block += std::string("\x0f\x10\x10") + "application/grpc";
  block += std::string("\x00\x02", 2) + "te" + "\x08" + "trailers";
  return block;
}

TEST(RelayFront, ARefusedStreamLeavesItsConnectionAndHpackInStep) {
  RelayFrontLimits limits;
  // A budget of 2 open streams across every connection: the holder's stream takes one, stream 1
  // the other.
  limits.max_open_streams_total = 2;
  auto server = start_server(limits);
  ASSERT_TRUE(server);
  e2e::H2Client holder("127.0.0.1", server->port());
  const std::uint32_t held = holder.open("/orven_router.OrvenEvRoutingService/StopNavigation");
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 1; }));
  // Without this pause the holder's stream might not yet count against the budget, and stream 3
  // might be admitted.
  std::this_thread::sleep_for(100ms);  // the holder's HEADERS have reached the front

  // Stream 1 takes the budget's last place; stream 3 is refused.
  const int fd = connect_to(server->port());
  // Both blocks are literals with indexing, so each puts :path in the dynamic table, stream 3's
  // block included, even though that stream is refused.
  const std::string first = kPreface + frame(kSettings, 0, 0, "") +
                            frame(kHeaders, kEndHeaders, 1, stop_navigation_block(false)) +
                            frame(kHeaders, kEndHeaders, 3, stop_navigation_block(false));
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  const auto refusal =
      read_frame_until(fd, [](const ServerFrame& f) { return f.type == kRstStream || f.type == kGoaway; });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, kRstStream);
  EXPECT_EQ(refusal->stream, 3u);
  // The RST_STREAM payload is the 4-byte error code, 7 here.
  EXPECT_EQ(refusal->payload, be32(7)) << "REFUSED_STREAM";
  // Waits for a DATA frame on `stream` whose payload is an empty gRPC message; a GOAWAY, or an
  // RST_STREAM on that stream, ends the wait as a failure.
  auto answered = [fd](std::uint32_t stream) {
    const auto answer = read_frame_until(fd, [stream](const ServerFrame& f) {
      return f.type == kGoaway || (f.type == kRstStream && f.stream == stream) ||
             (f.type == kData && f.stream == stream);
    });
    return answer && answer->type == kData && answer->payload == e2e::H2Client::grpc_prefix(0, 0);
  };
  // The open stream beside the refused one is untouched.
  const std::string body_1 = frame(kData, kEndStream, 1, e2e::H2Client::grpc_prefix(0, 0));
  ASSERT_EQ(::send(fd, body_1.data(), body_1.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body_1.size()));
  EXPECT_TRUE(answered(1));

  // Finishing the held call frees a place in the budget, so stream 5 is admitted.
  ASSERT_TRUE(holder.send(held, e2e::H2Client::grpc_prefix(0, 0), true));
  ASSERT_TRUE(holder.wait_end(held, 5'000));
  // gRPC read the refused block too: the second :path it put in the table
  // is the first dynamic entry now.
  const std::string second = frame(kHeaders, kEndHeaders, 5, stop_navigation_block(true)) +
                             frame(kData, kEndStream, 5, e2e::H2Client::grpc_prefix(0, 0));
  ASSERT_EQ(::send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  EXPECT_TRUE(answered(5)) << "the call is answered, with StopNavigation's empty message";
  ::close(fd);
}

// One relay between a client socket that is never read and a gRPC end the
// test plays: what waits for the client stays bounded, and the relay stops
// reading the client instead of queueing more.
TEST(Relay, AClientThatDoesNotReadIsNotReadEither) {
  int client[2];
  int grpc[2];
  // Non-blocking pairs: client[0] and grpc[0] are the relay's ends, while the test writes and
  // reads through client[1] and grpc[1].
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, grpc), 0);
  const int small = 4096;
  // A 4 KiB send buffer on the relay's client end fills quickly, so what the relay has for a
  // client that never reads must back up in the relay itself.
  ASSERT_EQ(::setsockopt(client[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  front::ScreenLimits limits;
  limits.max_message_bytes = 4'194'304;
  // A deadline an hour away keeps the preface time-out out of this test.
  front::Relay relay(client[0], limits, std::chrono::steady_clock::now() + 1h);
  std::vector<char> scratch(front::kReadChunkBytes);

  // The client opens 100 streams, then sends padding-only DATA on them,
  // whose credit the relay owes it.
  std::string input = kPreface + frame(kSettings, 0, 0, "");
  // Odd ids 1 to 199: 100 client streams.
  for (std::uint32_t s = 1; s < 200; s += 2) input += frame(kHeaders, kEndHeaders, s, "h");
  // Pad length 255, then the padding: no content.
  std::string padding(256, '\0');
  // Each PADDED DATA frame carries 256 bytes of flow-controlled payload and no content, and the
  // relay owes that credit back on every frame.
  padding[0] = '\xff';
  std::size_t written = 0;
  std::uint32_t stream = 1;
  // Each way: the bound, plus the screen's own frames (here a credit frame
  // for each stream and the connection).
  const std::size_t bound = front::kMaxHeldBytes + 101 * 13;
  bool stopped_reading = false;
  for (int round = 0; round < 10'000 && !stopped_reading; ++round) {
    // Keeps at least 64 KiB unsent queued ahead, cycling over the 100 streams, so the client side
    // always has more to push.
    while (input.size() - written < 64 * 1024) {
      input += frame(kData, kPadded, stream, padding);
      stream = stream >= 199 ? 1 : stream + 2;
    }
    const ssize_t n = ::send(client[1], input.data() + written, input.size() - written, MSG_NOSIGNAL);
    if (n > 0) written += static_cast<std::size_t>(n);
    relay.on_client_ready(EPOLLIN, scratch);
    // The gRPC end is attached only when the relay asks for it, after it has read enough of the
    // client.
    if (relay.wants_grpc()) {
      relay.attach_grpc(grpc[0]);
      // gRPC's settings open its side of the connection.
      const std::string settings = frame(kSettings, 0, 0, "");
      ASSERT_EQ(::send(grpc[1], settings.data(), settings.size(), 0), static_cast<ssize_t>(settings.size()));
      relay.on_grpc_ready(EPOLLIN, scratch);
    }
    // gRPC reads what it is sent.
    char sink[65536];
    // Drains grpc[1] until it would block, so the gRPC direction never backs up and only the
    // client direction can stop the relay.
    while (::recv(grpc[1], sink, sizeof(sink), 0) > 0) {
    }
    ASSERT_FALSE(relay.done()) << relay.end_reason();
    ASSERT_LE(relay.held_for_client(), bound);
    ASSERT_LE(relay.held_for_grpc(), bound);
    // The loop ends as soon as the relay drops EPOLLIN from its client interest; 10,000 rounds cap
    // a relay that never does.
    stopped_reading = (relay.client_interest() & EPOLLIN) == 0;
  }
  EXPECT_TRUE(stopped_reading) << "the relay kept reading a client that reads nothing";
  // Every stream is still open: the relay stopped reading, rather than resetting streams or ending
  // the connection.
  EXPECT_EQ(relay.screen().open_streams(), 100u);
  ::close(client[1]);
  ::close(grpc[1]);
}

// gRPC's last frames (its settings and a GOAWAY) reach the client even when
// the client's event comes first and finds gRPC's end closed for writing.
TEST(Relay, GrpcsLastBytesReachTheClient) {
  int client[2];
  int grpc[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, grpc), 0);
  front::ScreenLimits limits;
  limits.max_message_bytes = 4'194'304;
  front::Relay relay(client[0], limits, std::chrono::steady_clock::now() + 1h);
  std::vector<char> scratch(front::kReadChunkBytes);
  const std::string opening = kPreface + frame(kSettings, 0, 0, "");
  ASSERT_EQ(::send(client[1], opening.data(), opening.size(), 0), static_cast<ssize_t>(opening.size()));
  relay.on_client_ready(EPOLLIN, scratch);
  ASSERT_TRUE(relay.wants_grpc());
  relay.attach_grpc(grpc[0]);
  char sink[4096];
  // Discards what the relay forwarded to gRPC so far, the client's opening among it.
  while (::recv(grpc[1], sink, sizeof(sink), 0) > 0) {
  }
  const std::string last = frame(kSettings, 0, 0, "") + frame(kGoaway, 0, 0, be32(0) + be32(0));
  ASSERT_EQ(::send(grpc[1], last.data(), last.size(), 0), static_cast<ssize_t>(last.size()));
  ::close(grpc[1]);
  // An 8-byte PING from the client gives the relay something to forward toward the closed gRPC
  // end.
  const std::string ping = frame(6, 0, 0, std::string(8, '\0'));
  ASSERT_EQ(::send(client[1], ping.data(), ping.size(), 0), static_cast<ssize_t>(ping.size()));
  // The client's event is handled first, as the test's comment describes, before the relay has
  // read gRPC's last frames.
  relay.on_client_ready(EPOLLIN, scratch);
  // gRPC's event is delivered twice, with EPOLLHUP set both times.
  relay.on_grpc_ready(EPOLLIN | EPOLLHUP, scratch);
  relay.on_grpc_ready(EPOLLIN | EPOLLHUP, scratch);
  std::string got;
  ssize_t n = 0;
  while ((n = ::recv(client[1], sink, sizeof(sink), 0)) > 0) got.append(sink, static_cast<std::size_t>(n));
  // The client must get gRPC's SETTINGS and GOAWAY exactly as sent, and the relay must have
  // finished.
  EXPECT_EQ(got, last);
  EXPECT_TRUE(relay.done());
  ::close(client[1]);
}

}  // namespace
