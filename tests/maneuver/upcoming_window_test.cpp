/*
 * Tests maneuver::upcoming_window and maneuver::instruction_text on small routes built by the
 * helpers below. The cases cover which maneuver counts as next for a given progress, how its
 * distance is rounded, the verb for each kind, which label becomes the suffix, and how many
 * maneuvers the window keeps. Every route here lists its maneuvers in ascending distance along the
 * route.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "maneuver/upcoming_window.hpp"

namespace {

using maneuver::ManeuverList;
using orven_router::ManeuverInstruction;
using orven_router::ManeuverKind;

// Sets only id, kind and distance along the route; the kind defaults to a left turn, so tests that
// ignore the text still get "Turn left".
ManeuverInstruction at(std::uint32_t id, double along_m, ManeuverKind kind = orven_router::MANEUVER_TURN_LEFT) {
  ManeuverInstruction m;
  m.set_id(id);
  m.set_kind(kind);
  m.set_distance_along_route_m(along_m);
  return m;
}

// Copies each item into a fresh list in the given order, so a case's expected window order is its
// input order.
ManeuverList list_of(const std::vector<ManeuverInstruction>& items) {
  ManeuverList list;
  for (const ManeuverInstruction& m : items) *list.Add() = m;
  return list;
}

// Reads ids in window order so a window can be compared with a plain vector.
std::vector<std::uint32_t> ids(const ManeuverList& list) {
  std::vector<std::uint32_t> out;
  for (const ManeuverInstruction& m : list) out.push_back(m.id());
  return out;
}

// Infinity and NaN feed the progress and distance edge cases below.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With no maneuvers, every field keeps its default: no maneuvers, empty text, id 0 and distance 0.
TEST(UpcomingWindow, EmptyList) {
  const maneuver::UpcomingWindow w = maneuver::upcoming_window(ManeuverList{}, 10, 0.0);
  EXPECT_TRUE(w.maneuvers.empty());
  EXPECT_EQ(w.instruction, "");
  EXPECT_EQ(w.next_maneuver_id, 0u);
  EXPECT_EQ(w.next_maneuver_distance_m, 0.0);
}

// Turn at 100 m, turn at 250 m, arrival at 400 m.
TEST(UpcomingWindow, NextManeuverLiesStrictlyAhead) {
  const ManeuverList route =
      list_of({at(1, 100), at(2, 250, orven_router::MANEUVER_TURN_RIGHT), at(3, 400, orven_router::MANEUVER_ARRIVE)});
  // One progress value and the next maneuver's id, rounded distance and text expected there.
  struct Case {
    double progress_m;
    std::uint32_t next_id;
    double distance_m;
    const char* text;
  };
  // Past the last maneuver, or with NaN progress, the arrival stays next at 0 m; a maneuver
  // exactly at the progress already counts as passed.
  const std::vector<Case> cases = {
      {0, 1, 100, "Turn left"},
      {-50, 1, 200, "Turn left"},   // 150 rounds up to 200
      {99.9, 1, 0, "Turn left"},    // 0.1 m rounds to 0
      {100, 2, 200, "Turn right"},  // exactly at a maneuver: it is behind
      {399.9, 3, 0, "Arrive at destination"},
      {400, 3, 0, "Arrive at destination"},
      {1000, 3, 0, "Arrive at destination"},  // past the arrival: 0, not negative
      {kNaN, 3, 0, "Arrive at destination"},
      {-kInf, 1, 0, "Turn left"},  // infinitely far ahead is reported as 0
  };
  // Each case also checks that the window starts with the next maneuver.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress_m);
    const maneuver::UpcomingWindow w = maneuver::upcoming_window(route, 10, c.progress_m);
    EXPECT_EQ(w.next_maneuver_id, c.next_id);
    EXPECT_EQ(w.next_maneuver_distance_m, c.distance_m);
    EXPECT_EQ(w.instruction, c.text);
    ASSERT_FALSE(w.maneuvers.empty());
    EXPECT_EQ(w.maneuvers[0].id(), c.next_id);
  }
}

// Worked case: along 145 with progress 100 leaves 45 m, which is below 100 and so rounds in tens,
// half away from zero, to 50. Along 1049 rounds in hundreds to 1000. A maneuver behind the vehicle
// (10 against 20) gives 0, infinity gives 0, while 1e300 is expected back unchanged.
TEST(UpcomingWindow, DistanceRounding) {
  struct Case {
    double along_m;
    double progress_m;
    double expected_m;
  };
  // Tens below 100 m, hundreds from 100 m on, halves away from zero.
  const std::vector<Case> cases = {
      {4, 0, 0},      {5, 0, 10},    {44, 0, 40},   {45, 0, 50},   {99.9, 0, 100},
      {100, 0, 100},  {149, 0, 100}, {150, 0, 200}, {250, 0, 300}, {1049, 0, 1000},
      {145, 100, 50}, {0, 0, 0},     {10, 20, 0},   {kInf, 0, 0},  {1e300, 0, 1e300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.along_m << " - " << c.progress_m);
    // A single maneuver is the next one wherever the vehicle is.
    const maneuver::UpcomingWindow w = maneuver::upcoming_window(list_of({at(7, c.along_m)}), 10, c.progress_m);
    // A single maneuver is next even when the vehicle is already past it.
    EXPECT_EQ(w.next_maneuver_id, 7u);
    EXPECT_EQ(w.next_maneuver_distance_m, c.expected_m);
  }
}

// Kinds are raw ints cast to the enum, so values outside the named set (16, -1, 1 << 30) are
// covered; these, like 0, 1 and 12, fall back to "Continue".
TEST(UpcomingWindow, Verbs) {
  struct Case {
    int kind;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "Continue"},    {1, "Continue"},     {2, "Turn left"},      {3, "Turn right"},
      {4, "Slight left"}, {5, "Slight right"}, {6, "Sharp left"},     {7, "Sharp right"},
      {8, "U-turn"},      {9, "Enter ramp"},   {10, "Take exit"},     {11, "Enter roundabout"},
      {12, "Continue"},   {13, "Keep left"},   {14, "Keep right"},    {15, "Arrive at destination"},
      {16, "Continue"},   {-1, "Continue"},    {1 << 30, "Continue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ManeuverInstruction m;
    m.set_kind(static_cast<ManeuverKind>(c.kind));
    EXPECT_EQ(maneuver::instruction_text(m), c.text);
  }
}

// Only the first non-empty label in the order street name, road ref, exit ref, destination ref,
// destination becomes the suffix. Each label has its own form: "onto X", "(X)", " X", "(X)" and
// "toward X". With no label the verb stands alone.
TEST(UpcomingWindow, SuffixesInOrderOfPreference) {
  struct Labels {
    const char* street_name;
    const char* road_ref;
    const char* exit_ref;
    const char* destination_ref;
    const char* destination;
  };
  struct Case {
    ManeuverKind kind;
    Labels labels;
    const char* text;
  };
  const std::vector<Case> cases = {
      {orven_router::MANEUVER_TURN_RIGHT, {"Hauptstrasse", "B27", "12", "A5", "Basel"}, "Turn right onto Hauptstrasse"},
      {orven_router::MANEUVER_TURN_RIGHT, {"", "B27", "12", "A5", "Basel"}, "Turn right (B27)"},
      {orven_router::MANEUVER_TAKE_EXIT, {"", "", "12", "A5", "Basel"}, "Take exit 12"},
      {orven_router::MANEUVER_TAKE_EXIT, {"", "", "", "A5", "Basel"}, "Take exit (A5)"},
      {orven_router::MANEUVER_TAKE_EXIT, {"", "", "", "", "Basel"}, "Take exit toward Basel"},
      {orven_router::MANEUVER_TAKE_EXIT, {"", "", "", "", ""}, "Take exit"},
      {orven_router::MANEUVER_STRAIGHT, {"", "", "", "", "Basel"}, "Continue toward Basel"},
      {orven_router::MANEUVER_ARRIVE, {}, "Arrive at destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ManeuverInstruction m;
    m.set_kind(c.kind);
    // A null label, as in the arrival case's {}, leaves the field unset; an empty string sets it
    // to empty, and the expected texts treat both as absent.
    if (c.labels.street_name) m.set_street_name(c.labels.street_name);
    if (c.labels.road_ref) m.set_road_ref(c.labels.road_ref);
    if (c.labels.exit_ref) m.set_exit_ref(c.labels.exit_ref);
    if (c.labels.destination_ref) m.set_destination_ref(c.labels.destination_ref);
    if (c.labels.destination) m.set_destination(c.labels.destination);
    EXPECT_EQ(maneuver::instruction_text(m), c.text);
  }
}

// Five maneuvers lie at 100 to 500 m. At 250 m the window starts at id 3. A limit of 0 still keeps
// that one maneuver, and the largest size_t keeps all three without overflowing.
TEST(UpcomingWindow, WindowCut) {
  std::vector<ManeuverInstruction> items;
  for (std::uint32_t id = 1; id <= 5; ++id) items.push_back(at(id, 100.0 * id));
  // items[3] is id 4. It gains a street name and a lane count so that the final check can show a
  // windowed maneuver keeps every field, not just id and distance.
  items[3].set_street_name("Hauptstrasse");
  items[3].set_lanes(2);
  const ManeuverList route = list_of(items);
  struct Case {
    std::size_t max_window;
    std::vector<std::uint32_t> expected_ids;
  };
  // At 250 m the next maneuver is id 3 (300 m): three are left.
  const std::vector<Case> cases = {
      {10, {3, 4, 5}}, {3, {3, 4, 5}}, {2, {3, 4}},
      {1, {3}},        {0, {3}},       {std::numeric_limits<std::size_t>::max(), {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_window);
    const maneuver::UpcomingWindow w = maneuver::upcoming_window(route, c.max_window, 250.0);
    EXPECT_EQ(ids(w.maneuvers), c.expected_ids);
  }
  const maneuver::UpcomingWindow w = maneuver::upcoming_window(route, 10, 250.0);
  ASSERT_EQ(w.maneuvers.size(), 3);
  // Window position 1 is id 4 and must equal the input field by field.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(w.maneuvers[1], items[3]));
}

}  // namespace
