/*
 * Compares planned routes with reference searches over seeded random node pairs. pick_node_pairs
 * draws the pairs. run_legs loads the routing context and vehicle, then runs measure_pair for each
 * pair on the thread pool: the plan, a shortest-distance reference and, for an EV, a direct search
 * with the vehicle's own profile, each timed. Outcomes land in per-index slots and are reduced to
 * ratio distributions and counts. The worst pairs are planned again through a recording search
 * hook to show which individual searches detoured.
 */
#include "route_quality/legs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "common/geo.hpp"
#include "planner/leg_planner.hpp"
#include "planner/routing_context.hpp"
#include "planner/snap.hpp"
#include "planner/spine_route.hpp"
#include "planner/stitch.hpp"
#include "search/router.hpp"
#include "trip/multi_leg.hpp"

namespace route_quality {

namespace {

using Clock = std::chrono::steady_clock;

// Large enough that the reference searches end by settling the target, never
// by the budget, on any graph this tool is meant for.
constexpr std::uint64_t kReferenceMaxSteps = 2'000'000'000;
// A pair above this planned / shortest ratio counts as a bad detour.
constexpr double kDetourThreshold = 1.2;

// Elapsed milliseconds as a double, so sub-millisecond timings keep their fraction.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Repacks the graph's coordinate pair into the LatLon that the geo and planner code take.
common::LatLon position(const graph::MappedGraph& graph, std::uint32_t node) {
  const auto [lat, lon] = graph.node_lat_lon(node);
  return {lat, lon};
}

// Figures for one route: its length, energy and wall time, plus the search step count that
// run_legs compares with kPostMeetingExpansions to flag possibly unproven references.
struct Measured {
  double distance_m = 0.0;
  double energy_wh = 0.0;
  double ms = 0.0;
  std::uint64_t steps = 0;  // reference searches only
};

// What one pair gave; an empty optional is a failed plan or search.
struct PairOutcome {
  std::optional<Measured> planned;
  std::optional<Measured> shortest;
  std::optional<Measured> direct;  // electric vehicles only
  std::string failure;             // the first failure's text
  // The overlay alone failed the pair (the plan may still have its direct search's route).
  bool spine_failed = false;
  std::string spine_failure;
};

// Runs one unassisted search with the near-unlimited step budget and no approach constraint, then
// measures the found node path under the same profile. Only the first failure text of a pair is
// kept, so an earlier plan failure is never overwritten by a reference failure.
std::optional<Measured> reference(const graph::MappedGraph& graph, const routing::RoutingProfile& profile,
                                  NodePair pair, std::string& failure) {
  const auto started = Clock::now();
  auto found = search::find_route_with_approach(graph, pair.start, pair.end, profile, kReferenceMaxSteps, std::nullopt);
  const double ms = ms_since(started);
  if (!found) {
    if (failure.empty()) failure = fmt::format("{} reference search: {}", profile.name(), found.error().message());
    return std::nullopt;
  }
  const auto measured = planner::measure_path(graph, profile, std::move(found->node_path), found->cost);
  return Measured{.distance_m = measured.distance_m, .energy_wh = measured.energy_wh, .ms = ms, .steps = found->steps};
}

// Plans the pair as the server would, with both ends pinned to their nodes through node hints,
// then runs the references. A failed plan still lets the references run, so the pair can be
// counted as unplanned yet routable.
PairOutcome measure_pair(const planner::SpineRoutingContext& context, const Vehicle& vehicle,
                         const routing::RoutingProfile& shortest_profile, NodePair pair) {
  const graph::MappedGraph& graph = context.global_graph;
  PairOutcome out;
  const planner::LegRequest request{
      .start = {.position = position(graph, pair.start), .node_hint = pair.start},
      .end = {.position = position(graph, pair.end), .node_hint = pair.end},
      .max_steps = trip::kLegMaxSteps,
      .spine_min_trip_km = planner::kDefaultSpineMinTripKm,
  };
  const auto started = Clock::now();
  // Only the planner call is timed for plan_ms; each reference times its own search.
  auto planned = planner::plan_route_extras_with_hints(context, vehicle.profile, request);
  const double plan_ms = ms_since(started);
  if (planned) {
    out.planned = Measured{.distance_m = planned->distance_m, .energy_wh = planned->energy_wh, .ms = plan_ms};
  } else {
    out.failure = "plan: " + planned.error().full();
  }
  out.shortest = reference(graph, shortest_profile, pair, out.failure);
  // The direct search uses the vehicle's own profile. For a non-EV that profile is already the
  // shortest reference, so the direct search would repeat it.
  if (vehicle.profile.is_ev()) out.direct = reference(graph, vehicle.profile, pair, out.failure);
  // The pairs are at least the spine switch apart, so the plan tried the
  // overlay first; whether the overlay alone carried it is asked again.
  const auto spine = planner::try_spine_global_route(graph, context.overlay, vehicle.profile, pair.start, pair.end,
                                                     trip::kLegMaxSteps);
  // A spine failure is recorded apart from failure and never sets it, so a pair can succeed
  // overall yet still count under spine_failed.
  if (!spine) {
    out.spine_failed = true;
    out.spine_failure = spine.error().full();
  }
  return out;
}

// One graph search a plan made, as far as it drove and as far apart as its ends are.
struct SearchRecord {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  double straight_m = 0.0;
  double road_m = 0.0;  // NaN for a failed search
};

// The pair planned again, each of its graph searches recorded in order: the
// access searches to and from the skeleton first, then those along the chain.
// A bad detour is usually one or two searches that drive far more than their
// ends lie apart; this names them.
std::vector<SearchRecord> plan_searches(const planner::SpineRoutingContext& context,
                                        const routing::RoutingProfile& profile, NodePair pair) {
  const graph::MappedGraph& graph = context.global_graph;
  std::vector<SearchRecord> records;
  // Wraps the real search so that every call the planner makes is logged with its straight-line
  // and road length. The search result is returned to the planner as found, so the plan follows
  // the same path as an unrecorded one.
  const planner::RouteSearch recording = [&](const graph::MappedGraph& g, std::uint32_t from, std::uint32_t to,
                                             const routing::RoutingProfile& p, std::uint64_t max_steps,
                                             std::optional<std::int64_t> approach) {
    auto found = search::find_route_with_approach(g, from, to, p, max_steps, approach);
    // Records are appended in call order, and the one-based search numbers printed later come from
    // this order.
    records.push_back({.from = from,
                       .to = to,
                       .straight_m = common::haversine_m(position(g, from), position(g, to)),
                       .road_m = found ? planner::graph_path_length_m_pub(g, found->node_path)
                                       : std::numeric_limits<double>::quiet_NaN()});
    return found;
  };
  const planner::LegRequest request{
      .start = {.position = position(graph, pair.start), .node_hint = pair.start},
      .end = {.position = position(graph, pair.end), .node_hint = pair.end},
      .max_steps = trip::kLegMaxSteps,
      .spine_min_trip_km = planner::kDefaultSpineMinTripKm,
  };
  (void)planner::plan_route_extras_with_hints(context, profile, request, recording);
  // The plan's own result is discarded; only the search log is used. Each explained pair therefore
  // costs one more full planning run.
  return records;
}

// The searches that drove farthest beyond the straight line, at most `count`, worst first.
void print_detour_searches(const std::vector<SearchRecord>& records, std::size_t count) {
  // Sorts indices rather than records, so each record keeps its original position for the printed
  // search number.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto excess = [&](std::size_t i) {
    // A failed search counts as zero excess, ranking level with a search whose road length equals
    // its straight line.
    return std::isnan(records[i].road_m) ? 0.0 : records[i].road_m - records[i].straight_m;
  };
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return excess(a) > excess(b); });
  fmt::print("        {} searches; farthest beyond their straight line:\n", records.size());
  for (std::size_t k = 0; k < count && k < order.size(); ++k) {
    const SearchRecord& r = records[order[k]];
    fmt::print("          search {:>2}: {} -> {}  {:.1f} km apart, {:.1f} km by road\n", order[k] + 1, r.from, r.to,
               r.straight_m / 1000.0, r.road_m / 1000.0);
  }
}

