/*
 * A minimal HTTP/2 client over a raw TCP socket, for end-to-end tests that need control frames and
 * flow control that a normal client would hide. The constructor connects and sends the connection
 * preface and an empty SETTINGS frame. open starts a gRPC POST stream with literal headers, and
 * send or push_filler write DATA within the connection and stream send windows. pump reads what
 * has arrived, splits it into whole frames and hands each to handle_frame, which updates
 * per-stream state in streams_, answers SETTINGS and PING, returns receive credit and decodes
 * header blocks with one nghttp2 inflater. Free helpers build raw frames, open plain loopback
 * sockets and read a process's memory use.
 */
#include "support/raw_h2.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// HTTP/2 frame type codes.
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                       kWindowUpdate = 8, kContinuation = 9;
// Flag bits; END_STREAM and ACK share 0x1 and are told apart by frame type.
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

// Reads a big-endian 32-bit value at byte offset `at`; the caller must make sure four bytes are
// there.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3]));
}

void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void append_literal(std::string& block, std::string_view name, std::string_view value) {
  // Literal without indexing, new name, both strings raw (lengths < 127).
  block.push_back(0x00);
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
}

}  // namespace

H2Client::H2Client(const std::string& host, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Any colon marks an IPv6 literal; only numeric addresses are accepted, and names are not
  // resolved.
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    // A malformed address returns before a socket is made, leaving the client unconnected.
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return;
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return;
    length = sizeof(sockaddr_in);
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The connect runs while the socket is still blocking; non-blocking mode is set only afterwards,
  // for the frame loop.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  const int one = 1;
  (void)setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  (void)fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Prior-knowledge start: the fixed preface, then an empty SETTINGS frame that leaves every
  // client setting at its default.
  write_all("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 5000);
  write_frame(kSettings, 0, 0, "");
}

H2Client::~H2Client() {
  if (fd_ >= 0) ::close(fd_);
  if (inflater_ != nullptr) nghttp2_hd_inflate_del(inflater_);
}

// The five-byte gRPC message prefix: the compression flag, then the message length in big-endian.
std::string H2Client::grpc_prefix(std::uint8_t flag, std::uint32_t length) {
  std::string out(1, static_cast<char>(flag));
  put32(out, length);
  return out;
}

// Once broken_ is set it stays set, so every later write and read is refused.
bool H2Client::write_all(std::string_view bytes, int idle_ms) {
  while (!bytes.empty() && !broken_) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      broken_ = true;
      break;
    }
    // Keep reading while the peer's receive buffer is full, so that neither
    // side waits on the other.
    pollfd p{fd_, POLLOUT | POLLIN, 0};
    // idle_ms bounds each wait for progress, not the whole write; a timeout marks the connection
    // broken.
    if (::poll(&p, 1, idle_ms) <= 0) {
      broken_ = true;
      break;
    }
    // pump can call write_frame, which defers its frame while this send is under way.
    if ((p.revents & POLLIN) != 0) pump(0);
  }
  return !broken_;
}

