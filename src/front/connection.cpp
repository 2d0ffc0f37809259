#include "front/connection.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "front/grpc_wire.hpp"

namespace front {
namespace {

// nghttp2's own reset limiter, as a backstop behind the front's count of
// quick resets: tokens enough that no client resetting calls it held for a
// while (100 calls with 0.1 s deadlines, over and over) ever runs out.
constexpr std::uint64_t kResetBurst = 10'000;
constexpr std::uint64_t kResetsPerSecond = 1'000;
// CONTINUATION frames after one HEADERS; with 16 KiB frames a header block
// is read in at most 144 KiB.
constexpr std::size_t kMaxContinuations = 8;
// SETTINGS entries per frame and acknowledgements (SETTINGS, PING) queued;
// nghttp2 closes a connection that passes either.
constexpr std::size_t kMaxSettings = 32;
constexpr std::size_t kMaxOutboundAck = 100;
// The HPACK table for headers we send; the client's own table is the 4 KiB
// default.
constexpr std::size_t kDeflateTableBytes = 4096;
// Window updates smaller than this wait until the client runs short.
constexpr std::int64_t kMinWindowUpdate = 16 * 1024;

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// grpc-status and, when there is one, grpc-message: what every end of a
// call carries, in its trailers or alone.
struct StatusFields {
  explicit StatusFields(const CallStatus& status)
      : code(std::to_string(static_cast<int>(status.code))), message(percent_encode(status.message)) {}
  void append_to(std::vector<nghttp2_nv>& fields) const {
    fields.push_back(header("grpc-status", code));
    if (!message.empty()) fields.push_back(header("grpc-message", message));
  }
  std::string code;
  std::string message;
};

struct Callbacks {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  ~Callbacks() {
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_option_del(option);
  }
};

}  // namespace

std::size_t connection_request_bound(const FrontLimits& limits) {
  if (limits.connection_request_bytes != 0) return limits.connection_request_bytes;
  return static_cast<std::size_t>(limits.max_request_bytes) +
         std::size_t{limits.max_concurrent_streams} * kStreamWindowBytes + kFloorWindowBytes;
}

Connection::Connection(FrontShared& shared, std::uint64_t id, Clock::time_point now)
    : shared_(shared),
      id_(id),
      answers_(std::make_shared<std::atomic<std::size_t>>(0)),
      now_(now),
      preface_deadline_(now + shared.limits.preface_timeout),
      idle_since_(now) {
  const FrontLimits& limits = shared_.limits;
  connection_bound_ = connection_request_bound(limits);
  Callbacks c;
  if (nghttp2_session_callbacks_new(&c.callbacks) != 0 || nghttp2_option_new(&c.option) != 0) return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(c.callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(c.callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(c.callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c.callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(c.callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(c.callbacks, on_frame_send);
  nghttp2_option_set_no_auto_window_update(c.option, 1);
  nghttp2_option_set_no_closed_streams(c.option, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(c.option, kDeflateTableBytes);
  nghttp2_option_set_max_settings(c.option, kMaxSettings);
  nghttp2_option_set_max_outbound_ack(c.option, kMaxOutboundAck);
  nghttp2_option_set_stream_reset_rate_limit(c.option, kResetBurst, kResetsPerSecond);
  nghttp2_option_set_max_continuations(c.option, kMaxContinuations);
  if (nghttp2_session_server_new2(&session_, c.callbacks, this, c.option) != 0) {
    session_ = nullptr;
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindowBytes)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_list_bytes)},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    nghttp2_session_del(session_);
    session_ = nullptr;
    return;
  }
  update_reservation();
  flush();
}

Connection::~Connection() {
  cancel_calls();
  shared_.open_streams -= std::min(shared_.open_streams, streams_.size());
  streams_.clear();
  held_ = 0;
  window_ = 0;
  update_reservation();
  shared_.answers->give_back(*answers_, answer_in_out_);
  nghttp2_session_del(session_);
}

// ---- input ----

void Connection::receive(std::string_view bytes, Clock::time_point now) {
  if (done_ || closing_ || session_ == nullptr) return;
  now_ = now;
  received_ += bytes.size();
  try {
    const ssize_t used = session_receive(bytes);
    if (used == NGHTTP2_ERR_FLOODED || used == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
      // A flood nghttp2 refuses ends the session without telling the
      // client why; it is told, as for any other excess.
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      fail(nghttp2_strerror(static_cast<int>(used)));
    } else if (used < 0) {
      // Bad preface bytes, no memory: what nghttp2 queued still goes out.
      fail(used == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? "not HTTP/2" : nghttp2_strerror(static_cast<int>(used)));
    }
    // Frames of padding alone reach no data callback, yet take window.
    sync_window();
    update_reservation();
    grant_window();
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
  flush();
}

ssize_t Connection::session_receive(std::string_view bytes) {
  // A stock gRPC client whose call's deadline passes while the call waits
  // for a free stream may reset the stream id it had set aside without
  // having sent its HEADERS. HTTP/2 makes that a connection error, and
  // nghttp2 would end every other call on the connection for it; the reset
  // of a stream never opened has nothing to end, so it is dropped here.
  // Only frame headers are read: every other byte goes to nghttp2 as it
  // came, and the preface, which is no frame, before the first header.
  constexpr std::size_t kFrameHeaderBytes = 9;
  constexpr std::uint8_t kHeadersType = 0x1;
  constexpr std::uint8_t kRstStreamType = 0x3;
  const auto feed = [&](std::string_view piece) -> ssize_t {
    if (piece.empty()) return 0;
    return nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  };
  std::size_t at = 0;
  const std::size_t before = received_ - bytes.size();
  if (before < NGHTTP2_CLIENT_MAGIC_LEN) {
    at = std::min(bytes.size(), NGHTTP2_CLIENT_MAGIC_LEN - before);
    if (const ssize_t rv = feed(bytes.substr(0, at)); rv < 0) return rv;
  }
  while (at < bytes.size()) {
    if (frame_left_ > 0) {
      const std::size_t n = std::min<std::size_t>(frame_left_, bytes.size() - at);
      if (!drop_frame_) {
        if (const ssize_t rv = feed(bytes.substr(at, n)); rv < 0) return rv;
      }
      at += n;
      frame_left_ -= static_cast<std::uint32_t>(n);
      continue;
    }
    const std::size_t n = std::min(kFrameHeaderBytes - frame_header_.size(), bytes.size() - at);
    frame_header_.append(bytes.substr(at, n));
    at += n;
    if (frame_header_.size() < kFrameHeaderBytes) break;
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<std::uint8_t>(frame_header_[i]));
    };
    frame_left_ = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    const std::uint32_t type = byte(3);
    const std::uint32_t stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fff'ffffu;
    if (type == kHeadersType) highest_opened_ = std::max(highest_opened_, stream);
    drop_frame_ = type == kRstStreamType && frame_left_ == 4 && stream % 2 == 1 && stream > highest_opened_;
    if (!drop_frame_) {
      if (const ssize_t rv = feed(frame_header_); rv < 0) return rv;
    }
    frame_header_.clear();
  }
  return 0;
}

void Connection::sync_window() {
  // What the client may still send, as nghttp2 counts it: DATA frames
  // whole, padding with the data. Counting the data alone, the front would
  // believe the client had window it had spent on padding, and stop giving
  // any while the client waits for it.
  const std::int32_t left = nghttp2_session_get_local_window_size(session_);
  if (left >= 0) window_ = left;
}

void Connection::client_gone(std::string_view reason) {
  finish_now(reason);
}

void Connection::on_posted(const Posted& posted, Clock::time_point now) {
  if (done_) return;
  now_ = now;
  Stream* stream = find(posted.stream);
  if (stream == nullptr) return;
  switch (posted.kind) {
    case Posted::Kind::Release: release(*stream, posted.bytes); break;
    case Posted::Kind::Answer: answer_posted(*stream, now); break;
  }
  flush();
}

Connection::Stream* Connection::find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

bool Connection::may_open_stream() const {
  // Once half the server's streams are open, a connection already holding
  // its fair share gets no more, and the last quarter goes only to
  // connections holding none: however many connections one client opens,
  // a newcomer still finds a stream. Honest clients stay far below half.
  const std::size_t total = shared_.limits.max_streams_total;
  const std::size_t open = shared_.open_streams;
  const std::size_t mine = streams_.size();
  if (open >= total) return false;
  if (open >= total - total / 4) return mine == 0;
  if (open >= total / 2) return mine < kFairShareStreams;
  return true;
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const std::int32_t id = frame->hd.stream_id;
  if (!self.may_open_stream()) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  try {
    Stream& stream = self.streams_[id];
    stream.id = id;
    stream.opened = self.now_;
    stream.request_progress = self.now_;
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  ++self.shared_.open_streams;
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                          std::size_t name_length, const std::uint8_t* value, std::size_t value_length, std::uint8_t,
                          void* user) {
  auto& self = *static_cast<Connection*>(user);
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: each field's name and
  // value and 32 bytes.
  stream->header_bytes += name_length + value_length + 32;
  if (stream->header_bytes > self.shared_.limits.max_header_list_bytes) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_length);
  const std::string_view v(reinterpret_cast<const char*>(value), value_length);
  try {
    if (n == ":method") {
      stream->method = v;
    } else if (n == ":path") {
      stream->path = v;
    } else if (n == "content-type") {
      stream->content_type = v;
    } else if (n == "grpc-encoding") {
      stream->encoding = v;
    } else if (n == "grpc-timeout") {
      stream->timeout = v;
    }
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Connection*>(user);
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  try {
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.headers_done(*stream);
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.request_ended(*stream);
        break;
      case NGHTTP2_DATA:
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.request_ended(*stream);
        break;
      default: break;
    }
  } catch (...) {
    // Out of memory, or the handler broke its promise not to throw: no
    // exception may cross nghttp2's C frames, and the connection is dropped.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t length, void* user) {
  auto& self = *static_cast<Connection*>(user);
  self.sync_window();
  Stream* stream = self.find(id);
  // A body being read gets its stream's window from grant_window(); any
  // other stream's bytes are dropped, and its window is given back as
  // nghttp2 sees fit.
  if (stream == nullptr || stream->phase != Phase::Body) nghttp2_session_consume_stream(session, id, length);
  if (stream == nullptr) {
    self.update_reservation();
    self.grant_window();
    return 0;
  }
  try {
    self.request_data(*stream, data, length);
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  self.update_reservation();
  self.grant_window();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& self = *static_cast<Connection*>(user);
  const auto it = self.streams_.find(id);
  if (it == self.streams_.end()) return 0;
  Stream& stream = it->second;
  // A call the client did not see end (a reset, a closing connection) is
  // cancelled, so that its work stops.
  if (stream.call && !stream.end_sent) stream.call->cancel();
  if (!stream.end_sent && !self.closing_) self.count_reset(stream);
  self.held_ -= std::min(self.held_, stream.held);
  self.streams_.erase(it);
  --self.shared_.open_streams;
  if (self.streams_.empty()) self.idle_since_ = self.now_;
  self.update_reservation();
  self.grant_window();
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& self = *static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = self.find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  stream->headers_sent = true;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  stream->end_sent = true;
  // The answer is complete while the client still sends: it is asked to
  // stop without error.
  if (!stream->remote_ended) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

// ---- requests ----

void Connection::headers_done(Stream& stream) {
  if (stream.phase != Phase::Headers) return;
  stream.phase = Phase::Body;
  stream.request_progress = now_;
  screen_headers(stream);
  // The fields are not needed from here on, but for the path of a call still
  // to start: each stream could otherwise keep 16 KiB of them, and 20,000
  // streams 300 MiB.
  std::string().swap(stream.method);
  std::string().swap(stream.content_type);
  std::string().swap(stream.encoding);
  std::string().swap(stream.timeout);
  if (stream.phase == Phase::Dropping) std::string().swap(stream.path);
}

void Connection::screen_headers(Stream& stream) {
  if (stream.method != "POST") return refuse(stream, StatusCode::Unimplemented, "method must be POST");
  if (!std::string_view(stream.content_type).starts_with("application/grpc")) {
    return refuse(stream, StatusCode::Unimplemented, "content-type must be application/grpc");
  }
  if (!shared_.handler->knows(stream.path)) return refuse(stream, StatusCode::Unimplemented, "");
  // No compression is supported: the client is told so, and which encoding
  // it may use instead.
  if (!stream.encoding.empty() && stream.encoding != "identity") {
    return refuse(stream, StatusCode::Unimplemented,
                  "Content is compressed with `" + stream.encoding + "` which isn't supported", kAcceptIdentity);
  }
  if (!stream.timeout.empty()) {
    if (const auto timeout = parse_grpc_timeout(stream.timeout)) {
      const auto left = Clock::time_point::max() - now_;
      stream.deadline =
          *timeout >= left ? Clock::time_point::max() : now_ + std::chrono::duration_cast<Clock::duration>(*timeout);
    }
  }
}

void Connection::request_data(Stream& stream, const std::uint8_t* data, std::size_t length) {
  // A dropped body's bytes are never held; the window they took is given
  // again as any other.
  if (stream.phase != Phase::Body || length == 0) return;
  // Only payload bytes are progress: empty and padding-only frames are not.
  stream.request_progress = now_;
  stream.held += length;
  held_ += length;
  const std::uint64_t limit = shared_.limits.max_request_bytes;
  while (length > 0) {
    if (!stream.in_body) {
      const std::size_t n = std::min<std::size_t>(length, kMessagePrefixBytes - stream.prefix_have);
      std::copy_n(data, n, stream.prefix.begin() + stream.prefix_have);
      stream.prefix_have = static_cast<std::uint8_t>(stream.prefix_have + n);
      data += n;
      length -= n;
      if (stream.prefix_have < kMessagePrefixBytes) return;
      stream.prefix_have = 0;
      const std::uint8_t flag = stream.prefix[0];
      const std::uint64_t declared = (std::uint64_t{stream.prefix[1]} << 24) | (std::uint64_t{stream.prefix[2]} << 16) |
                                     (std::uint64_t{stream.prefix[3]} << 8) | stream.prefix[4];
      if (flag == 1) {
        return refuse(stream, StatusCode::Internal,
                      "protocol error: received message with compressed-flag but no grpc-encoding was specified");
      }
      if (flag != 0) {
        return refuse(stream, StatusCode::Internal,
                      "protocol error: received message with compressed-flag " + std::to_string(flag));
      }
      // Each message costs a string besides its bytes: empty messages, five
      // bytes each on the wire, would otherwise hold six times that here.
      if (stream.messages.size() >= shared_.limits.max_request_messages) {
        return refuse(stream, StatusCode::ResourceExhausted,
                      "more than " + std::to_string(shared_.limits.max_request_messages) + " request messages");
      }
      const std::uint64_t total = stream.message_bytes + declared;
      if (total > limit) {
        return refuse(stream, StatusCode::OutOfRange,
                      "Error, message length too large: found " + std::to_string(total) +
                          " bytes, the limit is: " + std::to_string(limit) + " bytes");
      }
      stream.message_bytes = total;
      stream.body_left = declared;
      stream.in_body = true;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, stream.body_left));
    if (stream.current.capacity() - stream.current.size() < n) {
      // Doubling, as the string would, but never past the length declared:
      // a message just over 2 MiB holds its bytes, not the 4 MiB doubling
      // ends at. A fresh string, since reserve() itself would double.
      const auto declared_total = static_cast<std::size_t>(stream.current.size() + stream.body_left);
      std::string grown;
      grown.reserve(std::min(declared_total, std::max(2 * stream.current.capacity(), stream.current.size() + n)));
      grown.append(stream.current);
      stream.current.swap(grown);
    }
    stream.current.append(reinterpret_cast<const char*>(data), n);
    data += n;
    length -= n;
    stream.body_left -= n;
    if (stream.body_left == 0) {
      stream.messages.push_back(std::move(stream.current));
      stream.current = std::string();
      stream.in_body = false;
    }
  }
}

void Connection::request_ended(Stream& stream) {
  stream.remote_ended = true;
  if (stream.phase != Phase::Body) return;
  if (stream.in_body || stream.prefix_have > 0) {
    return refuse(stream, StatusCode::Internal, "protocol error: the request ended inside a message");
  }
  stream.phase = Phase::Running;
  CallLink link{shared_.mailbox, id_, stream.id, shared_.answers, answers_};
  stream.call =
      std::make_shared<StreamCall>(std::move(stream.path), std::move(stream.messages), stream.held, std::move(link));
  stream.messages.clear();
  shared_.handler->start(stream.call);
}

void Connection::refuse(Stream& stream, StatusCode code, std::string message, Trailer extra) {
  stream.phase = Phase::Dropping;
  stream.current = std::string();
  stream.messages.clear();
  release(stream, stream.held);
  submit_trailers_only(stream, CallStatus{code, std::move(message)}, extra);
}

void Connection::release(Stream& stream, std::size_t bytes) {
  bytes = std::min(bytes, stream.held);
  stream.held -= bytes;
  held_ -= std::min(held_, bytes);
  update_reservation();
  grant_window();
}

void Connection::count_reset(const Stream& stream) {
  // A stream ending before its answer, which the server held only briefly
  // and had not yet answered on the wire (HEADERS and RST_STREAM in one go
  // among them), is what a rapid-reset attack makes; a client giving up on a
  // call it waited for is not counted. Counted when the stream closes, not
  // on the client's RST_STREAM: a stream error the client provokes (a window
  // past 2^31-1 on the stream) has nghttp2 reset the stream, and cancels the
  // call, just as well.
  const FrontLimits& limits = shared_.limits;
  if (stream.headers_sent || now_ - stream.opened >= limits.quick_reset_age) return;
  if (now_ - reset_window_start_ >= limits.reset_window) {
    reset_window_start_ = now_;
    quick_resets_ = 0;
  }
  if (++quick_resets_ > limits.max_quick_resets && !rapid_reset_) {
    rapid_reset_ = true;
    end_reason_ = "rapid reset";
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

// ---- request flow control ----

void Connection::update_reservation() {
  const std::size_t now_reserved = held_ + static_cast<std::size_t>(std::max<std::int64_t>(window_, 0));
  shared_.request_reserved = shared_.request_reserved - std::min(shared_.request_reserved, reserved_) + now_reserved;
  reserved_ = now_reserved;
}

std::int64_t Connection::stream_window(std::int32_t id) const {
  return session_ == nullptr ? 0 : nghttp2_session_get_stream_local_window_size(session_, id);
}

std::uint64_t Connection::grant_stream_windows() {
  // Stream windows decide which requests the connection window serves.
  // The oldest request being read may always send the rest of its message:
  // room for all it may still send is kept for it. Another stream gets more
  // than its window only while that room, the windows open on every stream
  // and the initial window of each stream still to come fit the bound, in
  // the order the streams came; the rest wait with what they have, and the
  // client cannot spend the connection window on messages that cannot end.
  const FrontLimits& limits = shared_.limits;
  constexpr auto kMaxWindow = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max());
  constexpr auto kStreamWindow = static_cast<std::int64_t>(kStreamWindowBytes);
  const Stream* oldest = nullptr;
  std::uint64_t committed = held_;
  for (const auto& [id, stream] : streams_) {
    if (stream.phase != Phase::Body) continue;
    if (oldest == nullptr) {
      oldest = &stream;
      // Its messages up to the limit, and a prefix for each.
      committed += limits.max_request_bytes - std::min(limits.max_request_bytes, stream.message_bytes) +
                   (stream.in_body ? stream.body_left : 0) + kMessagePrefixBytes * (limits.max_request_messages + 1);
    } else {
      committed += static_cast<std::uint64_t>(std::max<std::int64_t>(stream_window(id), 0));
    }
  }
  if (streams_.size() < limits.max_concurrent_streams) {
    committed += (limits.max_concurrent_streams - streams_.size()) * kStreamWindowBytes;
  }
  std::uint64_t due = 0;
  bool waiting = false;  // an older stream waits for room: the younger wait behind it
  for (auto& [id, stream] : streams_) {
    if (stream.phase != Phase::Body) continue;
    const std::int64_t window = stream_window(id);
    const auto need = static_cast<std::int64_t>(stream.in_body ? std::min<std::uint64_t>(stream.body_left, kMaxWindow)
                                                               : 5u - stream.prefix_have);
    // Half a stream window beyond the message, for padding and the next
    // prefix: one update per message, not one per padded frame.
    const std::int64_t target =
        std::min(std::max(kStreamWindow, need + kStreamWindow / 2), kMaxWindow + std::min<std::int64_t>(window, 0));
    std::int64_t open = window;
    // Small top-ups wait until the stream runs short, as for the connection.
    if (window < need || (window < target && target - window >= kStreamWindow / 2)) {
      const std::int64_t more = target - std::max<std::int64_t>(window, 0);
      const bool is_oldest = &stream == oldest;
      if (is_oldest || (!waiting && committed + static_cast<std::uint64_t>(more) <= connection_bound_)) {
        if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, static_cast<std::int32_t>(target - window)) ==
            0) {
          if (!is_oldest) committed += static_cast<std::uint64_t>(more);
          // A stream that could send nothing was waiting, not stalled: its
          // time starts now.
          if (window <= 0) stream.request_progress = now_;
          open = target;
        }
      } else if (window < need) {
        waiting = true;
      }
    }
    if (stream.in_body)
      due += std::min<std::uint64_t>(stream.body_left, static_cast<std::uint64_t>(std::max<std::int64_t>(open, 0)));
  }
  return due;
}

void Connection::grant_window() {
  if (session_ == nullptr || closing_ || done_) return;
  // The window a connection should have open: 64 KiB, plus what the
  // messages under way may still send on their streams, within the
  // connection's bound.
  const std::uint64_t due = grant_stream_windows();
  const std::size_t room = connection_bound_ > held_ ? connection_bound_ - held_ : 0;
  // HTTP/2 windows end at 2^31-1, whatever bound the limits set.
  const auto want = static_cast<std::int64_t>(
      std::min<std::uint64_t>({room, kFloorWindowBytes + due, std::numeric_limits<std::int32_t>::max()}));
  if (window_ >= want) return;
  std::int64_t grant = want - window_;
  if (window_ > 0 && grant < std::min<std::int64_t>(want / 2, kMinWindowUpdate)) return;
  const std::size_t budget = shared_.limits.request_budget_bytes;
  if (shared_.request_reserved + static_cast<std::size_t>(grant) > budget) {
    // Short of budget: only the 64 KiB every connection has, less what it
    // holds; the connections holding most wait for others to finish.
    const std::size_t floor_room = kFloorWindowBytes > reserved_ ? kFloorWindowBytes - reserved_ : 0;
    const std::size_t open_room = budget > shared_.request_reserved ? budget - shared_.request_reserved : 0;
    grant = std::min<std::int64_t>(grant, static_cast<std::int64_t>(std::max(floor_room, open_room)));
  }
  if (grant <= 0) return;
  if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(grant)) != 0) return;
  window_ += grant;
  update_reservation();
}

// ---- answers ----

void Connection::submit_trailers_only(Stream& stream, const CallStatus& status, Trailer extra) {
  const StatusFields fields(status);
  std::vector<nghttp2_nv> headers{header(":status", "200"), header("content-type", "application/grpc")};
  fields.append_to(headers);
  if (!extra.name.empty()) headers.push_back(header(extra.name, extra.value));
  stream.response_submitted = true;
  stream.end_submitted = true;
  if (nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Connection::submit_answer_start(Stream& stream) {
  const nghttp2_nv headers[] = {header(":status", "200"), header("content-type", "application/grpc")};
  nghttp2_data_provider provider{};
  provider.read_callback = read_answer;
  stream.response_submitted = true;
  if (nghttp2_submit_response(session_, stream.id, headers, std::size(headers), &provider) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    if (stream.call) stream.call->cancel();
  }
}

void Connection::answer_posted(Stream& stream, Clock::time_point now) {
  if (!stream.call) return;
  stream.call->answer_seen();
  if (stream.end_submitted) return;
  if (stream.answer_idle && stream.call->queued_bytes() > 0) {
    stream.answer_idle = false;
    stream.answer_since = now;
  }
  if (!stream.response_submitted) {
    const auto ended = stream.call->ended();
    if (ended && !stream.call->sent_any()) {
      submit_trailers_only(stream, *ended);
      drained_.push_back(stream.call);
    } else if (ended || stream.call->queued_bytes() > 0) {
      submit_answer_start(stream);
    }
  } else if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
}

ssize_t Connection::read_answer(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* user) {
  auto& self = *static_cast<Connection*>(user);
  Stream* stream = self.find(id);
  if (stream == nullptr || !stream->call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  auto end_with = [&](const CallStatus& status) -> ssize_t {
    const StatusFields fields(status);
    std::vector<nghttp2_nv> trailers;
    fields.append_to(trailers);
    *flags = NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    stream->end_submitted = true;
    if (nghttp2_submit_trailer(session, id, trailers.data(), trailers.size()) != 0) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  };
  try {
    if (stream->own_status) return end_with(*stream->own_status);
    std::size_t taken = 0;
    const std::size_t copied = stream->call->pull(buffer, length, taken);
    if (copied > 0) {
      stream->answer_since = self.now_;
      self.answer_in_out_ += copied;
      if (taken > 0) self.drained_.push_back(stream->call);
      return static_cast<ssize_t>(copied);
    }
    stream->answer_idle = true;
    if (const auto ended = stream->call->ended()) {
      self.drained_.push_back(stream->call);
      return end_with(*ended);
    }
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  } catch (const std::bad_alloc&) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

std::optional<std::pair<Connection::Clock::time_point, std::int32_t>> Connection::longest_stalled_answer(
    Clock::time_point now, Clock::duration min_stall) const {
  std::optional<std::pair<Clock::time_point, std::int32_t>> best;
  for (const auto& [id, stream] : streams_) {
    if (!stream.call || stream.end_submitted || stream.answer_idle || now - stream.answer_since < min_stall) continue;
    if (stream.call->queued_bytes() == 0) continue;
    if (!best || stream.answer_since < best->first) best = std::make_pair(stream.answer_since, id);
  }
  return best;
}

void Connection::cancel_stream(std::int32_t id) {
  Stream* stream = find(id);
  if (stream == nullptr || done_) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  stream->end_submitted = true;
  if (stream->call) stream->call->cancel();
  flush();
}

// ---- output and time ----

void Connection::flush() {
  if (session_ == nullptr || done_) return;
  try {
    while (out_.size() - out_sent_ < kOutputBytes) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail(nghttp2_strerror(static_cast<int>(n)));
        finish_now(end_reason_);
        return;
      }
      if (n == 0) break;
      if (out_sent_ == out_.size()) {
        out_.clear();
        out_sent_ = 0;
        output_stalled_since_ = now_;
      }
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
  // Hooks run only now, outside nghttp2: they may call back into their call.
  std::vector<std::shared_ptr<StreamCall>> drained;
  drained.swap(drained_);
  for (const auto& call : drained) call->run_drained();
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) start_closing();
  if (closing_ && out_sent_ == out_.size()) finish_now(end_reason_);
}

void Connection::written(std::size_t bytes, Clock::time_point now) {
  now_ = now;
  out_sent_ += bytes;
  const std::size_t answer_bytes = std::min(bytes, answer_in_out_);
  answer_in_out_ -= answer_bytes;
  shared_.answers->give_back(*answers_, answer_bytes);
  if (bytes > 0) output_stalled_since_ = now;
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
    // Between writes a connection keeps no more than its output bound, and
    // nothing once no stream is open: 4,096 connections may idle for minutes.
    if (out_.capacity() > kOutputBytes || streams_.empty()) std::string().swap(out_);
  }
  flush();
}

bool Connection::wants_read() const {
  return !done_ && !closing_ && session_ != nullptr && out_.size() - out_sent_ < kOutputBytes &&
         nghttp2_session_get_outbound_queue_size(session_) < kMaxQueuedFrames && nghttp2_session_want_read(session_);
}

Connection::Clock::time_point Connection::next_deadline() const {
  if (done_) return Clock::time_point::max();
  if (closing_) return close_by_;
  const FrontLimits& limits = shared_.limits;
  Clock::time_point next = Clock::time_point::max();
  if (received_ < NGHTTP2_CLIENT_MAGIC_LEN) next = preface_deadline_;
  if (streams_.empty()) next = std::min(next, idle_since_ + limits.idle_timeout);
  if (out_sent_ < out_.size() && output_stalled_since_) {
    next = std::min(next, *output_stalled_since_ + limits.client_stall_timeout);
  }
  for (const auto& [id, stream] : streams_) {
    // A deadline already answered (own_status) waits for the client to read
    // its trailers; the stall time-outs bound that wait.
    if (!stream.end_submitted && !stream.own_status) next = std::min(next, stream.deadline);
    // A body whose stream has no window waits for the front, not the client.
    if ((stream.phase == Phase::Body && !stream.remote_ended && stream_window(id) > 0) ||
        stream.phase == Phase::Headers) {
      next = std::min(next, stream.request_progress + limits.request_stall_timeout);
    }
    if (stream.call && !stream.answer_idle && !stream.end_submitted) {
      next = std::min(next, stream.answer_since + limits.answer_stall_timeout);
    }
  }
  return next;
}

void Connection::expire(Clock::time_point now) {
  if (done_) return;
  now_ = now;
  const FrontLimits& limits = shared_.limits;
  if (closing_) {
    if (now >= close_by_) finish_now(end_reason_.empty() ? "closing timed out" : end_reason_);
    return;
  }
  if (received_ < NGHTTP2_CLIENT_MAGIC_LEN && now >= preface_deadline_) return finish_now("no HTTP/2 preface in time");
  if (out_sent_ < out_.size() && output_stalled_since_ && now - *output_stalled_since_ >= limits.client_stall_timeout) {
    return finish_now("the client took nothing for 60 s");
  }
  if (streams_.empty() && now - idle_since_ >= limits.idle_timeout) return close_idle("idle");
  // The client may send while it has window: a body stuck for lack of the
  // window the shared budget withholds is not stalled. Window withheld
  // because the connection's own requests fill its bound is: those requests
  // may never end, and would hold their bytes for ever. A stream given no
  // window, waiting for the requests before it, is not stalled either: the
  // oldest request always has window, and is reset when it stalls.
  const bool client_may_send = window_ > 0 || held_ >= connection_bound_;
  std::vector<std::int32_t> stalled_requests;
  std::vector<std::int32_t> stalled_answers;
  for (auto& [id, stream] : streams_) {
    if (stream.phase == Phase::Headers && now - stream.opened >= limits.request_stall_timeout) {
      // A header block left unfinished cannot be dropped alone: HPACK
      // state depends on it. The connection is closing from now on, even
      // while its GOAWAY waits behind output the client has not read.
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      fail("a header block not complete in time");
      flush();
      return;
    }
    if (stream.phase == Phase::Body && !stream.remote_ended) {
      if (!client_may_send || stream_window(id) <= 0) {
        stream.request_progress = now;
      } else if (now - stream.request_progress >= limits.request_stall_timeout) {
        stalled_requests.push_back(id);
      }
    }
    if (!stream.end_submitted && !stream.own_status && now >= stream.deadline) {
      if (stream.call) stream.call->cancel();
      const CallStatus exceeded{StatusCode::DeadlineExceeded, "Deadline Exceeded"};
      if (stream.phase == Phase::Body) {
        refuse(stream, exceeded.code, exceeded.message);
      } else if (!stream.response_submitted) {
        submit_trailers_only(stream, exceeded);
      } else if (stream.deferred || (nghttp2_session_get_stream_remote_window_size(session_, id) > 0 &&
                                     nghttp2_session_get_remote_window_size(session_) > 0)) {
        // The trailers follow what the answer already sent.
        stream.own_status = exceeded;
        if (stream.deferred) {
          stream.deferred = false;
          nghttp2_session_resume_data(session_, id);
        }
      } else {
        // Its answer waits for window the client does not give: the
        // trailers could not pass it.
        stalled_answers.push_back(id);
      }
    }
    if (stream.call && !stream.answer_idle && !stream.end_submitted &&
        now - stream.answer_since >= limits.answer_stall_timeout) {
      stalled_answers.push_back(id);
    }
  }
  for (const std::int32_t id : stalled_requests) {
    Stream* stream = find(id);
    if (stream == nullptr) continue;
    stream->phase = Phase::Dropping;
    release(*stream, stream->held);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  std::sort(stalled_answers.begin(), stalled_answers.end());
  stalled_answers.erase(std::unique(stalled_answers.begin(), stalled_answers.end()), stalled_answers.end());
  for (const std::int32_t id : stalled_answers) cancel_stream(id);
  flush();
}

void Connection::close_idle(std::string_view reason) {
  if (done_) return;
  end_reason_ = reason;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  flush();
  start_closing();
}

void Connection::abort(std::string_view reason) {
  finish_now(reason);
}

void Connection::fail(std::string_view reason) {
  if (end_reason_.empty()) end_reason_ = reason;
  start_closing();
}

void Connection::start_closing() {
  if (closing_) return;
  closing_ = true;
  close_by_ = now_ + kConnectionCloseLinger;
  cancel_calls();
}

void Connection::finish_now(std::string_view reason) {
  if (done_) return;
  done_ = true;
  closing_ = true;
  if (end_reason_.empty()) end_reason_ = reason;
  cancel_calls();
  shared_.answers->give_back(*answers_, answer_in_out_);
  answer_in_out_ = 0;
  out_.clear();
  out_sent_ = 0;
}

void Connection::cancel_calls() {
  for (auto& [id, stream] : streams_) {
    if (stream.call && !stream.end_sent) stream.call->cancel();
  }
}

}  // namespace front