double max_of(const std::vector<double>& values) {
  // 0 for an empty list, matching the empty case of percentile.
  return values.empty() ? 0.0 : *std::ranges::max_element(values);
}

}  // namespace

common::Result<std::vector<NodePair>> pick_node_pairs(const graph::MappedGraph& graph, std::size_t count,
                                                      std::uint64_t seed, double min_km, double max_km) {
  std::vector<NodePair> pairs;
  // Zero pairs returns an empty list before the node-count check, so even a graph with no nodes
  // succeeds.
  if (count == 0) return pairs;
  if (graph.node_count() < 2) return common::fail("the graph has fewer than two nodes");
  std::mt19937_64 rng(seed);
  // Both ends are drawn uniformly over all node ids; unusable nodes are rejected after the draw
  // rather than filtered out beforehand.
  std::uniform_int_distribution<std::uint32_t> pick(0, graph.node_count() - 1);
  const auto usable = [&](std::uint32_t node) {
    return graph.in_main_component(node) && planner::is_routable_node(graph, node);
  };
  // Generous for any region whose extent covers the band; a graph that does
  // not ends the run with a message rather than drawing for ever.
  const std::uint64_t max_draws = 10'000 * static_cast<std::uint64_t>(count) + 1'000'000;
  // With the default 200 pairs the cap is 10,000 × 200 + 1,000,000 = 3,000,000 draws. Every draw
  // consumes two random numbers, even when rejected, so the pairs depend only on the seed, the
  // graph and the band.
  for (std::uint64_t draw = 0; pairs.size() < count; ++draw) {
    if (draw == max_draws) {
      return common::fail("found only {} of {} node pairs {}-{} km apart in {} draws", pairs.size(), count, min_km,
                          max_km, max_draws);
    }
    const std::uint32_t a = pick(rng);
    const std::uint32_t b = pick(rng);
    // Pairs are ordered and may repeat; only a node paired with itself is rejected.
    if (a == b || !usable(a) || !usable(b)) continue;
    const double km = common::haversine_m(position(graph, a), position(graph, b)) / 1000.0;
    // The band is inclusive at both ends and uses great-circle distance, not road distance.
    if (km < min_km || km > max_km) continue;
    pairs.push_back({a, b});
  }
  return pairs;
}

