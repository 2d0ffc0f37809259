#include "front/request_screen.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>

#include "support/raw_h2.hpp"

namespace {

using namespace std::chrono_literals;
using front::read_refusal;
using front::Refusal;
using front::RequestScreen;

constexpr std::uint64_t kLimit = 4'194'304;
using namespace e2e::h2;

std::string prefix(std::uint8_t flag, std::uint32_t length) {
  return std::string(1, static_cast<char>(flag)) + be32(length);
}

// A connection's start: preface, settings, the headers of stream 1.
std::string opening() {
  return kPreface + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders, 1, "hdr");
}

// What gRPC makes of the screened bytes: the frames other than DATA as they
// came, and per stream the DATA content joined and whether it ended.
struct GrpcView {
  std::string preface;
  std::vector<std::string> other_frames;
  std::map<std::uint32_t, std::string> content;
  std::map<std::uint32_t, bool> ended;
  bool operator==(const GrpcView&) const = default;
};

GrpcView parse(const std::string& bytes) {
  GrpcView view;
  std::size_t at = 0;
  if (bytes.starts_with(kPreface)) {
    view.preface = kPreface;
    at = kPreface.size();
  }
  while (at + 9 <= bytes.size()) {
    const std::size_t length = (static_cast<std::uint8_t>(bytes[at]) << 16) |
                               (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
                               static_cast<std::uint8_t>(bytes[at + 2]);
    const auto type = static_cast<std::uint8_t>(bytes[at + 3]);
    const auto flags = static_cast<std::uint8_t>(bytes[at + 4]);
    const std::uint32_t stream = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 5])) << 24) |
                                 (static_cast<std::uint8_t>(bytes[at + 6]) << 16) |
                                 (static_cast<std::uint8_t>(bytes[at + 7]) << 8) |
                                 static_cast<std::uint8_t>(bytes[at + 8]);
    EXPECT_LE(at + 9 + length, bytes.size()) << "frame cut short";
    const std::string payload = bytes.substr(at + 9, length);
    if (type == kData) {
      EXPECT_FALSE(view.ended[stream]) << "data after the end of stream " << stream;
      EXPECT_EQ(flags & kPadded, 0) << "the screen sends no padding";
      view.content[stream] += payload;
      if ((flags & kEndStream) != 0) view.ended[stream] = true;
    } else {
      view.other_frames.push_back(bytes.substr(at, 9 + length));
    }
    at += 9 + length;
  }
  EXPECT_EQ(at, bytes.size()) << "trailing bytes";
  return view;
}

std::string screen_whole(RequestScreen& screen, const std::string& input) {
  std::string out;
  screen.from_client(input, out);
  return out;
}

std::string screen_bytewise(RequestScreen& screen, const std::string& input) {
  std::string out;
  for (char c : input) screen.from_client(std::string_view(&c, 1), out);
  return out;
}

// gRPC's settings frame, which must reach the client before any credit.
const std::string kGrpcSettings = frame(kSettings, 0, 0, std::string(6, '\0'));

// Credit the screen owes the client once gRPC's first frame has passed.
std::string credit_after_settings(RequestScreen& screen) {
  std::string to_client;
  screen.from_grpc(kGrpcSettings, to_client);
  EXPECT_TRUE(to_client.starts_with(kGrpcSettings));
  return to_client.substr(kGrpcSettings.size());
}

TEST(RequestScreen, RequestsWithinTheLimitPassUnchanged) {
  const std::string body = prefix(0, 3) + "xyz" + prefix(0, 0) + prefix(0, 2) + "ab";
  const std::string input = opening() + frame(kData, kEndStream, 1, body);
  RequestScreen whole(kLimit);
  EXPECT_EQ(screen_whole(whole, input), input);  // byte for byte

  // Fed one byte at a time the frames differ, what gRPC reads does not.
  RequestScreen bytewise(kLimit);
  EXPECT_EQ(parse(screen_bytewise(bytewise, input)), parse(input));
  EXPECT_EQ(whole.cut_streams() + bytewise.cut_streams(), 0u);
  EXPECT_EQ(credit_after_settings(whole), "");
}

