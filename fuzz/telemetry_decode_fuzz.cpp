// Any bytes as a stream item from the compute node, read both as a GPS update
// and as a vehicle telemetry update. A decoded item keeps no unknown field and
// its encoding decodes again to the same item.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "nav/nav_proto.hpp"
#include "proto_checks.hpp"
#include "proto_log_off.hpp"

namespace {

using fuzz_support::check;
using fuzz_support::deterministic_bytes;

// As the stream reader takes an item: gRPC parses it, then check_and_strip.
template <typename M>
common::Result<M> receive(std::string_view bytes) {
  M item;
  if (!item.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return common::fail("does not parse");
  if (auto ok = nav::check_and_strip(item); !ok) return common::unexpected(std::move(ok.error()));
  return item;
}

template <typename M>
void decode_as(std::string_view bytes) {
  auto item = receive<M>(bytes);
  if (!item) {
    check(!item.error().message().empty(), "a refusal says why");
    return;
  }
  check(!fuzz_support::keeps_unknown_fields(*item), "unknown fields are dropped");
  const std::string encoded = deterministic_bytes(*item);
  auto again = receive<M>(encoded);
  check(again.has_value(), "an encoded item decodes");
  check(deterministic_bytes(*again) == encoded, "an encoded item decodes to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz_support::as_text(data, size);
  decode_as<navigation::GpsUpdate>(bytes);
  decode_as<navigation::VehicleTelemetryUpdate>(bytes);
  return 0;
}
