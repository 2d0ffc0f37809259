// The HTTP/2 front over loopback, with a fake service: gRPC's framing both
// ways, the failures the front answers itself, cancellation reaching the
// work, and every bound a client meets (streams, header bytes, request and
// answer budgets, stalls, rapid resets, connections).

#include "front/front.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/raw_h2.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e::h2;
using e2e::H2Client;
using front::Call;
using front::CallStatus;
using front::FrontLimits;
using front::StatusCode;
using test_support::eventually;

// Known paths: "/test.Echo/..." answers every request message back and OK at
// once; "/test.Hold/..." keeps the call for the test to answer.
class FakeService final : public front::CallHandler {
 public:
  // The match is a case-sensitive prefix test, so "/Test.Hold/A" is unknown. The refusal test
  // relies on this.
  bool knows(std::string_view path) const override {
    return path.starts_with("/test.Echo/") || path.starts_with("/test.Hold/");
  }
  // Echo calls are recorded too, so call(i) indexes every started call in order, Echo and Hold
  // alike. The tests count indices with this in mind.
  void start(std::shared_ptr<Call> call) override {
    if (call->path().starts_with("/test.Echo/")) {
      // The request is taken once. Each message goes back as its own answer message before the
      // call finishes with a default (OK) status.
      for (auto& message : call->take_request()) call->send(std::move(message));
      call->finish({});
    }
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::size_t started() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // The i-th call started, once it has (a hang guard, not a timing).
  std::shared_ptr<Call> call(std::size_t i) const {
    // eventually bounds the wait. If the i-th call never starts, nullptr comes back, and the
    // tests' ASSERT_TRUE stops the test instead of letting it hang or index past the end.
    if (!eventually([&] { return started() > i; })) return nullptr;
    std::lock_guard lock(mutex_);
    return calls_[i];
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Call>> calls_;
};

struct Server {
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  std::unique_ptr<front::Front> front;

  explicit Server(const FrontLimits& limits = {}) {
    // The parsed address is dereferenced without a check. The listener result is only EXPECTed,
    // and front is still assigned from `started`, so a failed start ends the test in the lines
    // that follow.
    auto listener = front::Listener::open(*common::parse_socket_address("127.0.0.1:0"));
    EXPECT_TRUE(listener);
    auto started = front::Front::start(std::move(*listener), limits, service);
    EXPECT_TRUE(started) << started.error().report();
    front = std::move(*started);
  }
  int port() const { return front->port(); }
};

// Builds one uncompressed gRPC message: the 5-byte prefix from H2Client::grpc_prefix with flag 0
// and the body's length, then the body. An empty body still yields the 5-byte prefix, so
// message("") is a real zero-length message and not an absent one.
std::string message(std::string_view body) {
  return H2Client::grpc_prefix(0, static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// Reads the four bytes at `at` as a big-endian 32-bit value. The caller must ensure at + 4 <=
// b.size(); nothing is checked here.
std::uint32_t be32_at(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::string header_of(H2Client& client, std::uint32_t stream, const std::string& name) {
  const auto& headers = client.stream(stream).headers;
  const auto it = headers.find(name);
  return it == headers.end() ? "<none>" : it->second;
}

// The request mixes a small message, an empty one and one of 70,000 bytes. That last one exceeds
// the 65,535-byte initial stream window, so the front must grant window while reading for the
// whole request to arrive. The echoed body must equal the request byte for byte, prefixes
// included.
TEST(Front, ServesCallsInGrpcFraming) {
  Server server;
  H2Client client("127.0.0.1", server.port());
  const std::uint32_t echo = client.open("/test.Echo/Say");
  const std::string request = message("first") + message("") + message(std::string(70'000, 'x'));
  ASSERT_TRUE(client.send(echo, request, true));
  ASSERT_TRUE(client.wait_end(echo, 10'000));
  EXPECT_EQ(header_of(client, echo, ":status"), "200");
  EXPECT_EQ(header_of(client, echo, "content-type"), "application/grpc");
  EXPECT_EQ(header_of(client, echo, "grpc-status"), "0");
  EXPECT_EQ(client.stream(echo).body, request) << "each message framed as it was sent";

  // A call that ends with no message is answered Trailers-Only, its message
  // percent-encoded.
  const std::uint32_t held = client.open("/test.Hold/Nothing?x=1");
  ASSERT_TRUE(client.send(held, "", true));
  // Index 1, because the Echo call above was call 0.
  const auto call = server.service->call(1);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->path(), "/test.Hold/Nothing?x=1");
  EXPECT_TRUE(call->take_request().empty()) << "an empty body starts the call with no message";
  call->finish(CallStatus{StatusCode::Internal, "Missing request message. 100%\n"});
  ASSERT_TRUE(client.wait_end(held, 10'000));
  EXPECT_EQ(header_of(client, held, "grpc-status"), "13");
  // Trailers-Only percent-encoding: '%' becomes %25 and the newline becomes %0A, while spaces and
  // '.' stay as they are.
  EXPECT_EQ(header_of(client, held, "grpc-message"), "Missing request message. 100%25%0A");
  EXPECT_EQ(header_of(client, held, ":status"), "200");
  EXPECT_TRUE(client.stream(held).body.empty());
  EXPECT_FALSE(call->send("late")) << "a call is over once finished";
}

// 4,194,304 bytes is exactly the limit named in the refusal messages below, so this request sits
// at the boundary and must be accepted.
TEST(Front, AMaximumRequestFitsAndItsBytesAreReleasedWhenTaken) {
  Server server;
  H2Client client("127.0.0.1", server.port());
  const std::uint32_t stream = client.open("/test.Hold/Big");
  ASSERT_TRUE(client.send(stream, message(std::string(4'194'304, 'r')), true));
  const auto call = server.service->call(0);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->request_bytes(), 4'194'304u);
  const auto request = call->take_request();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].size(), 4'194'304u);
  EXPECT_TRUE(call->take_request().empty()) << "taken once";
  // The connection's window comes back: a second maximum request goes through.
  const std::uint32_t again = client.open("/test.Echo/Big");
  // This second maximum request only completes if taking the first one returned its bytes to the
  // connection's flow-control window. The held call is finished only afterwards, so finishing the
  // call is not what frees the window.
  ASSERT_TRUE(client.send(again, message(std::string(4'194'304, 's')), true));
  ASSERT_TRUE(client.wait_end(again, 10'000));
  EXPECT_EQ(header_of(client, again, "grpc-status"), "0");
  call->finish({});
}

struct RefusalCase {
  const char* name;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string status;
  std::string grpc_message;
};

TEST(Front, RefusesWhatTheServiceNeverSees) {
  Server server;
  // Worked sums: the first case declares 4,194,305 bytes, one over the limit. The second sends
  // 3,000,000 bytes and then declares 2,000,000 more, so the request totals 5,000,000 even though
  // each message alone fits. The deadline case sends headers with a 50 ms timeout and no body.
  const RefusalCase cases[] = {
      {"a message declaring more than the limit",
       "/test.Hold/A",
       {},
       H2Client::grpc_prefix(0, 4'194'305),
       "11",
       "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"messages passing the limit together",
       "/test.Hold/A",
       {},
       message(std::string(3'000'000, 'a')) + H2Client::grpc_prefix(0, 2'000'000),
       "11",
       "Error, message length too large: found 5000000 bytes, the limit is: 4194304 bytes"},
      {"the compressed flag",
       "/test.Hold/A",
       {},
       H2Client::grpc_prefix(1, 3) + "abc",
       "13",
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"a flag other than 0 and 1",
       "/test.Hold/A",
       {},
       H2Client::grpc_prefix(7, 3) + "abc",
       "13",
       "protocol error: received message with compressed-flag 7"},
      {"a compressed encoding",
       "/test.Hold/A",
       {{"grpc-encoding", "gzip"}},
       message("abc"),
       "12",
       "Content is compressed with `gzip` which isn't supported"},
      {"an unknown path", "/test.Other/A", {}, message("abc"), "12", "<none>"},
      {"a path differing in letter case", "/Test.Hold/A", {}, message("abc"), "12", "<none>"},
      {"a deadline passing before the body ends",
       "/test.Hold/A",
       {{"grpc-timeout", "50m"}},
       "",
       "4",
       "Deadline Exceeded"},
  };
  // Each case gets a fresh connection. The check at the end of the loop shows that the refusal
  // ended only the stream and kept the connection open.
  for (const RefusalCase& c : cases) {
    H2Client client("127.0.0.1", server.port());
    const std::uint32_t stream = client.open(c.path, c.headers);
    // The body is sent without its end: the answer comes from what arrived.
    client.send(stream, c.body, false);
    ASSERT_TRUE(client.wait_end(stream, 10'000)) << c.name;
    EXPECT_EQ(header_of(client, stream, "grpc-status"), c.status) << c.name;
    EXPECT_EQ(header_of(client, stream, "grpc-message"), c.grpc_message) << c.name;
    EXPECT_TRUE(client.stream(stream).body.empty()) << c.name << ": Trailers-Only";
    EXPECT_TRUE(client.connected()) << c.name;
  }
  // None of the eight requests, the deadline case included, may have reached start().
  EXPECT_EQ(server.service->started(), 0u);
}

TEST(Front, OnlyIdentityEncodingIsServed) {
  Server server;
  struct Case {
    std::optional<std::string> encoding;
    std::string status;
    std::string grpc_message;
    std::string accept_encoding;
  };
  // A rejected encoding must also advertise grpc-accept-encoding: identity. Identity and an absent
  // header go through as ordinary Echo calls.
  const Case cases[] = {
      {"gzip", "12", "Content is compressed with `gzip` which isn't supported", "identity"},
      {"deflate", "12", "Content is compressed with `deflate` which isn't supported", "identity"},
      {"br", "12", "Content is compressed with `br` which isn't supported", "identity"},
      {"identity", "0", "<none>", "<none>"},
      {std::nullopt, "0", "<none>", "<none>"},
  };
  // One connection is shared by all five cases, so each refusal must leave it usable for the next
  // stream.
  H2Client client("127.0.0.1", server.port());
  for (const Case& c : cases) {
    const std::string name = c.encoding.value_or("(absent)");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.encoding) headers.emplace_back("grpc-encoding", *c.encoding);
    const std::uint32_t stream = client.open("/test.Echo/Say", headers);
    client.send(stream, message("abc"), true);
    ASSERT_TRUE(client.wait_end(stream, 10'000)) << name;
    EXPECT_EQ(header_of(client, stream, "grpc-status"), c.status) << name;
    EXPECT_EQ(header_of(client, stream, "grpc-message"), c.grpc_message) << name;
    EXPECT_EQ(header_of(client, stream, "grpc-accept-encoding"), c.accept_encoding) << name;
    EXPECT_EQ(client.stream(stream).body, c.status == "0" ? message("abc") : "") << name;
  }
  // Two: the "identity" case and the one with no grpc-encoding header.
  EXPECT_EQ(server.service->started(), 2u) << "only the identity calls reach the service";
}

TEST(Front, CancellationReachesTheWork) {
  FrontLimits limits;
  Server server(limits);
  H2Client client("127.0.0.1", server.port());
  std::atomic<int> on_cancel_runs{0};
  std::atomic<int> drained_runs{0};

  // The client resets the call.
  const std::uint32_t reset = client.open("/test.Hold/Reset");
  ASSERT_TRUE(client.send(reset, message("x"), true));
  // The callbacks are registered before the reset, so each must run exactly once when the cancel
  // arrives.
  auto call = server.service->call(0);
  ASSERT_TRUE(call);
  call->set_on_drained([&] { ++drained_runs; });
  call->set_on_cancel([&] { ++on_cancel_runs; });
  client.reset(reset);
  ASSERT_TRUE(eventually([&] { return call->cancelled(); }));
  EXPECT_TRUE(eventually([&] { return on_cancel_runs == 1 && drained_runs == 1; }));
  EXPECT_FALSE(call->send("answer")) << "after cancel, sends are refused";
  // late_runs is a plain int because the callback is expected to run synchronously inside
  // set_on_cancel, before the next line reads it.
  int late_runs = 0;
  call->set_on_cancel([&] { ++late_runs; });
  EXPECT_EQ(late_runs, 1) << "registered after the cancel, it runs at once";

  // The deadline passes while the call works: the front answers for it.
  const std::uint32_t timed = client.open("/test.Hold/Timed", {{"grpc-timeout", "200m"}});
  ASSERT_TRUE(client.send(timed, message("x"), true));
  // The call starts, then is never finished. The 200 ms grpc-timeout expires while it is held, so
  // the DEADLINE_EXCEEDED status must come from the front, which also marks the call cancelled.
  auto timed_call = server.service->call(1);
  ASSERT_TRUE(timed_call);
  ASSERT_TRUE(client.wait_end(timed, 10'000));
  EXPECT_EQ(header_of(client, timed, "grpc-status"), "4");
  EXPECT_EQ(header_of(client, timed, "grpc-message"), "Deadline Exceeded");
  EXPECT_TRUE(timed_call->cancelled());

  // The connection closes; then the front stops.
  auto closing = std::make_unique<H2Client>("127.0.0.1", server.port());
  const std::uint32_t open = closing->open("/test.Hold/Open");
  ASSERT_TRUE(closing->send(open, message("x"), true));
  auto dropped = server.service->call(2);
  ASSERT_TRUE(dropped);
  // Destroying the client closes its socket. The front must cancel the calls of that connection
  // only; `client` stays usable below.
  closing.reset();
  EXPECT_TRUE(eventually([&] { return dropped->cancelled(); }));
  const std::uint32_t last = client.open("/test.Hold/Last");
  ASSERT_TRUE(client.send(last, message("x"), true));
  auto stopped = server.service->call(3);
  ASSERT_TRUE(stopped);
  server.front->stop();
  // Checked without eventually: stop() must have cancelled the held call and closed every
  // connection by the time it returns.
  EXPECT_TRUE(stopped->cancelled());
  EXPECT_EQ(server.front->open_connections(), 0u);
}

// The server's frames in `bytes`: type, flags, stream, payload.
struct ServerFrame {
  // The HTTP/2 frame type and flags bytes, the stream identifier with its reserved bit cleared,
  // and the payload without the 9-byte header.
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Splits a byte stream into HTTP/2 frames. Each starts with a 9-byte header: 24-bit length, type,
// flags, then a 31-bit stream id after masking the reserved bit. A trailing partial frame is
// dropped instead of reported.
std::vector<ServerFrame> frames_in(std::string_view bytes) {
  std::vector<ServerFrame> out;
  while (bytes.size() >= 9) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (bytes.size() < 9 + length) break;
    const std::uint32_t stream =
        ((std::uint32_t{p[5]} << 24) | (std::uint32_t{p[6]} << 16) | (std::uint32_t{p[7]} << 8) | p[8]) & 0x7fff'ffffu;
    out.push_back({p[3], p[4], stream, std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return out;
}

// Everything the server sends on a raw socket until it closes it; nullopt
// when it is still open after `wait` (a hang guard).
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds wait = 10s) {
  // Polls with the time still left, so the total wait stays within `wait`. A recv result of 0
  // (orderly close) or an error ends the read and returns what arrived so far.
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::uint32_t> goaway_code(const std::string& bytes) {
  for (const ServerFrame& f : frames_in(bytes)) {
    if (f.type == kGoaway && f.payload.size() >= 8) return static_cast<std::uint32_t>(be32_at(f.payload, 4));
  }
  return std::nullopt;
}

// A full round trip on a new stream: OK status and the exact echoed message. The tests use it as
// proof that a connection, and the front as a whole, still serve.
bool echo_answers(H2Client& client) {
  const std::uint32_t stream = client.open("/test.Echo/Ping");
  if (!client.send(stream, message("ping"), true) || !client.wait_end(stream, 10'000)) return false;
  return header_of(client, stream, "grpc-status") == "0" && client.stream(stream).body == message("ping");
}

// Opens a Hold call with its whole request, and returns its stream.
std::uint32_t open_held(H2Client& client) {
  // The send result is not checked. Callers confirm the call through service->call(i).
  const std::uint32_t stream = client.open("/test.Hold/Call");
  client.send(stream, message("x"), true);
  return stream;
}

// SETTINGS_INITIAL_WINDOW_SIZE 0: the server may send no answer byte.
std::string no_answer_window() {
  // The setting's identifier is 0x4 with value 0. It must be written before streams open so that
  // every answer stream starts with no window.
  return frame(kSettings, 0, 0, std::string("\x00\x04", 2) + be32(0));
}

TEST(Front, TheAdvertisedStreamLimitIsTheOneApplied) {
  Server server;
  H2Client client("127.0.0.1", server.port());
  // One answered call shows that the server's SETTINGS, including its stream limit, have been
  // received. Only after that does opening 100 streams test the advertised limit.
  ASSERT_TRUE(echo_answers(client)) << "the client has the server's settings";
  std::vector<std::uint32_t> streams;
  for (int i = 0; i < 100; ++i) streams.push_back(open_held(client));
  // Index 100 is the 101st call: the Echo above plus the 100 held ones. The wait ensures all 100
  // concurrent streams were accepted before one more is opened.
  ASSERT_TRUE(server.service->call(100));
  const std::uint32_t beyond = open_held(client);
  // The result is ignored. This only allows up to 2 s for the server to react to the 101st stream
  // before the checks.
  client.wait_end(beyond, 2'000);
  for (const std::uint32_t s : streams) EXPECT_FALSE(client.stream(s).ended) << "stream " << s << " was refused";
  EXPECT_EQ(server.service->started(), 101u) << "the first call and 100 held";
  // A stream past the acknowledged limit is a protocol error of the
  // connection to nghttp2: GOAWAY PROTOCOL_ERROR, and the calls end.
  EXPECT_TRUE(client.wait_closed(10'000));
  EXPECT_EQ(client.goaway_code(), 0x1u);
  EXPECT_TRUE(eventually([&] { return server.service->call(100)->cancelled(); }));
}

TEST(Front, AHeaderListOverItsLimitRefusesOnlyItsStream) {
  FrontLimits limits;
  limits.max_header_list_bytes = 4096;
  Server server(limits);
  H2Client client("127.0.0.1", server.port());
  std::vector<std::pair<std::string, std::string>> many;
  // The 40 values alone are 4,000 bytes, and the names x-h0 to x-h39 add 190 more, so the list
  // passes 4,096 even before the pseudo-headers.
  for (int i = 0; i < 40; ++i) many.emplace_back("x-h" + std::to_string(i), std::string(100, 'h'));
  const std::uint32_t big = client.open("/test.Echo/Big", many);
  ASSERT_TRUE(client.wait_end(big, 10'000));
  // The stream is refused after its header block was decoded. That keeps the shared HPACK table in
  // step, which the next Echo on the same connection confirms.
  EXPECT_EQ(client.stream(big).reset_code, 0xbu) << "ENHANCE_YOUR_CALM";
  EXPECT_TRUE(echo_answers(client)) << "the connection and its HPACK state go on";
  EXPECT_EQ(server.service->started(), 1u);
}

TEST(Front, ARequestBodyWithoutNewBytesIsReset) {
  FrontLimits limits;
  limits.request_stall_timeout = 300ms;
  Server server(limits);
  H2Client client("127.0.0.1", server.port());
  const std::uint32_t stream = client.open("/test.Hold/Slow");
  // The prefix declares 10 bytes but only 3 follow, so the request can never complete without more
  // data.
  ASSERT_TRUE(client.send(stream, H2Client::grpc_prefix(0, 10) + "abc", false));
  // Empty and padding-only DATA frames carry no byte of the request.
  const std::string padding_only = frame(kData, kPadded, stream, std::string(1, '\x05') + std::string(5, '\0'));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!client.stream(stream).ended && client.connected() && std::chrono::steady_clock::now() < give_up) {
    client.write_raw(frame(kData, 0, stream, "") + padding_only);
    client.wait_end(stream, 20);
  }
  EXPECT_EQ(client.stream(stream).reset_code, 0x8u) << "CANCEL";
  EXPECT_EQ(server.service->started(), 0u);
  EXPECT_TRUE(echo_answers(client));

  // A header block left without its end closes the connection.
  const int fd = e2e::connect_loopback(server.port());
  // HEADERS with flags 0 lacks END_HEADERS, so the header block stays open waiting for
  // CONTINUATION frames that never come. The front closes the connection with GOAWAY
  // ENHANCE_YOUR_CALM.
  const std::string unfinished = kPreface + frame(kSettings, 0, 0, "") + frame(kHeaders, 0, 1, std::string(1, '\x83'));
  ASSERT_EQ(::send(fd, unfinished.data(), unfinished.size(), 0), static_cast<ssize_t>(unfinished.size()));
  const auto got = read_until_closed(fd);
  ASSERT_TRUE(got);
  EXPECT_EQ(goaway_code(*got), 0xbu);
  ::close(fd);
}

TEST(Front, AnAnswerThatCannotMoveIsCancelled) {
  FrontLimits limits;
  limits.answer_stall_timeout = 300ms;
  Server server(limits);
  H2Client client("127.0.0.1", server.port());
  client.write_raw(no_answer_window());
  const std::uint32_t stream = open_held(client);
  const auto call = server.service->call(0);
  ASSERT_TRUE(call);
  std::atomic<bool> cancelled{false};
  call->set_on_cancel([&] { cancelled = true; });
  // send accepts the 1,000 bytes into the front's buffer. With no stream window they can never be
  // written, so after 300 ms the front resets the stream with CANCEL and releases the held bytes.
  ASSERT_TRUE(call->send(std::string(1000, 'a')));
  ASSERT_TRUE(client.wait_end(stream, 10'000));
  EXPECT_EQ(client.stream(stream).reset_code, 0x8u) << "CANCEL";
  EXPECT_TRUE(eventually([&] { return cancelled.load(); }));
  EXPECT_TRUE(eventually([&] { return server.front->answer_bytes_held() == 0; })) << "dropped bytes go back";
}

// Encodes one HPACK literal header field without indexing and with a new name. The first byte is
// 0, and each length is a single byte with the Huffman bit clear, so names and values must be
// shorter than 127 bytes.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) + static_cast<char>(value.size()) +
         std::string(value);
}

TEST(Front, AClientThatTakesNothingWhileAnswersWaitIsClosed) {
  FrontLimits limits;
  limits.client_stall_timeout = 300ms;
  Server server(limits);
  // A client that gives all the window there is and reads nothing, with a
  // small socket buffer.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/test.Hold/A") +
                            literal(":authority", "x") + literal("content-type", "application/grpc");
  // The setting raises every stream window to 2^31-1. The WINDOW_UPDATE of 2^31-1 minus 65,535
  // lifts the connection window from its initial 65,535 to the same maximum. Flow control never
  // holds the answer back, so only the unread socket does.
  const std::string opening = kPreface + frame(kSettings, 0, 0, std::string("\x00\x04", 2) + be32(0x7fff'ffff)) +
                              frame(kWindowUpdate, 0, 0, be32(0x7fff'ffff - 65'535)) +
                              frame(kHeaders, kEndHeaders, 1, block) + frame(kData, kEndStream, 1, message("x"));
  ASSERT_EQ(::send(fd, opening.data(), opening.size(), 0), static_cast<ssize_t>(opening.size()));
  const auto call = server.service->call(0);
  ASSERT_TRUE(call);
  // Four sends of 4,000,000 bytes are far more than the small socket buffers can take. The answer
  // waits on a client that takes nothing, and after 300 ms the front must close the connection,
  // cancel the call and release every held byte.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(call->send(std::string(4'000'000, 'a')));
  EXPECT_TRUE(eventually([&] { return call->cancelled(); }));
  EXPECT_TRUE(eventually([&] { return server.front->open_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return server.front->answer_bytes_held() == 0; }));
  ::close(fd);
}

TEST(Front, TheAnswerBudgetRefusesTheConnectionHoldingMostNotANewcomer) {
  FrontLimits limits;
  limits.answer_budget_bytes = 80 * 1024;
  limits.pressure_stall = 200ms;
  // share is 81,920 / 8 = 10,240 bytes. The part of the budget open to all is 81,920 - 10,240 =
  // 71,680.
  const std::size_t share = limits.answer_budget_bytes / 8;
  Server server(limits);
  std::vector<std::unique_ptr<H2Client>> readers_of_nothing;
  auto stuck_call = [&] {
    readers_of_nothing.push_back(std::make_unique<H2Client>("127.0.0.1", server.port()));
    readers_of_nothing.back()->write_raw(no_answer_window());
    open_held(*readers_of_nothing.back());
    return server.service->call(readers_of_nothing.size() - 1);
  };
  // One connection takes more than its share: refused, the call ended.
  const auto greedy = stuck_call();
  ASSERT_TRUE(greedy);
  ASSERT_TRUE(greedy->send(std::string(6000, 'g')));
  // 6,000 + 6,000 = 12,000 bytes would pass the 10,240-byte share, so the second send is refused
  // and the call is ended, not just this send.
  EXPECT_FALSE(greedy->send(std::string(6000, 'g'))) << "past the connection's share";
  EXPECT_FALSE(greedy->send("small")) << "the call is over";
  // Others fill the rest, each within its share; the last comes holding
  // nothing and passes the part open to all.
  std::vector<std::shared_ptr<Call>> fillers;
  // Each filler holds 10,235 bytes. After six of them, 6,000 + 61,410 = 67,410 is held, and the
  // seventh brings it to 77,645, above the 71,680 open part. The pressure handling must then
  // cancel the longest-stalled answer, greedy's. That leaves 71,645 bytes, under the open part.
  for (int i = 0; i < 7; ++i) {
    fillers.push_back(stuck_call());
    ASSERT_TRUE(fillers.back());
    ASSERT_TRUE(fillers.back()->send(std::string(share - 5, 'f'))) << "filler " << i;
  }
  // The answer stalled longest is cancelled to bring the budget back under
  // its open part; the others stay.
  EXPECT_TRUE(eventually([&] { return greedy->cancelled(); }));
  EXPECT_LE(server.front->answer_bytes_held(), limits.answer_budget_bytes - share);
  for (const auto& filler : fillers) EXPECT_FALSE(filler->cancelled());
  H2Client newcomer("127.0.0.1", server.port());
  EXPECT_TRUE(echo_answers(newcomer));
}

TEST(Front, RequestBytesWaitForTheSharedBudgetWithoutClosingAnyone) {
  FrontLimits limits;
  limits.request_budget_bytes = 256 * 1024;
  Server server(limits);
  H2Client uploader("127.0.0.1", server.port());
  const std::uint32_t upload = uploader.open("/test.Hold/Upload");
  ASSERT_TRUE(uploader.send(upload, H2Client::grpc_prefix(0, 4'000'000), false));
  // push_filler's result must lie between 64 KiB and the 256 KiB request budget. The first bound
  // shows that window was granted past the initial 64 KiB; the second shows that the budget capped
  // it.
  const std::uint64_t sent = uploader.push_filler(upload, 4'000'000, 500);
  EXPECT_LE(sent, limits.request_budget_bytes) << "held beyond the server's request budget";
  EXPECT_GT(sent, 64u * 1024) << "window beyond the first 64 KiB while the budget had room";
  H2Client newcomer("127.0.0.1", server.port());
  EXPECT_TRUE(echo_answers(newcomer)) << "a newcomer still has its 64 KiB";
  EXPECT_TRUE(uploader.connected());
  EXPECT_FALSE(uploader.stream(upload).ended) << "waiting for window is no stall";
}

TEST(Front, QuickResetsCloseTheConnectionResetsOfHeldCallsDoNot) {
  Server server;
  H2Client patient("127.0.0.1", server.port());
  // In three rounds, 100 calls are held, confirmed started through call(100 * round + 99), then
  // reset after 300 ms. This adds up to 300 resets that must not count as quick ones.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::uint32_t> streams;
    for (int i = 0; i < 100; ++i) streams.push_back(open_held(patient));
    ASSERT_TRUE(server.service->call(100 * round + 99));
    std::this_thread::sleep_for(300ms);  // held past the quick-reset age
    for (const std::uint32_t s : streams) patient.reset(s);
  }
  EXPECT_TRUE(echo_answers(patient)) << "300 resets of calls held a while";

  H2Client rapid("127.0.0.1", server.port());
  // 200 streams are opened and reset at once. The following Echo proves the connection survives
  // that many quick resets, and the 201st closes it with ENHANCE_YOUR_CALM.
  for (int i = 0; i < 200; ++i) rapid.reset(open_held(rapid));
  EXPECT_TRUE(echo_answers(rapid)) << "200 quick resets are within the bound";
  rapid.reset(open_held(rapid));
  EXPECT_TRUE(rapid.wait_closed(10'000));
  EXPECT_EQ(rapid.goaway_code(), 0xbu) << "ENHANCE_YOUR_CALM";
  // The patient connection is unaffected by the closing of `rapid`.
  EXPECT_TRUE(echo_answers(patient));
}

TEST(Front, AtTheCapTheConnectionIdleLongestMakesRoom) {
  FrontLimits limits;
  limits.max_connections = 3;
  Server server(limits);
  H2Client busy("127.0.0.1", server.port());
  const std::uint32_t call = open_held(busy);
  ASSERT_TRUE(server.service->call(0));
  // Two connections that send nothing, opened in order. The eventually checks make sure that
  // idle_a is registered before idle_b, so idle_a has been idle longest.
  const int idle_a = e2e::connect_loopback(server.port());
  ASSERT_TRUE(eventually([&] { return server.front->open_connections() == 2; }));
  const int idle_b = e2e::connect_loopback(server.port());
  ASSERT_TRUE(eventually([&] { return server.front->open_connections() == 3; }));
  // The fourth connection at a cap of 3: the front makes room by closing idle_a, and the busy
  // connection with its held call is not chosen.
  H2Client newcomer("127.0.0.1", server.port());
  EXPECT_TRUE(echo_answers(newcomer));
  EXPECT_TRUE(read_until_closed(idle_a)) << "the connection idle longest is closed";
  // A 200 ms wait that returns nullopt means idle_b was still open, so only one connection was
  // closed.
  EXPECT_FALSE(read_until_closed(idle_b, 200ms)) << "only one goes";
  server.service->call(0)->finish({});
  EXPECT_TRUE(busy.wait_end(call, 10'000)) << "the busy connection keeps its call";
  ::close(idle_a);
  ::close(idle_b);

  // The same limits with a cap of 1. The only connection holds a call, so nothing is idle and the
  // newcomer itself is closed.
  limits.max_connections = 1;
  Server full(limits);
  H2Client only("127.0.0.1", full.port());
  open_held(only);
  ASSERT_TRUE(full.service->call(0));
  const int beyond = e2e::connect_loopback(full.port());
  EXPECT_TRUE(read_until_closed(beyond)) << "no connection idle: the newcomer is closed";
  ::close(beyond);
  EXPECT_TRUE(echo_answers(only));
}

TEST(Front, PrefaceAndIdleTimeouts) {
  FrontLimits limits;
  limits.preface_timeout = 300ms;
  limits.idle_timeout = 600ms;
  Server server(limits);
  // One sends nothing and one sends 10 bytes of the preface. Both must be closed by the 300 ms
  // preface timeout. The third completes the preface and SETTINGS, then falls silent, and is
  // closed after the 600 ms idle timeout with GOAWAY NO_ERROR.
  const int silent = e2e::connect_loopback(server.port());
  const int half_preface = e2e::connect_loopback(server.port());
  ASSERT_EQ(::send(half_preface, kPreface.data(), 10, 0), 10);
  const int idle = e2e::connect_loopback(server.port());
  const std::string opening = kPreface + frame(kSettings, 0, 0, "");
  ASSERT_EQ(::send(idle, opening.data(), opening.size(), 0), static_cast<ssize_t>(opening.size()));
  EXPECT_TRUE(read_until_closed(silent));
  EXPECT_TRUE(read_until_closed(half_preface));
  const auto idle_end = read_until_closed(idle);
  ASSERT_TRUE(idle_end);
  EXPECT_EQ(goaway_code(*idle_end), 0u) << "NO_ERROR";
  ::close(silent);
  ::close(half_preface);
  ::close(idle);
}

TEST(Front, ProtocolErrorsCloseOnlyTheirConnectionWithTheirCode) {
  Server server;
  H2Client bystander("127.0.0.1", server.port());
  const std::string opening = kPreface + frame(kSettings, 0, 0, "");
  // One HEADERS frame without END_HEADERS followed by nine empty CONTINUATION frames. The front
  // counts them against its limit and answers with GOAWAY ENHANCE_YOUR_CALM.
  std::string continuations = frame(kHeaders, 0, 1, std::string(1, '\x83'));
  for (int i = 0; i < 9; ++i) continuations += frame(kContinuation, 0, 1, "");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {"DATA on a stream never opened", opening + frame(kData, 0, 1, "x"), 0x1},
      {"a frame over the maximum size", opening + frame(kData, 0, 1, std::string(16'385, 'x')), 0x6},
      {"HEADERS on stream 0", opening + frame(kHeaders, kEndHeaders, 0, std::string(1, '\x83')), 0x1},
      {"a WINDOW_UPDATE of 0", opening + frame(kWindowUpdate, 0, 0, be32(0)), 0x1},
      {"a window past 2^31-1", opening + frame(kWindowUpdate, 0, 0, be32(0x7fff'ffff)), 0x3},
      {"more CONTINUATION frames than allowed", opening + continuations, 0xb},
      {"not HTTP/2", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const int fd = e2e::connect_loopback(server.port());
    // MSG_NOSIGNAL keeps a send to a connection the server has already closed from raising SIGPIPE
    // in the test process.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    const auto got = read_until_closed(fd);
    ASSERT_TRUE(got) << c.name << ": the connection stays open";
    EXPECT_EQ(goaway_code(*got), c.code) << c.name;
    ::close(fd);
  }
  EXPECT_TRUE(echo_answers(bystander));
}

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". This is
// Linux-specific.
std::size_t thread_count() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(Front, ConnectionsCostNoThread) {
  Server server;
  H2Client first("127.0.0.1", server.port());
  ASSERT_TRUE(echo_answers(first));
  // Measured after one full call, so threads the front starts lazily for its first connection or
  // call are already counted.
  const std::size_t before = thread_count();
  std::vector<int> idle;
  std::vector<std::unique_ptr<H2Client>> speaking;
  for (int i = 0; i < 200; ++i) idle.push_back(e2e::connect_loopback(server.port()));
  for (int i = 0; i < 50; ++i) speaking.push_back(std::make_unique<H2Client>("127.0.0.1", server.port()));
  // 251 is the first client plus 200 idle sockets plus 50 H2 clients. The thread count must not
  // have changed with them.
  ASSERT_TRUE(eventually([&] { return server.front->open_connections() == 251; }));
  EXPECT_EQ(thread_count(), before);
  EXPECT_TRUE(echo_answers(*speaking.back()));
  for (const int fd : idle) ::close(fd);
  speaking.clear();
  // Only `first` stays open: all 200 idle sockets and the 50 clients are closed.
  EXPECT_TRUE(eventually([&] { return server.front->open_connections() == 1; }));
}

}  // namespace
