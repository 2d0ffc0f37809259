/*
 * Decodes and encodes orven_router protobuf messages under stricter rules than protobuf's own
 * parser. Before parsing, a Validator walks the raw bytes against the message Descriptor. It
 * rejects malformed keys and lengths, wire types that do not match the field, invalid UTF-8 in
 * strings and nesting past kMaxNestingDepth, and it collects the enclosing field names as it
 * unwinds. decode_into then parses with a CodedInputStream and discards unknown fields only when
 * the walk saw one. For encoding, the normalize_zeros overloads use fix_zero on each scalar field
 * and normalize_all on repeated messages, so that zero floating values become +0.0.
 */
#include "service/transport/wire.hpp"

#include <climits>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>

#include "common/utf8.hpp"

namespace service::transport {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Values of the low three bits of a field key; read_key refuses 6 and 7, so no other value reaches
// the switches below.
enum WireType : std::uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Used only to word error messages; any value outside the enum reads as "invalid".
std::string_view wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case kVarint: return "varint";
    case kFixed64: return "64-bit";
    case kLen: return "length-delimited";
    case kStartGroup: return "start-group";
    case kEndGroup: return "end-group";
    case kFixed32: return "32-bit";
    default: return "invalid";
  }
}

// The wire type an unpacked value of this field must carry. The default case covers the varint
// kinds (ints, sints, bools, enums); a group expects its start tag.
std::uint32_t expected_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64: return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32: return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return kLen;
    case FieldDescriptor::TYPE_GROUP: return kStartGroup;
    default: return kVarint;
  }
}

// A half-open byte range [p, end). message takes it by value, so each nested message gets its own
// bounds; the readers take it by reference and move p past what they consume.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// Walks an encoding against the schema without building anything. Records
// what went wrong and, while unwinding, the fields that enclose it.
class Validator {
 public:
  // Consumes fields until the range is exhausted. On failure it appends "Type" or "Type.field" to
  // path, so an outer level adds its entry after the inner one. Example: bad UTF-8 in field s of
  // type B, held in field b of type A, leaves path {"B.s", "A.b"}.
  bool message(Cursor c, const Descriptor& type, int depth) {
    while (c.p != c.end) {
      std::uint32_t number = 0, wire_type = 0;
      if (!read_key(c, number, wire_type)) return at(type.name());
      // A matching end-group tag is consumed inside skip, so one reaching message level has no
      // open group.
      if (wire_type == kEndGroup) {
        fail("end-group tag without a group");
        return at(type.name());
      }
      // The cast cannot overflow, because read_key caps the key at 32 bits, which leaves a field
      // number below 2^29.
      const FieldDescriptor* field = type.FindFieldByNumber(static_cast<int>(number));
      if (field == nullptr) {
        saw_unknown = true;
        if (!skip(c, number, wire_type, depth)) return at(type.name());
        continue;
      }
      if (!known_field(c, *field, wire_type, depth)) return at(fmt::format("{}.{}", type.name(), field->name()));
    }
    return true;
  }

  // Set once, by the fail call at the innermost failure; at only adds path entries and never
  // touches it.
  std::string what;
  std::vector<std::string> path;  // innermost first
  // Set by any unknown field, even if decoding fails later.
  bool saw_unknown = false;

 private:
  bool fail(std::string message) {
    what = std::move(message);
    return false;
  }
  bool at(std::string place) {
    path.push_back(std::move(place));
    return false;
  }

