// One connection core without a socket: a whole call, its client bytes fed
// one at a time.

#include "front/connection.hpp"

#include <malloc.h>
#include <nghttp2/nghttp2.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_h2.hpp"

// Named, not anonymous: a unity build compiles this file with the loopback
// tests, whose helpers have the same names.
namespace connection_core_test {

using namespace e2e::h2;

class Recorder final : public front::CallHandler {
 public:
  bool knows(std::string_view path) const override { return path == "/test.Echo/Say"; }
  void start(std::shared_ptr<front::Call> call) override { calls.push_back(std::move(call)); }
  std::vector<std::shared_ptr<front::Call>> calls;
};

// An HPACK string: its length as a 7-bit-prefix integer, no Huffman code.
std::string hpack_string(std::string_view text) {
  std::string out;
  std::size_t n = text.size();
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    out += static_cast<char>(n);
  }
  return out + std::string(text);
}

// A header field literal, not indexed.
std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + hpack_string(name) + hpack_string(value);
}

std::string message(std::string_view body) {
  return e2e::H2Client::grpc_prefix(0, static_cast<std::uint32_t>(body.size())) + std::string(body);
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

std::vector<Frame> frames_in(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    const std::uint32_t stream = (std::uint32_t{p[5]} << 24 | std::uint32_t{p[6]} << 16 | p[7] << 8 | p[8]);
    out.push_back({p[3], p[4], stream, std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return out;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One connection core with a recording service, its clock moved by hand.
struct Core {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  front::FrontShared shared;
  Clock::time_point now = Clock::now();
  std::unique_ptr<front::Connection> connection;
  std::string out;  // what the client was sent, in order
  bool keep_output = true;

  explicit Core(const front::FrontLimits& limits = {}) {
    shared.limits = limits;
    shared.handler = recorder;
    shared.mailbox = std::make_shared<front::Mailbox>();
    shared.answers = std::make_shared<front::AnswerBudget>(limits.answer_budget_bytes);
    connection = std::make_unique<front::Connection>(shared, 7, now);
  }
  void feed(std::string_view bytes) { connection->receive(bytes, now); }
  // The client reads everything there is.
  void read_all() {
    while (!connection->output().empty()) {
      if (keep_output) out += connection->output();
      connection->written(connection->output().size(), now);
    }
  }
  // The loop hands the calls' news to the connection.
  void deliver() {
    for (const auto& posted : shared.mailbox->take()) connection->on_posted(posted, now);
  }
  void expire_after(Clock::duration step) {
    now += step;
    connection->expire(now);
  }
};

std::string request_block(std::string_view path, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string block = literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                      literal(":authority", "localhost") + literal("content-type", "application/grpc");
  for (const auto& [name, value] : extra) block += literal(name, value);
  return block;
}

// What the client saw: each stream's header fields (headers and trailers),
// DATA payload and reset code.
struct Seen {
  std::map<std::uint32_t, std::map<std::string, std::string>> headers;
  std::map<std::uint32_t, std::string> body;
  std::map<std::uint32_t, std::uint32_t> reset;
};

Seen seen_in(std::string_view bytes) {
  Seen seen;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return seen;
  for (const Frame& f : frames_in(bytes)) {
    const std::uint32_t stream = f.stream & 0x7fff'ffffu;
    if (f.type == kData) seen.body[stream] += f.payload;
    if (f.type == kRstStream && f.payload.size() == 4) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
      seen.reset[stream] =
          (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    if (f.type != kHeaders) continue;  // the server's blocks fit one frame
    const auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv field{};
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
        seen.headers[stream][std::string(reinterpret_cast<const char*>(field.name), field.namelen)] =
            std::string(reinterpret_cast<const char*>(field.value), field.valuelen);
      }
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater);
        break;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
    }
  }
  nghttp2_hd_inflate_del(inflater);
  return seen;
}

// The client's opening: the preface and SETTINGS with `settings` entries.
std::string opening(std::string_view settings = "") {
  return kPreface + frame(kSettings, 0, 0, settings);
}

std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
}

TEST(Connection, ServesACallFedOneByteAtATime) {
  auto recorder = std::make_shared<Recorder>();
  front::FrontShared shared;
  shared.handler = recorder;
  shared.mailbox = std::make_shared<front::Mailbox>();
  shared.answers = std::make_shared<front::AnswerBudget>(1 << 20);
  const auto now = std::chrono::steady_clock::now();
  front::Connection connection(shared, 7, now);
  std::string out;
  auto drain = [&] {
    out += connection.output();
    connection.written(connection.output().size(), now);
  };

  const std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                            literal(":path", "/test.Echo/Say") + literal(":authority", "localhost") +
                            literal("content-type", "application/grpc");
  const std::string client = kPreface + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders, 1, block) +
                             frame(kData, 0, 1, message("hel")) + frame(kData, kEndStream, 1, message("lo"));
  for (const char byte : client) {
    connection.receive(std::string_view(&byte, 1), now);
    drain();
  }

  ASSERT_EQ(recorder->calls.size(), 1u);
  const auto call = recorder->calls[0];
  EXPECT_EQ(call->path(), "/test.Echo/Say");
  EXPECT_EQ(call->take_request(), (std::vector<std::string>{"hel", "lo"}));
  EXPECT_TRUE(call->send("world"));
  call->finish({});
  for (const auto& posted : shared.mailbox->take()) connection.on_posted(posted, now);
  drain();

  const auto frames = frames_in(out);
  std::vector<std::uint8_t> on_stream;
  std::string body;
  for (const Frame& f : frames) {
    if (f.stream != 1) continue;
    on_stream.push_back(f.type);
    if (f.type == kData) body += f.payload;
  }
  EXPECT_EQ(on_stream, (std::vector<std::uint8_t>{kHeaders, kData, kHeaders})) << "headers, the message, trailers";
  EXPECT_EQ(body, message("world"));
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().flags & kEndStream, 0);
  EXPECT_EQ(connection.stream_count(), 0u) << "the stream is forgotten once both sides ended it";
  EXPECT_EQ(connection.request_held(), 0u) << "the request's bytes were released when taken";
  EXPECT_EQ(shared.answers->held(), 0u) << "the answer's bytes went back when written";
  EXPECT_EQ(shared.request_reserved, connection.request_reservation());
}