TEST(RequestScreen, ExactlyTheLimitPasses) {
  const std::string input = opening() + frame(kData, 0, 1, prefix(0, kLimit) + std::string(1000, 'x'));
  RequestScreen screen(kLimit);
  EXPECT_EQ(screen_whole(screen, input), input);
  EXPECT_EQ(screen.cut_streams(), 0u);
}

TEST(RequestScreen, RefusalsFromThePrefix) {
  struct Case {
    const char* name;
    std::string body;  // DATA content of stream 1, END_STREAM set
    Refusal refusal;
    std::uint32_t value;
    // The client's bytes after the prefix are dropped and handed back as
    // credit, less the 21 bytes of the refusal message gRPC received instead.
    std::string credit;
  };
  const Case cases[] = {
      {"one byte over", prefix(0, kLimit + 1) + std::string(100, 'x'), Refusal::Oversized, kLimit + 1,
       frame(kWindowUpdate, 0, 0, be32(100 - 21))},
      {"4 GiB declared", prefix(0, 0xffff'ffff) + std::string(30, 'x'), Refusal::Oversized, 0xffff'ffff,
       frame(kWindowUpdate, 0, 0, be32(30 - 21))},
      {"compressed flag", prefix(1, 2) + "ab", Refusal::CompressedFlag, 1, ""},
      {"flag 2", prefix(2, 2) + "ab", Refusal::BadFlag, 2, ""},
      // The first message is fine and goes on; the second is refused.
      {"second message too large", prefix(0, 1) + "a" + prefix(0, kLimit + 7), Refusal::Oversized, kLimit + 7, ""},
  };
  for (const auto& c : cases) {
    RequestScreen screen(kLimit);
    const GrpcView seen = parse(screen_whole(screen, opening() + frame(kData, kEndStream, 1, c.body)));
    EXPECT_EQ(screen.cut_streams(), 1u) << c.name;
    ASSERT_TRUE(seen.ended.at(1)) << c.name;
    const std::string& content = seen.content.at(1);
    const std::size_t refusal_at = content.size() - 5 - 21;
    EXPECT_EQ(content.substr(0, refusal_at), c.body.substr(0, refusal_at)) << c.name;
    EXPECT_EQ(content.substr(refusal_at, 5), prefix(0, 21)) << c.name;
    const std::string message = content.substr(refusal_at + 5);
    const auto notice = read_refusal(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
    ASSERT_TRUE(notice) << c.name;
    EXPECT_EQ(notice->refusal, c.refusal) << c.name;
    EXPECT_EQ(notice->value, c.value) << c.name;
    EXPECT_EQ(credit_after_settings(screen), c.credit) << c.name;
  }
}

TEST(RequestScreen, CutStreamDropsTheRestAndHandsCreditBack) {
  RequestScreen screen(kLimit);
  // The prefix arrives split over two frames; nothing of it reaches gRPC
  // before the length is known.
  std::string out = screen_whole(screen, opening() + frame(kData, 0, 1, prefix(0, 200'000'000).substr(0, 2)));
  EXPECT_EQ(parse(out).content[1], "");
  out += screen_whole(screen, frame(kData, 0, 1, prefix(0, 200'000'000).substr(2) + std::string(500, 'x')));
  out += screen_whole(screen, frame(kData, 0, 1, std::string(16'000, 'x')));
  // Another stream of the connection is untouched.
  const std::string other = frame(kHeaders, kEndHeaders, 3, "h3") + frame(kData, kEndStream, 3, prefix(0, 1) + "z");
  out += screen_whole(screen, other);

  const GrpcView seen = parse(out);
  EXPECT_EQ(seen.content.at(1).size(), 5u + 21u);
  EXPECT_TRUE(seen.ended.at(1));
  EXPECT_EQ(seen.content.at(3), prefix(0, 1) + "z");
  // 500 + 16,000 dropped, less the 21-byte refusal: 16,479.
  EXPECT_EQ(credit_after_settings(screen), frame(kWindowUpdate, 0, 0, be32(16'479)));
}

TEST(RequestScreen, PaddingIsDroppedAndCredited) {
  // Pad length 3: one length byte and three padding bytes.
  const std::string padded = std::string(1, '\3') + prefix(0, 1) + "a" + std::string(3, '\0');
  RequestScreen screen(kLimit);
  const GrpcView seen = parse(screen_whole(screen, opening() + frame(kData, kPadded, 1, padded)));
  EXPECT_EQ(seen.content.at(1), prefix(0, 1) + "a");
  EXPECT_EQ(credit_after_settings(screen), frame(kWindowUpdate, 0, 0, be32(4)) + frame(kWindowUpdate, 0, 1, be32(4)));
}

TEST(RequestScreen, CreditWaitsForAFrameBoundaryOfGrpc) {
  RequestScreen screen(kLimit);
  screen_whole(screen, opening() + frame(kData, 0, 1, prefix(0, kLimit + 1) + std::string(121, 'x')));
  std::string to_client;
  screen.flush_credit(to_client);
  EXPECT_EQ(to_client, "") << "not before gRPC's settings";
  // A frame of gRPC's half received: still nothing may come between.
  const std::string grpc_frame = frame(kHeaders, kEndHeaders, 1, "response");
  screen.from_grpc(kGrpcSettings + grpc_frame.substr(0, 12), to_client);
  EXPECT_EQ(to_client, kGrpcSettings + frame(kWindowUpdate, 0, 0, be32(100)) + grpc_frame.substr(0, 12));
  screen_whole(screen, frame(kData, 0, 1, std::string(50, 'x')));
  to_client.clear();
  screen.flush_credit(to_client);
  EXPECT_EQ(to_client, "");
  screen.from_grpc(grpc_frame.substr(12), to_client);
  EXPECT_EQ(to_client, grpc_frame.substr(12) + frame(kWindowUpdate, 0, 0, be32(50)));
}

TEST(RequestScreen, NotHttp2PassesAsItCame) {
  const std::string input = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  RequestScreen screen(kLimit);
  EXPECT_EQ(screen_whole(screen, input), input);
}

TEST(RequestScreen, RefusalMessageCannotBeForged) {
  // A client's message of the same size is just a message.
  const std::vector<std::uint8_t> client_bytes(front::kRefusalMessageBytes, 0);
  EXPECT_FALSE(read_refusal(client_bytes));
  const std::string real = front::refusal_message({Refusal::Oversized, 9});
  std::vector<std::uint8_t> bytes(real.begin(), real.end());
  EXPECT_TRUE(read_refusal(bytes));
  bytes[3] ^= 1;  // one bit of the secret wrong
  EXPECT_FALSE(read_refusal(bytes));
  bytes[3] ^= 1;
  bytes.push_back(0);
  EXPECT_FALSE(read_refusal(bytes));
}

// What a client may make the screen hold, and what ends its connection.
using front::ConnectionFault;
using front::ScreenLimits;

ScreenLimits small_limits() {
  ScreenLimits limits;
  limits.max_message_bytes = kLimit;
  limits.max_open_streams = 4;
  limits.max_header_block_bytes = 1000;
  return limits;
}

TEST(RequestScreenBounds, ConnectionFaults) {
  const std::string headers_open = frame(kHeaders, kEndHeaders, 1, "h");
  struct Case {
    const char* name;
    std::string input;
    ConnectionFault fault;
    std::uint32_t last_stream = 0;  // the highest stream whose HEADERS reached gRPC
  };
  const Case cases[] = {
      {"DATA on a stream never opened", frame(kData, 0, 3, prefix(0, 1) + "z"), ConnectionFault::Protocol, 1},
      {"DATA on stream 0", frame(kData, 0, 0, "z"), ConnectionFault::Protocol, 1},
      {"a DATA frame over gRPC's maximum size", frame(kData, 0, 1, std::string(16'385, 'x')),
       ConnectionFault::FrameSize, 1},
      {"a frame over gRPC's maximum size", frame(kSettings, 0, 0, std::string(16'385, '\0')),
       ConnectionFault::FrameSize, 1},
      {"a header block over the bound in one frame", frame(kHeaders, kEndHeaders, 5, std::string(1001, 'h')),
       ConnectionFault::TooMuch, 1},
      {"a header block over the bound in CONTINUATION frames",
       frame(kHeaders, 0, 5, std::string(400, 'h')) + frame(kContinuation, 0, 5, std::string(400, 'h')) +
           frame(kContinuation, kEndHeaders, 5, std::string(201, 'h')),
       ConnectionFault::TooMuch, 5},
      {"a header block interrupted", frame(kHeaders, 0, 5, "h") + frame(kSettings, 0, 0, ""), ConnectionFault::Protocol,
       5},
      {"CONTINUATION on another stream", frame(kHeaders, 0, 5, "h") + frame(kContinuation, kEndHeaders, 7, "h"),
       ConnectionFault::Protocol, 5},
      {"CONTINUATION without a header block", frame(kContinuation, kEndHeaders, 1, "h"), ConnectionFault::Protocol, 1},
      // Protocol errors gRPC would let through.
      {"HEADERS on stream 0", frame(kHeaders, kEndHeaders, 0, "h"), ConnectionFault::Protocol, 1},
      {"RST_STREAM on stream 0", frame(kRstStream, 0, 0, be32(8)), ConnectionFault::Protocol, 1},
      {"PRIORITY on stream 0", frame(kPriority, 0, 0, be32(1) + "\x10"), ConnectionFault::Protocol, 1},
      {"PUSH_PROMISE from a client", frame(kPushPromise, kEndHeaders, 1, be32(2) + "h"), ConnectionFault::Protocol, 1},
      {"an even stream id", frame(kHeaders, kEndHeaders, 4, "h"), ConnectionFault::Protocol, 1},
      {"a stream id below the last", frame(kHeaders, kEndHeaders, 7, "h") + frame(kHeaders, kEndHeaders, 5, "h"),
       ConnectionFault::Protocol, 7},
      {"a WINDOW_UPDATE of 0 on the connection", frame(kWindowUpdate, 0, 0, be32(0)), ConnectionFault::Protocol, 1},
      {"a WINDOW_UPDATE of 0 on a stream", frame(kWindowUpdate, 0, 1, be32(0)), ConnectionFault::Protocol, 1},
      {"the connection window past 2^31-1", frame(kWindowUpdate, 0, 0, be32(0x7fff'ffff - 65'535 + 1)),
       ConnectionFault::FlowControl, 1},
      {"a stream window past 2^31-1",
       frame(kWindowUpdate, 0, 1, be32(0x7fff'0000)) + frame(kWindowUpdate, 0, 1, be32(0x10000)),
       ConnectionFault::FlowControl, 1},
      {"an initial window past 2^31-1", frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0x8000'0000)),
       ConnectionFault::FlowControl, 1},
      {"an initial window that takes a stream past 2^31-1",
       frame(kWindowUpdate, 0, 1, be32(0x7fff'0000)) +
           frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(65'535 + 0x10000)),
       ConnectionFault::FlowControl, 1},
      {"a WINDOW_UPDATE of the wrong size", frame(kWindowUpdate, 0, 0, be32(1) + "x"), ConnectionFault::FrameSize, 1},
      {"none: the connection window exactly at 2^31-1", frame(kWindowUpdate, 0, 0, be32(0x7fff'ffff - 65'535)),
       ConnectionFault::None},
      {"none: trailers end a stream", frame(kHeaders, kEndHeaders | kEndStream, 1, "t"), ConnectionFault::None},
      {"none: a header block exactly at the bound",
       frame(kHeaders, 0, 5, std::string(500, 'h')) + frame(kContinuation, kEndHeaders, 5, std::string(500, 'h')),
       ConnectionFault::None},
  };
  for (const Case& c : cases) {
    for (const bool bytewise : {false, true}) {
      RequestScreen screen(small_limits());
      const std::string before = kPreface + headers_open;
      const std::string input = before + c.input + frame(kSettings, 0, 0, "");
      const std::string out = bytewise ? screen_bytewise(screen, input) : screen_whole(screen, input);
      EXPECT_EQ(screen.fault(), c.fault) << c.name;
      EXPECT_LE(screen.open_streams(), 4u) << c.name;
      if (c.fault == ConnectionFault::None) continue;
      // Nothing after the fault reaches gRPC.
      EXPECT_LE(out.size(), before.size() + c.input.size()) << c.name;
      EXPECT_FALSE(out.ends_with(frame(kSettings, 0, 0, ""))) << c.name;
      // The client hears why, after gRPC's settings, with the last stream
      // gRPC may have seen.
      std::string to_client;
      screen.from_grpc(kGrpcSettings, to_client);
      screen.append_goaway(to_client);
      EXPECT_EQ(to_client.substr(kGrpcSettings.size()),
                frame(kGoaway, 0, 0, be32(c.last_stream) + be32(static_cast<std::uint32_t>(c.fault))))
          << c.name;
    }
  }
}

TEST(RequestScreenBounds, DataOnAnEndedStreamIsDroppedAndCredited) {
  RequestScreen screen(small_limits());
  const std::string message = prefix(0, 1) + "a";
  std::string out = screen_whole(screen, opening() + frame(kData, kEndStream, 1, message));
  out += screen_whole(screen, frame(kData, 0, 1, std::string(100, 'x')) +
                                  frame(kData, kPadded, 1, std::string(1, '\2') + "yy" + std::string(2, '\0')));
  EXPECT_EQ(screen.fault(), ConnectionFault::None);
  const GrpcView seen = parse(out);
  EXPECT_EQ(seen.content.at(1), message);
  EXPECT_TRUE(seen.ended.at(1));
  // The stream is gone: its window no longer matters, the connection's does.
  EXPECT_EQ(credit_after_settings(screen), frame(kWindowUpdate, 0, 0, be32(105)));
}

TEST(RequestScreenBounds, FrameSizeFollowsWhatGrpcAdvertised) {
  RequestScreen screen(small_limits());
  std::string to_client;
  // gRPC's settings: MAX_FRAME_SIZE (5) = 32,768, sent in two pieces.
  const std::string settings = frame(kSettings, 0, 0, std::string("\0\5", 2) + be32(32'768));
  screen.from_grpc(settings.substr(0, 12), to_client);
  screen.from_grpc(settings.substr(12), to_client);
  const std::string body = std::string(20'000, 'x');
  screen_whole(screen, opening() + frame(kData, 0, 1, prefix(0, 30'000) + body));
  EXPECT_EQ(screen.fault(), ConnectionFault::None);
  screen_whole(screen, frame(kData, 0, 1, std::string(32'769, 'x')));
  EXPECT_EQ(screen.fault(), ConnectionFault::FrameSize);
}

using Clock = front::Clock;

// gRPC's side of a screen: its settings first, then whatever frames.
std::string from_grpc(RequestScreen& screen, const std::string& bytes) {
  std::string to_client;
  screen.from_grpc(bytes, to_client);
  return to_client;
}

std::string rst(std::uint32_t stream, std::uint32_t code) {
  return frame(kRstStream, 0, stream, be32(code));
}
constexpr std::uint32_t kRefused = 7, kCancel = 8;

TEST(RequestScreenBounds, StreamsOfAllConnectionsShareOneBudget) {
  front::StreamBudget budget{.limit = 3};
  ScreenLimits limits = small_limits();
  limits.shared_streams = &budget;
  RequestScreen first(limits);
  screen_whole(first, opening() + frame(kHeaders, kEndHeaders, 3, "h"));
  {
    RequestScreen second(limits);
    screen_whole(second, opening());
    EXPECT_EQ(budget.open, 3u);
    // Beyond the budget a stream is refused alone: gRPC reads its header
    // block under stream 0, which it skips (stream 1 is open: not that one).
    const std::string seen = screen_whole(second, frame(kHeaders, kEndHeaders, 3, "h"));
    EXPECT_EQ(seen, frame(kHeaders, kEndHeaders, 0, "h"));
    EXPECT_EQ(second.fault(), ConnectionFault::None);
    EXPECT_EQ(second.refused_streams(), 1u);
    EXPECT_EQ(from_grpc(second, kGrpcSettings), kGrpcSettings + rst(3, kRefused));
    EXPECT_EQ(budget.open, 3u);
  }
  EXPECT_EQ(budget.open, 2u) << "a connection's streams go with it";
  // A stream the client ended still counts: its answer is to come.
  screen_whole(first, frame(kData, kEndStream, 1, ""));
  EXPECT_EQ(budget.open, 2u);
  // gRPC's last frame on it gives its place back.
  from_grpc(first, kGrpcSettings + frame(kHeaders, kEndHeaders | kEndStream, 1, "t"));
  EXPECT_EQ(budget.open, 1u);
}

TEST(RequestScreenBounds, AStreamCountsUntilGrpcLetsGoOfIt) {
  RequestScreen screen(small_limits());  // 4 streams
  const Clock::time_point start{};
  screen.set_now(start);
  std::string to_grpc = screen_whole(
      screen, opening() + frame(kHeaders, kEndHeaders | kEndStream, 3, "h") + frame(kHeaders, kEndHeaders, 5, "h") +
                  frame(kHeaders, kEndHeaders, 7, "h") + frame(kData, kEndStream, 5, "") + rst(7, kCancel));
  EXPECT_EQ(screen.open_streams(), 4u) << "ended by its headers, ended by DATA, reset: all count";
  EXPECT_TRUE(to_grpc.ends_with(rst(7, kCancel))) << "gRPC hears of the reset at once";
  // A fifth is refused; its DATA is dropped and credited, its reset dropped.
  to_grpc = screen_whole(screen, frame(kHeaders, kEndHeaders, 9, "h") + frame(kData, 0, 9, "xyz") + rst(9, kCancel));
  EXPECT_EQ(to_grpc, frame(kHeaders, kEndHeaders, 0, "h"));
  EXPECT_EQ(from_grpc(screen, kGrpcSettings), kGrpcSettings + frame(kWindowUpdate, 0, 0, be32(3)) + rst(9, kRefused));
  // gRPC's end of stream, or its reset, free a place.
  from_grpc(screen, frame(kHeaders, kEndHeaders | kEndStream, 3, "t") + rst(5, 0));
  EXPECT_EQ(screen.open_streams(), 2u);
  // The client's reset keeps its place until gRPC has had time to let go.
  std::string to_client;
  screen.set_now(start + front::kResetHold - std::chrono::milliseconds(1));
  screen.expire(to_grpc, to_client);
  EXPECT_EQ(screen.open_streams(), 2u);
  screen.set_now(start + front::kResetHold);
  screen.expire(to_grpc, to_client);
  EXPECT_EQ(screen.open_streams(), 1u);
  // An opened block refused with CONTINUATION frames: all under the stand-in id.
  for (std::uint32_t s = 11; s <= 15; s += 2) screen_whole(screen, frame(kHeaders, kEndHeaders, s, "h"));
  to_grpc = screen_whole(screen, frame(kHeaders, 0, 17, "a") + frame(kContinuation, kEndHeaders, 17, "b"));
  EXPECT_EQ(to_grpc, frame(kHeaders, 0, 0, "a") + frame(kContinuation, kEndHeaders, 0, "b"));
  EXPECT_EQ(screen.fault(), ConnectionFault::None);
}

TEST(RequestScreenBounds, RapidResetsCloseTheConnection) {
  ScreenLimits limits = small_limits();
  limits.max_open_streams = 100;
  for (const bool spread : {false, true}) {
    RequestScreen screen(limits);
    Clock::time_point now{};
    screen.set_now(now);
    screen_whole(screen, kPreface);
    std::uint32_t stream = 1;
    std::uint32_t resets = 0;
    std::string to_grpc;
    std::string to_client;
    for (int round = 0; round < 10 && screen.fault() == ConnectionFault::None; ++round) {
      for (int i = 0; i < 100 && screen.fault() == ConnectionFault::None; ++i, stream += 2) {
        screen_whole(screen, frame(kHeaders, kEndHeaders, stream, "h") + rst(stream, kCancel));
        ++resets;
      }
      // Places come back once gRPC had time to let go. Spread out, as many
      // resets stay within the bound of each window.
      now += spread ? front::kResetWindow * 6 / 10 : front::kResetHold;
      screen.set_now(now);
      screen.expire(to_grpc, to_client);
    }
    if (spread) {
      EXPECT_EQ(screen.fault(), ConnectionFault::None);
      EXPECT_EQ(resets, 1000u);
    } else {
      EXPECT_EQ(screen.fault(), ConnectionFault::TooMuch);
      EXPECT_TRUE(screen.rapid_reset());
      EXPECT_EQ(resets, front::kMaxResetsPerWindow + 1) << "closed at the first reset too many";
    }
  }
}

// Streams closed on the server's side before the client's reset: a client
// that keeps opening and cancelling them is closed like one whose streams
// gRPC set up; one that only retries refused calls is not.
TEST(RequestScreenBounds, ResetsOfRefusedStreamsCount) {
  struct Case {
    const char* name;
    bool grpc_refuses;  // else the screen does: its streams are all taken
    bool client_resets;
  };
  const Case cases[] = {
      {"refused by the screen, then reset", false, true},
      {"refused by gRPC, then reset", true, true},
      {"refused by the screen, retried", false, false},
      {"refused by gRPC, retried", true, false},
  };
  for (const Case& c : cases) {
    RequestScreen screen(small_limits());  // 4 streams
    screen.set_now(Clock::time_point{});
    from_grpc(screen, kGrpcSettings);
    // Four calls waiting for their answers fill the connection.
    std::string start = kPreface;
    for (std::uint32_t s = 1; s <= 7; s += 2) start += frame(kHeaders, kEndHeaders | kEndStream, s, "h");
    screen_whole(screen, start);
    if (c.grpc_refuses) from_grpc(screen, frame(kHeaders, kEndHeaders | kEndStream, 1, "t"));
    std::uint32_t calls = 0;
    for (std::uint32_t s = 9; calls < 1000 && screen.fault() == ConnectionFault::None; s += 2, ++calls) {
      screen_whole(screen, frame(kHeaders, kEndHeaders | kEndStream, s, "h"));
      if (c.grpc_refuses) from_grpc(screen, rst(s, kRefused));
      if (c.client_resets) screen_whole(screen, rst(s, kCancel));
    }
    if (c.client_resets) {
      EXPECT_EQ(screen.fault(), ConnectionFault::TooMuch) << c.name;
      EXPECT_TRUE(screen.rapid_reset()) << c.name;
      EXPECT_EQ(calls, front::kMaxResetsPerWindow + 1) << c.name;
    } else {
      EXPECT_EQ(screen.fault(), ConnectionFault::None) << c.name;
      EXPECT_EQ(calls, 1000u) << c.name;
    }
    EXPECT_EQ(screen.refused_streams(), c.grpc_refuses ? 0u : calls) << c.name;
  }
}

TEST(RequestScreenBounds, OneConnectionTakesOnlyItsShareOfAFilledBudget) {
  front::StreamBudget budget{.limit = 10};
  ScreenLimits limits = small_limits();
  limits.max_open_streams = 8;
  limits.fair_share_streams = 2;
  limits.shared_streams = &budget;
  RequestScreen greedy(limits);
  RequestScreen modest(limits);
  screen_whole(greedy, kPreface);
  screen_whole(modest, kPreface);
  for (std::uint32_t s = 1; s <= 15; s += 2) screen_whole(greedy, frame(kHeaders, kEndHeaders, s, "h"));
  EXPECT_EQ(greedy.open_streams(), 5u) << "past half the budget only connections below their share open more";
  for (std::uint32_t s = 1; s <= 7; s += 2) screen_whole(modest, frame(kHeaders, kEndHeaders, s, "h"));
  EXPECT_EQ(modest.open_streams(), 2u);
  // The last quarter is for connections that hold none yet.
  RequestScreen newcomer(limits);
  screen_whole(newcomer, kPreface + frame(kHeaders, kEndHeaders, 1, "h") + frame(kHeaders, kEndHeaders, 3, "h"));
  EXPECT_EQ(newcomer.open_streams(), 1u);
  EXPECT_EQ(budget.open, 8u);
  EXPECT_EQ(greedy.fault(), ConnectionFault::None);
  EXPECT_EQ(modest.fault(), ConnectionFault::None);
}

TEST(RequestScreenBounds, StalledRequestsAndAnswersAreReset) {
  struct Case {
    const char* name;
    std::string after_open;  // stream 1 is open
    std::chrono::seconds wait;
    bool reset;
  };
  const std::string zero_window = frame(kSettings, 0, 0, std::string("\0\4", 2) + be32(0));
  const Case cases[] = {
      {"a body that stops", frame(kData, 0, 1, prefix(0, 9)), front::kRequestStallTimeout, true},
      {"a body that stops, not yet", frame(kData, 0, 1, prefix(0, 9)), front::kRequestStallTimeout - 1s, false},
      {"an answer without window", zero_window + frame(kData, kEndStream, 1, prefix(0, 0)), front::kAnswerStallTimeout,
       true},
      {"an answer without window, not yet", zero_window + frame(kData, kEndStream, 1, prefix(0, 0)),
       front::kAnswerStallTimeout - 1s, false},
      {"a quiet answer with window (a navigation stream)", frame(kData, kEndStream, 1, prefix(0, 0)), 3600s, false},
  };
  for (const Case& c : cases) {
    RequestScreen screen(small_limits());
    screen.set_now(Clock::time_point{});
    std::string to_grpc = screen_whole(screen, opening() + c.after_open);
    std::string to_client = from_grpc(screen, kGrpcSettings);
    to_grpc.clear();
    to_client.clear();
    screen.set_now(Clock::time_point{} + c.wait);
    ASSERT_TRUE(screen.next_deadline() || !c.reset) << c.name;
    screen.expire(to_grpc, to_client);
    EXPECT_EQ(to_grpc, c.reset ? rst(1, kCancel) : "") << c.name;
    EXPECT_EQ(to_client, c.reset ? rst(1, kCancel) : "") << c.name;
    EXPECT_EQ(screen.fault(), ConnectionFault::None) << c.name;
  }
}

TEST(RequestScreenBounds, AHeaderBlockMustCompleteInTime) {
  RequestScreen screen(small_limits());
  screen.set_now(Clock::time_point{});
  const std::string block = frame(kHeaders, kEndHeaders, 3, "headers");
  screen_whole(screen, opening() + block.substr(0, 5));
  std::string to_grpc;
  std::string to_client;
  for (std::size_t i = 5; i < block.size(); ++i) {
    // One byte a second: each is progress, the block as a whole is late.
    screen.set_now(Clock::time_point{} + std::chrono::seconds(i - 4));
    screen.expire(to_grpc, to_client);
    if (screen.fault() != ConnectionFault::None) break;
    screen_whole(screen, block.substr(i, 1));
  }
  EXPECT_EQ(screen.fault(), ConnectionFault::TooMuch);
}

TEST(RequestScreenBounds, RefusalCreditIsRepaidFromGrpcsCredit) {
  // 100 cut messages with nothing after their prefix: the screen drops no
  // byte to repay their 21 bytes from, so gRPC's own credit repays them.
  ScreenLimits limits = small_limits();
  limits.max_open_streams = 100;
  RequestScreen screen(limits);
  std::string input = kPreface;
  for (std::uint32_t s = 1; s < 200; s += 2) {
    input += frame(kHeaders, kEndHeaders, s, "h") + frame(kData, kEndStream, s, prefix(0, kLimit + 1));
  }
  screen_whole(screen, input);
  EXPECT_EQ(screen.cut_streams(), 100u);
  // gRPC received 100 x (5 + 21) bytes and credits them; the client sent
  // 100 x 5.
  const std::string to_client = from_grpc(screen, kGrpcSettings + frame(kWindowUpdate, 0, 0, be32(2'600)));
  EXPECT_EQ(to_client, kGrpcSettings + frame(kWindowUpdate, 0, 0, be32(500)));
}

}  // namespace
