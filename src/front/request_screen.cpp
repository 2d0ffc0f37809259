#include "front/request_screen.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace front {
namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kPriority = 0x2, kRstStream = 0x3, kSettings = 0x4,
                       kPushPromise = 0x5, kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr std::uint16_t kSettingInitialWindowSize = 0x4, kSettingMaxFrameSize = 0x5;
constexpr std::uint32_t kRefusedStream = 0x7, kCancel = 0x8;
constexpr std::int64_t kMaxWindow = 0x7fff'ffff;
// The id a header block goes to gRPC under when no call is to come of it.
constexpr std::uint32_t kSkippedStream = 0;
// The range HTTP/2 allows for SETTINGS_MAX_FRAME_SIZE.
constexpr std::uint32_t kSmallestMaxFrame = 16'384, kLargestMaxFrame = 16'777'215;
// Every HTTP/2 peer accepts frames of this size whatever its settings say.
constexpr std::size_t kMaxEmittedFrame = 16'384;
constexpr std::uint64_t kMaxWindowIncrement = 0x7fff'ffff;
constexpr std::size_t kSecretBytes = 16;

// Lets the dispatch tell a refusal the screen wrote from a client's message;
// it never leaves the process.
const std::array<std::uint8_t, kSecretBytes>& secret() {
  static const std::array<std::uint8_t, kSecretBytes> value = [] {
    std::array<std::uint8_t, kSecretBytes> out{};
    std::random_device device;
    for (auto& byte : out) byte = static_cast<std::uint8_t>(device());
    return out;
  }();
  return value;
}

std::uint32_t read_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

void append_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void append_frame_header(std::string& out, std::size_t length, std::uint8_t type, std::uint8_t flags,
                         std::uint32_t stream) {
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  append_be32(out, stream);
}

std::array<std::uint8_t, 4> be32_array(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

void append_window_update(std::string& out, std::uint32_t stream, std::uint64_t credit) {
  while (credit > 0) {
    const auto increment = static_cast<std::uint32_t>(std::min(credit, kMaxWindowIncrement));
    append_frame_header(out, 4, kWindowUpdate, 0, stream);
    append_be32(out, increment);
    credit -= increment;
  }
}

}  // namespace

std::string refusal_message(RefusalNotice notice) {
  std::string out(reinterpret_cast<const char*>(secret().data()), secret().size());
  out.push_back(static_cast<char>(notice.refusal));
  append_be32(out, notice.value);
  return out;
}

std::optional<RefusalNotice> read_refusal(std::span<const std::uint8_t> body) {
  if (body.size() != kRefusalMessageBytes || std::memcmp(body.data(), secret().data(), kSecretBytes) != 0) {
    return std::nullopt;
  }
  const std::uint8_t kind = body[kSecretBytes];
  if (kind < static_cast<std::uint8_t>(Refusal::Oversized) || kind > static_cast<std::uint8_t>(Refusal::BadFlag)) {
    return std::nullopt;
  }
  return RefusalNotice{static_cast<Refusal>(kind), read_be32(body.data() + kSecretBytes + 1)};
}

