#pragma once

// The compute node's telemetry messages as this server sends and reads them.
// Stock protobuf keeps a defined field that arrived with the wrong wire type
// among the unknown fields; here that is a decode error of the item, and
// truly unknown fields are dropped.

#include <string_view>

#include "common/error.hpp"
#include "navigation.pb.h"

namespace google::protobuf {
class Message;
}

namespace nav {

navigation::StreamGpsRequest stream_gps_request();
navigation::StreamVehicleTelemetryRequest stream_vehicle_telemetry_request();

// Refuses a message (or any message nested in it) holding a defined field
// number among its unknown fields, then discards the unknown fields. The
// stream readers run it on every item gRPC has parsed.
common::Status check_and_strip(google::protobuf::Message& message);

}  // namespace nav
