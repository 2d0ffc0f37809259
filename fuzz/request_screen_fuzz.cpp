// Two runs per input.
//
// The bytes as what a client sends after the HTTP/2 preface, screened once
// whole and once in pieces of varying size. What gRPC reads (the frames other
// than DATA, each stream's DATA content and end) and the credit handed back
// to the client must not depend on how the bytes were cut.
//
// The bytes as a script of frames, from the client and from gRPC, and steps
// of the clock, built to reach the screen's bounds (open streams and the
// shared budget, refused streams, resets, header blocks, frame sizes, windows,
// message limits, time-outs). After every step the screen must be within its
// bounds: no more streams counted than allowed, the shared budget counting
// exactly the screen's streams, no DATA to gRPC on a stream no HEADERS opened,
// nothing passed on once the connection has faulted, credit that stays in
// proportion to the streams open, a GOAWAY that carries the fault's code and
// refusal messages that the dispatch reads back, one for each cut stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front/request_screen.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz_support::check;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint64_t kLimit = 4'194'304;

struct View {
  std::vector<std::string> frames;  // everything but unpadded DATA, as it came
  std::map<std::uint32_t, std::string> content;
  std::map<std::uint32_t, bool> ended;
  std::string tail;
  bool operator==(const View&) const = default;
};

// A frame's header, once its whole payload is there.
struct FrameHeader {
  std::size_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
};

std::optional<FrameHeader> whole_frame_at(std::string_view bytes) {
  if (bytes.size() < 9) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])); };
  FrameHeader header;
  header.length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  if (bytes.size() < 9 + header.length) return std::nullopt;
  header.type = static_cast<std::uint8_t>(byte(3));
  header.flags = static_cast<std::uint8_t>(byte(4));
  header.stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fff'ffffu;
  return header;
}

View view_of(std::string_view bytes) {
  View view;
  if (bytes.starts_with(kPreface)) bytes.remove_prefix(kPreface.size());
  while (const auto header = whole_frame_at(bytes)) {
    const auto [length, type, flags, stream] = *header;
    if (type == 0 && (flags & 0x8) == 0 && stream != 0) {
      view.content[stream].append(bytes.substr(9, length));
      if ((flags & 0x1) != 0) view.ended[stream] = true;
    } else {
      view.frames.emplace_back(bytes.substr(0, 9 + length));
    }
    bytes.remove_prefix(9 + length);
  }
  view.tail = std::string(bytes);
  return view;
}

std::string credit_of(front::RequestScreen& screen) {
  // gRPC's settings frame opens its side; credit may follow it.
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  std::string to_client;
  screen.from_grpc(settings, to_client);
  return to_client;
}

// A small script reader: each call takes the next byte, 0 once it ran out.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload,
                     std::size_t declared) {
  return std::string{static_cast<char>(declared >> 16), static_cast<char>(declared >> 8), static_cast<char>(declared),
                     static_cast<char>(type), static_cast<char>(flags)} +
         be32(stream) + payload;
}

constexpr std::size_t kStreams = 4;
constexpr std::size_t kHeaderBlock = 1000;

// What gRPC reads, frame by frame as its bytes arrive: DATA frames name only
// streams whose HEADERS went to gRPC.
class GrpcSide {
 public:
  void read(std::string_view bytes) {
    tail_.append(bytes);
    std::string_view rest = tail_;
    while (const auto header = whole_frame_at(rest)) {
      if (header->type == 1) highest_headers_ = std::max(highest_headers_, header->stream);
      if (header->type == 0) {
        check(header->stream != 0 && header->stream <= highest_headers_, "DATA reaches gRPC only on an opened stream");
        std::string& content = content_[header->stream];
        content.append(rest.substr(9, header->length));
        // A stream's messages are read once, at its first end (a malformed
        // padded frame passes as it came, END_STREAM and all, for gRPC to
        // refuse).
        if ((header->flags & 0x1) != 0 && ended_.insert(header->stream).second) refusals_ += refusals_in(content);
      }
      rest.remove_prefix(9 + header->length);
    }
    tail_.erase(0, tail_.size() - rest.size());
  }

  std::uint64_t refusals() const { return refusals_; }

 private:
  // A stream's messages as the dispatch reads them: one that is a refusal
  // the screen wrote is counted.
  static std::uint64_t refusals_in(const std::string& content) {
    std::uint64_t found = 0;
    std::size_t at = 0;
    while (at + 5 <= content.size()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(content.data() + at);
      const std::uint32_t length =
          (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 8) | p[4];
      if (content.size() - at - 5 < length) break;
      if (front::read_refusal(std::span(p + 5, length))) ++found;
      at += 5 + length;
    }
    return found;
  }