void RequestScreen::from_client(std::string_view bytes, std::string& to_grpc) {
  while (!bytes.empty() && phase_ != Phase::Faulted) {
    switch (phase_) {
      case Phase::Preface: {
        // Not HTTP/2 (an HTTP/1 request, say): gRPC refuses it; the screen
        // only passes it on.
        const std::size_t take = std::min(kClientPreface.size() - preface_have_, bytes.size());
        const bool matches = bytes.substr(0, take) == kClientPreface.substr(preface_have_, take);
        to_grpc.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        preface_have_ += take;
        if (!matches) {
          phase_ = Phase::Raw;
        } else if (preface_have_ == kClientPreface.size()) {
          phase_ = Phase::FrameHeader;
        }
        break;
      }
      case Phase::Raw:
        to_grpc.append(bytes);
        bytes = {};
        break;
      case Phase::FrameHeader: {
        if (header_have_ == 0 && !unfinished_since_) unfinished_since_ = now_;
        const std::size_t take = std::min(header_.size() - header_have_, bytes.size());
        std::memcpy(header_.data() + header_have_, bytes.data(), take);
        header_have_ += take;
        bytes.remove_prefix(take);
        if (header_have_ == header_.size()) {
          header_have_ = 0;
          begin_frame(to_grpc);
        }
        break;
      }
      case Phase::Passthrough: {
        std::size_t take = std::min<std::size_t>(frame_left_, bytes.size());
        // A setting at fault ends what goes on, however the bytes came.
        if (in_client_settings_) take = client_settings(bytes.substr(0, take));
        to_grpc.append(bytes.substr(0, take));
        if (phase_ == Phase::Faulted) break;
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == 0) phase_ = Phase::FrameHeader;
        break;
      }
      case Phase::Control: {
        const std::size_t take = std::min<std::size_t>(frame_left_, bytes.size());
        std::memcpy(control_.data() + control_have_, bytes.data(), take);
        control_have_ += take;
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == 0) control_frame(to_grpc);
        break;
      }
      case Phase::DropFrame: {
        const std::size_t take = std::min<std::size_t>(frame_left_, bytes.size());
        owe(take, nullptr);
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == 0) phase_ = Phase::FrameHeader;
        break;
      }
      case Phase::PadLength: {
        const auto pad = static_cast<std::uint8_t>(bytes.front());
        bytes.remove_prefix(1);
        --frame_left_;
        if (pad > frame_left_) {
          // Padding longer than the frame: pass the frame on as it came and
          // let gRPC refuse it.
          to_grpc.append(reinterpret_cast<const char*>(header_.data()), header_.size());
          to_grpc.push_back(static_cast<char>(pad));
          phase_ = frame_left_ == 0 ? Phase::FrameHeader : Phase::Passthrough;
          break;
        }
        owe(1, find_sending(frame_stream_));
        padding_left_ = pad;
        phase_ = Phase::DataContent;
        if (frame_left_ == padding_left_) phase_ = padding_left_ > 0 ? Phase::DataPadding : Phase::DataContent;
        if (frame_left_ == 0) end_data_frame(to_grpc);
        break;
      }
      case Phase::DataContent: {
        const std::size_t take = std::min<std::size_t>(frame_left_ - padding_left_, bytes.size());
        data_content(bytes.substr(0, take), to_grpc);
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == padding_left_) {
          if (padding_left_ > 0) {
            phase_ = Phase::DataPadding;
          } else {
            end_data_frame(to_grpc);
          }
        }
        break;
      }
      case Phase::DataPadding: {
        const std::size_t take = std::min<std::size_t>(frame_left_, bytes.size());
        owe(take, find_sending(frame_stream_));
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == 0) end_data_frame(to_grpc);
        break;
      }
      case Phase::Faulted: break;
    }
    // A frame other than DATA, or a header block, is timed from its first
    // byte to its end; DATA is timed per stream instead.
    if (phase_ == Phase::FrameHeader && header_have_ == 0 && header_block_stream_ == 0) unfinished_since_.reset();
  }
  // Content of a frame still arriving goes on at once rather than after the
  // whole frame.
  if ((phase_ == Phase::DataContent || phase_ == Phase::DataPadding) && !pending_.empty()) {
    emit_data(pending_, false, to_grpc);
    pending_.clear();
  }
}

bool RequestScreen::check_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::uint32_t length) {
  if (length > max_frame_bytes_) {
    fail(ConnectionFault::FrameSize, "frame larger than the maximum frame size");
    return false;
  }
  // A header block is HEADERS (or PUSH_PROMISE) and the CONTINUATION frames
  // that follow it at once on the same stream, nothing in between.
  if (header_block_stream_ != 0 && (type != kContinuation || stream != header_block_stream_)) {
    fail(ConnectionFault::Protocol, "header block interrupted");
    return false;
  }
  std::string_view wrong;
  if (header_block_stream_ == 0 && type == kContinuation) wrong = "CONTINUATION without a header block";
  if (type == kPushPromise) wrong = "PUSH_PROMISE from a client";
  if (stream == 0 && (type == kHeaders || type == kRstStream || type == kPriority)) wrong = "stream frame on stream 0";
  if (type == kHeaders && stream != 0 && find(stream) == nullptr) {
    // A new stream's id is odd and above every earlier one; trailers (which
    // end the stream) on a stream gRPC has already finished just go on.
    if ((stream & 1u) == 0) wrong = "even stream id from a client";
    if (stream <= highest_stream_ && (flags & kEndStream) == 0) wrong = "stream id not above the last";
  }
  if (!wrong.empty()) {
    fail(ConnectionFault::Protocol, wrong);
    return false;
  }
  if ((type == kWindowUpdate || type == kRstStream) && length != 4) {
    fail(ConnectionFault::FrameSize, "WINDOW_UPDATE or RST_STREAM of the wrong size");
    return false;
  }
  return true;
}