void H2Client::write_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame;
  frame.reserve(9 + payload.size());
  // Nine-byte frame header: 24-bit payload length, type, flags, then the stream id in 32 bits.
  frame.push_back(static_cast<char>(payload.size() >> 16));
  frame.push_back(static_cast<char>(payload.size() >> 8));
  frame.push_back(static_cast<char>(payload.size()));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  put32(frame, stream);
  frame.append(payload);
  // A frame answered while another is half written (SETTINGS and PING
  // acknowledgements read during a blocked send) waits its turn.
  if (writing_) {
    deferred_.append(frame);
    return;
  }
  writing_ = true;
  write_all(frame, 10'000);
  while (!deferred_.empty() && !broken_) {
    // The buffer is moved out first so that frames deferred while this batch is written collect in
    // a fresh buffer and go out on the next turn.
    const std::string next = std::move(deferred_);
    deferred_.clear();
    write_all(next, 10'000);
  }
  writing_ = false;
}

std::uint32_t H2Client::open(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra) {
  // Client stream ids step by 2, so they keep the parity of the first one.
  const std::uint32_t id = next_stream_;
  next_stream_ += 2;
  // The new stream starts with the peer's current initial window.
  streams_[id].send_window = initial_window_;
  std::string block;
  append_literal(block, ":method", "POST");
  append_literal(block, ":scheme", "http");
  append_literal(block, ":path", path);
  append_literal(block, ":authority", "localhost");
  append_literal(block, "content-type", "application/grpc");
  append_literal(block, "te", "trailers");
  for (const auto& [name, value] : extra) append_literal(block, name, value);
  // END_HEADERS without END_STREAM: the request body follows through send.
  write_frame(kHeaders, kEndHeaders, id, block);
  return id;
}

bool H2Client::send(std::uint32_t stream, std::string_view bytes, bool end_stream) {
  H2Stream& s = streams_[stream];
  // A do-while, so an empty body with end_stream still sends one empty DATA frame carrying
  // END_STREAM.
  do {
    // Reads first so that fresh window updates, settings and resets count before credit is
    // computed.
    pump(0);
    if (s.ended || !connected()) return false;
    // Example: a connection window of 65535, a stream window of 100 and a max frame of 16384 allow
    // 100 bytes now; the rest waits for credit.
    const std::int64_t credit =
        std::min<std::int64_t>({conn_window_, s.send_window, static_cast<std::int64_t>(max_frame_)});
    // Credit can be negative after the peer lowers its initial window.
    if (credit <= 0 && !bytes.empty()) {
      if (!wait_for_credit(stream, 10'000)) return false;
      continue;
    }
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(credit, static_cast<std::int64_t>(bytes.size())));
    const bool last = n == bytes.size() && end_stream;
    write_frame(kData, last ? kEndStream : 0, stream, bytes.substr(0, n));
    // Both windows shrink by the payload sent; they grow again only through WINDOW_UPDATE or
    // SETTINGS.
    conn_window_ -= static_cast<std::int64_t>(n);
    s.send_window -= static_cast<std::int64_t>(n);
    s.data_sent += n;
    bytes.remove_prefix(n);
    if (last) return connected();
  } while (!bytes.empty());
  return connected();
}

// Writes up to count zero bytes without ending the stream, in chunks no larger than kZeros. It
// returns how many went out, which is fewer when the stream ends, the connection drops or no
// credit arrives within idle_ms.
std::uint64_t H2Client::push_filler(std::uint32_t stream, std::uint64_t count, int idle_ms) {
  static const std::string kZeros(16'384, '\0');
  H2Stream& s = streams_[stream];
  std::uint64_t sent = 0;
  while (sent < count) {
    pump(0);
    if (s.ended || !connected()) break;
    std::int64_t credit = std::min<std::int64_t>({conn_window_, s.send_window, static_cast<std::int64_t>(max_frame_)});
    credit = std::min<std::int64_t>(
        {credit, static_cast<std::int64_t>(count - sent), static_cast<std::int64_t>(kZeros.size())});
    if (credit <= 0) {
      if (!wait_for_credit(stream, idle_ms)) break;
      continue;
    }
    write_frame(kData, 0, stream, std::string_view(kZeros).substr(0, static_cast<std::size_t>(credit)));
    conn_window_ -= credit;
    s.send_window -= credit;
    s.data_sent += static_cast<std::uint64_t>(credit);
    sent += static_cast<std::uint64_t>(credit);
  }
  return sent;
}

bool H2Client::wait_for_credit(std::uint32_t stream, int idle_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_ms);
  // Both windows must be positive; max_frame_ plays no part in this test.
  auto has_credit = [&] {
    const H2Stream& s = streams_[stream];
    return conn_window_ > 0 && s.send_window > 0;
  };
  while (!has_credit() && !streams_[stream].ended && connected()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // The server may hold a window update back until it has something else
    // to write; a ping gives it that.
    write_frame(kPing, 0, 0, std::string(8, '\0'));
    // Reads in slices of at most 100 ms, so each round sends another ping until the deadline
    // passes.
    pump(static_cast<int>(std::min<long>(left, 100)));
  }
  // Re-checked after the loop, so an ended stream or a lost connection still reports whether
  // credit is there.
  return has_credit();
}

bool H2Client::wait_end(std::uint32_t stream, int idle_ms) {
  while (!streams_[stream].ended && connected()) {
    // pump returns false when nothing arrived within idle_ms, so the timeout applies to each quiet
    // spell, not to the total wait.
    if (!pump(idle_ms)) break;
  }
  return streams_[stream].ended;
}

bool H2Client::wait_closed(int idle_ms) {
  // Reads until connected() turns false or idle_ms pass with no bytes.
  while (connected()) {
    if (!pump(idle_ms)) break;
  }
  return !connected();
}

void H2Client::reset(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  write_frame(kRstStream, 0, stream, payload);
  // Marked ended locally, so send, push_filler and the waits stop at once without waiting for the
  // server.
  streams_[stream].ended = true;
}

bool H2Client::pump(int wait_ms) {
  if (fd_ < 0 || broken_) return false;
  pollfd p{fd_, POLLIN, 0};
  // Waits only for the first bytes; the loop below then drains the socket without blocking.
  if (::poll(&p, 1, wait_ms) <= 0) return false;
  char buffer[65'536];
  bool any = false;
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      in_.append(buffer, static_cast<std::size_t>(n));
      any = true;
      continue;
    }
    // A zero read means the peer closed; frames already buffered are still handled below.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) broken_ = true;
    break;
  }
  std::size_t at = 0;
  while (in_.size() - at >= 9) {
    const std::string_view header(in_.data() + at, 9);
    const std::uint32_t length = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[0])) << 16) |
                                 (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[1])) << 8) |
                                 static_cast<std::uint8_t>(header[2]);
    // A partial frame stays in in_ for the next pump.
    if (in_.size() - at - 9 < length) break;
    const auto type = static_cast<std::uint8_t>(header[3]);
    const auto flags = static_cast<std::uint8_t>(header[4]);
    // The top bit of the stream id is reserved and masked off.
    const std::uint32_t stream = be32(header, 5) & 0x7fffffffu;
    handle_frame(type, flags, stream, std::string_view(in_.data() + at + 9, length));
    at += 9 + length;
  }
  // Consumed frames are erased once, after the loop, rather than one by one.
  in_.erase(0, at);
  // Reports whether bytes arrived, not whether a frame completed.
  return any;
}

