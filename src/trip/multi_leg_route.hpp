#pragma once

// A trip as the planner joins it from its legs: one route through every
// intermediate point, with the distance at which each leg ends.

#include <cstdint>
#include <optional>
#include <vector>

namespace trip {

// One intermediate point of a trip. With a node hint the leg planner routes
// through that road node instead of snapping the coordinates.
struct LegWaypoint {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<std::uint32_t> node_hint;
};

struct MultiLegRoute {
  std::vector<std::int64_t> osm_node_ids;  // driving order, junctions between legs once
  std::vector<std::uint32_t> node_path;    // graph nodes, junctions between legs once
  double total_distance_m = 0.0;
  double total_energy_wh = 0.0;
  double total_time_s = 0.0;
  std::vector<double> leg_end_distances_m;  // running distance at the end of each leg
};

}  // namespace trip
