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
// fixed bounds. A stream exists only once HEADERS opened it and counts, on
// its connection and in a budget shared by all connections, until gRPC has
// sent its last frame on it: a client's reset does not give its place back
// early, and an answer waiting for a client that does not read still counts.
// A stream beyond a bound is refused alone (RST_STREAM REFUSED_STREAM): its
// header block goes to gRPC under a stream id gRPC skips, which keeps both
// HPACK tables in step without gRPC setting up a call. Protocol errors gRPC
// lets through, rapid resets, DATA on a stream never opened, a frame larger
// than gRPC advertised and a header block larger than a fixed bound end the
// connection with a GOAWAY. Every table it keeps is bounded by these limits.

#include <array>
#include <chrono>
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

// Streams on all connections together, against one limit: gRPC holds each
// call's state (some kilobytes) until the call ends, and its own limit is per
// connection. The screens of one front share it from the front's thread.
struct StreamBudget {
  std::size_t limit = 0;
  std::size_t open = 0;
};

using Clock = std::chrono::steady_clock;

// A request body that receives nothing this long, or a header block (or any
// frame other than DATA) not complete this long after it began, is given up:
// the stream is reset, or the connection closed (a header block cannot be
// dropped alone without putting the two HPACK tables out of step).
inline constexpr std::chrono::seconds kRequestStallTimeout{10};
// An answer that cannot move towards its client (no window, or the client
// takes nothing) for this long is cancelled, so gRPC frees it.
inline constexpr std::chrono::seconds kAnswerStallTimeout{60};
// gRPC says nothing when a stream is reset towards it, so a reset stream
// keeps its place this long for gRPC to let go of the call, unless gRPC ends
// the stream itself first.
inline constexpr std::chrono::seconds kResetHold{1};
// Rapid reset: a client that resets more streams than this within one window
// is closed with ENHANCE_YOUR_CALM. Each reset of a stream gRPC has not
// finished costs gRPC a call that it set up for nothing; a reset of a stream
// refused (by the screen or by gRPC) counts too, so that pairs of HEADERS and
// RST_STREAM are bounded however many of their streams are refused. A client
// that retries refused calls without resetting them is not counted.
inline constexpr std::chrono::seconds kResetWindow{10};
inline constexpr std::uint32_t kMaxResetsPerWindow = 200;

// What one connection's screen may hold, whatever the client sends.
struct ScreenLimits {
  // A request message declaring more is cut from its prefix.
  std::uint64_t max_message_bytes = 0;
  // Streams counted on one connection at once, from the client's HEADERS
  // until gRPC's last frame; gRPC is told the same bound. A stream beyond it
  // is refused (RST_STREAM REFUSED_STREAM) without gRPC seeing it.
  std::size_t max_open_streams = 100;
  // Once half the shared budget is taken, a connection holding this many
  // streams is refused more, and in its last quarter one holding any, so
  // that a few connections cannot take it all.
  std::size_t fair_share_streams = 16;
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
  FlowControl = 0x3,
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

  // The time the next calls happen at; the screen reads no clock itself.
  void set_now(Clock::time_point now) { now_ = now; }

  // Bytes from the client; what gRPC is to receive is appended to `to_grpc`.
  // Once the screen has found a connection fault it takes nothing more.
  void from_client(std::string_view bytes, std::string& to_grpc);

  // Bytes from gRPC for the client, appended to `to_client`; credit owed to
  // the client and the screen's own frames go out between gRPC's frames.
  void from_grpc(std::string_view bytes, std::string& to_client);

  // Sends owed credit and the screen's own frames now if gRPC's byte stream
  // is between frames.
  void flush_credit(std::string& to_client);

  // When expire() next has something to do; nullopt when nothing waits.
  std::optional<Clock::time_point> next_deadline() const;
  // Acts on what is due at the time set last: releases reset streams' places,
  // resets stalled requests and answers, faults a stalled header block.
  void expire(std::string& to_grpc, std::string& to_client);

  // True once the client's first bytes are settled: the HTTP/2 preface came
  // whole, or something else came that gRPC is to refuse itself.
  bool past_preface() const { return phase_ != Phase::Preface; }

  ConnectionFault fault() const { return fault_; }
  // What the fault was, for the log.
  std::string_view fault_reason() const { return fault_reason_; }
  // True when the fault was resets out of bounds (worth a warning).
  bool rapid_reset() const { return rapid_reset_; }
  // Appends the GOAWAY that tells the client of the fault (or `code`), when
  // gRPC's byte stream is between frames (otherwise the connection just
  // closes).
  void append_goaway(std::string& to_client) const { append_goaway(to_client, static_cast<std::uint32_t>(fault_)); }
  void append_goaway(std::string& to_client, std::uint32_t code) const;

  // Streams cut so far; for tests and logs.
  std::uint64_t cut_streams() const { return cut_streams_; }
  // Streams refused from their HEADERS; gRPC never saw them.
  std::uint64_t refused_streams() const { return refused_streams_; }
  // Streams counted against the budgets: from the client's HEADERS until
  // gRPC's last frame on them (or kResetHold after a reset). Never above
  // max_open_streams, nor beyond the shared budget.
  std::size_t open_streams() const { return streams_.size(); }
  // Bytes of the screen's own frames waiting for a boundary of gRPC's.
  std::size_t pending_bytes() const { return own_frames_.size(); }

