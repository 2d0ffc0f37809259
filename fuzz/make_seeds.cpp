// orven-fuzz-seeds DIR: writes a small seed corpus for every fuzz target into
// DIR/<target>/, valid inputs from the project's own writers and message
// types plus a few hand-made texts that reach the readers' corners.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "charger_writer/charger_writer.hpp"
#include "fuzz_support.hpp"
#include "navigation.pb.h"
#include "orven_router.pb.h"
#include "spine_writer/spine_writer.hpp"

namespace {

namespace fs = std::filesystem;

// A failed write is reported and the remaining seeds are still written; main then turns this flag
// into exit status 1.
bool failed = false;

void write(const fs::path& dir, const std::string& name, std::string_view bytes) {
  const fs::path path = dir / name;
  if (!fuzz_support::write_file(path.string(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
    std::fprintf(stderr, "orven-fuzz-seeds: cannot write %s\n", path.c_str());
    failed = true;
  }
}

// Widens a writer's byte vector to a string_view over the same bytes, so that all writes go
// through the one function above.
void write(const fs::path& dir, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  write(dir, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---------------------------------------------------------------------------
// Spine overlays for the fuzz target's fixed graph

spine_writer::OverlayContent three_clusters() {
  // Counts are taken from fuzz_support, so the seeds match the fixed graph that overlay_open_fuzz
  // opens them against.
  spine_writer::OverlayContent c;
  c.node_count = fuzz_support::kOverlayGraphNodes;
  c.edge_count = fuzz_support::kOverlayGraphEdges;
  // Node 2 is a member of both the first and the third cluster, so the rule that the last listing
  // cluster wins has input from the start.
  c.clusters = {{47.0f, 8.0f, {0, 1, 2}}, {47.5f, 8.5f, {5, 6}}, {48.0f, 9.0f, {2, 23}}};
  c.portal_count = 1;
  // Both candidates use entry and exit nodes below the graph's 24 nodes.
  c.candidates = {
      {.entry_node = 1, .exit_node = 5, .cost_shortest = 1200.0f, .cost_car = 60.0f, .cost_ev = 900.0f},
      {.entry_node = 6,
       .exit_node = 23,
       .cost_shortest = 800.5f,
       .cost_car = 41.0f,
       .cost_ev = 700.0f,
       .country_mask = 1u << 7},
  };
  // One adjacency list for each of the three clusters.
  c.macro_adjacency = {{{1, 0}}, {{0, 0}, {2, 1}}, {{1, 1}, {0, 2}}};
  return c;
}

void overlay_seeds(const fs::path& dir) {
  const auto content = three_clusters();
  // The same content is encoded three times: plainly, with five trailing bytes, and with a gap of
  // 12 in the member lists.
  write(dir, "three_clusters.bin", spine_writer::encode(content).bytes);
  write(dir, "trailing.bin", spine_writer::encode(content, {.trailing_bytes = 5}).bytes);
  write(dir, "member_gap.bin", spine_writer::encode(content, {.member_gap = 12}).bytes);

  spine_writer::OverlayContent single;
  single.node_count = fuzz_support::kOverlayGraphNodes;
  single.edge_count = fuzz_support::kOverlayGraphEdges;
  // The first cluster has an empty member list; the second lists only node 3.
  single.clusters = {{0.0f, 0.0f, {}}, {1.0f, 1.0f, {3}}};
  single.macro_adjacency = {{}, {}};
  write(dir, "sparse.bin", spine_writer::encode(single).bytes);

  // Inputs that stop at the later checks, for the fuzzer to grow from.
  write(dir, "short_adjacency.bin", spine_writer::encode(content, {.truncate_to = 200}).bytes);
  // The encoding claims four adjacency lists for content that has three clusters.
  write(dir, "count_mismatch.bin", spine_writer::encode(content, {.macro_list_count = 4}).bytes);
}

// ---------------------------------------------------------------------------
// Charger overlays

void charger_seeds(const fs::path& dir) {
  // Three generated chargers inside the given box, written by the project's own JSON writer, make
  // a valid seed.
  const auto chargers = charger_writer::generate_chargers(3, {46.0, 7.0, 47.0, 8.0}, 7);
  write(dir, "generated.json", charger_writer::to_json(chargers));
  write(dir, "empty.json", "[]\n");
  // Includes a null power value and an unknown field whose value is an object.
  write(dir, "minimal.json",
        R"([{"id":1,"source":"osm","lat":47,"lon":8.5,"is_fast_ac":false,"is_fast_dc":true,)"
        R"("power_kw":null,"connector_offers":[{"plug":"ccs2","count":2,"power_kw":150}],"comment":{"a":[1]}}])");
  // A charger written as an array instead of an object. It includes the largest and smallest
  // 64-bit integers, a negative id and an exponent literal.
  write(dir, "positional.json",
        R"([[-3,"manual",-12.5,1e2,22.0,[["type2",1,11],["chademo",0,50.0]],null,null,"Op","Net","type2,ccs2",)"
        R"(true,false,9223372036854775807,-9223372036854775808,0,3.5]])");
  // Repeats a key within one object.
  write(dir, "duplicate.json", R"([{"id":1,"id":2}])");
  // Sets connector_offers to null and ends with whitespace after the closing bracket.
  write(dir, "offers_null.json",
        R"([{"id":1,"source":"s","lat":0,"lon":0,"is_fast_ac":true,"is_fast_dc":true,)"
        R"("connector_offers":null}] )");
}

// ---------------------------------------------------------------------------
// orven_router requests, each behind the byte that selects its type

void request(const fs::path& dir, const std::string& name, char selector, const google::protobuf::Message& m) {
  // The wire target reads one leading byte to pick the message type; wire_seeds uses selectors 0
  // to 3.
  write(dir, name, std::string(1, selector) + m.SerializeAsString());
}

// Each field gets an edge value where it can: node id -1, speed 0, time -0.0, an empty warning and
// a label outside ASCII. This exercises decoding past the plain cases.
orven_router::PlanRouteResponse sample_route() {
  orven_router::PlanRouteResponse r;
  r.set_success(true);
  r.set_message("ok");
  r.set_route_mode(orven_router::ROUTE_MODE_SPINE_FIRST);
  for (int i = 0; i < 3; ++i) {
    auto* p = r.add_route_polyline();
    p->set_latitude(47.0 + 0.01 * i);
    p->set_longitude(8.0 - 0.01 * i);
    r.add_osm_node_ids(i == 2 ? -1 : 1000 + i);
    r.add_segment_max_speed_kmh(i == 1 ? 0 : 80);
  }
  r.set_total_distance_m(2500.0);
  r.set_total_time_s(-0.0);
  r.set_arrival_soc_percent(61.5);
  auto* leg = r.add_legs();
  leg->set_distance_m(2500.0);
  leg->set_start_label("Start");
  leg->set_end_label("Zürich");
  auto* stop = r.add_charge_stops();
  stop->set_station_id(-42);
  stop->set_is_user_requested(true);
  stop->set_station_plug_display("CCS2 150 kW x2");
  r.add_soc_profile()->set_soc_percent(80.0);
  r.add_warnings("");
  r.add_warnings("re-align did not settle");
  r.add_elevation_profile()->set_elevation_m(412.0);
  r.add_via_waypoints()->set_label("via");
  auto* maneuver = r.add_maneuvers();
  maneuver->set_id(1);
  maneuver->set_kind(orven_router::MANEUVER_TAKE_EXIT);
  maneuver->set_bearing_in_deg(359.5f);
  maneuver->set_exit_ref("12a");
  maneuver->set_roundabout_exit_number(2);
  return r;
}

void wire_seeds(const fs::path& dir) {
  orven_router::OrvenEvRouteRequest plan;
  plan.mutable_current_position()->set_latitude(47.37);
  plan.mutable_current_position()->set_longitude(8.54);
  plan.mutable_current_position()->set_fix_time_unix_ms(1'700'000'000'000);
  plan.mutable_current_position()->set_horizontal_accuracy_m(0.0);
  plan.add_waypoints()->set_label("");
  plan.add_waypoints()->set_latitude(46.2);
  // A negative timestamp.
  plan.set_vehicle_can_snapshot_unix_ms(-1);
  request(dir, "plan_route.bin", 0, plan);

  orven_router::PlanRouteRequest v2;
  *v2.mutable_current_position() = plan.current_position();
  v2.mutable_destination()->set_label("Genève");
  auto* charge = v2.add_waypoints();
  charge->set_type(orven_router::WAYPOINT_TYPE_CHARGE_STOP);
  charge->set_latitude(46.8);
  // The waypoint type is cast from a bare integer rather than taken from a named value.
  v2.add_waypoints()->set_type(static_cast<orven_router::WaypointType>(7));
  v2.mutable_vehicle_config()->set_battery_capacity_kwh(58.0);
  v2.mutable_vehicle_config()->set_vehicle_name("compact_ev");
  (*v2.mutable_toll_avoidance()->mutable_avoid_tolls())["ch"] = true;
  (*v2.mutable_toll_avoidance()->mutable_avoid_tolls())["AT"] = false;
  v2.set_initial_soc_percent(72.0);
  v2.set_learned_uphill_energy_factor(1.1);
  request(dir, "plan_route_v2.bin", 1, v2);

  orven_router::StartNavigationRequest start;
  *start.mutable_initial_route() = sample_route();
  // The route carried inside the start request is the sample built above.
  request(dir, "start_navigation.bin", 2, start);

  orven_router::UpdateWaypointsRequest update;
  *update.add_waypoints() = v2.waypoints(0);
  *update.mutable_destination() = v2.destination();
  // Reuses v2's first waypoint and destination, so the update request holds the same nested
  // values.
  request(dir, "update_waypoints.bin", 3, update);

  // Fields the empty request does not define, of every wire type.
  write(dir, "stop_navigation.bin", std::string("\x04\x08\x96\x01\x11", 5) + std::string(8, '\x01') + "\x1a\x02hi");
}

// ---------------------------------------------------------------------------
// Telemetry stream items

void telemetry_seeds(const fs::path& dir) {
  navigation::GpsUpdate gps;
  gps.mutable_position()->set_latitude(47.1);
  gps.mutable_position()->set_longitude(8.2);
  gps.set_speed_kmh(88.0);
  gps.set_timestamp(1'700'000'000'123);
  // A negative satellite count.
  gps.set_satellite_count(-3);
  gps.set_distance_driven_km(12.5);
  write(dir, "gps.bin", gps.SerializeAsString());

  navigation::VehicleTelemetryUpdate can;
  can.set_source_ok(true);
  can.set_received_at_unix_ms(1'700'000'000'456);
  can.set_soc_percent(55.0);
  can.set_odometer_fused_km(12345.6);
  can.set_doors_open(3);
  can.set_instant_power_kw(-12.0);
  auto* meter = can.add_esp32_trip_meters();
  meter->set_is_set(true);
  meter->set_consumption_wh_per_km(155.0);
  // The second trip meter is added without setting any of its fields.
  can.add_esp32_trip_meters();
  write(dir, "vehicle_telemetry.bin", can.SerializeAsString());
  // The same message with three more bytes after it, so this seed differs from
  // vehicle_telemetry.bin only at its end.
  write(dir, "unknown_field.bin", can.SerializeAsString() + std::string("\xe0\x03\x01", 3));
}

// ---------------------------------------------------------------------------
// Scripts for the connection core: an opcode byte and its arguments per
// step (see connection_fuzz.cpp), after one byte that picks the preface.

void connection_seeds(const fs::path& dir) {
  // A known path with a deadline and its end later; one message; the
  // service takes, answers and finishes; the loop and the socket move.
  const std::string call = std::string("\x00\x01\x23", 3) + std::string("\x02\x00\x01\x00\x05", 5) +
                           std::string("\x06\x00\x00\x06\x00\x05\x06\x00\x06\x05\x09", 11);
  // call.bin and reset.bin share the call script and differ only in the four step bytes added
  // after it.
  write(dir, "call.bin", call + std::string("\x04\x00\x40\x09", 4));
  write(dir, "reset.bin", call + std::string("\x03\x00\x05\x09", 4));
  // These scripts are written whole. Each is read as opcode steps in the same way as the call
  // script.
  write(dir, "no_window.bin", std::string("\x00\x0a\x00\x00\x01\x81\x06\x00\x01\x05\x04\xff\xff\x04\xff\xff\x09", 17));
  write(dir, "oversized.bin", std::string("\x00\x01\x01\x02\x00\x10\xff\xff\x09\x04\x10\x00\x09", 13));
  // Padded DATA: a message and the request's end.
  write(dir, "padded.bin", std::string("\x00\x01\x01\x02\x00\x08\x00\x05\x02\x00\x09\x00\x00\x06\x00\x00\x05\x09", 18));
  // A call, then a window past 2^31-1 on its stream in raw bytes: nghttp2
  // resets the stream.
  write(dir, "stream_error.bin",
        call + std::string("\x00\x00\x0d\x00\x00\x04\x08\x00\x00\x00\x00\x01\x7f\xff\xff\xff\x05\x09", 18));
}

// ---------------------------------------------------------------------------
// Vehicle files (the shipped ones are added by the fuzz script)

void vehicle_seeds(const fs::path& dir) {
  // An empty file and a file holding only a comment both give a document with no content.
  write(dir, "empty.yaml", "");
  write(dir, "comment.yaml", "# nothing here\n");
  // Flow style, with a quoted string, lists, a nested map and .inf for infinity.
  write(dir, "flow.yaml",
        "{name: \"van\", battery_capacity_kwh: 75.5, plug_types: [type2, ccs2], time_weight: .inf,\n"
        " road_class_factors: {motorway: 1.2, residential: 0.8}, forecast_intersection_min_out_degree: 3}\n");
  // Block style with an explicit string tag, a hex integer, an exponent, an unknown key and an
  // anchor that is reused through an alias.
  write(dir, "block.yaml",
        "name: !!str 5\nvehicle_mass_kg: 0x7d0\ncharge_target_pct: 9e-1\nspeed_table:\n  motorway: 130\n"
        "unknown:\n  - [1, 2, {a: b}]\n  - &x anchor\n  - *x\n");
  // Two documents in one file, a key given twice, and a document that is only null.
  write(dir, "two_documents.yaml", "name: a\n---\nname: b\n");
  write(dir, "duplicate.yaml", "aero_factor: 0.5\naero_factor: 0.6\n");
  write(dir, "null.yaml", "~\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 means wrong usage and 1 means a failure to create a directory or write a file.
  if (argc != 2) {
    std::fprintf(stderr, "usage: orven-fuzz-seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // Each fuzz target's name is paired with the function that fills its directory. The directory
  // name must match the target's name for the fuzz run to find its seeds.
  const std::pair<const char*, void (*)(const fs::path&)> targets[] = {
      {"overlay_open_fuzz", overlay_seeds}, {"charger_json_fuzz", charger_seeds},
      {"wire_decode_fuzz", wire_seeds},     {"telemetry_decode_fuzz", telemetry_seeds},
      {"vehicle_yaml_fuzz", vehicle_seeds}, {"connection_fuzz", connection_seeds},
  };
  for (const auto& [name, make] : targets) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, and it does not treat an existing
    // directory as an error, so rerunning into the same root works.
    fs::create_directories(root / name, ec);
    if (ec) {
      std::fprintf(stderr, "orven-fuzz-seeds: cannot create %s: %s\n", (root / name).c_str(), ec.message().c_str());
      // A missing directory stops the run at once, while a single failed file write only sets the
      // failed flag.
      return 1;
    }
    make(root / name);
  }
  return failed ? 1 : 0;
}
