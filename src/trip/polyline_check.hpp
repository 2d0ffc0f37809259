#pragma once

// A look at a re-planned answer: the re-align passes route through the
// stops' local road nodes, and the log says how far each stop ended up from
// the polyline the client draws.

#include <span>

#include "charging/charge_stop.hpp"
#include "common/geo.hpp"
#include "trip/multi_leg.hpp"

namespace trip {

// One log line per stop: how far its pin and its local road node lie from
// the nearest point of the answer's polyline.
void log_polyline_checks(std::span<const common::LatLon> polyline, std::span<const charging::PlannedChargeStop> stops,
                         const NodePosition& node_position);

}  // namespace trip
