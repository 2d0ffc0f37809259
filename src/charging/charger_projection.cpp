#include "charging/charger_projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "charging/plugs.hpp"
#include "common/geo.hpp"
#include "planner/snap.hpp"

namespace charging {

namespace {

constexpr double kFar = std::numeric_limits<double>::max();

double distance_to_node(const PathGeometry& geometry, std::size_t i, double lat_deg, double lon_deg) {
  return common::haversine_m(lat_deg, lon_deg, geometry.lat_deg[i], geometry.lon_deg[i]);
}

struct Box {
  double min_lat = std::numeric_limits<double>::infinity();
  double max_lat = -std::numeric_limits<double>::infinity();
  double min_lon = std::numeric_limits<double>::infinity();
  double max_lon = -std::numeric_limits<double>::infinity();
};

// Nodes without a position (only in a damaged file) do not widen the box.
Box bounding_box(const PathGeometry& geometry) {
  Box box;
  for (std::size_t i = 0; i < geometry.size(); ++i) {
    if (!std::isnan(geometry.lat_deg[i])) {
      box.min_lat = std::min(box.min_lat, geometry.lat_deg[i]);
      box.max_lat = std::max(box.max_lat, geometry.lat_deg[i]);
    }
    if (!std::isnan(geometry.lon_deg[i])) {
      box.min_lon = std::min(box.min_lon, geometry.lon_deg[i]);
      box.max_lon = std::max(box.max_lon, geometry.lon_deg[i]);
    }
  }
  return box;
}

// The nearest node that is not blocked among the nodes within `window` of
// `center`, strictly nearer winning.
std::optional<PathNodeHit> nearest_unblocked_node(const PathGeometry& geometry, const std::vector<bool>& blocked,
                                                  std::size_t center, std::size_t window, double lat_deg,
                                                  double lon_deg) {
  const std::size_t lo = center >= window ? center - window : 0;
  const std::size_t hi = std::min(center + window, geometry.size() - 1);
  std::optional<PathNodeHit> best;
  double best_m = kFar;
  for (std::size_t i = lo; i <= hi; ++i) {
    if (blocked[i]) continue;
    const double d = distance_to_node(geometry, i, lat_deg, lon_deg);
    if (d < best_m) {
      best_m = d;
      best = PathNodeHit{.index = i, .distance_m = d};
    }
  }
  return best;
}

std::string station_label(const store::ChargerRecord& charger) {
  if (charger.operator_) return *charger.operator_;
  if (charger.network) return *charger.network;
  return "Station #" + std::to_string(charger.id);
}

// Thinning of the sorted stations, asking `admit` about a station only when
// it would be kept (appended or replacing the last kept one). A station that
// is not admitted is treated as never listed; since a station that would be
// dropped leaves the kept list as it is, asking only then gives the same
// result as admitting every station first and thinning after.
template <typename Admit>
std::vector<RouteStation> thin_admitted(std::vector<RouteStation> sorted, Admit&& admit) {
  std::vector<RouteStation> kept;
  for (RouteStation& station : sorted) {
    if (!kept.empty() &&
        std::fabs(station.distance_along_route_m - kept.back().distance_along_route_m) < kStationSpacingM) {
      const RouteStation& last = kept.back();
      const bool better =
          station.power_kw > last.power_kw ||
          (station.power_kw == last.power_kw && station.distance_from_route_m < last.distance_from_route_m);
      if (better && admit(station)) kept.back() = std::move(station);
      continue;
    }
    if (admit(station)) kept.push_back(std::move(station));
  }
  return kept;
}

}  // namespace

std::size_t sampling_stride(double route_length_m, std::size_t node_count) {
  const double per_spacing = std::trunc(route_length_m / kSamplingSpacingM);
  std::size_t stride = node_count;  // k = 1, also for a length that is not a number
  if (per_spacing > static_cast<double>(node_count)) {
    stride = 0;  // more spacings than nodes: node_count / k is 0
  } else if (per_spacing >= 1.0) {
    stride = node_count / static_cast<std::size_t>(per_spacing);
  }
  return std::clamp<std::size_t>(stride, 1, kMaxSamplingStride);
}

PathGeometry build_path_geometry(const graph::MappedGraph& graph, std::span<const std::uint32_t> path) {
  PathGeometry geometry;
  const std::size_t n = path.size();
  geometry.lat_deg.resize(n);
  geometry.lon_deg.resize(n);
  geometry.cum_m.resize(n);
  double chord_m = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [lat, lon] = graph.node_lat_lon(path[i]);
    geometry.lat_deg[i] = lat;
    geometry.lon_deg[i] = lon;
    if (i == 0) continue;
    chord_m +=
        common::haversine_m(geometry.lat_deg[i - 1], geometry.lon_deg[i - 1], geometry.lat_deg[i], geometry.lon_deg[i]);
    const std::optional<graph::EdgeView> edge = graph.first_edge_view_between(path[i - 1], path[i]);
    geometry.cum_m[i] = geometry.cum_m[i - 1] + (edge ? static_cast<double>(edge->length_m) : 0.0);
  }
  geometry.stride = sampling_stride(chord_m, n);
  geometry.samples = NearestPointIndex(geometry.lat_deg, geometry.lon_deg, geometry.stride);
  return geometry;
}

