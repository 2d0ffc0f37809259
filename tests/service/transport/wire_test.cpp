/*
 * Tests the transport's protobuf wire layer. Golden cases pin the exact bytes encode writes for
 * the response types, and a reflection walk checks that no float or double set to -0.0 is ever
 * written, at any depth. The decode tests fix optional presence, map entries, repeated scalars,
 * packed and unpacked merging, and the 100-level nesting limit. A table of malformed inputs runs
 * through validate on raw bytes, and each entry must produce an exact error naming the field path
 * from the innermost field outward.
 */
#include "service/transport/wire.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "wire_bytes.hpp"

namespace {

using namespace orven_router;
using test_bytes::hex;

// encode is a lambda, so each case builds its message only when it is compared; expected_hex is
// parsed with hex() at that point.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encode;
  const char* expected_hex;
};

TEST(WireEncode, Goldens) {
  // Captured by value in the NaN case, which checks that NaN is written and not treated as a
  // default like zero.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Taken together, the case names set the encoder's rules: singular defaults are left out;
  // present submessages, repeated elements and empty strings are written even when empty; -0.0
  // counts as a default; and fields come out in field-number order.
  const EncodeCase cases[] = {
      {"all defaults are empty", [] { return service::transport::encode(PlanRouteResponse{}); }, ""},
      {"empty message for StopNavigation", [] { return service::transport::encode(google::protobuf::Empty{}); }, ""},
      {"update_kind 0 absent, present empty route written",
       [] {
         NavigationUpdate u;
         // Calling mutable_route() makes the route present without setting any of its fields, so
         // it is written as an empty submessage.
         u.mutable_route();
         return service::transport::encode(u);
       },
       "52 00"},
      {"success false and maneuver id 0 absent, repeated default element written",
       [] {
         PlanRouteResponse r;
         r.set_success(false);
         // Adds one element whose only set field is at its default, so the element encodes as
         // empty but is still written.
         r.add_maneuvers()->set_id(0);
         return service::transport::encode(r);
       },
       "8A 01 00"},
      {"negative zero double absent at top level and nested",
       [] {
         NavigationUpdate u;
         u.set_remaining_distance_m(-0.0);
         // mutable_route and add_route_polyline keep both nested messages present, so their
         // framing stays while the -0.0 values inside them are dropped.
         u.mutable_route()->set_total_distance_m(-0.0);
         u.mutable_route()->add_route_polyline()->set_latitude(-0.0);
         return service::transport::encode(u);
       },
       "52 02 2A 00"},
      {"negative zero float absent",
       [] {
         PlanRouteResponse r;
         r.add_maneuvers()->set_bearing_in_deg(-0.0f);
         return service::transport::encode(r);
       },
       "8A 01 00"},
      {"NaN is written",
       [nan] {
         PlanRouteResponse r;
         r.set_total_distance_m(nan);
         return service::transport::encode(r);
       },
       "31 00 00 00 00 00 00 F8 7F"},
      {"packed osm ids 0 and -1 in PlanRouteResponse",
       [] {
         PlanRouteResponse r;
         r.add_osm_node_ids(0);
         // A negative int64 is encoded as a ten-byte varint, so -1 makes the packed payload much
         // longer than 0 does.
         r.add_osm_node_ids(-1);
         return service::transport::encode(r);
       },
       "6A 0B 00 FF FF FF FF FF FF FF FF FF 01"},
      {"packed osm ids 0 and -1 in OrvenEvRouteResponse",
       [] {
         OrvenEvRouteResponse r;
         r.add_osm_node_ids(0);
         r.add_osm_node_ids(-1);
         return service::transport::encode(r);
       },
       "2A 0B 00 FF FF FF FF FF FF FF FF FF 01"},
      {"speed limits of zero all written",
       [] {
         PlanRouteResponse r;
         // Zeros in a repeated field are all written; only singular defaults are left out.
         for (int i = 0; i < 3; ++i) r.add_segment_max_speed_kmh(0);
         return service::transport::encode(r);
       },
       "92 01 03 00 00 00"},
      {"empty warning written",
       [] {
         PlanRouteResponse r;
         r.add_warnings("");
         return service::transport::encode(r);
       },
       "72 00"},
      {"negative enum sign-extended to 10 bytes",
       [] {
         PlanRouteResponse r;
         // Forces an enum value below zero to check its sign-extended varint form.
         r.set_route_mode(static_cast<RouteMode>(-1));
         return service::transport::encode(r);
       },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"fields in ascending number",
       [] {
         // The setters run in a mixed order on purpose: the output must follow field numbers,
         // whatever order the fields were set in.
         OrvenEvRouteResponse r;
         r.set_route_cost(1.5);
         r.set_route_mode(ROUTE_MODE_SPINE_FIRST);
         r.set_message("ok");
         r.set_success(true);
         return service::transport::encode(r);
       },
       "08 01 12 02 6F 6B 30 03 39 00 00 00 00 00 00 F8 3F"},
  };
  // The case name is streamed into each failure, so a mismatch shows which rule broke.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), hex(c.expected_hex)) << c.name;
}

