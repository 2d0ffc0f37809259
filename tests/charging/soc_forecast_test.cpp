#include "charging/soc_forecast.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "charging/drive_simulation.hpp"
#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"

namespace {

using charging::forecast_soc;
using charging::RouteStation;
using charging::SimEdge;
using charging::SocForecastParams;
using charging::SocForecastResult;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `count` edges of 10 km, each taking `wh` and 500 s.
std::vector<SimEdge> ten_km_edges(int count, double wh) {
  return std::vector<SimEdge>(static_cast<std::size_t>(count), SimEdge{10'000.0, 500.0, wh});
}

RouteStation station(std::int64_t id, double at_m, double kw = 50.0, double off_route_m = 100.0, double lat = 47.5) {
  RouteStation s;
  s.label = "Station #" + std::to_string(id);
  s.plug_display = "CCS";
  s.snap_node = static_cast<std::uint32_t>(id + 1000);
  s.distance_along_route_m = at_m;
  s.lat = lat;
  s.lon = 8.5;
  s.charger_id = id;
  s.power_kw = kw;
  s.distance_from_route_m = off_route_m;
  return s;
}

std::vector<std::int64_t> stop_ids(const SocForecastResult& r) {
  std::vector<std::int64_t> ids;
  for (const auto& s : r.charge_stops) ids.push_back(s.charger_id);
  return ids;
}

// 10 kWh battery at 50 %, reserve 10 %, target 80 %, five 10 km edges of
// 1000 Wh: after four edges 1000 Wh are left (not below the reserve), the fifth
// crosses it, so the shortfall is at 40 km and the first window 35-40 km. The
// stop recharges to 8000 Wh, enough for the rest: exactly one stop.
TEST(ForecastChoice, AutomaticStation) {
  const SocForecastParams params{10.0, 50.0, 10.0, 80.0};
  const std::vector<SimEdge> edges = ten_km_edges(5, 1000.0);
  const struct {
    const char* what;
    std::vector<RouteStation> candidates;
    std::int64_t chosen;
  } cases[] = {
      {"most powerful in the last 5 km, though earlier", {station(1, 36'000, 150), station(2, 38'000, 50)}, 1},
      {"equal power: nearer to the route", {station(1, 36'000, 50, 300), station(2, 37'000, 50, 100)}, 2},
      {"equal power, earlier is nearer", {station(1, 36'000, 50, 100), station(2, 37'000, 50, 300)}, 1},
      {"full tie: the later in the list", {station(1, 36'000, 50, 100), station(2, 37'000, 50, 100)}, 2},
      {"window starts at exactly 5 km before", {station(1, 35'000, 150), station(2, 39'000, 50)}, 1},
      {"just outside the window loses to it", {station(1, 34'999, 150), station(2, 39'000, 50)}, 2},
      {"at the shortfall itself", {station(1, 39'000, 22), station(2, 40'000, 50)}, 2},
      {"beyond the shortfall is out", {station(1, 20'000, 11), station(2, 40'001, 150)}, 1},
      {"empty window: farthest, whatever its power",
       {station(1, 10'000, 150), station(2, 20'000, 11), station(3, 15'000, 300)},
       2},
      {"farthest tie: the later", {station(1, 20'000, 300), station(2, 20'000, 11)}, 2},
      {"power not a number ranks last", {station(1, 36'000, kNaN), station(2, 37'000, 11)}, 2},
      {"power not a number ranks last, either order", {station(2, 37'000, 11), station(1, 36'000, kNaN)}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SocForecastResult r = forecast_soc(params, edges, c.candidates, {});
    EXPECT_EQ(stop_ids(r), std::vector<std::int64_t>{c.chosen});
    EXPECT_TRUE(r.warnings.empty());
  }
}

// Placeholders with no decimals round half to even on the binary value
// (2.5 km -> 2, 6.5 km -> 6); SOC placeholders carry one decimal.
TEST(ForecastWarnings, WordForWord) {
  const std::vector<SimEdge> shortfall_at_187_3_km = {{187'300.0, 6000.0, 1000.0}, {10'000.0, 500.0, 9000.0}};
  const std::vector<SimEdge> two_shortfalls = {
      {2'500.0, 100.0, 500.0}, {4'000.0, 200.0, 1000.0}, {10'000.0, 500.0, 9000.0}};
  const std::vector<SimEdge> one_edge_5040_wh = {{1'000.0, 60.0, 5040.0}};
  const struct {
    const char* what;
    SocForecastParams params;
    std::vector<SimEdge> edges;
    std::vector<RouteStation> candidates;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no candidates at all",
       {10.0, 100.0, 10.0, 80.0},
       shortfall_at_187_3_km,
       {},
       {"No compatible charger between 0 km and 187 km; cannot plan charge stop",
        "Arrival SOC 0.0% is below threshold 10.0%"}},
      // Stop at 2.5 km charges nothing (95 % > 80 %); the next shortfall, at
      // 6.5 km, has no station beyond it. Phase two arrives at -20 %: no clamp.
      {"none beyond the last stop",
       {10.0, 100.0, 10.0, 80.0},
       two_shortfalls,
       {station(1, 2'500.0)},
       {"No compatible charger between 2 km and 6 km; cannot plan charge stop",
        "Arrival SOC -20.0% is below threshold 10.0%"}},
      // 10000 - 5040 = 4960 Wh of 100 kWh: 4.96 %, printed 5.0.
      {"4.96 against 5",
       {100.0, 10.0, 5.0, 80.0},
       one_edge_5040_wh,
       {},
       {"No compatible charger between 0 km and 0 km; cannot plan charge stop",
        "Arrival SOC 5.0% is below threshold 5.0%"}},
      {"arriving exactly at the reserve", {10.0, 50.0, 10.0, 80.0}, ten_km_edges(4, 1000.0), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(forecast_soc(c.params, c.edges, c.candidates, {}).warnings, c.warnings);
  }
}

// One user-requested stop at 10 km, the start of the second of two edges
// (10 km, 600 s each; the second takes 1000 Wh), reserve 0 so that nothing
// else stops.
TEST(ForecastStop, ChargeArithmetic) {
  const struct {
    const char* what;
    double capacity_kwh;
    double initial_percent;
    double first_edge_wh;
    double station_kw;
    double arrival_percent;
    double charge_kwh;
    double power_kw;
    double charge_time_s;
  } cases[] = {
      // 200 kWh at 40 % less 20 kWh: 60 kWh on arrival, 160 kWh target.
      {"100 kWh at 50 kW: 100 / 50 x 3600 + 360", 200.0, 40.0, 20'000.0, 50.0, 30.0, 100.0, 50.0, 7560.0},
      {"above the target: nothing charged, 360 s", 10.0, 100.0, 1'000.0, 50.0, 90.0, 0.0, 50.0, 360.0},
      // 4 kWh at 0.05 kW: 80 h.
      {"0 kW charges at 0.05 kW", 10.0, 50.0, 1'000.0, 0.0, 40.0, 4.0, 0.05, 288'360.0},
      {"power not a number charges at 0.05 kW", 10.0, 50.0, 1'000.0, kNaN, 40.0, 4.0, 0.05, 288'360.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<SimEdge> edges = {{10'000.0, 600.0, c.first_edge_wh}, {10'000.0, 600.0, 1'000.0}};
    const RouteStation requested = station(7, 10'000.0, c.station_kw, 25.0);
    const SocForecastResult r =
        forecast_soc({c.capacity_kwh, c.initial_percent, 0.0, 80.0}, edges, {}, std::vector<RouteStation>{requested});
    ASSERT_EQ(r.charge_stops.size(), 1u);
    const charging::PlannedChargeStop& stop = r.charge_stops[0];
    EXPECT_NEAR(stop.arrival_soc_percent, c.arrival_percent, 1e-9);
    EXPECT_EQ(stop.departure_soc_percent, 80.0);
    EXPECT_NEAR(stop.charge_energy_kwh, c.charge_kwh, 1e-9);
    EXPECT_EQ(stop.power_kw, c.power_kw);
    EXPECT_NEAR(stop.charge_time_s, c.charge_time_s, 1e-6);
    EXPECT_TRUE(stop.is_user_requested);
    EXPECT_EQ(stop.label, "Station #7");
    EXPECT_EQ(stop.plug_display, "CCS");
    EXPECT_EQ(stop.snap_node, std::optional<std::uint32_t>(1007));
    EXPECT_EQ(stop.lat, 47.5);
    EXPECT_EQ(stop.lon, 8.5);
    EXPECT_EQ(stop.distance_along_route_m, 10'000.0);

    // Applied before the second edge: the SOC steps from arrival to the target
    // there, down as well as up.
    ASSERT_EQ(r.soc_profile.size(), 5u);
    EXPECT_EQ(r.soc_profile[2].first, 10'000.0);
    EXPECT_NEAR(r.soc_profile[2].second, c.arrival_percent, 1e-9);
    EXPECT_EQ(r.soc_profile[3], (std::pair<double, double>{10'000.0, 80.0}));
    EXPECT_NEAR(r.total_time_s, 1200.0 + c.charge_time_s, 1e-6);
  }
}

// 5 kWh battery, full, reserve 20 % (1000 Wh), target 80 % (4000 Wh); eight
// 10 km edges of 1000 Wh and 500 s. First shortfall at 40 km, nothing in
// 35-40 km: the farthest before it, 30 km, arriving with 2000 Wh. Then a
// shortfall at 60 km, nothing in 55-60 km: 50 km, again with 2000 Wh. Each
// charges 2 kWh at 50 kW: 144 s + 360 s.
TEST(ForecastTrip, LegsProfileAndTotals) {
  const SocForecastResult r = forecast_soc({5.0, 100.0, 20.0, 80.0}, ten_km_edges(8, 1000.0),
                                           std::vector<RouteStation>{station(1, 30'000.0), station(2, 50'000.0)}, {});
  ASSERT_EQ(stop_ids(r), (std::vector<std::int64_t>{1, 2}));
  for (const auto& stop : r.charge_stops) {
    EXPECT_FALSE(stop.is_user_requested);
    EXPECT_NEAR(stop.arrival_soc_percent, 40.0, 1e-9);
    EXPECT_NEAR(stop.charge_energy_kwh, 2.0, 1e-12);
    EXPECT_NEAR(stop.charge_time_s, 504.0, 1e-9);
  }

  const std::vector<charging::ForecastLeg> legs = {
      {30'000.0, 1500.0, 3000.0, 100.0, 40.0},
      {20'000.0, 1000.0, 2000.0, 80.0, 40.0},
      {30'000.0, 1500.0, 3000.0, 80.0, 20.0},
  };
  ASSERT_EQ(r.legs.size(), legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.legs[i].distance_m, legs[i].distance_m);
    EXPECT_EQ(r.legs[i].time_s, legs[i].time_s);
    EXPECT_EQ(r.legs[i].energy_wh, legs[i].energy_wh);
    EXPECT_NEAR(r.legs[i].departure_soc_percent, legs[i].departure_soc_percent, 1e-9);
    EXPECT_NEAR(r.legs[i].arrival_soc_percent, legs[i].arrival_soc_percent, 1e-9);
  }

  // 1 + 8 edges + 2 per stop.
  const std::vector<std::pair<double, double>> profile = {
      {0, 100},     {10'000, 80}, {20'000, 60}, {30'000, 40}, {30'000, 40}, {30'000, 80}, {40'000, 60},
      {50'000, 40}, {50'000, 40}, {50'000, 80}, {60'000, 60}, {70'000, 40}, {80'000, 20},
  };
  ASSERT_EQ(r.soc_profile.size(), profile.size());
  for (std::size_t i = 0; i < profile.size(); ++i) {
    EXPECT_EQ(r.soc_profile[i].first, profile[i].first) << i;
    EXPECT_NEAR(r.soc_profile[i].second, profile[i].second, 1e-9) << i;
  }
  EXPECT_NEAR(r.arrival_soc_percent, 20.0, 1e-9);
  EXPECT_EQ(r.total_distance_m, 80'000.0);
  EXPECT_EQ(r.total_energy_wh, 8000.0);
  EXPECT_NEAR(r.total_time_s, 8 * 500.0 + 2 * 504.0, 1e-9);
  EXPECT_TRUE(r.warnings.empty());
}

// Three 10 km edges of 1000 Wh and 500 s on a full 10 kWh battery: no
// shortfall, so only user-requested stops are made, and phase two applies them
// only in recorded order at their looked-up positions.
TEST(ForecastTrip, WhichRecordedStopsAreApplied) {
  const struct {
    const char* what;
    std::vector<RouteStation> requested;
    std::vector<RouteStation> candidates;
    std::size_t recorded;
    std::size_t legs;
    double first_leg_m;
    double total_time_s;
  } cases[] = {
      {"at the destination: recorded, never reached", {station(9, 30'000)}, {}, 1, 1, 30'000, 1500},
      {"inside the last edge: never reached", {station(9, 25'000)}, {}, 1, 1, 30'000, 1500},
      // 80 % left at 20 km: 0 kWh, 360 s.
      {"at the start of the last edge", {station(9, 20'000)}, {}, 1, 2, 20'000, 1860},
      {"latitude 0 holds back itself and every later stop",
       {station(7, 10'000, 50, 100, 0.0), station(8, 20'000)},
       {},
       2,
       1,
       30'000,
       1500},
      {"a candidate with the same charger decides the position",
       {station(7, 10'000)},
       {station(7, 20'000)},
       1,
       2,
       20'000,
       1860},
      {"a charger no candidate has: the requested station's position",
       {station(8, 10'000)},
       {station(5, 20'000)},
       1,
       2,
       10'000,
       1860},
      {"position not a number: recorded, never reached", {station(9, kNaN)}, {}, 1, 1, 30'000, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<SimEdge> edges = ten_km_edges(3, 1000.0);
    const SocForecastResult r = forecast_soc({10.0, 100.0, 10.0, 80.0}, edges, c.candidates, c.requested);
    EXPECT_EQ(r.charge_stops.size(), c.recorded);
    ASSERT_EQ(r.legs.size(), c.legs);
    EXPECT_EQ(r.soc_profile.size(), 1 + edges.size() + 2 * (c.legs - 1));
    EXPECT_EQ(r.legs[0].distance_m, c.first_leg_m);
    EXPECT_NEAR(r.total_time_s, c.total_time_s, 1e-9);
  }
}

TEST(ForecastTrip, StopsRecordedAfterTheLastEdgeKeepTheEnergyLeft) {
  // Both stations lie at or beyond the last edge's start: the walk consumes
  // every edge before the first, the second finds nothing left to look at.
  const SocForecastResult r = forecast_soc({10.0, 100.0, 10.0, 80.0}, ten_km_edges(3, 1000.0), {},
                                           std::vector<RouteStation>{station(8, 30'000), station(9, 35'000)});
  ASSERT_EQ(stop_ids(r), (std::vector<std::int64_t>{8, 9}));
  EXPECT_NEAR(r.charge_stops[0].arrival_soc_percent, 70.0, 1e-9);
  EXPECT_NEAR(r.charge_stops[1].arrival_soc_percent, 80.0, 1e-9);  // the first one's target
  EXPECT_EQ(r.legs.size(), 1u);
}

TEST(ForecastTrip, LookAheadForARequestedStopEndsBeforeTheEdgeStartingThere) {
  // 2000 Wh are left at 20 km, where the stop is; the edge beginning there
  // would cross the reserve but is driven only after charging.
  const SocForecastResult r =
      forecast_soc({10.0, 100.0, 10.0, 80.0}, ten_km_edges(3, 4000.0), std::vector<RouteStation>{station(1, 15'000)},
                   std::vector<RouteStation>{station(7, 20'000)});
  EXPECT_EQ(stop_ids(r), std::vector<std::int64_t>{7});
  EXPECT_NEAR(r.charge_stops[0].arrival_soc_percent, 20.0, 1e-9);
  EXPECT_TRUE(r.warnings.empty());
}

TEST(ForecastTrip, FailureApproachingARequestedStopEndsPlanning) {
  // Full 10 kWh, reserve 10 %, target 80 %, ten 10 km edges of 1000 Wh. After
  // the stop at 10 km (8000 Wh) the edge starting at 80 km crosses the
  // reserve; the only candidate lies behind the last stop.
  const SocForecastResult r =
      forecast_soc({10.0, 100.0, 10.0, 80.0}, ten_km_edges(10, 1000.0), std::vector<RouteStation>{station(1, 5'000)},
                   std::vector<RouteStation>{station(7, 10'000), station(8, 90'000), station(9, 95'000)});
  EXPECT_EQ(stop_ids(r), std::vector<std::int64_t>{7});
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "No compatible charger between 10 km and 80 km; cannot plan charge stop",
                            "Arrival SOC -10.0% is below threshold 10.0%",
                        }));
}

TEST(ForecastTrip, NoEdges) {
  const SocForecastResult r = forecast_soc({17.6, 80.0, 10.0, 80.0}, {}, {}, {});
  ASSERT_EQ(r.legs.size(), 1u);
  EXPECT_EQ(r.legs[0].distance_m, 0.0);
  EXPECT_EQ(r.legs[0].time_s, 0.0);
  EXPECT_EQ(r.legs[0].energy_wh, 0.0);
  EXPECT_EQ(r.legs[0].departure_soc_percent, 80.0);
  EXPECT_NEAR(r.legs[0].arrival_soc_percent, 80.0, 1e-12);
  EXPECT_NEAR(r.arrival_soc_percent, 80.0, 1e-12);
  EXPECT_EQ(r.soc_profile, (std::vector<std::pair<double, double>>{{0.0, 80.0}}));
  EXPECT_TRUE(r.charge_stops.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.total_distance_m, 0.0);
  EXPECT_EQ(r.total_time_s, 0.0);
  EXPECT_EQ(r.total_energy_wh, 0.0);
}

// --- golden route -----------------------------------------------------------

struct GoldenSim {
  double length_m, time_s, energy_wh;
};
struct GoldenStop {
  std::int64_t charger_id;
  bool user_requested;
  double at_m, arrival_soc_percent, charge_kwh, power_kw, charge_time_s;
};
struct GoldenLeg {
  double distance_m, time_s, energy_wh, departure_soc_percent, arrival_soc_percent;
};

#include "golden_forecast_expected.inc"

// The route golden_forecast.py describes; its docstring gives the formulas.
constexpr std::uint32_t kChainNodes = 40;

graph::MappedGraph golden_route_graph() {
  constexpr std::uint8_t kClasses[] = {0, 2, 4, 6, 8, 11, 14};
  constexpr std::uint8_t kPosted[] = {0, 50, 80, 100, 130, 30, 0, 70};
  graph_writer::GraphSpec spec;
  for (std::uint32_t i = 0; i < kChainNodes; ++i) spec.add_node(46.0f + 0.01f * static_cast<float>(i), 8.0f, 1000 + i);
  for (std::uint32_t i = 0; i < kChainNodes; ++i) {
    if (i + 1 < kChainNodes) {
      graph_writer::EdgeSpec e;
      e.source = i;
      e.target = i + 1;
      e.length_dm = static_cast<std::uint16_t>(5000 + i * 7919 % 60000);
      e.road_class = kClasses[i % 7];
      e.maxspeed_kmh = kPosted[i % 8];
      e.has_elevation = i % 3 != 0;
      e.elev_from_dm = static_cast<std::uint16_t>(3000 + (i * 37 % 60) * 10);
      e.elev_to_dm = static_cast<std::uint16_t>(3000 + ((i + 1) * 37 % 60) * 10);
      spec.edges.push_back(e);
    }
    for (std::uint32_t s = 0; s < i % 4; ++s) {
      const std::uint32_t spur =
          spec.add_node(46.0f + 0.01f * static_cast<float>(i), 8.005f + 0.001f * static_cast<float>(s), 5000 + i);
      const std::uint32_t e = spec.add_edge(i, spur, 100.0);
      spec.edges[e].access = 2;
    }
    if (i % 11 == 5 && i + 1 < kChainNodes) {
      const std::uint32_t e = spec.add_edge(i, i + 1, 100.0);
      spec.edges[e].road_class = 0;
    }
  }
  return test_support::open_graph(spec);
}

TEST(ForecastGolden, GeneratedRoute) {
  const graph::MappedGraph graph = golden_route_graph();
  std::vector<std::uint32_t> path(kChainNodes);
  for (std::uint32_t i = 0; i < kChainNodes; ++i) path[i] = i;
  routing::EvProfile ev = test_support::default_ev();
  ev.speed_cap_kmh = 110.0f;
  ev.energy_scale = 1.1;
  ev.uphill_energy_factor = 1.2;
  ev.downhill_energy_factor = 0.8;

  const std::vector<SimEdge> sim = charging::build_sim_edges(graph, path, routing::RoutingProfile(ev));
  ASSERT_EQ(sim.size(), std::size(kGoldenSim));
  std::vector<double> node_at_m = {0.0};
  for (std::size_t i = 0; i < sim.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(sim[i].length_m, kGoldenSim[i].length_m);
    EXPECT_DOUBLE_EQ(sim[i].time_s, kGoldenSim[i].time_s);
    EXPECT_DOUBLE_EQ(sim[i].energy_wh, kGoldenSim[i].energy_wh);
    node_at_m.push_back(node_at_m.back() + kGoldenSim[i].length_m);
  }

  // Stations at chain nodes, as in the script: (node, id, kW, metres off the route).
  const struct {
    std::uint32_t node;
    std::int64_t id;
    double kw, off_m;
  } candidates_at[] = {{5, 105, 50, 300},  {8, 108, 150, 900}, {9, 109, 150, 200},
                       {13, 113, 22, 50},  {20, 120, 11, 10},  {24, 124, 300, 400},
                       {25, 125, 50, 100}, {31, 131, 50, 100}, {33, 133, 75, 600}};
  std::vector<RouteStation> candidates;
  for (const auto& c : candidates_at) candidates.push_back(station(c.id, node_at_m[c.node], c.kw, c.off_m));
  const std::vector<RouteStation> requested = {station(917, node_at_m[17], 7.0, 0.0)};

  const SocForecastResult r = forecast_soc({12.0, 90.0, 15.0, 80.0}, sim, candidates, requested);
  ASSERT_EQ(r.charge_stops.size(), std::size(kGoldenStops));
  for (std::size_t i = 0; i < r.charge_stops.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& got = r.charge_stops[i];
    const GoldenStop& want = kGoldenStops[i];
    EXPECT_EQ(got.charger_id, want.charger_id);
    EXPECT_EQ(got.is_user_requested, want.user_requested);
    EXPECT_DOUBLE_EQ(got.distance_along_route_m, want.at_m);
    EXPECT_NEAR(got.arrival_soc_percent, want.arrival_soc_percent, 1e-9);
    EXPECT_NEAR(got.charge_energy_kwh, want.charge_kwh, 1e-9);
    EXPECT_EQ(got.power_kw, want.power_kw);
    EXPECT_NEAR(got.charge_time_s, want.charge_time_s, 1e-6);
  }
  ASSERT_EQ(r.legs.size(), std::size(kGoldenLegs));
  for (std::size_t i = 0; i < r.legs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.legs[i].distance_m, kGoldenLegs[i].distance_m, 1e-6);
    EXPECT_NEAR(r.legs[i].time_s, kGoldenLegs[i].time_s, 1e-6);
    EXPECT_NEAR(r.legs[i].energy_wh, kGoldenLegs[i].energy_wh, 1e-6);
    EXPECT_NEAR(r.legs[i].departure_soc_percent, kGoldenLegs[i].departure_soc_percent, 1e-9);
    EXPECT_NEAR(r.legs[i].arrival_soc_percent, kGoldenLegs[i].arrival_soc_percent, 1e-9);
  }
  EXPECT_EQ(r.warnings, kGoldenWarnings);
  EXPECT_NEAR(r.arrival_soc_percent, kGoldenArrivalSoc, 1e-9);
  EXPECT_NEAR(r.total_energy_wh, kGoldenTotalEnergyWh, 1e-6);
  EXPECT_NEAR(r.total_time_s, kGoldenTotalTimeS, 1e-6);
  EXPECT_NEAR(r.total_distance_m, kGoldenTotalDistanceM, 1e-6);
  EXPECT_EQ(r.soc_profile.size(), kGoldenProfilePoints);
}

}  // namespace