  // Little-endian groups of 7 bits, at most 10 bytes. Example: 0x96 0x01 gives 0x16 | (1 << 7) =
  // 150. Bits past 64 in the tenth byte are shifted out.
  bool read_varint(Cursor& c, std::uint64_t& value) {
    std::uint64_t result = 0;
    for (int i = 0; i < 10; ++i) {
      if (c.p == c.end) return fail("varint runs past the end of the buffer");
      const std::uint8_t b = *c.p++;
      result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        value = result;
        return true;
      }
    }
    return fail("varint longer than 10 bytes");
  }

  // Keys and lengths padded beyond 5 bytes are refused by protobuf's parser;
  // refusing them here keeps the error naming the field.
  static constexpr std::ptrdiff_t kMaxKeyOrLengthBytes = 5;

  // key = number << 3 | wire type. Example: key 0x12 (18) gives wire type 2 and field 2. Five
  // bytes can hold 35 bits, hence the separate 32-bit check.
  bool read_key(Cursor& c, std::uint32_t& number, std::uint32_t& wire_type) {
    std::uint64_t key = 0;
    const std::uint8_t* start = c.p;
    if (!read_varint(c, key)) return false;
    if (c.p - start > kMaxKeyOrLengthBytes) return fail("field key longer than 5 bytes");
    if (key > UINT32_MAX) return fail(fmt::format("field key {} does not fit in 32 bits", key));
    wire_type = static_cast<std::uint32_t>(key & 7);
    number = static_cast<std::uint32_t>(key >> 3);
    if (wire_type > kFixed32) return fail(fmt::format("invalid wire type {}", wire_type));
    if (number == 0) return fail("invalid field number 0");
    return true;
  }

  // depth counts the messages and groups already entered; entering one more at depth 100 fails.
  bool may_nest(int depth) {
    if (depth + 1 > kMaxNestingDepth) return fail("nesting deeper than 100 levels");
    return true;
  }

  bool advance(Cursor& c, std::size_t n) {
    if (c.remaining() < n) return fail("field runs past the end of the buffer");
    c.p += n;
    return true;
  }

  // len is compared with remaining() before any pointer is formed, so a huge length fails without
  // creating a pointer past end. inner covers exactly len bytes, and c moves past them.
  bool read_len(Cursor& c, Cursor& inner) {
    std::uint64_t len = 0;
    const std::uint8_t* start = c.p;
    if (!read_varint(c, len)) return false;
    if (c.p - start > kMaxKeyOrLengthBytes) return fail("length longer than 5 bytes");
    if (len > c.remaining()) return fail("length-delimited field runs past the end of the buffer");
    inner = Cursor{c.p, c.p + len};
    c.p += len;
    return true;
  }

  // Steps over one value of any wire type. A group is skipped field by field until an end-group
  // tag with the same number; its nested groups recurse with depth + 1.
  bool skip(Cursor& c, std::uint32_t number, std::uint32_t wire_type, int depth) {
    switch (wire_type) {
      case kVarint: {
        std::uint64_t ignored = 0;
        return read_varint(c, ignored);
      }
      case kFixed64: return advance(c, 8);
      case kFixed32: return advance(c, 4);
      case kLen: {
        Cursor ignored{};
        return read_len(c, ignored);
      }
      case kStartGroup: {
        if (!may_nest(depth)) return false;
        for (;;) {
          if (c.p == c.end) return fail("group without its end-group tag");
          std::uint32_t inner_number = 0, inner_type = 0;
          if (!read_key(c, inner_number, inner_type)) return false;
          if (inner_type == kEndGroup) {
            if (inner_number != number) return fail("end-group tag does not match its group");
            return true;
          }
          if (!skip(c, inner_number, inner_type, depth + 1)) return false;
        }
      }
      // Reached only by kEndGroup, since read_key has already refused wire types 6 and 7.
      default: return fail("end-group tag without a group");
    }
  }

  // Varint elements must each decode completely. Fixed-width elements only need a length that
  // divides evenly: 12 bytes of fixed32 is three elements, while 10 bytes fails.
  bool packed(Cursor& c, std::uint32_t element_type) {
    Cursor inner{};
    if (!read_len(c, inner)) return false;
    if (element_type == kVarint) {
      std::uint64_t ignored = 0;
      while (inner.p != inner.end) {
        if (!read_varint(inner, ignored)) return false;
      }
      return true;
    }
    // element_type here is the expected wire type of a packable scalar, so it is kFixed64 or
    // kFixed32 when it is not a varint.
    const std::size_t size = element_type == kFixed64 ? 8 : 4;
    if (inner.remaining() % size != 0) return fail(fmt::format("packed field length not a multiple of {}", size));
    return true;
  }

  // A length-delimited value on a packable field is taken as a packed run; any other mismatch
  // fails with both wire types named.
  bool known_field(Cursor& c, const FieldDescriptor& field, std::uint32_t wire_type, int depth) {
    const std::uint32_t expected = expected_wire_type(field);
    if (wire_type != expected) {
      if (wire_type == kLen && field.is_packable()) return packed(c, expected);
      return fail(fmt::format("wire type {} ({}) where {} ({}) is expected", wire_type, wire_type_name(wire_type),
                              expected, wire_type_name(expected)));
    }
    // Everything but a length-delimited value holds nothing left to check, so
    // it is stepped over exactly as an unknown field would be.
    if (wire_type != kLen) return skip(c, static_cast<std::uint32_t>(field.number()), wire_type, depth);
    Cursor inner{};
    if (!read_len(c, inner)) return false;
    if (field.type() == FieldDescriptor::TYPE_STRING) {
      if (!common::valid_utf8({reinterpret_cast<const char*>(inner.p), inner.remaining()}))
        return fail("string is not valid UTF-8");
      return true;
    }
    // Bytes fields need no further check once their length fits.
    if (field.type() != FieldDescriptor::TYPE_MESSAGE) return true;
    if (!may_nest(depth)) return false;
    return message(inner, *field.message_type(), depth + 1);
  }
};

