/*
 * Logs, for each planned stop, how far its pin and the local road node it was routed through lie
 * from the nearest point of the answer's polyline; it only writes log lines and changes nothing.
 */
#include "trip/polyline_check.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"

namespace trip {

namespace {

struct NearestPoint {
  std::size_t index = 0;
  double distance_m = 0.0;
};

// The first of the nearest points; `polyline` must not be empty.
NearestPoint nearest_point(std::span<const common::LatLon> polyline, common::LatLon to) {
  // Starts from point 0 and replaces it only on a strictly smaller distance, so ties keep the
  // earlier index.
  NearestPoint best{0, common::haversine_m(polyline[0], to)};
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    const double d = common::haversine_m(polyline[i], to);
    if (d < best.distance_m) best = {i, d};
  }
  return best;
}

common::LatLon node_or_nan(const NodePosition& node_position, std::uint32_t node) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Without a position lookup, or for a node the lookup has no position for, the point is NaN, and
  // the log line prints NaN coordinates.
  if (!node_position) return {kNaN, kNaN};
  return node_position(node).value_or(common::LatLon{kNaN, kNaN});
}

}  // namespace

void log_polyline_checks(std::span<const common::LatLon> polyline, std::span<const charging::PlannedChargeStop> stops,
                         const NodePosition& node_position) {
  for (const charging::PlannedChargeStop& stop : stops) {
    // Each stop still gets a line when there is no polyline, since nearest_point needs at least
    // one point.
    if (polyline.empty()) {
      common::log::info(kLogTarget, fmt::format("POLYLINE-CHECK '{}': pin=({:.5f},{:.5f}) → polyline is empty",
                                                stop.label, stop.lat, stop.lon));
      continue;
    }
    const NearestPoint pin = nearest_point(polyline, {stop.lat, stop.lon});
    // The node reported is that of the first stop with the same charger id, which always exists
    // because the stop itself is in the span; two stops at one charger both show the first one's
    // node.
    const auto first_same = std::ranges::find(stops, stop.charger_id, &charging::PlannedChargeStop::charger_id);
    std::string suffix = ", snap_node=<none>";
    if (first_same->snap_node) {
      const std::uint32_t node = *first_same->snap_node;
      const common::LatLon at = node_or_nan(node_position, node);
      const NearestPoint near = nearest_point(polyline, at);
      suffix = fmt::format(", snap_node={} ({:.5f},{:.5f}) → polyline[{}/{}]=({:.5f},{:.5f}) is {:.1f} m away", node,
                           at.lat_deg, at.lon_deg, near.index, polyline.size(), polyline[near.index].lat_deg,
                           polyline[near.index].lon_deg, near.distance_m);
    }
    common::log::info(
        kLogTarget,
        fmt::format("POLYLINE-CHECK '{}': pin=({:.5f},{:.5f}) → polyline[{}/{}]=({:.5f},{:.5f}) is {:.1f} m away{}",
                    stop.label, stop.lat, stop.lon, pin.index, polyline.size(), polyline[pin.index].lat_deg,
                    polyline[pin.index].lon_deg, pin.distance_m, suffix));
  }
}

}  // namespace trip
