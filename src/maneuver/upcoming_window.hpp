#pragma once

// What a navigation update says about the road ahead: the next maneuver, how
// far away it is (rounded for display), its one-line text and the maneuvers
// from it on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "maneuver/maneuver_builder.hpp"
#include "orven_router.pb.h"

namespace maneuver {

struct UpcomingWindow {
  ManeuverList maneuvers;  // copies, starting with the next maneuver
  std::string instruction;
  std::uint32_t next_maneuver_id = 0;
  double next_maneuver_distance_m = 0.0;
};

// The next maneuver is the first one lying strictly beyond `progress_m`, else
// the last of the list (the arrival once it has been passed). The window holds
// at most `max_window` maneuvers, but always at least the next one. An empty
// list gives an empty window, an empty text, id 0 and distance 0.
UpcomingWindow upcoming_window(const ManeuverList& maneuvers, std::size_t max_window, double progress_m);

// "Turn right onto Hauptstrasse", "Take exit 12", "Arrive at destination", ...
std::string instruction_text(const orven_router::ManeuverInstruction& maneuver);

}  // namespace maneuver
