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
// profile object, budget and approach) with the first answer. An answer whose
// search logged (planner::search_logged_nothing) is not remembered, and marks
// the line recordings alive on this thread incomplete. The memory lives as
// long as the returned search and its copies.
planner::RouteSearch remember_searches(planner::RouteSearch search);

// A leg planner that answers a leg asked for again (same profile object,
// same ends, hints, budget and spine threshold) with the first answer
// instead of planning it again. An answer from memory writes again the
// standard error lines (planner::write_stderr_line) the leg wrote when it was
// planned; a leg during which a search logged is not remembered. The memory
// lives as long as the returned planner.
LegPlanner remember_legs(LegPlanner plan_leg);

}  // namespace trip
