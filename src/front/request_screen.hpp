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
//
// The screen also keeps what a client could make the connection cost within
// fixed bounds, closing the connection with a GOAWAY where HTTP/2 allows: a
// stream exists only once HEADERS opened it and at most as many are open as
// gRPC allows; DATA on a stream never opened, a frame larger than gRPC
// advertised and a header block larger than a fixed bound end the
// connection. Every table it keeps is bounded by these limits.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace front {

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

// Streams open on all connections together, against one limit: gRPC holds
// each open call's state (some kilobytes), and its own limit is per
// connection. The screens of one front share it from the front's thread.
struct StreamBudget {
  std::size_t limit = 0;
  std::size_t open = 0;
};

// What one connection's screen may hold, whatever the client sends.
struct ScreenLimits {
  // A request message declaring more is cut from its prefix.
  std::uint64_t max_message_bytes = 0;
  // Streams the client may have open at once; gRPC is told the same bound.
  std::size_t max_open_streams = 100;
  // A header block (HEADERS and its CONTINUATION frames) beyond this closes
  // the connection: gRPC checks its metadata limit per frame, not per block.
  std::size_t max_header_block_bytes = 64 * 1024;
  // Shared with the other connections' screens; none when null.
  StreamBudget* shared_streams = nullptr;
};

// Why the screen ended a connection; the value is the HTTP/2 error code its
// GOAWAY carries.
enum class ConnectionFault : std::uint8_t {
  None = 0x0,
  Protocol = 0x1,
  FrameSize = 0x6,
  TooMuch = 0xb,  // ENHANCE_YOUR_CALM
};

class RequestScreen {
 public:
  explicit RequestScreen(std::uint64_t max_message_bytes) : RequestScreen(ScreenLimits{max_message_bytes}) {}
  explicit RequestScreen(const ScreenLimits& limits) : limits_(limits) {}
  ~RequestScreen();
  RequestScreen(const RequestScreen&) = delete;
  RequestScreen& operator=(const RequestScreen&) = delete;

  // Bytes from the client; what gRPC is to receive is appended to `to_grpc`.
  // Once the screen has found a connection fault it takes nothing more.
  void from_client(std::string_view bytes, std::string& to_grpc);

  // Bytes from gRPC for the client, appended to `to_client`; credit owed to
  // the client goes out between gRPC's frames.
  void from_grpc(std::string_view bytes, std::string& to_client);

  // Sends owed credit now if gRPC's byte stream is between frames.
  void flush_credit(std::string& to_client);

  // True once the client's first bytes are settled: the HTTP/2 preface came
  // whole, or something else came that gRPC is to refuse itself.
  bool past_preface() const { return phase_ != Phase::Preface; }

  ConnectionFault fault() const { return fault_; }
  // What the fault was, for the log.
  std::string_view fault_reason() const { return fault_reason_; }
  // Appends the GOAWAY that tells the client of the fault, when gRPC's byte
  // stream is between frames (otherwise the connection just closes).
  void append_goaway(std::string& to_client) const;

  // Streams cut so far; for tests and logs.
  std::uint64_t cut_streams() const { return cut_streams_; }
  // Streams the screen keeps state for; never above max_open_streams, nor
  // beyond the shared budget.
  std::size_t open_streams() const { return streams_.size(); }

 private:
  struct MessageState {
    std::uint32_t stream = 0;
    std::array<std::uint8_t, 5> prefix{};
    std::uint8_t prefix_have = 0;
    bool cut = false;
    std::uint64_t body_left = 0;
    std::uint64_t credit = 0;  // owed to the client on this stream
  };

  // Client to gRPC.
  enum class Phase : std::uint8_t {
    Preface,
    FrameHeader,
    Passthrough,
    PadLength,
    DataContent,
    DataPadding,
    DropFrame,
    Raw,
    Faulted
  };
  void begin_frame(std::string& to_grpc);
  void begin_data_frame(std::uint32_t length, std::uint8_t flags, std::string& to_grpc);
  // False when opening it faulted the connection.
  bool open_stream(std::uint32_t stream, bool end_stream);
  void data_content(std::string_view bytes, std::string& out);
  void end_data_frame(std::string& to_grpc);
  void cut(MessageState& state, RefusalNotice notice, std::string& out);
  void emit_data(std::string_view payload, bool end_stream, std::string& to_grpc) const;
  void owe(std::uint64_t bytes, MessageState* state);
  void fail(ConnectionFault fault, std::string_view reason);
  MessageState* find(std::uint32_t stream);
  void forget(std::uint32_t stream);
  void read_grpc_settings(std::string_view payload);

  ScreenLimits limits_;
  Phase phase_ = Phase::Preface;
  std::size_t preface_have_ = 0;
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_have_ = 0;
  std::uint32_t frame_left_ = 0;    // payload bytes still to come in this frame
  std::uint32_t padding_left_ = 0;  // of those, trailing padding
  std::uint32_t frame_stream_ = 0;
  bool frame_end_stream_ = false;
  std::string pending_;  // forwarded content of the current DATA frame, not yet framed
  // Streams the client opened and has not ended, in no order; bounded by
  // limits_.max_open_streams.
  std::vector<MessageState> streams_;
  std::uint32_t highest_stream_ = 0;       // the highest stream id a HEADERS frame named
  std::uint32_t header_block_stream_ = 0;  // non-zero while a header block awaits CONTINUATION
  std::size_t header_block_bytes_ = 0;
  std::uint32_t max_frame_bytes_ = 16'384;  // as gRPC advertised it
  std::uint64_t cut_streams_ = 0;
  ConnectionFault fault_ = ConnectionFault::None;
  std::string_view fault_reason_;

  // Credit.
  std::uint64_t debt_ = 0;
  std::uint64_t connection_credit_ = 0;

  // gRPC to client: frame boundaries, and its settings for the frame size.
  std::array<std::uint8_t, 9> grpc_header_{};
  std::size_t grpc_header_have_ = 0;
  std::uint64_t grpc_payload_left_ = 0;
  bool grpc_first_frame_done_ = false;
  bool grpc_in_settings_ = false;
  std::array<std::uint8_t, 6> grpc_setting_{};
  std::size_t grpc_setting_have_ = 0;
};

}  // namespace front
