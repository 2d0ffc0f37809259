/*
 * Checks maneuver::build_maneuvers on small hand-written graphs. Each test builds a GraphSpec,
 * opens it through test_support::open_graph, builds the instruction list for a node path, then
 * compares kinds, distances and fields. Most cases reuse one route A → B → C that bends at B,
 * varying the bend angle, road classes, B's junction code, names and road numbers, and extra roads
 * at B. Every non-empty list ends with an arrival. Further tests cover dropping a short slight
 * turn right after another maneuver, copying labels into the instruction, malformed paths and a
 * node with a NaN coordinate.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "maneuver/maneuver_builder.hpp"
#include "support/graph_builder.hpp"

namespace {

using maneuver::ManeuverList;
using orven_router::ManeuverInstruction;
using orven_router::ManeuverKind;
using Path = std::vector<std::uint32_t>;

// Road class codes of the graph file.
constexpr std::uint8_t kMotorway = 0;
constexpr std::uint8_t kMotorwayLink = 1;
constexpr std::uint8_t kTrunkLink = 3;
constexpr std::uint8_t kPrimary = 4;
constexpr std::uint8_t kPrimaryLink = 5;
constexpr std::uint8_t kResidential = 11;
// Classes 14 and 255 stand for roads without a class. The link tests show them acting like any
// other non-link road.
constexpr std::uint8_t kNoClass14 = 14;
constexpr std::uint8_t kNoClass255 = 255;

// Lengths are in decimetres: 1000 is 100 m. Every field not set here keeps its EdgeSpec default,
// which the label tests read as no name and no road number.
graph_writer::EdgeSpec edge(std::uint32_t source, std::uint32_t target, std::uint16_t length_dm,
                            std::uint8_t road_class = kResidential) {
  graph_writer::EdgeSpec e;
  e.source = source;
  e.target = target;
  e.length_dm = length_dm;
  e.road_class = road_class;
  return e;
}

// Reducing the list to its kinds lets a whole case be checked with one comparison.
std::vector<ManeuverKind> kinds(const ManeuverList& list) {
  std::vector<ManeuverKind> out;
  for (const ManeuverInstruction& m : list) out.push_back(m.kind());
  return out;
}

struct LatLon {
  float lat;
  float lon;
};

// Where the out-edge leads from B = (0, 0). Near the equator a bearing is
// almost atan2(dlon, dlat); the exact ones were found by searching float
// coordinates whose double bearing lies within a tenth of a single-precision
// step of the whole number (an independent script), so they round to exactly
// 25.0f, 35.0f, 55.0f and 165.0f. Negating the longitude mirrors the bend to
// the left: 360 - 25 rounds to exactly 335.0f.
constexpr LatLon kAt25 = {0.00896308757f, 0.00417955639f};
constexpr LatLon kAt35 = {0.00809152052f, 0.00566574372f};
constexpr LatLon kAt55 = {0.00563576445f, 0.00804870576f};
constexpr LatLon kAt165 = {-0.00975925848f, 0.00261498522f};
constexpr LatLon left_of(LatLon p) {
  return {p.lat, -p.lon};
}
// 0.01 degrees away at the named bearing, rounded to float.
constexpr LatLon kAt10 = {0.009848078f, 0.001736482f};
constexpr LatLon kAt24_9 = {0.00907044f, 0.004210358f};
constexpr LatLon kAt30 = {0.008660254f, 0.005f};
constexpr LatLon kAt34_9 = {0.008201519f, 0.005721459f};
constexpr LatLon kAt45 = {0.007071068f, 0.007071068f};
constexpr LatLon kAt54_9 = {0.005750053f, 0.008181497f};
constexpr LatLon kAt164_9 = {-0.009654726f, 0.002605045f};
constexpr LatLon kStraight = {0.01f, 0.0f};
// 0.02 south puts C beyond A on the same line, so the out-bearing is 180 and the bend is a full
// reversal.
constexpr LatLon kBack = {-0.02f, 0.0f};
constexpr LatLon kDueSouth = {-0.01f, 0.0f};

// Out adds an edge B → D and In adds D → B. D lies due east of B at (0, 0.01).
enum class SideRoad { None, Out, In };

// A route A → B → C bending at B = (0, 0), A due south unless moved, so the
// in-bearing is exactly 0. Optionally a side road to a fourth node D at B,
// and the road A - B - C in both directions.
struct Bend {
  const char* name;
  LatLon c;
  LatLon a = kDueSouth;
  std::uint8_t junction = 0;
  std::uint8_t in_class = kResidential;
  std::uint8_t out_class = kResidential;
  std::uint32_t in_name = 0;
  std::uint32_t out_name = 0;
  std::uint32_t in_ref = 0;
  std::uint32_t out_ref = 0;
  SideRoad side = SideRoad::None;
  bool two_way = false;
  std::optional<ManeuverKind> expected = std::nullopt;  // none: only the arrival
};

// Nodes 0 to 3 are A, B, C and D. Name and ref indices count from 1 into the two-label pools: 1 is
// "Main" or "B27", 2 is "Side" or "B28", and 0 means none.
graph::MappedGraph bend_graph(const Bend& b) {
  graph_writer::GraphSpec g;
  g.add_node(b.a.lat, b.a.lon, 1);
  g.add_node(0.0f, 0.0f, 2);
  g.add_node(b.c.lat, b.c.lon, 3);
  g.add_node(0.0f, 0.01f, 4);
  g.nodes[1].junction_code = b.junction;
  g.name_labels = {"Main", "Side"};
  g.ref_labels = {"B27", "B28"};
  auto in = edge(0, 1, 1000, b.in_class);
  in.name_idx = b.in_name;
  in.ref_idx = b.in_ref;
  auto out = edge(1, 2, 1000, b.out_class);
  out.name_idx = b.out_name;
  out.ref_idx = b.out_ref;
  // The optional edges are inserted between the fixed ones so the list stays grouped by ascending
  // source node (0, 1, 1, 1, 2, 3), the CSR order the writer expects.
  g.edges.push_back(in);
  if (b.two_way) g.edges.push_back(edge(1, 0, 1000, b.in_class));
  g.edges.push_back(out);
  if (b.side == SideRoad::Out) g.edges.push_back(edge(1, 3, 1000));
  if (b.two_way) g.edges.push_back(edge(2, 1, 1000, b.out_class));
  if (b.side == SideRoad::In) g.edges.push_back(edge(3, 1, 1000));
  return test_support::open_graph(g);
}

// Every case routes 0 → 1 → 2, so at most one maneuver, at B, can come before the arrival.
void run_bends(const std::vector<Bend>& cases) {
  for (const Bend& b : cases) {
    SCOPED_TRACE(b.name);
    const graph::MappedGraph g = bend_graph(b);
    const ManeuverList list = maneuver::build_maneuvers(g, Path{0, 1, 2});
    std::vector<ManeuverKind> expected;
    if (b.expected) expected.push_back(*b.expected);
    expected.push_back(orven_router::MANEUVER_ARRIVE);
    EXPECT_EQ(kinds(list), expected);
  }
}

// The boundaries are 25, 35, 55 and 165 degrees. Below 25 nothing is said, then slight, turn,
// sharp, and from 165 a U-turn on either side. Each x.9 case shows the lower class holds right up
// to the boundary.
TEST(BuildManeuvers, AngleClassesAtTheirBoundaries) {
  run_bends({
      {.name = "24.9 degrees: nothing to say", .c = kAt24_9},
      {.name = "25 right", .c = kAt25, .expected = orven_router::MANEUVER_SLIGHT_RIGHT},
      {.name = "25 left", .c = left_of(kAt25), .expected = orven_router::MANEUVER_SLIGHT_LEFT},
      {.name = "34.9", .c = kAt34_9, .expected = orven_router::MANEUVER_SLIGHT_RIGHT},
      {.name = "35 right", .c = kAt35, .expected = orven_router::MANEUVER_TURN_RIGHT},
      {.name = "35 left", .c = left_of(kAt35), .expected = orven_router::MANEUVER_TURN_LEFT},
      {.name = "54.9", .c = kAt54_9, .expected = orven_router::MANEUVER_TURN_RIGHT},
      {.name = "55 right", .c = kAt55, .expected = orven_router::MANEUVER_SHARP_RIGHT},
      {.name = "55 left", .c = left_of(kAt55), .expected = orven_router::MANEUVER_SHARP_LEFT},
      {.name = "164.9", .c = kAt164_9, .expected = orven_router::MANEUVER_SHARP_RIGHT},
      {.name = "165 right", .c = kAt165, .expected = orven_router::MANEUVER_U_TURN},
      {.name = "165 left", .c = left_of(kAt165), .expected = orven_router::MANEUVER_U_TURN},
      {.name = "straight back", .c = kBack, .expected = orven_router::MANEUVER_U_TURN},
      {.name = "straight on", .c = kStraight},
      // In at 350, out at 20: the difference of 330 folds to a right bend of 30.
      {.name = "across north to the right",
       .c = {0.009396926f, 0.003420201f},
       .a = {-0.009848078f, 0.001736482f},
       .expected = orven_router::MANEUVER_SLIGHT_RIGHT},
      // In at 10, out at 340: a left bend of 30.
      {.name = "across north to the left",
       .c = {0.009396926f, -0.003420201f},
       .a = {-0.009848078f, -0.001736482f},
       .expected = orven_router::MANEUVER_SLIGHT_LEFT},
  });
}

// Leaving a non-link road for a link gives RAMP_ON, and leaving a link for a non-link road gives
// TAKE_EXIT, whatever the angle. Between two links the angle decides again: straight says nothing,
// 45 is a turn.
TEST(BuildManeuvers, LinkRoadsOverrideTheAngle) {
  run_bends({
      {.name = "motorway onto its link, straight",
       .c = kStraight,
       .in_class = kMotorway,
       .out_class = kMotorwayLink,
       .expected = orven_router::MANEUVER_RAMP_ON},
      {.name = "motorway onto its link, 45 right",
       .c = kAt45,
       .in_class = kMotorway,
       .out_class = kMotorwayLink,
       .expected = orven_router::MANEUVER_RAMP_ON},
      {.name = "link onto primary",
       .c = kStraight,
       .in_class = kPrimaryLink,
       .out_class = kPrimary,
       .expected = orven_router::MANEUVER_TAKE_EXIT},
      {.name = "link to link, straight", .c = kStraight, .in_class = kMotorwayLink, .out_class = kTrunkLink},
      {.name = "link to link, 45 right",
       .c = kAt45,
       .in_class = kMotorwayLink,
       .out_class = kTrunkLink,
       .expected = orven_router::MANEUVER_TURN_RIGHT},
      {.name = "no class onto a link",
       .c = kStraight,
       .in_class = kNoClass14,
       .out_class = kMotorwayLink,
       .expected = orven_router::MANEUVER_RAMP_ON},
      {.name = "link onto no class",
       .c = kStraight,
       .in_class = kPrimaryLink,
       .out_class = kNoClass255,
       .expected = orven_router::MANEUVER_TAKE_EXIT},
      {.name = "no class to no class", .c = kStraight, .in_class = kNoClass14, .out_class = kNoClass255},
  });
}

// Code 1 always enters a roundabout, ahead of the link rule and of the same-street check. Code 2
// keeps the angle rule but is not silenced by the same street. Code 3 turns straight into STRAIGHT
// yet yields to the same street. Code 4 picks a keep side, counting straight as right, ahead of
// links but not of a shared road number. Code 5 straight says nothing.
TEST(BuildManeuvers, JunctionCodes) {
  run_bends({
      {.name = "1 straight", .c = kStraight, .junction = 1, .expected = orven_router::MANEUVER_ROUNDABOUT_ENTER},
      {.name = "1 beats the link override",
       .c = kStraight,
       .junction = 1,
       .in_class = kMotorway,
       .out_class = kMotorwayLink,
       .expected = orven_router::MANEUVER_ROUNDABOUT_ENTER},
      {.name = "1 at a crossing staying on the same street",
       .c = left_of(kAt45),
       .junction = 1,
       .in_name = 1,
       .out_name = 1,
       .side = SideRoad::Out,
       .expected = orven_router::MANEUVER_ROUNDABOUT_ENTER},
      {.name = "2 straight", .c = kStraight, .junction = 2},
      {.name = "2 at a crossing staying on the same street",
       .c = kAt45,
       .junction = 2,
       .in_name = 1,
       .out_name = 1,
       .side = SideRoad::Out,
       .expected = orven_router::MANEUVER_TURN_RIGHT},
      {.name = "3 straight", .c = kStraight, .junction = 3, .expected = orven_router::MANEUVER_STRAIGHT},
      {.name = "3 at a crossing staying on the same street",
       .c = kStraight,
       .junction = 3,
       .in_name = 1,
       .out_name = 1,
       .side = SideRoad::Out},
      {.name = "4 bending 10 right", .c = kAt10, .junction = 4, .expected = orven_router::MANEUVER_KEEP_RIGHT},
      {.name = "4 bending 10 left", .c = left_of(kAt10), .junction = 4, .expected = orven_router::MANEUVER_KEEP_LEFT},
      {.name = "4 straight counts as right",
       .c = kStraight,
       .junction = 4,
       .expected = orven_router::MANEUVER_KEEP_RIGHT},
      {.name = "4 beats the link override",
       .c = left_of(kAt10),
       .junction = 4,
       .in_class = kMotorway,
       .out_class = kMotorwayLink,
       .expected = orven_router::MANEUVER_KEEP_LEFT},
      {.name = "4 at a crossing staying on the same road number",
       .c = kAt10,
       .junction = 4,
       .in_ref = 1,
       .out_ref = 1,
       .side = SideRoad::Out},
      {.name = "5 straight", .c = kStraight, .junction = 5},
  });
}

// A turn is dropped when B has a third neighbour (an outgoing or an incoming side road) and both
// edges share a name or a road number. A two-way road still gives B only A and C as neighbours,
// and two empty names do not count as a match.
TEST(BuildManeuvers, SameRoadAtARealJunction) {
  run_bends({
      {.name = "30 right on a named road without a junction",
       .c = kAt30,
       .in_name = 1,
       .out_name = 1,
       .expected = orven_router::MANEUVER_SLIGHT_RIGHT},
      {.name = "30 right on a named road at a crossing",
       .c = kAt30,
       .in_name = 1,
       .out_name = 1,
       .side = SideRoad::Out},
      {.name = "side road only arriving", .c = kAt45, .in_name = 1, .out_name = 1, .side = SideRoad::In},
      {.name = "two-way road: still two neighbours",
       .c = kAt45,
       .in_name = 1,
       .out_name = 1,
       .two_way = true,
       .expected = orven_router::MANEUVER_TURN_RIGHT},
      {.name = "new name, same road number",
       .c = kAt45,
       .in_name = 1,
       .out_name = 2,
       .in_ref = 2,
       .out_ref = 2,
       .side = SideRoad::Out},
      {.name = "new name, no road numbers",
       .c = kAt45,
       .in_name = 1,
       .out_name = 2,
       .side = SideRoad::Out,
       .expected = orven_router::MANEUVER_TURN_RIGHT},
      {.name = "unnamed and unnumbered both sides",
       .c = kAt45,
       .side = SideRoad::Out,
       .expected = orven_router::MANEUVER_TURN_RIGHT},
  });
}

// A → B (0, 0) → C → D: a 45-degree left at B, then a 30-degree right bend at C.
TEST(BuildManeuvers, ShortSlightTurnAfterATurn) {
  // A slight turn at C is dropped when it comes within 25 m (250 dm) of a plain turn, ramp or
  // roundabout entry at B. It is kept after a keep instruction or when nothing came before.
  // Distances add up as 100 m for A → B, then B → C, then 100 m for C → D: for example, 100 + 20 +
  // 100 = 220 at arrival.
  struct Case {
    const char* name;
    Path path;
    std::uint16_t bc_length_dm;
    std::uint8_t b_junction = 0;
    std::uint8_t ab_class = kResidential;
    std::uint8_t bc_cd_class = kResidential;
    std::vector<std::pair<ManeuverKind, double>> expected;  // kind, distance along
  };
  const std::vector<Case> cases = {
      {.name = "20 m after a turn",
       .path = {0, 1, 2, 3},
       .bc_length_dm = 200,
       .expected = {{orven_router::MANEUVER_TURN_LEFT, 100}, {orven_router::MANEUVER_ARRIVE, 220}}},
      {.name = "25 m after a turn",
       .path = {0, 1, 2, 3},
       .bc_length_dm = 250,
       .expected = {{orven_router::MANEUVER_TURN_LEFT, 100}, {orven_router::MANEUVER_ARRIVE, 225}}},
      {.name = "26 m after a turn",
       .path = {0, 1, 2, 3},
       .bc_length_dm = 260,
       .expected = {{orven_router::MANEUVER_TURN_LEFT, 100},
                    {orven_router::MANEUVER_SLIGHT_RIGHT, 126},
                    {orven_router::MANEUVER_ARRIVE, 226}}},
      {.name = "20 m after a keep left",
       .path = {0, 1, 2, 3},
       .bc_length_dm = 200,
       .b_junction = 4,
       .expected = {{orven_router::MANEUVER_KEEP_LEFT, 100},
                    {orven_router::MANEUVER_SLIGHT_RIGHT, 120},
                    {orven_router::MANEUVER_ARRIVE, 220}}},
      {.name = "20 m after a ramp",
       .path = {0, 1, 2, 3},
       .bc_length_dm = 200,
       .ab_class = kMotorway,
       .bc_cd_class = kMotorwayLink,
       .expected = {{orven_router::MANEUVER_RAMP_ON, 100}, {orven_router::MANEUVER_ARRIVE, 220}}},
      {.name = "20 m after a roundabout entry",
       .path = {0, 1, 2, 3},
       .bc_length_dm = 200,
       .b_junction = 1,
       .expected = {{orven_router::MANEUVER_ROUNDABOUT_ENTER, 100}, {orven_router::MANEUVER_ARRIVE, 220}}},
      {.name = "20 m with nothing said before",
       .path = {1, 2, 3},
       .bc_length_dm = 200,
       .expected = {{orven_router::MANEUVER_SLIGHT_RIGHT, 20}, {orven_router::MANEUVER_ARRIVE, 120}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph_writer::GraphSpec g;
    g.add_node(-0.01f, 0.0f, 1);
    g.add_node(0.0f, 0.0f, 2);
    // C is 0.01 from B at 315 degrees, so arriving from the south makes a 45-degree left at B.
    g.add_node(0.007071068f, -0.007071068f, 3);  // bearing 315 from B
    g.add_node(0.01673033f, -0.009659258f, 4);   // bearing 345 from C
    g.nodes[1].junction_code = c.b_junction;
    g.edges = {edge(0, 1, 1000, c.ab_class), edge(1, 2, c.bc_length_dm, c.bc_cd_class),
               edge(2, 3, 1000, c.bc_cd_class)};
    const graph::MappedGraph graph = test_support::open_graph(g);
    const ManeuverList list = maneuver::build_maneuvers(graph, c.path);
    // Ids run 1, 2, 3 in list order, so a dropped maneuver leaves no gap in the numbering.
    ASSERT_EQ(list.size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].id(), static_cast<std::uint32_t>(i + 1));
      EXPECT_EQ(list[i].kind(), c.expected[i].first);
      EXPECT_DOUBLE_EQ(list[i].distance_along_route_m(), c.expected[i].second);
    }
  }
}

// A (-0.01, 0) → B (0, 0) → C 25 degrees right; B carries exit number "12".
// B → C exists twice: the first edge is the one taken.
graph_writer::GraphSpec labelled_bend() {
  // Lengths of 1234 and 567 dm become 123.4 and 56.7 m. Labels use the same 1-based indices as
  // bend_graph.
  graph_writer::GraphSpec g;
  g.add_node(kDueSouth.lat, kDueSouth.lon, 1);
  g.add_node(0.0f, 0.0f, 2);
  g.add_node(kAt25.lat, kAt25.lon, 3);
  g.nodes[1].exit_ref_idx = 1;
  g.name_labels = {"Main", "Side"};
  g.ref_labels = {"B27", "B28"};
  g.dest_labels = {"Basel", "A5"};
  g.exit_ref_labels = {"12"};
  auto ab = edge(0, 1, 1234);
  ab.name_idx = 1;
  ab.ref_idx = 1;
  ab.lanes = 2;
  auto bc = edge(1, 2, 567);
  bc.name_idx = 2;
  bc.ref_idx = 2;
  bc.dest_idx = 1;
  bc.dest_ref_idx = 2;
  bc.lanes = 3;
  // The second B → C edge has different labels and lanes. The expected instruction shows the first
  // edge's values.
  auto bc_second = edge(1, 2, 100);
  bc_second.name_idx = 1;
  bc_second.lanes = 1;
  g.edges = {ab, bc, bc_second};
  return g;
}

TEST(BuildManeuvers, InstructionFieldsComeFromTheOutEdgeAndTheNode) {
  const graph::MappedGraph g = test_support::open_graph(labelled_bend());
  const ManeuverList list = maneuver::build_maneuvers(g, Path{0, 1, 2});
  ASSERT_EQ(list.size(), 2);

  ManeuverInstruction turn;
  turn.set_id(1);
  turn.set_kind(orven_router::MANEUVER_SLIGHT_RIGHT);
  // The length is computed in float, so the expectation widens 123.4f rather than using the double
  // 123.4. For the first maneuver the step distance and the distance along the route are equal.
  turn.set_distance_along_route_m(static_cast<double>(123.4f));
  turn.set_step_distance_m(static_cast<double>(123.4f));
  turn.set_street_name("Side");
  turn.set_road_ref("B28");
  turn.set_destination("Basel");
  turn.set_destination_ref("A5");
  turn.set_exit_ref("12");
  turn.set_lanes(3);
  turn.set_bearing_in_deg(0.0f);
  turn.set_bearing_out_deg(25.0f);
  // MessageDifferencer compares set fields exactly, so the arrival must carry nothing beyond its
  // id, kind and distance.
  ManeuverInstruction arrival;
  arrival.set_id(2);
  arrival.set_kind(orven_router::MANEUVER_ARRIVE);
  arrival.set_distance_along_route_m(static_cast<double>(123.4f) + static_cast<double>(56.7f));

  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(list[0], turn)) << list[0].DebugString();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(list[1], arrival)) << list[1].DebugString();
}

TEST(BuildManeuvers, MissingLabelsAreEmpty) {
  graph_writer::GraphSpec spec = labelled_bend();
  spec.nodes[1].exit_ref_idx = 0;
  // Index 0 and indices past a two-label pool both give empty strings rather than failing the
  // build.
  spec.edges[1].name_idx = 0;  // into an unnamed street
  spec.edges[1].ref_idx = 3;   // beyond the pool
  spec.edges[1].dest_idx = 0;
  spec.edges[1].dest_ref_idx = 7;  // beyond the pool
  const graph::MappedGraph g = test_support::open_graph(spec);
  const ManeuverList list = maneuver::build_maneuvers(g, Path{0, 1, 2});
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0].street_name(), "");
  EXPECT_EQ(list[0].road_ref(), "");
  EXPECT_EQ(list[0].destination(), "");
  EXPECT_EQ(list[0].destination_ref(), "");
  EXPECT_EQ(list[0].exit_ref(), "");
}

TEST(BuildManeuvers, PathShapes) {
  // The labelled bend: A → B 123.4 m, B → C 56.7 m; C has no way out.
  const graph::MappedGraph g = test_support::open_graph(labelled_bend());
  // 99 is far beyond the three-node graph. The last case pushes the index to the u32 maximum.
  constexpr std::uint32_t kBeyond = 99;
  const double ab = static_cast<double>(123.4f);
  struct Case {
    const char* name;
    Path path;
    std::vector<std::pair<ManeuverKind, double>> expected;
  };
  // Paths with fewer than two nodes give an empty list, not even an arrival. Otherwise distance
  // adds up edge by edge until a step has no edge or an unknown node, and the arrival is placed
  // there. The turn at B needs only the edge B → C to exist.
  const std::vector<Case> cases = {
      {"empty path", {}, {}},
      {"one node", {0}, {}},
      {"two nodes", {0, 1}, {{orven_router::MANEUVER_ARRIVE, ab}}},
      {"first node without a way out", {2, 1}, {{orven_router::MANEUVER_ARRIVE, 0}}},
      {"no edge back from B", {0, 1, 0}, {{orven_router::MANEUVER_ARRIVE, ab}}},
      {"no edge after the turn",
       {0, 1, 2, 0},
       {{orven_router::MANEUVER_SLIGHT_RIGHT, ab}, {orven_router::MANEUVER_ARRIVE, ab + static_cast<double>(56.7f)}}},
      {"first node beyond the graph", {kBeyond, 0, 1}, {{orven_router::MANEUVER_ARRIVE, 0}}},
      {"second node beyond the graph", {0, kBeyond}, {{orven_router::MANEUVER_ARRIVE, 0}}},
      {"last node beyond the graph", {0, 1, kBeyond}, {{orven_router::MANEUVER_ARRIVE, ab}}},
      {"largest index", {0, std::numeric_limits<std::uint32_t>::max()}, {{orven_router::MANEUVER_ARRIVE, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManeuverList list = maneuver::build_maneuvers(g, c.path);
    ASSERT_EQ(list.size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].id(), static_cast<std::uint32_t>(i + 1));
      EXPECT_EQ(list[i].kind(), c.expected[i].first);
      EXPECT_DOUBLE_EQ(list[i].distance_along_route_m(), c.expected[i].second);
    }
  }
}

// A node whose position is not a number gives no bearing to classify: only a
// junction code can still call for a maneuver, and nothing crashes.
TEST(BuildManeuvers, NodeWithoutAPosition) {
  // Junction 0 relies on the bearing alone. Junction 4 can still decide without one.
  for (const std::uint8_t junction : {std::uint8_t{0}, std::uint8_t{4}}) {
    SCOPED_TRACE(static_cast<int>(junction));
    graph_writer::GraphSpec spec;
    spec.add_node(kDueSouth.lat, kDueSouth.lon, 1);
    spec.add_node(0.0f, 0.0f, 2);
    spec.add_node(kAt45.lat, kAt45.lon, 3);
    spec.nodes[1].junction_code = junction;
    spec.edges = {edge(0, 1, 1000), edge(1, 2, 1000)};
    // The first f32 of node 2's record (C) becomes NaN, so the bearing out of B cannot be a
    // number.
    const graph::MappedGraph g = test_support::open_graph(spec, [](graph_writer::GraphFile& file) {
      graph_writer::put_f32(file.bytes, file.layout.node_record_pos(2), std::numeric_limits<float>::quiet_NaN());
    });
    const ManeuverList list = maneuver::build_maneuvers(g, Path{0, 1, 2});
    // With no usable angle and no junction code, only the arrival is left.
    if (junction == 0) {
      EXPECT_EQ(kinds(list), std::vector<ManeuverKind>{orven_router::MANEUVER_ARRIVE});
    } else {
      // A NaN bearing is not a left bend, so code 4 falls to keep right, as a straight bend does.
      // The NaN bearing is still passed through to bearing_out_deg.
      ASSERT_EQ(kinds(list),
                (std::vector<ManeuverKind>{orven_router::MANEUVER_KEEP_RIGHT, orven_router::MANEUVER_ARRIVE}));
      EXPECT_TRUE(std::isnan(list[0].bearing_out_deg()));
    }
  }
}

}  // namespace
