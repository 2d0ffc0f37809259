#pragma once

// Charging trips as PlanRouteV2 plans them: seeded random pairs of the
// region's places, each planned by the trip module with the server's steps,
// then judged on what a driver would notice: a stop that could not be
// planned, a charge stop set that never settled, and a stop drawn away from
// the route's polyline.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/geo.hpp"
#include "route_quality/common.hpp"

namespace route_quality {

struct TripsOptions {
  std::filesystem::path graph_path;
  std::filesystem::path overlay_path;
  std::filesystem::path chargers_path;
  std::filesystem::path places_path;
  VehicleChoice vehicle;
  std::size_t count = 60;
  double min_km = 150.0;
  double max_km = 0.0;  // 0: no upper bound
  double soc_percent = 80.0;
  bool cities_only = false;  // only the places of kind "city" as ends
  std::uint64_t seed = 1;
  unsigned threads = 0;  // every core
  // "FROM:TO" by place name; when any is given, these trips are planned
  // instead of the seeded draw.
  std::vector<std::string> named_trips;
};

struct Place {
  std::string name;
  common::LatLon position;
  bool city = false;  // a city rather than a town
};

// The places of orven-graph-gen --places-out, in file order.
common::Result<std::vector<Place>> read_places(const std::filesystem::path& path);

struct PlacePair {
  std::size_t from = 0;
  std::size_t to = 0;
};

// `count` ordered pairs of distinct places at least min_km apart (and at most
// max_km when that is above 0), cities alone when `cities_only`; the same for
// the same seed and places.
common::Result<std::vector<PlacePair>> pick_place_pairs(std::span<const Place> places, std::size_t count,
                                                        std::uint64_t seed, double min_km, double max_km,
                                                        bool cities_only = false);

// Distance from `point` to the nearest point of the polyline's segments, on a
// local flat projection (exact enough for the metres to kilometres asked
// about); infinity for an empty polyline.
double distance_to_polyline_m(std::span<const common::LatLon> polyline, common::LatLon point);

// The pairs of "FROM:TO" place names; a name no place has is an error.
common::Result<std::vector<PlacePair>> named_place_pairs(std::span<const Place> places,
                                                         std::span<const std::string> trips);

// Plans and prints the report; the last line starts with "summary".
common::Status run_trips(const TripsOptions& options);

}  // namespace route_quality