// Fills every float and double of a message tree with -0.0, giving each
// message field one element, so the check below covers fields added later.
void fill_negative_zeros(google::protobuf::Message& m, int depth) {
  // Driven by the descriptor, so fields added to the schema later are covered without changing the
  // test.
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Recursion stops at depth 4 so that self-referencing types end. At that depth, message fields
    // fall through to the scalar branch and are left unset, because they are either repeated or
    // have presence.
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE && depth < 4) {
      auto* child = f->is_repeated() ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      fill_negative_zeros(*child, depth + 1);
    } else if (!f->is_repeated() && !f->has_presence()) {
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE) r->SetDouble(&m, f, -0.0);
      if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT) r->SetFloat(&m, f, -0.0f);
    }
  }
}

template <typename M>
void expect_no_negative_zero_written() {
  M with_zeros;
  fill_negative_zeros(with_zeros, 0);
  // Guards against a trivial pass: the tree must encode to some bytes, at least its nested
  // framing, before the two outputs are compared.
  ASSERT_GT(with_zeros.ByteSizeLong(), 0u);
  M same_shape;
  // Built by the same walk as with_zeros, so the reference has exactly the same element counts and
  // nesting.
  fill_negative_zeros(same_shape, 0);
  // The same tree with +0.0 everywhere: only the nested message framing remains.
  std::string plain;
  {
    M copy = same_shape;
    // Visits repeated elements by index and singular messages only when HasField is true, so no
    // new submessage, and no extra framing, is created while the values are turned positive.
    std::function<void(google::protobuf::Message&)> to_positive = [&](google::protobuf::Message& m) {
      const auto* d = m.GetDescriptor();
      const auto* r = m.GetReflection();
      for (int i = 0; i < d->field_count(); ++i) {
        const auto* f = d->field(i);
        if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
          if (f->is_repeated()) {
            for (int k = 0; k < r->FieldSize(m, f); ++k) to_positive(*r->MutableRepeatedMessage(&m, f, k));
          } else if (r->HasField(m, f)) {
            to_positive(*r->MutableMessage(&m, f));
          }
        } else if (!f->is_repeated() && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE) {
          r->SetDouble(&m, f, 0.0);
        } else if (!f->is_repeated() && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_FLOAT) {
          r->SetFloat(&m, f, 0.0f);
        }
      }
    };
    to_positive(copy);
    // Standard protobuf serialization leaves out singular +0.0 scalars, so plain holds only the
    // framing of the nested messages.
    plain = copy.SerializeAsString();
  }
  // Byte-for-byte equality shows the transport encoder treats every -0.0 exactly like the +0.0
  // default.
  EXPECT_EQ(service::transport::encode(with_zeros), plain) << M::descriptor()->name();
}

TEST(WireEncode, NegativeZeroNeverWrittenInAnyResponse) {
  // The three response types the server writes; each is walked from its own descriptor.
  expect_no_negative_zero_written<OrvenEvRouteResponse>();
  expect_no_negative_zero_written<PlanRouteResponse>();
  expect_no_negative_zero_written<NavigationUpdate>();
}

