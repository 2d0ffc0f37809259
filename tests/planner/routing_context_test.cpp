/*
 * Tests SpineRoutingContext::load_with_chargers, which opens the global graph, then the spine
 * overlay checked against that graph, then an optional JSON charger file. Files writes a two-node
 * graph with a one-cluster overlay and can add text files beside it. The tests check the loaded
 * counts, the parsed charger records in file order, the single log line under
 * "orven_router::spine", and the leading messages of each stage's error chain.
 */
#include "planner/routing_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log.hpp"
#include "fixtures.hpp"

namespace {

using test_support::GraphBuilder;
using test_support::TempDir;

struct Files {
  TempDir dir;
  // dir must be declared before the paths, which are initialised from it.
  std::string graph_path = dir.file("graph.bin").string();
  std::string overlay_path = dir.file("overlay.bin").string();

  Files() {
    GraphBuilder b;
    b.node(0.0f, 0.0f);
    b.node(0.0f, 0.01f);
    b.two_way(0, 1, 1000);
    const graph::MappedGraph graph = b.build_at(graph_path);
    spine_writer::OverlayContent c;
    c.node_count = graph.node_count();
    c.edge_count = graph.edge_count();
    // There is a single cluster with node 0 as its member, so the loaded overlay reports one
    // cluster.
    c.clusters = {{0.0f, 0.0f, {0}}};
    EXPECT_TRUE(spine_writer::write_overlay(overlay_path, c).has_value());
  }
  std::string text_file(const std::string& name, const std::string& text) const {
    return dir.write(name, text).string();
  }
};

TEST(RoutingContext, LoadsWithoutChargers) {
  Files f;
  // The capture must exist before loading so the loader's log line is collected.
  common::log::Capture capture;
  const auto ctx = planner::SpineRoutingContext::load_with_chargers(f.graph_path, f.overlay_path, std::nullopt);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full();
  EXPECT_TRUE(ctx->chargers.empty());
  EXPECT_EQ(ctx->global_graph.node_count(), 2u);
  EXPECT_EQ(ctx->overlay.cluster_count(), 1u);
  EXPECT_EQ(capture.messages("orven_router::spine"),
            std::vector<std::string>{"No charger overlay file specified; charge stop planning disabled"});
}

TEST(RoutingContext, KeepsEveryChargerInFileOrder) {
  Files f;
  // This record sets every field. The parsed source, fast flags and nearest_node_id must still
  // leave the record equal to the expected one below, which never sets them.
  const std::string one =
      R"({"id": 7, "source": "osm", "lat": 47.5, "lon": 8.25, "power_kw": 150, "is_fast_ac": false,
          "is_fast_dc": true, "operator": "Op", "network": "Net", "plug_types": "ccs,type2",
          "type2_max_kw": 22, "connector_offers": [{"plug": "ccs", "count": 2, "power_kw": 150}],
          "nearest_node_id": 3})";
  // The second record reuses id 7. Both records are kept, so ids are not deduplicated.
  const std::string two = R"({"id": 7, "source": "x", "lat": 1, "lon": 2, "is_fast_ac": true, "is_fast_dc": false})";
  const auto chargers = f.text_file("chargers.json", "[" + one + "," + two + "]");
  common::log::Capture capture;
  const auto ctx = planner::SpineRoutingContext::load_with_chargers(f.graph_path, f.overlay_path, chargers);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().full();
  ASSERT_EQ(ctx->chargers.size(), 2u);
  store::ChargerRecord first;
  first.id = 7;
  first.lat = 47.5;
  first.lon = 8.25;
  first.power_kw = 150.0f;
  first.connector_offers = {{"ccs", 2, 150.0f}};
  first.type2_max_kw = 22.0f;
  first.operator_ = "Op";
  first.network = "Net";
  first.plug_types = "ccs,type2";
  EXPECT_EQ(ctx->chargers[0], first);
  store::ChargerRecord second;
  second.id = 7;
  second.lat = 1.0;
  second.lon = 2.0;
  // Fields absent from the JSON, such as power and operator, must equal a default-built record's.
  EXPECT_EQ(ctx->chargers[1], second);
  EXPECT_EQ(capture.messages("orven_router::spine"), std::vector<std::string>{"Loaded 2 charger records"});
}

TEST(RoutingContext, EmptyChargerFile) {
  Files f;
  common::log::Capture capture;
  const auto ctx =
      planner::SpineRoutingContext::load_with_chargers(f.graph_path, f.overlay_path, f.text_file("c.json", "[]"));
  ASSERT_TRUE(ctx.has_value());
  EXPECT_TRUE(ctx->chargers.empty());
  EXPECT_EQ(capture.messages("orven_router::spine"), std::vector<std::string>{"Loaded 0 charger records"});
}

TEST(RoutingContext, ErrorChains) {
  Files f;
  const std::string missing = f.dir.file("missing.bin").string();
  // The single record lacks lat, so parsing fails.
  const std::string bad_charger = f.text_file("bad.json", R"([{"id": 1, "source": "s", "lon": 2,
    "is_fast_ac": true, "is_fast_dc": true}])");

  // An overlay for a graph of three nodes.
  spine_writer::OverlayContent other;
  // The graph here has two nodes and two edges (one two-way road), so these counts do not match
  // it.
  other.node_count = 3;
  other.edge_count = 2;
  other.clusters = {{0.0f, 0.0f, {0}}};
  const std::string other_overlay = f.dir.file("other.bin").string();
  ASSERT_TRUE(spine_writer::write_overlay(other_overlay, other).has_value());

  struct Case {
    std::string graph, overlay;
    std::optional<std::filesystem::path> chargers;
    std::vector<std::string> leading;  // the first messages of the chain
  };
  // A missing graph fails at the first stage. A missing overlay repeats its context message twice.
  // A count mismatch names both sets of counts. A bad charger file wraps the parser's failure.
  const Case cases[] = {
      {missing, missing, std::nullopt, {"open global graph " + missing}},
      {f.graph_path, missing, std::nullopt, {"open spine overlay " + missing, "open spine overlay " + missing}},
      {f.graph_path,
       other_overlay,
       std::nullopt,
       {"open spine overlay " + other_overlay,
        "spine overlay does not match loaded graph (overlay nodes 3 edges 2, graph 2 2)"}},
      {f.graph_path,
       f.overlay_path,
       bad_charger,
       {"load charger overlay " + bad_charger, "Failed to parse charger overlay records: " + bad_charger}},
  };
  for (const Case& c : cases) {
    const auto ctx = planner::SpineRoutingContext::load_with_chargers(c.graph, c.overlay, c.chargers);
    ASSERT_FALSE(ctx.has_value());
    const std::vector<std::string> chain = ctx.error().chain();
    // Only the leading messages are compared, because later ones come from lower layers.
    ASSERT_GE(chain.size(), c.leading.size()) << ctx.error().full();
    EXPECT_EQ(std::vector<std::string>(chain.begin(), chain.begin() + c.leading.size()), c.leading);
  }
  const auto ctx = planner::SpineRoutingContext::load_with_chargers(f.graph_path, f.overlay_path, bad_charger);
  // The parser's message is the third in the chain, and rfind with position 0 checks it as a
  // prefix.
  EXPECT_EQ(ctx.error().chain().at(2).rfind("missing field `lat`", 0), 0u) << ctx.error().full();
}

}  // namespace
