/*
 * Turns a maneuver list sent back by the client, together with the driver's progress in metres,
 * into what is shown next. upcoming_window picks the first maneuver still ahead, words it through
 * instruction_text and verb, and rounds its distance with display_distance_m. It then copies that
 * maneuver and the ones after it, up to the window size, into the window.
 */
#include "maneuver/upcoming_window.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace maneuver {

namespace {

std::string_view verb(orven_router::ManeuverKind kind) {
  // The kind comes back from the client unchecked: any value may arrive.
  switch (static_cast<int>(kind)) {
    case orven_router::MANEUVER_TURN_LEFT: return "Turn left";
    case orven_router::MANEUVER_TURN_RIGHT: return "Turn right";
    case orven_router::MANEUVER_SLIGHT_LEFT: return "Slight left";
    case orven_router::MANEUVER_SLIGHT_RIGHT: return "Slight right";
    case orven_router::MANEUVER_SHARP_LEFT: return "Sharp left";
    case orven_router::MANEUVER_SHARP_RIGHT: return "Sharp right";
    case orven_router::MANEUVER_U_TURN: return "U-turn";
    case orven_router::MANEUVER_RAMP_ON: return "Enter ramp";
    case orven_router::MANEUVER_TAKE_EXIT: return "Take exit";
    case orven_router::MANEUVER_ROUNDABOUT_ENTER: return "Enter roundabout";
    case orven_router::MANEUVER_KEEP_LEFT: return "Keep left";
    case orven_router::MANEUVER_KEEP_RIGHT: return "Keep right";
    case orven_router::MANEUVER_ARRIVE: return "Arrive at destination";
    // Straight on, continue and any value outside the cases above all read as Continue.
    default: return "Continue";
  }
}

// Metres to the next maneuver as a driver wants to hear it: tens of metres
// close by, hundreds further out, halves rounded up.
double display_distance_m(double distance_m) {
  // A distance that is not a number (progress or route from a broken client)
  // counts as here, like a maneuver already reached.
  if (!(distance_m > 0.0) || std::isinf(distance_m)) return 0.0;
  // For example, 47 m gives round(4.7) * 10 = 50, 95 m gives 100, and 149 m gives round(1.49) *
  // 100 = 100; halves round away from zero.
  const double unit_m = distance_m < 100.0 ? 10.0 : 100.0;
  return std::round(distance_m / unit_m) * unit_m;
}

}  // namespace

std::string instruction_text(const orven_router::ManeuverInstruction& maneuver) {
  std::string text(verb(maneuver.kind()));
  // Only the first non-empty field is added, in this order: street name, road ref, exit ref,
  // destination ref, destination. A left turn with no street name and road ref B12 reads "Turn
  // left (B12)".
  if (!maneuver.street_name().empty()) {
    text += " onto ";
    text += maneuver.street_name();
  } else if (!maneuver.road_ref().empty()) {
    text += " (";
    text += maneuver.road_ref();
    text += ")";
  } else if (!maneuver.exit_ref().empty()) {
    text += " ";
    text += maneuver.exit_ref();
  } else if (!maneuver.destination_ref().empty()) {
    text += " (";
    text += maneuver.destination_ref();
    text += ")";
  } else if (!maneuver.destination().empty()) {
    text += " toward ";
    text += maneuver.destination();
  }
  return text;
}

UpcomingWindow upcoming_window(const ManeuverList& maneuvers, std::size_t max_window, double progress_m) {
  UpcomingWindow window;
  if (maneuvers.empty()) return window;

  // Next is the first maneuver strictly beyond the progress, so one exactly at the current
  // position counts as passed. When none lies beyond, the last entry stays on show.
  const auto beyond = std::find_if(maneuvers.begin(), maneuvers.end(),
                                   [progress_m](const auto& m) { return m.distance_along_route_m() > progress_m; });
  const std::size_t next_idx = beyond != maneuvers.end() ? static_cast<std::size_t>(beyond - maneuvers.begin())
                                                         : static_cast<std::size_t>(maneuvers.size()) - 1;
  const orven_router::ManeuverInstruction& next = maneuvers[static_cast<int>(next_idx)];

  window.instruction = instruction_text(next);
  window.next_maneuver_id = next.id();
  // Past that last entry the difference is negative, and it displays as 0.
  window.next_maneuver_distance_m = display_distance_m(next.distance_along_route_m() - progress_m);

  const std::size_t left = static_cast<std::size_t>(maneuvers.size()) - next_idx;
  // left is at least 1 because next_idx is a valid index, and the max keeps one maneuver even when
  // max_window is 0.
  const std::size_t count = std::max<std::size_t>(std::min(max_window, left), 1);
  window.maneuvers.Reserve(static_cast<int>(count));
  for (std::size_t k = 0; k < count; ++k) *window.maneuvers.Add() = maneuvers[static_cast<int>(next_idx + k)];
  return window;
}

}  // namespace maneuver
