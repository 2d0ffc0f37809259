#include "front/request_screen.hpp"

#include <algorithm>
#include <cstring>
#include <random>

namespace front {
namespace {

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPushPromise = 0x5,
                       kGoaway = 0x7, kWindowUpdate = 0x8, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
constexpr std::uint16_t kSettingMaxFrameSize = 0x5;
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
        const std::size_t take = std::min<std::size_t>(frame_left_, bytes.size());
        to_grpc.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == 0) phase_ = Phase::FrameHeader;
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
        owe(1, find(frame_stream_));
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
        owe(take, find(frame_stream_));
        bytes.remove_prefix(take);
        frame_left_ -= static_cast<std::uint32_t>(take);
        if (frame_left_ == 0) end_data_frame(to_grpc);
        break;
      }
      case Phase::Faulted: break;
    }
  }
  // Content of a frame still arriving goes on at once rather than after the
  // whole frame.
  if ((phase_ == Phase::DataContent || phase_ == Phase::DataPadding) && !pending_.empty()) {
    emit_data(pending_, false, to_grpc);
    pending_.clear();
  }
}

void RequestScreen::begin_frame(std::string& to_grpc) {
  const std::uint32_t length =
      (static_cast<std::uint32_t>(header_[0]) << 16) | (static_cast<std::uint32_t>(header_[1]) << 8) | header_[2];
  const std::uint8_t type = header_[3];
  const std::uint8_t flags = header_[4];
  const std::uint32_t stream = read_be32(header_.data() + 5) & 0x7fff'ffffu;
  if (length > max_frame_bytes_) return fail(ConnectionFault::FrameSize, "frame larger than the maximum frame size");
  // A header block is HEADERS (or PUSH_PROMISE) and the CONTINUATION frames
  // that follow it at once on the same stream, nothing in between.
  if (header_block_stream_ != 0 && (type != kContinuation || stream != header_block_stream_)) {
    return fail(ConnectionFault::Protocol, "header block interrupted");
  }
  if (header_block_stream_ == 0 && type == kContinuation) {
    return fail(ConnectionFault::Protocol, "CONTINUATION without a header block");
  }
  frame_left_ = length;
  frame_stream_ = stream;
  if (type == kData) return begin_data_frame(length, flags, to_grpc);

  if (type == kHeaders || type == kPushPromise || type == kContinuation) {
    header_block_bytes_ = (type == kContinuation ? header_block_bytes_ : 0) + length;
    if (header_block_bytes_ > limits_.max_header_block_bytes) {
      return fail(ConnectionFault::TooMuch, "header block larger than the bound");
    }
    header_block_stream_ = (flags & kEndHeaders) != 0 ? 0 : stream;
  }
  if (type == kHeaders && stream != 0 && !open_stream(stream, (flags & kEndStream) != 0)) return;
  if (type == kRstStream) forget(stream);
  to_grpc.append(reinterpret_cast<const char*>(header_.data()), header_.size());
  phase_ = length == 0 ? Phase::FrameHeader : Phase::Passthrough;
}

bool RequestScreen::open_stream(std::uint32_t stream, bool end_stream) {
  if (stream <= highest_stream_) {
    // Trailers on an open stream end the client's side of it.
    if (end_stream) forget(stream);
    return true;
  }
  // A stream the client ends with its headers sends no DATA: nothing to keep.
  if (!end_stream && streams_.size() >= limits_.max_open_streams) {
    fail(ConnectionFault::TooMuch, "more streams open than allowed");
    return false;
  }
  StreamBudget* shared = limits_.shared_streams;
  if (!end_stream && shared != nullptr && shared->open >= shared->limit) {
    fail(ConnectionFault::TooMuch, "more streams open on all connections than allowed");
    return false;
  }
  highest_stream_ = stream;
  if (end_stream) return true;
  streams_.push_back(MessageState{.stream = stream});
  if (shared != nullptr) ++shared->open;
  return true;
}