TEST(WireDecode, OptionalLabelPresence) {
  // A waypoint with no fields decodes as one element whose optional label is absent rather than
  // empty.
  auto absent = service::transport::decode<OrvenEvRouteRequest>(hex("12 00"));
  ASSERT_TRUE(absent) << absent.error().message();
  ASSERT_EQ(absent->waypoints_size(), 1);
  EXPECT_FALSE(absent->waypoints(0).has_label());

  auto empty = service::transport::decode<OrvenEvRouteRequest>(hex("12 02 1A 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->waypoints(0).has_label());
  EXPECT_EQ(empty->waypoints(0).label(), "");

  // A zero value for a field with presence still marks that field as present after decoding.
  auto zero = service::transport::decode<OrvenEvRouteRequest>(hex("18 00"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->has_vehicle_can_snapshot_unix_ms());
  EXPECT_EQ(zero->vehicle_can_snapshot_unix_ms(), 0);
}

TEST(WireDecode, TollMap) {
  auto empty = service::transport::decode<PlanRouteRequest>(hex("32 00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_toll_avoidance());
  EXPECT_TRUE(empty->toll_avoidance().avoid_tolls().empty());

  // DE true, DE false, an entry without value ("AT"), one without key (true).
  auto entries = service::transport::decode<PlanRouteRequest>(
      hex("32 1A  0A 06 0A 02 44 45 10 01  0A 06 0A 02 44 45 10 00  0A 04 0A 02 41 54  0A 02 10 01"));
  // The error message is printed only on failure, to show why decoding was refused.
  ASSERT_TRUE(entries) << entries.error().message();
  const auto& tolls = entries->toll_avoidance().avoid_tolls();
  // Three entries from four: the later "DE" entry replaces the earlier one, an entry without a
  // value gets false, and an entry without a key is stored under the empty key.
  ASSERT_EQ(tolls.size(), 3u);
  EXPECT_FALSE(tolls.at("DE"));
  EXPECT_FALSE(tolls.at("AT"));
  EXPECT_TRUE(tolls.at(""));
}

TEST(WireDecode, ScalarRules) {
  // Destination type 7 kept; position fix time twice keeps the last; the
  // position sent in two pieces is merged.
  auto r = service::transport::decode<PlanRouteRequest>(
      hex("12 02 20 07  0A 02 18 05  0A 0B 18 06 09 00 00 00 00 00 00 F0 3F"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->destination().type(), 7);
  // The second piece of the position supplies 6, replacing the 5 from the first piece, while its
  // latitude is merged into the same message.
  EXPECT_EQ(r->current_position().fix_time_unix_ms(), 6);
  EXPECT_EQ(r->current_position().latitude(), 1.0);

  // In a route sent back: bool from varint 2, uint32 from the low 32 bits of
  // 2^32 + 7, osm ids packed and unpacked mixed, unknown field 21 dropped.
  auto s = service::transport::decode<StartNavigationRequest>(
      hex("0A 14  08 02  8A 01 06 08 87 80 80 80 10  6A 02 01 02  68 03  A8 01 05"));
  ASSERT_TRUE(s) << s.error().message();
  const auto& route = s->initial_route();
  EXPECT_TRUE(route.success());
  EXPECT_EQ(route.maneuvers(0).id(), 7u);
  // Packed and unpacked occurrences of one repeated field join in the order they arrive.
  EXPECT_EQ(std::vector<std::int64_t>(route.osm_node_ids().begin(), route.osm_node_ids().end()),
            (std::vector<std::int64_t>{1, 2, 3}));
  // Serializing again gives the canonical form: the ids are packed together, the bool becomes 1,
  // and the unknown field is gone.
  EXPECT_EQ(route.SerializeAsString(), hex("08 01 6A 03 01 02 03 8A 01 02 08 07"));
}

TEST(WireDecode, StopNavigationAcceptsAnyContent) {
  auto r = service::transport::decode<StopNavigationRequest>(hex("08 01 12 03 61 62 63 1D 00 00 80 3F 23 08 01 24"));
  ASSERT_TRUE(r) << r.error().message();
  // A size of zero after a successful decode shows that nothing from the varint, string, fixed32
  // or group content was kept.
  EXPECT_EQ(r->ByteSizeLong(), 0u);
}

std::string nested_groups(int levels) {
  // Every group uses field 1 and the groups close in reverse order, so only the depth varies; for
  // example, 2 levels gives four bytes.
  std::string out;
  for (int i = 0; i < levels; ++i) out += '\x0B';  // start group, field 1
  for (int i = 0; i < levels; ++i) out += '\x0C';  // end group, field 1
  return out;
}

TEST(WireDecode, NestingLimitIsHundredLevels) {
  // Exactly 100 levels is accepted and 101 is refused; find is used because the error text carries
  // a prefix before the limit message.
  EXPECT_TRUE(service::transport::decode<StopNavigationRequest>(nested_groups(100)));
  auto deep = service::transport::decode<StopNavigationRequest>(nested_groups(101));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message().find("nesting deeper than 100 levels"), std::string::npos);
}

struct RefusalCase {
  const char* name;
  // A descriptor rather than a message type, so one table can cover refusals for several request
  // types.
  const google::protobuf::Descriptor* type;
  const char* bytes_hex;
  const char* expected_error;
};

TEST(WireDecode, Refusals) {
  // Each expected text is the common prefix, then the field path with the innermost field first,
  // each outer field after a colon, then the cause; errors found at the top level name only the
  // message type.
  const RefusalCase cases[] = {
      {"double sent as varint", OrvenEvRouteRequest::descriptor(), "0A 02 08 01",
       "failed to decode Protobuf message: OrvenCurrentPosition.latitude: OrvenEvRouteRequest.current_position: wire "
       "type 0 (varint) where 1 (64-bit) is expected"},
      {"message sent as varint", PlanRouteRequest::descriptor(), "08 01",
       "failed to decode Protobuf message: PlanRouteRequest.current_position: wire type 0 (varint) where 2 "
       "(length-delimited) is expected"},
      {"invalid UTF-8 label", PlanRouteRequest::descriptor(), "12 03 1A 01 FF",
       "failed to decode Protobuf message: PlanRouteWaypoint.label: PlanRouteRequest.destination: string is not "
       "valid UTF-8"},
      {"surrogate in map key", PlanRouteRequest::descriptor(), "32 07 0A 05 0A 03 ED A0 80",
       "failed to decode Protobuf message: AvoidTollsEntry.key: TollAvoidance.avoid_tolls: "
       "PlanRouteRequest.toll_avoidance: string is not valid UTF-8"},
      {"truncated varint", StopNavigationRequest::descriptor(), "08 80",
       "failed to decode Protobuf message: StopNavigationRequest: varint runs past the end of the buffer"},
      {"length past the end", UpdateWaypointsRequest::descriptor(), "12 05 00",
       "failed to decode Protobuf message: UpdateWaypointsRequest.destination: length-delimited field runs past the "
       "end of the buffer"},
      {"truncated fixed64", OrvenEvRouteRequest::descriptor(), "0A 05 09 00 00 00 00",
       "failed to decode Protobuf message: OrvenCurrentPosition.latitude: OrvenEvRouteRequest.current_position: "
       "field runs past the end of the buffer"},
      {"varint of 11 bytes", StopNavigationRequest::descriptor(), "08 FF FF FF FF FF FF FF FF FF FF 01",
       "failed to decode Protobuf message: StopNavigationRequest: varint longer than 10 bytes"},
      {"key padded to 6 bytes", StopNavigationRequest::descriptor(), "88 80 80 80 80 00 01",
       "failed to decode Protobuf message: StopNavigationRequest: field key longer than 5 bytes"},
      {"length padded to 6 bytes", UpdateWaypointsRequest::descriptor(), "12 80 80 80 80 80 00",
       "failed to decode Protobuf message: UpdateWaypointsRequest.destination: length longer than 5 bytes"},
      {"field key 0", StopNavigationRequest::descriptor(), "00",
       "failed to decode Protobuf message: StopNavigationRequest: invalid field number 0"},
      {"key over 32 bits", StopNavigationRequest::descriptor(), "80 80 80 80 10",
       "failed to decode Protobuf message: StopNavigationRequest: field key 4294967296 does not fit in 32 bits"},
      {"wire type 6", StopNavigationRequest::descriptor(), "0E",
       "failed to decode Protobuf message: StopNavigationRequest: invalid wire type 6"},
      {"wire type 7", StopNavigationRequest::descriptor(), "0F",
       "failed to decode Protobuf message: StopNavigationRequest: invalid wire type 7"},
      {"stray end group", StopNavigationRequest::descriptor(), "0C",
       "failed to decode Protobuf message: StopNavigationRequest: end-group tag without a group"},
      {"unterminated group", StopNavigationRequest::descriptor(), "0B 08 01",
       "failed to decode Protobuf message: StopNavigationRequest: group without its end-group tag"},
      {"mismatched end group", StopNavigationRequest::descriptor(), "0B 14",
       "failed to decode Protobuf message: StopNavigationRequest: end-group tag does not match its group"},
      {"truncated packed varint", StartNavigationRequest::descriptor(), "0A 04 6A 02 01 80",
       "failed to decode Protobuf message: PlanRouteResponse.osm_node_ids: StartNavigationRequest.initial_route: "
       "varint runs past the end of the buffer"},
  };
  for (const auto& c : cases) {
    const std::string bytes = hex(c.bytes_hex);
    // validate checks raw bytes against a descriptor alone, with no message object, so only the
    // refusal and its exact text are checked.
    auto result = service::transport::validate(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), *c.type);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.expected_error) << c.name;
  }
}

TEST(WireDecode, RefusedRequestReachesNoField) {
  PlanRouteRequest out;
  // Ends with the same bytes as the invalid UTF-8 label refusal, with another field placed in
  // front of it.
  const std::string bytes = hex("40 05 12 03 1A 01 FF");
  EXPECT_FALSE(service::transport::decode_into(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), out));
}

}  // namespace