void H2Client::handle_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  switch (type) {
    case kSettings: {
      if ((flags & kAck) != 0) return;
      // Each setting is six bytes, a 16-bit id and a 32-bit value; a trailing partial entry is
      // ignored.
      for (std::size_t i = 0; i + 6 <= payload.size(); i += 6) {
        const std::uint16_t id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[i]) << 8) |
                                                            static_cast<std::uint8_t>(payload[i + 1]));
        const std::uint32_t value = be32(payload, i + 2);
        // Initial window size: the change, which can be negative, is applied to every stream
        // already known. Example: going from 65535 to 1000 subtracts 64535 from each stream's send
        // window.
        if (id == 0x4) {
          const std::int64_t delta = static_cast<std::int64_t>(value) - initial_window_;
          initial_window_ = value;
          for (auto& [sid, s] : streams_) s.send_window += delta;
        } else if (id == 0x5) {
          // Maximum frame size, which caps each DATA frame sent.
          max_frame_ = value;
        }
      }
      // Acknowledged only after every entry is applied.
      write_frame(kSettings, kAck, 0, "");
      return;
    }
    case kPing:
      // Unacknowledged pings are echoed with the same payload; acks, including those for the pings
      // sent by wait_for_credit, are dropped.
      if ((flags & kAck) == 0) write_frame(kPing, kAck, 0, payload);
      return;
    case kGoaway:
      goaway_ = true;
      // The error code follows the 4-byte last-stream id.
      if (payload.size() >= 8) goaway_code_ = be32(payload, 4);
      return;
    case kWindowUpdate: {
      if (payload.size() < 4) return;
      // A 31-bit increment; stream 0 credits the connection window.
      const std::uint32_t increment = be32(payload, 0) & 0x7fffffffu;
      if (stream == 0) {
        conn_window_ += increment;
      } else {
        streams_[stream].send_window += increment;
      }
      return;
    }
    case kRstStream: {
      H2Stream& s = streams_[stream];
      s.ended = true;
      if (payload.size() >= 4) s.reset_code = be32(payload, 0);
      return;
    }
    case kData: {
      H2Stream& s = streams_[stream];
      std::string_view body = payload;
      if ((flags & kPadded) != 0 && !body.empty()) {
        const auto pad = static_cast<std::uint8_t>(body[0]);
        body.remove_prefix(1);
        // The pad length byte comes first, then that many bytes at the end; a pad longer than the
        // rest empties the body instead of going past it.
        body.remove_suffix(std::min<std::size_t>(pad, body.size()));
      }
      s.body.append(body);
      // Give the credit straight back: responses are small and read whole.
      if (!payload.empty()) {
        std::string increment;
        put32(increment, static_cast<std::uint32_t>(payload.size()));
        write_frame(kWindowUpdate, 0, 0, increment);
        write_frame(kWindowUpdate, 0, stream, increment);
      }
      if ((flags & kEndStream) != 0) s.ended = true;
      return;
    }
    case kHeaders:
    case kContinuation: {
      std::string_view block = payload;
      if (type == kHeaders) {
        if ((flags & kPadded) != 0 && !block.empty()) {
          const auto pad = static_cast<std::uint8_t>(block[0]);
          block.remove_prefix(1);
          block.remove_suffix(std::min<std::size_t>(pad, block.size()));
        }
        // The priority fields take 5 bytes: stream dependency and weight.
        if ((flags & kPriority) != 0) block.remove_prefix(std::min<std::size_t>(5, block.size()));
        // A HEADERS frame starts a new block; CONTINUATION frames append to it under the stream
        // remembered here.
        continuation_stream_ = stream;
        continuation_block_.clear();
        // END_STREAM on HEADERS marks trailers or a headers-only reply; it is set before the block
        // is decoded.
        if ((flags & kEndStream) != 0) streams_[stream].ended = true;
      }
      continuation_block_.append(block);
      if ((flags & kEndHeaders) != 0) decode_header_block(continuation_stream_, continuation_block_);
      return;
    }
    default: return;
  }
}