void RequestScreen::begin_frame(std::string& to_grpc) {
  const std::uint32_t length =
      (static_cast<std::uint32_t>(header_[0]) << 16) | (static_cast<std::uint32_t>(header_[1]) << 8) | header_[2];
  const std::uint8_t type = header_[3];
  const std::uint8_t flags = header_[4];
  const std::uint32_t stream = read_be32(header_.data() + 5) & 0x7fff'ffffu;
  if (!check_frame(type, flags, stream, length)) return;
  frame_left_ = length;
  frame_stream_ = stream;
  frame_type_ = type;
  if (type == kData) {
    unfinished_since_.reset();
    return begin_data_frame(length, flags, to_grpc);
  }
  if (type == kWindowUpdate || type == kRstStream) {
    control_have_ = 0;
    phase_ = Phase::Control;
    return;
  }
  in_client_settings_ = type == kSettings && stream == 0 && (flags & kAck) == 0;
  client_setting_have_ = 0;
  if (type == kHeaders || type == kContinuation) {
    header_block_bytes_ = (type == kContinuation ? header_block_bytes_ : 0) + length;
    if (header_block_bytes_ > limits_.max_header_block_bytes) {
      return fail(ConnectionFault::TooMuch, "header block larger than the bound");
    }
    const bool refused = type == kHeaders ? false : header_block_refused_;
    header_block_stream_ = (flags & kEndHeaders) != 0 ? 0 : stream;
    if (type == kHeaders) {
      begin_headers(flags, stream);
      if (phase_ == Phase::Faulted) return;
    } else if (refused) {
      // The rest of a refused block goes under the same stand-in id.
      std::memcpy(header_.data() + 5, be32_array(kSkippedStream).data(), 4);
    }
    if (header_block_stream_ == 0) header_block_refused_ = false;
  }
  to_grpc.append(reinterpret_cast<const char*>(header_.data()), header_.size());
  phase_ = length == 0 ? Phase::FrameHeader : Phase::Passthrough;
}

bool RequestScreen::may_open() const {
  if (streams_.size() >= limits_.max_open_streams) return false;
  const StreamBudget* shared = limits_.shared_streams;
  if (shared == nullptr) return true;
  // The fuller the budget, the fewer streams a connection may already hold
  // to get one more: past half, below its fair share; in the last quarter,
  // none (a client's first call). Locking others out then takes as many
  // connections as a quarter of the budget.
  if (shared->open >= shared->limit) return false;
  if (shared->open * 2 < shared->limit) return true;
  if (shared->open * 4 < shared->limit * 3) return streams_.size() < limits_.fair_share_streams;
  return streams_.empty();
}

void RequestScreen::begin_headers(std::uint8_t flags, std::uint32_t stream) {
  const bool end_stream = (flags & kEndStream) != 0;
  if (StreamState* state = find(stream)) {
    // Trailers end the client's side of a stream.
    if (end_stream && state->client_open) {
      state->client_open = false;
      state->stamp = now_;
    }
    return;
  }
  // Trailers on a stream gRPC has finished (or never saw) go where gRPC
  // skips them, like a refused stream's headers.
  const bool trailers = stream <= highest_stream_;
  if (!trailers) highest_stream_ = stream;
  if (trailers || !may_open()) {
    // gRPC reads the block under stream 0, which it skips as a stream id
    // not above the last it saw, and no stream of its own: its HPACK table
    // stays in step, no call is set up, no open stream is touched. The
    // client hears REFUSED_STREAM and may try again.
    std::memcpy(header_.data() + 5, be32_array(kSkippedStream).data(), 4);
    header_block_refused_ = header_block_stream_ != 0;
    if (trailers) return;
    append_own_reset(stream, kRefusedStream);
    ++refused_streams_;
    return;
  }
  last_passed_ = stream;
  streams_.push_back(
      StreamState{.stream = stream, .client_open = !end_stream, .send_window = client_initial_window_, .stamp = now_});
  if (limits_.shared_streams != nullptr) ++limits_.shared_streams->open;
}

