// Any bytes as what a client sends after the HTTP/2 preface, screened once
// whole and once in pieces of varying size. What gRPC reads (the frames other
// than DATA, each stream's DATA content and end) and the credit handed back
// to the client must not depend on how the bytes were cut.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "service/transport/request_screen.hpp"

namespace {

using fuzz_support::check;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint64_t kLimit = 4'194'304;

struct View {
  std::vector<std::string> frames;  // everything but unpadded DATA, as it came
  std::map<std::uint32_t, std::string> content;
  std::map<std::uint32_t, bool> ended;
  std::string tail;
  bool operator==(const View&) const = default;
};

View view_of(std::string_view bytes) {
  View view;
  if (bytes.starts_with(kPreface)) bytes.remove_prefix(kPreface.size());
  while (bytes.size() >= 9) {
    const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[0])) << 16) |
                               (static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[1])) << 8) |
                               static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    const auto type = static_cast<std::uint8_t>(bytes[3]);
    const auto flags = static_cast<std::uint8_t>(bytes[4]);
    const std::uint32_t stream =
        ((static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[5])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[6])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[7])) << 8) | static_cast<std::uint8_t>(bytes[8])) &
        0x7fff'ffffu;
    if (type == 0 && (flags & 0x8) == 0 && stream != 0) {
      view.content[stream].append(bytes.substr(9, length));
      if ((flags & 0x1) != 0) view.ended[stream] = true;
    } else {
      view.frames.emplace_back(bytes.substr(0, 9 + length));
    }
    bytes.remove_prefix(9 + length);
  }
  view.tail = std::string(bytes);
  return view;
}

std::string credit_of(service::transport::RequestScreen& screen) {
  // gRPC's settings frame opens its side; credit may follow it.
  const std::string settings("\0\0\0\4\0\0\0\0\0", 9);
  std::string to_client;
  screen.from_grpc(settings, to_client);
  return to_client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string input = std::string(kPreface) + std::string(fuzz_support::as_text(data + 1, size - 1));

  service::transport::RequestScreen whole(kLimit);
  std::string whole_out;
  whole.from_client(input, whole_out);

  service::transport::RequestScreen pieces(kLimit);
  std::string pieces_out;
  std::uint32_t state = seed | 1u;
  for (std::size_t at = 0; at < input.size();) {
    state = state * 1'103'515'245u + 12'345u;
    const std::size_t take = std::min<std::size_t>(1 + (state >> 16) % 64, input.size() - at);
    pieces.from_client(std::string_view(input).substr(at, take), pieces_out);
    at += take;
  }

  check(view_of(whole_out) == view_of(pieces_out), "what gRPC reads does not depend on how the bytes arrive");
  check(whole.cut_streams() == pieces.cut_streams(), "the same streams are cut");
  check(credit_of(whole) == credit_of(pieces), "the same credit goes back");
  // Each cut adds a 26-byte refusal at most and a stream's END_STREAM frame.
  check(whole_out.size() <= input.size() + 35 * (whole.cut_streams() + input.size() / 9 + 1),
        "the screen adds little to what it passes on");
  return 0;
}
