#pragma once

// Memory within one trip. The re-align passes re-plan mostly what earlier
// passes planned: the legs between stops that stayed, whole passes when the
// choice of chargers swings back, and the spine connections from the same
// start to the same destination. Whatever is answered from memory must log
// as it did when planned, so that a trip's log is the same with and without
// the memory.

#include "planner/stitch.hpp"
#include "trip/multi_leg.hpp"

namespace trip {

// A graph search that answers a search asked for again (same end nodes,
// profile object, budget and approach) with the first answer. An answer from
// memory writes again the lines (planner::LineRecording) the search wrote when
// it ran. The memory lives as long as the returned search and its copies.
planner::RouteSearch remember_searches(planner::RouteSearch search);

// A leg planner that answers a leg asked for again (same profile object,
// same ends, hints, budget and spine threshold) with the first answer
// instead of planning it again. An answer from memory writes again the lines
// (planner::LineRecording: standard error lines and the searches' log events)
// the leg wrote when it was planned. The memory lives as long as the returned
// planner.
LegPlanner remember_legs(LegPlanner plan_leg);

}  // namespace trip