PathNodeHit nearest_path_node(const PathGeometry& geometry, double lat_deg, double lon_deg) {
  PathNodeHit best{.index = 0, .distance_m = kFar};
  const std::size_t n = geometry.size();
  if (n == 0) return best;
  // The index answers what a scan of the sampled nodes in order would.
  if (const auto sampled = geometry.samples.nearest(lat_deg, lon_deg, kFar)) {
    best = PathNodeHit{.index = sampled->index, .distance_m = sampled->distance_m};
  }
  const std::size_t lo = best.index >= geometry.stride ? best.index - geometry.stride : 0;
  const std::size_t hi = std::min(best.index + geometry.stride, n - 1);
  for (std::size_t i = lo; i <= hi; ++i) {
    const double d = distance_to_node(geometry, i, lat_deg, lon_deg);
    if (d < best.distance_m) best = PathNodeHit{.index = i, .distance_m = d};
  }
  return best;
}

std::vector<bool> blocked_route_nodes(const graph::MappedGraph& graph, std::span<const std::uint32_t> path) {
  const std::size_t n = path.size();
  std::vector<bool> blocked(n, false);
  if (n < 3) return blocked;
  // flagged[i]: segment (i, i + 1); a pair without an edge is not flagged.
  std::vector<bool> flagged(n - 1, false);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (const std::optional<std::uint32_t> e = graph.first_edge_between(path[i], path[i + 1])) {
      flagged[i] = graph.edge(*e).attach_blocked;
    }
  }
  for (std::size_t i = 1; i + 1 < n; ++i) blocked[i] = flagged[i - 1] && flagged[i];
  return blocked;
}

void sort_stations_along_route(std::vector<RouteStation>& stations) {
  std::stable_sort(stations.begin(), stations.end(), [](const RouteStation& a, const RouteStation& b) {
    const bool a_nan = std::isnan(a.distance_along_route_m);
    const bool b_nan = std::isnan(b.distance_along_route_m);
    if (a_nan || b_nan) return !a_nan && b_nan;
    return a.distance_along_route_m < b.distance_along_route_m;
  });
}

std::vector<RouteStation> thin_stations(const std::vector<RouteStation>& sorted) {
  return thin_admitted(std::vector<RouteStation>(sorted), [](RouteStation&) { return true; });
}

