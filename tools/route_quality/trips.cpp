/*
 * Plans charging trips between pairs of places and reports how the plans hold up. run_trips loads
 * the routing context with its chargers, then the vehicle and the places, and takes the pairs
 * either from --trip names or from a seeded draw. Each pair is planned by plan_one on worker
 * threads, and each thread writes only its own slot of the outcomes. plan_one wraps the forecast
 * step so that every pass is recorded, then derives the charger gaps and the stop distances from
 * the final forecast. run_trips then folds the outcomes into counts, percentiles, a list of
 * troubled trips and a closing summary line.
 */
#include "route_quality/trips.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "planner/leg_planner.hpp"
#include "planner/routing_context.hpp"
#include "trip/trip_plan.hpp"

namespace route_quality {

namespace {

using Clock = std::chrono::steady_clock;

// The texts of the warnings counted, as the trip module words them.
constexpr std::string_view kNoChargerWarning = "No compatible charger";
// Warnings are matched by substring through contains, so any warning that holds one of these texts
// counts, whatever else it says.
constexpr std::string_view kShiftingWarning = "Charge stop set still shifting";
// A stop farther than this from the polyline is drawn off the route.
constexpr double kFarStopM = 1000.0;
// A DC charger, as the gap between fast chargers along a route counts them.
constexpr double kFastChargerKw = 50.0;

// Both fields are metres from the route polyline, as distance_to_polyline_m gives them.
struct StopDistance {
  double pin_m = 0.0;   // the charger's own position
  double node_m = 0.0;  // the road node it is reached at; NaN without one
};

struct TripOutcome {
  std::string error;  // the plan failed; nothing else is set
  std::vector<std::string> warnings;
  std::vector<double> pass_distances_km;  // the route of every forecast: the first pass, then each re-align pass
  // One entry per charge stop of the final forecast, in its order.
  std::vector<StopDistance> stops;
  double distance_km = 0.0;
  // Wall time of the plan_trip call alone, with every pass included; it is set on failure too.
  double ms = 0.0;
  bool no_charger = false;
  bool shifting = false;
  // The lowest state of charge the plan arrives with, at a stop or at the
  // destination, and the reserve it should keep.
  double lowest_arrival_soc = std::numeric_limits<double>::infinity();
  // Taken from the params of the last forecast call.
  double reserve_soc = 0.0;
  // The longest stretch of the answered route without a charger the planner
  // sees (within its corridor, usable by the vehicle), and without a DC one;
  // the route's ends count as the stretch's bounds.
  double longest_gap_km = 0.0;
  double longest_dc_gap_km = 0.0;
  std::string dc_gap_text;  // where that stretch lies and on which roads
};

// Bounds in metres along the route, counted from its start.
struct Stretch {
  double from_m = 0.0;
  double to_m = 0.0;
  double length_m() const { return to_m - from_m; }
};

// The longest stretch between consecutive stations of at least `min_kw`,
// from the start of a route of `length_m` to its end.
Stretch longest_gap(std::span<const charging::RouteStation> stations, double length_m, double min_kw) {
  // Expects the stations in ascending distance along the route; those below min_kw are skipped, so
  // 0 takes every station. A stretch replaces the longest only when it is strictly longer, so the
  // first of equal stretches wins. Example: on a 300 km route with stations at 80 km and 200 km,
  // the stretches of 80, 120 and 100 km give {80 km, 200 km}.
  Stretch longest;
  double last_m = 0.0;
  for (const charging::RouteStation& s : stations) {
    if (s.power_kw < min_kw) continue;
    if (s.distance_along_route_m - last_m > longest.length_m()) longest = {last_m, s.distance_along_route_m};
    last_m = s.distance_along_route_m;
  }
  // The stretch after the last qualifying station runs to the route's end; with no qualifying
  // station this is the whole route, from 0.
  if (length_m - last_m > longest.length_m()) longest = {last_m, length_m};
  return longest;
}

// "km A to B: motorway 80 km, primary 30 km" along the path, measured as the
// stations are (great-circle steps between its nodes).
std::string stretch_text(const graph::MappedGraph& graph, std::span<const std::uint32_t> path, Stretch stretch) {
  // Indexed by the edge's road_class_code. Codes of 14 and above, and steps with no edge found
  // between their nodes, fall into the extra last slot, which prints as "other".
  constexpr std::array<const char*, 14> kNames = {"motorway", "motorway link", "trunk",        "trunk link",
                                                  "primary",  "primary link",  "secondary",    "secondary link",
                                                  "tertiary", "tertiary link", "unclassified", "residential",
                                                  "service",  "living street"};
  std::array<double, kNames.size() + 1> by_class{};
  double at_m = 0.0;
  for (std::size_t i = 1; i < path.size(); ++i) {
    const auto [lat0, lon0] = graph.node_lat_lon(path[i - 1]);
    const auto [lat1, lon1] = graph.node_lat_lon(path[i]);
    const double step_m = common::haversine_m(lat0, lon0, lat1, lon1);
    // A step belongs to the stretch by its midpoint, so a step that crosses a bound counts whole
    // on the side where its midpoint lies.
    const double mid_m = at_m + step_m / 2.0;
    at_m += step_m;
    if (mid_m < stretch.from_m || mid_m > stretch.to_m) continue;
    std::size_t road = kNames.size();
    // The road class is that of the first out-edge from the previous node that reaches the next
    // one.
    for (const std::uint32_t e : graph.out_edge_range(path[i - 1])) {
      const graph::EdgeView edge = graph.edge(e);
      if (edge.target == path[i]) {
        road = std::min<std::size_t>(edge.road_class_code, kNames.size());
        break;
      }
    }
    by_class[road] += step_m;
  }
  std::string text = fmt::format("km {:.0f} to {:.0f}:", stretch.from_m / 1000.0, stretch.to_m / 1000.0);
  for (std::size_t c = 0; c < by_class.size(); ++c) {
    // Classes under half a kilometre, which would print as 0 km, are left out.
    if (by_class[c] < 500.0) continue;
    text += fmt::format(" {} {:.0f} km", c < kNames.size() ? kNames[c] : "other", by_class[c] / 1000.0);
  }
  return text;
}

bool contains(const std::vector<std::string>& warnings, std::string_view text) {
  return std::ranges::any_of(warnings, [&](const std::string& w) { return w.find(text) != std::string::npos; });
}

TripOutcome plan_one(const planner::SpineRoutingContext& context, const Vehicle& vehicle, const trip::TripSetup& setup,
                     const trip::TripRequest& request) {
  TripOutcome out;
  const graph::MappedGraph& graph = context.global_graph;
  // Null when the vehicle has no charge info; the planning steps are built from the same pointer.
  const charging::VehicleChargeInfo* info = vehicle.charge_info ? &*vehicle.charge_info : nullptr;
  // The service's steps, with the forecast watched: it runs once per pass, on
  // that pass's route.
  trip::PlanSteps steps = trip::context_plan_steps(context, info);
  // The candidates of the last forecast are those of the answered route.
  std::vector<charging::RouteStation> last_candidates;
  // The wrapper calls the original forecast step, captured by copy, and records what each call
  // saw. It appends one distance per call, so the number of entries is the number of passes. The
  // reserve and the candidates are overwritten on each call, leaving those of the last one.
  steps.forecast = [inner = steps.forecast, &out, &last_candidates](
                       const charging::SocForecastParams& params, std::span<const charging::SimEdge> edges,
                       std::span<const charging::RouteStation> candidates,
                       std::span<const charging::RouteStation> user_requested) {
    charging::SocForecastResult result = inner(params, edges, candidates, user_requested);
    out.pass_distances_km.push_back(result.total_distance_m / 1000.0);
    out.reserve_soc = params.reserve_soc_percent;
    last_candidates.assign(candidates.begin(), candidates.end());
    return result;
  };
  const auto started = Clock::now();
  auto plan = trip::plan_trip(request, setup, steps);
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!plan) {
    // On failure only the error and the timing are set; run_trips counts the trip as failed and
    // skips it everywhere else.
    out.error = plan.error().full();
    return out;
  }
  out.distance_km = plan->route.total_distance_m / 1000.0;
  // Without a forecast, the warnings and the stops stay empty and the lowest arrival stays
  // infinite.
  if (!plan->forecast) return out;
  out.warnings = plan->forecast->warnings;
  out.no_charger = contains(out.warnings, kNoChargerWarning);
  out.shifting = contains(out.warnings, kShiftingWarning);
  // The lowest arrival starts at the destination's arrival and takes the minimum over every charge
  // stop's arrival.
  out.lowest_arrival_soc = plan->forecast->arrival_soc_percent;
  for (const charging::PlannedChargeStop& stop : plan->forecast->charge_stops) {
    out.lowest_arrival_soc = std::min(out.lowest_arrival_soc, stop.arrival_soc_percent);
  }
  // The gaps are measured on the forecast's distance along the route, using the candidates of the
  // last forecast call. stretch_text then splits the DC stretch by road class, using great-circle
  // steps along the node path.
  const double length_m = plan->forecast->total_distance_m;
  // A minimum of 0 kW lets every candidate bound the stretch; the DC gap counts only stations of
  // kFastChargerKw and above.
  out.longest_gap_km = longest_gap(last_candidates, length_m, 0.0).length_m() / 1000.0;
  const Stretch dc_gap = longest_gap(last_candidates, length_m, kFastChargerKw);
  out.longest_dc_gap_km = dc_gap.length_m() / 1000.0;
  out.dc_gap_text = stretch_text(graph, plan->route.node_path, dc_gap);

