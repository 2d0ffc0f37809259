#pragma once

// The names gRPC gives its status codes ("UNAVAILABLE"), for log lines and
// client messages.

#include <string_view>

#include <grpcpp/support/status_code_enum.h>

namespace nav {

// "UNRECOGNISED" for a number outside gRPC's codes.
std::string_view status_code_name(grpc::StatusCode code);

}  // namespace nav
