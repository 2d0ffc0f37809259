/*
 * Builds the two stream requests sent to the compute node and checks each message read back from
 * it. check_and_strip walks the whole message tree by reflection and fails on the first defined
 * field number found among the unknown fields. Only when every level passes are the unknown fields
 * discarded.
 */
#include "nav/nav_proto.hpp"

#include <cstddef>
#include <cstdint>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace nav {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::UnknownField;

std::string_view wire_type_name(UnknownField::Type type) {
  switch (type) {
    case UnknownField::TYPE_VARINT: return "varint";
    case UnknownField::TYPE_FIXED32: return "fixed32";
    case UnknownField::TYPE_FIXED64: return "fixed64";
    case UnknownField::TYPE_LENGTH_DELIMITED: return "length-delimited";
    case UnknownField::TYPE_GROUP: return "group";
  }
  // Reached for a value outside the five listed types.
  return "unknown";
}

common::Status check_known_fields(const Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const UnknownField& field = unknown.field(i);
    // A defined number among the unknown fields means the parser saw the tag but its wire type did
    // not match the field's declared type.
    if (descriptor->FindFieldByNumber(field.number()) != nullptr) {
      return common::fail("{} field {} arrived as {}, which is not its wire type", descriptor->name(), field.number(),
                          wire_type_name(field.type()));
    }
  }
  // Descends only into message fields, and into a singular one only when it is set, so an absent
  // submessage is not checked.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      const int n = reflection->FieldSize(message, field);
      for (int k = 0; k < n; ++k) {
        if (auto ok = check_known_fields(reflection->GetRepeatedMessage(message, field, k)); !ok) return ok;
      }
    } else if (reflection->HasField(message, field)) {
      if (auto ok = check_known_fields(reflection->GetMessage(message, field)); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

navigation::StreamGpsRequest stream_gps_request() {
  navigation::StreamGpsRequest request;
  request.set_request_param(1.0);
  return request;
}

navigation::StreamVehicleTelemetryRequest stream_vehicle_telemetry_request() {
  navigation::StreamVehicleTelemetryRequest request;
  request.set_request_param(1.0);
  return request;
}

common::Status check_and_strip(Message& message) {
  // Checks first, because discarding would also erase the mistyped fields and the message would
  // then pass with them empty.
  if (auto ok = check_known_fields(message); !ok) return ok;
  message.DiscardUnknownFields();
  return {};
}

}  // namespace nav
