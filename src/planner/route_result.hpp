#pragma once

#include <cstdint>
#include <vector>

namespace planner {

// One planned leg, spine-first or direct.
struct DistanceRouteResult {
  std::vector<std::int64_t> osm_node_ids;  // one per node of node_path
  std::vector<std::uint32_t> node_path;    // leg start first, leg end last
  double distance_m = 0.0;                 // first edge of each node pair
  // Search cost in the profile's unit: the one search of a direct leg, or the
  // sum of the searches of a spine leg taken before loop removal.
  double cost = 0.0;
  double energy_wh = 0.0;  // 0 for a car profile
  double travel_time_s = 0.0;

  friend bool operator==(const DistanceRouteResult&, const DistanceRouteResult&) = default;
};

}  // namespace planner
