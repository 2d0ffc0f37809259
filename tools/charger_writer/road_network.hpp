#pragma once

// A charger network laid out the way real ones are: fast DC hubs along the
// motorways and trunk roads and in the cities, slower chargers in the towns.
// Unlike the
// uniform spread of generate_chargers, every station stands where a car can
// reach it and where routes pass, so that long trips find a charger within
// range wherever they go.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "graph/graph.hpp"
#include "store/charger_overlay.hpp"

namespace charger_writer {

// A town or city of the region, as orven-graph-gen --places-out lists them.
struct Place {
  std::string name;
  bool city = false;
  double lat = 0.0;
  double lon = 0.0;
};

// The places of a JSON array of objects with "name", "kind" ("city" or
// "town") and "lat"/"lon"; other keys are ignored.
common::Result<std::vector<Place>> parse_places(std::string_view json);
common::Result<std::vector<Place>> load_places(const std::filesystem::path& path);

// Fast chargers follow the major roads at a spacing drawn from this range, so
// that a car on them passes one every few tens of kilometres.
inline constexpr double kMinFastSpacingKm = 30.0;
inline constexpr double kMaxFastSpacingKm = 50.0;
// How far a station may stand from the point of the major road it serves.
inline constexpr double kRoadAccessRadiusM = 5000.0;

// The chargers of the realistic layout, ids from 1: fast DC hubs (150-350 kW,
// CCS) where each motorway carriageway begins and ends and then along the
// motorways and trunk roads every 30-50 km; in every place AC posts (11-22 kW,
// Type 2), several in a city, and at its centre a fast hub in a city or, in
// some towns, a 50 kW DC charger. Stations stand on nodes of the graph's main
// component that have a road below trunk class, which is where the router
// reaches a charger from the route; a road hub sits at a junction of its major
// road with the local network (an exit serves both carriageways). The same
// graph, places and seed give the same chargers.
std::vector<store::ChargerOverlayRecord> generate_road_network_chargers(const graph::MappedGraph& graph,
                                                                        std::span<const Place> places,
                                                                        std::uint64_t seed);

}  // namespace charger_writer
