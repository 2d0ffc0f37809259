/*
 * Checks nav_proto's request builders and how raw wire bytes for GPS and vehicle telemetry updates
 * fare through parsing and nav::check_and_strip. The bytes are written as hex text and turned into
 * strings by hex. receive mirrors the stream reader: an item counts only if it both parses and
 * passes the check, which may also strip it.
 */
#include "nav/nav_proto.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// "09 00 F0 3F" -> bytes
std::string hex(std::string_view text) {
  // Each two hex digits become one byte, and spaces anywhere are skipped. Only decimal digits and
  // uppercase A–F are read correctly, and a trailing unpaired digit is dropped. Example: "F0"
  // gives 15 * 16 + 0 = 240.
  std::string out;
  unsigned value = 0;
  int digits = 0;
  for (char c : text) {
    if (c == ' ') continue;
    value = value * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
    if (++digits == 2) {
      out.push_back(static_cast<char>(value));
      value = 0;
      digits = 0;
    }
  }
  return out;
}

// An item as the telemetry stream reader takes it: gRPC parses it, then the
// reader checks and strips it.
template <typename M>
std::optional<M> receive(const std::string& bytes) {
  M item;
  // A parse failure and a check failure both give nullopt; on success the returned item is the
  // checked and stripped one.
  if (!item.ParseFromString(bytes) || !nav::check_and_strip(item)) return std::nullopt;
  return item;
}

std::optional<navigation::GpsUpdate> receive_gps(const std::string& bytes) {
  return receive<navigation::GpsUpdate>(bytes);
}

std::optional<navigation::VehicleTelemetryUpdate> receive_telemetry(const std::string& bytes) {
  return receive<navigation::VehicleTelemetryUpdate>(bytes);
}

TEST(NavProto, RequestsEncodeToTheNineFixedBytes) {
  // Both request builders must serialize to exactly the same bytes.
  const std::string expected = hex("09 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(nav::stream_gps_request().SerializeAsString(), expected);
  EXPECT_EQ(nav::stream_vehicle_telemetry_request().SerializeAsString(), expected);
}

TEST(NavProto, GpsUpdateDecoding) {
  // Field 2 (speed_kmh) = 50.0 without field 1: no position at all.
  auto no_position = receive_gps(hex("11 00 00 00 00 00 00 49 40"));
  ASSERT_TRUE(no_position);
  EXPECT_FALSE(no_position->has_position());
  EXPECT_EQ(no_position->speed_kmh(), 50.0);

  // Field 1 holding only latitude 1.5: a present position at (1.5, 0).
  auto with_position = receive_gps(hex("0A 09 09 00 00 00 00 00 00 F8 3F"));
  ASSERT_TRUE(with_position);
  ASSERT_TRUE(with_position->has_position());
  EXPECT_EQ(with_position->position().latitude(), 1.5);
  EXPECT_EQ(with_position->position().longitude(), 0.0);
}

TEST(NavProto, VehicleTelemetryDecoding) {
  const std::string soc_55 = hex("21 00 00 00 00 00 80 4B 40");  // field 4 = 55.0

  auto only_soc = receive_telemetry(soc_55);
  ASSERT_TRUE(only_soc);
  EXPECT_EQ(only_soc->soc_percent(), 55.0);
  navigation::VehicleTelemetryUpdate expected;
  expected.set_soc_percent(55.0);
  // Comparing with a freshly built message shows the decoded item holds nothing beyond its one
  // field.
  EXPECT_EQ(only_soc->SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(only_soc->esp32_trip_meters_size(), 0);

  // Field 60 (varint 7) is not defined: skipped and not kept for re-encoding.
  auto with_unknown = receive_telemetry(soc_55 + hex("E0 03 07"));
  ASSERT_TRUE(with_unknown);
  // Re-encoding gives only the soc_55 bytes, without the appended ones.
  EXPECT_EQ(with_unknown->SerializeAsString(), soc_55);

  // Field 43 (doors_open) = 3 is a count.
  auto doors = receive_telemetry(hex("D8 02 03"));
  ASSERT_TRUE(doors);
  EXPECT_EQ(doors->doors_open(), 3);

  // Two field-50 elements are appended in order: {is_set}, {distance_km 2.0}.
  auto meters = receive_telemetry(hex("92 03 02 08 01  92 03 09 11 00 00 00 00 00 00 00 40"));
  ASSERT_TRUE(meters);
  ASSERT_EQ(meters->esp32_trip_meters_size(), 2);
  EXPECT_TRUE(meters->esp32_trip_meters(0).is_set());
  EXPECT_EQ(meters->esp32_trip_meters(1).distance_km(), 2.0);
}

// Each case is a single field given the wrong wire type, or cut short. Either the parse or the
// check must refuse it, and `what` labels the case that fails.
TEST(NavProto, MalformedItemsAreRefused) {
  struct Case {
    const char* what;
    bool gps;
    const char* bytes;
  };
  const Case cases[] = {
      {"speed_kmh as a varint", true, "10 05"},
      {"position as a double", true, "09 00 00 00 00 00 00 F0 3F"},
      {"latitude inside position as a varint", true, "0A 02 08 01"},
      {"timestamp as a fixed32", true, "2D 01 00 00 00"},
      {"double cut short", false, "21 00 00 00"},
      {"length beyond the end", false, "92 03 05 08 01"},
      {"source_ok as length-delimited", false, "0A 01 01"},
      {"trip meter distance as a varint", false, "92 03 02 10 01"},
  };
  for (const auto& c : cases) {
    const std::string bytes = hex(c.bytes);
    // `gps` picks which message type the bytes are decoded as.
    const bool decoded = c.gps ? receive_gps(bytes).has_value() : receive_telemetry(bytes).has_value();
    EXPECT_FALSE(decoded) << c.what;
  }
}

}  // namespace
