// One connection core of the network front, driven by a script of steps
// taken from the input: client bytes in pieces (after the preface and an
// empty SETTINGS, or raw), steps of the clock, the service taking requests,
// answering, finishing, and the socket taking part of the output. After
// every step the connection must be within its bounds: output below its cap
// and one frame, request bytes held and the window open within the
// connection's bound and counted exactly once in the shared budget, streams
// within the advertised limit, answer bytes counted exactly once. When the
// connection is gone, everything it counted must be given back.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "front/connection.hpp"
#include "fuzz_support.hpp"
#include "log_off.hpp"

namespace {

using fuzz_support::check;
using Clock = std::chrono::steady_clock;

class Service final : public front::CallHandler {
 public:
  bool knows(std::string_view path) const override { return path.size() % 2 == 0; }
  void start(std::shared_ptr<front::Call> call) override { calls.push_back(std::move(call)); }
  std::vector<std::shared_ptr<front::Call>> calls;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  auto service = std::make_shared<Service>();
  front::FrontShared shared;
  shared.limits.max_request_bytes = 70'000;
  shared.limits.request_budget_bytes = 200'000;
  shared.limits.max_concurrent_streams = 8;
  shared.limits.answer_budget_bytes = 400'000;
  shared.handler = service;
  shared.mailbox = std::make_shared<front::Mailbox>();
  shared.answers = std::make_shared<front::AnswerBudget>(shared.limits.answer_budget_bytes);
  const std::size_t bound = shared.limits.max_request_bytes + front::kFloorWindowBytes;
  auto now = Clock::now();
  {
    front::Connection connection(shared, 1, now);
    check(connection.usable(), "a session");
    if (input.ConsumeBool()) {
      connection.receive(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9), now);
    }
    while (input.remaining_bytes() > 0 && !connection.done()) {
      switch (input.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: connection.receive(input.ConsumeRandomLengthString(4096), now); break;
        case 1:
          now += std::chrono::milliseconds(input.ConsumeIntegralInRange<int>(0, 120'000));
          connection.expire(now);
          break;
        case 2:
          for (const auto& posted : shared.mailbox->take()) connection.on_posted(posted, now);
          break;
        case 3:
          if (!service->calls.empty()) {
            auto& call = service->calls[input.ConsumeIntegralInRange<std::size_t>(0, service->calls.size() - 1)];
            switch (input.ConsumeIntegralInRange<int>(0, 3)) {
              case 0: call->take_request(); break;
              case 1: call->send(std::string(input.ConsumeIntegralInRange<std::size_t>(0, 40'000), 'a')); break;
              case 2: call->finish({front::StatusCode::Internal, input.ConsumeRandomLengthString(64)}); break;
              case 3: call.reset(); break;
            }
          }
          break;
        case 4:
          connection.written(input.ConsumeIntegralInRange<std::size_t>(0, connection.output().size()), now);
          break;
        case 5: connection.cancel_stream(input.ConsumeIntegralInRange<std::int32_t>(1, 41)); break;
        case 6: connection.written(connection.output().size(), now); break;
      }
      check(connection.output().size() <= front::kOutputBytes + 128 * 1024, "output within its cap and a frame");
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
