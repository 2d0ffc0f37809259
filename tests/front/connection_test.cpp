// One connection core without a socket: a whole call, its client bytes fed
// one at a time.

#include "front/connection.hpp"

#include <chrono>
#include <memory>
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

std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + static_cast<char>(name.size()) + std::string(name) + static_cast<char>(value.size()) +
         std::string(value);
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

}  // namespace connection_core_test
