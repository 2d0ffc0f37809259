#pragma once

// The parts of gRPC's wire protocol that ride on HTTP/2 and need no method
// or message type: the 5-byte message prefix, the grpc-timeout header and the
// percent-encoding of grpc-message.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace front {

inline constexpr std::size_t kMessagePrefixBytes = 5;

// The prefix of an uncompressed message of `length` bytes.
std::string message_prefix(std::size_t length);

// A grpc-timeout value ("100m", "5S": up to 8 digits and one of H M S m u n);
// nullopt when it is malformed, which gRPC treats as no deadline.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value);

// grpc-message as gRPC writes it: bytes outside printable ASCII, and '%',
// as %XX.
std::string percent_encode(std::string_view text);

}  // namespace front