 private:
  struct StreamState {
    std::uint32_t stream = 0;
    std::array<std::uint8_t, 5> prefix{};
    std::uint8_t prefix_have = 0;
    bool cut = false;
    bool client_open = true;  // the client has not ended its request
    bool reset = false;       // by the client or the screen; gRPC may still hold the call
    std::uint64_t body_left = 0;
    std::uint64_t credit = 0;      // owed to the client on this stream
    std::int64_t send_window = 0;  // what the client lets gRPC send on it
    // The last progress: of the request while the client sends, of the
    // answer afterwards; the release time once reset.
    Clock::time_point stamp{};
  };

  // Client to gRPC.
  enum class Phase : std::uint8_t {
    Preface,
    FrameHeader,
    Passthrough,
    Control,
    PadLength,
    DataContent,
    DataPadding,
    DropFrame,
    Raw,
    Faulted
  };
  void begin_frame(std::string& to_grpc);
  // False when the frame faulted the connection.
  bool check_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::uint32_t length);
  void begin_headers(std::uint8_t flags, std::uint32_t stream);
  bool may_open() const;
  void control_frame(std::string& to_grpc);
  // The bytes of `payload` read, up to a setting at fault.
  std::size_t client_settings(std::string_view payload);
  void begin_data_frame(std::uint32_t length, std::uint8_t flags, std::string& to_grpc);
  void data_content(std::string_view bytes, std::string& out);
  void end_data_frame(std::string& to_grpc);
  void cut(StreamState& state, RefusalNotice notice, std::string& out);
  void emit_data(std::string_view payload, bool end_stream, std::string& to_grpc) const;
  void owe(std::uint64_t bytes, StreamState* state);
  void fail(ConnectionFault fault, std::string_view reason);
  StreamState* find(std::uint32_t stream);
  // The stream while its client may still send on it.
  StreamState* find_sending(std::uint32_t stream);
  void release(std::uint32_t stream);
  void reset_stream(StreamState& state, std::string& to_grpc);
  void append_own_reset(std::uint32_t stream, std::uint32_t code);
  bool between_client_frames() const;
  bool answer_blocked(const StreamState& state) const;
  void grpc_frame_header(std::string& to_client);
  void read_grpc_settings(std::string_view payload);

  ScreenLimits limits_;
  Clock::time_point now_{};
  Phase phase_ = Phase::Preface;
  std::size_t preface_have_ = 0;
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_have_ = 0;
  std::uint32_t frame_left_ = 0;    // payload bytes still to come in this frame
  std::uint32_t padding_left_ = 0;  // of those, trailing padding
  std::uint32_t frame_stream_ = 0;
  std::uint8_t frame_type_ = 0;
  bool frame_end_stream_ = false;
  std::array<std::uint8_t, 8> control_{};  // a WINDOW_UPDATE's or RST_STREAM's payload
  std::size_t control_have_ = 0;
  bool in_client_settings_ = false;
  std::array<std::uint8_t, 6> client_setting_{};
  std::size_t client_setting_have_ = 0;
  std::string pending_;  // forwarded content of the current DATA frame, not yet framed
  // Streams counted against the budgets, in no order; bounded by
  // limits_.max_open_streams.
  std::vector<StreamState> streams_;
  std::uint32_t highest_stream_ = 0;       // the highest stream id a client HEADERS named
  std::uint32_t last_passed_ = 0;          // the highest stream gRPC was given to open
  std::uint32_t header_block_stream_ = 0;  // non-zero while a header block awaits CONTINUATION
  bool header_block_refused_ = false;      // that block goes to gRPC as one to skip
  std::size_t header_block_bytes_ = 0;
  std::optional<Clock::time_point> unfinished_since_;  // a header block or non-DATA frame in progress
  std::uint32_t max_frame_bytes_ = 16'384;             // as gRPC advertised it
  std::uint64_t cut_streams_ = 0;
  std::uint64_t refused_streams_ = 0;
  Clock::time_point reset_window_start_{};
  std::uint32_t resets_in_window_ = 0;
  bool rapid_reset_ = false;
  ConnectionFault fault_ = ConnectionFault::None;
  std::string_view fault_reason_;

  // What the client lets gRPC send, as far as the screen has seen.
  std::int64_t client_initial_window_ = 65'535;
  std::int64_t connection_send_window_ = 65'535;

  // Credit.
  std::uint64_t debt_ = 0;
  std::uint64_t connection_credit_ = 0;
  std::string own_frames_;  // RST_STREAMs of the screen's, for the client

  // gRPC to client: frame boundaries, and its settings for the frame size.
  std::array<std::uint8_t, 9> grpc_header_{};
  std::size_t grpc_header_have_ = 0;
  std::uint64_t grpc_payload_left_ = 0;
  bool grpc_first_frame_done_ = false;
  bool grpc_in_settings_ = false;
  bool grpc_in_window_update_ = false;  // gRPC's connection credit, held to repay debt from it
  std::array<std::uint8_t, 6> grpc_setting_{};
  std::size_t grpc_setting_have_ = 0;
};

}  // namespace front
