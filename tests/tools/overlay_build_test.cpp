#include "overlay_build/overlay_build.hpp"

#include <gtest/gtest.h>

#include "graph/graph.hpp"
#include "graph_gen/generator.hpp"
#include "graph_writer/graph_writer.hpp"
#include "planner/leg_planner.hpp"
#include "spine_writer/spine_writer.hpp"
#include "support/ev_profile.hpp"
#include "support/temp_files.hpp"

namespace {

// The builder's overlay is only useful if it opens beside its graph and
// carries long legs between towns of the region.
TEST(OverlayBuilder, OverlayCarriesLongLegs) {
  test_support::TempDir dir;
  graph_gen::Options options;
  options.target_nodes = 12'000;
  options.seed = 7;
  const auto generated = graph_gen::generate(options);
  ASSERT_TRUE(generated.has_value()) << generated.error().full();
  const auto graph_path = dir.file("graph.bin");
  ASSERT_TRUE(graph_writer::write_graph_file(graph_path.string(), generated->graph).has_value());
  auto graph = graph::MappedGraph::open(graph_path.string());
  ASSERT_TRUE(graph.has_value());

  overlay_build::Stats stats;
  const auto content = overlay_build::build(*graph, {}, &stats);
  ASSERT_TRUE(content.has_value()) << content.error().full();
  EXPECT_GT(stats.clusters, 1u);
  EXPECT_GT(stats.candidates, 0u);
  EXPECT_LE(stats.candidates, stats.links_tried);
  const auto overlay_path = dir.file("overlay.bin");
  ASSERT_TRUE(spine_writer::write_overlay(overlay_path, *content).has_value());

  const auto ctx = planner::SpineRoutingContext::load_with_chargers(graph_path, overlay_path, std::nullopt);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full();
  const routing::RoutingProfile ev = test_support::default_ev();
  const auto pairs = graph_gen::place_pairs_between(generated->places, 150.0, 400.0, 5, 3);
  ASSERT_EQ(pairs.size(), 5u);
  for (const auto& [a, b] : pairs) {
    const auto& from = generated->places[a];
    const auto& to = generated->places[b];
    const auto leg = planner::plan_route_extras_with_hints(*ctx, ev,
                                                           {.start = {.position = {from.lat, from.lon}},
                                                            .end = {.position = {to.lat, to.lon}},
                                                            .max_steps = 30'000'000,
                                                            .spine_min_trip_km = 80.0});
    ASSERT_TRUE(leg.has_value()) << from.name << " -> " << to.name << ": " << leg.error().full();
    EXPECT_GT(leg->distance_m, 150'000.0);
    EXPECT_EQ(leg->osm_node_ids.size(), leg->node_path.size());
  }
}

}  // namespace
