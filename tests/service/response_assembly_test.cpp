/*
 * Tests the service functions that assemble a route answer from a node path over a mapped graph:
 * the elevation profile, per-segment speed limits and lengths, the polyline, and the two full
 * responses built from a charging forecast or from a plain route with an optional energy
 * simulation. Fixture graphs are written through graph_writer and opened with
 * test_support::open_graph, mostly as a chain built by chain_spec so that graph node i is path
 * node i. samples_of, soc_of and speeds_of flatten repeated fields into vectors so whole sequences
 * compare in one assertion. Expected values are either widened from the float the graph stores or
 * worked out by hand.
 */
#include "service/response_assembly.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "graph/graph.hpp"
#include "graph_writer/graph_writer.hpp"
#include "maneuver/maneuver_builder.hpp"
#include "support/graph_builder.hpp"

namespace {

using Path = std::vector<std::uint32_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kBeyond = 99;  // a node index no fixture graph holds

// One segment of a chain graph 0 → 1 → ... → n. Elevations and lengths in
// decimetres, as the file stores them.
struct Segment {
  // 1000 dm makes each default segment 100 m long.
  std::uint16_t length_dm = 1000;
  // Elevations (from, to) in decimetres; when absent the edge is stored without elevation and the
  // profile skips it.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> elevation_dm;
  bool forward = true;  // false: the edge runs from i + 1 back to i, so the path pair has none
  // 0 reads back as 0 in the speed list, the value the speed tests treat as no posted limit.
  std::uint8_t maxspeed_kmh = 0;
};

// n segments give n + 1 nodes 0.001 degrees of latitude apart on longitude 7 with ids 1000 + i, so
// graph node i is node i of chain_path.
graph_writer::GraphSpec chain_spec(const std::vector<Segment>& segments) {
  graph_writer::GraphSpec spec;
  for (std::size_t i = 0; i <= segments.size(); ++i) {
    spec.add_node(45.0f + 0.001f * static_cast<float>(i), 7.0f, 1000 + static_cast<std::int64_t>(i));
  }
  // CSR order: a backward edge belongs to node i + 1, after node i's forward one.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    graph_writer::EdgeSpec e;
    // A backward segment swaps source and target, so the path pair i, i + 1 finds no edge.
    e.source = static_cast<std::uint32_t>(s.forward ? i : i + 1);
    e.target = static_cast<std::uint32_t>(s.forward ? i + 1 : i);
    e.length_dm = s.length_dm;
    e.maxspeed_kmh = s.maxspeed_kmh;
    if (s.elevation_dm) {
      e.has_elevation = true;
      e.elev_from_dm = s.elevation_dm->first;
      e.elev_to_dm = s.elevation_dm->second;
    }
    spec.edges.push_back(e);
  }
  return spec;
}

// chain_path(3) is {0, 1, 2, 3}, walking every segment in order.
Path chain_path(std::size_t segments) {
  Path path;
  for (std::uint32_t i = 0; i <= segments; ++i) path.push_back(i);
  return path;
}

// Samples as (distance in metres, elevation in metres).
std::vector<std::pair<double, double>> samples_of(const service::ElevationList& list) {
  std::vector<std::pair<double, double>> out;
  for (const orven_router::ElevationSample& s : list) out.emplace_back(s.distance_m(), s.elevation_m());
  return out;
}

std::vector<std::pair<double, double>> soc_of(const orven_router::PlanRouteResponse& response) {
  std::vector<std::pair<double, double>> out;
  for (const orven_router::SocSample& s : response.soc_profile()) out.emplace_back(s.distance_m(), s.soc_percent());
  return out;
}

std::vector<std::uint32_t> speeds_of(const service::SpeedList& list) {
  return {list.begin(), list.end()};
}

// The single-precision value the graph stores, widened.
double f32(float v) {
  return static_cast<double>(v);
}

// --- elevation profile ---