void RequestScreen::control_frame(std::string& to_grpc) {
  phase_ = Phase::FrameHeader;
  const std::uint32_t value = read_be32(control_.data()) & 0x7fff'ffffu;
  StreamState* state = find(frame_stream_);
  if (frame_type_ == kWindowUpdate) {
    if (value == 0) return fail(ConnectionFault::Protocol, "WINDOW_UPDATE of 0");
    if (frame_stream_ != 0 && state == nullptr) return;  // a stream gRPC has finished, or never saw
    std::int64_t& window = state != nullptr ? state->send_window : connection_send_window_;
    if (window + value > kMaxWindow) return fail(ConnectionFault::FlowControl, "window beyond 2^31-1");
    window += value;
    // Answers waiting on this credit may move again: their time starts anew.
    for (StreamState& waiting : streams_) {
      if (!waiting.client_open && !waiting.reset && (state == nullptr || &waiting == state)) waiting.stamp = now_;
    }
  } else {
    // RST_STREAM. A repeat, or one on a stream the client never opened,
    // means nothing.
    if ((state != nullptr && state->reset) || (state == nullptr && frame_stream_ > highest_stream_)) return;
    // A reset of a stream already closed on this side (refused by the screen
    // or by gRPC, or finished) counts like one of an open stream: a client
    // sending HEADERS and RST_STREAM in pairs would otherwise go uncounted
    // for as long as its streams are refused. One that only retries a
    // refused call never counts, since a peer must not answer RST_STREAM
    // with RST_STREAM; a cancel crossing the refusal or the answer is rare.
    if (now_ - reset_window_start_ >= kResetWindow) {
      reset_window_start_ = now_;
      resets_in_window_ = 0;
    }
    if (++resets_in_window_ > kMaxResetsPerWindow) {
      rapid_reset_ = true;
      return fail(ConnectionFault::TooMuch, "streams reset faster than allowed");
    }
    // gRPC holds no call for a stream closed here.
    if (state == nullptr) return;
    state->reset = true;
    state->stamp = now_ + kResetHold;
  }
  to_grpc.append(reinterpret_cast<const char*>(header_.data()), header_.size());
  to_grpc.append(reinterpret_cast<const char*>(control_.data()), 4);
}

std::size_t RequestScreen::client_settings(std::string_view payload) {
  // Settings are 6-byte entries: a 16-bit identifier and a 32-bit value.
  std::size_t used = 0;
  for (const char byte : payload) {
    ++used;
    client_setting_[client_setting_have_++] = static_cast<std::uint8_t>(byte);
    if (client_setting_have_ < client_setting_.size()) continue;
    client_setting_have_ = 0;
    const auto id = static_cast<std::uint16_t>((client_setting_[0] << 8) | client_setting_[1]);
    const std::int64_t value = read_be32(client_setting_.data() + 2);
    if (id != kSettingInitialWindowSize) continue;
    if (value > kMaxWindow) {
      fail(ConnectionFault::FlowControl, "initial window beyond 2^31-1");
      return used;
    }
    const std::int64_t delta = value - client_initial_window_;
    client_initial_window_ = value;
    for (StreamState& state : streams_) {
      state.send_window += delta;
      if (state.send_window > kMaxWindow) {
        fail(ConnectionFault::FlowControl, "window beyond 2^31-1");
        return used;
      }
    }
  }
  return used;
}

void RequestScreen::begin_data_frame(std::uint32_t length, std::uint8_t flags, std::string& to_grpc) {
  if (frame_stream_ == 0 || frame_stream_ > highest_stream_) {
    return fail(ConnectionFault::Protocol, "DATA on a stream never opened");
  }
  StreamState* state = find_sending(frame_stream_);
  if (state == nullptr) {
    // The stream has ended (the client ended or reset it, gRPC closed it,
    // or it was refused): nothing on it can reach a call any more.
    phase_ = length == 0 ? Phase::FrameHeader : Phase::DropFrame;
    return;
  }
  state->stamp = now_;
  if ((flags & kPadded) != 0 && length == 0) {
    // No room for the pad length: gRPC refuses the frame.
    to_grpc.append(reinterpret_cast<const char*>(header_.data()), header_.size());
    phase_ = Phase::FrameHeader;
    return;
  }
  frame_end_stream_ = (flags & kEndStream) != 0;
  padding_left_ = 0;
  pending_.clear();
  if ((flags & kPadded) != 0) {
    phase_ = Phase::PadLength;
  } else {
    phase_ = Phase::DataContent;
    if (length == 0) end_data_frame(to_grpc);
  }
}

