#include "overlay_build/overlay_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "common/geo.hpp"
#include "graph/graph.hpp"
#include "graph_gen/generator.hpp"
#include "graph_writer/graph_writer.hpp"
#include "planner/leg_planner.hpp"
#include "planner/snap.hpp"
#include "planner/spine_route.hpp"
#include "planner/stitch.hpp"
#include "search/router.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/ev_profile.hpp"
#include "support/graph_builder.hpp"
#include "support/temp_files.hpp"

namespace {

using test_support::EdgeOptions;
using test_support::GraphBuilder;

constexpr std::uint8_t kMotorway = 0;
constexpr std::uint8_t kMotorwayLink = 1;
constexpr std::uint8_t kPrimary = 4;
constexpr std::uint8_t kResidential = 11;
constexpr std::uint64_t kSteps = 30'000'000;

// Drawn maps near 47.05° N, positions in km east and north of a corner.
struct Drawing {
  GraphBuilder builder;
  std::uint32_t at(double east_km, double north_km) {
    constexpr double kLat0 = 47.05, kLon0 = 10.0;
    const double km_per_deg_lon = 111.195 * std::cos(kLat0 * 3.14159265358979323846 / 180.0);
    return builder.node(kLat0 + north_km / 111.195, kLon0 + east_km / km_per_deg_lon);
  }
  // A road of nodes every `step_km` from (x0, y) to (x1, y); returns them west to east.
  std::vector<std::uint32_t> road(double x0, double x1, double y, double step_km, std::uint8_t road_class,
                                  bool two_way = true) {
    std::vector<std::uint32_t> nodes;
    const auto steps = static_cast<int>(std::lround((x1 - x0) / step_km));
    for (int i = 0; i <= steps; ++i) nodes.push_back(at(x0 + (x1 - x0) * i / steps, y));
    for (std::size_t i = 1; i < nodes.size(); ++i)
      link(nodes[i - 1], nodes[i], std::abs(x1 - x0) / steps, road_class, two_way);
    return nodes;
  }
  void link(std::uint32_t a, std::uint32_t b, double km, std::uint8_t road_class, bool two_way = true) {
    const EdgeOptions options{.road_class = road_class};
    if (two_way) {
      builder.two_way(a, b, km * 1000.0, options);
    } else {
      builder.edge(a, b, km * 1000.0, options);
    }
  }
};

// The graph of a drawing, its overlay from the builder's defaults, and the
// routing context the server would load from the two files.
struct Routed {
  test_support::TempDir dir;
  std::optional<planner::SpineRoutingContext> context;

  explicit Routed(const Drawing& drawing) {
    const std::string graph_path = dir.file("graph.bin").string();
    const graph::MappedGraph graph = drawing.builder.build_at(graph_path);
    auto content = overlay_build::build(graph, {});
    EXPECT_TRUE(content.has_value()) << content.error().full();
    if (!content) return;
    EXPECT_TRUE(spine_writer::write_overlay(dir.file("overlay.bin"), *content).has_value());
    auto loaded = planner::SpineRoutingContext::load_with_chargers(graph_path, dir.file("overlay.bin"), std::nullopt);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().full();
    if (loaded) context.emplace(std::move(*loaded));
  }

