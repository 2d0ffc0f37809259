#pragma once

// Wire rules of the orven_router messages on top of stock protobuf:
//  - decoding is strict where protobuf is lenient (a known field with the wrong
//    wire type, invalid UTF-8, nesting deeper than 100 levels all fail) and
//    drops unknown fields instead of keeping them for re-emission;
//  - encoding leaves out a double or float holding -0.0 in an implicit-presence
//    field, as it does +0.0.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>

#include "common/error.hpp"
#include "orven_router.pb.h"

namespace service::transport {

inline constexpr int kMaxNestingDepth = 100;

// Checks that `bytes` is one well-formed encoding of `type` under the strict
// rules. The error names the field where decoding failed and the fields
// enclosing it, innermost first.
common::Status validate(std::span<const std::uint8_t> bytes, const google::protobuf::Descriptor& type);

// Decodes one message: validate, parse, drop unknown fields. On failure `out`
// holds no usable value.
common::Status decode_into(std::span<const std::uint8_t> bytes, google::protobuf::Message& out);

template <typename M>
common::Result<M> decode(std::span<const std::uint8_t> bytes) {
  M message;
  if (auto ok = decode_into(bytes, message); !ok) return common::unexpected(std::move(ok.error()));
  return message;
}

template <typename M>
common::Result<M> decode(std::string_view bytes) {
  return decode<M>(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Rewrites every -0.0 held in an implicit-presence float or double field as
// +0.0 (nested and repeated messages included), so that it is not written.
void normalize_zeros(orven_router::OrvenEvRouteResponse& message);
void normalize_zeros(orven_router::PlanRouteResponse& message);
void normalize_zeros(orven_router::NavigationUpdate& message);
inline void normalize_zeros(google::protobuf::Empty&) {}

// Normalises and serialises: the bytes of an answer.
template <typename M>
std::string encode(M message) {
  normalize_zeros(message);
  return message.SerializeAsString();
}

}  // namespace service::transport