  std::vector<common::LatLon> polyline;
  polyline.reserve(plan->route.node_path.size());
  for (const std::uint32_t node : plan->route.node_path) {
    const auto [lat, lon] = graph.node_lat_lon(node);
    polyline.push_back({lat, lon});
  }
  for (const charging::PlannedChargeStop& stop : plan->forecast->charge_stops) {
    // The charger's own position is always measured. The road node distance stays NaN unless the
    // stop has a snap node that is a valid index of the graph.
    StopDistance d{.pin_m = distance_to_polyline_m(polyline, {stop.lat, stop.lon}),
                   .node_m = std::numeric_limits<double>::quiet_NaN()};
    if (stop.snap_node && *stop.snap_node < graph.node_count()) {
      const auto [lat, lon] = graph.node_lat_lon(*stop.snap_node);
      d.node_m = distance_to_polyline_m(polyline, {lat, lon});
    }
    out.stops.push_back(d);
  }
  return out;
}

// Joins the pass distances with arrows: {412.3, 418.04} gives "412.3 -> 418.0 km".
std::string passes_text(const std::vector<double>& km) {
  std::string text;
  for (std::size_t i = 0; i < km.size(); ++i) text += fmt::format("{}{:.1f}", i == 0 ? "" : " -> ", km[i]);
  return text + " km";
}

}  // namespace