std::vector<RouteStation> project_chargers_onto_route(const graph::MappedGraph& graph,
                                                      std::span<const std::uint32_t> path,
                                                      std::span<const store::ChargerRecord> chargers,
                                                      std::span<const std::string> vehicle_plugs,
                                                      std::optional<float> max_charge_power_kw, double corridor_m) {
  if (path.size() < 2 || chargers.empty()) return {};
  const PathGeometry geometry = build_path_geometry(graph, path);
  const std::vector<bool> blocked = blocked_route_nodes(graph, path);
  const std::size_t window = std::max<std::size_t>(4 * geometry.stride, 20);
  const double corridor_deg = corridor_m / kBoxMetresPerDegree;
  const Box box = bounding_box(geometry);
  // Every node, for turning away chargers that no node lies close enough to
  // (the attachment node then cannot either) without the sampled search.
  const NearestPointIndex all_nodes(geometry.lat_deg, geometry.lon_deg, 1);

  std::vector<RouteStation> stations;
  for (const store::ChargerRecord& charger : chargers) {
    const bool in_box = box.min_lat - corridor_deg <= charger.lat && charger.lat <= box.max_lat + corridor_deg &&
                        box.min_lon - corridor_deg <= charger.lon && charger.lon <= box.max_lon + corridor_deg;
    if (!in_box) continue;
    // Dropping chargers with no node nearby before the plug test changes
    // nothing but the cost: both only ever drop.
    if (!all_nodes.any_within(charger.lat, charger.lon, corridor_m)) continue;
    if (!vehicle_plugs.empty() && !charger_has_compatible_plug(charger, vehicle_plugs)) continue;

    PathNodeHit attach = nearest_path_node(geometry, charger.lat, charger.lon);
    if (attach.distance_m > corridor_m) continue;
    if (blocked[attach.index]) {
      const auto unblocked = nearest_unblocked_node(geometry, blocked, attach.index, window, charger.lat, charger.lon);
      if (!unblocked || unblocked->distance_m > corridor_m) continue;
      attach = *unblocked;
    }

    auto charge = charger_effective_kw_and_display(charger, vehicle_plugs, max_charge_power_kw);
    if (!charge) continue;

    stations.push_back(RouteStation{
        .label = station_label(charger),
        .plug_display = std::move(charge->plug_display),
        .snap_node = std::nullopt,  // found while thinning
        .distance_along_route_m = geometry.cum_m[attach.index],
        .lat = charger.lat,
        .lon = charger.lon,
        .charger_id = charger.id,
        .power_kw = charge->power_kw,
        .distance_from_route_m = attach.distance_m,
    });
  }
  sort_stations_along_route(stations);
  // A charger needs a local road node to be reached at. Snapping is by far the
  // dearest step and most stations near a route give way to a neighbour, so
  // only the stations thinning would keep are snapped.
  return thin_admitted(std::move(stations), [&graph](RouteStation& station) {
    station.snap_node = planner::snap_charger_local(graph, station.lat, station.lon, kProjectionSnapRadiusM);
    return station.snap_node.has_value();
  });
}

std::vector<RouteStation> reproject_charge_stops_onto_route(const graph::MappedGraph& graph,
                                                            std::span<const std::uint32_t> path,
                                                            std::span<const PlannedChargeStop> stops) {
  if (path.size() < 2 || stops.empty()) return {};
  const PathGeometry geometry = build_path_geometry(graph, path);
  std::vector<RouteStation> stations;
  stations.reserve(stops.size());
  for (const PlannedChargeStop& stop : stops) {
    const PathNodeHit attach = nearest_path_node(geometry, stop.lat, stop.lon);
    stations.push_back(RouteStation{
        .label = stop.label,
        .plug_display = stop.plug_display,
        .snap_node = stop.snap_node,
        .distance_along_route_m = geometry.cum_m[attach.index],
        .lat = stop.lat,
        .lon = stop.lon,
        .charger_id = stop.charger_id,
        .power_kw = std::fmax(stop.power_kw, 0.05),  // fmax ignores a power that is not a number
        .distance_from_route_m = attach.distance_m,
    });
  }
  sort_stations_along_route(stations);
  return stations;
}

}  // namespace charging
