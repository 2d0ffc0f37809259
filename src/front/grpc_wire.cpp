/*
 * Builds and reads the parts of gRPC framing that do not depend on the method: the five-byte
 * message prefix, the grpc-timeout header value and the percent-encoded grpc-message text. The
 * functions are stateless and independent of one another.
 */
#include "front/grpc_wire.hpp"

#include <algorithm>

namespace front {

std::string message_prefix(std::size_t length) {
  // The first byte 0 marks the message uncompressed, and the length follows as four bytes, most
  // significant first, so 300 becomes 00 00 00 01 2C.
  const auto n = static_cast<std::uint32_t>(length);
  return std::string{'\0', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) {
  // With at most eight digits the amount stays below 10^8, which fits in nanoseconds for every
  // unit but hours, and the cap below covers hours.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Eight digits of hours do not fit in nanoseconds; such a deadline is as
  // good as none, so it is capped at a century.
  constexpr std::int64_t kCapHours = 100LL * 365 * 24;
  switch (value.back()) {
    case 'H': return duration_cast<nanoseconds>(hours(std::min(amount, kCapHours)));
    case 'M': return duration_cast<nanoseconds>(minutes(amount));
    case 'S': return duration_cast<nanoseconds>(seconds(amount));
    case 'm': return duration_cast<nanoseconds>(milliseconds(amount));
    case 'u': return duration_cast<nanoseconds>(microseconds(amount));
    case 'n': return nanoseconds(amount);
    default: return std::nullopt;
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Printable ASCII other than '%' passes unchanged; any other byte becomes '%' and two
    // upper-case hex digits, so a newline (0x0A) becomes %0A.
    if (byte >= 0x20 && byte <= 0x7e && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

}  // namespace front