  std::string tail_;
  std::uint32_t highest_headers_ = 0;
  std::map<std::uint32_t, std::string> content_;
  std::set<std::uint32_t> ended_;
  std::uint64_t refusals_ = 0;
};

// The GOAWAY the screen writes for its fault, after gRPC's frames.
void check_goaway(const front::RequestScreen& screen) {
  std::string to_client;
  screen.append_goaway(to_client);
  if (to_client.empty()) return;  // gRPC's byte stream is inside a frame
  check(to_client.size() == 17 || to_client.size() == 26, "a GOAWAY, after an empty settings frame at most");
  const std::string_view goaway = std::string_view(to_client).substr(to_client.size() - 17);
  check(goaway.substr(0, 9) == std::string_view("\0\0\x08\x07\0\0\0\0\0", 9), "a GOAWAY frame on stream 0");
  check(static_cast<std::uint8_t>(goaway[16]) == static_cast<std::uint8_t>(screen.fault()), "the fault's code");
}

void run_script(std::uint8_t seed, const std::uint8_t* data, std::size_t size) {
  front::StreamBudget budget{.limit = kStreams + 2};
  front::ScreenLimits limits;
  limits.max_message_bytes = (seed & 1) != 0 ? 64 : kLimit;
  limits.max_open_streams = kStreams;
  limits.fair_share_streams = 2;
  limits.max_header_block_bytes = kHeaderBlock;
  limits.shared_streams = &budget;
  // Another connection's streams take part of the budget.
  budget.open = (seed >> 1) % 4;
  const std::size_t others = budget.open;
  front::RequestScreen screen(limits);
  front::Clock::time_point now{};
  screen.set_now(now);
  std::string to_grpc;
  std::string to_client;
  screen.from_client(kPreface, to_grpc);
  to_grpc.clear();
  GrpcSide grpc_side;
  const std::uint32_t lengths[] = {0, 1, 5, 64, 65, kLimit, kLimit + 1, 0xffff'ffffu};
  Script script(data, size);
  while (!script.done()) {
    const std::uint8_t op = script.byte();
    const std::uint8_t flags = script.byte();
    const std::uint32_t stream = script.byte() % 24;
    std::string client_bytes;
    switch (op % 10) {
      case 0: {  // HEADERS, perhaps beyond the header block bound
        const std::size_t n = (script.byte() % 2 == 0) ? script.byte() : kHeaderBlock - 8 + script.byte() % 16;
        client_bytes = h2_frame(1, flags & 0x5, stream, std::string(n, 'h'), n);
        break;
      }
      case 1: {  // CONTINUATION
        const std::size_t n = static_cast<std::size_t>(script.byte()) * 4;
        client_bytes = h2_frame(9, flags & 0x4, stream, std::string(n, 'c'), n);
        break;
      }
      case 2: {  // DATA with a message prefix, perhaps padded
        const std::uint8_t pick = script.byte();
        std::string payload =
            std::string(1, static_cast<char>(pick >> 6)) + be32(lengths[pick % 8]) + script.bytes(script.byte() % 32);
        if ((flags & 0x8) != 0)
          payload = std::string(1, static_cast<char>(flags >> 4)) + payload + std::string(flags >> 4, '\0');
        client_bytes = h2_frame(0, flags & 0x9, stream, payload, payload.size());
        break;
      }
      case 3:  // RST_STREAM
        client_bytes = h2_frame(3, 0, stream, be32(8), 4);
        break;
      case 4: {  // some other frame, perhaps declared larger than allowed
        const std::size_t n = (flags & 0x80) != 0 ? 16'385 + script.byte() : script.byte();
        client_bytes = h2_frame(static_cast<std::uint8_t>(4 + flags % 5), 0, 0, std::string(n, 'o'), n);
        break;
      }
      case 5: {  // gRPC: a stream's end, a reset or settings, in two pieces
        std::string grpc;
        switch (flags % 3) {
          case 0: grpc = h2_frame(1, 0x5, stream, "t", 1); break;
          case 1: grpc = h2_frame(3, 0, stream, be32(7), 4); break;
          case 2: grpc = h2_frame(4, 0, 0, std::string("\0\5", 2) + be32(16'384u << (script.byte() % 3)), 6); break;
        }
        const std::size_t split = script.byte() % (grpc.size() + 1);
        const std::size_t before = to_client.size();
        screen.from_grpc(std::string_view(grpc).substr(0, split), to_client);
        screen.from_grpc(std::string_view(grpc).substr(split), to_client);
        check(to_client.size() - before <= grpc.size() + 2 * 13 * (kStreams + 1), "credit in proportion to streams");
        break;
      }
      case 6: {  // credit now
        const std::size_t before = to_client.size();
        screen.flush_credit(to_client);
        check(to_client.size() - before <= 2 * 13 * (kStreams + 1), "credit in proportion to streams");
        break;
      }
      case 7:  // raw bytes
        client_bytes = script.bytes(script.byte() % 64);
        break;
      case 8: {  // WINDOW_UPDATE, perhaps of 0 or past the window's bound
        const std::uint32_t increments[] = {0, 1, 65'535, 0x7fff'0000u, 0x7fff'ffffu};
        client_bytes = h2_frame(8, 0, stream % 8, be32(increments[flags % 5]), 4);
        if ((flags & 0x80) != 0)
          client_bytes = h2_frame(4, 0, 0, std::string("\0\4", 2) + be32((flags & 0x40) != 0 ? 0 : 0x7fff'ffffu), 6);
        break;
      }
      case 9: {  // time passes; what is due happens
        now += std::chrono::milliseconds(250) * (1 + flags % 64) * ((flags & 0x80) != 0 ? 100 : 1);
        screen.set_now(now);
        const bool faulted = screen.fault() != front::ConnectionFault::None;
        const std::size_t before = to_grpc.size();
        screen.expire(to_grpc, to_client);
        if (faulted) check(to_grpc.size() == before, "nothing passes once the connection faulted");
        check(to_grpc.size() - before <= 13 * kStreams, "a reset at most for each stream");
        if (const auto next = screen.next_deadline()) check(*next > now, "nothing due is left undone");
        break;
      }
    }
    if (!client_bytes.empty()) {
      const bool faulted = screen.fault() != front::ConnectionFault::None;
      const std::size_t before = to_grpc.size();
      screen.from_client(client_bytes, to_grpc);
      if (faulted) check(to_grpc.size() == before, "nothing passes once the connection faulted");
      check(to_grpc.size() - before <= client_bytes.size() + 35 * (client_bytes.size() / 9 + 2),
            "the screen adds little to what it passes on");
      const std::size_t credit_before = to_client.size();
      screen.flush_credit(to_client);
      check(to_client.size() - credit_before <= 2 * 13 * (kStreams + 1), "credit in proportion to streams");
    }
    check(screen.open_streams() <= kStreams, "no more streams counted than allowed");
    check(budget.open == others + screen.open_streams(), "the shared budget counts the screen's streams");
    check(budget.open <= budget.limit, "the shared budget holds");
    if (screen.fault() != front::ConnectionFault::None) check_goaway(screen);
    check(!screen.rapid_reset() || screen.fault() == front::ConnectionFault::TooMuch,
          "resets out of bounds close the connection with ENHANCE_YOUR_CALM");
    // gRPC reads what it gets: only the unread tail is kept.
    grpc_side.read(to_grpc);
    to_grpc.clear();
    to_client.clear();
  }
  check(grpc_side.refusals() <= screen.cut_streams(), "refusals reach gRPC only for cut streams");
  if (screen.fault() == front::ConnectionFault::None) {
    check(grpc_side.refusals() == screen.cut_streams(), "the dispatch reads every cut stream's refusal back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string input = std::string(kPreface) + std::string(fuzz_support::as_text(data + 1, size - 1));

  front::RequestScreen whole(kLimit);
  std::string whole_out;
  whole.from_client(input, whole_out);

  front::RequestScreen pieces(kLimit);
  std::string pieces_out;
  std::uint32_t state = seed | 1u;
  for (std::size_t at = 0; at < input.size();) {
    state = state * 1'103'515'245u + 12'345u;
    const std::size_t take = std::min<std::size_t>(1 + (state >> 16) % 64, input.size() - at);
    pieces.from_client(std::string_view(input).substr(at, take), pieces_out);
    at += take;
  }

  check(view_of(whole_out) == view_of(pieces_out), "what gRPC reads does not depend on how the bytes arrive");
  check(whole.cut_streams() == pieces.cut_streams(), "the same streams are cut");
  check(credit_of(whole) == credit_of(pieces), "the same credit goes back");
  // Each cut adds a 26-byte refusal at most and a stream's END_STREAM frame.
  check(whole_out.size() <= input.size() + 35 * (whole.cut_streams() + input.size() / 9 + 1),
        "the screen adds little to what it passes on");

  run_script(seed, data + 1, size - 1);
  return 0;
}
