#pragma once

// Turn-by-turn instructions for a route on the road graph. The result goes
// straight into the reply and comes back from the client with the route, so
// it is built as the wire messages themselves.

#include <cstdint>
#include <span>

#include <google/protobuf/repeated_ptr_field.h>

#include "graph/graph.hpp"
#include "orven_router.pb.h"

namespace maneuver {

using ManeuverList = google::protobuf::RepeatedPtrField<orven_router::ManeuverInstruction>;

// Instructions for the interior nodes of `node_path` where the driver has to
// act, then the arrival. Ids run 1, 2, 3, ... in route order. A path of fewer
// than two nodes gives none at all; a pair of consecutive nodes without an
// edge between them ends the route there (the arrival stands at the distance
// driven up to that point).
ManeuverList build_maneuvers(const graph::MappedGraph& graph, std::span<const std::uint32_t> node_path);

}  // namespace maneuver
