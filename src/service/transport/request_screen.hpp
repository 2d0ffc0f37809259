#pragma once

// A screen between a client's HTTP/2 connection and gRPC, for what gRPC 1.51
// cannot refuse early: it reads the 5-byte prefix of every request message
// and cuts a stream whose message declares more than the limit, or carries
// the compressed flag, before its body is buffered anywhere.
//
// gRPC itself buffers a whole message before any size check and opens its
// flow-control window to the declared length, so a client declaring 4 GiB
// could make the server hold 4 GiB. The screen instead ends such a stream
// towards gRPC with a small refusal message and drops the rest of the body;
// the dispatch recognises that message (it carries a secret of this process)
// and answers with the refusal's status. Header blocks and every other frame
// pass unchanged, so HPACK state on both sides stays in step.
//
// Flow control: bytes the screen drops (a cut stream's body, DATA padding)
// are handed back to the client as WINDOW_UPDATE credit; the few bytes of a
// refusal message that the client never sent are kept back from that credit
// first, so the client never holds more connection credit than gRPC gave.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace service::transport {

// Why the screen cut a stream.
enum class Refusal : std::uint8_t { Oversized = 1, CompressedFlag = 2, BadFlag = 3 };

struct RefusalNotice {
  Refusal refusal = Refusal::Oversized;
  std::uint32_t value = 0;  // the declared length, or the flag byte
};

// Size of the message body that carries a refusal to the dispatch.
inline constexpr std::size_t kRefusalMessageBytes = 21;

// The message body the screen sends gRPC for a cut stream.
std::string refusal_message(RefusalNotice notice);

// The refusal a message body carries, when it is one the screen wrote.
std::optional<RefusalNotice> read_refusal(std::span<const std::uint8_t> body);

class RequestScreen {
 public:
  explicit RequestScreen(std::uint64_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Bytes from the client; what gRPC is to receive is appended to `to_grpc`.
  void from_client(std::string_view bytes, std::string& to_grpc);

  // Bytes from gRPC for the client, appended to `to_client`; credit owed to
  // the client goes out between gRPC's frames.
  void from_grpc(std::string_view bytes, std::string& to_client);

  // Sends owed credit now if gRPC's byte stream is between frames.
  void flush_credit(std::string& to_client);

  // Streams cut so far; for tests and logs.
  std::uint64_t cut_streams() const { return cut_streams_; }

 private:
  struct MessageState {
    std::array<std::uint8_t, 5> prefix{};
    std::uint8_t prefix_have = 0;
    std::uint64_t body_left = 0;
    bool cut = false;
  };

  // Client to gRPC.
  enum class Phase : std::uint8_t { Preface, FrameHeader, Passthrough, PadLength, DataContent, DataPadding, Raw };
  void begin_frame(std::string& to_grpc);
  void data_content(std::string_view bytes, std::string& out);
  void end_data_frame(std::string& to_grpc);
  void cut(MessageState& state, RefusalNotice notice, std::string& out);
  void emit_data(std::string_view payload, bool end_stream, std::string& to_grpc) const;
  void owe(std::uint64_t bytes, std::uint32_t stream);

  std::uint64_t max_message_bytes_;
  Phase phase_ = Phase::Preface;
  std::size_t preface_have_ = 0;
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_have_ = 0;
  std::uint32_t frame_left_ = 0;    // payload bytes still to come in this frame
  std::uint32_t padding_left_ = 0;  // of those, trailing padding
  std::uint32_t frame_stream_ = 0;
  bool frame_end_stream_ = false;
  std::string pending_;  // forwarded content of the current DATA frame, not yet framed
  std::map<std::uint32_t, MessageState> streams_;
  std::uint64_t cut_streams_ = 0;

  // Credit.
  std::uint64_t debt_ = 0;
  std::uint64_t connection_credit_ = 0;
  std::map<std::uint32_t, std::uint64_t> stream_credit_;

  // gRPC to client: frame boundaries only.
  std::array<std::uint8_t, 9> grpc_header_{};
  std::size_t grpc_header_have_ = 0;
  std::uint64_t grpc_payload_left_ = 0;
  bool grpc_first_frame_done_ = false;
};

}  // namespace service::transport