void RequestScreen::begin_data_frame(std::uint32_t length, std::uint8_t flags, std::string& to_grpc) {
  if (frame_stream_ == 0 || frame_stream_ > highest_stream_) {
    return fail(ConnectionFault::Protocol, "DATA on a stream never opened");
  }
  if (find(frame_stream_) == nullptr) {
    // The stream has ended (the client ended or reset it, or gRPC closed
    // it): nothing on it can reach a call any more.
    phase_ = length == 0 ? Phase::FrameHeader : Phase::DropFrame;
    return;
  }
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
  MessageState* state = find(frame_stream_);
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
  const MessageState* state = find(frame_stream_);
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
    forget(frame_stream_);
  } else if (!pending_.empty()) {
    emit_data(pending_, false, to_grpc);
  }
  pending_.clear();
  phase_ = Phase::FrameHeader;
}

void RequestScreen::cut(MessageState& state, RefusalNotice notice, std::string& to_grpc) {
  if (!pending_.empty()) emit_data(pending_, false, to_grpc);
  pending_.clear();
  std::string message(1, '\0');
  append_be32(message, static_cast<std::uint32_t>(kRefusalMessageBytes));
  message += refusal_message(notice);
  emit_data(message, true, to_grpc);
  state.cut = true;
  state.body_left = 0;
  // The refusal's body is gRPC-bound data the client never sent; its prefix
  // takes the place of the client's own.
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

void RequestScreen::owe(std::uint64_t bytes, MessageState* state) {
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

RequestScreen::MessageState* RequestScreen::find(std::uint32_t stream) {
  for (MessageState& state : streams_) {
    if (state.stream == stream) return &state;
  }
  return nullptr;
}

void RequestScreen::forget(std::uint32_t stream) {
  MessageState* state = find(stream);
  if (state == nullptr) return;
  *state = streams_.back();
  streams_.pop_back();
  if (limits_.shared_streams != nullptr) --limits_.shared_streams->open;
}

RequestScreen::~RequestScreen() {
  if (limits_.shared_streams != nullptr) limits_.shared_streams->open -= streams_.size();
}

void RequestScreen::from_grpc(std::string_view bytes, std::string& to_client) {
  while (!bytes.empty()) {
    if (grpc_payload_left_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(grpc_payload_left_, bytes.size()));
      if (grpc_in_settings_) read_grpc_settings(bytes.substr(0, take));
      to_client.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      grpc_payload_left_ -= take;
      if (grpc_payload_left_ == 0) {
        grpc_in_settings_ = false;
        grpc_first_frame_done_ = true;
        flush_credit(to_client);
      }
      continue;
    }
    const std::size_t take = std::min(grpc_header_.size() - grpc_header_have_, bytes.size());
    std::memcpy(grpc_header_.data() + grpc_header_have_, bytes.data(), take);
    to_client.append(bytes.substr(0, take));
    grpc_header_have_ += take;
    bytes.remove_prefix(take);
    if (grpc_header_have_ < grpc_header_.size()) continue;
    grpc_header_have_ = 0;
    const std::uint32_t length = (static_cast<std::uint32_t>(grpc_header_[0]) << 16) |
                                 (static_cast<std::uint32_t>(grpc_header_[1]) << 8) | grpc_header_[2];
    const std::uint8_t type = grpc_header_[3];
    const std::uint8_t flags = grpc_header_[4];
    const std::uint32_t stream = read_be32(grpc_header_.data() + 5) & 0x7fff'ffffu;
    // Once gRPC has ended a stream nothing the client still sends on it
    // matters; forgetting it keeps the table as small as gRPC's own.
    if (stream != 0 && (type == kRstStream || ((type == kHeaders || type == kData) && (flags & kEndStream) != 0))) {
      forget(stream);
    }
    grpc_in_settings_ = type == kSettings && stream == 0 && (flags & kAck) == 0;
    grpc_setting_have_ = 0;
    grpc_payload_left_ = length;
    if (length == 0) {
      grpc_in_settings_ = false;
      grpc_first_frame_done_ = true;
      flush_credit(to_client);
    }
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
  for (MessageState& state : streams_) {
    if (state.credit == 0) continue;
    append_window_update(to_client, state.stream, state.credit);
    state.credit = 0;
  }
}

void RequestScreen::append_goaway(std::string& to_client) const {
  if (grpc_header_have_ != 0 || grpc_payload_left_ != 0) return;
  // A server's first frame must be its settings.
  if (!grpc_first_frame_done_) append_frame_header(to_client, 0, kSettings, 0, 0);
  append_frame_header(to_client, 8, kGoaway, 0, 0);
  append_be32(to_client, highest_stream_);
  append_be32(to_client, static_cast<std::uint32_t>(fault_));
}

}  // namespace front
