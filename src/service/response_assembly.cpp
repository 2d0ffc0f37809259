/*
 * Builds PlanRouteResponse messages from a planned route. successful_route fills the fields every
 * answer shares, including the per-segment lists read from the graph. build_forecast_response
 * copies the forecast's totals, legs, stops, state-of-charge profile and warnings on top of that.
 * build_route_only_response works out totals and state of charge itself when there is no forecast.
 * The per-segment lists hold one entry per pair of consecutive nodes, while the elevation profile
 * is thinned by distance.
 */
#include "service/response_assembly.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "maneuver/maneuver_builder.hpp"
#include "trip/trip_checks.hpp"
#include "trip/trip_plan.hpp"

namespace service {
namespace {

// Elevation data this far apart gets a sample at both ends of the gap.
constexpr double kElevationGapM = 200.0;
// Where the last sample stands before there is one: far enough back that the
// first edge with elevation always gets its start sample.
constexpr double kNoSampleYetM = -500.0;

constexpr double kWhPerKwh = 1000.0;

void add_elevation_sample(ElevationList& samples, double distance_m, float elevation_m) {
  // Add returns a message owned by the list, so it is filled in place.
  orven_router::ElevationSample* sample = samples.Add();
  sample->set_distance_m(distance_m);
  sample->set_elevation_m(static_cast<double>(elevation_m));
}

void add_soc_sample(orven_router::PlanRouteResponse& response, double distance_m, double soc_percent) {
  orven_router::SocSample* sample = response.add_soc_profile();
  sample->set_distance_m(distance_m);
  sample->set_soc_percent(soc_percent);
}

// What every answer assembled here has in common: success, and the route as
// the graph describes it.
orven_router::PlanRouteResponse successful_route(const trip::MultiLegRoute& route, const graph::MappedGraph* graph) {
  orven_router::PlanRouteResponse response;
  response.set_success(true);
  response.set_message("ok");
  response.set_precheck_failure(orven_router::OrvenRoutePrecheckNone);
  response.set_route_mode(orven_router::ROUTE_MODE_SPINE_FIRST);
  response.mutable_osm_node_ids()->Reserve(static_cast<int>(route.osm_node_ids.size()));
  response.mutable_osm_node_ids()->Add(route.osm_node_ids.begin(), route.osm_node_ids.end());
  // With no graph there is no polyline and no maneuvers; the elevation, speed and length helpers
  // also return empty lists for a null graph.
  if (graph != nullptr) {
    LatLonList polyline = build_route_polyline(route.node_path, *graph);
    // Swap moves the built list into the response without copying its elements.
    response.mutable_route_polyline()->Swap(&polyline);
    maneuver::ManeuverList maneuvers = maneuver::build_maneuvers(*graph, route.node_path);
    response.mutable_maneuvers()->Swap(&maneuvers);
  }
  ElevationList elevation = build_elevation_profile(route.node_path, graph);
  response.mutable_elevation_profile()->Swap(&elevation);
  SpeedList speeds = build_segment_speeds(route.node_path, graph);
  response.mutable_segment_max_speed_kmh()->Swap(&speeds);
  LengthList lengths = build_segment_lengths(route.node_path, graph);
  response.mutable_segment_length_m()->Swap(&lengths);
  return response;
}

}  // namespace

LatLonList build_route_polyline(std::span<const std::uint32_t> node_path, const graph::MappedGraph& graph) {
  LatLonList polyline;
  polyline.Reserve(static_cast<int>(node_path.size()));
  // Every node adds a point, and a node with a non-finite position keeps its default values, so
  // point i always matches node_path[i].
  for (const std::uint32_t node : node_path) {
    const auto [lat, lon] = graph.node_lat_lon(node);
    orven_router::LatLon* point = polyline.Add();
    if (std::isfinite(lat) && std::isfinite(lon)) {
      point->set_latitude(static_cast<double>(lat));
      point->set_longitude(static_cast<double>(lon));
    }
  }
  return polyline;
}

ElevationList build_elevation_profile(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph) {
  ElevationList samples;
  // Fewer than two nodes means no edge, so there are no samples.
  if (graph == nullptr || node_path.size() < 2) return samples;
  double distance_m = 0.0;
  double last_sample_m = kNoSampleYetM;
  for (std::size_t i = 0; i + 1 < node_path.size(); ++i) {
    // Only the first edge between the two nodes is read. A missing edge adds no distance, so later
    // samples stand short by its length.
    const std::optional<graph::EdgeView> edge = graph->first_edge_view_between(node_path[i], node_path[i + 1]);
    if (!edge) continue;
    if (edge->has_elevation) {
      // Example with 100 m edges that all carry elevation: the first edge sees a gap of 0 - (-500)
      // = 500, so it adds a start sample at 0 and an end sample at 100. The next edge sees a gap
      // of 0 and adds only its end sample at 200.
      if (distance_m - last_sample_m >= kElevationGapM) add_elevation_sample(samples, distance_m, edge->elev_from_m);
      distance_m += static_cast<double>(edge->length_m);
      add_elevation_sample(samples, distance_m, edge->elev_to_m);
      last_sample_m = distance_m;
    } else {
      // An edge without elevation adds distance but no sample; once the gap reaches 200 m, the
      // next edge with elevation gets its start sample again.
      distance_m += static_cast<double>(edge->length_m);
    }
  }
  return samples;
}

namespace {

// One value a segment of the path, read from the edge between its nodes
// (`missing` where the graph has none).
template <typename List, typename Value, typename Field>
List segment_values(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph, Value missing,
                    Field field_of) {
  List values;
  if (graph == nullptr || node_path.size() < 2) return values;
  // Reserves one entry per segment, which is the count the loop always adds.
  values.Reserve(static_cast<int>(node_path.size() - 1));
  for (std::size_t i = 0; i + 1 < node_path.size(); ++i) {
    const std::optional<graph::EdgeView> edge = graph->first_edge_view_between(node_path[i], node_path[i + 1]);
    // A pair with no edge gets the missing value, so the list length stays equal to the number of
    // segments.
    values.Add(edge ? field_of(*edge) : missing);
  }
  return values;
}

}  // namespace

SpeedList build_segment_speeds(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph) {
  // A speed of 0 stands for a segment with no edge.
  return segment_values<SpeedList>(node_path, graph, 0u, [](const graph::EdgeView& e) { return e.maxspeed_kmh; });
}

LengthList build_segment_lengths(std::span<const std::uint32_t> node_path, const graph::MappedGraph* graph) {
  return segment_values<LengthList>(node_path, graph, 0.0f, [](const graph::EdgeView& e) { return e.length_m; });
}

orven_router::PlanRouteResponse build_forecast_response(const trip::MultiLegRoute& route,
                                                        const graph::MappedGraph& graph,
                                                        const charging::SocForecastResult& forecast) {
  // The graph is passed as non-null, so this answer always has a polyline and maneuvers.
  orven_router::PlanRouteResponse response = successful_route(route, &graph);
  // The totals come from the forecast, not from the route's own figures.
  response.set_total_distance_m(forecast.total_distance_m);
  response.set_total_time_s(forecast.total_time_s);
  response.set_total_energy_wh(forecast.total_energy_wh);
  response.set_arrival_soc_percent(forecast.arrival_soc_percent);
  response.set_reserve_soc_percent(forecast.reserve_soc_percent);

  response.mutable_legs()->Reserve(static_cast<int>(forecast.legs.size()));
  for (const charging::ForecastLeg& leg : forecast.legs) {
    orven_router::RouteLeg* out = response.add_legs();
    out->set_distance_m(leg.distance_m);
    out->set_time_s(leg.time_s);
    out->set_energy_wh(leg.energy_wh);
    out->set_departure_soc_percent(leg.departure_soc_percent);
    out->set_arrival_soc_percent(leg.arrival_soc_percent);
  }

  // The stop's snap node is planning detail and stays behind.
  response.mutable_charge_stops()->Reserve(static_cast<int>(forecast.charge_stops.size()));
  for (const charging::PlannedChargeStop& stop : forecast.charge_stops) {
    orven_router::ChargeStop* out = response.add_charge_stops();
    out->set_latitude(stop.lat);
    out->set_longitude(stop.lon);
    out->set_station_label(stop.label);
    out->set_station_id(stop.charger_id);
    out->set_arrival_soc_percent(stop.arrival_soc_percent);
    out->set_departure_soc_percent(stop.departure_soc_percent);
    out->set_charge_time_s(stop.charge_time_s);
    out->set_charge_energy_kwh(stop.charge_energy_kwh);
    out->set_is_user_requested(stop.is_user_requested);
    out->set_distance_along_m(stop.distance_along_route_m);
    out->set_station_plug_power_kw(stop.power_kw);
    out->set_station_plug_display(stop.plug_display);
  }

  response.mutable_soc_profile()->Reserve(static_cast<int>(forecast.soc_profile.size()));
  for (const auto& [distance_m, soc_percent] : forecast.soc_profile) add_soc_sample(response, distance_m, soc_percent);

  response.mutable_warnings()->Reserve(static_cast<int>(forecast.warnings.size()));
  for (const std::string& warning : forecast.warnings) response.add_warnings(warning);
  return response;
}

orven_router::PlanRouteResponse build_route_only_response(
    const trip::MultiLegRoute& route, const graph::MappedGraph* graph, const trip::BatteryCapacity& capacity,
    double initial_soc_percent, std::span<const charging::SimEdge> sim_edges, std::string_view destination_label) {
  orven_router::PlanRouteResponse response = successful_route(route, graph);

  // The route's energy and time are used unless simulated edges are given; then both are summed
  // from those edges, while the distance still comes from the route.
  double energy_wh = route.total_energy_wh;
  double time_s = route.total_time_s;
  if (!sim_edges.empty()) {
    energy_wh = 0.0;
    time_s = 0.0;
    for (const charging::SimEdge& edge : sim_edges) {
      energy_wh += edge.energy_wh;
      time_s += edge.time_s;
    }
  }

  const double capacity_wh = capacity.kwh * kWhPerKwh;
  // The same rule as charge planning's: a smaller battery turns ordinary
  // energies into states of charge beyond every number.
  const bool capacity_usable = trip::battery_capacity_usable(capacity.kwh);
  // Example: a 60 kWh battery at 80 % gives 60000 × 80 / 100 = 48000 Wh.
  const double initial_wh = capacity_wh * initial_soc_percent / 100.0;
  // Without a usable capacity no energy has a share of the battery.
  const auto soc_with_left = [&](double energy_left_wh) {
    // Example: 48000 Wh at the start minus 6000 Wh used leaves 42000 / 60000 × 100 = 70 %. Without
    // a usable capacity, every sample shows the initial state of charge.
    return capacity_usable ? energy_left_wh / capacity_wh * 100.0 : initial_soc_percent;
  };
  // Example: at 80 %, 12000 Wh used from a 60 kWh battery gives 80 - 20 = 60 %.
  const double arrival_soc_percent =
      capacity_usable ? initial_soc_percent - energy_wh / capacity_wh * 100.0 : initial_soc_percent;

  response.set_total_distance_m(route.total_distance_m);
  response.set_total_time_s(time_s);
  response.set_total_energy_wh(energy_wh);
  response.set_arrival_soc_percent(arrival_soc_percent);

  // The route-only answer always has exactly one leg, covering the whole route.
  orven_router::RouteLeg* leg = response.add_legs();
  leg->set_distance_m(route.total_distance_m);
  leg->set_time_s(time_s);
  leg->set_energy_wh(energy_wh);
  leg->set_departure_soc_percent(initial_soc_percent);
  leg->set_arrival_soc_percent(arrival_soc_percent);
  leg->set_end_label(std::string(destination_label));

  // The profile always starts at distance 0 with the initial state of charge.
  add_soc_sample(response, 0.0, initial_soc_percent);
  if (sim_edges.empty()) {
    // Without simulated edges the profile has only two points, the start and the arrival.
    add_soc_sample(response, route.total_distance_m, arrival_soc_percent);
  } else {
    response.mutable_soc_profile()->Reserve(static_cast<int>(sim_edges.size()) + 1);
    double distance_m = 0.0;
    double used_wh = 0.0;
    for (const charging::SimEdge& edge : sim_edges) {
      // used_wh ends equal to energy_wh, so the last sample's state of charge equals
      // arrival_soc_percent, apart from rounding.
      distance_m += edge.length_m;
      used_wh += edge.energy_wh;
      add_soc_sample(response, distance_m, soc_with_left(initial_wh - used_wh));
    }
  }

  if (!capacity_usable) {
    // Only a finite value above the maximum counts as too large; NaN, infinity and values below
    // the minimum get the other message.
    const bool too_large = std::isfinite(capacity.kwh) && capacity.kwh > trip::kMaxBatteryCapacityKwh;
    const std::string problem =
        too_large ? fmt::format("is out of range: above {} kWh", trip::kMaxBatteryCapacityKwh)
                  : fmt::format("is not a finite value of at least {} kWh", trip::kMinBatteryCapacityKwh);
    // The warning is added, but the answer keeps success true.
    response.add_warnings(fmt::format("Battery capacity {} kWh {}; state of charge shown without consumption",
                                      trip::battery_capacity_text(capacity), problem));
  }
  return response;
}

}  // namespace service