void RequestScreen::data_content(std::string_view bytes, std::string& to_grpc) {
  StreamState* state = find_sending(frame_stream_);
  if (state != nullptr && !bytes.empty()) state->stamp = now_;
  while (!bytes.empty()) {
    // gRPC closed the stream while this frame arrived, or the stream's
    // message was cut: the rest is dropped.
    if (state == nullptr || state->cut) {
      owe(bytes.size(), nullptr);
      return;
    }
    if (state->body_left > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(state->body_left, bytes.size()));
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      state->body_left -= take;
      continue;
    }
    const std::size_t take = std::min<std::size_t>(state->prefix.size() - state->prefix_have, bytes.size());
    std::memcpy(state->prefix.data() + state->prefix_have, bytes.data(), take);
    state->prefix_have = static_cast<std::uint8_t>(state->prefix_have + take);
    bytes.remove_prefix(take);
    if (state->prefix_have < state->prefix.size()) continue;
    state->prefix_have = 0;
    const std::uint8_t flag = state->prefix[0];
    const std::uint32_t length = read_be32(state->prefix.data() + 1);
    if (flag == 1) {
      cut(*state, {Refusal::CompressedFlag, flag}, to_grpc);
    } else if (flag != 0) {
      cut(*state, {Refusal::BadFlag, flag}, to_grpc);
    } else if (length > limits_.max_message_bytes) {
      cut(*state, {Refusal::Oversized, length}, to_grpc);
    } else {
      pending_.append(reinterpret_cast<const char*>(state->prefix.data()), state->prefix.size());
      state->body_left = length;
    }
  }
}

void RequestScreen::end_data_frame(std::string& to_grpc) {
  StreamState* state = find_sending(frame_stream_);
  const bool was_cut = state != nullptr && state->cut;
  if (frame_end_stream_) {
    if (!was_cut) {
      // A prefix cut short by the end of the stream goes on as it came;
      // gRPC then finds the message incomplete.
      if (state != nullptr && state->prefix_have > 0) {
        pending_.append(reinterpret_cast<const char*>(state->prefix.data()), state->prefix_have);
      }
      emit_data(pending_, true, to_grpc);
    }
    if (state != nullptr) {
      // The stream counts on until gRPC's last frame; what waits now is the
      // answer.
      state->client_open = false;
      state->credit = 0;
      state->stamp = now_;
    }
  } else if (!pending_.empty()) {
    emit_data(pending_, false, to_grpc);
  }
  pending_.clear();
  phase_ = Phase::FrameHeader;
}

void RequestScreen::cut(StreamState& state, RefusalNotice notice, std::string& to_grpc) {
  if (!pending_.empty()) emit_data(pending_, false, to_grpc);
  pending_.clear();
  std::string message(1, '\0');
  append_be32(message, static_cast<std::uint32_t>(kRefusalMessageBytes));
  message += refusal_message(notice);
  emit_data(message, true, to_grpc);
  state.cut = true;
  state.body_left = 0;
  // The refusal's body is gRPC-bound data the client never sent (its prefix
  // takes the place of the client's own): gRPC will count it in its credit
  // to the client, so as much is kept back from credit, the screen's or
  // gRPC's, whichever comes first.
  debt_ += kRefusalMessageBytes;
  ++cut_streams_;
}

void RequestScreen::emit_data(std::string_view payload, bool end_stream, std::string& to_grpc) const {
  do {
    const std::size_t take = std::min(payload.size(), kMaxEmittedFrame);
    const bool last = take == payload.size();
    append_frame_header(to_grpc, take, kData, last && end_stream ? kEndStream : 0, frame_stream_);
    to_grpc.append(payload.substr(0, take));
    payload.remove_prefix(take);
  } while (!payload.empty());
}

void RequestScreen::owe(std::uint64_t bytes, StreamState* state) {
  const std::uint64_t repaid = std::min(debt_, bytes);
  debt_ -= repaid;
  connection_credit_ += bytes - repaid;
  if (state != nullptr) state->credit += bytes;
}

void RequestScreen::fail(ConnectionFault fault, std::string_view reason) {
  fault_ = fault;
  fault_reason_ = reason;
  phase_ = Phase::Faulted;
  pending_.clear();
}

RequestScreen::StreamState* RequestScreen::find(std::uint32_t stream) {
  for (StreamState& state : streams_) {
    if (state.stream == stream) return &state;
  }
  return nullptr;
}