// Reads a JSON array of objects; the first entry without numeric lat and lon fails the whole file,
// and the error names its index. A missing or non-string name becomes "place N" after its index.
// Only a kind equal to "city" marks a city; every other entry counts as a town.
common::Result<std::vector<Place>> read_places(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return common::fail("cannot open places file {}", path.string());
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    return common::fail("places file {}: {}", path.string(), e.what());
  }
  if (!json.is_array()) return common::fail("places file {}: not a JSON array", path.string());
  std::vector<Place> places;
  for (const auto& entry : json) {
    if (!entry.is_object() || !entry.contains("lat") || !entry.contains("lon") || !entry["lat"].is_number() ||
        !entry["lon"].is_number()) {
      return common::fail("places file {}: place {} has no numeric lat and lon", path.string(), places.size());
    }
    std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>()
                                                                           : fmt::format("place {}", places.size());
    const bool city = entry.contains("kind") && entry["kind"] == "city";
    places.push_back({std::move(name), {entry["lat"].get<double>(), entry["lon"].get<double>()}, city});
  }
  return places;
}

common::Result<std::vector<PlacePair>> pick_place_pairs(std::span<const Place> places, std::size_t count,
                                                        std::uint64_t seed, double min_km, double max_km,
                                                        bool cities_only) {
  std::vector<PlacePair> pairs;
  // A count of zero returns no pairs before the places are checked, so even an empty place list
  // succeeds.
  if (count == 0) return pairs;
  if (places.size() < 2) return common::fail("fewer than two places");
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> pick(0, places.size() - 1);
  // The draws are capped so that filters no pair can pass end in an error rather than an endless
  // loop: 60 pairs allow 700,000 draws.
  const std::uint64_t max_draws = 10'000 * static_cast<std::uint64_t>(count) + 100'000;
  for (std::uint64_t draw = 0; pairs.size() < count; ++draw) {
    if (draw == max_draws) {
      return common::fail("found only {} of {} place pairs at least {} km apart in {} draws", pairs.size(), count,
                          min_km, max_draws);
    }
    const std::size_t a = pick(rng);
    const std::size_t b = pick(rng);
    // Both ends are drawn independently, so pairs are ordered and the same pair may be drawn more
    // than once. A place paired with itself is redrawn, and so is a pair with a town when
    // cities_only is set.
    if (a == b || (cities_only && (!places[a].city || !places[b].city))) continue;
    const double km = common::haversine_m(places[a].position, places[b].position) / 1000.0;
    // A max_km of 0 or below sets no upper bound.
    if (km < min_km || (max_km > 0.0 && km > max_km)) continue;
    pairs.push_back({a, b});
  }
  return pairs;
}

