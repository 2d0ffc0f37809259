/*
 * Wraps a graph search and a leg planner so that repeated requests within one trip are answered
 * from memory, replaying the log lines the first run wrote. Each wrapper keeps its memory in a
 * shared_ptr captured by the returned lambda, so its copies share it. Failed answers are stored as
 * well as successful ones.
 */
#include "trip/trip_memo.hpp"

#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "planner/stderr_lines.hpp"

namespace trip {

planner::RouteSearch remember_searches(planner::RouteSearch search) {
  using Key = std::tuple<const graph::MappedGraph*, std::uint32_t, std::uint32_t, const routing::RoutingProfile*,
                         std::uint64_t, std::optional<std::int64_t>>;
  struct Remembered {
    search::RouteOutcome outcome;
    std::vector<planner::WrittenLine> lines;  // written again with every answer from memory
  };
  auto memory = std::make_shared<std::map<Key, Remembered>>();
  return [search = std::move(search), memory](const graph::MappedGraph& graph, std::uint32_t from, std::uint32_t to,
                                              const routing::RoutingProfile& profile, std::uint64_t max_steps,
                                              std::optional<std::int64_t> approach_osm_id) {
    // Graph and profile are keyed by address, so an equal profile held in another object is a
    // miss.
    const Key key{&graph, from, to, &profile, max_steps, approach_osm_id};
    if (const auto found = memory->find(key); found != memory->end()) {
      planner::write_again(found->second.lines);
      return found->second.outcome;
    }
    // The recording is made before the search runs so that it captures every line the search
    // writes; its lines are read once the search has returned.
    const planner::LineRecording recording;
    search::RouteOutcome outcome = search(graph, from, to, profile, max_steps, approach_osm_id);
    // Stores the outcome and answers from the stored entry.
    return memory->emplace(key, Remembered{std::move(outcome), recording.lines()}).first->second.outcome;
  };
}

LegPlanner remember_legs(LegPlanner plan_leg) {
  struct Remembered {
    const routing::RoutingProfile* profile;
    planner::LegRequest leg;
    common::Result<planner::DistanceRouteResult> answer;
    std::vector<planner::WrittenLine> lines;  // written again with every answer from memory
  };
  const auto same_end = [](const planner::LegEnd& a, const planner::LegEnd& b) {
    return a.position == b.position && a.node_hint == b.node_hint;
  };
  // A trip asks for a few dozen legs at most: a list is enough.
  auto memory = std::make_shared<std::vector<Remembered>>();
  return [plan_leg = std::move(plan_leg), memory, same_end](const routing::RoutingProfile& profile,
                                                            const planner::LegRequest& leg) {
    // A linear scan: the first remembered leg with the same profile address, ends, hints, step
    // budget and spine threshold answers.
    for (const Remembered& r : *memory) {
      if (r.profile == &profile && same_end(r.leg.start, leg.start) && same_end(r.leg.end, leg.end) &&
          r.leg.max_steps == leg.max_steps && r.leg.spine_min_trip_km == leg.spine_min_trip_km) {
        planner::write_again(r.lines);
        return r.answer;
      }
    }
    const planner::LineRecording recording;
    common::Result<planner::DistanceRouteResult> answer = plan_leg(profile, leg);
    memory->push_back({&profile, leg, std::move(answer), recording.lines()});
    return memory->back().answer;
  };
}

}  // namespace trip
