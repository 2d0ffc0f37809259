#pragma once

// A bare HTTP/2 client over a plain socket, for requests a gRPC client will
// not send: a message prefix that declares more bytes than follow, a
// compressed flag without an encoding, any header at all. It honours flow
// control, answers SETTINGS and PING, and reads the server's header blocks
// with nghttp2's HPACK decoder (the server's encoder may use Huffman codes).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_hd_inflater;

namespace e2e {

struct H2Stream {
  std::int64_t send_window = 65'535;
  std::uint64_t data_sent = 0;
  bool ended = false;  // END_STREAM from the server, or RST_STREAM
  std::optional<std::uint32_t> reset_code;
  std::map<std::string, std::string> headers;  // response headers and trailers together
  std::string body;                            // response DATA payload
};

class H2Client {
 public:
  // Connects to `host` ("127.0.0.1" or "::1") and opens the HTTP/2 session.
  H2Client(const std::string& host, int port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0 && !broken_; }
  bool goaway() const { return goaway_; }
  // The error code of the server's GOAWAY, once one came.
  std::uint32_t goaway_code() const { return goaway_code_; }

  // Opens a POST stream on `path` with the gRPC request headers and `extra`
  // ones; the header block is sent uncompressed.
  std::uint32_t open(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra = {});

  // Sends `bytes` as DATA, waiting for flow-control credit as needed.
  // False when the stream or the connection ended first.
  bool send(std::uint32_t stream, std::string_view bytes, bool end_stream);

  // Sends up to `count` filler bytes; stops early when the stream ends, the
  // connection breaks, or no credit arrives within `idle_ms`. Returns the
  // bytes sent.
  std::uint64_t push_filler(std::uint32_t stream, std::uint64_t count, int idle_ms);

  // Reads until the stream has ended or nothing arrives within `idle_ms`.
  bool wait_end(std::uint32_t stream, int idle_ms);
  // Reads until the server closes the connection or nothing arrives within
  // `idle_ms`; true when it closed.
  bool wait_closed(int idle_ms);

  // Resets the stream (RST_STREAM with `code`, CANCEL by default).
  void reset(std::uint32_t stream, std::uint32_t code = 0x8);
  // Writes `bytes` as they are: hand-made frames.
  void write_raw(std::string_view bytes) { write_all(bytes, 10'000); }

  const H2Stream& stream(std::uint32_t id) { return streams_[id]; }

  // The gRPC message prefix: compressed flag and declared length.
  static std::string grpc_prefix(std::uint8_t flag, std::uint32_t length);

 private:
  bool write_all(std::string_view bytes, int idle_ms);
  void write_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
  // Waits until the stream and the connection both have credit; false when
  // none came within `idle_ms` or the stream ended.
  bool wait_for_credit(std::uint32_t stream, int idle_ms);
  // Reads and handles whatever arrives within `wait_ms`; false when nothing did.
  bool pump(int wait_ms);
  void handle_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
  void decode_header_block(std::uint32_t stream, std::string_view block);

  int fd_ = -1;
  bool broken_ = false;
  bool goaway_ = false;
  std::uint32_t next_stream_ = 1;
  std::int64_t conn_window_ = 65'535;
  std::int64_t initial_window_ = 65'535;
  std::uint32_t max_frame_ = 16'384;
  std::string in_;
  bool writing_ = false;
  std::string deferred_;
  std::uint32_t continuation_stream_ = 0;
  std::string continuation_block_;
  std::map<std::uint32_t, H2Stream> streams_;
  std::uint32_t goaway_code_ = 0;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// One HTTP/2 frame: the 9-byte header and `payload`.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// `v` as 4 big-endian bytes.
std::string be32_bytes(std::uint32_t v);
// A blocking TCP connection to 127.0.0.1:`port`; -1 when it fails.
int connect_loopback(int port);

// Frame building blocks, for tests that write HTTP/2 by hand
// (`using namespace e2e::h2;`).
namespace h2 {
inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::uint8_t kData = 0, kHeaders = 1, kPriority = 2, kRstStream = 3, kSettings = 4, kPushPromise = 5,
                              kGoaway = 7, kWindowUpdate = 8, kContinuation = 9;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8;
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  return h2_frame(type, flags, stream, payload);
}
inline std::string be32(std::uint32_t v) {
  return be32_bytes(v);
}
}  // namespace h2

// Resident set figures of a process from /proc/<pid>/status, in KiB.
struct Rss {
  long current_kib = -1;  // VmRSS
  long peak_kib = -1;     // VmHWM
};
Rss rss_of(int pid);

}  // namespace e2e
