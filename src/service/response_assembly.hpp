#pragma once

// Turns a planned trip into the PlanRouteV2 answer: the route's geometry,
// elevation and speed limits read off the road graph, the maneuvers, and the
// energy figures either from the charging forecast or, when no charging is
// planned, from the drive simulation alone. Every answer built here is a
// successful one; failures are answered elsewhere.

#include <cstdint>
#include <span>
#include <string_view>

#include <google/protobuf/repeated_field.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "charging/drive_simulation.hpp"
#include "charging/soc_forecast.hpp"
#include "graph/graph.hpp"
#include "orven_router.pb.h"
#include "trip/multi_leg_route.hpp"
#include "trip/trip_plan.hpp"

namespace service {

using LatLonList = google::protobuf::RepeatedPtrField<orven_router::LatLon>;
using ElevationList = google::protobuf::RepeatedPtrField<orven_router::ElevationSample>;
using SpeedList = google::protobuf::RepeatedField<std::uint32_t>;
using LengthList = google::protobuf::RepeatedField<float>;

// One point per path node, in path order, so that point i, osm_node_ids[i]
// and the segment speeds line up. A node the graph cannot place (an index
// beyond the graph, or a stored coordinate that is not a finite number) is
// written as (0, 0): a point the client can draw and measure against instead
// of a NaN.
LatLonList build_route_polyline(std::span<const std::uint32_t> node_path, const graph::MappedGraph& graph);

// Elevation along the route. The end of every edge with elevation data gets a
// sample; its start gets one only for the first such edge and after a stretch
// of at least 200 m without a sample, so that a profile drawn through the
// samples does not bridge long gaps in the data with a straight line. Pairs of
// nodes without an edge between them add no distance. Empty without a graph
// or with fewer than two nodes.
ElevationList build_elevation_profile(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph);

// The posted limit (km/h) of the edge between each pair of consecutive path
// nodes, 0 where there is no limit or no such edge: n nodes give n - 1
// entries. Empty without a graph or with fewer than two nodes.
SpeedList build_segment_speeds(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph);

// The length (road metres, as the graph stores it) of the edge between each
// pair of consecutive path nodes, 0 where there is no such edge: the measure
// of every distance in the answer, segment by segment, so that a client (and
// a navigation session) can place a point of the polyline on it. n nodes give
// n - 1 entries. Empty without a graph or with fewer than two nodes.
LengthList build_segment_lengths(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph);

// The answer for a trip with a charging forecast: legs, stops, state of
// charge and totals as the forecast has them (charging time included in the
// total time), the forecast's warnings, and the route's geometry, elevation,
// speed limits and maneuvers. Via waypoints are the caller's to add.
orven_router::PlanRouteResponse build_forecast_response(const trip::MultiLegRoute& route,
                                                        const graph::MappedGraph& graph,
                                                        const charging::SocForecastResult& forecast);

// The answer for a trip without charging: one leg from the start to the
// destination. Energy and time are the sums of the simulated segments, or the
// route's own totals when there is no simulation (the car profile); the state
// of charge falls from `initial_soc_percent` by each energy's share of the
// battery, unclamped, so a trip the battery cannot make shows as such.
//
// A battery capacity that trip::battery_capacity_usable refuses gives no
// share of the battery for any energy: the state of charge then stays at
// `initial_soc_percent` throughout and a warning names the capacity, instead
// of putting a NaN or an infinity into the answer. Without a graph the
// polyline, elevation, speed limits and maneuvers are empty.
orven_router::PlanRouteResponse build_route_only_response(
    const trip::MultiLegRoute& route, const graph::MappedGraph* graph, const trip::BatteryCapacity& capacity,
    double initial_soc_percent, std::span<const charging::SimEdge> sim_edges, std::string_view destination_label);

}  // namespace service