// Takes the getter and setter as member pointers, so that each normalize overload only lists its
// floating fields. Applying it twice changes nothing.
template <typename M, typename T>
void fix_zero(M& m, T (M::*get)() const, void (M::*set)(T)) {
  // -0.0 == 0.0, so this also turns negative zero into positive zero.
  if ((m.*get)() == T(0)) (m.*set)(T(0));
}

// One overload per nested message type, each picked by normalize_all according to the element
// type.
void normalize(orven_router::LatLon& m) {
  using M = orven_router::LatLon;
  fix_zero(m, &M::latitude, &M::set_latitude);
  fix_zero(m, &M::longitude, &M::set_longitude);
}

void normalize(orven_router::RouteLeg& m) {
  using M = orven_router::RouteLeg;
  fix_zero(m, &M::distance_m, &M::set_distance_m);
  fix_zero(m, &M::time_s, &M::set_time_s);
  fix_zero(m, &M::energy_wh, &M::set_energy_wh);
  fix_zero(m, &M::departure_soc_percent, &M::set_departure_soc_percent);
  fix_zero(m, &M::arrival_soc_percent, &M::set_arrival_soc_percent);
}

void normalize(orven_router::ChargeStop& m) {
  using M = orven_router::ChargeStop;
  fix_zero(m, &M::latitude, &M::set_latitude);
  fix_zero(m, &M::longitude, &M::set_longitude);
  fix_zero(m, &M::arrival_soc_percent, &M::set_arrival_soc_percent);
  fix_zero(m, &M::departure_soc_percent, &M::set_departure_soc_percent);
  fix_zero(m, &M::charge_time_s, &M::set_charge_time_s);
  fix_zero(m, &M::charge_energy_kwh, &M::set_charge_energy_kwh);
  fix_zero(m, &M::distance_along_m, &M::set_distance_along_m);
  fix_zero(m, &M::station_plug_power_kw, &M::set_station_plug_power_kw);
}

void normalize(orven_router::SocSample& m) {
  using M = orven_router::SocSample;
  fix_zero(m, &M::distance_m, &M::set_distance_m);
  fix_zero(m, &M::soc_percent, &M::set_soc_percent);
}

void normalize(orven_router::ElevationSample& m) {
  using M = orven_router::ElevationSample;
  fix_zero(m, &M::distance_m, &M::set_distance_m);
  fix_zero(m, &M::elevation_m, &M::set_elevation_m);
}

void normalize(orven_router::RouteViaWaypoint& m) {
  using M = orven_router::RouteViaWaypoint;
  fix_zero(m, &M::distance_along_m, &M::set_distance_along_m);
  fix_zero(m, &M::latitude, &M::set_latitude);
  fix_zero(m, &M::longitude, &M::set_longitude);
}

void normalize(orven_router::ManeuverInstruction& m) {
  using M = orven_router::ManeuverInstruction;
  fix_zero(m, &M::distance_along_route_m, &M::set_distance_along_route_m);
  fix_zero(m, &M::step_distance_m, &M::set_step_distance_m);
  fix_zero(m, &M::bearing_in_deg, &M::set_bearing_in_deg);
  fix_zero(m, &M::bearing_out_deg, &M::set_bearing_out_deg);
}

// Applies the per-element overload to each element of a repeated field, reached through its
// mutable_ accessor.
template <typename List>
void normalize_all(List& list) {
  for (auto& item : list) normalize(item);
}