RequestScreen::StreamState* RequestScreen::find_sending(std::uint32_t stream) {
  StreamState* state = find(stream);
  return state != nullptr && state->client_open && !state->reset ? state : nullptr;
}

void RequestScreen::release(std::uint32_t stream) {
  StreamState* state = find(stream);
  if (state == nullptr) return;
  *state = streams_.back();
  streams_.pop_back();
  if (limits_.shared_streams != nullptr) --limits_.shared_streams->open;
}

RequestScreen::~RequestScreen() {
  if (limits_.shared_streams != nullptr) limits_.shared_streams->open -= streams_.size();
}

void RequestScreen::append_own_reset(std::uint32_t stream, std::uint32_t code) {
  append_frame_header(own_frames_, 4, kRstStream, 0, stream);
  append_be32(own_frames_, code);
}

void RequestScreen::reset_stream(StreamState& state, std::string& to_grpc) {
  // gRPC cancels the call; the client hears the same.
  append_frame_header(to_grpc, 4, kRstStream, 0, state.stream);
  append_be32(to_grpc, kCancel);
  append_own_reset(state.stream, kCancel);
  state.reset = true;
  state.stamp = now_ + kResetHold;
}

bool RequestScreen::between_client_frames() const {
  // Only here may a frame of the screen's own go to gRPC: DATA is framed
  // anew by the screen, every other frame passes whole.
  switch (phase_) {
    case Phase::FrameHeader:
    case Phase::PadLength:
    case Phase::DataContent:
    case Phase::DataPadding:
    case Phase::DropFrame: return header_block_stream_ == 0;
    default: return false;
  }
}

bool RequestScreen::answer_blocked(const StreamState& state) const {
  return !state.client_open && !state.reset && (state.send_window <= 0 || connection_send_window_ <= 0);
}

std::optional<Clock::time_point> RequestScreen::next_deadline() const {
  if (phase_ == Phase::Faulted || phase_ == Phase::Preface || phase_ == Phase::Raw) return std::nullopt;
  std::optional<Clock::time_point> next;
  auto consider = [&next](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  if (unfinished_since_) consider(*unfinished_since_ + kRequestStallTimeout);
  const bool can_reset = between_client_frames();
  for (const StreamState& state : streams_) {
    if (state.reset) {
      consider(state.stamp);
    } else if (can_reset && state.client_open) {
      consider(state.stamp + kRequestStallTimeout);
    } else if (can_reset && answer_blocked(state)) {
      consider(state.stamp + kAnswerStallTimeout);
    }
  }
  return next;
}

void RequestScreen::expire(std::string& to_grpc, std::string& to_client) {
  if (phase_ == Phase::Faulted || phase_ == Phase::Preface || phase_ == Phase::Raw) return;
  if (unfinished_since_ && now_ - *unfinished_since_ >= kRequestStallTimeout) {
    return fail(ConnectionFault::TooMuch, "header block or frame not complete in time");
  }
  const bool can_reset = between_client_frames();
  for (std::size_t i = 0; i < streams_.size();) {
    StreamState& state = streams_[i];
    if (state.reset && state.stamp <= now_) {
      release(state.stream);
      continue;
    }
    if (can_reset && !state.reset &&
        ((state.client_open && now_ - state.stamp >= kRequestStallTimeout) ||
         (answer_blocked(state) && now_ - state.stamp >= kAnswerStallTimeout))) {
      reset_stream(state, to_grpc);
    }
    ++i;
  }
  flush_credit(to_client);
}

void RequestScreen::from_grpc(std::string_view bytes, std::string& to_client) {
  while (!bytes.empty()) {
    if (grpc_payload_left_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(grpc_payload_left_, bytes.size()));
      if (grpc_in_settings_) read_grpc_settings(bytes.substr(0, take));
      if (grpc_in_window_update_) {
        std::memcpy(grpc_header_.data() + 4 - grpc_payload_left_ + 5, bytes.data(), take);
      } else {
        to_client.append(bytes.substr(0, take));
      }
      bytes.remove_prefix(take);
      grpc_payload_left_ -= take;
      if (grpc_payload_left_ == 0) {
        if (grpc_in_window_update_) {
          // gRPC's credit to the client, less what the client owes for
          // refusals gRPC received in its place.
          const std::uint32_t increment = read_be32(grpc_header_.data() + 5) & 0x7fff'ffffu;
          const std::uint64_t repaid = std::min<std::uint64_t>(debt_, increment);
          debt_ -= repaid;
          if (increment > repaid) append_window_update(to_client, 0, increment - repaid);
          grpc_in_window_update_ = false;
        }
        grpc_in_settings_ = false;
        grpc_first_frame_done_ = true;
        flush_credit(to_client);
      }
      continue;
    }
    const std::size_t take = std::min(grpc_header_.size() - grpc_header_have_, bytes.size());
    std::memcpy(grpc_header_.data() + grpc_header_have_, bytes.data(), take);
    grpc_header_have_ += take;
    bytes.remove_prefix(take);
    if (grpc_header_have_ < grpc_header_.size()) continue;
    grpc_header_have_ = 0;
    grpc_frame_header(to_client);
  }
}