  // Planned through the overlay alone, against the shortest drive. A turn
  // back over a single edge is no loop the planner removes, so on these
  // maps of 1 km edges a route may carry a kilometre or two more.
  double detour(std::uint32_t from, std::uint32_t to) const {
    const graph::MappedGraph& graph = context->global_graph;
    const routing::RoutingProfile shortest = routing::CarProfile::car_short();
    const auto [from_lat, from_lon] = graph.node_lat_lon(from);
    const auto [to_lat, to_lon] = graph.node_lat_lon(to);
    const auto leg =
        planner::plan_route_extras_with_hints(*context, shortest,
                                              {.start = {.position = {from_lat, from_lon}, .node_hint = from},
                                               .end = {.position = {to_lat, to_lon}, .node_hint = to},
                                               .max_steps = kSteps,
                                               .spine_min_trip_km = 0.0});
    const auto best = search::find_route_with_approach(graph, from, to, shortest, kSteps, std::nullopt);
    if (!leg || !best) {
      ADD_FAILURE() << "no route " << from << " -> " << to;
      return 0.0;
    }
    return leg->distance_m / planner::graph_path_length_m_pub(graph, best->node_path);
  }
};

// Two valleys 4 km apart that meet only at their east end, 100 km away: a
// cluster that held both would send a route along one valley through the
// other.
TEST(OverlayBuilder, ClustersNeverJoinValleysThatMeetFarAway) {
  Drawing map;
  const auto north = map.road(0, 100, 0, 2.0, kPrimary);
  const auto south = map.road(0, 100, 4, 0.5, kPrimary);
  map.link(north.back(), south.back(), 4.0, kPrimary);
  const Routed routed(map);
  ASSERT_TRUE(routed.context);
  EXPECT_LT(routed.detour(north.front(), north[45]), 1.03);
  EXPECT_LT(routed.detour(south[10], south[190]), 1.03);
}

// A local road runs beside a one-way motorway carriageway that has no exit
// for 60 km. A route ending on the local road must reach it by the local road,
// not by the carriageway node that is nearest as the crow flies.
TEST(OverlayBuilder, RouteEndsBesideACarriagewayReachTheSkeletonByRoad) {
  Drawing map;
  const auto west = map.road(-80, 0, 0, 1.0, kPrimary);
  const auto east = map.road(60, 140, 0, 1.0, kPrimary);
  const auto eastbound = map.road(0, 60, 1.0, 2.0, kMotorway, false);
  std::vector<std::uint32_t> westbound;
  for (double x = 60; x >= 0; x -= 2.0) westbound.push_back(map.at(x, 1.1));
  for (std::size_t i = 1; i < westbound.size(); ++i) map.link(westbound[i - 1], westbound[i], 2.0, kMotorway, false);
  map.link(west.back(), eastbound.front(), 1.0, kMotorwayLink, false);
  map.link(westbound.back(), west.back(), 1.0, kMotorwayLink, false);
  map.link(eastbound.back(), east.front(), 1.0, kMotorwayLink, false);
  map.link(east.front(), westbound.front(), 1.0, kMotorwayLink, false);
  const auto local = map.road(0, 30, 1.15, 1.0, kResidential);
  map.link(west.back(), local.front(), 1.2, kResidential);
  const Routed routed(map);
  ASSERT_TRUE(routed.context);

  const graph::MappedGraph& graph = routed.context->global_graph;
  const routing::RoutingProfile shortest = routing::CarProfile::car_short();
  for (const std::uint32_t end : {local[15], local.back()}) {
    const auto spine_end = planner::nearest_skeleton_node(graph, routed.context->overlay, end);
    ASSERT_TRUE(spine_end.has_value());
    const auto to_end = search::find_route_with_approach(graph, *spine_end, end, shortest, kSteps, std::nullopt);
    ASSERT_TRUE(to_end.has_value());
    EXPECT_LT(planner::graph_path_length_m_pub(graph, to_end->node_path), 2'000.0) << "end " << end;
    EXPECT_LT(routed.detour(west.front(), end), 1.03) << "end " << end;
  }
  // And one starting on the carriageway drives on to the next exit.
  EXPECT_LT(routed.detour(eastbound[3], west[20]), 1.03);
  EXPECT_LT(routed.detour(eastbound[3], east[40]), 1.03);
}

// Every cluster of a built overlay has a link out and a link in.
void expect_every_cluster_linked(const spine_writer::OverlayContent& content) {
  std::vector<int> links_in(content.clusters.size(), 0);
  for (const auto& list : content.macro_adjacency) {
    for (const spine::MacroPair& pair : list) ++links_in[pair.neighbour_cluster];
  }
  for (std::size_t c = 0; c < content.clusters.size(); ++c) {
    EXPECT_FALSE(content.macro_adjacency[c].empty()) << "cluster " << c << " has no link out";
    EXPECT_GT(links_in[c], 0) << "cluster " << c << " has no link in";
  }
}

// Two estates of public streets beside a 120 km road, each behind a gate: a
// destination-only road at km 5, a private one at km 115. Searches over
// public roads alone never reach them; an estate must still join a linked
// cluster, or every long leg from or to it fails on the overlay.
TEST(OverlayBuilder, EstatesBehindGatesJoinLinkedClusters) {
  Drawing map;
  const auto road = map.road(0, 120, 0, 1.0, kPrimary);
  auto estate = [&](double east_km, std::uint8_t gate_access) {
    std::vector<std::uint32_t> block;  // 3 x 3, row by row, from the gate's corner
    for (int q = 0; q < 9; ++q) block.push_back(map.at(east_km + 0.3 * (q % 3), 0.5 + 0.3 * (q / 3)));
    for (int q = 0; q < 9; ++q) {
      if (q % 3 < 2) map.link(block[q], block[q + 1], 0.3, kResidential);
      if (q / 3 < 2) map.link(block[q], block[q + 3], 0.3, kResidential);
    }
    map.builder.two_way(road[static_cast<std::size_t>(east_km)], block[0], 500.0,
                        {.access = gate_access, .road_class = test_support::kService});
    return block;
  };
  const auto behind_destination_only = estate(5, 4);
  const auto behind_private = estate(115, 1);
  const Routed routed(map);
  ASSERT_TRUE(routed.context);

  const graph::MappedGraph& graph = routed.context->global_graph;
  overlay_build::Stats stats;
  const auto content = overlay_build::build(graph, {}, &stats);
  ASSERT_TRUE(content.has_value());
  expect_every_cluster_linked(*content);
  EXPECT_EQ(stats.unlinked_clusters, 0u);
  EXPECT_EQ(stats.pocket_nodes, 9u);  // the destination-only gate leads no search through it

  const spine::SpineOverlay& overlay = routed.context->overlay;
  for (const std::uint32_t v : behind_private) EXPECT_TRUE(overlay.is_skeleton_node(v)) << "node " << v;

  // Legs of about 100 km from each estate and into it, over the overlay alone.
  // Behind the destination-only gate a leg can only start or end where the
  // gate is one of its first or last roads.
  struct Leg {
    const char* what;
    std::uint32_t from, to;
  };
  const Leg legs[] = {
      {"out of the private estate", behind_private[8], road[10]},
      {"into the private estate", road[10], behind_private[8]},
      {"out through the destination-only gate", behind_destination_only[0], road[110]},
      {"in through the destination-only gate", road[110], behind_destination_only[0]},
  };
  const routing::RoutingProfile shortest = routing::CarProfile::car_short();
  for (const Leg& leg : legs) {
    const auto planned = planner::try_spine_global_route(graph, overlay, shortest, leg.from, leg.to, kSteps);
    ASSERT_TRUE(planned.has_value()) << leg.what << ": " << planned.error().full();
    const auto best = search::find_route_with_approach(graph, leg.from, leg.to, shortest, kSteps, std::nullopt);
    ASSERT_TRUE(best.has_value()) << leg.what;
    EXPECT_LT(planned->distance_m, 1.03 * planner::graph_path_length_m_pub(graph, best->node_path)) << leg.what;
  }
}

// A small generated region written to `dir` and mapped.
struct SmallRegion {
  graph_gen::Generated generated;
  std::filesystem::path graph_path;
  graph::MappedGraph graph;
};

SmallRegion small_region(const test_support::TempDir& dir, graph_gen::RestrictionKind restrictions,
                         std::uint32_t gated_estates = 0) {
  graph_gen::Options options;
  options.target_nodes = 12'000;
  options.seed = 7;
  options.restrictions = restrictions;
  options.gated_estates = gated_estates;
  auto generated = graph_gen::generate(options);
  if (!generated) throw std::runtime_error(generated.error().full());
  const auto graph_path = dir.file("graph.bin");
  if (!graph_writer::write_graph_file(graph_path.string(), generated->graph)) throw std::runtime_error("write graph");
  auto graph = graph::MappedGraph::open(graph_path.string());
  if (!graph) throw std::runtime_error(graph.error().full());
  return {std::move(*generated), graph_path, std::move(*graph)};
}

// A chain of candidates costs what driving it costs: every drive out of a
// cluster starts at one node (where its centre is), and a candidate's
// shortest-distance cost is the drive from its entry through its exit on to
// the next cluster's departure, so that no part of a chained route is costed
// nowhere.
TEST(OverlayBuilder, CandidatesCostTheDriveBetweenDepartures) {
  test_support::TempDir dir;
  const SmallRegion region = small_region(dir, graph_gen::RestrictionKind::None);
  const graph::MappedGraph* graph = &region.graph;
  const auto content = overlay_build::build(*graph, {});
  ASSERT_TRUE(content.has_value()) << content.error().full();

  std::map<std::uint32_t, std::uint32_t> departure;  // cluster -> node
  for (std::uint32_t c = 0; c < content->macro_adjacency.size(); ++c) {
    for (const spine::MacroPair& pair : content->macro_adjacency[c]) {
      const std::uint32_t entry = content->candidates[pair.candidate_index].entry_node;
      const auto [it, added] = departure.emplace(c, entry);
      EXPECT_EQ(it->second, entry) << "cluster " << c << " is left from two nodes";
    }
  }
  ASSERT_GT(departure.size(), 10u);
  for (const auto& [c, node] : departure) {
    const auto [lat, lon] = graph->node_lat_lon(node);
    EXPECT_EQ(content->clusters[c].center_lat, lat);
    EXPECT_EQ(content->clusters[c].center_lon, lon);
  }

  const routing::RoutingProfile shortest = routing::CarProfile::car_short();
  auto drive_m = [&](std::uint32_t from, std::uint32_t to) {
    const auto route = search::find_route_with_approach(*graph, from, to, shortest, kSteps, std::nullopt);
    EXPECT_TRUE(route.has_value()) << from << " -> " << to;
    return route ? route->cost : 0.0;
  };
  std::size_t checked = 0;
  for (std::uint32_t c = 0; c < content->macro_adjacency.size(); ++c) {
    for (const spine::MacroPair& pair : content->macro_adjacency[c]) {
      if (checked++ % 7 != 0) continue;  // a sample keeps the test short
      const spine::Candidate& candidate = content->candidates[pair.candidate_index];
      double expected = drive_m(candidate.entry_node, candidate.exit_node);
      const auto next = departure.find(pair.neighbour_cluster);
      if (next != departure.end()) expected += drive_m(candidate.exit_node, next->second);
      EXPECT_NEAR(candidate.cost_shortest, expected, expected * 1e-6 + 0.5)
          << "candidate " << pair.candidate_index << " from cluster " << c;
    }
  }
}

// The overlay's file is the same, byte for byte, whatever the threads.
TEST(OverlayBuilder, SameFileWhateverTheThreads) {
  test_support::TempDir dir;
  const SmallRegion region = small_region(dir, graph_gen::RestrictionKind::Both);
  overlay_build::Options one;
  one.threads = 1;
  overlay_build::Options three;
  three.threads = 3;
  const auto a = overlay_build::build(region.graph, one);
  const auto b = overlay_build::build(region.graph, three);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(spine_writer::encode(*a).bytes, spine_writer::encode(*b).bytes);
}

// The builder's overlay opens beside its graph and carries long legs between
// towns of the region.
TEST(OverlayBuilder, OverlayCarriesLongLegs) {
  test_support::TempDir dir;
  const SmallRegion region = small_region(dir, graph_gen::RestrictionKind::Both);
  const graph_gen::Generated& generated = region.generated;
  const auto& graph_path = region.graph_path;

  overlay_build::Stats stats;
  const auto content = overlay_build::build(region.graph, {}, &stats);
  ASSERT_TRUE(content.has_value()) << content.error().full();
  EXPECT_GT(stats.clusters, 1u);
  EXPECT_GT(stats.candidates, 0u);
  const auto overlay_path = dir.file("overlay.bin");
  ASSERT_TRUE(spine_writer::write_overlay(overlay_path, *content).has_value());

  const auto ctx = planner::SpineRoutingContext::load_with_chargers(graph_path, overlay_path, std::nullopt);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full();
  const routing::RoutingProfile ev = test_support::default_ev();
  const auto pairs = graph_gen::place_pairs_between(generated.places, 150.0, 400.0, 5, 3);
  ASSERT_EQ(pairs.size(), 5u);
  for (const auto& [a, b] : pairs) {
    const auto& from = generated.places[a];
    const auto& to = generated.places[b];
    const auto leg = planner::plan_route_extras_with_hints(*ctx, ev,
                                                           {.start = {.position = {from.lat, from.lon}},
                                                            .end = {.position = {to.lat, to.lon}},
                                                            .max_steps = kSteps,
                                                            .spine_min_trip_km = 80.0});
    ASSERT_TRUE(leg.has_value()) << from.name << " -> " << to.name << ": " << leg.error().full();
    EXPECT_GT(leg->distance_m, 150'000.0);
    EXPECT_EQ(leg->osm_node_ids.size(), leg->node_path.size());
  }
}

// A generated region with estates behind gates: every cluster linked, the
// estates behind private gates in clusters, and a long leg from each of
// them carried by the overlay alone.
TEST(OverlayBuilder, GeneratedEstatesAreCarried) {
  test_support::TempDir dir;
  constexpr std::uint32_t kEstates = 40;  // gates cycle through access 1, 2, 3, 4
  const SmallRegion region = small_region(dir, graph_gen::RestrictionKind::Both, kEstates);
  overlay_build::Stats stats;
  const auto content = overlay_build::build(region.graph, {}, &stats);
  ASSERT_TRUE(content.has_value()) << content.error().full();
  expect_every_cluster_linked(*content);
  EXPECT_EQ(stats.unlinked_clusters, 0u);
  EXPECT_GE(stats.pocket_nodes, 9u * kEstates * 3 / 4);
  const auto overlay_path = dir.file("overlay.bin");
  ASSERT_TRUE(spine_writer::write_overlay(overlay_path, *content).has_value());
  const auto ctx = planner::SpineRoutingContext::load_with_chargers(region.graph_path, overlay_path, std::nullopt);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full();

  // An estate is where public streets lead to 9 nodes and no farther; behind
  // a private gate (access 1-3) a leg may cross the gate anywhere.
  const graph::MappedGraph& graph = region.graph;
  auto estate_behind_private_gate = [&](std::uint32_t v) {
    std::vector<std::uint32_t> seen = {v};
    bool private_gate = false;
    for (std::size_t i = 0; i < seen.size() && seen.size() <= 9; ++i) {
      for (const std::uint32_t e : graph.out_edge_range(seen[i])) {
        const graph::EdgeView edge = graph.edge(e);
        if (edge.access >= 1 && edge.access <= 3) private_gate = true;
        if (edge.access == 0 && std::ranges::find(seen, edge.target) == seen.end()) seen.push_back(edge.target);
      }
    }
    return seen.size() == 9 && private_gate;
  };
  const routing::RoutingProfile shortest = routing::CarProfile::car_short();
  const std::uint32_t far_end = region.generated.places.front().center_node;
  const auto [end_lat, end_lon] = graph.node_lat_lon(far_end);
  std::size_t legs = 0;
  for (std::uint32_t v = 0; v < graph.node_count() && legs < 8; ++v) {
    if (!graph.in_main_component(v) || !estate_behind_private_gate(v)) continue;
    const auto [lat, lon] = graph.node_lat_lon(v);
    if (common::haversine_m(lat, lon, end_lat, end_lon) < 80'000.0) continue;
    EXPECT_TRUE(ctx->overlay.is_skeleton_node(v)) << v;
    const auto planned = planner::try_spine_global_route(graph, ctx->overlay, shortest, v, far_end, kSteps);
    EXPECT_TRUE(planned.has_value()) << "from " << v << ": " << planned.error().full();
    ++legs;
  }
  EXPECT_GT(legs, 0u);
}

}  // namespace