// Builds the text as the prefix, then each path entry followed by ": ", then what, giving for
// example "...: B.s: A.b: string is not valid UTF-8". saw_unknown is written even on failure.
common::Status validate_noting_unknown(std::span<const std::uint8_t> bytes, const google::protobuf::Descriptor& type,
                                       bool& saw_unknown) {
  Validator validator;
  const Cursor all{bytes.data(), bytes.data() + bytes.size()};
  const bool ok = validator.message(all, type, 0);
  saw_unknown = validator.saw_unknown;
  if (ok) return {};
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& place : validator.path) {
    text += place;
    text += ": ";
  }
  text += validator.what;
  return common::fail(std::move(text));
}

}  // namespace

common::Status validate(std::span<const std::uint8_t> bytes, const google::protobuf::Descriptor& type) {
  bool saw_unknown = false;
  return validate_noting_unknown(bytes, type, saw_unknown);
}

common::Status decode_into(std::span<const std::uint8_t> bytes, google::protobuf::Message& out) {
  // CodedInputStream takes an int size, so larger spans are refused before the cast below.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return common::fail("failed to decode Protobuf message: message larger than 2 GiB");
  }
  bool saw_unknown = false;
  if (auto ok = validate_noting_unknown(bytes, *out.GetDescriptor(), saw_unknown); !ok) return ok;
  google::protobuf::io::CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  // The validator has already enforced the nesting limit; protobuf's own
  // limit must never be the tighter one.
  input.SetRecursionLimit(2 * kMaxNestingDepth + 2);
  // ConsumedEntireMessage also fails a parse that stopped at an end-group tag instead of at the
  // end of the buffer.
  if (!out.ParseFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    return common::fail(fmt::format("failed to decode Protobuf message: {} could not be parsed", out.GetTypeName()));
  }
  // Walking the whole tree is costly for a route sent back in full; skip it
  // when there is nothing to drop.
  if (saw_unknown) out.DiscardUnknownFields();
  return {};
}

// Only its own scalar floating fields; it holds no repeated messages to walk.
void normalize_zeros(orven_router::OrvenEvRouteResponse& m) {
  using M = orven_router::OrvenEvRouteResponse;
  fix_zero(m, &M::total_distance_m, &M::set_total_distance_m);
  fix_zero(m, &M::route_cost, &M::set_route_cost);
  fix_zero(m, &M::total_energy_wh, &M::set_total_energy_wh);
}

// Covers the top-level totals, then every element of each repeated message field.
void normalize_zeros(orven_router::PlanRouteResponse& m) {
  using M = orven_router::PlanRouteResponse;
  fix_zero(m, &M::total_distance_m, &M::set_total_distance_m);
  fix_zero(m, &M::total_time_s, &M::set_total_time_s);
  fix_zero(m, &M::total_energy_wh, &M::set_total_energy_wh);
  fix_zero(m, &M::arrival_soc_percent, &M::set_arrival_soc_percent);
  fix_zero(m, &M::reserve_soc_percent, &M::set_reserve_soc_percent);
  normalize_all(*m.mutable_route_polyline());
  normalize_all(*m.mutable_legs());
  normalize_all(*m.mutable_charge_stops());
  normalize_all(*m.mutable_soc_profile());
  normalize_all(*m.mutable_elevation_profile());
  normalize_all(*m.mutable_via_waypoints());
  normalize_all(*m.mutable_maneuvers());
}

// The route is normalized only when present, because calling mutable_route on an absent route
// would create it and cause it to be encoded.
void normalize_zeros(orven_router::NavigationUpdate& m) {
  using M = orven_router::NavigationUpdate;
  fix_zero(m, &M::remaining_distance_m, &M::set_remaining_distance_m);
  fix_zero(m, &M::remaining_time_s, &M::set_remaining_time_s);
  fix_zero(m, &M::remaining_energy_wh, &M::set_remaining_energy_wh);
  fix_zero(m, &M::current_soc_percent, &M::set_current_soc_percent);
  fix_zero(m, &M::predicted_arrival_soc_percent, &M::set_predicted_arrival_soc_percent);
  fix_zero(m, &M::next_maneuver_distance_m, &M::set_next_maneuver_distance_m);
  if (m.has_route()) normalize_zeros(*m.mutable_route());
  normalize_all(*m.mutable_charge_stops());
  normalize_all(*m.mutable_maneuvers());
}

}  // namespace service::transport
