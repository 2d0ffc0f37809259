// Any bytes as a request of the orven_router service, the first byte picking
// the message type. Decoding must refuse exactly what the strict wire check
// refuses, keep no unknown field, and give a message whose encoding decodes
// again to the same message. A route sent back in StartNavigationRequest is
// also encoded the way responses are, alone and inside a NavigationUpdate.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "fuzz_support.hpp"
#include "proto_checks.hpp"
#include "proto_log_off.hpp"
#include "service/transport/wire.hpp"

namespace {

using fuzz_support::check;
using fuzz_support::deterministic_bytes;

template <typename M>
M round_trip(const M& message) {
  const std::string bytes = deterministic_bytes(message);
  check(message.ByteSizeLong() == bytes.size(), "encoded length is the length written");
  auto decoded = service::transport::decode<M>(bytes);
  check(decoded.has_value(), "an encoded request decodes");
  check(deterministic_bytes(*decoded) == bytes, "an encoded request decodes to itself");
  return std::move(*decoded);
}

// Responses go through the zero normalisation; encoding what they decode
// to must give the same bytes again.
template <typename M>
void response_round_trip(const M& message) {
  const std::string first = service::transport::encode(message);
  auto decoded = service::transport::decode<M>(first);
  check(decoded.has_value(), "an encoded response decodes");
  check(service::transport::encode(*decoded) == first, "encoding a response is stable");
}

void route_as_responses(const orven_router::PlanRouteResponse& route) {
  response_round_trip(route);
  orven_router::NavigationUpdate update;
  *update.mutable_route() = route;
  *update.mutable_charge_stops() = route.charge_stops();
  *update.mutable_maneuvers() = route.maneuvers();
  update.set_message(route.message());
  update.set_remaining_distance_m(route.total_distance_m());
  update.set_update_kind(static_cast<orven_router::NavigationUpdateKind>(route.route_mode()));
  response_round_trip(update);
}

template <typename M>
void decode_as(std::span<const std::uint8_t> bytes) {
  auto message = service::transport::decode<M>(bytes);
  const bool valid = service::transport::validate(bytes, *M::descriptor()).has_value();
  check(message.has_value() == valid, "decode accepts exactly what the wire check accepts");
  if (!message) {
    check(!message.error().message().empty(), "a refusal says why");
    return;
  }
  check(!fuzz_support::keeps_unknown_fields(*message), "unknown fields are dropped");
  const M again = round_trip(*message);
  if constexpr (std::is_same_v<M, orven_router::StartNavigationRequest>) {
    if (again.has_initial_route()) route_as_responses(again.initial_route());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: decode_as<orven_router::OrvenEvRouteRequest>(bytes); break;
    case 1: decode_as<orven_router::PlanRouteRequest>(bytes); break;
    case 2: decode_as<orven_router::StartNavigationRequest>(bytes); break;
    case 3: decode_as<orven_router::UpdateWaypointsRequest>(bytes); break;
    default: decode_as<orven_router::StopNavigationRequest>(bytes); break;
  }
  return 0;
}