// Splits each entry at its first colon, so only TO may hold further colons. With duplicate names
// the first place in file order wins, and an empty list gives no pairs.
common::Result<std::vector<PlacePair>> named_place_pairs(std::span<const Place> places,
                                                         std::span<const std::string> trips) {
  const auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (places[i].name == name) return i;
    }
    return std::nullopt;
  };
  std::vector<PlacePair> pairs;
  for (const std::string& trip : trips) {
    const std::size_t colon = trip.find(':');
    if (colon == std::string::npos) return common::fail("--trip wants FROM:TO, got \"{}\"", trip);
    const auto from = index_of(std::string_view(trip).substr(0, colon));
    const auto to = index_of(std::string_view(trip).substr(colon + 1));
    if (!from || !to) return common::fail("--trip {}: no place of that name", trip);
    pairs.push_back({*from, *to});
  }
  return pairs;
}

// Projects every point onto a flat plane centred on `point`, scaling longitude by the cosine of
// its latitude. The distance to a segment is then the length of the segment's point nearest the
// origin.
double distance_to_polyline_m(std::span<const common::LatLon> polyline, common::LatLon point) {
  if (polyline.empty()) return std::numeric_limits<double>::infinity();
  // Metres east and north of `point`; flat within the few kilometres that matter.
  constexpr double kEarthRadiusM = 6'371'000.0;
  constexpr double kRad = std::numbers::pi / 180.0;
  const double cos_lat = std::cos(point.lat_deg * kRad);
  const auto local = [&](common::LatLon p) {
    return std::pair{(p.lon_deg - point.lon_deg) * kRad * cos_lat * kEarthRadiusM,
                     (p.lat_deg - point.lat_deg) * kRad * kEarthRadiusM};
  };
  auto [px, py] = local(polyline[0]);
  // A single-point polyline gives the distance to that point.
  double best = std::hypot(px, py);
  for (std::size_t i = 1; i < polyline.size(); ++i) {
    const auto [qx, qy] = local(polyline[i]);
    const double dx = qx - px, dy = qy - py;
    const double length2 = dx * dx + dy * dy;
    // t is where the origin projects onto the segment, clamped to its ends; a zero-length segment
    // uses its start. Example: for p = (-3, 4) and q = (5, 4), d = (8, 0) and t = 24 / 64 = 0.375,
    // so the nearest point is (0, 4), 4 m away.
    const double t = length2 > 0.0 ? std::clamp(-(px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
    best = std::min(best, std::hypot(px + t * dx, py + t * dy));
    px = qx;
    py = qy;
  }
  return best;
}

// Loads the context with its chargers, then the vehicle, the places and the pairs, in that order;
// the first failure returns its error before any planning starts.
common::Status run_trips(const TripsOptions& options) {
  auto loaded =
      planner::SpineRoutingContext::load_with_chargers(options.graph_path, options.overlay_path, options.chargers_path);
  if (!loaded) return common::unexpected(std::move(loaded.error()));
  const planner::SpineRoutingContext& context = *loaded;
  auto vehicle = load_vehicle(options.vehicle, context.global_graph);
  if (!vehicle) return common::unexpected(std::move(vehicle.error()));
  auto places = read_places(options.places_path);
  if (!places) return common::unexpected(std::move(places.error()));
  // Named trips, when any are given, replace the seeded draw, and with it the count, the seed, the
  // distance bounds and cities_only.
  auto pairs = options.named_trips.empty() ? pick_place_pairs(*places, options.count, options.seed, options.min_km,
                                                              options.max_km, options.cities_only)
                                           : named_place_pairs(*places, options.named_trips);
  if (!pairs) return common::unexpected(std::move(pairs.error()));

  // One setup serves every trip. It points into the loaded vehicle and context, which stay alive
  // until run_trips returns.
  const trip::TripSetup setup{.profile = &vehicle->profile,
                              .charge_info = vehicle->charge_info ? &*vehicle->charge_info : nullptr,
                              .chargers = context.chargers,
                              .spine_min_trip_km = planner::kDefaultSpineMinTripKm,
                              .telemetry_soc_percent = {}};
  const unsigned threads = thread_count(options.threads);
  fmt::print("trips: {} {} pairs at least {:g} km apart (seed {}), {} from {:g} %, {} chargers, {} threads\n",
             pairs->size(), options.cities_only ? "city" : "place", options.min_km, options.seed, vehicle->label,
             options.soc_percent, context.chargers.size(), threads);
  // The header is flushed before the long planning run starts.
  std::fflush(stdout);

  // One outcome per pair, written by index, so no two workers share a slot.
  std::vector<TripOutcome> outcomes(pairs->size());
  const auto started = Clock::now();
  run_indexed(pairs->size(), threads, [&](std::size_t i) {
    const Place& from = (*places)[(*pairs)[i].from];
    const Place& to = (*places)[(*pairs)[i].to];
    trip::TripRequest request;
    request.current_position = from.position;
    request.destination = to.position;
    request.destination_label = to.name;
    request.initial_soc_percent = options.soc_percent;
    outcomes[i] = plan_one(context, *vehicle, setup, request);
  });
  const double wall_s = std::chrono::duration<double>(Clock::now() - started).count();

  std::size_t failed = 0, every_stop = 0, shifting = 0, converged_stops = 0, far_stops = 0, shifting_far_trips = 0;
  std::size_t below_reserve = 0;
  double lowest_arrival_soc = std::numeric_limits<double>::infinity();
  std::vector<double> gaps_km, dc_gaps_km;
  double farthest_pin_m = 0.0, farthest_node_m = 0.0, shifting_farthest_m = 0.0;
  std::vector<double> plan_ms;
  // Trips are counted by the number of re-align passes made; the list is indexed from 0 and grows
  // as larger counts appear.
  std::vector<std::size_t> passes(1, 0);
  for (const TripOutcome& o : outcomes) {
    plan_ms.push_back(o.ms);
    if (!o.error.empty()) {
      ++failed;
      continue;
    }
    // Failed trips skip every count below. A trip without the no-charger warning counts as one
    // that plans every stop.
    if (!o.no_charger) ++every_stop;
    if (o.lowest_arrival_soc < o.reserve_soc) ++below_reserve;
    lowest_arrival_soc = std::min(lowest_arrival_soc, o.lowest_arrival_soc);
    // Gaps come only from trips whose forecast ran at least once.
    if (!o.pass_distances_km.empty()) {
      gaps_km.push_back(o.longest_gap_km);
      dc_gaps_km.push_back(o.longest_dc_gap_km);
    }
    // The first pass is not a re-align, so a single entry means 0; a trip with no pass lands in
    // slot 0 as well.
    const std::size_t realign_passes = o.pass_distances_km.empty() ? 0 : o.pass_distances_km.size() - 1;
    if (passes.size() <= realign_passes) passes.resize(realign_passes + 1, 0);
    ++passes[realign_passes];
    // The stops of a shifting trip are judged apart from those of converged trips and left out of
    // the converged counts.
    if (o.shifting) {
      ++shifting;
      // Its polyline is the last pass's route, its stops the last forecast's:
      // how far apart they ended up is what the warning owns up to.
      double farthest = 0.0;
      for (const StopDistance& s : o.stops) farthest = std::max(farthest, s.pin_m);
      if (farthest > kFarStopM) ++shifting_far_trips;
      shifting_farthest_m = std::max(shifting_farthest_m, farthest);
      continue;
    }
    for (const StopDistance& s : o.stops) {
      ++converged_stops;
      farthest_pin_m = std::max(farthest_pin_m, s.pin_m);
      if (!std::isnan(s.node_m)) farthest_node_m = std::max(farthest_node_m, s.node_m);
      if (s.pin_m > kFarStopM) ++far_stops;
    }
  }
  // The share is taken over all pairs, failed ones included; zero pairs give 0 rather than a
  // division by zero.
  const double shifting_pct =
      pairs->empty() ? 0.0 : 100.0 * static_cast<double>(shifting) / static_cast<double>(pairs->size());

  fmt::print("plan every stop (no \"{}\"): {} of {}; plan failed: {}\n", kNoChargerWarning, every_stop, pairs->size(),
             failed);
  fmt::print("arrive below the reserve (at a stop or the destination): {} of {}; lowest arrival {:.1f} %\n",
             below_reserve, pairs->size(), lowest_arrival_soc);
  fmt::print(
      "longest stretch of a route without a charger the planner sees: p50 {:.1f}, p95 {:.1f}, max {:.1f} km;"
      " without a DC one (>= {:.0f} kW): p50 {:.1f}, p95 {:.1f}, max {:.1f} km\n",
      percentile(gaps_km, 0.5), percentile(gaps_km, 0.95), percentile(gaps_km, 1.0), kFastChargerKw,
      percentile(dc_gaps_km, 0.5), percentile(dc_gaps_km, 0.95), percentile(dc_gaps_km, 1.0));
  fmt::print("end \"{}\": {} of {} ({:.1f} %)\n", kShiftingWarning, shifting, pairs->size(), shifting_pct);
  fmt::print(
      "stops of converged trips: {}; farthest from the polyline {:.2f} km (charger), {:.2f} km (its road node);"
      " above {:.0f} km: {}\n",
      converged_stops, farthest_pin_m / 1000.0, farthest_node_m / 1000.0, kFarStopM / 1000.0, far_stops);
  fmt::print("shifting trips with a stop above {:.0f} km from the polyline: {} (farthest {:.2f} km)\n",
             kFarStopM / 1000.0, shifting_far_trips, shifting_farthest_m / 1000.0);
  std::string pass_counts;
  for (std::size_t k = 0; k < passes.size(); ++k)
    pass_counts += fmt::format("{}{}: {}", k == 0 ? "" : ", ", k, passes[k]);
  fmt::print("trips by re-align passes made: {}\n", pass_counts);
  fmt::print("trips with trouble:\n");
  std::size_t troubled = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const TripOutcome& o = outcomes[i];
    // A far stop flags only a converged trip; a shifting trip is listed through its warning
    // instead.
    const bool far =
        !o.shifting && std::ranges::any_of(o.stops, [](const StopDistance& s) { return s.pin_m > kFarStopM; });
    const bool low = o.lowest_arrival_soc < o.reserve_soc;
    // A trip is listed when it failed, has any warning, has a far stop or arrives below the
    // reserve.
    if (o.error.empty() && o.warnings.empty() && !far && !low) continue;
    ++troubled;
    const Place& from = (*places)[(*pairs)[i].from];
    const Place& to = (*places)[(*pairs)[i].to];
    fmt::print("  #{:<3} {} -> {} ({:.0f} km apart)", i, from.name, to.name,
               common::haversine_m(from.position, to.position) / 1000.0);
    if (!o.error.empty()) {
      fmt::print(": failed: {}\n", o.error);
      continue;
    }
    fmt::print(": {} stops, passes {}, lowest arrival {:.1f} %\n", o.stops.size(), passes_text(o.pass_distances_km),
               o.lowest_arrival_soc);
    fmt::print("       longest stretch without a DC charger: {}\n", o.dc_gap_text);
    for (const std::string& w : o.warnings) fmt::print("       warning: {}\n", w);
    for (std::size_t s = 0; s < o.stops.size(); ++s) {
      if (o.stops[s].pin_m > kFarStopM) {
        // The node distance prints as nan when the stop has no valid snap node.
        fmt::print("       stop {} is {:.2f} km from the polyline (its road node {:.2f} km)\n", s + 1,
                   o.stops[s].pin_m / 1000.0, o.stops[s].node_m / 1000.0);
      }
    }
  }
  if (troubled == 0) fmt::print("  none\n");
  fmt::print("time: planning mean {:.1f} ms (p95 {:.1f}); wall {:.1f} s\n", mean(plan_ms), percentile(plan_ms, 0.95),
             wall_s);
  // Every figure of the report on one line of key=value fields; this is the line run_trips
  // promises to print last.
  fmt::print(
      "summary mode=trips profile={} trips={} failed={} every_stop={} below_reserve={} lowest_arrival_soc={:.1f}"
      " max_gap_km={:.1f} max_dc_gap_km={:.1f} shifting={} shifting_pct={:.1f}"
      " converged_stops={} far_stops={} max_stop_km={:.3f} max_stop_node_km={:.3f} shifting_far_trips={}"
      " shifting_max_stop_km={:.3f} plan_ms={:.1f}\n",
      vehicle->label, pairs->size(), failed, every_stop, below_reserve, lowest_arrival_soc, percentile(gaps_km, 1.0),
      percentile(dc_gaps_km, 1.0), shifting, shifting_pct, converged_stops, far_stops, farthest_pin_m / 1000.0,
      farthest_node_m / 1000.0, shifting_far_trips, shifting_farthest_m / 1000.0, mean(plan_ms));
  return {};
}

}  // namespace route_quality