void H2Client::decode_header_block(std::uint32_t stream, std::string_view block) {
  // Created on first use and kept for the connection, since the HPACK dynamic table spans every
  // header block.
  if (inflater_ == nullptr && nghttp2_hd_inflate_new(&inflater_) != 0) return;
  H2Stream& s = streams_[stream];
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv field{};
    int flags = 0;
    // The last argument marks this as the block's final input, so the inflater may finish it.
    const auto used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, 1);
    if (used < 0) {
      // A decode error is recorded as a marker header instead of being reported to the caller.
      s.headers["<bad header block>"] = "";
      return;
    }
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      // A repeated name keeps only its last value.
      s.headers[std::string(reinterpret_cast<const char*>(field.name), field.namelen)] =
          std::string(reinterpret_cast<const char*>(field.value), field.valuelen);
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Ends the block so the inflater is ready for the next one.
      nghttp2_hd_inflate_end_headers(inflater_);
      return;
    }
    // Stops when nothing was emitted and no input remains, so the loop cannot spin.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
  }
}

// Builds a frame without sending it, with the same layout as write_frame, for tests that write raw
// and possibly malformed bytes themselves.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto n = payload.size();
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                  static_cast<char>(flags)};
  out += be32_bytes(stream);
  out += payload;
  return out;
}

std::string be32_bytes(std::uint32_t v) {
  std::string out;
  put32(out, v);
  return out;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads VmRSS and VmHWM, both in kB, from /proc/<pid>/status; a field that is not found, or an
// unreadable file, leaves Rss's defaults.
Rss rss_of(int pid) {
  Rss out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") out.current_kib = value;
    if (key == "VmHWM:") out.peak_kib = value;
  }
  return out;
}

}  // namespace e2e