void RequestScreen::grpc_frame_header(std::string& to_client) {
  const std::uint32_t length = (static_cast<std::uint32_t>(grpc_header_[0]) << 16) |
                               (static_cast<std::uint32_t>(grpc_header_[1]) << 8) | grpc_header_[2];
  const std::uint8_t type = grpc_header_[3];
  const std::uint8_t flags = grpc_header_[4];
  const std::uint32_t stream = read_be32(grpc_header_.data() + 5) & 0x7fff'ffffu;
  grpc_payload_left_ = length;
  if (type == kWindowUpdate && stream == 0 && length == 4 && debt_ > 0 && grpc_first_frame_done_) {
    // Held until its increment is known (the header's last four bytes take it).
    grpc_in_window_update_ = true;
    return;
  }
  to_client.append(reinterpret_cast<const char*>(grpc_header_.data()), grpc_header_.size());
  if (stream != 0) {
    if (StreamState* state = find(stream); state != nullptr && !state->reset) {
      if (type == kData) {
        state->send_window -= length;
        connection_send_window_ -= length;
      }
      if (!state->client_open) state->stamp = now_;  // the answer moved
    } else if (type == kData) {
      connection_send_window_ -= length;
    }
    // gRPC's last frame on a stream: the call is over and its place free.
    if (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream) != 0)) release(stream);
  }
  grpc_in_settings_ = type == kSettings && stream == 0 && (flags & kAck) == 0;
  grpc_setting_have_ = 0;
  if (length == 0) {
    grpc_in_settings_ = false;
    grpc_first_frame_done_ = true;
    flush_credit(to_client);
  }
}

void RequestScreen::read_grpc_settings(std::string_view payload) {
  // Settings are 6-byte entries: a 16-bit identifier and a 32-bit value.
  for (const char byte : payload) {
    grpc_setting_[grpc_setting_have_++] = static_cast<std::uint8_t>(byte);
    if (grpc_setting_have_ < grpc_setting_.size()) continue;
    grpc_setting_have_ = 0;
    const auto id = static_cast<std::uint16_t>((grpc_setting_[0] << 8) | grpc_setting_[1]);
    const std::uint32_t value = read_be32(grpc_setting_.data() + 2);
    // The larger size is allowed as soon as gRPC has said it: a client may
    // use it once it has read it, which can come before gRPC sees the ack.
    if (id == kSettingMaxFrameSize && value >= kSmallestMaxFrame && value <= kLargestMaxFrame) {
      max_frame_bytes_ = std::max(max_frame_bytes_, value);
    }
  }
}

void RequestScreen::flush_credit(std::string& to_client) {
  // Only between gRPC's frames, and never before its settings frame, which
  // must open the connection.
  if (!grpc_first_frame_done_ || grpc_header_have_ != 0 || grpc_payload_left_ != 0) return;
  if (connection_credit_ > 0) append_window_update(to_client, 0, connection_credit_);
  connection_credit_ = 0;
  for (StreamState& state : streams_) {
    if (state.credit == 0) continue;
    if (state.client_open && !state.reset) append_window_update(to_client, state.stream, state.credit);
    state.credit = 0;
  }
  to_client += own_frames_;
  own_frames_.clear();
}

void RequestScreen::append_goaway(std::string& to_client, std::uint32_t code) const {
  if (grpc_header_have_ != 0 || grpc_payload_left_ != 0) return;
  // A server's first frame must be its settings.
  if (!grpc_first_frame_done_) append_frame_header(to_client, 0, kSettings, 0, 0);
  append_frame_header(to_client, 8, kGoaway, 0, 0);
  append_be32(to_client, last_passed_);
  append_be32(to_client, code);
}

}  // namespace front