common::Status run_legs(const LegsOptions& options) {
  auto loaded =
      planner::SpineRoutingContext::load_with_chargers(options.graph_path, options.overlay_path, std::nullopt);
  if (!loaded) return common::unexpected(std::move(loaded.error()));
  const planner::SpineRoutingContext& context = *loaded;
  const graph::MappedGraph& graph = context.global_graph;

  auto vehicle = load_vehicle(options.vehicle, graph);
  if (!vehicle) return common::unexpected(std::move(vehicle.error()));
  // An EV gets a separate car_short profile as its shortest-distance reference. Any other
  // vehicle's own profile serves as the reference, so a distance-only plan is compared with a
  // search on the same profile.
  std::optional<routing::RoutingProfile> own_shortest;
  if (vehicle->profile.is_ev()) {
    own_shortest.emplace(routing::CarProfile::car_short());
    // Rows are costed for this profile as well, so both references search the graph the same way.
    attach_rows(*own_shortest, graph);
  }
  const routing::RoutingProfile& shortest_profile = own_shortest ? *own_shortest : vehicle->profile;

  auto pairs = pick_node_pairs(graph, options.pairs, options.seed, options.min_km, options.max_km);
  if (!pairs) return common::unexpected(std::move(pairs.error()));

  const unsigned threads = thread_count(options.threads);
  fmt::print("legs: {} node pairs {:g}-{:g} km apart (seed {}), profile {}, {} nodes, {} threads\n", pairs->size(),
             options.min_km, options.max_km, options.seed, vehicle->label, graph.node_count(), threads);
  // Flushed so the header shows before the possibly long parallel measurement.
  std::fflush(stdout);

  // One slot per pair, written only by the job with that index, so no locking is needed and the
  // figures do not depend on thread scheduling.
  std::vector<PairOutcome> outcomes(pairs->size());
  const auto started = Clock::now();
  run_indexed(pairs->size(), threads,
              [&](std::size_t i) { outcomes[i] = measure_pair(context, *vehicle, shortest_profile, (*pairs)[i]); });
  const double wall_s = ms_since(started) / 1000.0;

  const bool ev = vehicle->profile.is_ev();
  std::vector<double> detour, energy_ratio, ev_distance_ratio, direct_detour;
  std::vector<double> plan_ms, shortest_ms, direct_ms;
  std::vector<std::size_t> ranked;
  std::size_t failed = 0, maybe_cut = 0, spine_failed = 0, unplanned_routable = 0;
  // The bidirectional search (graphs without turn restrictions) stops a
  // while after its two sides meet, which on a large graph may come before
  // the best path is proven: such a reference may be a little long.
  const bool bidirectional = search::searches_read_costed_rows(graph);
  const auto cut = [&](const std::optional<Measured>& m) {
    // Only a found reference can be flagged, and only on a bidirectional graph where its steps
    // exceed kPostMeetingExpansions.
    return bidirectional && m && m->steps > search::kPostMeetingExpansions;
  };
  // Timings and the spine and maybe_cut counts are gathered before the failure check, so they
  // include pairs that fail below.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const PairOutcome& o = outcomes[i];
    if (cut(o.shortest) || cut(o.direct)) ++maybe_cut;
    if (o.planned) plan_ms.push_back(o.planned->ms);
    if (o.shortest) shortest_ms.push_back(o.shortest->ms);
    if (o.direct) direct_ms.push_back(o.direct->ms);
    if (o.spine_failed) ++spine_failed;
    // A failed plan whose shortest reference still found a route.
    if (!o.planned && o.shortest) ++unplanned_routable;
    // A pair counts as failed when the plan, the shortest reference or, for an EV, the direct
    // reference is missing. Such a pair adds to no ratio.
    if (!o.planned || !o.shortest || (ev && !o.direct)) {
      ++failed;
      continue;
    }
    // Zero-length references are skipped because their ratio is undefined. Every pair in ranked
    // therefore has a plan and a positive shortest distance, which ratio_of relies on.
    if (o.shortest->distance_m > 0.0) {
      detour.push_back(o.planned->distance_m / o.shortest->distance_m);
      ranked.push_back(i);
    }
    // Energy is compared with the direct EV route, not the shortest one. For example, 52 kWh
    // planned over 50 kWh direct gives 1.04.
    if (ev && o.direct->energy_wh > 0.0) energy_ratio.push_back(o.planned->energy_wh / o.direct->energy_wh);
    if (ev && o.direct->distance_m > 0.0) ev_distance_ratio.push_back(o.planned->distance_m / o.direct->distance_m);
    if (ev && o.shortest->distance_m > 0.0) direct_detour.push_back(o.direct->distance_m / o.shortest->distance_m);
  }
  const auto ratio_of = [&](std::size_t i) {
    return outcomes[i].planned->distance_m / outcomes[i].shortest->distance_m;
  };
  // Worst first; equal ratios keep the draw order.
  std::ranges::stable_sort(ranked, [&](std::size_t a, std::size_t b) { return ratio_of(a) > ratio_of(b); });
  // Strictly above the threshold: a ratio of exactly 1.2 does not count.
  const auto over =
      static_cast<std::size_t>(std::ranges::count_if(detour, [](double r) { return r > kDetourThreshold; }));

  fmt::print("planned / shortest distance:     {}   above {:.1f}x: {} of {}\n", distribution_text(detour),
             kDetourThreshold, over, detour.size());
  if (ev) {
    fmt::print("planned / direct-EV energy:      {}\n", distribution_text(energy_ratio));
    fmt::print("planned / direct-EV distance:    {}\n", distribution_text(ev_distance_ratio));
    fmt::print("direct-EV / shortest distance:   {}\n", distribution_text(direct_detour));
  }
  // The header shows the number actually listed, which is fewer than options.worst when fewer
  // pairs have a ratio.
  fmt::print("worst {} by planned / shortest:\n", std::min(options.worst, ranked.size()));
  for (std::size_t k = 0; k < options.worst && k < ranked.size(); ++k) {
    const std::size_t i = ranked[k];
    const NodePair pair = (*pairs)[i];
    const common::LatLon a = position(graph, pair.start);
    const common::LatLon b = position(graph, pair.end);
    // #i is the pair's index in draw order, which is the same numbering the failure lines below
    // use.
    fmt::print(
        "  #{:<3} {} ({:.5f},{:.5f}) -> {} ({:.5f},{:.5f})  {:.1f} km apart, planned {:.1f} km, shortest {:.1f} km"
        " ({:.3f}x){}\n",
        i, pair.start, a.lat_deg, a.lon_deg, pair.end, b.lat_deg, b.lon_deg, common::haversine_m(a, b) / 1000.0,
        outcomes[i].planned->distance_m / 1000.0, outcomes[i].shortest->distance_m / 1000.0, ratio_of(i),
        ev ? fmt::format(", direct EV {:.1f} km", outcomes[i].direct->distance_m / 1000.0) : std::string());
    // Explaining runs on this thread after the parallel run, planning each listed pair once more.
    if (options.explain > 0) print_detour_searches(plan_searches(context, vehicle->profile, pair), options.explain);
  }
  // Lists every pair with a failure text, whether the plan or one of its references failed.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].failure.empty()) continue;
    fmt::print("  failed #{} {} -> {}: {}\n", i, (*pairs)[i].start, (*pairs)[i].end, outcomes[i].failure);
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].spine_failed) continue;
    // A pair whose overlay failed but which was still planned is marked as carried by the direct
    // search.
    fmt::print("  overlay alone failed #{} {} -> {}{}: {}\n", i, (*pairs)[i].start, (*pairs)[i].end,
               outcomes[i].planned ? " (planned by the direct search)" : "", outcomes[i].spine_failure);
  }
  fmt::print("overlay alone failed {} of {} pairs; plans failed where a route exists: {}\n", spine_failed,
             pairs->size(), unplanned_routable);
  if (maybe_cut > 0) {
    fmt::print(
        "note: {} pairs have a reference search of more than {} steps, which may have stopped before proving"
        " its path shortest\n",
        maybe_cut, search::kPostMeetingExpansions);
  }
  // The wall time covers only the parallel measurement, not loading or the explanations.
  fmt::print("time: planning mean {:.1f} ms (p95 {:.1f}), shortest search mean {:.1f} ms{}; wall {:.1f} s\n",
             mean(plan_ms), percentile(plan_ms, 0.95), mean(shortest_ms),
             ev ? fmt::format(", direct EV search mean {:.1f} ms", mean(direct_ms)) : std::string(), wall_s);

  // Fields are key=value pairs separated by spaces, which is why load_vehicle replaced spaces in
  // the label. EV-only fields and maybe_cut_refs appear only when they apply, so the field count
  // varies from run to run.
  std::string summary = fmt::format(
      "summary mode=legs profile={} pairs={} failed={} p50={:.4f} p90={:.4f} p95={:.4f} max={:.4f} over_1_2={}",
      vehicle->label, pairs->size(), failed, percentile(detour, 0.5), percentile(detour, 0.9), percentile(detour, 0.95),
      max_of(detour), over);
  if (ev) {
    summary += fmt::format(
        " energy_p50={:.4f} energy_p90={:.4f} energy_max={:.4f} ev_dist_p50={:.4f} ev_dist_p90={:.4f}"
        " ev_dist_max={:.4f} direct_p50={:.4f}",
        percentile(energy_ratio, 0.5), percentile(energy_ratio, 0.9), max_of(energy_ratio),
        percentile(ev_distance_ratio, 0.5), percentile(ev_distance_ratio, 0.9), max_of(ev_distance_ratio),
        percentile(direct_detour, 0.5));
  }
  summary += fmt::format(" spine_failed={} unplanned_routable={}", spine_failed, unplanned_routable);
  summary += fmt::format(" plan_ms={:.1f} shortest_ms={:.1f}", mean(plan_ms), mean(shortest_ms));
  if (maybe_cut > 0) summary += fmt::format(" maybe_cut_refs={}", maybe_cut);
  if (ev) summary += fmt::format(" direct_ms={:.1f}", mean(direct_ms));
  fmt::print("{}\n", summary);
  // Success; the report itself went to stdout.
  return {};
}

}  // namespace route_quality
