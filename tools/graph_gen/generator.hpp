#pragma once

// Deterministic generator of large synthetic road networks for benchmarks and
// the demo. The network looks like a real region at the level the router cares
// about: towns and cities on a jittered grid, each with a street grid; regional
// trunk/primary/secondary/tertiary roads between neighbouring towns; motorways
// (two one-way carriageways) between cities with exits to the towns they pass,
// joined at each city by a ring road; one-way streets, roundabouts, service spurs
// with access restrictions, a few turn restrictions, labels, junction codes,
// lanes, speed limits, tolls and elevations. A handful of tiny islands and
// one-way dead ends keep the main strongly connected component a little below
// 100 %, as in real data.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "graph_gen/region.hpp"
#include "graph_writer/graph_writer.hpp"

namespace graph_gen {

enum class RestrictionKind : std::uint8_t { None, Pairs, Triples, Both };

struct Options {
  std::uint32_t target_nodes = 100'000;
  std::uint64_t seed = 1;
  BoundingBox bbox = kDefaultRegion;
  // Which turn-restriction tables to fill. The router picks its search from
  // them (pairs: edge-based; triples only: triple-restricted; none: bidirectional).
  RestrictionKind restrictions = RestrictionKind::Both;
  std::uint32_t version = 7;
  // Gated estates: blocks of public streets beside a town whose one way in
  // and out is a private (access 1-3) or destination-only (4) road, as a
  // car park or a gated housing estate is in real data.
  std::uint32_t gated_estates = 0;
};

inline constexpr std::uint32_t kMinTargetNodes = 500;
inline constexpr std::uint32_t kMaxTargetNodes = 10'000'000;
inline constexpr double kMinBoxSideDeg = 0.05;

enum class PlaceKind : std::uint8_t { City, Town };

// A town or city of the generated region: where callers pick query points.
struct Place {
  std::string name;
  std::string country;  // two-letter code
  PlaceKind kind = PlaceKind::Town;
  double lat = 0.0;  // centre of the street grid
  double lon = 0.0;
  std::uint32_t center_node = 0;  // graph node index at the centre
};

struct Summary {
  std::uint32_t nodes = 0;
  std::uint32_t edges = 0;
  std::uint32_t cities = 0;
  std::uint32_t towns = 0;
  std::uint32_t motorways = 0;                                        // city-to-city motorway sections
  double min_lat = 0.0, min_lon = 0.0, max_lat = 0.0, max_lon = 0.0;  // of the nodes
};

struct Generated {
  graph_writer::GraphSpec graph;
  std::vector<Place> places;  // cities first, then towns
  Summary summary;
};

// Fails for a target outside [kMinTargetNodes, kMaxTargetNodes], a non-finite
// box, a box with a side below kMinBoxSideDeg, beyond ±80° latitude or ±180°
// longitude, or a version outside 1..7. Nodes lie in the box except ring roads
// of cities near its edge, which may reach a few km beyond it.
common::Result<Generated> generate(const Options& options);

// Up to `count` ordered pairs (indices into `places`) whose great-circle
// distance lies in [min_km, max_km], sampled with the seed: query endpoints for
// benchmarks ("trips of 100-300 km between towns").
std::vector<std::pair<std::uint32_t, std::uint32_t>> place_pairs_between(const std::vector<Place>& places,
                                                                         double min_km, double max_km,
                                                                         std::size_t count, std::uint64_t seed);

}  // namespace graph_gen