// Expected samples worked out by hand from the rule: a start sample when at
// least 200 m lie between the running distance and the last sample (the first
// edge with elevation always qualifies), then an end sample.
TEST(ElevationProfile, SampleRules) {
  using E = std::pair<std::uint16_t, std::uint16_t>;
  // Tracing the gap cases: after a 100 m elevated edge and a 150 m edge without elevation, the
  // running distance is 250 m while the last sample sits at 100 m, only 150 m apart, so the next
  // elevated edge adds just its end (350, 40); a 250 m gap first adds (350, 30), and exactly 200 m
  // does too. Decimetres divide by ten, so 1234 dm becomes f32(123.4f).
  const struct {
    const char* what;
    std::vector<Segment> segments;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      {"every edge with elevation: one start sample, then every end",
       {{1001, E{100, 110}}, {500, E{110, 125}}, {1200, E{125, 90}}},
       {{0.0, 10.0}, {f32(100.1f), 11.0}, {f32(100.1f) + 50.0, 12.5}, {f32(100.1f) + 170.0, 9.0}}},
      {"150 m without elevation between: no second start sample",
       {{1000, E{100, 200}}, {1500, {}}, {1000, E{300, 400}}},
       {{0.0, 10.0}, {100.0, 20.0}, {350.0, 40.0}}},
      {"250 m without elevation between: a start sample where the edge begins",
       {{1000, E{100, 200}}, {2500, {}}, {1000, E{300, 400}}},
       {{0.0, 10.0}, {100.0, 20.0}, {350.0, 30.0}, {450.0, 40.0}}},
      {"exactly 200 m since the last sample is enough",
       {{1000, E{100, 200}}, {2000, {}}, {1000, E{300, 400}}},
       {{0.0, 10.0}, {100.0, 20.0}, {300.0, 30.0}, {400.0, 40.0}}},
      {"a short lead without elevation: the first edge with it still gets its start",
       {{500, {}}, {1000, E{1234, 1000}}},
       {{50.0, f32(123.4f)}, {150.0, 100.0}}},
      {"no elevation anywhere", {{1000, {}}, {1000, {}}}, {}},
      // The 300 m edge runs backwards: the pair has no edge, so the distance
      // stays at 100 and the next edge needs no start sample.
      {"a pair without an edge adds no distance",
       {{1000, E{100, 200}}, {3000, E{0, 0}, false}, {1000, E{300, 400}}},
       {{0.0, 10.0}, {100.0, 20.0}, {200.0, 40.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const graph::MappedGraph graph = test_support::open_graph(chain_spec(c.segments));
    EXPECT_EQ(samples_of(service::build_elevation_profile(chain_path(c.segments.size()), &graph)), c.expected);
  }
}

// Empty results come from no pair, no graph, or only pairs touching kBeyond; foreign nodes at the
// ends are skipped and the inner pair still gives (0, 1.0) and (100, 2.0) from elevations 10 and
// 20 dm.
TEST(ElevationProfile, EmptyForShortPathsNoGraphAndForeignNodes) {
  const graph::MappedGraph graph =
      test_support::open_graph(chain_spec({{1000, std::pair<std::uint16_t, std::uint16_t>{10, 20}}}));
  EXPECT_TRUE(service::build_elevation_profile(Path{}, &graph).empty());
  EXPECT_TRUE(service::build_elevation_profile(Path{0}, &graph).empty());
  EXPECT_TRUE(service::build_elevation_profile(Path{0, 1}, nullptr).empty());
  EXPECT_TRUE(service::build_elevation_profile(Path{kBeyond, 0, kBeyond}, &graph).empty());
  EXPECT_EQ(samples_of(service::build_elevation_profile(Path{kBeyond, 0, 1, kBeyond}, &graph)),
            (std::vector<std::pair<double, double>>{{0.0, 1.0}, {100.0, 2.0}}));
}

// --- segment speeds ---

TEST(SegmentSpeeds, OneEntryPerPairFromTheFirstMatchingEdge) {
  // e0: 0→1 at 50, e1: 0→1 at 90 (parallel, later), e2: 1→2 without a limit,
  // e3: 2→3 at 130, e4: 4→3 at 70 (against the path's direction).
  graph_writer::GraphSpec spec;
  for (int i = 0; i < 5; ++i) spec.add_node(45.0f, 7.0f + 0.001f * static_cast<float>(i), 10 + i);
  // Sets the speed on the edge whose index add_edge returns.
  const auto add = [&](std::uint32_t from, std::uint32_t to, std::uint8_t kmh) {
    spec.edges[spec.add_edge(from, to, 100.0)].maxspeed_kmh = kmh;
  };
  add(0, 1, 50);
  add(0, 1, 90);
  add(1, 2, 0);
  add(2, 3, 130);
  add(4, 3, 70);
  const graph::MappedGraph graph = test_support::open_graph(spec);

  // One entry per consecutive pair, so n nodes give n - 1 entries; a pair with no edge from its
  // first node to its second gives 0, whether through kBeyond, a repeated node or only a reverse
  // edge, and among parallel edges the first added wins (50, not 90).
  const struct {
    const char* what;
    Path path;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"empty path", {}, {}},
      {"one node", {0}, {}},
      {"posted, unposted, posted; the first parallel edge wins", {0, 1, 2, 3}, {50, 0, 130}},
      {"only the reverse edge exists", {3, 4}, {0}},
      {"a node repeated without a loop edge", {1, 1, 2}, {0, 0}},
      {"a node beyond the graph on either side", {kBeyond, 0, 1, kBeyond}, {0, 50, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(speeds_of(service::build_segment_speeds(c.path, &graph)), c.expected);
  }
  // Without a graph the list is empty, not a row of zeros.
  EXPECT_TRUE(service::build_segment_speeds(Path{0, 1, 2}, nullptr).empty());
}

// --- segment lengths ---

TEST(SegmentLengths, OneEntryPerPairFromTheFirstMatchingEdge) {
  graph_writer::GraphSpec spec;
  for (int i = 0; i < 5; ++i) spec.add_node(45.0f, 7.0f + 0.001f * static_cast<float>(i), 10 + i);
  spec.add_edge(0, 1, 123.4);
  spec.add_edge(0, 1, 99.0);     // parallel, later
  spec.add_edge(1, 2, 12345.6);  // beyond the decimetre field: kept as a float
  spec.add_edge(4, 3, 70.0);     // against the path's direction
  const graph::MappedGraph graph = test_support::open_graph(spec);
  const auto lengths_of = [&](const Path& path) {
    const service::LengthList list = service::build_segment_lengths(path, &graph);
    return std::vector<float>(list.begin(), list.end());
  };
  // Pair (0, 1) takes the first parallel edge's 123.4, pair (1, 2) keeps 12345.6 as a float, and
  // pair (2, 3) has no edge, so 0.
  EXPECT_EQ(lengths_of({0, 1, 2, 3}), (std::vector<float>{123.4f, 12345.6f, 0.0f}));
  // Pairs touching kBeyond still take a slot holding 0, unlike the elevation profile, which drops
  // them.
  EXPECT_EQ(lengths_of({kBeyond, 0, 1, kBeyond}), (std::vector<float>{0.0f, 123.4f, 0.0f}));
  EXPECT_TRUE(lengths_of({0}).empty());
  EXPECT_TRUE(service::build_segment_lengths(Path{0, 1, 2}, nullptr).empty());
}

// --- route polyline ---

TEST(RoutePolyline, OnePointPerNodeWidenedAndUnplaceableNodesAtZero) {
  graph_writer::GraphSpec spec;
  spec.add_node(45.123f, 7.456f, 1);
  spec.add_node(45.1301f, 7.4502f, 2);
  spec.add_node(45.127f, 7.451f, 3);  // its latitude is overwritten with NaN below
  spec.add_edge(0, 1, 10.0);
  // The hook edits the written bytes before the graph is opened, writing NaN over node 2's
  // latitude.
  const graph::MappedGraph graph = test_support::open_graph(spec, [](graph_writer::GraphFile& file) {
    graph_writer::put_f32(file.bytes, file.layout.node_record_pos(2), std::numeric_limits<float>::quiet_NaN());
  });

  // One point per path node with repeats kept and coordinates widened to double; kBeyond and node
  // 2 with its NaN latitude both give (0, 0), longitude included.
  const service::LatLonList polyline = service::build_route_polyline(Path{1, 0, 1, kBeyond, 2}, graph);
  std::vector<std::pair<double, double>> points;
  for (const orven_router::LatLon& p : polyline) points.emplace_back(p.latitude(), p.longitude());
  const std::vector<std::pair<double, double>> expected = {{f32(45.1301f), f32(7.4502f)},
                                                           {f32(45.123f), f32(7.456f)},
                                                           {f32(45.1301f), f32(7.4502f)},
                                                           {0.0, 0.0},
                                                           {0.0, 0.0}};
  EXPECT_EQ(points, expected);
  EXPECT_TRUE(service::build_route_polyline(Path{}, graph).empty());
}

// --- the answer with a charging forecast ---

// A chain of three 100 m edges with elevation and limits; the route's own
// OSM ids and totals differ from the graph and the forecast, so each field
// shows where it was taken from.
struct ForecastFixture {
  using E = std::pair<std::uint16_t, std::uint16_t>;
  // Speed limits 50, 0 and 130 and elevations 10, 20, 30 then 25 m give each graph-derived field a
  // recognisable value.
  graph::MappedGraph graph = test_support::open_graph(
      chain_spec({{1000, E{100, 200}, true, 50}, {1000, E{200, 300}, true, 0}, {1000, E{300, 250}, true, 130}}));
  // Totals 1, 2 and 3 differ from the forecast's, so any total read back shows its source;
  // node_path walks the whole chain.
  trip::MultiLegRoute route{.osm_node_ids = {7, -8, 9, 10},
                            .node_path = {0, 1, 2, 3},
                            .total_distance_m = 1.0,
                            .total_energy_wh = 2.0,
                            .total_time_s = 3.0,
                            .leg_end_distances_m = {300.0}};
};

// The second stop has no snap node, an empty plug label, a negative id and a tiny power, which
// must pass through unchanged. The SOC profile holds two samples at 100 m, arrival then departure
// at the first stop, and the warnings include an empty string that must survive.
charging::SocForecastResult three_legs_two_stops() {
  charging::SocForecastResult f;
  f.legs = {{100.0, 10.0, 1000.0, 80.0, 20.0}, {120.0, 11.0, 1100.0, 90.0, 15.0}, {80.0, 9.0, 900.0, 85.0, 40.0}};
  f.charge_stops.push_back({.label = "Alpha",
                            .plug_display = "CCS 150 kW",
                            .snap_node = 1u,
                            .lat = 45.001,
                            .lon = 7.0001,
                            .charger_id = 41,
                            .distance_along_route_m = 100.0,
                            .arrival_soc_percent = 20.0,
                            .departure_soc_percent = 90.0,
                            .charge_time_s = 1500.0,
                            .charge_energy_kwh = 35.5,
                            .power_kw = 150.0,
                            .is_user_requested = true});
  f.charge_stops.push_back({.label = "Beta",
                            .plug_display = "",
                            .snap_node = std::nullopt,
                            .lat = 45.002,
                            .lon = 7.0002,
                            .charger_id = -42,
                            .distance_along_route_m = 220.0,
                            .arrival_soc_percent = 15.0,
                            .departure_soc_percent = 85.0,
                            .charge_time_s = 2400.0,
                            .charge_energy_kwh = 48.25,
                            .power_kw = 0.05,
                            .is_user_requested = false});
  f.soc_profile = {{0.0, 80.0}, {100.0, 20.0}, {100.0, 90.0}, {300.0, 40.0}};
  f.warnings = {"first warning", ""};
  f.arrival_soc_percent = 40.0;
  f.total_energy_wh = 3000.0;
  f.total_time_s = 3930.0;
  f.total_distance_m = 300.0;
  f.reserve_soc_percent = 12.5;
  return f;
}

// Totals, arrival and reserve SOC, legs, stops, SOC profile and warnings come from the forecast;
// OSM ids come from the route; polyline, speeds, lengths, elevation and maneuvers come from the
// graph along node_path.
TEST(ForecastResponse, MapsEveryFieldOfTheForecastAndTheRoute) {
  const ForecastFixture fx;
  const charging::SocForecastResult forecast = three_legs_two_stops();
  const orven_router::PlanRouteResponse r = service::build_forecast_response(fx.route, fx.graph, forecast);

  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.precheck_failure(), orven_router::OrvenRoutePrecheckNone);
  EXPECT_EQ(r.route_mode(), orven_router::ROUTE_MODE_SPINE_FIRST);
  EXPECT_EQ(r.total_distance_m(), 300.0);
  EXPECT_EQ(r.total_time_s(), 3930.0);
  EXPECT_EQ(r.total_energy_wh(), 3000.0);
  EXPECT_EQ(r.arrival_soc_percent(), 40.0);
  EXPECT_EQ(r.reserve_soc_percent(), 12.5);
  EXPECT_EQ(std::vector<std::int64_t>(r.osm_node_ids().begin(), r.osm_node_ids().end()),
            (std::vector<std::int64_t>{7, -8, 9, 10}));
  EXPECT_EQ(std::vector<std::string>(r.warnings().begin(), r.warnings().end()),
            (std::vector<std::string>{"first warning", ""}));
  EXPECT_TRUE(r.via_waypoints().empty());

  ASSERT_EQ(r.legs_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const charging::ForecastLeg& in = forecast.legs[static_cast<std::size_t>(i)];
    const orven_router::RouteLeg& out = r.legs(i);
    EXPECT_EQ(out.distance_m(), in.distance_m);
    EXPECT_EQ(out.time_s(), in.time_s);
    EXPECT_EQ(out.energy_wh(), in.energy_wh);
    EXPECT_EQ(out.departure_soc_percent(), in.departure_soc_percent);
    EXPECT_EQ(out.arrival_soc_percent(), in.arrival_soc_percent);
    EXPECT_EQ(out.start_label(), "");
    EXPECT_EQ(out.end_label(), "");
  }

  ASSERT_EQ(r.charge_stops_size(), 2);
  const orven_router::ChargeStop& a = r.charge_stops(0);
  EXPECT_EQ(a.latitude(), 45.001);
  EXPECT_EQ(a.longitude(), 7.0001);
  EXPECT_EQ(a.station_label(), "Alpha");
  EXPECT_EQ(a.station_id(), 41);
  EXPECT_EQ(a.arrival_soc_percent(), 20.0);
  EXPECT_EQ(a.departure_soc_percent(), 90.0);
  EXPECT_EQ(a.charge_time_s(), 1500.0);
  EXPECT_EQ(a.charge_energy_kwh(), 35.5);
  EXPECT_TRUE(a.is_user_requested());
  EXPECT_EQ(a.distance_along_m(), 100.0);
  EXPECT_EQ(a.station_plug_power_kw(), 150.0);
  EXPECT_EQ(a.station_plug_display(), "CCS 150 kW");
  const orven_router::ChargeStop& b = r.charge_stops(1);
  EXPECT_EQ(b.station_label(), "Beta");
  EXPECT_EQ(b.station_id(), -42);
  EXPECT_FALSE(b.is_user_requested());
  EXPECT_EQ(b.distance_along_m(), 220.0);
  EXPECT_EQ(b.station_plug_power_kw(), 0.05);
  EXPECT_EQ(b.charge_time_s(), 2400.0);
  EXPECT_EQ(b.charge_energy_kwh(), 48.25);

  EXPECT_EQ(soc_of(r), forecast.soc_profile);

  // From the graph along the route's node path.
  ASSERT_EQ(r.route_polyline_size(), 4);
  // Computed in float, as chain_spec placed the node.
  EXPECT_EQ(r.route_polyline(3).latitude(), f32(45.0f + 0.001f * 3.0f));  // as the chain places node 3
  EXPECT_EQ(r.route_polyline(3).longitude(), 7.0);
  EXPECT_EQ(speeds_of(r.segment_max_speed_kmh()), (std::vector<std::uint32_t>{50, 0, 130}));
  EXPECT_EQ(std::vector<float>(r.segment_length_m().begin(), r.segment_length_m().end()),
            (std::vector<float>{100.0f, 100.0f, 100.0f}));
  // The start (0, 10) from the first edge, then each edge's end elevation every 100 m.
  EXPECT_EQ(samples_of(r.elevation_profile()),
            (std::vector<std::pair<double, double>>{{0.0, 10.0}, {100.0, 20.0}, {200.0, 30.0}, {300.0, 25.0}}));
  // A straight chain: nothing to announce until the arrival, 300 m along.
  ASSERT_EQ(r.maneuvers_size(), 1);
  EXPECT_EQ(r.maneuvers(0).kind(), orven_router::MANEUVER_ARRIVE);
  EXPECT_EQ(r.maneuvers(0).distance_along_route_m(), 300.0);
}

// --- the route-only answer ---

TEST(RouteOnlyResponse, TotalsLegAndProfileFromTheSimulation) {
  const ForecastFixture fx;
  trip::MultiLegRoute route = fx.route;
  route.total_distance_m = 3600.0;  // the leg and the total take this, not the simulated lengths
  route.total_energy_wh = 999.0;    // ignored once there is a simulation
  route.total_time_s = 999.0;
  // 50 kWh at 80 %: 40000 Wh at the start. A segment without an edge (all
  // zeros) and one recuperating 100 Wh.
  const std::vector<charging::SimEdge> sim = {
      {1000.0, 60.0, 150.0}, {2000.0, 100.0, 350.0}, {0.0, 0.0, 0.0}, {500.0, 30.0, -100.0}};

  // Going by the sums, each SimEdge reads as metres, seconds and Wh: times add to 190 s and
  // energies to 150 + 350 + 0 - 100 = 400 Wh, while the distances, 3500 m in all, show only in the
  // profile.
  const orven_router::PlanRouteResponse r =
      service::build_route_only_response(route, &fx.graph, {.kwh = 50.0}, 80.0, sim, "Home");

  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.route_mode(), orven_router::ROUTE_MODE_SPINE_FIRST);
  EXPECT_EQ(r.total_distance_m(), 3600.0);
  EXPECT_EQ(r.total_energy_wh(), 400.0);
  EXPECT_EQ(r.total_time_s(), 190.0);
  EXPECT_DOUBLE_EQ(r.arrival_soc_percent(), 79.2);  // 80 - 400 / 50000 x 100
  ASSERT_EQ(r.legs_size(), 1);
  const orven_router::RouteLeg& leg = r.legs(0);
  EXPECT_EQ(leg.distance_m(), 3600.0);
  EXPECT_EQ(leg.time_s(), 190.0);
  EXPECT_EQ(leg.energy_wh(), 400.0);
  EXPECT_EQ(leg.departure_soc_percent(), 80.0);
  EXPECT_DOUBLE_EQ(leg.arrival_soc_percent(), 79.2);
  EXPECT_EQ(leg.start_label(), "");
  EXPECT_EQ(leg.end_label(), "Home");

  // (40000 - energy so far) / 50000 x 100 after each segment.
  const std::vector<std::pair<double, double>> expected = {
      {0.0, 80.0}, {1000.0, 79.7}, {3000.0, 79.0}, {3000.0, 79.0}, {3500.0, 79.2}};
  // After the first segment 39850 Wh is 79.7 %, after the second 39500 Wh is 79.0 %, the empty
  // segment repeats that point, and the recuperating one brings 39600 Wh, 79.2 %.
  const std::vector<std::pair<double, double>> profile = soc_of(r);
  ASSERT_EQ(profile.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(profile[i].first, expected[i].first);
    EXPECT_DOUBLE_EQ(profile[i].second, expected[i].second);
  }

  EXPECT_TRUE(r.charge_stops().empty());
  EXPECT_TRUE(r.warnings().empty());
  EXPECT_TRUE(r.via_waypoints().empty());
  EXPECT_EQ(r.osm_node_ids_size(), 4);
  EXPECT_EQ(r.route_polyline_size(), 4);
  EXPECT_EQ(speeds_of(r.segment_max_speed_kmh()), (std::vector<std::uint32_t>{50, 0, 130}));
  EXPECT_EQ(r.elevation_profile_size(), 4);
  EXPECT_EQ(r.maneuvers_size(), 1);
}

// Without simulation, energy and time come from the route, and the profile holds only a start
// sample and one at the route's total distance; the arrival SOC is not clamped, so it can go
// negative.
TEST(RouteOnlyResponse, WithoutSimulationTheRouteTotalsAndTwoSamples) {
  const ForecastFixture fx;
  const struct {
    const char* what;
    double route_energy_wh;
    double capacity_kwh;
    double initial_soc;
    double arrival_soc;
  } cases[] = {
      {"car profile: nothing consumed", 0.0, 60.0, 55.0, 55.0},
      {"route energy as a share of the battery", 1200.0, 40.0, 70.0, 67.0},  // 70 - 1200 / 40000 x 100
      {"not clamped below 0", 10000.0, 5.0, 50.0, -150.0},                   // 50 - 10000 / 5000 x 100
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trip::MultiLegRoute route = fx.route;
    route.total_distance_m = 4200.0;
    route.total_energy_wh = c.route_energy_wh;
    route.total_time_s = 321.0;
    const orven_router::PlanRouteResponse r =
        service::build_route_only_response(route, &fx.graph, {.kwh = c.capacity_kwh}, c.initial_soc, {}, "Dest");
    EXPECT_EQ(r.total_energy_wh(), c.route_energy_wh);
    EXPECT_EQ(r.total_time_s(), 321.0);
    EXPECT_DOUBLE_EQ(r.arrival_soc_percent(), c.arrival_soc);
    const std::vector<std::pair<double, double>> profile = soc_of(r);
    ASSERT_EQ(profile.size(), 2u);
    EXPECT_EQ(profile[0], std::make_pair(0.0, c.initial_soc));
    EXPECT_EQ(profile[1].first, 4200.0);
    EXPECT_DOUBLE_EQ(profile[1].second, c.arrival_soc);
    ASSERT_EQ(r.legs_size(), 1);
    EXPECT_EQ(r.legs(0).distance_m(), 4200.0);
    EXPECT_EQ(r.legs(0).energy_wh(), c.route_energy_wh);
    EXPECT_TRUE(r.warnings().empty());
  }
}

// A capacity that is zero, negative, non-finite, below 0.001 kWh or above 1e303 kWh leaves every
// SOC at the initial 64 % and adds one warning naming the value; energy still comes from the
// simulation, 500 + 700 = 1200 Wh, or else from the route's 800 Wh.
TEST(RouteOnlyResponse, UnusableCapacityKeepsTheInitialSocAndWarns) {
  const ForecastFixture fx;
  const std::vector<charging::SimEdge> sim = {{100.0, 10.0, 500.0}, {200.0, 20.0, 700.0}};
  const std::string below = " kWh is not a finite value of at least 0.001 kWh";
  const std::string too_large = " kWh is out of range: above 1e+303 kWh";
  const struct {
    trip::BatteryCapacity capacity;
    std::string problem;
  } capacities[] = {
      {{.kwh = 0.0}, "0" + below},
      {{.kwh = -10.0}, "-10" + below},
      {{.kwh = kNaN}, "nan" + below},
      {{.kwh = kInf}, "inf" + below},
      {{.kwh = 0.000999}, "0.000999" + below},
      {{.kwh = 1e-310}, "1e-310" + below},
      // Finite in Wh, not as a charge in Wh times percent.
      {{.kwh = 1e304}, "1e+304" + too_large},
      // Finite in kWh, not in Wh.
      {{.kwh = 1e306}, "1e+306" + too_large},
      // The vehicle file's 32-bit float, as the file wrote it.
      {{.kwh = static_cast<double>(0.0005f), .from_vehicle_file = true}, "0.0005" + below},
  };
  for (const auto& cap : capacities) {
    for (const bool simulated : {false, true}) {
      SCOPED_TRACE(cap.problem + (simulated ? " with simulation" : " without simulation"));
      trip::MultiLegRoute route = fx.route;
      route.total_energy_wh = 800.0;
      const orven_router::PlanRouteResponse r = service::build_route_only_response(
          route, &fx.graph, cap.capacity, 64.0,
          simulated ? std::span<const charging::SimEdge>(sim) : std::span<const charging::SimEdge>{}, "X");
      EXPECT_EQ(r.total_energy_wh(), simulated ? 1200.0 : 800.0);
      EXPECT_EQ(r.arrival_soc_percent(), 64.0);
      EXPECT_EQ(r.legs(0).arrival_soc_percent(), 64.0);
      for (const auto& [distance_m, soc] : soc_of(r)) EXPECT_EQ(soc, 64.0) << "at " << distance_m;
      // The start sample plus one per simulated edge gives 3; without simulation the start and end
      // give 2.
      EXPECT_EQ(r.soc_profile_size(), simulated ? 3 : 2);
      ASSERT_EQ(r.warnings_size(), 1);
      EXPECT_EQ(r.warnings(0), "Battery capacity " + cap.problem + "; state of charge shown without consumption");
    }
  }
}

// Without a graph every graph-derived field is empty, while route-derived ones such as the OSM ids
// and the leg's end label are still set.
TEST(RouteOnlyResponse, WithoutAGraphNothingFromTheGraph) {
  const ForecastFixture fx;
  const orven_router::PlanRouteResponse r =
      service::build_route_only_response(fx.route, nullptr, {.kwh = 50.0}, 80.0, {}, "D");
  EXPECT_TRUE(r.success());
  EXPECT_TRUE(r.route_polyline().empty());
  EXPECT_TRUE(r.elevation_profile().empty());
  EXPECT_TRUE(r.segment_max_speed_kmh().empty());
  EXPECT_TRUE(r.maneuvers().empty());
  EXPECT_EQ(r.osm_node_ids_size(), 4);
  EXPECT_EQ(r.legs(0).end_label(), "D");
}

TEST(RouteOnlyResponse, OneNodeRouteHasOnePointAndNoSegments) {
  const ForecastFixture fx;
  // A single node with no totals set: one polyline point and no pair for segments, elevation or
  // maneuvers.
  const trip::MultiLegRoute route{.osm_node_ids = {1000}, .node_path = {0}, .leg_end_distances_m = {0.0}};
  const orven_router::PlanRouteResponse r =
      service::build_route_only_response(route, &fx.graph, {.kwh = 50.0}, 80.0, {}, "");
  EXPECT_EQ(r.route_polyline_size(), 1);
  EXPECT_TRUE(r.elevation_profile().empty());
  EXPECT_TRUE(r.segment_max_speed_kmh().empty());
  EXPECT_TRUE(r.maneuvers().empty());
  // Two SOC samples remain, both at 0 m and 80 %, since no energy is used.
  EXPECT_EQ(soc_of(r), (std::vector<std::pair<double, double>>{{0.0, 80.0}, {0.0, 80.0}}));
}

}  // namespace
