#include "maneuver/maneuver_builder.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/geo.hpp"

namespace maneuver {

namespace {

using orven_router::ManeuverKind;

// Below these turn sizes (degrees) a bend is the next milder class.
constexpr float kUTurnDeg = 165.0f;
constexpr float kSharpDeg = 55.0f;
constexpr float kTurnDeg = 35.0f;
constexpr float kSlightDeg = 25.0f;

// A slight bend this close after a real turn is the tail of that turn.
constexpr float kShortSlightTurnM = 25.0f;

// Junction codes written by the graph builder; other values carry no meaning here.
constexpr std::uint8_t kJunctionRoundabout = 1;
constexpr std::uint8_t kJunctionNoSameRoadCheck = 2;
constexpr std::uint8_t kJunctionAnnounce = 3;
constexpr std::uint8_t kJunctionFork = 4;

// Initial bearing in degrees, [0, 360), kept in single precision like the
// message field, so what is classified is what the client sees.
float bearing_deg(const graph::MappedGraph& graph, std::uint32_t a, std::uint32_t b) {
  const auto [lat_a, lon_a] = graph.node_lat_lon(a);
  const auto [lat_b, lon_b] = graph.node_lat_lon(b);
  return static_cast<float>(common::initial_bearing_deg({lat_a, lon_a}, {lat_b, lon_b}));
}

bool is_link_road(const graph::EdgeView& edge) {
  return edge.road_class && edge.road_class->size() >= 5 && edge.road_class->ends_with("_link");
}

ManeuverKind angle_class(float turn_deg, bool left) {
  // A NaN turn (a node without a position) fails every test and reads as straight on.
  if (turn_deg >= kUTurnDeg) return orven_router::MANEUVER_U_TURN;
  if (turn_deg >= kSharpDeg) return left ? orven_router::MANEUVER_SHARP_LEFT : orven_router::MANEUVER_SHARP_RIGHT;
  if (turn_deg >= kTurnDeg) return left ? orven_router::MANEUVER_TURN_LEFT : orven_router::MANEUVER_TURN_RIGHT;
  if (turn_deg >= kSlightDeg) return left ? orven_router::MANEUVER_SLIGHT_LEFT : orven_router::MANEUVER_SLIGHT_RIGHT;
  return orven_router::MANEUVER_STRAIGHT;
}

bool is_slight(ManeuverKind kind) {
  return kind == orven_router::MANEUVER_SLIGHT_LEFT || kind == orven_router::MANEUVER_SLIGHT_RIGHT;
}

// Maneuvers after which the driver is already turning: a slight bend right
// behind one is not announced again.
bool is_committed_turn(ManeuverKind kind) {
  switch (kind) {
    case orven_router::MANEUVER_TURN_LEFT:
    case orven_router::MANEUVER_TURN_RIGHT:
    case orven_router::MANEUVER_SHARP_LEFT:
    case orven_router::MANEUVER_SHARP_RIGHT:
    case orven_router::MANEUVER_U_TURN:
    case orven_router::MANEUVER_RAMP_ON:
    case orven_router::MANEUVER_TAKE_EXIT:
    case orven_router::MANEUVER_ROUNDABOUT_ENTER:
    case orven_router::MANEUVER_CONTINUE: return true;
    default: return false;
  }
}

// True when `node` touches at least three distinct nodes (out-edge targets and
// in-edge sources): a real junction, where staying on the same road needs no
// instruction. Stops counting at three, so a hub costs no allocation.
bool is_real_junction(const graph::MappedGraph& graph, std::uint32_t node) {
  std::array<std::uint32_t, 3> seen{};
  std::size_t count = 0;
  const auto add = [&](std::uint32_t neighbour) {
    for (std::size_t k = 0; k < count; ++k) {
      if (seen[k] == neighbour) return false;
    }
    seen[count++] = neighbour;
    return count == seen.size();
  };
  for (const std::uint32_t e : graph.out_edge_range(node)) {
    if (add(graph.edge_target(e))) return true;
  }
  for (const graph::InEdge in : graph.reverse_row(node)) {
    if (add(in.source)) return true;
  }
  return false;
}

std::string label_or_empty(std::optional<std::string_view> label) {
  return std::string(label.value_or(""));
}

}  // namespace

ManeuverList build_maneuvers(const graph::MappedGraph& graph, std::span<const std::uint32_t> node_path) {
  ManeuverList out;
  if (node_path.size() < 2) return out;

  double along_m = 0.0;
  std::uint32_t next_id = 1;
  std::optional<ManeuverKind> last_kind;
  // The edge from node i to node i + 1 found while looking at node i is the
  // edge arriving at node i + 1; so is its bearing.
  std::optional<std::uint32_t> in_idx = graph.first_edge_between(node_path[0], node_path[1]);
  std::optional<float> carried_bearing;

  for (std::size_t i = 1; i < node_path.size(); ++i) {
    if (!in_idx) break;
    const graph::EdgeView in_edge = graph.edge(*in_idx);
    along_m += static_cast<double>(in_edge.length_m);
    if (i + 1 == node_path.size()) break;

    const std::uint32_t prev = node_path[i - 1];
    const std::uint32_t node = node_path[i];
    const std::uint32_t next = node_path[i + 1];
    const std::optional<std::uint32_t> out_idx = graph.first_edge_between(node, next);
    // Without an edge onward the route ends here; the pair has no in-edge next round.
    if (!out_idx) break;
    const graph::EdgeView out_edge = graph.edge(*out_idx);

    const float bearing_in = carried_bearing ? *carried_bearing : bearing_deg(graph, prev, node);
    const float bearing_out = bearing_deg(graph, node, next);
    in_idx = out_idx;
    carried_bearing = bearing_out;

    float turn_deg = std::fmod(std::fabs(bearing_in - bearing_out), 360.0f);
    if (turn_deg > 180.0f) turn_deg = 360.0f - turn_deg;
    float signed_deg = std::fmod(bearing_out - bearing_in, 360.0f);
    if (signed_deg > 180.0f) signed_deg -= 360.0f;
    if (signed_deg < -180.0f) signed_deg += 360.0f;
    const bool left = signed_deg < 0.0f;

    ManeuverKind kind = angle_class(turn_deg, left);
    const bool in_link = is_link_road(in_edge);
    const bool link_change = in_link != is_link_road(out_edge);
    if (link_change) kind = in_link ? orven_router::MANEUVER_TAKE_EXIT : orven_router::MANEUVER_RAMP_ON;
    const std::uint8_t junction = graph.node_junction_code(node);
    if (junction == kJunctionFork) kind = left ? orven_router::MANEUVER_KEEP_LEFT : orven_router::MANEUVER_KEEP_RIGHT;
    if (junction == kJunctionRoundabout) kind = orven_router::MANEUVER_ROUNDABOUT_ENTER;

    const bool forced = junction == kJunctionRoundabout || junction == kJunctionAnnounce || junction == kJunctionFork;
    if (!(link_change || turn_deg >= kSlightDeg || forced)) continue;

    if (is_slight(kind) && in_edge.length_m <= kShortSlightTurnM && last_kind && is_committed_turn(*last_kind)) {
      continue;
    }

    if (junction != kJunctionRoundabout && junction != kJunctionNoSameRoadCheck && is_real_junction(graph, node)) {
      if (in_edge.name_idx != 0 && in_edge.name_idx == out_edge.name_idx) continue;
      if (in_edge.ref_idx != 0 && in_edge.ref_idx == out_edge.ref_idx) continue;
    }

    orven_router::ManeuverInstruction& m = *out.Add();
    m.set_id(next_id);
    m.set_kind(kind);
    m.set_distance_along_route_m(along_m);
    m.set_step_distance_m(static_cast<double>(in_edge.length_m));
    m.set_street_name(label_or_empty(graph.name_label_utf8(out_edge.name_idx)));
    m.set_road_ref(label_or_empty(graph.ref_label_utf8(out_edge.ref_idx)));
    m.set_destination(label_or_empty(graph.dest_ref_label_utf8(out_edge.dest_idx)));
    m.set_destination_ref(label_or_empty(graph.dest_ref_label_utf8(out_edge.dest_ref_idx)));
    m.set_exit_ref(label_or_empty(graph.node_exit_ref_label_utf8(node)));
    m.set_lanes(out_edge.lanes);
    m.set_bearing_in_deg(bearing_in);
    m.set_bearing_out_deg(bearing_out);
    m.set_roundabout_exit_number(0);
    if (next_id != std::numeric_limits<std::uint32_t>::max()) ++next_id;
    last_kind = kind;
  }

  orven_router::ManeuverInstruction& arrival = *out.Add();
  arrival.set_id(next_id);
  arrival.set_kind(orven_router::MANEUVER_ARRIVE);
  arrival.set_distance_along_route_m(along_m);
  return out;
}

}  // namespace maneuver