TEST(Connection, ADeadlineWhoseTrailersWaitForTheClientIsNotDueAgainAndTheyFollowOnceItReads) {
  front::FrontLimits limits;
  limits.answer_budget_bytes = 64 << 20;
  Core core(limits);
  // Window enough for the whole answer: only the unread output holds it.
  core.feed(opening(setting(0x4, 1 << 20)) + frame(kWindowUpdate, 0, 0, be32(1 << 20)) +
            frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say", {{"grpc-timeout", "100m"}})) +
            frame(kData, kEndStream, 1, message("x")));
  core.read_all();
  ASSERT_EQ(core.recorder->calls.size(), 1u);
  const auto call = core.recorder->calls[0];
  ASSERT_TRUE(call->send(std::string(300'000, 'a')));
  core.deliver();
  ASSERT_FALSE(core.connection->output().empty()) << "the answer waits in the output, unread";

  core.expire_after(200ms);
  EXPECT_TRUE(call->cancelled());
  // Otherwise every wake-up of the loop would walk every connection again
  // until the client reads.
  EXPECT_GT(core.connection->next_deadline(), core.now) << "the deadline was acted on";

  core.read_all();
  const Seen seen = seen_in(core.out);
  EXPECT_EQ(seen.headers.at(1).at("grpc-status"), "4");
  EXPECT_EQ(seen.headers.at(1).at("grpc-message"), "Deadline Exceeded");
  EXPECT_EQ(core.connection->stream_count(), 0u);
  EXPECT_EQ(core.shared.answers->held(), 0u);
}

// The credit the server gave the client on `stream` (0: the connection):
// the initial 64 KiB and every WINDOW_UPDATE in `out`.
std::int64_t granted(std::string_view out, std::uint32_t stream) {
  std::int64_t credit = 65'535;
  for (const Frame& f : frames_in(out)) {
    if (f.type != kWindowUpdate || (f.stream & 0x7fff'ffffu) != stream || f.payload.size() != 4) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    credit += (std::int64_t{p[0] & 0x7f} << 24) | (std::int64_t{p[1]} << 16) | (std::int64_t{p[2]} << 8) | p[3];
  }
  return credit;
}

// Feeds up to `most` filler bytes of a request body on `stream`, as far as
// the credit the server gave allows; `sent` counts what was fed per stream
// (0: the connection). Returns the bytes fed.
// With `pad`, each frame carries that many bytes of padding, which flow
// control counts as it counts data.
std::int64_t pour(Core& core, std::map<std::uint32_t, std::int64_t>& sent, std::uint32_t stream, std::int64_t most,
                  std::uint8_t pad = 0) {
  const std::int64_t overhead = pad == 0 ? 0 : 1 + pad;
  std::int64_t fed = 0;
  for (;;) {
    core.read_all();
    const std::int64_t n =
        std::min({granted(core.out, 0) - sent[0] - overhead, granted(core.out, stream) - sent[stream] - overhead,
                  std::int64_t{16'384} - overhead, most - fed});
    if (n <= 0) return fed;
    const std::string data(static_cast<std::size_t>(n), 'r');
    core.feed(pad == 0 ? frame(kData, 0, stream, data)
                       : frame(kData, kPadded, stream, static_cast<char>(pad) + data + std::string(pad, '\0')));
    sent[0] += n + overhead;
    sent[stream] += n + overhead;
    fed += n;
  }
}

TEST(Connection, RequestsThatFillTheirConnectionsBoundBetweenThemAreResetWhenTheyStall) {
  front::FrontLimits limits;
  limits.max_request_bytes = 100'000;
  Core core(limits);
  core.feed(opening() + frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")) +
            frame(kHeaders, kEndHeaders, 3, request_block("/test.Echo/Say")));
  // Each declares a message of 90,000 bytes and sends all the window allows
  // but its last byte: neither can end. The client has not acknowledged the
  // front's SETTINGS, so that the younger still has the 64 KiB default.
  std::map<std::uint32_t, std::int64_t> sent;
  std::map<std::uint32_t, std::int64_t> left{{1, 90'000}, {3, 90'000}};
  for (const std::uint32_t s : {1u, 3u}) {
    core.feed(frame(kData, 0, s, e2e::H2Client::grpc_prefix(0, 90'000)));
    sent[0] += 5;
    sent[s] += 5;
  }
  for (bool progress = true; progress;) {
    progress = false;
    for (const std::uint32_t s : {1u, 3u}) {
      const std::int64_t fed = pour(core, sent, s, std::min<std::int64_t>(left[s] - 1, 16'384));
      left[s] -= fed;
      progress = progress || fed > 0;
    }
  }
  ASSERT_GT(core.connection->request_held(), limits.max_request_bytes) << "parts of two requests";
  ASSERT_EQ(granted(core.out, 3), sent[3]) << "the younger request waits for the older";

  // Without a reset they would hold their bytes for ever: the oldest, which
  // could send, is reset first, then the one behind it once it could.
  core.expire_after(limits.request_stall_timeout);
  core.read_all();
  EXPECT_EQ(seen_in(core.out).reset.count(1), 1u);
  EXPECT_EQ(seen_in(core.out).reset.count(3), 0u);
  core.expire_after(limits.request_stall_timeout);
  core.read_all();
  const Seen seen = seen_in(core.out);
  EXPECT_EQ(seen.reset.count(3), 1u);
  EXPECT_EQ(core.connection->request_held(), 0u);
  EXPECT_TRUE(core.recorder->calls.empty());
}

// An uploading client that acknowledged the front's SETTINGS before opening
// any stream, and keeps count of the credit it was given as it reads.
struct Uploader {
  Core& core;
  std::size_t parsed = 0;  // bytes of core.out read
  std::int64_t connection = 65'535;
  std::map<std::uint32_t, std::int64_t> credit;
  std::map<std::uint32_t, std::int64_t> left;  // message bytes still to send
  std::map<std::uint32_t, std::uint32_t> reset;

  explicit Uploader(Core& c) : core(c) { core.feed(opening() + frame(kSettings, 0x1, 0, "")); }
  void open(std::uint32_t stream, std::uint32_t size) {
    credit[stream] = static_cast<std::int64_t>(front::kStreamWindowBytes);
    left[stream] = size;
    core.feed(frame(kHeaders, kEndHeaders, stream, request_block("/test.Echo/Say")));
    send(stream, e2e::H2Client::grpc_prefix(0, size));
  }
  void send(std::uint32_t stream, const std::string& data, std::uint8_t flags = 0) {
    core.feed(frame(kData, flags, stream, data));
    connection -= static_cast<std::int64_t>(data.size());
    credit[stream] -= static_cast<std::int64_t>(data.size());
  }
  void read() {
    core.read_all();
    while (core.out.size() - parsed >= 9) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(core.out.data() + parsed);
      const std::size_t length = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
      if (core.out.size() - parsed < 9 + length) break;
      const std::uint32_t stream =
          (std::uint32_t{p[5] & 0x7fu} << 24) | (std::uint32_t{p[6]} << 16) | (p[7] << 8) | p[8];
      const std::uint32_t value = length == 4 ? (std::uint32_t{p[9] & 0x7fu} << 24) | (std::uint32_t{p[10]} << 16) |
                                                    (std::uint32_t{p[11]} << 8) | p[12]
                                              : 0;
      if (p[3] == kWindowUpdate) (stream == 0 ? connection : credit[stream]) += value;
      if (p[3] == kRstStream) {
        reset[stream] = value;
        left.erase(stream);
      }
      parsed += 9 + length;
    }
  }
  // Sends, a frame at a time on each stream in turn, as much as the credit
  // allows; ends a stream once its message is sent. Returns the bytes sent.
  std::int64_t spread() {
    std::int64_t sent = 0;
    for (auto it = left.begin(); it != left.end();) {
      read();
      const auto [stream, rest] = *it;
      const std::int64_t n = std::min({connection, credit[stream], std::int64_t{16'384}, rest});
      if (n > 0) {
        send(stream, std::string(static_cast<std::size_t>(n), 'r'), n == rest ? kEndStream : 0);
        sent += n;
        it->second -= n;
      }
      it = it->second == 0 ? left.erase(it) : std::next(it);
    }
    read();
    return sent;
  }
};

TEST(Connection, ConcurrentUploadsNearTheLimitAllCompleteWithinTheBound) {
  // The client spreads its window over every stream. Were each stream given
  // window as its bytes came, the connection's bound would fill with parts
  // of messages none of which could end.
  for (const std::uint32_t uploads : {2u, 30u}) {
    Core core;
    const std::size_t bound = front::connection_request_bound(core.shared.limits);
    Uploader client(core);
    for (std::uint32_t i = 0; i < uploads; ++i) client.open(2 * i + 1, 4'000'000);
    std::size_t answered = 0;
    // Each round sends something, or every upload is over: a hang guard.
    for (int round = 0; round < 100'000 && !client.left.empty(); ++round) {
      const std::int64_t sent = client.spread();
      ASSERT_LE(core.connection->request_held(), bound);
      ASSERT_LE(core.connection->request_reservation(), bound);
      // The work takes each request as it is handed over.
      for (; answered < core.recorder->calls.size(); ++answered) {
        const auto request = core.recorder->calls[answered]->take_request();
        ASSERT_EQ(request.size(), 1u);
        EXPECT_EQ(request[0].size(), 4'000'000u);
      }
      core.deliver();
      if (sent == 0 && answered == core.recorder->calls.size()) break;
    }
    EXPECT_TRUE(client.left.empty()) << uploads << ": " << client.left.size() << " uploads could not finish";
    EXPECT_TRUE(client.reset.empty()) << uploads;
    EXPECT_EQ(core.recorder->calls.size(), uploads);
    EXPECT_EQ(core.connection->request_held(), 0u);
  }
}

TEST(Connection, TheOldestUploadIsResetWhenItStallsNotTheUploadsWaitingBehindIt) {
  for (const bool second_sends : {true, false}) {
    Core core;
    Uploader client(core);
    client.open(1, 4'000'000);
    client.open(3, 4'000'000);
    // The younger upload sends all it may; the oldest sends nothing more.
    client.left.erase(1);
    client.spread();
    ASSERT_EQ(client.credit[3], 0) << "the younger upload waits for the oldest";
    ASSERT_EQ(client.left.count(3), 1u);

    core.expire_after(core.shared.limits.request_stall_timeout);
    client.read();
    EXPECT_EQ(client.reset.count(1), 1u) << "the oldest had all the window it needed";
    EXPECT_EQ(client.reset.count(3), 0u) << "no window, nothing to send: waiting, not stalled";
    ASSERT_GT(client.credit[3], 0) << "the waiting upload is the oldest now";

    if (second_sends) {
      while (client.spread() > 0) {
      }
      EXPECT_TRUE(client.left.empty());
      ASSERT_EQ(core.recorder->calls.size(), 1u);
      EXPECT_EQ(core.recorder->calls[0]->take_request().at(0).size(), 4'000'000u);
      core.deliver();
    } else {
      core.expire_after(core.shared.limits.request_stall_timeout);
      client.read();
      EXPECT_EQ(client.reset.count(3), 1u) << "once it may send, stalling resets it";
      EXPECT_TRUE(core.recorder->calls.empty());
    }
    EXPECT_EQ(core.connection->request_held(), 0u) << second_sends;
  }
}

TEST(Connection, ARequestHoldsAtMostItsMessageCount) {
  struct Case {
    std::size_t messages;
    bool served;
  };
  for (const Case c : {Case{64, true}, Case{65, false}}) {
    Core core;
    std::string body;
    for (std::size_t i = 0; i < c.messages; ++i) body += message("");
    core.feed(opening() + frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")) +
              frame(kData, kEndStream, 1, body));
    core.read_all();
    ASSERT_EQ(core.recorder->calls.size(), c.served ? 1u : 0u) << c.messages;
    if (c.served) {
      EXPECT_EQ(core.recorder->calls[0]->take_request().size(), c.messages);
    } else {
      const Seen seen = seen_in(core.out);
      EXPECT_EQ(seen.headers.at(1).at("grpc-status"), "8") << "RESOURCE_EXHAUSTED";
      EXPECT_EQ(seen.headers.at(1).at("grpc-message"), "more than 64 request messages");
      EXPECT_EQ(core.connection->request_held(), 0u);
    }
  }
}

TEST(Connection, AMessageHoldsItsLengthNotUpToDouble) {
  Core core;
  // Just past a power of two, where doubling from 16 KiB pieces ends at
  // twice the length.
  const std::int64_t size = 2'100'000;
  core.feed(opening() + frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")) +
            frame(kData, 0, 1, e2e::H2Client::grpc_prefix(0, static_cast<std::uint32_t>(size))));
  std::map<std::uint32_t, std::int64_t> sent{{0, 5}, {1, 5}};
  ASSERT_EQ(pour(core, sent, 1, size), size);
  core.feed(frame(kData, kEndStream, 1, ""));
  ASSERT_EQ(core.recorder->calls.size(), 1u);
  const auto request = core.recorder->calls[0]->take_request();
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].size(), static_cast<std::size_t>(size));
  EXPECT_EQ(request[0].capacity(), request[0].size()) << "the bytes held are the bytes counted";
}

// Bytes the process has allocated now (the sanitizer's allocator keeps its
// own count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// One client with many connections cannot take every stream of the
// server: past half of them its connections are held to a fair share, and
// the last quarter is kept for connections holding none.
TEST(Connection, ManyConnectionsOfOneClientLeaveANewcomerAStream) {
  front::FrontLimits limits;
  limits.max_streams_total = 40;
  Core core(limits);
  std::vector<std::unique_ptr<front::Connection>> attackers;
  std::string blocks;
  for (std::uint32_t s = 1; s < 2 * 60; s += 2) {
    blocks += frame(kHeaders, kEndHeaders, s, request_block("/test.Echo/Say"));
  }
  std::size_t taken = 0;
  for (int c = 0; c < 6; ++c) {
    attackers.push_back(std::make_unique<front::Connection>(core.shared, 100 + c, core.now));
    attackers.back()->receive(opening() + blocks, core.now);
    taken += attackers.back()->stream_count();
  }
  // All 20 of the first half on the first connection, then up to 16 a
  // connection (10 on the second, which reaches three quarters), then one
  // for each connection that held none.
  EXPECT_EQ(attackers[0]->stream_count(), 20u);
  EXPECT_EQ(attackers[1]->stream_count(), 10u);
  EXPECT_EQ(attackers[5]->stream_count(), 1u);
  EXPECT_EQ(taken, 34u);
  EXPECT_EQ(core.shared.open_streams, 34u);

  core.feed(opening() + frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")));
  EXPECT_EQ(core.connection->stream_count(), 1u) << "the newcomer's stream was refused";
}

// A stock gRPC client whose call's deadline passes while the call waits
// for a stream may reset the id it set aside before sending HEADERS on it:
// that reset, fed even a byte at a time, ends nothing, while a reset the
// protocol forbids otherwise still ends the connection.
TEST(Connection, AResetOfAStreamNeverOpenedEndsNoOtherCall) {
  const std::string call = frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say"));
  for (const bool bytewise : {false, true}) {
    Core core;
    const std::string client =
        opening() + call + frame(kRstStream, 0, 5, be32(0x8)) + frame(kData, kEndStream, 1, message("hello"));
    if (bytewise) {
      for (const char byte : client) core.feed(std::string_view(&byte, 1));
    } else {
      core.feed(client);
    }
    core.read_all();
    ASSERT_EQ(core.recorder->calls.size(), 1u) << bytewise;
    for (const Frame& f : frames_in(core.out)) EXPECT_NE(f.type, kGoaway) << bytewise;
  }
  Core core;
  core.feed(opening() + call + frame(kRstStream, 0, 5, be32(0x8) + "x"));
  core.read_all();
  const auto frames = frames_in(core.out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, kGoaway) << "a reset of the wrong size is a protocol error still";
}

TEST(Connection, AnOpenStreamCostsLittleWhateverItsHeaders) {
  // Header lists just within 16 KiB, in the fields the front reads: streams
  // waiting for their bodies, and streams refused whose client reads
  // nothing, so that they stay open.
  for (const bool refused : {false, true}) {
    Core core;
    core.feed(opening());
    core.read_all();
    // Acknowledgements of PINGs (type 6) fill the output the client does not
    // read.
    if (refused) {
      for (int i = 0; i < 3'900; ++i) core.feed(frame(6, 0, 0, std::string(8, 'p')));
    }
    std::string blocks;
    for (std::uint32_t s = 1; s < 200; s += 2) {
      const std::string path = refused ? "/test.Other/" + std::string(4'000, 'p') : "/test.Echo/Say";
      blocks += frame(kHeaders, kEndHeaders, s,
                      literal(":method", "POST") + literal(":scheme", "http") + literal(":path", path) +
                          literal(":authority", "localhost") +
                          literal("content-type", "application/grpc+" + std::string(5'000, 'c')) +
                          literal("grpc-timeout", std::string(5'000, '9')));
    }
    const std::size_t before = heap_in_use();
    core.feed(blocks);
    ASSERT_EQ(core.connection->stream_count(), 100u) << refused;
    const std::size_t per_stream = (heap_in_use() - before) / 100;
    EXPECT_LT(per_stream, 2'048u) << (refused ? "refused" : "waiting") << ": 20,000 streams may be open server-wide";
  }
}

TEST(Connection, AConnectionIdleAfterABigAnswerKeepsNoBufferForIt) {
  front::FrontLimits limits;
  limits.answer_budget_bytes = 64 << 20;
  Core core(limits);
  core.feed(opening(setting(0x4, 1 << 20)) + frame(kWindowUpdate, 0, 0, be32(1 << 20)));
  core.read_all();
  core.keep_output = false;
  const std::size_t before = heap_in_use();
  core.feed(frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")) + frame(kData, kEndStream, 1, ""));
  ASSERT_EQ(core.recorder->calls.size(), 1u);
  ASSERT_TRUE(core.recorder->calls[0]->send(std::string(300'000, 'a')));
  core.recorder->calls[0]->finish({});
  core.recorder->calls.clear();
  core.deliver();
  core.read_all();
  ASSERT_EQ(core.connection->stream_count(), 0u);
  // 4,096 connections may sit idle for minutes.
  EXPECT_LT(heap_in_use() - before, 4'096u);
}

TEST(Connection, AHookThatThrowsLeavesTheConnectionServing) {
  for (const bool on_cancel : {true, false}) {
    Core core;
    core.feed(opening() + frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")) +
              frame(kData, kEndStream, 1, message("x")));
    ASSERT_EQ(core.recorder->calls.size(), 1u);
    const auto call = core.recorder->calls[0];
    auto thrower = [] { throw std::runtime_error("the service's hook failed"); };
    if (on_cancel) {
      call->set_on_cancel(thrower);
      // The reset reaches the hook from inside nghttp2's callback.
      EXPECT_NO_THROW(core.feed(frame(kRstStream, 0, 1, be32(0x8)))) << on_cancel;
      EXPECT_TRUE(call->cancelled());
    } else {
      call->set_on_drained(thrower);
      ASSERT_TRUE(call->send("answer"));
      EXPECT_NO_THROW(core.deliver()) << on_cancel;
    }
    core.read_all();
    core.feed(frame(kHeaders, kEndHeaders, 3, request_block("/test.Echo/Say")) +
              frame(kData, kEndStream, 3, message("y")));
    EXPECT_EQ(core.recorder->calls.size(), 2u) << on_cancel << ": the connection goes on";
    EXPECT_FALSE(core.connection->done()) << on_cancel;
  }
}

TEST(Connection, PaddingCountsAsFlowControlCountsIt) {
  // Padding takes window as data does: were it not counted, the window the
  // front believes the client has would outgrow the real one, and the body
  // would stall for window never given.
  // Requests one after the other, so that the padding adds up past the
  // 64 KiB a connection always has.
  Core core;
  core.feed(opening());
  std::map<std::uint32_t, std::int64_t> sent;
  const std::int64_t size = 1'000'000;
  for (std::uint32_t stream = 1; stream < 10; stream += 2) {
    core.feed(frame(kHeaders, kEndHeaders, stream, request_block("/test.Echo/Say")) +
              frame(kData, 0, stream, e2e::H2Client::grpc_prefix(0, static_cast<std::uint32_t>(size))));
    sent[0] += 5;
    sent[stream] += 5;
    ASSERT_EQ(pour(core, sent, stream, size, 255), size) << "stream " << stream;
    core.feed(frame(kData, kEndStream, stream, ""));
    ASSERT_EQ(core.recorder->calls.size(), stream / 2 + 1);
    core.recorder->calls.back()->take_request();
    core.deliver();
  }
}

TEST(Connection, StreamsTheClientMakesTheServerResetCountAsQuickResets) {
  // A window past 2^31-1 on a stream is an error of that stream alone:
  // nghttp2 resets it (FLOW_CONTROL_ERROR) and its call is cancelled, as if
  // the client had reset it, without a RST_STREAM from the client.
  for (const int calls : {200, 201}) {
    Core core;
    core.feed(opening());
    for (int i = 0; i < calls; ++i) {
      const auto stream = static_cast<std::uint32_t>(2 * i + 1);
      core.feed(frame(kHeaders, kEndHeaders, stream, request_block("/test.Echo/Say")) +
                frame(kData, kEndStream, stream, message("x")) + frame(kWindowUpdate, 0, stream, be32(0x7fff'ffff)));
    }
    core.read_all();
    ASSERT_EQ(core.recorder->calls.size(), static_cast<std::size_t>(calls));
    EXPECT_TRUE(core.recorder->calls.back()->cancelled());
    EXPECT_EQ(core.connection->rapid_reset(), calls > 200) << calls;
    EXPECT_EQ(core.connection->done(), calls > 200) << calls;
  }
}

TEST(Connection, AWindowNeverPassesWhatHttp2Allows) {
  // Limits past 2 GiB: the window given stops at 2^31-1, and the budget
  // counts what the client was given.
  front::FrontLimits limits;
  limits.max_request_bytes = 0xffff'ffff;
  limits.connection_request_bytes = std::size_t{3} << 30;
  limits.request_budget_bytes = std::size_t{8} << 30;
  Core core(limits);
  core.feed(opening() + frame(kHeaders, kEndHeaders, 1, request_block("/test.Echo/Say")) +
            frame(kData, 0, 1, e2e::H2Client::grpc_prefix(0, 0xffff'fff0)));
  core.read_all();
  EXPECT_EQ(granted(core.out, 0) - 5, 0x7fff'ffff) << "the window open once the prefix was spent";
  EXPECT_EQ(core.connection->request_reservation(), 5u + 0x7fff'ffffu);
  EXPECT_FALSE(core.connection->done());
}

TEST(Connection, AnUnfinishedHeaderBlockClosesTheConnectionEvenWhileItsOutputIsFull) {
  Core core;
  core.feed(opening());
  core.read_all();
  // Acknowledgements of PINGs (type 6) fill the output the client does not
  // read; then a header block is left without its end.
  for (int i = 0; i < 3'900; ++i) core.feed(frame(6, 0, 0, std::string(8, 'p')));
  core.feed(frame(kHeaders, 0, 1, literal(":method", "POST")));
  ASSERT_FALSE(core.connection->wants_read()) << "the output is full";

  core.expire_after(core.shared.limits.request_stall_timeout);
  EXPECT_GT(core.connection->next_deadline(), core.now) << "the connection is closing, not due again at once";
  core.read_all();
  const auto frames = frames_in(core.out);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, kGoaway);
  EXPECT_EQ(frames.back().payload.substr(4, 4), be32(0xb)) << "ENHANCE_YOUR_CALM";
  EXPECT_TRUE(core.connection->done());
}

}  // namespace connection_core_test
