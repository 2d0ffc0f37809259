#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "charger_writer/charger_writer.hpp"
#include "charger_writer/road_network.hpp"
#include "charging/vehicle_config.hpp"
#include "common/geo.hpp"
#include "graph/graph.hpp"
#include "graph_gen/generator.hpp"
#include "graph_writer/graph_writer.hpp"
#include "overlay_build/overlay_build.hpp"
#include "planner/routing_context.hpp"
#include "planner/snap.hpp"
#include "routing/config.hpp"
#include "routing/profile.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/temp_files.hpp"
#include "trip/trip_plan.hpp"

namespace {

using store::ChargerOverlayRecord;

// A region of about 190 x 170 km with towns some 35 km apart and a few
// motorways between its cities: long enough trips that the demo car needs
// one or two stops, small enough to build in well under a second. Without
// turn restrictions, which have nothing to do with where chargers stand and
// would make its overlay several times as costly to build.
struct Region {
  test_support::TempDir dir;
  graph_gen::Generated generated;
  std::filesystem::path graph_path = dir.file("graph.bin");
  std::filesystem::path overlay_path = dir.file("overlay.bin");
  std::vector<charger_writer::Place> places;

  Region() {
    graph_gen::Options options;
    options.target_nodes = 12'000;
    options.seed = 7;
    options.bbox = {46.0, 7.0, 47.5, 9.5};
    options.restrictions = graph_gen::RestrictionKind::None;
    auto made = graph_gen::generate(options);
    EXPECT_TRUE(made.has_value()) << made.error().full();
    generated = std::move(*made);
    EXPECT_TRUE(graph_writer::write_graph_file(graph_path.string(), generated.graph).has_value());
    auto graph = graph::MappedGraph::open(graph_path.string());
    EXPECT_TRUE(graph.has_value());
    auto content = overlay_build::build(*graph, {});
    EXPECT_TRUE(content.has_value()) << content.error().full();
    EXPECT_TRUE(spine_writer::write_overlay(overlay_path, *content).has_value());
    for (const auto& p : generated.places) {
      places.push_back({p.name, p.kind == graph_gen::PlaceKind::City, p.lat, p.lon});
    }
  }
};

const Region& region() {
  static const Region r;
  return r;
}

// The demo car: its plugs, charging power cap, reserve and charge target.
routing::EvConfig demo_vehicle() {
  auto config = charging::load_ev_config_named(ORVEN_CONFIG_DIR, "compact_ev");
  EXPECT_TRUE(config.has_value()) << config.error().full();
  return *config;
}

struct TripOutcome {
  std::vector<std::string> stranded;  // trips with a stretch out of range, or arriving below the reserve
  std::size_t with_stops = 0;
};

// Every ordered pair of the region's first places (its cities, then towns),
// planned from 80 % for the demo car as the server plans them.
TripOutcome plan_trips_between_places(const std::vector<ChargerOverlayRecord>& chargers) {
  const Region& r = region();
  TripOutcome outcome;
  const auto path = test_support::temp_path("chargers.json");
  EXPECT_TRUE(charger_writer::write_file(path, chargers).has_value());
  auto context = planner::SpineRoutingContext::load_with_chargers(r.graph_path, r.overlay_path, path);
  EXPECT_TRUE(context.has_value()) << context.error().full();
  if (!context) return outcome;

  const routing::EvConfig config = demo_vehicle();
  const routing::RoutingProfile profile = routing::EvProfile::from_config(config);
  const charging::VehicleChargeInfo info{.plug_types = config.plug_types,
                                         .max_charge_power_kw = config.max_charge_power_kw,
                                         .min_charge_kwh = config.min_charge_kwh,
                                         .battery_capacity_kwh = config.battery_capacity_kwh,
                                         .charge_target_pct = config.charge_target_pct};
  const double reserve_percent = *config.min_charge_kwh / config.battery_capacity_kwh * 100.0;
  const trip::TripSetup setup{.profile = &profile,
                              .charge_info = &info,
                              .chargers = context->chargers,
                              .spine_min_trip_km = 80.0,
                              .telemetry_soc_percent = {}};
  const std::size_t count = std::min<std::size_t>(r.places.size(), 8);
  for (std::size_t a = 0; a < count; ++a) {
    for (std::size_t b = 0; b < count; ++b) {
      if (a == b) continue;
      const auto& from = r.places[a];
      const auto& to = r.places[b];
      trip::TripRequest request;
      request.current_position = {from.lat, from.lon};
      request.destination = {to.lat, to.lon};
      request.destination_label = to.name;
      request.initial_soc_percent = 80.0;
      const auto plan = trip::plan_trip(request, setup, trip::context_plan_steps(*context, &info));
      const std::string name = from.name + " -> " + to.name;
      EXPECT_TRUE(plan.has_value() && plan->forecast.has_value()) << name;
      if (!plan || !plan->forecast) continue;
      const auto& forecast = *plan->forecast;
      const bool gap = std::ranges::any_of(
          forecast.warnings, [](const std::string& w) { return w.find("No compatible charger") != std::string::npos; });
      if (gap || forecast.arrival_soc_percent < reserve_percent) {
        outcome.stranded.push_back(fmt::format("{}: arrives at {:.0f} %, {}", name, forecast.arrival_soc_percent,
                                               fmt::join(forecast.warnings, "; ")));
      }
      if (!forecast.charge_stops.empty()) ++outcome.with_stops;
    }
  }
  return outcome;
}

// Every trip between the region's places, from 80 %, finds a charger within
// range wherever it needs one and arrives above the reserve. As many chargers
// spread evenly over the region leave trips stranded: where a charger helps
// is decided by the roads.
TEST(RealisticChargerLayout, EveryTripBetweenPlacesFindsItsChargers) {
  const Region& r = region();
  auto graph = graph::MappedGraph::open(r.graph_path.string());
  ASSERT_TRUE(graph.has_value());
  const auto chargers = charger_writer::generate_road_network_chargers(*graph, r.places, 7);

  const TripOutcome realistic = plan_trips_between_places(chargers);
  EXPECT_TRUE(realistic.stranded.empty()) << fmt::format("{}", fmt::join(realistic.stranded, "\n"));
  // The rule only says something if trips do need chargers.
  EXPECT_GE(realistic.with_stops, 10u);

  const auto [lat0, lon0] = graph->node_lat_lon(0);
  charger_writer::BoundingBox box{lat0, lon0, lat0, lon0};
  for (std::uint32_t u = 0; u < graph->node_count(); ++u) {
    const auto [lat, lon] = graph->node_lat_lon(u);
    box = {std::min<double>(box.min_lat, lat), std::min<double>(box.min_lon, lon), std::max<double>(box.max_lat, lat),
           std::max<double>(box.max_lon, lon)};
  }
  const TripOutcome uniform = plan_trips_between_places(charger_writer::generate_chargers(chargers.size(), box, 7));
  EXPECT_FALSE(uniform.stranded.empty());
}

// What the demo car can use: hubs are CCS at 150-350 kW, town DC chargers
// CCS at 50 kW, AC posts Type 2 at 11-22 kW, each on a node where the router
// reaches a charger (a local road of the main component); every place has a
// charger and an AC post in or near it, the major roads a hub every few tens
// of kilometres, and the seed alone decides.
TEST(RealisticChargerLayout, HubsFollowMajorRoadsAndPostsStandInPlaces) {
  const Region& r = region();
  auto graph = graph::MappedGraph::open(r.graph_path.string());
  ASSERT_TRUE(graph.has_value());
  const auto chargers = charger_writer::generate_road_network_chargers(*graph, r.places, 7);
  ASSERT_FALSE(chargers.empty());

  struct Kind {
    float min_kw, max_kw;
    const char* plug;
    bool dc;
  };
  constexpr Kind kKinds[] = {
      {150.0f, 350.0f, "ccs", true}, {50.0f, 50.0f, "ccs", true}, {11.0f, 22.0f, "type2", false}};
  std::vector<const ChargerOverlayRecord*> hubs;
  for (std::size_t i = 0; i < chargers.size(); ++i) {
    const ChargerOverlayRecord& c = chargers[i];
    EXPECT_EQ(c.id, static_cast<std::int64_t>(i + 1));
    ASSERT_TRUE(c.power_kw.has_value());
    ASSERT_FALSE(c.connector_offers.empty());
    const auto kind =
        std::ranges::find_if(kKinds, [&](const Kind& k) { return *c.power_kw >= k.min_kw && *c.power_kw <= k.max_kw; });
    ASSERT_NE(kind, std::end(kKinds)) << "charger " << c.id << " at " << *c.power_kw << " kW";
    EXPECT_EQ(c.connector_offers.front().plug, kind->plug) << c.id;
    EXPECT_EQ(c.is_fast_dc, kind->dc) << c.id;
    if (kind == std::begin(kKinds)) hubs.push_back(&c);
    const auto node = planner::snap_charger_local(*graph, c.lat, c.lon, 1.0);
    ASSERT_TRUE(node.has_value()) << "charger " << c.id << " stands off the local roads";
    EXPECT_EQ(c.nearest_node_id, graph->node_osm_id(*node)) << c.id;
  }
  for (const auto& place : r.places) {
    const bool served = std::ranges::any_of(chargers, [&](const ChargerOverlayRecord& c) {
      return common::haversine_m(place.lat, place.lon, c.lat, c.lon) < 1500.0;
    });
    EXPECT_TRUE(served) << place.name;
    // An AC post for the cars that charge at destinations, also in a town
    // whose centre has the DC charger: in the place or near it.
    const bool has_post = std::ranges::any_of(chargers, [&](const ChargerOverlayRecord& c) {
      return c.connector_offers.front().plug == "type2" &&
             common::haversine_m(place.lat, place.lon, c.lat, c.lon) < 5000.0;
    });
    EXPECT_TRUE(has_post) << place.name;
  }
  ASSERT_FALSE(hubs.empty());
  // Every motorway and trunk node lies within a spacing (plus the way to the
  // junction) of a hub.
  const double reach_m = (charger_writer::kMaxFastSpacingKm * 1000.0) + charger_writer::kRoadAccessRadiusM;
  for (std::uint32_t u = 0; u < graph->node_count(); ++u) {
    if (!graph->in_main_component(u)) continue;
    const bool on_major = std::ranges::any_of(graph->out_edge_range(u), [&](std::uint32_t e) {
      const auto cls = graph->edge(e).road_class_code;
      return cls == static_cast<std::uint8_t>(graph::RoadClass::Motorway) ||
             cls == static_cast<std::uint8_t>(graph::RoadClass::Trunk);
    });
    if (!on_major) continue;
    const auto [lat, lon] = graph->node_lat_lon(u);
    const bool near_hub = std::ranges::any_of(
        hubs, [&](const ChargerOverlayRecord* c) { return common::haversine_m(lat, lon, c->lat, c->lon) <= reach_m; });
    ASSERT_TRUE(near_hub) << "major-road node " << u << " at " << lat << "," << lon;
  }

  EXPECT_EQ(charger_writer::generate_road_network_chargers(*graph, r.places, 7), chargers);
  EXPECT_NE(charger_writer::generate_road_network_chargers(*graph, r.places, 8), chargers);
  auto back = store::parse_charger_overlay_records(charger_writer::to_json(chargers));
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(*back, chargers);
}

TEST(RealisticChargerLayout, ReadsPlacesAsTheRegionGeneratorWritesThem) {
  const auto places =
      charger_writer::parse_places(R"([{"country":"CH","kind":"city","lat":47.5,"lon":8.25,"name":"Zürich","node":3},)"
                                   R"({"kind":"town","lat":46,"lon":7,"name":"Au"}])");
  ASSERT_TRUE(places.has_value()) << places.error().full();
  ASSERT_EQ(places->size(), 2u);
  EXPECT_EQ((*places)[0].name, "Zürich");
  EXPECT_TRUE((*places)[0].city);
  EXPECT_EQ((*places)[0].lat, 47.5);
  EXPECT_EQ((*places)[0].lon, 8.25);
  EXPECT_FALSE((*places)[1].city);

  for (const char* bad : {"{}", "[{\"lat\":1}]", "[{\"lat\":\"1\",\"lon\":2}]", "[{\"lat\":1,\"lon\":2,\"name\":3}]",
                          "[1]", "[{\"lat\":1,\"lon\":2}", "[{\"lat\":1e999,\"lon\":2}]"}) {
    EXPECT_FALSE(charger_writer::parse_places(bad).has_value()) << bad;
  }
}

}  // namespace
