// One connection core of the network front, driven by a script read from
// the input, step by step: an opcode byte, then the step's arguments. Steps
// are raw client bytes, or canned frames the fuzzer could hardly find alone
// (a request's header block, DATA with message prefixes and padding, a
// reset, settings and window updates), steps of the clock, the loop taking
// the calls' news, the service taking requests, answering, finishing or
// letting go of a call, and the socket taking part of the output. After
// every step the connection must be within its bounds (and nothing be due
// right after the time-outs were handled): output below its cap and one
// frame, request bytes held and the window open within the connection's
// bound and counted exactly once in the shared budget, streams within the
// advertised limit, answer bytes counted exactly once. When the connection
// is gone, everything it counted must be given back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front/connection.hpp"
#include "fuzz_support.hpp"
#include "log_off.hpp"

namespace {

using fuzz_support::check;
using Clock = std::chrono::steady_clock;

class Service final : public front::CallHandler {
 public:
  bool knows(std::string_view path) const override { return path == "/t.S/A"; }
  void start(std::shared_ptr<front::Call> call) override { calls.push_back(std::move(call)); }
  std::vector<std::shared_ptr<front::Call>> calls;
};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return at_ < size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((byte() << 8) | byte()); }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    const std::string_view out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out{static_cast<char>(n >> 16),      static_cast<char>(n >> 8),      static_cast<char>(n),
                  static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
                  static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return out + std::string(payload);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) + static_cast<char>(value.size()) +
         std::string(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(data, size);
  auto service = std::make_shared<Service>();
  front::FrontShared shared;
  shared.limits.max_request_bytes = 70'000;
  shared.limits.request_budget_bytes = 200'000;
  shared.limits.max_concurrent_streams = 8;
  shared.limits.answer_budget_bytes = 400'000;
  shared.limits.max_header_list_bytes = 600;
  shared.handler = service;
  shared.mailbox = std::make_shared<front::Mailbox>();
  shared.answers = std::make_shared<front::AnswerBudget>(shared.limits.answer_budget_bytes);
  const std::size_t bound = front::connection_request_bound(shared.limits);
  auto now = Clock::now();
  {
    front::Connection connection(shared, 1, now);
    check(connection.usable(), "a session");
    std::uint32_t next_stream = 1;
    auto recent_stream = [&](std::uint8_t pick) { return next_stream <= 1 ? 1u : next_stream - 2 * (pick % 4 + 1); };
    if ((script.byte() & 1) == 0)
      connection.receive(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, ""), now);
    while (script.more() && !connection.done()) {
      switch (script.byte() % 12) {
        case 0: connection.receive(script.bytes(script.u16() % 4097), now); break;
        case 1: {  // a request's header block, maybe with its end
          const std::uint8_t flags = script.byte();
          std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                              literal(":path", (flags & 1) != 0 ? "/t.S/A" : "/t.S/B") + literal(":authority", "x") +
                              literal("content-type", "application/grpc");
          if ((flags & 2) != 0) block += literal("grpc-timeout", std::to_string(flags >> 4) + "m");
          if ((flags & 4) != 0) block += literal("grpc-encoding", "gzip");
          if ((flags & 8) != 0) block += literal("x-pad", std::string(120, 'p'));
          connection.receive(frame(1, static_cast<std::uint8_t>(4 | ((flags >> 7) & 1)), next_stream, block), now);
          next_stream += 2;
          break;
        }
        case 2: {  // DATA with a message prefix
          const std::uint32_t stream = recent_stream(script.byte());
          const std::uint8_t flags = script.byte();
          const std::uint32_t declared = script.u16() * (flags & 0x10 ? 8u : 1u);
          std::string payload = std::string(1, static_cast<char>(flags >> 6)) + be32(declared);
          payload += std::string(std::min<std::size_t>(declared, 16'000), 'm');
          // Padding takes window as data does.
          const bool padded = (flags & 8) != 0;
          if (padded) payload = std::string(1, '\x7f') + payload + std::string(127, '\0');
          connection.receive(frame(0, static_cast<std::uint8_t>((flags & 1) | (padded ? 8 : 0)), stream, payload), now);
          break;
        }
        case 3: connection.receive(frame(3, 0, recent_stream(script.byte()), be32(8)), now); break;
        case 4:
          now += std::chrono::milliseconds(script.u16() * 4);
          connection.expire(now);
          // Otherwise the loop would wake again at once, and again.
          check(connection.done() || connection.next_deadline() > now, "nothing due right after expiring");
          break;
        case 5:
          for (const auto& posted : shared.mailbox->take()) connection.on_posted(posted, now);
          break;
        case 6: {
          const std::uint8_t pick = script.byte();
          const std::uint8_t action = script.byte();
          if (service->calls.empty()) break;
          auto& call = service->calls[pick % service->calls.size()];
          if (!call) break;
          switch (action % 4) {
            case 0: call->take_request(); break;
            case 1: call->send(std::string(std::size_t{action} * 300, 'a')); break;
            case 2: call->finish({front::StatusCode::Internal, std::string(action % 7, '%')}); break;
            case 3: call.reset(); break;
          }
          break;
        }
        case 7: connection.written(std::min<std::size_t>(script.u16(), connection.output().size()), now); break;
        case 8: connection.cancel_stream(static_cast<std::int32_t>(recent_stream(script.byte()))); break;
        case 9: connection.written(connection.output().size(), now); break;
        case 10:  // the client's window for answers: SETTINGS_INITIAL_WINDOW_SIZE
          connection.receive(frame(4, 0, 0, std::string("\0\4", 2) + be32(script.u16())), now);
          break;
        case 11:
          connection.receive(
              frame(8, 0, script.byte() % 2 == 0 ? 0 : recent_stream(script.byte()), be32(script.u16() + 1)), now);
          break;
      }
      check(connection.output().size() <= front::kOutputBytes + 128 * 1024, "output within its cap and a frame");
      check(connection.output().size() < front::kOutputBytes || !connection.wants_read(),
            "a client is not read while its output is full");
      check(connection.request_held() <= bound, "request bytes held within the connection's bound");
      check(connection.request_reservation() <= bound, "held and window within the connection's bound");
      check(shared.request_reserved == connection.request_reservation(), "the shared budget counts the connection");
      check(connection.stream_count() <= shared.limits.max_concurrent_streams, "streams within the limit");
      check(shared.open_streams == connection.stream_count(), "the shared count of streams");
      check(shared.answers->held() == connection.answer_bytes(), "answer bytes counted once");
    }
  }
  check(shared.request_reserved == 0 && shared.open_streams == 0, "a closed connection gives back its counts");
  service->calls.clear();
  check(shared.answers->held() == 0, "answer bytes given back");
  return 0;
}
